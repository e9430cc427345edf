// The data handle wrapper, the request header and the command result decoder, over the real
// message-buffer library.
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_MainMsg.h"

#include <VELK_ClientLibrary.h>
#include <VELK_Msg.h>

#include <MsgDump.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using WText = velk::os::WString;

// Values sit under 0x3xxxx IDs and nested records under 0x1xxxx IDs. The request header test
// spells kItemA out as 0x30001 in its expected dump, so a new value here has to be carried over
// there.
constexpr uint32_t kItemA = 0x30001;
constexpr uint32_t kItemB = 0x30002;
constexpr uint32_t kRecordN = 0x10020;
constexpr uint32_t kRecordOther = 0x10021;

// An all-zero handle is how these tests recognise that no record was handed out, so both words
// have to be zero.
bool IsZero(const VELK_DataHandle& h) {
    return h.opaque[0] == 0 && h.opaque[1] == 0;
}

// `index` counts from 0 among the items that share `nameId`, not among all items of the record.
// The check inside is non-fatal, so after a failed lookup the caller still compares the type it
// gets back.
uint32_t TypeAt(const VELK_DataHandleWrapper& w, uint32_t nameId, uint32_t index = 0) {
    uint32_t type = 0;
    EXPECT_GE(VELK_Msg_GetTypeAt(w.Handle(), nameId, index, &type), 0);
    return type;
}

// A nested record of `nameId` holding the uint32 item kItemA = `marker`.
void PutMarked(VELK_DataHandleWrapper& parent, uint32_t nameId, uint32_t marker) {
    VELK_DataHandleWrapper child(nameId);
    child.Put(kItemA, marker);
    // Put copies the child, so the local wrapper may go away when this function returns. A failing
    // ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(parent.Put(child), VELK_MSG_OK);
}

uint32_t MarkerOf(const VELK_DataHandleWrapper& record) {
    // Get leaves a uint32 output alone when the item is absent, so a record without a marker
    // yields 0xFFFFFFFF, a value that no test writes as a marker.
    uint32_t marker = 0xFFFFFFFF;
    record.Get(kItemA, marker);
    return marker;
}

// Makes the long-text buffer allocation fail for the life of the object.
class FailingTextAllocation {
public:
    // The switch is a global shared by the whole process, so tying it to an object's lifetime
    // keeps it from leaking into later tests. The destructor clears it instead of restoring the
    // earlier value, so two of these objects must not overlap.
    FailingTextAllocation() { velk_client::test_seams::g_bFailTextAllocation = true; }
    ~FailingTextAllocation() { velk_client::test_seams::g_bFailTextAllocation = false; }
};

TEST(DataHandleWrapper, ReadNextWalksEachNameIdWithItsOwnCursor) {
    VELK_DataHandleWrapper parent;
    // The kRecordOther record is placed between markers 0 and 1 on purpose: a cursor that counted
    // all nested records, whatever their ID, would go wrong on the second read.
    PutMarked(parent, kRecordN, 0);
    PutMarked(parent, kRecordOther, 100);
    PutMarked(parent, kRecordN, 1);
    PutMarked(parent, kRecordN, 2);

    for (uint32_t k = 0; k < 3; ++k) {
        VELK_DataHandleWrapper target;
        ASSERT_GE(parent.ReadNext(kRecordN, target), 0) << "record " << k;
        EXPECT_EQ(MarkerOf(target), k);
        EXPECT_EQ(target.NameID(), kRecordN);
    }
    VELK_DataHandleWrapper target;
    // The target gets a value of its own first, so that a failed read that cleared or replaced its
    // record would show up as a marker other than 77.
    target.Put(kItemA, 77u);
    // All three kRecordN records have been consumed by the loop, so the cursor stands at the end
    // and this read has to fail.
    EXPECT_LT(parent.ReadNext(kRecordN, target), 0);
    EXPECT_EQ(MarkerOf(target), 77u) << "a failed read leaves the target's record";

    VELK_DataHandleWrapper other;
    ASSERT_GE(parent.ReadNext(kRecordOther, other), 0);
    EXPECT_EQ(MarkerOf(other), 100u) << "another name ID starts at its first record";

    // The failed read did not move the cursor: a record added now is the next one read.
    PutMarked(parent, kRecordN, 3);
    VELK_DataHandleWrapper fourth;
    ASSERT_GE(parent.ReadNext(kRecordN, fourth), 0);
    EXPECT_EQ(MarkerOf(fourth), 3u);
}

