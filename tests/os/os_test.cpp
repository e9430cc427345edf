// The OS layer, through either backend.
#include <VELK_OS.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using velk::os::WString;

#if defined(_WIN32)
// Asks the C runtime, so that the value from velk::os is compared with an independent source.
uint32_t ProcessIdFromRuntime() {
    return static_cast<uint32_t>(_getpid());
}
// Tied to the file name of the test executable; if the build target is renamed, this and the POSIX
// counterpart have to follow.
const WString kExecutableSuffix = VELK_WTEXT("\\os_test.exe");
// "C:\..." or "\\server\share\...".
bool IsFullPath(const WString& path) {
    // The size check comes first so that indexes 1 and 2 exist. Calling rfind with position 0 can
    // match only at the start, which makes it a prefix test.
    return (path.size() > 3 && path[1] == VELK_WTEXT(':') && path[2] == VELK_WTEXT('\\')) ||
           path.rfind(VELK_WTEXT("\\\\"), 0) == 0;
}
// An address inside the system library that every process loads, and that library's file name.
const void* SystemLibraryAddress() {
    // A module handle is the module's base address, so it lies inside the module as ModulePathOf
    // needs.
    return GetModuleHandleW(VELK_WTEXT("kernel32.dll"));
}
const std::string kSystemLibraryName = "kernel32.dll";
#else
uint32_t ProcessIdFromRuntime() {
    return static_cast<uint32_t>(getpid());
}
const WString kExecutableSuffix = VELK_WTEXT("/os_test");
bool IsFullPath(const WString& path) {
    return !path.empty() && path[0] == VELK_WTEXT('/');
}
const void* SystemLibraryAddress() {
    // glibc exports this function itself, so its address lies in the C library and not in the test
    // executable.
    return dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
}
// Searched for as a substring, because the real file name usually carries a version suffix, as in
// libc.so.6.
const std::string kSystemLibraryName = "libc.so";
#endif

std::string Lowercase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F could become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct ConversionCase {
    const char* name;
    std::string bytes;
    WString expected; // empty: the bytes are refused
};

