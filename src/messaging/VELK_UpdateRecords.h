// VELK_UpdateRecords.h - the records that update events carry, read from and written into data
// handles.
//
// On the wire every record is one nested record whose own name ID is the record's ID. It holds
// the version (uint32 0 under 0x20001), then its members: a header as the next nested
// UpdateItemHeader, a list as its element count (uint32 under name ID 10) followed by the
// elements as nested records in list order, and every other member as one item of its own name
// ID (VELK_ClientLibraryUpdate.hpp names them).
//
// Reading never fails: a record that is missing stays zero-filled, and so does a member whose
// item is missing or of another type. A list ends with as many elements as its count says,
// the missing ones zero-filled, within one bound: see kMaxZeroFilledElements.
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"

#include <VELK_ClientLibraryUpdate.hpp>

#include <cstddef>
#include <cstdint>

namespace velk_client {

// Own name IDs of the records.
inline constexpr uint32_t kRecordUpdateItemHeader = 0x100B9;
inline constexpr uint32_t kRecordUpdateItemPair = 0x100B1;
inline constexpr uint32_t kRecordUpdateItemGroup = 0x100B3;
inline constexpr uint32_t kRecordUpdateItemList = 0x100B4;
inline constexpr uint32_t kRecordUpdateDetailPair = 0x1001B;
inline constexpr uint32_t kRecordUpdateDetailGroup = 0x1001C;
inline constexpr uint32_t kRecordUpdateDetailList = 0x1001E;
inline constexpr uint32_t kRecordUpdateEntry = 0x1009C;
inline constexpr uint32_t kRecordUpdateEntryList = 0x1009D;
inline constexpr uint32_t kRecordUpdateValuePair = 0x1009A;

// Items every record or list carries.
inline constexpr uint32_t kItemRecordVersion = 0x20001; // uint32, written as 0, ignored
inline constexpr uint32_t kItemElementCount = 10;       // uint32, before a list's elements

// The most elements that one read adds without an item behind them, over all the lists of
// the record tree together. A sender that counts more elements than it writes gets them
// zero-filled, as an element that is missing reads; but a count is only a number, and a
// report of a few bytes may claim 2^32 elements in each of thousands of lists. Elements that
// are on the wire are always read: they are bounded by the wire form's own limits.
inline constexpr size_t kMaxZeroFilledElements = 4096;

// Reads records from their parent: each Read takes the next nested record of the type's ID
// with the parent's read cursor, and fills `out`, which is zero-filled first. One reader
// serves one record tree, so that the bound on zero-filled elements holds for all its lists.
// Throws std::bad_alloc when memory runs out; the records then hold what was read so far.
class CUpdateRecordReader {
public:
    void Read(VELK_DataHandleWrapper& parent, UpdateItemHeader& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateItemPair& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateItemGroup& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateItemList& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateDetailPair& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateDetailGroup& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateDetailList& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateEntry& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateEntryList& out);
    void Read(VELK_DataHandleWrapper& parent, UpdateValuePair& out);

private:
    // The list member of `record`: its count, then the elements.
    template <typename Element>
    void ReadList(VELK_DataHandleWrapper& record, std::vector<Element>& list);

    size_t m_uiZeroFilledLeft = kMaxZeroFilledElements;
};

// Writers of the records that go back to the master: each appends the record to parent as one
// nested record. The result is the last failure of the message-buffer library, or
// VELK_MSG_OK; a failed write leaves parent without the record.
int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemHeader& record);
int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemPair& record);
int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemGroup& record);
int32_t WriteUpdateRecord(VELK_DataHandleWrapper& parent, const UpdateItemList& record);

} // namespace velk_client
