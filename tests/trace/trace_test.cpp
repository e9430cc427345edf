// Tests of the client library's diagnostic trace: the gate, the text forms, the narrow-text
// conversion and the text buffer.
#include "LogCapture.h"

#include <VELK_Trace.h>

#include <VELK_OS.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <concepts>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using velk_client::CTraceRecord;
using velk_client::CTraceText;
using velk_client::TraceBytes;
using velk_client::WString;
using velk_test::LogCapture;

WString UnitsOf(const CTraceText& text) {
    WString units(text.Size() / sizeof(VELK_WCHAR), VELK_WCHAR{});
    if (!units.empty()) {
        std::memcpy(units.data(), text.Data(), units.size() * sizeof(VELK_WCHAR));
    }
    return units;
}

std::string BytesOf(const CTraceText& text) {
    return text.Size() == 0 ? std::string()
                            : std::string(reinterpret_cast<const char*>(text.Data()), text.Size());
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

WString Repeat(const WString& piece, size_t times) {
    WString text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// ---- The gate --------------------------------------------------------------

struct GateCase {
    const char* levels;
    std::vector<std::pair<uint32_t, std::string>> expected; // level and text of each line
};

TEST(TraceGateTest, WritesALineOnlyWhenTheConfiguredLevelIsBetweenOneAndTheLines) {
    const std::pair<uint32_t, std::string> entry{2, "==> Op, "};
    const std::pair<uint32_t, std::string> exit{2, "<== Op, "};
    const std::pair<uint32_t, std::string> warning{3, "warning"};
    const std::pair<uint32_t, std::string> error{5, "error"};
    const GateCase cases[] = {
        {"0", {}},
        {"1", {entry, exit, warning, error}},
        {"2", {entry, exit, warning, error}},
        {"3", {warning, error}},
        {"4", {error}},
        {"5", {error}},
        {"6", {}},
        {"0,VELK_Client Library=3", {warning, error}},
        {"2,VELK_Client Library=0", {}},
        {"0,Other Module=2", {}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.levels);
        LogCapture capture(c.levels);
        VELK_TRACE_ENTRY("Op");
        VELK_TRACE_EXIT("Op");
        VELK_TRACE(velk_client::kTraceLevelWarning, "warning");
        VELK_TRACE(velk_client::kTraceLevelError, "error");
        std::vector<std::pair<uint32_t, std::string>> written;
        for (const auto& line : capture.Lines()) {
            written.emplace_back(line.level, line.text);
            EXPECT_EQ(line.module, "VELK_Client Library");
        }
        EXPECT_EQ(written, c.expected);
    }
}

TEST(TraceGateTest, ClosedGateEvaluatesNoArgument) {
    int evaluations = 0;
    auto observed = [&evaluations] {
        ++evaluations;
        return "x";
    };
    {
        LogCapture capture("3");
        VELK_TRACE_ENTRY("Op", observed());
        VELK_TRACE_EXIT("Op", observed());
        VELK_TRACE(2, observed());
        EXPECT_EQ(evaluations, 0);
        EXPECT_TRUE(capture.Lines().empty());

        VELK_TRACE(3, observed());
        EXPECT_EQ(evaluations, 1);
        EXPECT_EQ(capture.Texts(), std::vector<std::string>{"x"});
    }
    {
        LogCapture capture("0");
        VELK_TRACE(5, observed());
        EXPECT_EQ(evaluations, 1);
    }
}

// ---- Lines -----------------------------------------------------------------

TEST(TraceLineTest, FormsAndArgumentsMakeTheExpectedTexts) {
    LogCapture capture("1");
    const int referenceCount = 2;
    VELK_TRACE_ENTRY("VELK_CLI_Init", "reference count ", referenceCount);
    VELK_TRACE_EXIT("SendRequest", VELK_MSG_OK);
    VELK_TRACE_ENTRY("Name");
    VELK_TRACE_EXIT("Name");
    VELK_TRACE_ENTRY(static_cast<const char*>(nullptr), "x");
    VELK_TRACE(3, VELK_WTEXT("wide "), WString(VELK_WTEXT("object ")), std::string("narrow "), true,
               false, -1, 202u, TraceBytes{VELK_WTEXT("raw"), 3 * sizeof(VELK_WCHAR)});
    VELK_TRACE(5, static_cast<const char*>(nullptr), " ", static_cast<const VELK_WCHAR*>(nullptr));
    VELK_TRACE(5);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{
                                   "==> VELK_CLI_Init, reference count 0x2",
                                   "<== SendRequest, 0x20ff0000",
                                   "==> Name, ",
                                   "<== Name, ",
                                   "==> (NULL), x",
                                   "wide object narrow 100xffffffff0xcaraw",
                                   "(NULL) (NULL)",
                                   "",
                               }));
}