// UTF-8: the narrow encoding on POSIX, and the ANSI code page of a Windows set to UTF-8.
std::vector<ConversionCase> Utf8Cases() {
    // The refused inputs each break a different UTF-8 rule: C0 AF spells '/' in two bytes, ED A0
    // 80 would decode to the surrogate U+D800, and F4 90 80 80 to U+110000. In "a\x80" the valid
    // 'a' does not save the rest: the whole text is refused.
    return {
        {"ascii", "abc", VELK_WTEXT("abc")},
        {"two-byte", "\xC3\xA9", VELK_WTEXT("\u00E9")},
        {"three-byte", "\xE2\x82\xAC", VELK_WTEXT("\u20AC")},
        {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", VELK_WTEXT("\U0001F600")},
        {"lone continuation byte", "a\x80", {}},
        {"truncated sequence", "\xE2\x82", {}},
        {"overlong slash", "\xC0\xAF", {}},
        {"encoded surrogate", "\xED\xA0\x80", {}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {}},
        {"invalid lead byte", "\xFF", {}},
    };
}

#if defined(_WIN32)
// Windows-1252, the ANSI code page of western Windows (and of Wine's default locale).
std::vector<ConversionCase> Windows1252Cases() {
    // One byte gives one unit in this code page, so the bytes C3 A9 become two letters here, while
    // the UTF-8 cases expect a single one from them.
    return {
        {"ascii", "abc", VELK_WTEXT("abc")},
        {"latin letter", "caf\xE9", VELK_WTEXT("caf\u00E9")},
        {"euro sign", "\x80", VELK_WTEXT("\u20AC")},
        {"letter above Latin-1", "\x9F", VELK_WTEXT("\u0178")},
        {"UTF-8 bytes are two letters each", "\xC3\xA9", VELK_WTEXT("\u00C3\u00A9")},
    };
}
#endif

// The cases of the narrow encoding in use; empty when the tests know no cases for it.
std::vector<ConversionCase> NarrowEncodingCases() {
#if defined(_WIN32)
    // The code page is a setting of the running system, so the table is picked at run time. Any
    // other code page gives an empty list, and the test skips itself.
    switch (GetACP()) {
    case CP_UTF8:
        return Utf8Cases();
    case 1252:
        return Windows1252Cases();
    default:
        return {};
    }
#else
    return Utf8Cases();
#endif
}

TEST(OsText, AnsiToUtf16ConvertsTheNarrowEncodingAndRefusesWhatIsNotInIt) {
    const std::vector<ConversionCase> cases = NarrowEncodingCases();
    if (cases.empty()) {
        GTEST_SKIP() << "no cases for this system's ANSI code page";
    }
    for (const ConversionCase& c : cases) {
        const int length = static_cast<int>(c.bytes.size());
        // A null output with capacity 0 asks for the needed number of units. Refused bytes give 0,
        // which matches the empty `expected` of those cases.
        const int count = velk::os::AnsiToUtf16(c.bytes.data(), length, nullptr, 0);
        EXPECT_EQ(static_cast<int>(c.expected.size()), count) << c.name;
        VELK_WCHAR out[8] = {};
        const int written = velk::os::AnsiToUtf16(c.bytes.data(), length, out, 8);
        // The length is guarded so that a refused conversion compares as an empty string.
        EXPECT_EQ(c.expected, WString(out, written > 0 ? written : 0)) << c.name;
    }
    // Empty input and a null pointer also return 0, so the return value alone does not tell them
    // from refused bytes.
    EXPECT_EQ(0, velk::os::AnsiToUtf16("abc", 0, nullptr, 0));
    EXPECT_EQ(0, velk::os::AnsiToUtf16(nullptr, 3, nullptr, 0));
    VELK_WCHAR tooSmall[3] = {VELK_WTEXT('#'), VELK_WTEXT('#'), VELK_WTEXT('#')};
    // Three units are needed and two are offered: the call reports 0 instead of a shortened text.
    // Only the third element is checked, as it lies outside the stated capacity.
    EXPECT_EQ(0, velk::os::AnsiToUtf16("abc", 3, tooSmall, 2));
    EXPECT_EQ(VELK_WTEXT('#'), tooSmall[2]) << "never writes past the end";
}

TEST(OsText, Utf16ToUtf8RoundTripsAndReplacesLoneSurrogates) {
    // One character for each UTF-8 length from one to four bytes, the last of them a surrogate
    // pair in UTF-16.
    const WString text = VELK_WTEXT("a\u00E9\u20AC\U0001F600");
    EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", velk::os::Utf16ToUtf8(text));
    EXPECT_EQ(text, velk::os::Utf8ToUtf16(velk::os::Utf16ToUtf8(text)));
    // A high surrogate followed by a letter and a low one with nothing before it: each becomes
    // U+FFFD, which is EF BF BD in UTF-8.
    const VELK_WCHAR lone[] = {VELK_WTEXT('x'), 0xD800, VELK_WTEXT('y'), 0xDC00};
    EXPECT_EQ("x\xEF\xBF\xBDy\xEF\xBF\xBD", velk::os::Utf16ToUtf8(WString(lone, 4)));
    // Utf8ToUtf16 replaces a bad byte and goes on, where AnsiToUtf16 refuses the whole text. The
    // literal is split because "\xFFb" would be read as one longer hex escape.
    EXPECT_EQ(VELK_WTEXT("a\uFFFDb"), velk::os::Utf8ToUtf16("a\xFF"
                                                            "b"));
}

TEST(OsUuid, RandomVersionFourLowercaseAndUnique) {
    // The fixed 4 is the version digit, and [89ab] holds the variant bits. Uppercase digits do not
    // match.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char text[37];
        ASSERT_TRUE(velk::os::CreateRandomUuid(text));
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so 200 entries mean that no two UUIDs were equal.
    EXPECT_EQ(200u, seen.size());
}

TEST(OsRandom, FillsEveryByteOfLargeAndEmptyRequests) {
    // 64 KiB of random bytes hold every byte value; an untouched tail would stay zero.
    std::vector<unsigned char> bytes(64 * 1024, 0);
    ASSERT_TRUE(velk::os::SecureRandom(bytes.data(), bytes.size()));
    std::set<unsigned char> values(bytes.begin(), bytes.end());
    EXPECT_EQ(256u, values.size());
    // Sixteen random bytes are all zero with a chance of 2^-128, so a failure here points to a
    // tail that was not filled.
    EXPECT_TRUE(std::any_of(bytes.end() - 16, bytes.end(), [](unsigned char b) { return b != 0; }));
    // A request for no bytes succeeds even with a null pointer.
    EXPECT_TRUE(velk::os::SecureRandom(nullptr, 0));
}

TEST(OsTime, FileTimeCountsFrom1601) {
    const uint64_t fileTime = velk::os::SystemTimeAsFileTime();
    const uint64_t unixSeconds = static_cast<uint64_t>(std::time(nullptr));
    // File time counts 100 ns steps from 1601. The subtraction moves the start to 1970, and
    // 10,000,000 steps make one second.
    const uint64_t fromFileTime = (fileTime - 116444736000000000ULL) / 10000000ULL;
    // Both values are unsigned, so the smaller is taken from the larger to avoid wrapping. The two
    // seconds allow for rounding and for the time between the two clock reads.
    EXPECT_LE(fromFileTime > unixSeconds ? fromFileTime - unixSeconds : unixSeconds - fromFileTime,
              2u);
}

TEST(OsProcess, IdsAndModulePaths) {
    EXPECT_EQ(ProcessIdFromRuntime(), velk::os::CurrentProcessId());
    uint32_t other = 0;
    std::thread([&] { other = velk::os::CurrentThreadId(); }).join();
    EXPECT_NE(velk::os::CurrentThreadId(), other);

    const WString path =
        velk::os::ModulePathOf(reinterpret_cast<const void*>(&velk::os::ModulePathOf));
    ASSERT_GE(path.size(), kExecutableSuffix.size());
    EXPECT_EQ(kExecutableSuffix, path.substr(path.size() - kExecutableSuffix.size()));
    EXPECT_TRUE(IsFullPath(path)) << velk::os::Utf16ToUtf8(path);

    // The module that holds the address, not the process's executable.
    const std::string system =
        Lowercase(velk::os::Utf16ToUtf8(velk::os::ModulePathOf(SystemLibraryAddress())));
    EXPECT_NE(std::string::npos, system.find(kSystemLibraryName)) << system;

    const int onTheStack = 0;
    EXPECT_TRUE(velk::os::ModulePathOf(&onTheStack).empty()) << "in no module";
    EXPECT_TRUE(velk::os::ModulePathOf(nullptr).empty());
}

#if defined(_WIN32)
// Settings are read with the wide API and handed out in UTF-8, whatever the ANSI code page.
TEST(OsSettings, ReadWideAndGivenAsUtf8) {
    struct Case {
        const char* name;
        std::wstring value;
        std::string utf8;
    };
    const std::wstring longValue = std::wstring(1000, L'a') + L"\u00df";
    const Case cases[] = {
        {"NonAscii", L"C:\\users\\Public\\j\u00fcrgen-\u0142.log",
         "C:\\users\\Public\\j\xc3\xbcrgen-\xc5\x82.log"},
        // Longer than the first buffer tried.
        {"Long", longValue, std::string(1000, 'a') + "\xc3\x9f"},
        {"Empty", L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetEnvironmentVariableW(L"VELK_OS_TEST_SETTING", c.value.c_str()));
        const char* read = velk::os::GetSetting("VELK_OS_TEST_SETTING");
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), c.utf8);
    }
    // The text of an earlier value stays valid after the setting has changed.
    SetEnvironmentVariableW(L"VELK_OS_TEST_SETTING", L"first");
    const char* first = velk::os::GetSetting("VELK_OS_TEST_SETTING");
    SetEnvironmentVariableW(L"VELK_OS_TEST_SETTING", L"second");
    EXPECT_STREQ(velk::os::GetSetting("VELK_OS_TEST_SETTING"), "second");
    EXPECT_STREQ(first, "first");
    SetEnvironmentVariableW(L"VELK_OS_TEST_SETTING", nullptr);
    EXPECT_EQ(velk::os::GetSetting("VELK_OS_TEST_SETTING"), nullptr);
    EXPECT_EQ(velk::os::GetSetting(nullptr), nullptr);
}