struct TextCase {
    const char* name;
    // Counts characters for the narrow text and 16-bit units for the wide one. It must be at least
    // 1, because the test overwrites the last character.
    size_t length;
    bool failAllocation;
    bool arrives; // whole; otherwise 0xE0190016 and empty
    // Test output names the case, not its bytes.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class TextRead : public testing::TestWithParam<TextCase> {};

TEST_P(TextRead, ShortTextsNeedNoAllocationLongOnesOne) {
    const TextCase& c = GetParam();
    const std::string narrow = [&] {
        std::string text(c.length, 'n');
        text.back() = 'Z'; // the last character must arrive too
        return text;
    }();
    // 0x0416 does not fit in one byte, so a wide path that narrowed its units on the way would not
    // compare equal.
    WText wide(c.length, static_cast<VELK_WCHAR>(0x0416));
    wide.back() = static_cast<VELK_WCHAR>('Z');
    VELK_DataHandleWrapper record;
    record.Put(kItemA, narrow);
    record.Put(kItemB, wide);

    // Both outputs start non-empty, so an empty result can only come from Get clearing them.
    std::string narrowOut = "preset";
    WText wideOut = VELK_WTEXT("preset");
    int32_t narrowResult = 0;
    int32_t wideResult = 0;
    {
        // The optional keeps the failure switched on for the two reads alone: both Puts are
        // already done, and the end of this block switches it off before any result is compared.
        std::optional<FailingTextAllocation> failing;
        if (c.failAllocation) {
            failing.emplace();
        }
        narrowResult = record.Get(kItemA, narrowOut);
        wideResult = record.Get(kItemB, wideOut);
    }
    if (c.arrives) {
        EXPECT_GE(narrowResult, 0);
        EXPECT_EQ(narrowOut, narrow);
        EXPECT_GE(wideResult, 0);
        EXPECT_EQ(wideOut, wide);
    } else {
        // Result codes such as 0xE0190016 have the top bit set and are negative as int32_t, so
        // they are compared as unsigned values.
        EXPECT_EQ(static_cast<uint32_t>(narrowResult), VELK_RESULT_TEXT_NO_MEMORY);
        EXPECT_TRUE(narrowOut.empty());
        EXPECT_EQ(static_cast<uint32_t>(wideResult), VELK_RESULT_TEXT_NO_MEMORY);
        EXPECT_TRUE(wideOut.empty());
    }
}

// 1024 characters is the longest text read without the allocation and 1025 the first that needs
// it. With the allocation failing, 1024 must still arrive while 1025 gives the error and an empty
// text. 70000 also lies beyond what a 16-bit length can hold.
INSTANTIATE_TEST_SUITE_P(Boundary, TextRead,
                         testing::Values(TextCase{"local1024", 1024, false, true},
                                         TextCase{"allocated1025", 1025, false, true},
                                         TextCase{"local1024WithoutMemory", 1024, true, true},
                                         TextCase{"allocated1025WithoutMemory", 1025, true, false},
                                         TextCase{"long70000WithoutMemory", 70000, true, false}),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the suite and consist of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(DataHandleWrapper, AbsentTextGivesAnEmptyTextObject) {
    VELK_DataHandleWrapper record;
    std::string narrow = "preset";
    WText wide = VELK_WTEXT("preset");
    // A failed text read empties its output, unlike a failed uint32 or int32 read, which keeps the
    // preset value.
    EXPECT_LT(record.Get(kItemA, narrow), 0);
    EXPECT_LT(record.Get(kItemA, wide), 0);
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(wide.empty());
}

TEST(DataHandleWrapper, LongKeyIsCutToItsField) {
    const std::string key40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_EQ(key40.size(), 40u);
    VELK_DataHandleWrapper record;
    record.Put(kItemA, key40);

    // Guards on both sides catch a write outside the field.
    struct Guarded {
        char before[8];
        char field[VELK_KEY_SIZE];
        char after[8];
    };
    Guarded g;
    std::memset(&g, 'x', sizeof g);
    EXPECT_GE(record.GetText(kItemA, g.field), 0);
    EXPECT_EQ(std::string(g.field), key40.substr(0, 36));
    EXPECT_EQ(g.field[36], '\0');
    EXPECT_EQ(std::string(g.before, 8), std::string(8, 'x'));
    EXPECT_EQ(std::string(g.after, 8), std::string(8, 'x'));

    // The whole field is zeroed first.
    VELK_DataHandleWrapper shortRecord;
    shortRecord.Put(kItemA, "abc");
    char field[VELK_KEY_SIZE];
    std::memset(field, 'x', sizeof field);
    shortRecord.GetText(kItemA, field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("abc") + std::string(34, '\0'));

    // A short text with a NUL inside keeps only what lies before it: nothing behind the NUL
    // stays in the field.
    VELK_DataHandleWrapper nulRecord;
    nulRecord.Put(kItemA, std::string_view("ab\0cd", 5));
    std::memset(field, 'x', sizeof field);
    nulRecord.GetText(kItemA, field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("ab") + std::string(35, '\0'));

    // A missing text leaves no earlier key behind.
    std::memset(field, 'x', sizeof field);
    nulRecord.GetText(kItemB, field);
    EXPECT_EQ(std::string(field, sizeof field), std::string(VELK_KEY_SIZE, '\0'));
}

TEST(DataHandleWrapper, ProductNameKeepsAtMost127UnitsAndWhatLiesBehindItsEnd) {
    VELK_DataHandleWrapper record;
    // 130 units are three more than the field can keep, since one place is needed for the
    // terminator.
    record.Put(kItemA, WText(130, static_cast<VELK_WCHAR>('p')));
    record.Put(kItemB, VELK_WTEXT("abc"));

    VELK_WCHAR name[VELK_PRODUCT_NAME_SIZE];
    std::fill(std::begin(name), std::end(name), static_cast<VELK_WCHAR>('x'));
    record.GetText(kItemA, name);
    // The string built from `name` ends at the first NUL, so a length of exactly 127 puts the
    // terminator at index 127.
    EXPECT_EQ(WText(name), WText(127, static_cast<VELK_WCHAR>('p')));

    std::fill(std::begin(name), std::end(name), static_cast<VELK_WCHAR>('x'));
    record.GetText(kItemB, name);
    EXPECT_EQ(WText(name), WText(VELK_WTEXT("abc")));
    // "abc" fills indexes 0 to 2 and its NUL index 3, so index 4 is the first one the read must
    // leave alone. The key field behaves differently: there the rest is zeroed.
    EXPECT_EQ(name[4], static_cast<VELK_WCHAR>('x'));
    EXPECT_EQ(name[127], static_cast<VELK_WCHAR>('x'));
}

TEST(DataHandleWrapper, EachValueKindBecomesItsItemType) {
    VELK_DataHandleWrapper record;
    const std::vector<uint8_t> bytes{1, 2, 3};
    // Repeated Puts under one ID append items and do not replace the earlier one, which is why
    // 0x3, 0x5 and 0x6 hold several values that are read back by index.
    ASSERT_EQ(record.Put(0x1, 7u), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x2, -7), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x3, true), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x3, false), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x4, uint64_t{0x1122334455667788}), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x5, "narrow"), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x5, std::string("object")), VELK_MSG_OK);
    // The cast gives the null pointer a type, so that the narrow text overload is chosen.
    ASSERT_EQ(record.Put(0x5, static_cast<const char*>(nullptr)), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x6, VELK_WTEXT("wide")), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x6, WText(VELK_WTEXT("object"))), VELK_MSG_OK);
    ASSERT_EQ(record.Put(0x7, bytes), VELK_MSG_OK);
    // An empty byte sequence is refused with an error code, while a null text is accepted as an
    // empty item. The count of 0x8 below confirms that no item was left behind.
    EXPECT_EQ(static_cast<uint32_t>(record.Put(0x8, std::vector<uint8_t>{})),
              VELK_RESULT_GENERAL_FAILURE);

    EXPECT_EQ(TypeAt(record, 0x1), uint32_t{VELK_MSG_TYPE_UINT32});
    EXPECT_EQ(TypeAt(record, 0x2), uint32_t{VELK_MSG_TYPE_INT32});
    EXPECT_EQ(TypeAt(record, 0x3), uint32_t{VELK_MSG_TYPE_INT32});
    EXPECT_EQ(TypeAt(record, 0x4), uint32_t{VELK_MSG_TYPE_BINARY});
    // The literal, the string object and the null pointer all have to end up as the same narrow
    // string type.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(TypeAt(record, 0x5, i), uint32_t{VELK_MSG_TYPE_STRING});
    }
    EXPECT_EQ(TypeAt(record, 0x6), uint32_t{VELK_MSG_TYPE_WSTRING});
    EXPECT_EQ(TypeAt(record, 0x7), uint32_t{VELK_MSG_TYPE_BINARY});
    EXPECT_EQ(record.CountOf(0x8), 0u) << "an empty byte sequence writes nothing";
    EXPECT_EQ(record.CountOf(0x5), 3u);

    int32_t flag = -1;
    // These reads call the message library directly, so the stored form is checked without relying
    // on the wrapper's own Get to undo what its Put did.
    VELK_Msg_GetInt32At(record.Handle(), 0x3, 0, &flag);
    EXPECT_EQ(flag, 1);
    VELK_Msg_GetInt32At(record.Handle(), 0x3, 1, &flag);
    EXPECT_EQ(flag, 0);
    uint32_t length = 0;
    // A null buffer of size 0 asks only for the length.
    VELK_Msg_GetStringAt(record.Handle(), 0x5, 2, nullptr, 0, &length);
    EXPECT_EQ(length, 0u) << "a null text is an empty item";
    unsigned char raw[8] = {};
    VELK_Msg_GetBinaryAt(record.Handle(), 0x4, 0, raw, sizeof raw, &length);
    const uint64_t expected = 0x1122334455667788;
    // Comparing with a uint64_t in memory makes the check hold whatever the machine's byte order
    // is.
    EXPECT_EQ(std::memcmp(raw, &expected, 8), 0) << "the 8 bytes in memory order";

    uint32_t u = 0;
    int32_t i = 0;
    bool b = false;
    uint64_t q = 0;
    WText w;
    // The wrapper's Get takes the first item under an ID: 0x3 holds true and then false and gives
    // true, and 0x6 gives "wide", not "object".
    EXPECT_GE(record.Get(0x1, u), 0);
    EXPECT_GE(record.Get(0x2, i), 0);
    EXPECT_GE(record.Get(0x3, b), 0);
    EXPECT_GE(record.Get(0x4, q), 0);
    EXPECT_GE(record.Get(0x6, w), 0);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(b);
    EXPECT_EQ(q, expected);
    EXPECT_EQ(w, WText(VELK_WTEXT("wide")));
}

