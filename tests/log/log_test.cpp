// Tests of the logging library: settings, levels, the written line, targets and threads.
#include "LogCapture.h"
#include "LogTestFiles.h"
#include "TestSystem.h"

#include <VELK_Log.h>
#include <VELK_OS.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velk::os::WString;
using velk_test::LogCapture;
using velk_test::ReadFile;
using velk_test::SplitLines;
using velk_test::TempPath;
using WStringView = std::basic_string_view<VELK_WCHAR>;

// Passes the length in bytes, as Log_Flush expects, so the view needs no terminator: "main" has 4
// units and goes out as 4 * sizeof(VELK_WCHAR) bytes, and a text with an inner NUL keeps its tail.
void Flush(const VELK_WCHAR* module, uint32_t level, const VELK_WCHAR* file, uint32_t line,
           WStringView text) {
    Log_Flush(Log_GetDefaultHandle(), module, level, file, line, text.data(),
              static_cast<uint32_t>(text.size() * sizeof(VELK_WCHAR)));
}

// Asks the process-wide log. In the environment tests this call makes the child's log read its
// settings, so the variables have to be set before it.
uint32_t LevelOf(const VELK_WCHAR* module) {
    return Log_GetLogLevel(Log_GetDefaultHandle(), module);
}

// Points standard error at a file while it lives, so that what the library writes there can be
// read back. With readOnly, standard error refuses every write instead.
class StderrToFile {
public:
#if defined(_WIN32)
    // The old handle is saved in the initializer list, before SetStdHandle in the body replaces
    // it. Sharing for reading lets Text() open the file while this handle is still open.
    // CREATE_ALWAYS empties a file left by an earlier run, and GENERIC_READ alone makes each write
    // to the handle fail.
    explicit StderrToFile(const std::string& path, bool readOnly = false)
        : m_path(path), m_saved(GetStdHandle(STD_ERROR_HANDLE)),
          m_file(CreateFileA(path.c_str(), readOnly ? GENERIC_READ : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(m_file, INVALID_HANDLE_VALUE) << GetLastError();
        SetStdHandle(STD_ERROR_HANDLE, m_file);
    }
    // Standard error gets its old handle back before the file's handle is closed, so at no moment
    // does it name a closed handle. The file is removed last.
    ~StderrToFile() {
        SetStdHandle(STD_ERROR_HANDLE, m_saved);
        (void)CloseHandle(m_file);
        std::remove(m_path.c_str());
    }
#else
    // The duplicate keeps the original standard error reachable, because dup2 closes what
    // descriptor 2 referred to. After dup2 the file lives on in descriptor 2, so fd can be closed
    // at once. With O_RDONLY the descriptor is valid but every write to it fails.
    explicit StderrToFile(const std::string& path, bool readOnly = false)
        : m_path(path), m_saved(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(),
                            (readOnly ? O_RDONLY : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)dup2(fd, STDERR_FILENO);
        (void)close(fd);
    }
    // dup2 closes the file behind descriptor 2 and puts the original back in one step. The
    // duplicate is then no longer needed.
    ~StderrToFile() {
        (void)dup2(m_saved, STDERR_FILENO);
        (void)close(m_saved);
        std::remove(m_path.c_str());
    }
#endif
    // Not copyable: a copy's destructor would restore standard error early and release the saved
    // descriptor or handle a second time.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    // Opens the file by name, independently of the redirected stream, so it can be called while
    // the redirection is still in place.
    std::string Text() const {
        return ReadFile(m_path);
    }

private:
    std::string m_path;
#if defined(_WIN32)
    HANDLE m_saved; // standard error before
    HANDLE m_file;  // owned
#else
    // Initialized after m_path and before the constructor body runs, so it duplicates the stream
    // as it was before the redirection.
    int m_saved; // a duplicate of standard error before; owned
#endif
};

// Sends lines to a file while it lives; back to standard error afterwards.
class FileTarget {
public:
    // The default level is 1, yet tests flush lines of level 2 and 3 through this target and
    // expect them in the file: Log_Flush does not filter by level, it leaves that to callers who
    // ask for the level first.
    explicit FileTarget(const std::string& path) : m_path(path) {
        EXPECT_EQ(Log_Configure("1", path.c_str()), 0);
    }
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;
    // An empty target name sends lines back to standard error. That comes before the removal, so
    // the library has left the file by the time it is deleted.
    ~FileTarget() {
        Log_Configure("0", "");
        std::remove(m_path.c_str());
    }
    // Reads the file while the library still has it as its target, so a flushed line must already
    // have reached the file when Log_Flush returns.
    std::string Text() const { return ReadFile(m_path); }

private:
    std::string m_path;
};

// ---- Settings -------------------------------------------------------------

struct LevelsCase {
    const char* setting;
    std::vector<std::pair<const VELK_WCHAR*, uint32_t>> expected; // module and its level
};

// Each setting is applied on top of the one before it, so a case also shows that module levels
// from earlier settings are gone: "Mod A" is 2 after the fifth setting but has to be 6 after the
// sixth.
TEST(LogSettingsTest, AcceptedSettingsSetDefaultAndModuleLevels) {
    // A setting is a default level, then module=level pairs separated by commas. Names match whole
    // and by case, so "VELK_Client" does not get the level of "VELK_Client Library". Blanks around
    // names and numbers in the setting are dropped, but the module name asked for is taken as it
    // is: after " 1 , Mod A = 6 ", "Mod A" has 6 and " Mod A" falls back to 1. When a module is
    // named twice the last level counts.
    const LevelsCase cases[] = {
        {"0", {{VELK_WTEXT("Any"), 0}}},
        {"2", {{VELK_WTEXT("Any"), 2}, {VELK_WTEXT("VELK_Client Library"), 2}}},
        {"4294967295", {{VELK_WTEXT("Any"), 4294967295u}}},
        {"3,VELK_Client Library=5",
         {{VELK_WTEXT("VELK_Client Library"), 5},
          {VELK_WTEXT("Other"), 3},
          {VELK_WTEXT("VELK_Client"), 3},
          {VELK_WTEXT("VELK_Client Library2"), 3},
          {VELK_WTEXT(""), 3}}},
        {"0,Mod A=2,Mod B=4",
         {{VELK_WTEXT("Mod A"), 2}, {VELK_WTEXT("Mod B"), 4}, {VELK_WTEXT("Mod"), 0}}},
        {" 1 , Mod A = 6 ",
         {{VELK_WTEXT("Mod A"), 6}, {VELK_WTEXT(" Mod A"), 1}, {VELK_WTEXT("Other"), 1}}},
        {"1,Mod=3,Mod=6", {{VELK_WTEXT("Mod"), 6}}},
        {"1,mod=4", {{VELK_WTEXT("mod"), 4}, {VELK_WTEXT("Mod"), 1}}},
        {"0,Caf\xc3\xa9=4", {{VELK_WTEXT("Caf\u00e9"), 4}, {VELK_WTEXT("Cafe"), 0}}},
        {"7,Mod=0", {{VELK_WTEXT("Mod"), 0}, {VELK_WTEXT("Other"), 7}}},
    };
    for (const LevelsCase& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(Log_Configure(c.setting, nullptr), 0);
        for (const auto& [module, level] : c.expected) {
            EXPECT_EQ(LevelOf(module), level) << velk::os::Utf16ToUtf8(module);
        }
    }
    // Leaves the process-wide log quiet for tests that run later in the same process.
    Log_Configure("0", nullptr);
}

TEST(LogSettingsTest, RejectedSettingsChangeNothing) {
    const char* const rejected[] = {
        "",        " ",          "x",        "2x",     "-1",      "+2",        "0x2",
        "1.5",     "4294967296", "2,",       "2,Mod",  "2,=3",    "2, =3",     "2,Mod=",
        "2,Mod=x", "2,Mod=-1",   "2,Mod=3,", ",Mod=3", "2;Mod=3", "2,Mod=3=4", "2,,Mod=3",
    };
    // Starts from levels that no rejected setting contains. If "2,Mod=x" applied its default
    // before finding the bad level, "Any" would read 2 instead of 7.
    ASSERT_EQ(Log_Configure("7,Keep=9", nullptr), 0);
    for (const char* setting : rejected) {
        SCOPED_TRACE(setting);
        EXPECT_EQ(Log_Configure(setting, nullptr), -1);
        EXPECT_EQ(LevelOf(VELK_WTEXT("Any")), 7u);
        EXPECT_EQ(LevelOf(VELK_WTEXT("Keep")), 9u);
    }
    // A null level setting is no error: it means no change, unlike the empty string, which is
    // rejected above.
    EXPECT_EQ(Log_Configure(nullptr, nullptr), 0); // keeps everything
    EXPECT_EQ(LevelOf(VELK_WTEXT("Keep")), 9u);
    Log_Configure("0", nullptr);
}

// The environment is read once per process, so each case runs in a fresh copy of this binary
// (the threadsafe death-test style re-executes it) and reports the level as its exit code.
struct EnvironmentCase {
    const char* levelSetting; // null: unset
    const VELK_WCHAR* module;
    // Compared with an exit code, which on POSIX keeps just the low 8 bits, so the levels used
    // here are small.
    int expected;
};

TEST(LogEnvironmentTest, LevelsComeFromTheEnvironmentAndDefaultToQuiet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EnvironmentCase cases[] = {
        {nullptr, VELK_WTEXT("VELK_Client Library"), 0},
        {"", VELK_WTEXT("Any"), 0},
        {"garbage", VELK_WTEXT("Any"), 0},
        {"4", VELK_WTEXT("Any"), 4},
        {"1,VELK_Client Library=3", VELK_WTEXT("VELK_Client Library"), 3},
        {"1,VELK_Client Library=3", VELK_WTEXT("Other"), 1},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.levelSetting ? c.levelSetting : "(unset)");
        // The statement runs in the child, so the variables it sets do not reach the parent or the
        // next case. _Exit ends the child without running exit handlers or static destructors.
        EXPECT_EXIT(
            {
                if (c.levelSetting) {
                    velk_test::SetEnv("VELK_LOG_LEVEL", c.levelSetting);
                } else {
                    velk_test::UnsetEnv("VELK_LOG_LEVEL");
                }
                velk_test::UnsetEnv("VELK_LOG_FILE");
                std::_Exit(static_cast<int>(LevelOf(c.module)));
            },
            testing::ExitedWithCode(c.expected), "");
    }
}