// A module loaded from a path several times longer than MAX_PATH: its whole path comes back.
// (Wine keeps paths within what its host system takes in one call, 4096 bytes on Linux, so
// the paths of 16,640 units and more that gave up before cannot be made here.)
TEST(OsProcess, ModulePathLongerThanManyBuffers) {
    const WString self =
        velk::os::ModulePathOf(reinterpret_cast<const void*>(&velk::os::ModulePathOf));
    const std::wstring library =
        std::wstring(self.begin(), self.begin() + std::ptrdiff_t(self.find_last_of(L'\\') + 1)) +
        L"VELK_MsgBuffer.dll";
    std::wstring dir(MAX_PATH, L'\0');
    dir.resize(GetTempPathW(DWORD(dir.size()), dir.data()));
    ASSERT_FALSE(dir.empty());
    std::vector<std::wstring> made{L"\\\\?\\" + dir + L"velk_long_" +
                                   std::to_wstring(GetCurrentProcessId())};
    ASSERT_TRUE(CreateDirectoryW(made.back().c_str(), nullptr));
    while (made.back().size() < 2000) {
        made.push_back(made.back() + L"\\" + std::wstring(200, L'd'));
        ASSERT_TRUE(CreateDirectoryW(made.back().c_str(), nullptr)) << GetLastError();
    }
    const std::wstring copy = made.back() + L"\\velk_long_path_copy.dll";
    ASSERT_TRUE(CopyFileW(library.c_str(), copy.c_str(), FALSE)) << GetLastError();
    const HMODULE module = LoadLibraryW(copy.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    std::wstring expected(64 * 1024, L'\0');
    expected.resize(GetModuleFileNameW(module, expected.data(), DWORD(expected.size())));
    const WString read = velk::os::ModulePathOf(
        reinterpret_cast<const void*>(GetProcAddress(module, "VELK_Msg_CreateDataHandle")));
    (void)FreeLibrary(module);
    (void)DeleteFileW(copy.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        (void)RemoveDirectoryW(it->c_str());
    }
    EXPECT_GT(expected.size(), 4u * MAX_PATH);
    EXPECT_EQ(std::wstring(read.begin(), read.end()), expected);
}
#endif

TEST(OsSync, ManualResetEventWakesEveryWaiterAndStaysSet) {
    auto event = velk::os::ManualResetEvent::Create();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->Wait(10)) << "starts not signalled";
    std::thread waiters[3];
    bool woken[3] = {};
    for (int i = 0; i < 3; ++i) {
        // `i` is captured by value because the loop changes it while the threads start. The long
        // limit turns a lost wake-up into a failed check instead of a hang.
        waiters[i] = std::thread([&, i] { woken[i] = event->Wait(60000); });
    }
    // Some threads may not be waiting yet at this point. They still get through, because the event
    // stays set until Reset.
    event->Set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_TRUE(woken[0] && woken[1] && woken[2]);
    EXPECT_TRUE(event->Wait(0)) << "manual reset: stays set";
    event->Reset();
    EXPECT_FALSE(event->Wait(0));
}

