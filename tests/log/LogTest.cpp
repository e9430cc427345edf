// Tests of the logging library: settings, levels, the written line, targets and threads.
#include "LogCapture.h"
#include "LogTestFiles.h"

#include <VELK_Log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velk_test::LogCapture;
using velk_test::ReadFile;
using velk_test::SplitLines;
using velk_test::TempPath;

// The library takes the text length in bytes while `size()` counts UTF-16 units, hence the
// doubling: u"first" has 5 units and is passed as 10 bytes.
void Flush(const char16_t* module, uint32_t level, const char16_t* file, uint32_t line,
           std::u16string_view text) {
    Log_Flush(Log_GetDefaultHandle(), module, level, file, line, text.data(),
              static_cast<uint32_t>(text.size() * 2));
}

uint32_t LevelOf(const char16_t* module) {
    return Log_GetLogLevel(Log_GetDefaultHandle(), module);
}

// Points standard error at a file while it lives, so that what the library writes there can be
// read back.
class StderrToFile {
public:
    // The duplicate of the original standard error has to be taken before the body redirects
    // descriptor 2, or there would be nothing left to restore. O_TRUNC drops what an earlier run
    // left in the file.
    explicit StderrToFile(const std::string& path) : m_path(path), m_saved(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the same open file, so closing this one loses nothing.
        close(fd);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    // Undoes the constructor in reverse: descriptor 2 goes back to the original first, then the
    // saved duplicate is closed and the file removed. `Text()` must be called before this, as the
    // file is gone afterwards.
    ~StderrToFile() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::remove(m_path.c_str());
    }
    std::string Text() const { return ReadFile(m_path); }

private:
    std::string m_path;
    // Owned duplicate of the original standard error, closed in the destructor. Copying is deleted
    // because two owners would close it twice.
    int m_saved;
};

// Sends lines to a file while it lives; back to standard error afterwards.
class FileTarget {
public:
    // Level 1 is only what Log_GetLogLevel answers. The tests flush at levels 2 and 3 with it and
    // still expect their lines, so `Flush` is not filtered by the configured level.
    explicit FileTarget(const std::string& path) : m_path(path) {
        EXPECT_EQ(Log_Configure("1", path.c_str()), 0);
    }
    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;
    ~FileTarget() {
        // An empty path selects standard error, whereas null would keep the current target. The
        // switch comes before the removal so that the library is no longer aimed at the file when
        // it is deleted.
        Log_Configure("0", "");
        std::remove(m_path.c_str());
    }
    std::string Text() const { return ReadFile(m_path); }

private:
    std::string m_path;
};

// ---- Settings -------------------------------------------------------------

struct LevelsCase {
    const char* setting;
    std::vector<std::pair<const char16_t*, uint32_t>> expected; // module and its level
};

// Covers how a setting is matched. Names match as a whole and by case, so "VELK_Client" and
// "VELK_Client Library2" get the default 3 and not the 5. Spaces around names and numbers are
// dropped, which is why u" Mod A" falls back to 1. For a repeated name the last entry wins, and a
// module may be set below the default, as in "7,Mod=0".
TEST(LogSettingsTest, AcceptedSettingsSetDefaultAndModuleLevels) {
    const LevelsCase cases[] = {
        {"0", {{u"Any", 0}}},
        {"2", {{u"Any", 2}, {u"VELK_Client Library", 2}}},
        {"4294967295", {{u"Any", 4294967295u}}},
        {"3,VELK_Client Library=5",
         {{u"VELK_Client Library", 5},
          {u"Other", 3},
          {u"VELK_Client", 3},
          {u"VELK_Client Library2", 3},
          {u"", 3}}},
        {"0,Mod A=2,Mod B=4", {{u"Mod A", 2}, {u"Mod B", 4}, {u"Mod", 0}}},
        {" 1 , Mod A = 6 ", {{u"Mod A", 6}, {u" Mod A", 1}, {u"Other", 1}}},
        {"1,Mod=3,Mod=6", {{u"Mod", 6}}},
        {"1,mod=4", {{u"mod", 4}, {u"Mod", 1}}},
        {"0,Caf\xc3\xa9=4", {{u"Caf\u00e9", 4}, {u"Cafe", 0}}},
        {"7,Mod=0", {{u"Mod", 0}, {u"Other", 7}}},
    };
    for (const LevelsCase& c : cases) {
        SCOPED_TRACE(c.setting);
        // A new setting replaces the whole previous one instead of adding to it: "1,mod=4" follows
        // "1,Mod=3,Mod=6", and "Mod" must then be back at the default 1.
        ASSERT_EQ(Log_Configure(c.setting, nullptr), 0);
        for (const auto& [module, level] : c.expected) {
            EXPECT_EQ(LevelOf(module), level) << std::filesystem::path(module).string();
        }
    }
    // Levels are state of the whole process, so the test leaves them quiet for the tests that
    // follow.
    Log_Configure("0", nullptr);
}

