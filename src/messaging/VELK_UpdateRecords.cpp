#include "messaging/VELK_UpdateRecords.h"

#include <VELK_Msg.h>

#include <algorithm>
#include <limits>

namespace velk_client {
namespace {

// Items of the header.
constexpr uint32_t kItemHeader1 = 1;
constexpr uint32_t kItemHeader2 = 2;
constexpr uint32_t kItemHeader3 = 3;
constexpr uint32_t kItemHeader4 = 4;
constexpr uint32_t kItemHeader5 = 5;
constexpr uint32_t kItemHeader6 = 6;
constexpr uint32_t kItemHeaderText = 7;
// Items of the pair records.
constexpr uint32_t kItemPairRaw = 16;  // binary, exactly 8 bytes
constexpr uint32_t kItemPairFlag = 20; // int32 0 or 1
constexpr uint32_t kItemPair21 = 21;
constexpr uint32_t kItemPair24 = 24;
constexpr uint32_t kItemDetailText = 9;
constexpr uint32_t kItemDetail13 = 13;
// Items of the entry and the value pair.
constexpr uint32_t kItemEntry26 = 26;
constexpr uint32_t kItemEntry27 = 27;
constexpr uint32_t kItemEntry28 = 28;
constexpr uint32_t kItemEntry29 = 29;
constexpr uint32_t kItemValue22 = 22;
constexpr uint32_t kItemValue23 = 23;

// The element record's own name ID, for the list readers.
constexpr uint32_t RecordIdOf(const UpdateItemPair*) {
    return kRecordUpdateItemPair;
}
constexpr uint32_t RecordIdOf(const UpdateItemGroup*) {
    return kRecordUpdateItemGroup;
}
constexpr uint32_t RecordIdOf(const UpdateDetailPair*) {
    return kRecordUpdateDetailPair;
}
constexpr uint32_t RecordIdOf(const UpdateDetailGroup*) {
    return kRecordUpdateDetailGroup;
}
constexpr uint32_t RecordIdOf(const UpdateEntry*) {
    return kRecordUpdateEntry;
}

// The next record of nameId from parent into record; false, with parent's cursor unmoved,
// when there is none. The version item carries nothing and is not read.
bool Open(VELK_DataHandleWrapper& parent, uint32_t nameId, VELK_DataHandleWrapper& record) {
    return parent.ReadNext(nameId, record) >= 0;
}

// The record's members are appended to `record` and the record to its parent once it is
// whole, so that a failure leaves the parent as it was. Remembers the first failure.
class CRecordWriter {
public:
    explicit CRecordWriter(uint32_t nameId) : m_record(nameId) {
        Check(m_record.Put(kItemRecordVersion, uint32_t{0}));
    }
    void Check(int32_t result) {
        if (result < 0 && m_result >= 0) {
            m_result = result;
        }
    }
    template <typename Value>
    void Put(uint32_t nameId, Value value) {
        Check(m_record.Put(nameId, value));
    }
    template <typename Element>
    void PutList(const std::vector<Element>& list) {
        if (list.size() > std::numeric_limits<uint32_t>::max()) {
            Check(VELK_MSG_E_LIMIT);
            return;
        }
        Put(kItemElementCount, static_cast<uint32_t>(list.size()));
        for (const Element& element : list) {
            Check(WriteUpdateRecord(m_record, element));
        }
    }
    VELK_DataHandleWrapper& Record() { return m_record; }
    int32_t AppendTo(VELK_DataHandleWrapper& parent) {
        if (m_result >= 0) {
            Check(parent.Put(m_record));
        }
        return m_result;
    }

private:
    VELK_DataHandleWrapper m_record;
    int32_t m_result = VELK_MSG_OK;
};

} // namespace

template <typename Element>
void CUpdateRecordReader::ReadList(VELK_DataHandleWrapper& record, std::vector<Element>& list) {
    uint32_t count = 0;
    record.Get(kItemElementCount, count);
    // Only elements that are there make the list grow one by one: a count is not trusted for
    // a reservation. Once one is missing so are all after it (the cursor stands still).
    const uint32_t recordId = RecordIdOf(static_cast<const Element*>(nullptr));
    while (list.size() < count && record.CountOf(recordId) > list.size()) {
        Element& element = list.emplace_back();
        Read(record, element);
    }
    const size_t missing = std::min<size_t>(count - list.size(), m_uiZeroFilledLeft);
    m_uiZeroFilledLeft -= missing;
    list.resize(list.size() + missing);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateItemHeader& out) {
    out = UpdateItemHeader{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateItemHeader, r)) {
        return;
    }
    r.Get(kItemHeader1, out.iValue1);
    r.Get(kItemHeader2, out.iValue2);
    r.Get(kItemHeaderText, out.strText7);
    r.Get(kItemHeader3, out.iValue3);
    r.Get(kItemHeader6, out.iValue6);
    r.Get(kItemHeader4, out.iValue4);
    r.Get(kItemHeader5, out.iValue5);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateItemPair& out) {
    out = UpdateItemPair{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateItemPair, r)) {
        return;
    }
    Read(r, out.header1);
    Read(r, out.header2);
    r.Get(kItemPair21, out.iValue21);
    r.Get(kItemPair24, out.iValue24);
    r.Get(kItemPairFlag, out.bFlag20);
    r.Get(kItemPairRaw, out.uiRaw16);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateItemGroup& out) {
    out = UpdateItemGroup{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateItemGroup, r)) {
        return;
    }
    Read(r, out.header);
    ReadList(r, out.pairs);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateItemList& out) {
    out = UpdateItemList{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateItemList, r)) {
        return;
    }
    Read(r, out.header);
    ReadList(r, out.groups);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateDetailPair& out) {
    out = UpdateDetailPair{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateDetailPair, r)) {
        return;
    }
    Read(r, out.header1);
    Read(r, out.header2);
    r.Get(kItemDetail13, out.iValue13);
    r.Get(kItemDetailText, out.strText9);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateDetailGroup& out) {
    out = UpdateDetailGroup{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateDetailGroup, r)) {
        return;
    }
    Read(r, out.header);
    r.Get(kItemDetail13, out.iValue13);
    ReadList(r, out.pairs);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateDetailList& out) {
    out = UpdateDetailList{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateDetailList, r)) {
        return;
    }
    Read(r, out.header);
    ReadList(r, out.groups);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateEntry& out) {
    out = UpdateEntry{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateEntry, r)) {
        return;
    }
    Read(r, out.header);
    r.Get(kItemEntry26, out.uiValue26);
    r.Get(kItemEntry29, out.iValue29);
    r.Get(kItemEntry27, out.iValue27);
    r.Get(kItemEntry28, out.iValue28);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateEntryList& out) {
    out = UpdateEntryList{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateEntryList, r)) {
        return;
    }
    ReadList(r, out.entries);
}