// A level setting that cannot be read leaves everything quiet but says so once, whatever the
// level, with the value it got.
// Each case in a child process, whose log is made afresh from the environment it sets.
TEST(LogEnvironmentTest, UnreadableLevelIsReportedOnceWhateverTheLevel) {
    // A child that re-runs this body (Windows) takes the parent's file name from the
    // environment: its own temporary names differ.
    const char* inherited = std::getenv("VELK_LOG_TEST_LEVEL_FILE");
    const std::string path = inherited ? inherited : TempPath("level.log");
    if (!inherited) {
        // Has to be set before the first EXPECT_EXIT, as children get a copy of the environment as
        // it is when they start.
        velk_test::SetEnv("VELK_LOG_TEST_LEVEL_FILE", path.c_str());
    }
    for (const char* setting : {"garbage", "1,Module=abc", "1,Module", "1,=3", "-1", "3,", "1;2"}) {
        SCOPED_TRACE(setting);
        // The library appends, so a warning left by the previous setting would be counted in this
        // case's lines.
        std::remove(path.c_str());
        // The exit code is the sum of two levels and must be 0, so a partly applied setting shows
        // up: if "1,Module=abc" kept its default, the sum would be 2. Asking twice also gives the
        // library a second chance to repeat the warning, which must not happen.
        EXPECT_EXIT(
            {
                velk_test::SetEnv("VELK_LOG_LEVEL", setting);
                velk_test::SetEnv("VELK_LOG_FILE", path.c_str());
                const uint32_t level = LevelOf(VELK_WTEXT("Module"));
                std::_Exit(static_cast<int>(level + LevelOf(VELK_WTEXT("Other"))));
            },
            testing::ExitedWithCode(0), "");
        // No fatal assertion between the cases: where a death test re-runs the body in a new
        // process (Windows), the child passes these checks on its way to its own case.
        const auto lines = SplitLines(ReadFile(path));
        EXPECT_EQ(lines.size(), 1u) << "the warning and nothing else";
        if (lines.size() != 1) {
            continue;
        }
        // The warning is a line of level 3 although the level in force is 0, so it does not depend
        // on the setting that failed to parse.
        EXPECT_NE(lines[0].find(" L3 [VELK_Log] VELK_Log.cpp:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::string("VELK_LOG_LEVEL=\"") + setting + "\" cannot be read"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("level 0 is used instead"), std::string::npos) << lines[0];
    }
    std::remove(path.c_str());
    velk_test::UnsetEnv("VELK_LOG_TEST_LEVEL_FILE");
}