// A setting is taken as a whole or not at all. "2,Mod=3," starts with two valid entries, yet the
// default must not become 2. 4294967296 is one above the largest accepted level, 4294967295, and
// must be refused instead of wrapping to 0.
TEST(LogSettingsTest, RejectedSettingsChangeNothing) {
    const char* const rejected[] = {
        "",        " ",          "x",        "2x",     "-1",      "+2",        "0x2",
        "1.5",     "4294967296", "2,",       "2,Mod",  "2,=3",    "2, =3",     "2,Mod=",
        "2,Mod=x", "2,Mod=-1",   "2,Mod=3,", ",Mod=3", "2;Mod=3", "2,Mod=3=4", "2,,Mod=3",
    };
    // Starts from levels that none of the rejected strings would set, so that even a partly
    // applied setting shows up as a change from 7 or 9.
    ASSERT_EQ(Log_Configure("7,Keep=9", nullptr), 0);
    for (const char* setting : rejected) {
        SCOPED_TRACE(setting);
        EXPECT_EQ(Log_Configure(setting, nullptr), -1);
        EXPECT_EQ(LevelOf(u"Any"), 7u);
        EXPECT_EQ(LevelOf(u"Keep"), 9u);
    }
    EXPECT_EQ(Log_Configure(nullptr, nullptr), 0); // keeps everything
    EXPECT_EQ(LevelOf(u"Keep"), 9u);
    Log_Configure("0", nullptr);
}

// The environment is read once per process, so each case runs in a fresh copy of this binary
// (the threadsafe death-test style re-executes it) and reports the level as its exit code.
struct EnvironmentCase {
    const char* levelSetting; // null: unset
    const char16_t* module;
    // Compared with the exit status, which carries only the low 8 bits, so a level used here has
    // to lie between 0 and 255.
    int expected;
};

// An unset, empty or malformed variable leaves each module at level 0. The death-test style has to
// be set before the first EXPECT_EXIT, because a merely forked child would inherit whatever this
// process has already read.
TEST(LogEnvironmentTest, LevelsComeFromTheEnvironmentAndDefaultToQuiet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EnvironmentCase cases[] = {
        {nullptr, u"VELK_Client Library", 0},
        {"", u"Any", 0},
        {"garbage", u"Any", 0},
        {"4", u"Any", 4},
        {"1,VELK_Client Library=3", u"VELK_Client Library", 3},
        {"1,VELK_Client Library=3", u"Other", 1},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.levelSetting ? c.levelSetting : "(unset)");
        // The variables are changed inside the statement, so only the child sees them, and before
        // `LevelOf`, whose call makes the library read them. `_Exit` then hands the level over
        // without running exit handlers.
        EXPECT_EXIT(
            {
                if (c.levelSetting) {
                    setenv("VELK_LOG_LEVEL", c.levelSetting, 1);
                } else {
                    unsetenv("VELK_LOG_LEVEL");
                }
                unsetenv("VELK_LOG_FILE");
                std::_Exit(static_cast<int>(LevelOf(c.module)));
            },
            testing::ExitedWithCode(c.expected), "");
    }
}