void CUpdateRecordReader::Read(VELK_DataHandleWrapper& parent, UpdateValuePair& out) {
    out = UpdateValuePair{};
    VELK_DataHandleWrapper r;
    if (!Open(parent, kRecordUpdateValuePair, r)) {
        return;
    }
    r.Get(kItemValue22, out.uiValue22);
    r.Get(kItemValue23, out.uiValue23);
}

int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemHeader& record) {
    CRecordWriter w(kRecordUpdateItemHeader);
    w.Put(kItemHeader1, record.iValue1);
    w.Put(kItemHeader2, record.iValue2);
    w.Put(kItemHeader3, record.iValue3);
    w.Put(kItemHeader4, record.iValue4);
    w.Put(kItemHeader5, record.iValue5);
    w.Put(kItemHeader6, record.iValue6);
    w.Put(kItemHeaderText, std::basic_string_view<VELK_WCHAR>(record.strText7));
    return w.AppendTo(parent);
}

int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemPair& record) {
    CRecordWriter w(kRecordUpdateItemPair);
    w.Check(WriteUpdateRecord(w.Record(), record.header1));
    w.Check(WriteUpdateRecord(w.Record(), record.header2));
    w.Put(kItemPairFlag, record.bFlag20);
    w.Put(kItemPairRaw, record.uiRaw16);
    w.Put(kItemPair24, record.iValue24);
    w.Put(kItemPair21, record.iValue21);
    return w.AppendTo(parent);
}

int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemGroup& record) {
    CRecordWriter w(kRecordUpdateItemGroup);
    w.Check(WriteUpdateRecord(w.Record(), record.header));
    w.PutList(record.pairs);
    return w.AppendTo(parent);
}

int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemList& record) {
    CRecordWriter w(kRecordUpdateItemList);
    w.Check(WriteUpdateRecord(w.Record(), record.header));
    w.PutList(record.groups);
    return w.AppendTo(parent);
}

} // namespace velk_client