// The dots in the pattern stand for the square brackets around the module name, which have a
// meaning of their own in a regular expression.
TEST(LogEnvironmentTest, UnreadableLevelIsReportedOnStandardErrorWithoutAFile) {
    EXPECT_EXIT(
        {
            velk_test::SetEnv("VELK_LOG_LEVEL", "verbose");
            velk_test::UnsetEnv("VELK_LOG_FILE");
            std::_Exit(static_cast<int>(LevelOf(VELK_WTEXT("Any"))));
        },
        testing::ExitedWithCode(0),
        "L3 .VELK_Log. VELK_Log\\.cpp:.+ VELK_LOG_LEVEL=\"verbose\" cannot be read");
}

// The value is the user's text: it cannot break the warning into lines of its own.
TEST(LogEnvironmentTest, UnreadableLevelIsEscapedInItsWarning) {
    // The newline in the value must come out as a backslash followed by n. In "2.nL5" the dot
    // matches that backslash, and the n after it is literal, so a raw newline would not fit.
    EXPECT_EXIT(
        {
            velk_test::SetEnv("VELK_LOG_LEVEL", "2\nL5 [Forged] x.cpp:1 text");
            velk_test::UnsetEnv("VELK_LOG_FILE");
            LevelOf(VELK_WTEXT("Any"));
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        // '.' matches no line break: the value's newline must arrive escaped.
        "VELK_LOG_LEVEL=\"2.nL5 .Forged. x\\.cpp:1 text\" cannot be read");
}

TEST(LogEnvironmentTest, ReadableOrEmptyLevelSaysNothing) {
    for (const char* setting : {"", "0", "3", "1,Module A=2"}) {
        SCOPED_TRACE(setting);
        // The anchors make the pattern cover the whole of standard error. A warning written before
        // "end" would break the match, and "end" itself shows that the child got past the level
        // query.
        EXPECT_EXIT(
            {
                velk_test::SetEnv("VELK_LOG_LEVEL", setting);
                velk_test::UnsetEnv("VELK_LOG_FILE");
                LevelOf(VELK_WTEXT("Any"));
                std::fputs("end", stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "^end$");
    }
}

// Two child processes log one line each to the same file. The second opens a file that already has
// content, so finding both lines shows that opening appends rather than truncates.
TEST(LogEnvironmentTest, FileFromTheEnvironmentIsAppendedAndPrivate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children re-run this body from the start, with another process ID: they take the
    // parent's file name from the environment and leave the file alone.
    const char* inherited = std::getenv("VELK_LOG_TEST_ENV_FILE");
    const std::string path = inherited ? inherited : TempPath("env.log");
    if (!inherited) {
        // Done in the parent alone. If the second child removed the file on its way through the
        // body, the first child's line would be lost.
        std::remove(path.c_str());
        velk_test::SetEnv("VELK_LOG_TEST_ENV_FILE", path.c_str());
    }
    for (const VELK_WCHAR* text : {VELK_WTEXT("first"), VELK_WTEXT("second")}) {
        EXPECT_EXIT(
            {
                velk_test::SetEnv("VELK_LOG_LEVEL", "2");
                velk_test::SetEnv("VELK_LOG_FILE", path.c_str());
                Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("env.cpp"), 1, text);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    // Reached by the parent only, since each child leaves through _Exit inside its own death test.
    const auto lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" L2 [Mod] env.cpp:1 first")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" L2 [Mod] env.cpp:1 second")) << lines[1];
    // The file was created by the first child, so its access rights are those the library chose.
    EXPECT_TRUE(velk_test::IsPrivateToItsOwner(path));
    std::remove(path.c_str());
    velk_test::UnsetEnv("VELK_LOG_TEST_ENV_FILE");
}

#if defined(_WIN32)
TEST(LogEnvironmentTest, FileNameOutsideTheAnsiCodePageArrivesWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // U+00FC is in the usual ANSI code page under another byte than in UTF-8, U+0142 is in
    // none of the western ones: read narrow, the name would lose both.
    const std::wstring path =
        velk_test::NarrowToWide(testing::TempDir()) + L"velk_log_j\u00fcrgen-\u0142.log";
    (void)DeleteFileW(path.c_str()); // the child runs this body again; the file is new for each
    EXPECT_EXIT(
        {
            SetEnvironmentVariableW(L"VELK_LOG_LEVEL", L"2");
            SetEnvironmentVariableW(L"VELK_LOG_FILE", path.c_str());
            Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("env.cpp"), 1, VELK_WTEXT("whole"));
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Opened through a filesystem path built from the wide name. A narrow name would pass through
    // the same lossy conversion that the test is about.
    std::ifstream file{std::filesystem::path(path)};
    ASSERT_TRUE(file.is_open()) << "no file under the name set";
    std::string line;
    std::getline(file, line);
    EXPECT_TRUE(line.ends_with(" L2 [Mod] env.cpp:1 whole")) << line;
    // Closed first, because Windows does not delete a file that is held open without delete
    // sharing.
    file.close();
    (void)DeleteFileW(path.c_str());
}
#endif

TEST(LogEnvironmentTest, StandardErrorWithoutAUsableFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast gives the list one element type: a bare nullptr next to string literals would leave
    // it undeduced. The last name lies in a directory that does not exist, so opening fails and
    // the line must still come out on standard error.
    for (const char* file :
         {static_cast<const char*>(nullptr), "", "/nonexistent-velk-dir/x.log"}) {
        SCOPED_TRACE(file ? file : "(unset)");
        EXPECT_EXIT(
            {
                velk_test::SetEnv("VELK_LOG_LEVEL", "5");
                if (file) {
                    velk_test::SetEnv("VELK_LOG_FILE", file);
                } else {
                    velk_test::UnsetEnv("VELK_LOG_FILE");
                }
                Flush(VELK_WTEXT("Mod"), 5, VELK_WTEXT("err.cpp"), 9,
                      VELK_WTEXT("to standard error"));
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "L5 \\[Mod\\] err\\.cpp:9 to standard error");
    }
}

// ---- Handles ----------------------------------------------------------------

TEST(LogHandleTest, NullAndForeignHandlesAreIgnored) {
    // Asked for twice to show that the default handle is one fixed object, which tests may fetch
    // again instead of passing it around.
    void* const log = Log_GetDefaultHandle();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Log_GetDefaultHandle(), log);

    LogCapture capture("4");
    // The address of a plain int is a valid pointer that is not a log. It must give level 0 and
    // write nothing, just like a null handle.
    int notALog = 0;
    // Confirms that the good handle reports 4 under the same capture, so the zeros below come from
    // the bad arguments and not from a quiet log.
    EXPECT_EQ(Log_GetLogLevel(log, VELK_WTEXT("Mod")), 4u);
    EXPECT_EQ(Log_GetLogLevel(nullptr, VELK_WTEXT("Mod")), 0u);
    EXPECT_EQ(Log_GetLogLevel(log, nullptr), 0u);
    EXPECT_EQ(Log_GetLogLevel(&notALog, VELK_WTEXT("Mod")), 0u);

    Log_Flush(nullptr, VELK_WTEXT("Mod"), 4, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("x"), 2);
    Log_Flush(&notALog, VELK_WTEXT("Mod"), 4, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("x"), 2);
    EXPECT_TRUE(capture.Lines().empty());

    // Nothing to read: a null text with a length writes an empty one.
    Log_Flush(log, nullptr, 4, nullptr, 3, nullptr, 8);
    // The earlier flushes left the capture empty, so the single line here belongs to the call with
    // null module, file and text.
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "");
    EXPECT_EQ(lines[0].sourceFile, "");
    EXPECT_EQ(lines[0].text, "");
    // The empty fields keep their punctuation: empty brackets for the module, nothing before the
    // colon, and a trailing space with no text after it.
    EXPECT_TRUE(lines[0].formatted.ends_with(" L4 [] :3 ")) << lines[0].formatted;
}

// ---- The line -------------------------------------------------------------

uint64_t FileTimeNow() {
    // The result counts 100-nanosecond ticks from 1601, as FILETIME does. The clock gives
    // microseconds since 1970, so they are multiplied by 10 and shifted by the distance between
    // the two epochs. One second after 1970 is 1000000 microseconds, or 10000000 ticks, which
    // gives 116444736010000000.
    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return 116444736000000000ULL + static_cast<uint64_t>(since1970.count()) * 10;
}

TEST(LogLineTest, CarriesTimeProcessThreadLevelModuleFileAndText) {
    LogCapture capture("1");
    // Read right before and right after the flush, so that the line's own time has to fall between
    // the two.
    const uint64_t before = FileTimeNow();
    Flush(VELK_WTEXT("Mod X"), 4, VELK_WTEXT("/src/dir/file.cpp"), 42, VELK_WTEXT("hello world"));
    const uint64_t after = FileTimeNow();

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const LogCapture::Line& line = lines[0];
    EXPECT_EQ(line.level, 4u);
    EXPECT_EQ(line.module, "Mod X");
    EXPECT_EQ(line.sourceFile, "file.cpp");
    EXPECT_EQ(line.sourceLine, 42u);
    EXPECT_EQ(line.text, "hello world");
    EXPECT_EQ(line.processId, velk_test::ProcessId());
    EXPECT_EQ(line.threadId, velk_test::ThreadId());
    // The clock is read in microseconds here; the library may be finer.
    EXPECT_GE(line.time, before);
    // FileTimeNow ends in 0 because it cuts to whole microseconds, losing up to 9 ticks. If the
    // real time ends in 7, the library may report that 7 while the later reading here still ends
    // in 0. Adding 9 covers the gap.
    EXPECT_LE(line.time, after + 9);

    // The written time is the carried time, in UTC, cut to microseconds.
    tm utc{};
    int micros = -1;
    int consumed = 0;
    // %n stores the number of characters read and is not counted in the result, so 7 fields are
    // expected. It is reached only if the closing Z matched; otherwise consumed stays 0.
    ASSERT_EQ(std::sscanf(line.formatted.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &utc.tm_year,
                          &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec,
                          &micros, &consumed),
              7)
        << line.formatted;
    // The stamp has a fixed width: 10 characters of date, T, 8 of time, a dot, 6 digits and Z make
    // 27. %2d also accepts a single digit, so the field count alone would not notice a shorter
    // stamp.
    ASSERT_EQ(consumed, 27) << line.formatted;
    // The struct counts years from 1900 and months from 0, while the text has the calendar's
    // numbers.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // Turns the printed stamp back into ticks, the reverse of the library's formatting: seconds to
    // microseconds, plus the fraction, times 10, plus the epoch shift.
    const uint64_t written = (static_cast<uint64_t>(velk_test::SecondsSinceEpoch(utc)) * 1000000 +
                              static_cast<uint64_t>(micros)) *
                                 10 +
                             116444736000000000ULL;
    // Integer division followed by multiplication clears the last digit, the part below a
    // microsecond that the text does not show: a time ending in 4567 is compared as 4560.
    EXPECT_EQ(written, line.time / 10 * 10);
    // Everything after the 27 characters of the stamp is compared exactly, so any change in the
    // order or spacing of the fields fails here.
    EXPECT_EQ(line.formatted.substr(27), " pid " + std::to_string(velk_test::ProcessId()) +
                                             " tid " + std::to_string(velk_test::ThreadId()) +
                                             " L4 [Mod X] file.cpp:42 hello world");
}

TEST(LogLineTest, ThreadsHaveTheirOwnIds) {
    LogCapture capture("1");
    Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("main"));
    // Joined at once, so the second line is in the capture before it is read and the order of the
    // two is fixed.
    std::thread([] {
        Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("other"));
    }).join();
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].threadId, lines[1].threadId);
    EXPECT_EQ(lines[0].processId, lines[1].processId);
}

