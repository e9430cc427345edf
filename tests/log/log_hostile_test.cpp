// Tests of the logging library against a hostile process of the same user: what it can plant at
// the log file's path, and a standard error whose reader has gone. Each set-up runs in a child
// process (log_child), as it may hang the process or end it; a child that has not finished
// within kChildTimeout is killed and counts as a failure.
#include "LogChildProtocol.h"
#include "LogTestFiles.h"
#include "TestSystem.h" // <windows.h> on Windows

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

using velk_test::kChildDone;
using velk_test::ReadFile;
using velk_test::SplitLines;
using velk_test::TempPath;
using Lines = std::vector<std::string>;

// Wide: a child logs a few lines and ends at once, even under a sanitizer on a busy machine.
constexpr auto kChildTimeout = std::chrono::seconds(10);

// ---- Descriptors and handles -----------------------------------------------------

#if defined(_WIN32)
using Native = HANDLE;
Native NoHandle() {
    return INVALID_HANDLE_VALUE;
}
bool IsValid(Native handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}
void CloseNative(Native handle) {
    (void)CloseHandle(handle);
}
#else
using Native = int;
Native NoHandle() {
    return -1;
}
bool IsValid(Native fd) {
    return fd >= 0;
}
void CloseNative(Native fd) {
    (void)close(fd);
}
#endif

// An open descriptor (POSIX) or handle (Windows), closed when it goes.
class OsHandle {
public:
    OsHandle() = default;
    explicit OsHandle(Native native) : m_native(native) {}
    OsHandle(OsHandle&& other) noexcept : m_native(std::exchange(other.m_native, NoHandle())) {}
    OsHandle& operator=(OsHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            m_native = std::exchange(other.m_native, NoHandle());
        }
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { Reset(); }

    Native Get() const { return m_native; }
    bool IsOpen() const { return IsValid(m_native); }
    void Reset() {
        if (IsOpen()) {
            CloseNative(m_native);
        }
        m_native = NoHandle();
    }

private:
    Native m_native = NoHandle();
};