TEST(LogEnvironmentTest, FileFromTheEnvironmentIsAppendedAndPrivate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children re-run this body from the start, with another process ID: they take the
    // parent's file name from the environment and leave the file alone.
    const char* inherited = std::getenv("VELK_LOG_TEST_ENV_FILE");
    const std::string path = inherited ? inherited : TempPath("env.log");
    // Only the parent clears the file. If a child did so too, the second one would delete "first"
    // before writing "second", and the line count below would be 1.
    if (!inherited) {
        std::remove(path.c_str());
        setenv("VELK_LOG_TEST_ENV_FILE", path.c_str(), 1);
    }
    // Each pass logs from a new process that opens the file afresh, so finding both lines in order
    // shows that opening appends and does not truncate.
    for (const char16_t* text : {u"first", u"second"}) {
        EXPECT_EXIT(
            {
                setenv("VELK_LOG_LEVEL", "2", 1);
                setenv("VELK_LOG_FILE", path.c_str(), 1);
                Flush(u"Mod", 2, u"env.cpp", 1, text);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    const auto lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the line is compared, as the time, process ID and thread ID in front of it
    // differ from run to run.
    EXPECT_TRUE(lines[0].ends_with(" L2 [Mod] env.cpp:1 first")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" L2 [Mod] env.cpp:1 second")) << lines[1];
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 0077 keeps the permission bits of group and others: mode 0600 gives 0, while 0644
    // would give 0044 and fail.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "readable by others";
    std::remove(path.c_str());
    // Left set, the variable would make a repeated run in this process take itself for a child and
    // skip the clean-up.
    unsetenv("VELK_LOG_TEST_ENV_FILE");
}

TEST(LogEnvironmentTest, StandardErrorWithoutAUsableFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // let the compiler deduce it.
    for (const char* file :
         {static_cast<const char*>(nullptr), "", "/nonexistent-velk-dir/x.log"}) {
        SCOPED_TRACE(file ? file : "(unset)");
        // Here the last argument matters: it is a regular expression searched for in the child's
        // standard error, so the brackets and the dot of the line are escaped.
        EXPECT_EXIT(
            {
                setenv("VELK_LOG_LEVEL", "5", 1);
                if (file) {
                    setenv("VELK_LOG_FILE", file, 1);
                } else {
                    unsetenv("VELK_LOG_FILE");
                }
                Flush(u"Mod", 5, u"err.cpp", 9, u"to standard error");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "L5 \\[Mod\\] err\\.cpp:9 to standard error");
    }
}

// ---- Handles ----------------------------------------------------------------

TEST(LogHandleTest, NullAndForeignHandlesAreIgnored) {
    void* const log = Log_GetDefaultHandle();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Log_GetDefaultHandle(), log);

    // Level 4 makes the valid handle distinguishable from the ignored ones, which must answer 0.
    LogCapture capture("4");
    // Its address is a valid pointer that is not the log, so the handle check has to compare more
    // than null.
    int notALog = 0;
    EXPECT_EQ(Log_GetLogLevel(log, u"Mod"), 4u);
    EXPECT_EQ(Log_GetLogLevel(nullptr, u"Mod"), 0u);
    EXPECT_EQ(Log_GetLogLevel(log, nullptr), 0u);
    EXPECT_EQ(Log_GetLogLevel(&notALog, u"Mod"), 0u);

    Log_Flush(nullptr, u"Mod", 4, u"f.cpp", 1, u"x", 2);
    Log_Flush(&notALog, u"Mod", 4, u"f.cpp", 1, u"x", 2);
    EXPECT_TRUE(capture.Lines().empty());

    // Nothing to read: a null text with a length writes an empty one.
    Log_Flush(log, nullptr, 4, nullptr, 3, nullptr, 8);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "");
    EXPECT_EQ(lines[0].sourceFile, "");
    EXPECT_EQ(lines[0].text, "");
    // The empty fields keep their punctuation: nothing between the brackets, nothing before ":3",
    // and a closing space with no text after it.
    EXPECT_TRUE(lines[0].formatted.ends_with(" L4 [] :3 ")) << lines[0].formatted;
}

// ---- The line -------------------------------------------------------------

uint64_t FileTimeNow() {
    // Whole microseconds are all that is kept, so the result can lie up to 9 units of 100 ns
    // behind a finer clock.
    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Ten units of 100 ns make a microsecond, so one second after 1970 adds 10,000,000 to the
    // constant. The same constant is added again below when the written time is converted back.
    return 116444736000000000ULL + static_cast<uint64_t>(since1970.count()) * 10;
}

TEST(LogLineTest, CarriesTimeProcessThreadLevelModuleFileAndText) {
    LogCapture capture("1");
    // The two clock readings enclose the call, so the carried time can be checked as a range
    // without knowing its exact value.
    const uint64_t before = FileTimeNow();
    Flush(u"Mod X", 4, u"/src/dir/file.cpp", 42, u"hello world");
    const uint64_t after = FileTimeNow();

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const LogCapture::Line& line = lines[0];
    EXPECT_EQ(line.level, 4u);
    EXPECT_EQ(line.module, "Mod X");
    EXPECT_EQ(line.sourceFile, "file.cpp");
    EXPECT_EQ(line.sourceLine, 42u);
    EXPECT_EQ(line.text, "hello world");
    EXPECT_EQ(line.processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(line.threadId, static_cast<uint32_t>(gettid()));
    // The clock is read in microseconds here; the library may be finer.
    EXPECT_GE(line.time, before);
    // `after` was cut to a microsecond and ends in the same digit as the constant, 0; a line time
    // ending in up to 9 may belong to that same microsecond and is still in order.
    EXPECT_LE(line.time, after + 9);

    // The written time is the carried time, in UTC, cut to microseconds.
    tm utc{};
    int micros = -1;
    int consumed = 0;
    // Seven conversions are counted; %n is not. A missing "Z" would still return 7, but would
    // leave `consumed` at 0, which the next check catches.
    ASSERT_EQ(std::sscanf(line.formatted.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &utc.tm_year,
                          &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec,
                          &micros, &consumed),
              7)
        << line.formatted;
    // Ten characters of date, "T", eight of time, ".", six digits and "Z" make 27. The widths in
    // the format are only upper limits, so this check is what demands the zero padding.
    ASSERT_EQ(consumed, 27) << line.formatted;
    // `tm` counts years from 1900 and months from 0, so 2024 becomes 124 and January becomes 0.
    // `timegm` then reads the fields as UTC, where `mktime` would apply the local time zone.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const uint64_t written =
        (static_cast<uint64_t>(timegm(&utc)) * 1000000 + static_cast<uint64_t>(micros)) * 10 +
        116444736000000000ULL;
    // Dividing and multiplying by 10 clears the last digit, which the written microseconds cannot
    // show: 1234567 becomes 1234560.
    EXPECT_EQ(written, line.time / 10 * 10);
    EXPECT_EQ(line.formatted.substr(27), " pid " + std::to_string(getpid()) + " tid " +
                                             std::to_string(gettid()) +
                                             " L4 [Mod X] file.cpp:42 hello world");
}

TEST(LogLineTest, ThreadsHaveTheirOwnIds) {
    LogCapture capture("1");
    Flush(u"Mod", 2, u"f.cpp", 1, u"main");
    // Joining at once ensures that the second line has been captured before the lines are read,
    // and fixes their order.
    std::thread([] { Flush(u"Mod", 2, u"f.cpp", 1, u"other"); }).join();
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].threadId, lines[1].threadId);
    EXPECT_EQ(lines[0].processId, lines[1].processId);
}