// Both slash and backslash separate directories on every platform, and the last of either counts:
// "mixed/dir\y.cpp" gives "y.cpp". A path that ends in a separator has an empty base name.
TEST(LogLineTest, ShowsTheBaseNameOfTheSourceFile) {
    const std::pair<const VELK_WCHAR*, const char*> cases[] = {
        {VELK_WTEXT("/a/b/file.cpp"), "file.cpp"},
        {VELK_WTEXT("C:\\src\\x.cpp"), "x.cpp"},
        {VELK_WTEXT("mixed/dir\\y.cpp"), "y.cpp"},
        {VELK_WTEXT("plain.cpp"), "plain.cpp"},
        {VELK_WTEXT("dir/"), ""},
        {VELK_WTEXT(""), ""},
    };
    LogCapture capture("1");
    for (const auto& [path, base] : cases) {
        Flush(VELK_WTEXT("Mod"), 2, path, 5, VELK_WTEXT("t"));
    }
    const auto lines = capture.Lines();
    // One thread flushes the cases in order, so line i belongs to case i. The size is checked
    // first because the loop indexes the cases by line.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].sourceFile, cases[i].second);
        EXPECT_TRUE(lines[i].formatted.ends_with(std::string(" ") + cases[i].second + ":5 t"))
            << lines[i].formatted;
    }
}