TEST(TraceLineTest, CarriesModuleLevelAndSourcePosition) {
    LogCapture capture("1");
    const uint32_t line = __LINE__ + 1;
    VELK_TRACE(5, "Create UUID Fail!");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 5u);
    EXPECT_EQ(lines[0].module, "VELK_Client Library");
    EXPECT_EQ(lines[0].sourceFile, "trace_test.cpp");
    EXPECT_EQ(lines[0].sourceLine, line);
    EXPECT_EQ(lines[0].text, "Create UUID Fail!");
}

TEST(TraceLineTest, RecordFlushesOnlyWithAHandleAndPassesNoTextWhenEmpty) {
    LogCapture capture("1");
    CTraceText text;
    text.Append("t");
    CTraceRecord(nullptr, 5, "f.cpp", 1).Flush(text);
    EXPECT_TRUE(capture.Lines().empty());

    const CTraceText empty;
    CTraceRecord(Log_GetDefaultHandle(), 3, "dir/g.cpp", 7).Flush(empty);
    CTraceRecord(Log_GetDefaultHandle(), 5, "h.cpp", 8).Flush(text);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "");
    EXPECT_EQ(lines[0].level, 3u);
    EXPECT_EQ(lines[0].sourceFile, "g.cpp");
    EXPECT_EQ(lines[0].sourceLine, 7u);
    EXPECT_EQ(lines[0].module, "VELK_Client Library");
    EXPECT_EQ(lines[1].text, "t");
}

// ---- Text forms ----------------------------------------------------------------

TEST(TraceTextTest, NumbersAreZeroOrLowercaseHexOfTheUnsigned32BitValue) {
    const std::pair<int32_t, WString> signedCases[] = {
        {0, VELK_WTEXT("0")},
        {1, VELK_WTEXT("0x1")},
        {202, VELK_WTEXT("0xca")},
        {-1, VELK_WTEXT("0xffffffff")},
        {INT32_MIN, VELK_WTEXT("0x80000000")},
        {INT32_MAX, VELK_WTEXT("0x7fffffff")},
        {VELK_MSG_OK, VELK_WTEXT("0x20ff0000")},
        {VELK_MSG_E_HANDLE, VELK_WTEXT("0xe0190001")},
    };
    for (const auto& [value, expected] : signedCases) {
        CTraceText text;
        text.Append(value);
        EXPECT_EQ(UnitsOf(text), expected) << value;
    }
    const std::pair<uint32_t, WString> unsignedCases[] = {
        {0u, VELK_WTEXT("0")},
        {16u, VELK_WTEXT("0x10")},
        {0x20FF0000u, VELK_WTEXT("0x20ff0000")},
        {0xFFFFFFFFu, VELK_WTEXT("0xffffffff")},
        {0xABCDEF01u, VELK_WTEXT("0xabcdef01")},
    };
    for (const auto& [value, expected] : unsignedCases) {
        CTraceText text;
        text.Append(value);
        EXPECT_EQ(UnitsOf(text), expected) << value;
    }
}

template <typename T>
concept Appendable = requires(CTraceText& text, T value) {
    text.Append(value);
};

// Every pointer converts to bool, so a text of a character type that the trace has no overload
// for would silently be appended as a boolean: on Windows, where the wide text type is wchar_t,
// a wide literal written without VELK_WTEXT is such a text.
TEST(TraceTextTest, OnlyRealBooleansAreAppendedAsBooleans) {
    static_assert(Appendable<bool>);
    static_assert(Appendable<const VELK_WCHAR*> && Appendable<const char*>);
    static_assert(!Appendable<const char32_t*>, "a text of another character type is no bool");
    static_assert(!Appendable<const void*> && !Appendable<const int*>);
    CTraceText text;
    text.Append(true).Append(false).Append(VELK_WTEXT("1"));
    EXPECT_EQ(UnitsOf(text), VELK_WTEXT("101"));
}

TEST(TraceTextTest, BooleansNullsAndRawBytes) {
    CTraceText text;
    text.Append(true).Append(false);
    text.Append(static_cast<const char*>(nullptr)).Append(static_cast<const VELK_WCHAR*>(nullptr));
    text.Append(TraceBytes{"\x01\x00\xff", 3});
    EXPECT_EQ(BytesOf(text),
              std::string("1\0"
                          "0\0",
                          4) +
                  std::string(reinterpret_cast<const char*>(VELK_WTEXT("(NULL)(NULL)")),
                              12 * sizeof(VELK_WCHAR)) +
                  std::string("\x01\x00\xff", 3));
}

