// The update event records in and out of data handles: the wire form the writer produces,
// the readers' handling of missing, extra and lying parts, and values that must survive a
// read and a write unchanged.
#include "messaging/VELK_UpdateRecords.h"

#include <VELK_Msg.h>

#include <MsgDump.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using velk_client::CUpdateRecordReader;
using velk_client::kItemElementCount;
using velk_client::kItemRecordVersion;
using velk_client::kMaxZeroFilledElements;
using velk_client::WriteUpdateRecord;

constexpr uint32_t kParentId = 0x30020;

// A record under construction, appended to its parent by Into.
class Rec {
public:
    explicit Rec(uint32_t nameId) : m_owned(std::make_unique<VELK_DataHandleWrapper>(nameId)) {
        m_owned->Put(kItemRecordVersion, 0u);
    }
    Rec& I(uint32_t nameId, int32_t value) {
        m_owned->Put(nameId, value);
        return *this;
    }
    Rec& U(uint32_t nameId, uint32_t value) {
        m_owned->Put(nameId, value);
        return *this;
    }
    Rec& Child(const Rec& child) {
        m_owned->Put(*child.m_owned);
        return *this;
    }
    VELK_DataHandleWrapper& W() { return *m_owned; }
    void Into(VELK_DataHandleWrapper& parent) const { ASSERT_GE(parent.Put(*m_owned), 0); }

private:
    std::unique_ptr<VELK_DataHandleWrapper> m_owned; // movable, so that helpers can return one
};

Rec Header(int32_t first) {
    Rec header(velk_client::kRecordUpdateItemHeader);
    for (uint32_t id = 1; id <= 6; ++id) {
        header.I(id, first + static_cast<int32_t>(id));
    }
    header.W().Put(7, VELK_WTEXT("hdr"));
    return header;
}

TEST(UpdateRecords, EmptyItemListIsVersionZeroHeaderEmptyTextAndCountZero) {
    VELK_DataHandleWrapper parent(kParentId);
    ASSERT_EQ(VELK_MSG_OK, WriteUpdateRecord(parent, UpdateItemList{}));
    EXPECT_EQ("record 0x30020 {\n"
              "  0x100b4 record {\n"
              "    0x20001 uint32 0 (0x0)\n"
              "    0x100b9 record {\n"
              "      0x20001 uint32 0 (0x0)\n"
              "      0x1 int32 0\n"
              "      0x2 int32 0\n"
              "      0x3 int32 0\n"
              "      0x4 int32 0\n"
              "      0x5 int32 0\n"
              "      0x6 int32 0\n"
              "      0x7 wstring \"\"\n"
              "    }\n"
              "    0xa uint32 0 (0x0)\n"
              "  }\n"
              "}\n",
              velk_test::DumpText(parent.Handle()));
}

TEST(UpdateRecords, PairIsWrittenInItsWireOrder) {
    UpdateItemList list;
    UpdateItemPair& pair = list.groups.emplace_back().pairs.emplace_back();
    pair.header1.iValue1 = 11;
    pair.header2.iValue1 = 22;
    pair.iValue21 = 21;
    pair.iValue24 = 24;
    pair.bFlag20 = true;
    VELK_DataHandleWrapper parent(kParentId);
    ASSERT_EQ(VELK_MSG_OK, WriteUpdateRecord(parent, list));
    const std::string dump = velk_test::DumpText(parent.Handle());
    // Group: header, count 1, the pair; pair: both headers, 20, 16, 24, 21.
    const size_t pairAt = dump.find("0x100b1 record {");
    ASSERT_NE(std::string::npos, pairAt) << dump;
    const std::string inPair = dump.substr(pairAt);
    const size_t h1 = inPair.find("0x1 int32 11");
    const size_t h2 = inPair.find("0x1 int32 22");
    const size_t flag = inPair.find("0x14 int32 1");
    const size_t raw = inPair.find("0x10 binary");
    const size_t v24 = inPair.find("0x18 int32 24");
    const size_t v21 = inPair.find("0x15 int32 21");
    EXPECT_TRUE(h1 < h2 && h2 < flag && flag < raw && raw < v24 && v24 < v21) << dump;
    EXPECT_NE(std::string::npos, dump.find("0xa uint32 1 (0x1)\n      0x100b1")) << dump;
}