// Takes the text's memory byte by byte, in host order. The explicit length keeps inner NULs, and
// as a byte string it can then be given an odd length.
std::string Units(WStringView text) {
    return std::string(reinterpret_cast<const char*>(text.data()),
                       text.size() * sizeof(VELK_WCHAR));
}

struct TextCase {
    const char* name;
    std::string bytes; // UTF-16 in host order, possibly with an odd byte
    std::string expected;
};

TEST(LogLineTest, TextIsUtf8WithReplacementsAndEscapes) {
    const TextCase cases[] = {
        {"ascii", Units(VELK_WTEXT("plain text")), "plain text"},
        {"two and three bytes", Units(VELK_WTEXT("caf\u00e9 \u20ac")), "caf\xc3\xa9 \xe2\x82\xac"},
        {"surrogate pair", Units(VELK_WTEXT("\U0001F600")), "\xf0\x9f\x98\x80"},
        {"high surrogate at end", Units(VELK_WTEXT("a\xD800")), "a\xef\xbf\xbd"},
        {"low surrogate alone", Units(VELK_WTEXT("\xDC00") VELK_WTEXT("b")),
         "\xef\xbf\xbd"
         "b"},
        {"high surrogate then letter", Units(VELK_WTEXT("\xD800") VELK_WTEXT("b")),
         "\xef\xbf\xbd"
         "b"},
        {"high, high, low", Units(VELK_WTEXT("\xD800\xD800\xDC00")),
         "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {"odd trailing byte", Units(VELK_WTEXT("A")) + "\x42", "A\xef\xbf\xbd"},
        {"single byte", "\x41", "\xef\xbf\xbd"},
        {"newline", Units(VELK_WTEXT("a\nb")), "a\\nb"},
        {"carriage return and tab", Units(VELK_WTEXT("\r\t")), "\\r\\t"},
        {"other control", Units(VELK_WTEXT("\x01\x1f")), "\\x01\\x1f"},
        {"inner NUL", Units(WStringView(VELK_WTEXT("x\0y"), 3)), "x\\x00y"},
        {"DEL", Units(VELK_WTEXT("\x7f")), "\\x7f"},
        {"C1 control", Units(VELK_WTEXT("\x85")), "\\u0085"},
        {"line separator", Units(VELK_WTEXT("\x2028\x2029")), "\\u2028\\u2029"},
        // A backslash is escaped too, so that a written "\n" can only have been a newline.
        {"backslash", Units(VELK_WTEXT("C:\\dir")), "C:\\\\dir"},
        {"backslash then n", Units(VELK_WTEXT("a\\nb")), "a\\\\nb"},
        {"backslash then newline", Units(VELK_WTEXT("\\\n")), "\\\\\\n"},
        {"backslash at the end", Units(VELK_WTEXT("x\\")), "x\\\\"},
        {"backslash then escape", Units(VELK_WTEXT("\\\x01")), "\\\\\\x01"},
        {"empty", "", ""},
    };
    LogCapture capture("1");
    // Each text twice: aligned, and at an odd address as a raw buffer may be.
    for (const TextCase& c : cases) {
        // The extra byte in front moves the copy to an odd address, where reading 16-bit units
        // directly would be misaligned. For the empty text the pointer is one past the end and the
        // length is 0, so there is nothing to read.
        std::vector<char> buffer(c.bytes.size() + 1);
        std::memcpy(buffer.data() + 1, c.bytes.data(), c.bytes.size());
        for (const char* text : {c.bytes.data(), static_cast<const char*>(buffer.data() + 1)}) {
            Log_Flush(Log_GetDefaultHandle(), VELK_WTEXT("Mod"), 2, VELK_WTEXT("t.cpp"), 1, text,
                      static_cast<uint32_t>(c.bytes.size()));
        }
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2 * std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const TextCase& c = cases[i / 2];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines[i].text, c.expected);
        EXPECT_TRUE(lines[i].formatted.ends_with("t.cpp:1 " + c.expected));
        // A raw newline would split one record into two for anyone who reads the file line by
        // line.
        EXPECT_EQ(lines[i].formatted.find('\n'), std::string::npos);
    }
}