// `text` in the narrow encoding that the trace converts from (the ANSI code page on Windows,
// UTF-8 elsewhere); nothing when that encoding cannot hold it.
std::optional<std::string> NarrowOf(const WString& text) {
#if defined(_WIN32)
    const UINT codePage = GetACP();
    if (codePage == CP_UTF8 || text.empty()) {
        return velk::os::Utf16ToUtf8(text);
    }
    const int units = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    const int bytes = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), units,
                                          nullptr, 0, nullptr, &lossy);
    if (bytes <= 0 || lossy) {
        return std::nullopt;
    }
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), units, narrow.data(), bytes,
                        nullptr, &lossy);
    return narrow;
#else
    return velk::os::Utf16ToUtf8(text);
#endif
}

struct NarrowCase {
    const char* name;
    WString text; // appended in the narrow encoding, expected back as it is here
};

TEST(TraceTextTest, NarrowTextIsConvertedInFullAtAnyLength) {
    const WString pair = VELK_WTEXT("\U0001F600");
    const NarrowCase cases[] = {
        {"ascii", VELK_WTEXT("abc")},
        {"accented letter", VELK_WTEXT("caf\u00e9")},
        {"surrogate pair", pair},
        {"inner NUL", WString(VELK_WTEXT("a\0b"), 3)},
        {"511 units", Repeat(VELK_WTEXT("a"), 511)},
        {"512 units", Repeat(VELK_WTEXT("a"), 512)},
        {"513 units", Repeat(VELK_WTEXT("a"), 513)},
        {"a pair, then 510: 512 units", pair + Repeat(VELK_WTEXT("a"), 510)},
        {"surrogate pairs over 512 units", Repeat(pair, 300)},
        {"mixed, 1200 units", Repeat(VELK_WTEXT("x\u00e9\u20ac"), 400)},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> narrow = NarrowOf(c.text);
        if (!narrow) {
            continue; // not in this system's narrow encoding
        }
        CTraceText fromString;
        fromString.Append(*narrow);
        EXPECT_EQ(UnitsOf(fromString), c.text);
        EXPECT_EQ(fromString.Size(), c.text.size() * sizeof(VELK_WCHAR));
        if (narrow->find('\0') == std::string::npos) {
            CTraceText fromPointer;
            fromPointer.Append(narrow->c_str());
            EXPECT_EQ(UnitsOf(fromPointer), c.text);
        }
    }
}

TEST(TraceTextTest, NarrowTextThatTheEncodingRefusesIsAppendedRaw) {
    // Not UTF-8; a code page such as Windows-1252 takes most of these as letters.
    const std::string candidates[] = {
        "\xc3\x28",
        "\xff",
        "ok\xe2\x82",
        "\xed\xa0\x80" /* a surrogate */,
        Repeat("a", 1000) + "\x80",
    };
    size_t refused = 0;
    for (const std::string& bytes : candidates) {
        if (velk::os::AnsiToUtf16(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) != 0) {
            continue;
        }
        ++refused;
        CTraceText fromString;
        fromString.Append(bytes);
        EXPECT_EQ(BytesOf(fromString), bytes);
        CTraceText fromPointer;
        fromPointer.Append("x").Append(bytes.c_str());
        EXPECT_EQ(BytesOf(fromPointer), std::string("x\0", 2) + bytes);
    }
    if (refused == 0) {
        // Windows converts from its ANSI code page; a single-byte one such as 1252 gives every
        // byte a character, so there nothing is appended raw.
        GTEST_SKIP() << "this system's narrow encoding refuses none of the candidates (a "
                        "single-byte code page maps every byte)";
    }
}

// ---- The buffer --------------------------------------------------------------

struct GrowthCase {
    std::vector<uint32_t> appends;  // byte counts, in order
    std::vector<size_t> capacities; // after each append
};

TEST(TraceTextTest, BufferGrowsToTwiceTheNeededSizeOnlyWhenAnAppendDoesNotFit) {
    const GrowthCase cases[] = {
        {{0}, {0}},
        {{4}, {8}},
        {{4, 4}, {8, 8}},
        {{4, 4, 1}, {8, 8, 18}},
        {{3, 20, 1}, {6, 46, 46}},
        {{8, 9, 0, 17}, {16, 34, 34, 34}},
        {{1, 1, 1}, {2, 2, 6}},
    };
    for (const GrowthCase& c : cases) {
        CTraceText text;
        std::string expected;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            const std::string bytes(c.appends[i], static_cast<char>('A' + i));
            text.Append(TraceBytes{bytes.data(), c.appends[i]});
            expected += bytes;
            EXPECT_EQ(text.Capacity(), c.capacities[i]) << "after append " << i;
        }
        EXPECT_EQ(BytesOf(text), expected);
        if (expected.empty()) {
            EXPECT_EQ(text.Data(), nullptr);
        }
    }
}

} // namespace