TEST(DataHandleWrapper, MissingNumbersKeepOrResetTheirOutputs) {
    VELK_DataHandleWrapper record;
    // Each preset is non-zero or true, so an output that was kept can be told from one that was
    // reset. A caller that reads uint32 or int32 items must preset its variable or look at the
    // result.
    uint32_t u = 11;
    int32_t i = -11;
    bool b = true;
    uint64_t q = 11;
    record.Get(kItemA, u);
    record.Get(kItemA, i);
    record.Get(kItemA, b);
    record.Get(kItemA, q);
    EXPECT_EQ(u, 11u) << "left as preset";
    EXPECT_EQ(i, -11) << "left as preset";
    EXPECT_FALSE(b) << "read through a temporary preset to 0";
    EXPECT_EQ(q, 0u) << "read through a temporary preset to 0";
}

TEST(DataHandleWrapper, NestedRecordIsACopyUnderItsOwnNameId) {
    VELK_DataHandleWrapper parent;
    VELK_DataHandleWrapper child(kRecordN);
    child.Put(kItemA, 1u);
    ASSERT_EQ(parent.Put(child), VELK_MSG_OK);
    // After this the child holds two kItemA items, while the parent's nested copy must still hold
    // one.
    child.Put(kItemA, 2u); // the caller's record stays its own
    EXPECT_EQ(parent.CountOf(kRecordN), 1u);

    VELK_DataHandle nested{};
    ASSERT_GE(parent.Get(kRecordN, nested), 0);
    // The wrapper shares the record behind `nested`, so the test can destroy its own handle at
    // once and keep reading through `read`.
    VELK_DataHandleWrapper read(nested);
    VELK_Msg_DestroyDataHandle(&nested);
    EXPECT_EQ(read.NameID(), kRecordN);
    // One item, not two: the second Put on `child` came after the copy was made.
    EXPECT_EQ(read.CountOf(kItemA), 1u);

    VELK_DataHandle missing{};
    EXPECT_LT(parent.Get(kRecordOther, missing), 0);
    EXPECT_TRUE(IsZero(missing));
}

