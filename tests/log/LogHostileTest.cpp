// Tests of the logging library against a hostile process of the same user: what it can plant at
// the log file's path, and a standard error whose reader has gone. Each set-up runs in a child
// process (log_child), as it may hang the process or end it; a child that has not finished
// within kChildTimeout is killed and counts as a failure.
#include "LogChildProtocol.h"
#include "LogTestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using velk_test::kChildDone;
using velk_test::ReadFile;
using velk_test::SplitLines;
using velk_test::TempPath;
using Lines = std::vector<std::string>;

// Wide: a child logs a few lines and ends at once, even under a sanitizer on a busy machine.
constexpr auto kChildTimeout = std::chrono::seconds(10);

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const { return m_fd; }
    void Reset() {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

struct ChildSettings {
    std::vector<std::string> args;           // after the program name
    std::optional<std::string> levelSetting; // VELK_LOG_LEVEL; unset when empty
    std::optional<std::string> fileSetting;  // VELK_LOG_FILE; unset when empty
    int stderrFd = -1;                       // the child's standard error
};

// Starts log_child with SIGPIPE at its default action and unblocked, whatever this process
// does with it, and with only the given logging settings.
pid_t SpawnChild(const ChildSettings& settings) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("VELK_LOG_LEVEL=") && !text.starts_with("VELK_LOG_FILE=")) {
            environment.emplace_back(text);
        }
    }
    if (settings.levelSetting) {
        environment.push_back("VELK_LOG_LEVEL=" + *settings.levelSetting);
    }
    if (settings.fileSetting) {
        environment.push_back("VELK_LOG_FILE=" + *settings.fileSetting);
    }
    std::vector<std::string> args{VELK_LOG_CHILD};
    args.insert(args.end(), settings.args.begin(), settings.args.end());

    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, settings.stderrFd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, VELK_LOG_CHILD, &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The child's wait status, or nothing when it had to be killed for taking too long.
std::optional<int> WaitBounded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the child to its end: success when it exited normally with kChildDone.
testing::AssertionResult RunsToItsEnd(const ChildSettings& settings) {
    const pid_t pid = SpawnChild(settings);
    if (pid < 0) {
        return testing::AssertionFailure() << "cannot start " << VELK_LOG_CHILD;
    }
    const std::optional<int> status = WaitBounded(pid);
    if (!status) {
        return testing::AssertionFailure() << "child hung and was killed";
    }
    if (WIFSIGNALED(*status)) {
        return testing::AssertionFailure() << "child killed by signal " << WTERMSIG(*status);
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != kChildDone) {
        return testing::AssertionFailure() << "child exited with " << WEXITSTATUS(*status);
    }
    return testing::AssertionSuccess();
}

// ---- The log file's path ----------------------------------------------------

// What a hostile process leaves at the path before the host first logs. `aside` is a second
// path it may use; the returned descriptor stays open while the child runs.
using Plant = int (*)(const std::string& path, const std::string& aside);

constexpr const char* kOlderLine = "older line\n";

struct PathCase {
    const char* name;
    Plant plant;
    const char* reason;  // in the warning; null when the path is accepted
    bool asideIsRegular; // true: `aside` must still hold just kOlderLine; false: must not exist
};

int PlantRegularFile(const std::string& path, const std::string&) {
    std::ofstream(path) << kOlderLine;
    return -1;
}

int PlantFifo(const std::string& path, const std::string&) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return -1;
}

int PlantFifoWithReader(const std::string& path, const std::string& aside) {
    PlantFifo(path, aside);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0) << std::strerror(errno);
    return reader;
}

int PlantLinkToFile(const std::string& path, const std::string& aside) {
    std::ofstream(aside) << kOlderLine;
    EXPECT_EQ(symlink(aside.c_str(), path.c_str()), 0) << std::strerror(errno);
    return -1;
}

int PlantLinkToNothing(const std::string& path, const std::string& aside) {
    EXPECT_EQ(symlink(aside.c_str(), path.c_str()), 0) << std::strerror(errno);
    return -1;
}

int PlantDirectory(const std::string& path, const std::string&) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    return -1;
}

const PathCase kPathCases[] = {
    {"regular file", PlantRegularFile, nullptr, false},
    {"FIFO without a reader", PlantFifo, "not a regular file", false},
    {"FIFO with a reader", PlantFifoWithReader, "not a regular file", false},
    {"symbolic link to a regular file", PlantLinkToFile, "symbolic link", true},
    {"symbolic link to nothing", PlantLinkToNothing, "symbolic link", false},
    {"directory", PlantDirectory, "directory", false},
};

constexpr int kLines = 2;