// A new, empty file to give a child as its standard error.
OsHandle CreateStderrFile(const std::string& path) {
#if defined(_WIN32)
    return OsHandle(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
#else
    return OsHandle(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
#endif
}

// ---- The child -----------------------------------------------------------------

struct ChildSettings {
    std::vector<std::string> args;           // after the program name
    std::optional<std::string> levelSetting; // VELK_LOG_LEVEL; unset when empty
    std::optional<std::string> fileSetting;  // VELK_LOG_FILE; unset when empty
    Native stderrTarget = NoHandle();        // the child's standard error
};

bool IsLogSetting(std::string_view entry) {
    return entry.starts_with("VELK_LOG_LEVEL=") || entry.starts_with("VELK_LOG_FILE=");
}

// This process's environment without the logging settings, then the child's own.
std::vector<std::string> ChildEnvironment(const ChildSettings& settings) {
    std::vector<std::string> environment;
#if defined(_WIN32)
    for (char** entry = _environ; *entry != nullptr; ++entry) {
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
#endif
        if (!IsLogSetting(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    if (settings.levelSetting) {
        environment.push_back("VELK_LOG_LEVEL=" + *settings.levelSetting);
    }
    if (settings.fileSetting) {
        environment.push_back("VELK_LOG_FILE=" + *settings.fileSetting);
    }
    return environment;
}

#if defined(_WIN32)

// Runs the child to its end: success when it exited with kChildDone in time.
testing::AssertionResult RunsToItsEnd(const ChildSettings& settings) {
    std::wstring commandLine = velk_test::Quoted(velk_test::NarrowToWide(VELK_LOG_CHILD));
    for (const std::string& arg : settings.args) {
        commandLine += L" " + velk_test::Quoted(velk_test::NarrowToWide(arg));
    }
    std::wstring environment;
    for (const std::string& entry : ChildEnvironment(settings)) {
        environment += velk_test::NarrowToWide(entry) + L'\0';
    }
    environment += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = settings.stderrTarget;
    // Only this handle of the test is to reach the child; it is inheritable just while the
    // child starts.
    SetHandleInformation(settings.stderrTarget, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    // Without a console: a console of its own comes with a console host process, which inherits
    // the child's standard error and may outlive the child, keeping the file open.
    const BOOL started = velk_test::StartProcess(
        velk_test::NarrowToWide(VELK_LOG_CHILD).c_str(), commandLine.data(), TRUE,
        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment.data(), &startup, &process);
    const DWORD startError = GetLastError();
    SetHandleInformation(settings.stderrTarget, HANDLE_FLAG_INHERIT, 0);
    if (!started) {
        return testing::AssertionFailure()
               << "cannot start " << VELK_LOG_CHILD << ": error " << startError;
    }
    (void)CloseHandle(process.hThread);
    const OsHandle child(process.hProcess);
    const auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(kChildTimeout);
    if (WaitForSingleObject(child.Get(), static_cast<DWORD>(timeoutMs.count())) != WAIT_OBJECT_0) {
        TerminateProcess(child.Get(), 1);
        (void)WaitForSingleObject(child.Get(), static_cast<DWORD>(timeoutMs.count()));
        return testing::AssertionFailure() << "child hung and was killed";
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(child.Get(), &exitCode) || exitCode != kChildDone) {
        return testing::AssertionFailure() << "child exited with 0x" << std::hex << exitCode;
    }
    return testing::AssertionSuccess();
}

#else

// Starts log_child with SIGPIPE at its default action and unblocked, whatever this process
// does with it, and with only the given logging settings.
pid_t SpawnChild(const ChildSettings& settings) {
    std::vector<std::string> environment = ChildEnvironment(settings);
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
    posix_spawn_file_actions_adddup2(&actions, settings.stderrTarget, STDERR_FILENO);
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

#endif

// ---- The log file's path ----------------------------------------------------

// What a hostile process left: the path the child is given (normally the one the plant was
// offered; a named pipe or a device has a name of its own), and the reading end of a FIFO or
// pipe, which stays open while the child runs and must then have got nothing.
struct Planted {
    std::string path;
    OsHandle reader;
};

// Plants at `path`; `aside` is a second path it may use.
using Plant = Planted (*)(const std::string& path, const std::string& aside);

constexpr const char* kOlderLine = "older line\n";

struct PathCase {
    const char* name;
    Plant plant;
    const char* reason;  // in the warning; null when the path is accepted
    bool asideIsRegular; // true: `aside` must still hold just kOlderLine; false: must not exist
};

Planted PlantRegularFile(const std::string& path, const std::string&) {
    velk_test::WriteFile(path, kOlderLine);
    return {path, {}};
}

Planted PlantDirectory(const std::string& path, const std::string&) {
    EXPECT_TRUE(std::filesystem::create_directory(path));
    return {path, {}};
}

// A link at `path` to `aside`, which may not exist. False when this system cannot make one.
bool MakeLink(const std::string& path, const std::string& aside) {
#if defined(_WIN32)
    // Without developer mode an unprivileged process may not make links at all.
    if (!CreateSymbolicLinkA(path.c_str(), aside.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    return symlink(aside.c_str(), path.c_str()) == 0;
#endif
}

Planted PlantLinkToFile(const std::string& path, const std::string& aside) {
    velk_test::WriteFile(aside, kOlderLine);
    EXPECT_TRUE(MakeLink(path, aside));
    return {path, {}};
}

Planted PlantLinkToNothing(const std::string& path, const std::string& aside) {
    EXPECT_TRUE(MakeLink(path, aside));
    return {path, {}};
}

#if defined(_WIN32)

// The null device: opened at once, a sink that nobody reads, but no file.
Planted PlantDevice(const std::string&, const std::string&) {
    return {"NUL", {}};
}

// A named pipe whose server waits to read what a client writes.
Planted PlantNamedPipe(const std::string&, const std::string&) {
    const std::string name =
        "\\\\.\\pipe\\velk_log_" + std::to_string(velk_test::ProcessId()) + "_hostile";
    OsHandle server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, 4096,
                                     4096, 0, nullptr));
    EXPECT_TRUE(server.IsOpen()) << GetLastError();
    return {name, std::move(server)};
}

// True when nothing can be read from the server end.
bool NothingArrived(const OsHandle& reader) {
    DWORD available = 0;
    return !PeekNamedPipe(reader.Get(), nullptr, 0, nullptr, &available, nullptr) || available == 0;
}

const PathCase kPathCases[] = {
    {"regular file", PlantRegularFile, nullptr, false},
    {"device", PlantDevice, "not a regular file", false},
    {"named pipe with a server", PlantNamedPipe, "not a regular file", false},
    {"directory", PlantDirectory, "directory", false},
};

#else

Planted PlantFifo(const std::string& path, const std::string&) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return {path, {}};
}

Planted PlantFifoWithReader(const std::string& path, const std::string& aside) {
    Planted planted = PlantFifo(path, aside);
    planted.reader = OsHandle(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(planted.reader.IsOpen()) << std::strerror(errno);
    return planted;
}

// True when nothing can be read from the (non-blocking) reading end.
bool NothingArrived(const OsHandle& reader) {
    char byte;
    return read(reader.Get(), &byte, 1) <= 0;
}

const PathCase kPathCases[] = {
    {"regular file", PlantRegularFile, nullptr, false},
    {"FIFO without a reader", PlantFifo, "not a regular file", false},
    {"FIFO with a reader", PlantFifoWithReader, "not a regular file", false},
    {"directory", PlantDirectory, "directory", false},
};

#endif

const PathCase kLinkCases[] = {
    {"symbolic link to a regular file", PlantLinkToFile, "symbolic link", true},
    {"symbolic link to nothing", PlantLinkToNothing, "symbolic link", false},
};

// A path as the library writes it in a line: backslashes doubled (Windows paths have them).
std::string AsWritten(const std::string& path) {
    std::string written;
    for (const char c : path) {
        written += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return written;
}

constexpr int kLines = 2;

// Plants the case's set-up, lets a child log kLines lines with the file named in the
// environment (read at the first call) or through Log_Configure, and checks where they went.
void CheckPath(const PathCase& c, bool fromEnvironment) {
    const std::string path = TempPath("hostile_target");
    const std::string aside = TempPath("hostile_aside");
    const std::string errors = TempPath("hostile_stderr");
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(aside);
    Planted planted = c.plant(path, aside);
    OsHandle stderrFile = CreateStderrFile(errors);
    ASSERT_TRUE(stderrFile.IsOpen());

    ChildSettings settings;
    settings.args = {"lines", std::to_string(kLines)};
    settings.levelSetting = std::to_string(velk_test::kChildLevel);
    if (fromEnvironment) {
        settings.fileSetting = planted.path;
    } else {
        settings.args.push_back(planted.path);
    }
    settings.stderrTarget = stderrFile.Get();
    EXPECT_TRUE(RunsToItsEnd(settings));
    stderrFile.Reset();

    const std::string errorText = ReadFile(errors);
    const auto errorLines = SplitLines(errorText);
    // Read only what was accepted: opening a FIFO to read it would wait for a writer.
    const auto fileLines = c.reason == nullptr ? SplitLines(ReadFile(planted.path)) : Lines();
    if (c.reason == nullptr) {
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(fileLines.size(), 1u + kLines);
        EXPECT_EQ(ReadFile(planted.path).substr(0, std::strlen(kOlderLine)), kOlderLine);
    } else {
        // One warning that names the file and the reason, then the lines.
        EXPECT_EQ(errorLines.size(), 1u + kLines) << errorText;
        const std::string warning = errorLines.empty() ? "" : errorLines[0];
        EXPECT_NE(warning.find(" L3 [VELK_Log] "), std::string::npos) << warning;
        EXPECT_NE(warning.find('"' + AsWritten(planted.path) + "\" refused"), std::string::npos)
            << warning;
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
    if (planted.reader.IsOpen()) {
        EXPECT_TRUE(NothingArrived(planted.reader)) << "written into the FIFO or pipe";
    }
    planted.reader.Reset();
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(aside);
    std::remove(errors.c_str());
}

void CheckPathCases(const PathCase* first, const PathCase* last) {
    for (const bool fromEnvironment : {true, false}) {
        for (const PathCase* c = first; c != last; ++c) {
            SCOPED_TRACE(std::string(c->name) +
                         (fromEnvironment ? ", environment" : ", configured"));
            CheckPath(*c, fromEnvironment);
        }
    }
}

TEST(LogFilePathTest, OnlyARegularFileIsAcceptedAndNothingElseBlocks) {
    CheckPathCases(std::begin(kPathCases), std::end(kPathCases));
}

TEST(LogFilePathTest, ALinkIsRefusedAndNotFollowed) {
    const std::string probe = TempPath("link_probe");
    std::filesystem::remove(probe);
    if (!MakeLink(probe, TempPath("link_probe_target"))) {
        GTEST_SKIP() << "this system cannot make a symbolic link here (Wine 8 reports success "
                        "but makes none; Windows without developer mode needs a privilege)";
    }
    std::filesystem::remove(probe);
    CheckPathCases(std::begin(kLinkCases), std::end(kLinkCases));
}

// Nothing logged, nothing written: the warning waits for a line that goes astray.
TEST(LogFilePathTest, RefusedFileWritesNoWarningWhileTheLogIsQuiet) {
    const std::string path = TempPath("quiet_dir");
    const std::string errors = TempPath("quiet_stderr");
    std::filesystem::remove_all(path);
    ASSERT_TRUE(std::filesystem::create_directory(path));
    OsHandle stderrFile = CreateStderrFile(errors);
    ASSERT_TRUE(stderrFile.IsOpen());

    ChildSettings settings;
    settings.args = {"lines", "3"};
    settings.fileSetting = path;
    settings.stderrTarget = stderrFile.Get();
    EXPECT_TRUE(RunsToItsEnd(settings));
    stderrFile.Reset();
    EXPECT_EQ(ReadFile(errors), "");
    std::filesystem::remove_all(path);
    std::remove(errors.c_str());
}

// ---- A standard error whose reader has gone ---------------------------------

#if defined(_WIN32)

// Windows raises no signal for it: the write fails, and the child must go on regardless.
TEST(LogBrokenStderrTest, AClosedPipeDoesNotStopTheHost) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    OsHandle writer(writeEnd);
    (void)CloseHandle(readEnd);

    ChildSettings settings;
    settings.args = {"lines", "5"};
    settings.levelSetting = std::to_string(velk_test::kChildLevel);
    settings.stderrTarget = writer.Get();
    EXPECT_TRUE(RunsToItsEnd(settings));
}

#else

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
        OsHandle readEnd(ends[0]);
        OsHandle writeEnd(ends[1]);
        readEnd.Reset();

        ChildSettings settings;
        settings.args = {c.mode, "5"};
        settings.levelSetting = std::to_string(velk_test::kChildLevel);
        settings.stderrTarget = writeEnd.Get();
        EXPECT_TRUE(RunsToItsEnd(settings));
    }
}

#endif

} // namespace