// ---- Targets -----------------------------------------------------------------

// Success when this process has the file open, in a descriptor or handle that a child process
// does not get.
testing::AssertionResult IsOpenAndNotInherited(const std::string& path) {
#if defined(_WIN32)
    // Handles are multiples of 4, the lowest free one first; a test process holds a few hundred.
    constexpr uintptr_t kHandleValuesScanned = uintptr_t{1} << 14;
    // Opened for attributes only and with full sharing, so that it does not conflict with the
    // library's open handle. It serves to learn the file's identity.
    const HANDLE own = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    // Files are matched by volume serial number and file index, since a handle value alone does
    // not tell which file it refers to.
    BY_HANDLE_FILE_INFORMATION wanted{};
    const bool known = own != INVALID_HANDLE_VALUE && GetFileInformationByHandle(own, &wanted);
    if (!known) {
        return testing::AssertionFailure() << "cannot identify " << path;
    }
    // Empty means that no handle to the file was found, which is reported differently from one
    // that was found and is inheritable.
    std::optional<bool> inherited;
    // Tries the values 4, 8, 12 and so on below 16384 and stops at the first match. The function's
    // own handle is skipped, or it would find itself and pass even when the library has the file
    // closed.
    for (uintptr_t value = 4; value < kHandleValuesScanned && !inherited; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        BY_HANDLE_FILE_INFORMATION info{};
        // The type first: asking a pipe for more may block.
        if (handle == own || GetFileType(handle) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(handle, &info) ||
            info.dwVolumeSerialNumber != wanted.dwVolumeSerialNumber ||
            info.nFileIndexHigh != wanted.nFileIndexHigh ||
            info.nFileIndexLow != wanted.nFileIndexLow) {
            continue;
        }
        DWORD flags = 0;
        inherited = GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
    }
    (void)CloseHandle(own);
#else
    // The links in /proc/self/fd name the resolved file, so the path is resolved too. Without
    // this, a temporary directory reached through a symbolic link would not match.
    const auto wanted = std::filesystem::canonical(path);
    std::optional<bool> inherited;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and the reading of its link. The error
        // code turns that into a skipped entry instead of an exception.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == wanted) {
            // An entry's name is the descriptor number, which fcntl needs. A cleared FD_CLOEXEC
            // means that the descriptor survives exec and so reaches child programs.
            const int fd = std::stoi(entry.path().filename().string());
            inherited = (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
            break;
        }
    }