// Plants the case's set-up, lets a child log kLines lines with the file named in the
// environment (read at the first call) or through Log_Configure, and checks where they went.
void CheckPath(const PathCase& c, bool fromEnvironment) {
    const std::string path = TempPath("hostile_target");
    const std::string aside = TempPath("hostile_aside");
    const std::string errors = TempPath("hostile_stderr");
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(aside);
    Fd reader(c.plant(path, aside));
    Fd stderrFile(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(stderrFile.Get(), 0);

    ChildSettings settings;
    settings.args = {"lines", std::to_string(kLines)};
    settings.levelSetting = std::to_string(velk_test::kChildLevel);
    if (fromEnvironment) {
        settings.fileSetting = path;
    } else {
        settings.args.push_back(path);
    }
    settings.stderrFd = stderrFile.Get();
    EXPECT_TRUE(RunsToItsEnd(settings));

    const std::string errorText = ReadFile(errors);
    const auto errorLines = SplitLines(errorText);
    // Read only what was accepted: opening a FIFO to read it would wait for a writer.
    const auto fileLines = c.reason == nullptr ? SplitLines(ReadFile(path)) : Lines();
    if (c.reason == nullptr) {
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(fileLines.size(), 1u + kLines);
        EXPECT_EQ(ReadFile(path).substr(0, std::strlen(kOlderLine)), kOlderLine);
    } else {
        // One warning that names the file and the reason, then the lines.
        EXPECT_EQ(errorLines.size(), 1u + kLines) << errorText;
        const std::string warning = errorLines.empty() ? "" : errorLines[0];
        EXPECT_NE(warning.find(" L3 [VELK_Log] "), std::string::npos) << warning;
        EXPECT_NE(warning.find("\"" + path + "\" refused"), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
    }
    const auto& written = c.reason == nullptr ? fileLines : errorLines;
    for (int i = 0; i < kLines && written.size() == 1u + kLines; ++i) {
        EXPECT_TRUE(written[1 + i].ends_with(" L2 [Child] child.cpp:1 line " + std::to_string(i)))
            << written[1 + i];
    }
    if (c.asideIsRegular) {
        EXPECT_EQ(ReadFile(aside), kOlderLine) << "written through the link";
    } else {
        EXPECT_FALSE(std::filesystem::exists(aside)) << "created through the link";
    }
    if (reader.Get() >= 0) {
        char byte;
        EXPECT_LE(read(reader.Get(), &byte, 1), 0) << "written into the FIFO";
    }
    reader.Reset();
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(aside);
    std::remove(errors.c_str());
}

TEST(LogFilePathTest, OnlyARegularFileIsAcceptedAndNothingElseBlocksOrIsFollowed) {
    for (const bool fromEnvironment : {true, false}) {
        for (const PathCase& c : kPathCases) {
            SCOPED_TRACE(std::string(c.name) +
                         (fromEnvironment ? ", environment" : ", configured"));
            CheckPath(c, fromEnvironment);
        }
    }
}

// Nothing logged, nothing written: the warning waits for a line that goes astray.
TEST(LogFilePathTest, RefusedFileWritesNoWarningWhileTheLogIsQuiet) {
    const std::string path = TempPath("quiet_dir");
    const std::string errors = TempPath("quiet_stderr");
    std::filesystem::remove_all(path);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Fd stderrFile(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(stderrFile.Get(), 0);

    ChildSettings settings;
    settings.args = {"lines", "3"};
    settings.fileSetting = path;
    settings.stderrFd = stderrFile.Get();
    EXPECT_TRUE(RunsToItsEnd(settings));
    EXPECT_EQ(ReadFile(errors), "");
    std::filesystem::remove_all(path);
    std::remove(errors.c_str());
}

// ---- A standard error whose reader has gone ---------------------------------

struct BrokenStderrCase {
    const char* name;
    bool socket; // a stream socket whose peer has closed; otherwise a pipe without a reader
    const char* mode;
};

// The host keeps its signal mask and its own pending SIGPIPE (mode "pending"); the child checks
// both and exits with kChildDone only when they are as before.
TEST(LogBrokenStderrTest, AClosedPipeOrSocketDoesNotEndTheHost) {
    const BrokenStderrCase cases[] = {
        {"pipe", false, "lines"},
        {"socket", true, "lines"},
        {"pipe, host has SIGPIPE pending", false, "pending"},
        {"socket, host has SIGPIPE pending", true, "pending"},
    };
    for (const BrokenStderrCase& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        if (c.socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        } else {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        }
        Fd readEnd(ends[0]);
        Fd writeEnd(ends[1]);
        readEnd.Reset();

        ChildSettings settings;
        settings.args = {c.mode, "5"};
        settings.levelSetting = std::to_string(velk_test::kChildLevel);
        settings.stderrFd = writeEnd.Get();
        EXPECT_TRUE(RunsToItsEnd(settings));
    }
}

} // namespace