TEST(OsSync, CriticalSectionIsReenterable) {
    velk::os::CriticalSection cs;
    cs.Enter();
    cs.Enter();
    bool otherGotIt = true;
    // The attempt has to come from another thread, since the owner would be let in again.
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    // Two Enter calls need two Leave calls before another thread can get in.
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        otherGotIt = cs.TryEnter();
        if (otherGotIt) {
            // The thread that entered has to leave before it ends, or the section would stay
            // owned.
            cs.Leave();
        }
    }).join();
    EXPECT_TRUE(otherGotIt);
}

constexpr int kThreads = 4;
constexpr int kIncrements = 20000;

// Threads that each add to one counter under `lock`: the sum shows whether it excluded them.
template <typename Lock>
int CountUnder(Lock& lock) {
    int count = 0; // guarded by lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads hold references to `count` and `lock`, so they must all be joined before
        // this function returns.
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                // std::lock_guard needs lock() and unlock(), so CriticalSection has to offer these
                // beside Enter and Leave.
                std::lock_guard<Lock> guard(lock);
                ++count;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::lock_guard<Lock> guard(lock);
    return count;
}

// Usable without a constructor having run, as process-wide tables need it.
constinit velk::os::StaticMutex g_staticMutex;

TEST(OsSync, LocksExcludeOtherThreads) {
    velk::os::CriticalSection cs;
    // 4 threads times 20000 steps make 80000; increments lost to missing exclusion would make the
    // sum smaller.
    EXPECT_EQ(kThreads * kIncrements, CountUnder(cs)) << "critical section";
    EXPECT_EQ(kThreads * kIncrements, CountUnder(g_staticMutex)) << "static mutex";

    g_staticMutex.lock();
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = g_staticMutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    g_staticMutex.unlock();
    // Shows that unlock really released the mutex. It is then unlocked again, because the object
    // is global and outlives this test.
    EXPECT_TRUE(g_staticMutex.try_lock());
    g_staticMutex.unlock();
}

} // namespace
