// The POSIX backend of the OS layer.
#include <VELK_OS.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

using velk::os::WString;

struct Utf8Case {
    const char* name;
    std::string bytes;
    WString expected; // empty: the bytes are refused
};

TEST(OsText, AnsiToUtf16ConvertsValidUtf8AndRefusesTheRest) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation byte", "a\x80", u""},
        {"truncated sequence", "\xE2\x82", u""},
        {"overlong slash", "\xC0\xAF", u""},
        {"encoded surrogate", "\xED\xA0\x80", u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u""},
        {"invalid lead byte", "\xFF", u""},
    };
    for (const Utf8Case& c : cases) {
        const int length = static_cast<int>(c.bytes.size());
        const int count = velk::os::AnsiToUtf16(c.bytes.data(), length, nullptr, 0);
        EXPECT_EQ(static_cast<int>(c.expected.size()), count) << c.name;
        VELK_WCHAR out[8] = {};
        const int written = velk::os::AnsiToUtf16(c.bytes.data(), length, out, 8);
        EXPECT_EQ(c.expected, WString(out, written > 0 ? written : 0)) << c.name;
    }
    EXPECT_EQ(0, velk::os::AnsiToUtf16("abc", 0, nullptr, 0));
    VELK_WCHAR tooSmall[2];
    EXPECT_EQ(0, velk::os::AnsiToUtf16("abc", 3, tooSmall, 2)) << "never writes past the end";
}

TEST(OsText, Utf16ToUtf8RoundTripsAndReplacesLoneSurrogates) {
    const WString text = u"a\u00E9\u20AC\U0001F600";
    EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", velk::os::Utf16ToUtf8(text));
    EXPECT_EQ(text, velk::os::Utf8ToUtf16(velk::os::Utf16ToUtf8(text)));
    const VELK_WCHAR lone[] = {u'x', 0xD800, u'y', 0xDC00};
    EXPECT_EQ("x\xEF\xBF\xBDy\xEF\xBF\xBD", velk::os::Utf16ToUtf8(WString(lone, 4)));
    EXPECT_EQ(u"a\uFFFDb", velk::os::Utf8ToUtf16("a\xFF"
                                                 "b"));
}

TEST(OsUuid, RandomVersionFourLowercaseAndUnique) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char text[37];
        ASSERT_TRUE(velk::os::CreateRandomUuid(text));
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(200u, seen.size());
}

TEST(OsTime, FileTimeCountsFrom1601) {
    const uint64_t fileTime = velk::os::SystemTimeAsFileTime();
    const uint64_t unixSeconds = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t fromFileTime = (fileTime - 116444736000000000ULL) / 10000000ULL;
    EXPECT_LE(fromFileTime > unixSeconds ? fromFileTime - unixSeconds : unixSeconds - fromFileTime,
              2u);
}

TEST(OsProcess, IdsAndModulePath) {
    EXPECT_EQ(static_cast<uint32_t>(getpid()), velk::os::CurrentProcessId());
    uint32_t other = 0;
    std::thread([&] { other = velk::os::CurrentThreadId(); }).join();
    EXPECT_NE(velk::os::CurrentThreadId(), other);

    const WString path =
        velk::os::ModulePathOf(reinterpret_cast<const void*>(&velk::os::ModulePathOf));
    const WString suffix = u"/os_test";
    ASSERT_GE(path.size(), suffix.size());
    EXPECT_EQ(suffix, path.substr(path.size() - suffix.size()));
    EXPECT_EQ(u'/', path[0]) << "a full path";
}

TEST(OsSync, ManualResetEventWakesEveryWaiterAndStaysSet) {
    auto event = velk::os::ManualResetEvent::Create();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->Wait(10)) << "starts not signalled";
    std::thread waiters[3];
    bool woken[3] = {};
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] { woken[i] = event->Wait(60000); });
    }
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
    std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        otherGotIt = cs.TryEnter();
        if (otherGotIt) {
            cs.Leave();
        }
    }).join();
    EXPECT_TRUE(otherGotIt);
}

} // namespace
