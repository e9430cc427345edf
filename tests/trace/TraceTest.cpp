// Tests of the client library's diagnostic trace: the gate, the text forms, the narrow-text
// conversion and the text buffer.
#include "LogCapture.h"

#include <VELK_Trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using velk_client::CTraceRecord;
using velk_client::CTraceText;
using velk_client::TraceBytes;
using velk_client::WString;
using velk_test::LogCapture;

std::u16string UnitsOf(const CTraceText& text) {
    std::u16string units(text.Size() / 2, u'\0');
    if (!units.empty()) {
        std::memcpy(units.data(), text.Data(), units.size() * 2);
    }
    return units;
}

// The length goes along with the pointer, so zero bytes inside the text survive; the empty text is
// answered first because its Data() may be null.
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

std::u16string Repeat(const std::u16string& piece, size_t times) {
    std::u16string text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// ---- The gate --------------------------------------------------------------

struct GateCase {
    // The first number is the level for modules in general, and a "<module>=<n>" entry overrides
    // it for that module: "0,VELK_Client Library=3" opens the gate, "0,Other Module=2" leaves it
    // closed.
    const char* levels;
    std::vector<std::pair<uint32_t, std::string>> expected; // level and text of each line
};

// A line of level n is written when the configured level L satisfies 1 <= L <= n. With "3" the
// entry and exit lines (level 2) are dropped, while the warning (3) and the error (5) pass. 0
// means off, not "everything", and 6 lies above the highest line here.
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
        // Each case has its own capture, made before the first trace call, since the expected list
        // holds the lines of this pass alone.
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
    // The call count is the side effect that shows whether a trace macro evaluated its argument.
    auto observed = [&evaluations] {
        ++evaluations;
        return "x";
    };
    {
        // Level 3 shuts out the entry and exit forms, which trace at level 2, as well as the
        // explicit level 2 line.
        LogCapture capture("3");
        VELK_TRACE_ENTRY("Op", observed());
        VELK_TRACE_EXIT("Op", observed());
        VELK_TRACE(2, observed());
        EXPECT_EQ(evaluations, 0);
        EXPECT_TRUE(capture.Lines().empty());

        VELK_TRACE(3, observed());
        // Exactly one: a macro that expanded its argument twice, once for the gate and once for
        // the text, would fail here.
        EXPECT_EQ(evaluations, 1);
        EXPECT_EQ(capture.Texts(), std::vector<std::string>{"x"});
    }
    {
        LogCapture capture("0");
        VELK_TRACE(5, observed());
        // Still the one evaluation from the block above; level 0 closes the gate even to an error
        // line.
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
    VELK_TRACE(3, u"wide ", WString(u"object "), std::string("narrow "), true, false, -1, 202u,
               TraceBytes{u"raw", 6});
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
    // The trace call must stay on the very next line, or the expected number no longer matches.
    const uint32_t line = __LINE__ + 1;
    VELK_TRACE(5, "Create UUID Fail!");
    const auto lines = capture.Lines();
    // An assertion that ends the test, as the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 5u);
    EXPECT_EQ(lines[0].module, "VELK_Client Library");
    EXPECT_EQ(lines[0].sourceFile, "TraceTest.cpp");
    EXPECT_EQ(lines[0].sourceLine, line);
    EXPECT_EQ(lines[0].text, "Create UUID Fail!");
}

TEST(TraceLineTest, RecordFlushesOnlyWithAHandleAndPassesNoTextWhenEmpty) {
    LogCapture capture("1");
    CTraceText text;
    text.Append("t");
    // The null handle alone stops this line: the level is the same 5 that is written further down.
    CTraceRecord(nullptr, 5, "f.cpp", 1).Flush(text);
    EXPECT_TRUE(capture.Lines().empty());

    const CTraceText empty;
    CTraceRecord(Log_GetDefaultHandle(), 3, "dir/g.cpp", 7).Flush(empty);
    // The same text as in the flush without a handle, which must have left it unchanged.
    CTraceRecord(Log_GetDefaultHandle(), 5, "h.cpp", 8).Flush(text);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "");
    EXPECT_EQ(lines[0].level, 3u);
    // The directory part of the given path is cut off.
    EXPECT_EQ(lines[0].sourceFile, "g.cpp");
    EXPECT_EQ(lines[0].sourceLine, 7u);
    EXPECT_EQ(lines[0].module, "VELK_Client Library");
    EXPECT_EQ(lines[1].text, "t");
}

// ---- Text forms ----------------------------------------------------------------