TEST(UpdateRecords, ItemListSurvivesAWriteAndARead) {
    UpdateItemList list;
    list.header.iValue1 = -1;
    list.header.iValue5 = 5;
    list.header.strText7 = VELK_WTEXT("list");
    for (int g = 0; g < 2; ++g) {
        UpdateItemGroup& group = list.groups.emplace_back();
        group.header.iValue6 = 60 + g;
        for (int p = 0; p < 3; ++p) {
            UpdateItemPair& pair = group.pairs.emplace_back();
            pair.header2.strText7 = VELK_WTEXT("second");
            pair.iValue21 = p;
            pair.bFlag20 = p % 2 == 1;
            pair.uiRaw16 = 0xFFEEDDCCBBAA9900ull + static_cast<uint64_t>(p);
        }
    }
    VELK_DataHandleWrapper parent(kParentId);
    ASSERT_EQ(VELK_MSG_OK, WriteUpdateRecord(parent, list));
    UpdateItemList back;
    CUpdateRecordReader().Read(parent, back);
    EXPECT_EQ(-1, back.header.iValue1);
    EXPECT_EQ(5, back.header.iValue5);
    EXPECT_EQ(list.header.strText7, back.header.strText7);
    ASSERT_EQ(2u, back.groups.size());
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(60 + g, back.groups[g].header.iValue6);
        ASSERT_EQ(3u, back.groups[g].pairs.size());
        for (int p = 0; p < 3; ++p) {
            const UpdateItemPair& pair = back.groups[g].pairs[p];
            EXPECT_EQ(list.groups[g].pairs[p].header2.strText7, pair.header2.strText7);
            EXPECT_EQ(p, pair.iValue21);
            EXPECT_EQ(p % 2 == 1, pair.bFlag20);
            EXPECT_EQ(list.groups[g].pairs[p].uiRaw16, pair.uiRaw16);
        }
    }
}

TEST(UpdateRecords, CountBeyondTheElementsReadsZeroFilledElements) {
    VELK_DataHandleWrapper parent(kParentId);
    Rec entries(velk_client::kRecordUpdateEntryList);
    entries.U(kItemElementCount, 3);
    for (int32_t e = 0; e < 2; ++e) {
        Rec entry(velk_client::kRecordUpdateEntry);
        entry.Child(Header(e)).U(26, 26).I(29, 29).I(27, 27).I(28, 28 + e);
        entries.Child(entry);
    }
    entries.Into(parent);
    UpdateEntryList list;
    list.entries.resize(9); // whatever the host's record held goes
    CUpdateRecordReader().Read(parent, list);
    ASSERT_EQ(3u, list.entries.size());
    EXPECT_EQ(28, list.entries[0].iValue28);
    EXPECT_EQ(29, list.entries[1].iValue28);
    EXPECT_EQ(2, list.entries[1].header.iValue1);
    EXPECT_EQ(26u, list.entries[1].uiValue26);
    EXPECT_EQ(0, list.entries[2].iValue28);
    EXPECT_EQ(0u, list.entries[2].uiValue26);
    EXPECT_TRUE(list.entries[2].header.strText7.empty());
}

TEST(UpdateRecords, ElementsBeyondTheCountAreNotRead) {
    VELK_DataHandleWrapper parent(kParentId);
    Rec entries(velk_client::kRecordUpdateEntryList);
    entries.U(kItemElementCount, 1);
    entries.Child(Rec(velk_client::kRecordUpdateEntry).U(26, 1));
    entries.Child(Rec(velk_client::kRecordUpdateEntry).U(26, 2));
    entries.Into(parent);
    UpdateEntryList list;
    CUpdateRecordReader().Read(parent, list);
    ASSERT_EQ(1u, list.entries.size());
    EXPECT_EQ(1u, list.entries[0].uiValue26);
}