TEST(DataHandleWrapper, SharedHandleIsTheSameRecordDuplicateIsNot) {
    VELK_DataHandle owner{};
    ASSERT_EQ(VELK_Msg_CreateDataHandle(kRecordN, &owner), VELK_MSG_OK);
    VELK_DataHandle copy{};
    {
        // A wrapper built from a handle shares that record instead of copying it. The inner block
        // ends the wrapper's life before the owner's handle is used again.
        VELK_DataHandleWrapper shared(owner);
        EXPECT_EQ(shared.NameID(), kRecordN);
        shared.Put(kItemA, 5u);
        // Taken between the two writes, so the duplicate has to show one item where the shared
        // record shows two.
        ASSERT_EQ(shared.Duplicate(&copy), VELK_MSG_OK);
        shared.Put(kItemA, 6u);
    }
    uint32_t count = 0;
    ASSERT_EQ(VELK_Msg_GetSizeOf(owner, kItemA, &count), VELK_MSG_OK)
        << "the owner's handle outlives the wrapper";
    EXPECT_EQ(count, 2u) << "writes through the wrapper reach the shared record";
    VELK_Msg_GetSizeOf(copy, kItemA, &count);
    EXPECT_EQ(count, 1u) << "the duplicate was taken before the second write";
    // The copy and the owner are separate records, each released by the test through its own
    // handle.
    VELK_Msg_DestroyDataHandle(&copy);
    VELK_Msg_DestroyDataHandle(&owner);
}