#endif
    if (!inherited) {
        return testing::AssertionFailure() << "not open: " << path;
    }
    if (*inherited) {
        return testing::AssertionFailure() << "inherited by child processes: " << path;
    }
    return testing::AssertionSuccess();
}

TEST(LogTargetTest, FileIsAppendedToUntilStandardErrorIsChosen) {
    const std::string path = TempPath("target.log");
    // Existing content shows that choosing a file appends to it: the older line must still come
    // first.
    velk_test::WriteFile(path, "older line\n");
    const StderrToFile stderrFile(TempPath("stderr1.txt"));
    {
        const FileTarget target(path);
        Flush(VELK_WTEXT("Mod"), 3, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("to the file"));
        EXPECT_TRUE(IsOpenAndNotInherited(path));
        ASSERT_EQ(Log_Configure(nullptr, ""), 0);
        Flush(VELK_WTEXT("Mod"), 3, VELK_WTEXT("f.cpp"), 2, VELK_WTEXT("to standard error"));

        const auto lines = SplitLines(target.Text());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "older line");
        EXPECT_TRUE(lines[1].ends_with(" L3 [Mod] f.cpp:1 to the file")) << lines[1];
    }
    const auto errors = SplitLines(stderrFile.Text());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with(" L3 [Mod] f.cpp:2 to standard error")) << errors[0];
}

TEST(LogTargetTest, NewFileIsOwnerOnly) {
    const std::string path = TempPath("private.log");
    // Access rights are chosen when a file is created. One left by an earlier run would keep its
    // own and say nothing about the library's.
    std::remove(path.c_str());
    const FileTarget target(path);
    EXPECT_TRUE(velk_test::IsPrivateToItsOwner(path));
}

TEST(LogTargetTest, UnopenableFileMeansStandardError) {
    const StderrToFile stderrFile(TempPath("stderr2.txt"));
    // Returns 0 although the file cannot be opened: the setting was accepted, and the output falls
    // back to standard error.
    EXPECT_EQ(Log_Configure("1", "/nonexistent-velk-dir/x.log"), 0);
    Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 3, VELK_WTEXT("still written"));
    Log_Configure("0", "");
    EXPECT_TRUE(stderrFile.Text().ends_with(" L2 [Mod] f.cpp:3 still written\n"))
        << stderrFile.Text();
}

// A host reads errno, or the last-error value on Windows, after a failed call of its own; a line
// logged between the call and the read, here one that the target does not take, leaves them.
TEST(LogTargetTest, WritingKeepsTheThreadsErrorValues) {
    // Opened read-only, so the write inside Log_Flush really fails and has a reason to change the
    // error values.
    const StderrToFile refusing(TempPath("stderr_refusing.txt"), true);
    ASSERT_EQ(Log_Configure("1", ""), 0);
#if defined(_WIN32)
    SetLastError(ERROR_INVALID_DATA);
#endif
    // Set as the last step before the flush, so that no other call comes between and changes it.
    errno = ERANGE;
    Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 4, VELK_WTEXT("refused by the target"));
    // Copied before any other call, since those that follow, test macros included, may set errno
    // themselves.
    const int errnoAfter = errno;
#if defined(_WIN32)
    const DWORD lastErrorAfter = GetLastError();
    EXPECT_EQ(lastErrorAfter, static_cast<DWORD>(ERROR_INVALID_DATA));
#endif
    EXPECT_EQ(errnoAfter, ERANGE);
    Log_Configure("0", nullptr);
    // Shows that the write was refused. Had the line gone through, the checks above would not have
    // covered the failing path.
    EXPECT_EQ(refusing.Text(), "");
}

TEST(LogTargetTest, SinkReplacesTheTargetUntilRemoved) {
    const std::string path = TempPath("sink.log");
    std::remove(path.c_str());
    const FileTarget target(path);
    {
        LogCapture capture("1");
        Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("to the sink"));
        ASSERT_EQ(capture.Texts(), std::vector<std::string>{"to the sink"});
        // While the sink is set the file stays empty: the line goes to the sink instead of the
        // target, not to both.
        EXPECT_EQ(target.Text(), "");
    }
    // The null target keeps the file chosen by FileTarget, so the next line shows that it was
    // still configured behind the sink.
    Log_Configure("1", nullptr);
    Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 2, VELK_WTEXT("to the file"));
    const auto lines = SplitLines(target.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("f.cpp:2 to the file"));
}

// ---- Threads ---------------------------------------------------------------

