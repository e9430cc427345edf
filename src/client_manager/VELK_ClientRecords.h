// VELK_ClientRecords.h - the records that the host's structures travel in, and the request
// record that carries one of them to the master.
//
// Writers lay a host structure into a record; readers fill a host structure from one and
// leave what the record lacks as the caller preset it, unless a comment says otherwise. Local
// members of the host's structures never travel.
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"

#include <VELK_ClientLibrary.h>

#include <cstdint>
#include <string_view>

namespace velk_client {

// Own name IDs of the records.
inline constexpr uint32_t kRecordProduct = 0x10001;
inline constexpr uint32_t kRecordRegistration = 0x10002;
inline constexpr uint32_t kRecordNumbers = 0x10003;
inline constexpr uint32_t kRecordCommand = 0x10005;
inline constexpr uint32_t kRecordContext = 0x1000A;

// Items of the product record and its number triple.
inline constexpr uint32_t kItemProductName = 0x20640; // wide text
inline constexpr uint32_t kItemProductId = 0x20641;   // uint32
inline constexpr uint32_t kItemNumber0 = 0x20899;     // uint32, in the number triple
inline constexpr uint32_t kItemNumber1 = 0x2089A;
inline constexpr uint32_t kItemNumber2 = 0x2089B;
// Items of the registration record.
inline constexpr uint32_t kItemRegistrationKey = 0x2076D;  // narrow text
inline constexpr uint32_t kItemClientSessionKey = 0x2076E; // narrow text
// Item of the context record: its key, under the name ID that a command gives its tracking ID.
inline constexpr uint32_t kItemContextKey = kItemTrackingId;

// The text of a key field up to its NUL, never more than the 36 characters the field holds.
std::string_view KeyText(const char (&szField)[VELK_KEY_SIZE]);

// Puts the product's own items into `product`, a record of ID kRecordProduct: its ID, its
// name and the nested number triple. Requests may add items behind them.
void PutProductItems(const ProductInfo& info, VELK_DataHandleWrapper& product);
// Puts the registration's items into `record`, a record of ID kRecordRegistration: both keys
// and the nested product record.
void PutRegistrationItems(const RegistrationInfo& registration, VELK_DataHandleWrapper& record);
// Puts the context's items into `record`, a record of ID kRecordContext: its key and the
// nested registration record.
void PutContextItems(const ClientContext& context, VELK_DataHandleWrapper& record);
// Nests a context record of `context` into parent.
void PutContextRecord(const ClientContext& context, VELK_DataHandleWrapper& parent);

// Reads the registration record nested in `parent` (the first of its kind) into out: both keys
// are replaced (empty when the record or a key is missing); productId, productName and the
// numbers come from the nested product record where it has them; the local members are kept.
void ReadRegistrationRecord(const VELK_DataHandleWrapper& parent, RegistrationInfo& out);
// Reads `record`, a context record, into out, which is zero-filled first: its key and, from
// the nested registration record, both keys and the product. Local members stay zero.
void ReadContextRecord(const VELK_DataHandleWrapper& record, ClientContext& out);

// Writes into `request` (a record of ID kRecordRequest) the envelope of one request under the
// common header: rpcName as the sender (up to its first NUL, at most 36 bytes), bodyId, and
// the body record.
void WriteRequest(const char* rpcName, uint32_t bodyId, const VELK_DataHandleWrapper& body,
                  VELK_DataHandleWrapper& request);

} // namespace velk_client