struct CommandResultCase {
    const char* name;
    uint32_t replyNameId; // the reply record's own name ID
    bool withReportId;    // the reply names its report
    // Also the name ID under which the report is nested when `withReport` is set.
    uint32_t reportId;    // ... as this
    bool withReport;      // a record is nested under reportId
    // Test output names the case, not its bytes.
    friend void PrintTo(const CommandResultCase& c, std::ostream* os) { *os << c.name; }
};

class CommandResultRead : public testing::TestWithParam<CommandResultCase> {};

TEST_P(CommandResultRead, FillsTheFieldsAndTheReportWhenThereIsOne) {
    const CommandResultCase& c = GetParam();
    VELK_DataHandleWrapper reply(c.replyNameId);
    // Forty characters, four more than the tracking ID field keeps, so the cut to 36 is checked as
    // well.
    reply.Put(velk_client::kItemTrackingId, "0123456789abcdefghijklmnopqrstuvwxyzABCD");
    // As an int32_t this value is negative; the test compares it as unsigned to see that all 32
    // bits come through.
    reply.Put(velk_client::kItemResultCode, static_cast<int32_t>(0xE0FF0017));
    if (c.withReportId) {
        reply.Put(velk_client::kItemReportId, static_cast<int32_t>(c.reportId));
    }
    if (c.withReport) {
        // The marker goes only into the nested report, never into the reply, so reading 42 later
        // proves which record was returned.
        PutMarked(reply, c.reportId, 42);
    }

    CommandResult result{};
    // Set by the caller beforehand; ReadCommandResult must fill the other fields without touching
    // it.
    result.pUserData = 0x55;
    velk_client::ReadCommandResult(reply, result);
    EXPECT_STREQ(result.szTrackingID, "0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(static_cast<uint32_t>(result.iResultCode), 0xE0FF0017u);
    EXPECT_EQ(result.iReportID, c.withReportId ? static_cast<int32_t>(c.reportId) : 0);
    EXPECT_EQ(result.pUserData, 0x55u);
    if (c.withReport) {
        ASSERT_FALSE(IsZero(result.pReport));
        // The wrapper takes its share first, and only then is the handle in the result destroyed.
        // Releasing pReport is up to whoever called ReadCommandResult.
        VELK_DataHandleWrapper report(result.pReport);
        VELK_Msg_DestroyDataHandle(&result.pReport);
        EXPECT_EQ(report.NameID(), c.reportId);
        EXPECT_EQ(MarkerOf(report), 42u);
    } else {
        EXPECT_TRUE(IsZero(result.pReport)) << "the reply itself is no report";
        // The expectation above does not stop the test, so a report handed out by mistake is still
        // released here.
        if (!IsZero(result.pReport)) {
            VELK_Msg_DestroyDataHandle(&result.pReport);
        }
    }
}

constexpr uint32_t kReportId = 0x10030;

// The last two cases give the reply the same name ID as its report. Without a nested record the
// report must stay zero even though the reply itself matches the ID; with one, the nested record
// must be found, not the reply.
INSTANTIATE_TEST_SUITE_P(
    Reply, CommandResultRead,
    testing::Values(CommandResultCase{"withReport", 0, true, kReportId, true},
                    CommandResultCase{"withoutReport", 0, true, kReportId, false},
                    // No report ID leaves iReportID at its preset 0, the anonymous reply's own.
                    CommandResultCase{"withoutReportId", 0, false, 0, false},
                    CommandResultCase{"reportIdOfTheReplyItself", kReportId, true, kReportId,
                                      false},
                    CommandResultCase{"reportNamedAsTheReply", kReportId, true, kReportId, true}),
    [](const testing::TestParamInfo<CommandResultCase>& info) {
        return std::string(info.param.name);
    });

struct HeaderCase {
    const char* name;
    std::string rpcName; // put into the 37 bytes; longer ones fill the field without a NUL
    std::string expected;
    // Test output names the case, not its bytes.
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class RequestHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeader, SenderBodyIdAndBodyInThisOrder) {
    const HeaderCase& c = GetParam();
    VELK_MainMsg msg;
    // Only the bytes of the name are copied and no NUL is added, so the shorter cases end at
    // whatever a new VELK_MainMsg holds behind them. With 37 characters the whole field is filled
    // and has no terminator.
    std::memcpy(msg.rpcName, c.rpcName.data(), std::min(c.rpcName.size(), sizeof msg.rpcName));
    // The same ID as the body record below. The header writes it as a value of its own, and the
    // body record then follows under that ID.
    msg.bodyId = 0x10005;
    {
        // The sender's way of putting its body in: share its handle into the envelope's.
        VELK_DataHandleWrapper body(0x10005u);
        // The body wrapper ends with this block, so the 9 in the dump can only have come by way of
        // `msg.body`.
        body.Put(kItemA, 9u);
        VELK_DataHandle target = msg.body.Handle();
        ASSERT_EQ(VELK_Msg_ShareDataHandle(body.Handle(), &target), VELK_MSG_OK);
    }
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_client::WriteRequestHeader(msg, request);

    EXPECT_EQ(request.CountOf(velk_client::kItemSenderName), 1u);
    std::string sender = "preset";
    request.Get(velk_client::kItemSenderName, sender);
    EXPECT_EQ(sender, c.expected);
    // Comparing the whole dump fixes the order, the types and the absence of further items: sender
    // name, body ID as a uint32 (65541 is 0x10005), then the nested body.
    EXPECT_EQ(velk_test::DumpText(request.Handle()), "record 0x1000b {\n"
                                                     "  0x20643 string \"" +
                                                         c.expected +
                                                         "\"\n"
                                                         "  0x20709 uint32 65541 (0x10005)\n"
                                                         "  0x10005 record {\n"
                                                         "    0x30001 uint32 9 (0x9)\n"
                                                         "  }\n"
                                                         "}\n");
}

// The UUID text is exactly 36 characters, the longest name that keeps its NUL in the 37 bytes.
// With 37 characters the last one is dropped.
INSTANTIATE_TEST_SUITE_P(
    Sender, RequestHeader,
    testing::Values(HeaderCase{"empty", "", ""},
                    HeaderCase{"uuid", "3f2a2c4e-1d7b-4c1e-9a51-0c2d6f8e4b17",
                               "3f2a2c4e-1d7b-4c1e-9a51-0c2d6f8e4b17"},
                    // A field without its NUL still gives 36 characters.
                    HeaderCase{"unterminated", std::string(37, 'k'), std::string(36, 'k')}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

} // namespace