TEST(UpdateRecords, PairWithOneHeaderFillsTheFirst) {
    VELK_DataHandleWrapper parent(kParentId);
    Rec detail(velk_client::kRecordUpdateDetailPair);
    detail.Child(Header(40)).I(13, 13);
    detail.W().Put(9, VELK_WTEXT("nine"));
    detail.Into(parent);
    UpdateDetailPair pair;
    pair.header2.iValue1 = 99;
    CUpdateRecordReader().Read(parent, pair);
    EXPECT_EQ(41, pair.header1.iValue1);
    EXPECT_EQ(46, pair.header1.iValue6);
    EXPECT_EQ(VELK_WString(VELK_WTEXT("hdr")), pair.header1.strText7);
    EXPECT_EQ(0, pair.header2.iValue1);
    EXPECT_TRUE(pair.header2.strText7.empty());
    EXPECT_EQ(13, pair.iValue13);
    EXPECT_EQ(VELK_WString(VELK_WTEXT("nine")), pair.strText9);
}

TEST(UpdateRecords, NonZeroFlagReadsTrueAndIsWrittenAsOne) {
    VELK_DataHandleWrapper parent(kParentId);
    Rec(velk_client::kRecordUpdateItemPair).I(20, -7).Into(parent);
    UpdateItemPair pair;
    CUpdateRecordReader().Read(parent, pair);
    EXPECT_TRUE(pair.bFlag20);

    VELK_DataHandleWrapper out(kParentId);
    ASSERT_EQ(VELK_MSG_OK, WriteUpdateRecord(out, pair));
    VELK_DataHandleWrapper written;
    ASSERT_GE(out.ReadNext(velk_client::kRecordUpdateItemPair, written), 0);
    int32_t flag = 0;
    uint32_t type = 0;
    ASSERT_GE(VELK_Msg_GetTypeAt(written.Handle(), 20, 0, &type), 0);
    EXPECT_EQ(static_cast<uint32_t>(VELK_MSG_TYPE_INT32), type);
    written.Get(20, flag);
    EXPECT_EQ(1, flag);
}

TEST(UpdateRecords, EightByteValueSurvivesByteForByte) {
    const uint8_t bytes[8] = {0x01, 0x00, 0xFF, 0x80, 0x7F, 0x00, 0x00, 0xFE};
    VELK_DataHandleWrapper parent(kParentId);
    Rec pairRecord(velk_client::kRecordUpdateItemPair);
    pairRecord.W().Put(16, std::span<const uint8_t>(bytes));
    pairRecord.Into(parent);
    UpdateItemPair pair;
    CUpdateRecordReader().Read(parent, pair);

    VELK_DataHandleWrapper out(kParentId);
    ASSERT_EQ(VELK_MSG_OK, WriteUpdateRecord(out, pair));
    VELK_DataHandleWrapper written;
    ASSERT_GE(out.ReadNext(velk_client::kRecordUpdateItemPair, written), 0);
    uint8_t back[16] = {};
    uint32_t length = 0;
    ASSERT_GE(VELK_Msg_GetBinaryAt(written.Handle(), 16, 0, back, sizeof back, &length), 0);
    ASSERT_EQ(8u, length);
    EXPECT_EQ(0, std::memcmp(bytes, back, 8));
}

// Lies that a hostile report may tell; each reads as far as it is sound.
struct HostileCase {
    const char* name;
    void (*build)(VELK_DataHandleWrapper& parent);
    size_t groups;   // the list's groups after the read
    size_t pairs;    // pairs over all groups
    int32_t header1; // the list header's first value
};