TEST(LogThreadsTest, LinesFromManyThreadsAreNeverInterleaved) {
    // 8 threads with 300 lines each make 2400 lines, each over 400 characters long, so that a line
    // written in pieces would have room to mix with another.
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 300;
    constexpr size_t kPayload = 400;
    const std::string path = TempPath("threads.log");
    std::remove(path.c_str());
    const FileTarget target(path);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread fills its payload with one letter of its own, 'a' for thread 0 up to 'h'
            // for thread 7, so a foreign piece inside a line changes the payload.
            const WString payload(kPayload, static_cast<VELK_WCHAR>(VELK_WTEXT('a') + t));
            for (int n = 0; n < kLinesEach; ++n) {
                const std::string head = 'T' + std::to_string(t) + " N" + std::to_string(n) + ' ';
                // The head is plain ASCII, so widening it character by character gives the right
                // UTF-16 text.
                const WString text = WString(head.begin(), head.end()) + payload;
                Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("race.cpp"), 7, text);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto lines = SplitLines(target.Text());
    ASSERT_EQ(lines.size(), size_t{kThreads} * kLinesEach);
    // Holds the line number expected next from each thread. Lines of different threads may
    // alternate in any order, but those of one thread must keep theirs.
    std::vector<int> next(kThreads, 0);
    const std::string marker = " L2 [Mod] race.cpp:7 ";
    for (const std::string& line : lines) {
        const auto at = line.find(marker);
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1;
        int n = -1;
        int consumed = 0;
        // For "T3 N17 " this gives t = 3, n = 17 and consumed = 7, counting the space before the
        // payload, so the comparison below starts exactly at the first letter.
        ASSERT_EQ(std::sscanf(line.c_str() + at + marker.size(), "T%d N%d %n", &t, &n, &consumed),
                  2)
            << line;
        // Has to be fatal and come before next[t], because a garbled line could give an index
        // outside the vector.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(n, next[t]) << "lines of one thread out of order";
        next[t] = n + 1;
        EXPECT_EQ(line.substr(at + marker.size() + consumed),
                  std::string(kPayload, static_cast<char>('a' + t)));
    }
}

TEST(LogThreadsTest, ReconfiguringWhileOthersLogIsSafe) {
    constexpr int kLoggers = 4;
    LogCapture capture("2");
    std::atomic<int> finished{0};
    std::atomic<int> unexpectedLevels{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const uint32_t level = LevelOf(VELK_WTEXT("Mod"));
                // The settings below give this module either 2 or 3. Another value would mean that
                // a reader saw a change half done, such as the levels cleared but not yet filled.
                if (level != 2 && level != 3) {
                    ++unexpectedLevels;
                }
                Flush(VELK_WTEXT("Mod"), level, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("line"));
            }
            // Counted after the last flush, so the main thread goes on reconfiguring until every
            // logger is done.
            ++finished;
        });
    }
    // Levels and target change for as long as anyone logs.
    const std::string path = TempPath("reconfigure.log");
    // Odd rounds give Mod level 3 and even rounds 2. The target runs in a cycle of four: round 0
    // chooses the file, round 1 returns to standard error in its second call, and rounds 2 and 3
    // leave the target alone.
    for (int i = 0; finished.load() < kLoggers; ++i) {
        EXPECT_EQ(Log_Configure(i % 2 ? "2,Other=1,Mod=3" : "2", i % 4 ? nullptr : path.c_str()),
                  0);
        EXPECT_EQ(Log_Configure(nullptr, i % 4 == 1 ? "" : nullptr), 0);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpectedLevels.load(), 0);
    // The sink of the capture stays set throughout, so all 4 * 2000 = 8000 lines must arrive
    // there, whatever target was configured at the time.
    EXPECT_EQ(capture.Lines().size(), size_t{kLoggers} * 2000);
    // Moves the target off the file before it is removed, as the loop may have ended in a round
    // that had just chosen it.
    Log_Configure(nullptr, "");
    std::remove(path.c_str());
}

// Counts the lines it gets. The library calls it under its output lock, which is what makes
// reading `lines` safe once Log_SetSink has returned.
struct CountingSink {
    uint64_t lines = 0;              // guarded by the logging library's output lock
    std::atomic<bool> called{false}; // atomic; lets the test wait without the lock

    static void Count(void* context, const Log_Line*) {
        // The library hands back the pointer given to Log_SetSink unchanged, so a plain static
        // function can reach its object. That object has to outlive its time as the sink.
        auto* self = static_cast<CountingSink*>(context);
        ++self->lines;
        // Set after the count, so a test that sees it true knows that at least one line has been
        // counted.
        self->called = true;
    }
};

TEST(LogThreadsTest, ReplacedSinkIsNoLongerCalledOnceSetSinkReturns) {
    ASSERT_EQ(Log_Configure("1", nullptr), 0);
    CountingSink first;
    CountingSink second;
    Log_SetSink(&CountingSink::Count, &first);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                Flush(VELK_WTEXT("Mod"), 2, VELK_WTEXT("f.cpp"), 1, VELK_WTEXT("line"));
            }
        });
    }
    // Waits until lines really flow into the first sink. Without this the replacement could happen
    // before any thread had logged, and the test would show nothing.
    while (!first.called.load()) {
        std::this_thread::yield();
    }
    Log_SetSink(&CountingSink::Count, &second);
    // Read without a lock while the four threads keep logging. This works because Log_SetSink
    // returns only when no call into the first sink is running and none can start.
    const uint64_t firstLines = first.lines;
    // A line in the second sink shows that logging went on after the replacement, so an unchanged
    // first count means that the calls moved over, not that they stopped.
    while (!second.called.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(first.lines, firstLines);

    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The sink is removed while both objects still exist. They are locals of this test, and a
    // later line would otherwise be counted in a destroyed one.
    Log_SetSink(nullptr, nullptr);
    Log_Configure("0", nullptr);
    EXPECT_GT(firstLines, 0u);
    EXPECT_GT(second.lines, 0u);
}

} // namespace