TEST(TraceTextTest, NumbersAreZeroOrLowercaseHexOfTheUnsigned32BitValue) {
    const std::pair<int32_t, std::u16string> signedCases[] = {
        {0, u"0"},
        {1, u"0x1"},
        {202, u"0xca"},
        {-1, u"0xffffffff"},
        {INT32_MIN, u"0x80000000"},
        {INT32_MAX, u"0x7fffffff"},
        {VELK_MSG_OK, u"0x20ff0000"},
        {VELK_MSG_E_HANDLE, u"0xe0190001"},
    };
    for (const auto& [value, expected] : signedCases) {
        CTraceText text;
        text.Append(value);
        EXPECT_EQ(UnitsOf(text), expected) << value;
    }
    const std::pair<uint32_t, std::u16string> unsignedCases[] = {
        {0u, u"0"},
        {16u, u"0x10"},
        {0x20FF0000u, u"0x20ff0000"},
        {0xFFFFFFFFu, u"0xffffffff"},
        {0xABCDEF01u, u"0xabcdef01"},
    };
    for (const auto& [value, expected] : unsignedCases) {
        CTraceText text;
        text.Append(value);
        EXPECT_EQ(UnitsOf(text), expected) << value;
    }
}

TEST(TraceTextTest, BooleansNullsAndRawBytes) {
    CTraceText text;
    text.Append(true).Append(false);
    text.Append(static_cast<const char*>(nullptr)).Append(static_cast<const VELK_WCHAR*>(nullptr));
    text.Append(TraceBytes{"\x01\x00\xff", 3});
    EXPECT_EQ(BytesOf(text), std::string("1\0"
                                         "0\0",
                                         4) +
                                 std::string(reinterpret_cast<const char*>(u"(NULL)(NULL)"), 24) +
                                 std::string("\x01\x00\xff", 3));
}

struct NarrowCase {
    const char* name;
    std::string text;
    std::u16string expected;
};

TEST(TraceTextTest, NarrowTextIsConvertedInFullAtAnyLength) {
    const NarrowCase cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "caf\xc3\xa9", u"caf\u00e9"},
        {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"inner NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"511 units", Repeat("a", 511), Repeat(u"a", 511)},
        {"512 units", Repeat("a", 512), Repeat(u"a", 512)},
        {"513 units", Repeat("a", 513), Repeat(u"a", 513)},
        {"a pair, then 510: 512 units", "\xf0\x9f\x98\x80" + Repeat("a", 510),
         u"\U0001F600" + Repeat(u"a", 510)},
        {"surrogate pairs over 512 units", Repeat("\xf0\x9f\x98\x80", 300),
         Repeat(u"\U0001F600", 300)},
        {"mixed, 1200 units", Repeat("x\xc3\xa9\xe2\x82\xac", 400), Repeat(u"x\u00e9\u20ac", 400)},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTraceText fromString;
        fromString.Append(c.text);
        EXPECT_EQ(UnitsOf(fromString), c.expected);
        EXPECT_EQ(fromString.Size(), c.expected.size() * 2);
        if (c.text.find('\0') == std::string::npos) {
            CTraceText fromPointer;
            fromPointer.Append(c.text.c_str());
            EXPECT_EQ(UnitsOf(fromPointer), c.expected);
        }
    }
}

TEST(TraceTextTest, NarrowTextThatIsNotUtf8IsAppendedRaw) {
    const std::string cases[] = {
        "\xc3\x28",
        "\xff",
        "ok\xe2\x82",
        "\xed\xa0\x80" /* a surrogate */,
        Repeat("a", 1000) + "\x80",
    };
    for (const std::string& bytes : cases) {
        CTraceText fromString;
        fromString.Append(bytes);
        EXPECT_EQ(BytesOf(fromString), bytes);
        CTraceText fromPointer;
        fromPointer.Append("x").Append(bytes.c_str());
        EXPECT_EQ(BytesOf(fromPointer), std::string("x\0", 2) + bytes);
    }
}

// ---- The buffer --------------------------------------------------------------

struct GrowthCase {
    std::vector<uint32_t> appends;  // byte counts, in order
    // Must be as long as `appends`, since both are read with one index.
    std::vector<size_t> capacities; // after each append
};

// When used plus new bytes exceed the capacity, it becomes twice that sum. For {8, 9, 0, 17}: 8
// gives 16, then 17 does not fit and gives 34, 0 changes nothing, and 17 + 17 = 34 fits exactly.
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
            // Each append has its own letter, so bytes lost or misplaced when the buffer moves
            // show up in the final comparison.
            const std::string bytes(c.appends[i], static_cast<char>('A' + i));
            text.Append(TraceBytes{bytes.data(), c.appends[i]});
            expected += bytes;
            EXPECT_EQ(text.Capacity(), c.capacities[i]) << "after append " << i;
        }
        EXPECT_EQ(BytesOf(text), expected);
        // An append of zero bytes allocates nothing.
        if (expected.empty()) {
            EXPECT_EQ(text.Data(), nullptr);
        }
    }
}

} // namespace