void HugeCount(VELK_DataHandleWrapper& parent) {
    Rec(velk_client::kRecordUpdateItemList).U(kItemElementCount, 0x80000000u).Into(parent);
}
// Many groups, each claiming far more pairs than it holds: the zero-filled elements are bounded
// over the whole tree, not per list.
void HugeCountInEveryGroup(VELK_DataHandleWrapper& parent) {
    Rec list(velk_client::kRecordUpdateItemList);
    list.U(kItemElementCount, 64);
    for (int g = 0; g < 64; ++g) {
        list.Child(Rec(velk_client::kRecordUpdateItemGroup).U(kItemElementCount, 0xFFFFFFFFu));
    }
    list.Into(parent);
}
void WrongRecordIds(VELK_DataHandleWrapper& parent) {
    Rec list(velk_client::kRecordUpdateItemList);
    list.Child(Rec(velk_client::kRecordUpdateDetailPair).I(1, 5)); // not a header
    list.U(kItemElementCount, 2);
    list.Child(Rec(velk_client::kRecordUpdateEntry).U(kItemElementCount, 3)); // not a group
    list.Into(parent);
}
void WrongTypes(VELK_DataHandleWrapper& parent) {
    Rec header(velk_client::kRecordUpdateItemHeader);
    header.U(1, 9); // a uint32 where an int32 belongs
    Rec list(velk_client::kRecordUpdateItemList);
    list.Child(header);
    list.I(kItemElementCount, -1);                  // an int32 count
    list.U(velk_client::kRecordUpdateItemGroup, 3); // a number where a group belongs
    list.Into(parent);
}
void ListUnderAnotherId(VELK_DataHandleWrapper& parent) {
    Rec(velk_client::kRecordUpdateDetailList).Child(Header(0)).U(kItemElementCount, 1).Into(parent);
}

class HostileReports : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileReports, ReadAsFarAsSound) {
    VELK_DataHandleWrapper parent(kParentId);
    GetParam().build(parent);
    UpdateItemList list;
    CUpdateRecordReader().Read(parent, list);
    EXPECT_EQ(GetParam().groups, list.groups.size());
    size_t pairs = 0;
    for (const UpdateItemGroup& group : list.groups) {
        pairs += group.pairs.size();
    }
    EXPECT_EQ(GetParam().pairs, pairs);
    EXPECT_EQ(GetParam().header1, list.header.iValue1);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRecords, HostileReports,
    ::testing::Values(
        HostileCase{"CountOfTwoToThe31WithoutElements", HugeCount, kMaxZeroFilledElements, 0, 0},
        HostileCase{"HugeCountsInEveryGroup", HugeCountInEveryGroup, 64, kMaxZeroFilledElements, 0},
        HostileCase{"RecordsOfTheWrongId", WrongRecordIds, 2, 0, 0},
        HostileCase{"ItemsOfTheWrongType", WrongTypes, 0, 0, 0},
        HostileCase{"AnotherListsRecord", ListUnderAnotherId, 0, 0, 0}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(UpdateRecords, OtherRecordsReadTheirMembers) {
    VELK_DataHandleWrapper parent(kParentId);
    Rec(velk_client::kRecordUpdateValuePair).U(22, 0xFFFFFFFFu).U(23, 23).Into(parent);
    Rec group(velk_client::kRecordUpdateDetailGroup);
    group.Child(Header(10)).I(13, -13).U(kItemElementCount, 1);
    group.Child(Rec(velk_client::kRecordUpdateDetailPair).Child(Header(1)).Child(Header(2)));
    Rec(velk_client::kRecordUpdateDetailList)
        .Child(Header(0))
        .U(kItemElementCount, 1)
        .Child(group)
        .Into(parent);

    CUpdateRecordReader reader;
    UpdateValuePair values;
    reader.Read(parent, values);
    EXPECT_EQ(0xFFFFFFFFu, values.uiValue22);
    EXPECT_EQ(23u, values.uiValue23);
    UpdateDetailList details;
    reader.Read(parent, details);
    EXPECT_EQ(1, details.header.iValue1);
    ASSERT_EQ(1u, details.groups.size());
    EXPECT_EQ(11, details.groups[0].header.iValue1);
    EXPECT_EQ(-13, details.groups[0].iValue13);
    ASSERT_EQ(1u, details.groups[0].pairs.size());
    EXPECT_EQ(2, details.groups[0].pairs[0].header1.iValue1);
    EXPECT_EQ(3, details.groups[0].pairs[0].header2.iValue1);
    // The parent's cursor has passed the one list it held.
    UpdateDetailList again;
    again.header.iValue1 = 5;
    reader.Read(parent, again);
    EXPECT_EQ(0, again.header.iValue1);
    EXPECT_TRUE(again.groups.empty());
}

} // namespace
