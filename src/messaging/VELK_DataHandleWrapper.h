// VELK_DataHandleWrapper.h - the owner of one data handle, with typed accessors and the read
// cursors of sequential reads, and the decoder of the master's command results.
//
// A record is a data handle whose own name ID says what it is; it holds typed items under
// name IDs and other records nested in it. A name ID means something only within its record.
//
// Reading never reports a missing item: a get leaves its output as the caller preset it
// (unless its line says otherwise), so callers preset every output before decoding. Results of
// the message-buffer library are returned but callers use them only where a comment says so.
//
// A wrapper belongs to one thread at a time. Two wrappers that share one record are used one
// after the other, never at once.
#pragma once

#include <VELK_ClientLibrary.h>
#include <VELK_Msg.h>
#include <VELK_OS.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#if defined(VELK_CLIENT_TEST_SEAMS)
#include <atomic>
#endif

namespace velk_client {

// Name IDs of the items shared by every request and by replies that carry a command result.
inline constexpr uint32_t kRecordRequest = 0x1000B;  // the request record
inline constexpr uint32_t kItemSenderName = 0x20643; // narrow text: the sender's name
inline constexpr uint32_t kItemBodyId = 0x20709;     // uint32: name ID of the request's body
inline constexpr uint32_t kItemResultCode = 0x20708; // int32: the master's result code
inline constexpr uint32_t kItemReportId = 0x20709;   // int32: name ID of the report
inline constexpr uint32_t kItemTrackingId = 0x207D3; // narrow text: tracking ID or key

// Texts up to this many units are read through a buffer on the stack; longer ones take one
// allocation. Most texts of the platform are keys and names far below it.
inline constexpr uint32_t kLocalTextUnits = 1024;

#if defined(VELK_CLIENT_TEST_SEAMS)
namespace test_seams {
// Makes the buffer allocation of every long text read fail while set.
extern std::atomic<bool> g_bFailTextAllocation;
} // namespace test_seams
#endif

} // namespace velk_client

class VELK_DataHandleWrapper {
public:
    // An anonymous empty record.
    VELK_DataHandleWrapper();
    // An empty record of that own name ID.
    explicit VELK_DataHandleWrapper(uint32_t uiNameID);
    // A second handle of hSource's record (no copy); hSource stays its owner's.
    explicit VELK_DataHandleWrapper(VELK_DataHandle hSource);
    VELK_DataHandleWrapper(const VELK_DataHandleWrapper&) = delete;
    VELK_DataHandleWrapper& operator=(const VELK_DataHandleWrapper&) = delete;
    // Destroys the wrapper's handle; the record goes with its last handle.
    virtual ~VELK_DataHandleWrapper();

    // The wrapper's handle itself, no new reference: valid while the wrapper lives. Filling it
    // (an IPC read, a share) replaces the wrapper's record.
    VELK_DataHandle Handle() const { return m_hData; }
    // An independent copy of the record into *pOut, which the caller then owns.
    int32_t Duplicate(VELK_DataHandle* pOut) const;
    // The record's own name ID; 0 when it cannot be had.
    uint32_t NameID() const;
    // The number of items under uiNameID; 0 when there are none.
    uint32_t CountOf(uint32_t uiNameID) const;

    // Appending one item; the argument's type decides the item's.
    int32_t Put(uint32_t uiNameID, uint32_t uiValue);
    int32_t Put(uint32_t uiNameID, int32_t iValue);
    int32_t Put(uint32_t uiNameID, bool bValue); // an int32 item, 1 or 0
    // A binary item of the value's 8 bytes in memory order.
    int32_t Put(uint32_t uiNameID, uint64_t uiValue);
    // Narrow texts: the bytes before the NUL, no NUL written; a null pointer is empty.
    int32_t Put(uint32_t uiNameID, const char* szText);
    int32_t Put(uint32_t uiNameID, std::string_view strText);
    // Wide texts in UTF-16 units, no NUL written; a null pointer is empty.
    int32_t Put(uint32_t uiNameID, const VELK_WCHAR* szText);
    int32_t Put(uint32_t uiNameID, std::basic_string_view<VELK_WCHAR> strText);
    // A binary item; nothing is written for an empty sequence, which gives 0xE0FF0001.
    int32_t Put(uint32_t uiNameID, std::span<const uint8_t> bytes);
    // Nests a copy of the record under its own name ID; the caller keeps its handle.
    int32_t Put(const VELK_DataHandleWrapper& child);
    int32_t Put(VELK_DataHandle hChild);

    // Reading the item at index 0; the read cursors are neither used nor moved.
    int32_t Get(uint32_t uiNameID, uint32_t& uiOut) const; // out unchanged when missing
    int32_t Get(uint32_t uiNameID, int32_t& iOut) const;   // out unchanged when missing
    int32_t Get(uint32_t uiNameID, bool& bOut) const;      // false when missing
    int32_t Get(uint32_t uiNameID, uint64_t& uiOut) const; // 0 when missing
    // Texts of any length, into an object that is cleared first. 0xE0190016, with the text
    // empty, when a long text's buffer cannot be had; otherwise the last library result.
    int32_t Get(uint32_t uiNameID, std::string& strOut) const;
    int32_t Get(uint32_t uiNameID, velk::os::WString& strOut) const;
    // The nested record into hTarget (created or zero-filled beforehand; the caller destroys
    // it); a missing record leaves hTarget as it was.
    int32_t Get(uint32_t uiNameID, VELK_DataHandle& hTarget) const;

    // Texts into fixed fields, cut so that the last element stays NUL; the result is the text
    // read's. A key is zeroed whole first, so that a missing or shorter text leaves no earlier
    // key's bytes behind, and keeps at most 36 characters; a product name keeps at most 127
    // units, and the units behind its terminator are left as they were.
    int32_t GetText(uint32_t uiNameID, char (&szField)[VELK_KEY_SIZE]) const;
    int32_t GetText(uint32_t uiNameID, VELK_WCHAR (&szField)[VELK_PRODUCT_NAME_SIZE]) const;

    // Reads the next nested record of uiNameID into target: the k-th call for a name ID gets
    // the k-th record. The cursor moves only when the read succeeds (a result that is not
    // negative); the result is the library's.
    int32_t ReadNext(uint32_t uiNameID, VELK_DataHandleWrapper& target);

private:
    VELK_DataHandle m_hData;
    std::map<uint32_t, uint32_t> m_mapReadIndex; // name ID -> index of the next record to read
};

namespace velk_client {

// Decodes a reply that carries a command result: the tracking ID (cut to 36 characters), the
// result code, the report ID and, under that ID, the report. result.pReport must be
// zero-filled: it stays so when the reply holds no report, and otherwise receives a handle that
// the caller owns. pUserData is not touched.
void ReadCommandResult(const VELK_DataHandleWrapper& reply, CommandResult& result);

} // namespace velk_client