// The name starts after the last separator of either kind, whatever the platform:
// "mixed/dir\y.cpp" gives "y.cpp". A path that ends in a separator gives an empty name, not the
// directory.
TEST(LogLineTest, ShowsTheBaseNameOfTheSourceFile) {
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"/a/b/file.cpp", "file.cpp"},
        {u"C:\\src\\x.cpp", "x.cpp"},
        {u"mixed/dir\\y.cpp", "y.cpp"},
        {u"plain.cpp", "plain.cpp"},
        {u"dir/", ""},
        {u"", ""},
    };
    LogCapture capture("1");
    for (const auto& [path, base] : cases) {
        Flush(u"Mod", 2, path, 5, u"t");
    }
    const auto lines = capture.Lines();
    // Fatal, because the loop below uses the line's index for `cases` as well.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].sourceFile, cases[i].second);
        EXPECT_TRUE(lines[i].formatted.ends_with(std::string(" ") + cases[i].second + ":5 t"))
            << lines[i].formatted;
    }
}

// Returns the raw bytes of the units in host order. The explicit length keeps zero bytes, which
// plain ASCII text has in each unit: u"ab" gives 4 bytes.
std::string Units(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

struct TextCase {
    const char* name;
    std::string bytes; // UTF-16 in host order, possibly with an odd byte
    std::string expected;
};

TEST(LogLineTest, TextIsUtf8WithReplacementsAndEscapes) {
    const TextCase cases[] = {
        {"ascii", Units(u"plain text"), "plain text"},
        {"two and three bytes", Units(u"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac"},
        {"surrogate pair", Units(u"\U0001F600"), "\xf0\x9f\x98\x80"},
        {"high surrogate at end", Units(u"a\xD800"), "a\xef\xbf\xbd"},
        {"low surrogate alone",
         Units(u"\xDC00"
               u"b"),
         "\xef\xbf\xbd"
         "b"},
        {"high surrogate then letter",
         Units(u"\xD800"
               u"b"),
         "\xef\xbf\xbd"
         "b"},
        {"high, high, low", Units(u"\xD800\xD800\xDC00"), "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {"odd trailing byte", Units(u"A") + "\x42", "A\xef\xbf\xbd"},
        {"single byte", "\x41", "\xef\xbf\xbd"},
        {"newline", Units(u"a\nb"), "a\\nb"},
        {"carriage return and tab", Units(u"\r\t"), "\\r\\t"},
        {"other control", Units(u"\x01\x1f"), "\\x01\\x1f"},
        {"inner NUL", Units(std::u16string_view(u"x\0y", 3)), "x\\x00y"},
        {"DEL", Units(u"\x7f"), "\\x7f"},
        {"C1 control", Units(u"\x85"), "\\u0085"},
        {"line separator", Units(u"\x2028\x2029"), "\\u2028\\u2029"},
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
        // One extra byte lets the copy start one past the beginning of the allocation. It also
        // keeps the buffer from being empty for the "empty" case.
        std::vector<char> buffer(c.bytes.size() + 1);
        std::memcpy(buffer.data() + 1, c.bytes.data(), c.bytes.size());
        for (const char* text : {c.bytes.data(), static_cast<const char*>(buffer.data() + 1)}) {
            Log_Flush(Log_GetDefaultHandle(), u"Mod", 2, u"t.cpp", 1, text,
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
        // A raw newline would let one logged text pass for two lines in the file.
        EXPECT_EQ(lines[i].formatted.find('\n'), std::string::npos);
    }
}

// ---- Targets -----------------------------------------------------------------

bool HasCloseOnExecDescriptorFor(const std::string& path) {
    // The links in /proc/self/fd name the resolved path, so the wanted path is resolved too before
    // comparing. The file must exist, or `canonical` throws.
    const auto wanted = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The overload with an error code is used because a descriptor may be gone by the time its
        // link is read; such an entry is skipped instead of ending the test with an exception.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == wanted) {
            // Each entry in that directory is named after its descriptor number. The first one
            // that refers to the file decides the result.
            const int fd = std::stoi(entry.path().filename().string());
            return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    ADD_FAILURE() << "no descriptor open for " << path;
    return false;
}

TEST(LogTargetTest, FileIsAppendedToUntilStandardErrorIsChosen) {
    const std::string path = TempPath("target.log");
    std::ofstream(path) << "older line\n";
    // Declared outside the block so that standard error stays redirected until after `FileTarget`
    // has been destroyed and the text has been read.
    const StderrToFile stderrFile(TempPath("stderr1.txt"));
    {
        const FileTarget target(path);
        Flush(u"Mod", 3, u"f.cpp", 1, u"to the file");
        EXPECT_TRUE(HasCloseOnExecDescriptorFor(path)) << "descriptor leaks into children";
        // Null keeps the levels and only the target changes, so the next line must leave the file
        // as it is.
        ASSERT_EQ(Log_Configure(nullptr, ""), 0);
        Flush(u"Mod", 3, u"f.cpp", 2, u"to standard error");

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
    // The mode given when opening applies only to a file that gets created, so one left over from
    // before would hide the result.
    std::remove(path.c_str());
    const FileTarget target(path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(LogTargetTest, UnopenableFileMeansStandardError) {
    const StderrToFile stderrFile(TempPath("stderr2.txt"));
    // A file that cannot be opened does not make the call fail: it returns 0 and the lines go to
    // standard error.
    EXPECT_EQ(Log_Configure("1", "/nonexistent-velk-dir/x.log"), 0);
    Flush(u"Mod", 2, u"f.cpp", 3, u"still written");
    Log_Configure("0", "");
    // Only the end is compared, which leaves room for other output ahead of the line.
    EXPECT_TRUE(stderrFile.Text().ends_with(" L2 [Mod] f.cpp:3 still written\n"))
        << stderrFile.Text();
}

TEST(LogTargetTest, SinkReplacesTheTargetUntilRemoved) {
    const std::string path = TempPath("sink.log");
    std::remove(path.c_str());
    const FileTarget target(path);
    {
        LogCapture capture("1");
        Flush(u"Mod", 2, u"f.cpp", 1, u"to the sink");
        ASSERT_EQ(capture.Texts(), std::vector<std::string>{"to the sink"});
        // While a sink is set the configured file gets nothing, not even a copy.
        EXPECT_EQ(target.Text(), "");
    }
    // The null path keeps the target chosen by `FileTarget`, so the next line shows that the file
    // is in use again once the sink is gone.
    Log_Configure("1", nullptr);
    Flush(u"Mod", 2, u"f.cpp", 2, u"to the file");
    const auto lines = SplitLines(target.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("f.cpp:2 to the file"));
}

// ---- Threads ---------------------------------------------------------------

TEST(LogThreadsTest, LinesFromManyThreadsAreNeverInterleaved) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 300;
    constexpr size_t kPayload = 400;
    const std::string path = TempPath("threads.log");
    std::remove(path.c_str());
    const FileTarget target(path);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats a letter of its own, 'a' for thread 0 up to 'h' for thread 7, so
            // a piece of another thread's line would stand out in the payload.
            const std::u16string payload(kPayload, static_cast<char16_t>(u'a' + t));
            for (int n = 0; n < kLinesEach; ++n) {
                const std::string head = "T" + std::to_string(t) + " N" + std::to_string(n) + " ";
                const std::u16string text = std::u16string(head.begin(), head.end()) + payload;
                Flush(u"Mod", 2, u"race.cpp", 7, text);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto lines = SplitLines(target.Text());
    // 8 threads with 300 lines each make 2400; fewer means lost or merged lines, more means split
    // ones.
    ASSERT_EQ(lines.size(), size_t{kThreads} * kLinesEach);
    // For each thread, the number its next line must carry. Lines of different threads may come in
    // any order, but those of one thread must keep theirs.
    std::vector<int> next(kThreads, 0);
    const std::string marker = " L2 [Mod] race.cpp:7 ";
    for (const std::string& line : lines) {
        const auto at = line.find(marker);
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1;
        int n = -1;
        int consumed = 0;
        // %n stores where the payload starts: for "T3 N12 " it is 7. It is not counted as a
        // conversion, so 2 is the full result.
        ASSERT_EQ(std::sscanf(line.c_str() + at + marker.size(), "T%d N%d %n", &t, &n, &consumed),
                  2)
            << line;
        // Must hold before `t` is used as an index into `next`.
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
    // The threads only count mismatches, and the main thread checks the total after joining them.
    std::atomic<int> unexpectedLevels{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoggers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const uint32_t level = LevelOf(u"Mod");
                // The settings below give "Mod" either 2 or 3. A 1, the level of "Other", or a 0
                // would mean that a reader saw a half-replaced table.
                if (level != 2 && level != 3) {
                    ++unexpectedLevels;
                }
                Flush(u"Mod", level, u"f.cpp", 1, u"line");
            }
            ++finished;
        });
    }
    // Levels and target change for as long as anyone logs.
    const std::string path = TempPath("reconfigure.log");
    // The target runs through a cycle of four: at i = 0 the file is opened, at i = 1 the second
    // call returns to standard error, and at 2 and 3 only the levels change, between "2" and
    // "2,Other=1,Mod=3".
    for (int i = 0; finished.load() < kLoggers; ++i) {
        EXPECT_EQ(Log_Configure(i % 2 ? "2,Other=1,Mod=3" : "2", i % 4 ? nullptr : path.c_str()),
                  0);
        EXPECT_EQ(Log_Configure(nullptr, i % 4 == 1 ? "" : nullptr), 0);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpectedLevels.load(), 0);
    // The capture must have all 8000 lines, since changing levels or target may neither drop a
    // line nor remove the sink.
    EXPECT_EQ(capture.Lines().size(), size_t{kLoggers} * 2000);
    // Standard error is chosen first, as the loop may have ended with the file still as the
    // target.
    Log_Configure(nullptr, "");
    std::remove(path.c_str());
}

// Counts the lines it gets. The library calls it under its output lock, which is what makes
// reading `lines` safe once Log_SetSink has returned.
struct CountingSink {
    uint64_t lines = 0;              // guarded by the logging library's output lock
    std::atomic<bool> called{false}; // atomic; lets the test wait without the lock

    // Static, to fit the plain function pointer of Log_SetSink; the object comes back through
    // `context` and must live until the sink is replaced.
    static void Count(void* context, const Log_Line*) {
        auto* self = static_cast<CountingSink*>(context);
        ++self->lines;
        // Set after the increment, so whoever sees `called` as true can rely on at least one
        // counted line.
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
                Flush(u"Mod", 2, u"f.cpp", 1, u"line");
            }
        });
    }
    // Waits until the first sink is really in use; otherwise the swap could happen before any line
    // and prove nothing.
    while (!first.called.load()) {
        std::this_thread::yield();
    }
    Log_SetSink(&CountingSink::Count, &second);
    // Read without a lock, which is allowed only because the first sink can no longer be running
    // once the call above has returned.
    const uint64_t firstLines = first.lines;
    // A line in the second sink shows that the threads went on logging after the swap, so an
    // unchanged first count is not just due to silence.
    while (!second.called.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(first.lines, firstLines);

    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Removes the sink before `second` goes out of scope, as the library holds a pointer to it.
    Log_SetSink(nullptr, nullptr);
    Log_Configure("0", nullptr);
    EXPECT_GT(firstLines, 0u);
    EXPECT_GT(second.lines, 0u);
}

} // namespace
