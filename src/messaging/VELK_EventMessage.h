// VELK_EventMessage.h - the record in which an event travels: written by a sender of events,
// read by the receiver of a delivery.
//
// The record (own name ID 0x10009) holds, in this order: its version; the header (version,
// event ID, a header value); the name ID of the event's data and the data nested under it; two
// endpoint slots, both under one name ID and told apart by their order; the event value; the
// event text. Items that share a name ID are read by their place in that order, so the k-th
// record of a name ID is the k-th one written; the event's data may have any name ID, that of
// one of the event's own items included.
#pragma once

#include "messaging/VELK_DataHandleWrapper.h"

#include <VELK_ClientLibrary.h>

#include <cstdint>

namespace velk_client {

inline constexpr uint32_t kRecordEvent = 0x10009;        // the event record
inline constexpr uint32_t kRecordEventHeader = 0x10008;  // nested: version, ID, header value
inline constexpr uint32_t kRecordEndpoint = 0x101F6;     // nested twice: slot 1, then slot 2
inline constexpr uint32_t kRecordIdentity = 0x101F7;     // in an endpoint
inline constexpr uint32_t kRecordIdentityPair = 0x101F5; // in an identity
inline constexpr uint32_t kItemVersion = 0x20001;        // uint32 first item of every record
inline constexpr uint32_t kItemEventId = 0x2070E;        // uint32, in the header
inline constexpr uint32_t kItemHeaderValue = 0x201F5;    // uint32, in the header
inline constexpr uint32_t kItemEventDataId = 0x20648;    // uint32: name ID of the event data
inline constexpr uint32_t kItemEndpointKind = 0x207D0;   // uint32
inline constexpr uint32_t kItemIdentityA = 0x207D1;      // uint32, in the pair
inline constexpr uint32_t kItemIdentityB = 0x207D2;      // uint32, in the pair
inline constexpr uint32_t kItemIdentityValue = 0x207D5;  // uint32
inline constexpr uint32_t kItemEndpointName = 0x20643;   // text, the whole 37-byte field
inline constexpr uint32_t kItemIdentityData = 0x20ACB;   // the name ID identity data is read at
inline constexpr uint32_t kItemEventValue = 1;           // int32
inline constexpr uint32_t kItemEventText = 2;            // text

// Fills `message`, a record of own name ID kRecordEvent, with the event: ID, value, text and
// data of `event` (its uiHeaderVersion is not read), the header's version and value, and the
// two slots (null: an empty slot, all zero). The data handles stay the caller's.
void WriteEventMessage(VELK_DataHandleWrapper& message, const EventRecord& event,
                       uint32_t uiHeaderVersion, uint32_t uiHeaderValue, const EventEndpoint* slot1,
                       const EventEndpoint* slot2);

// An event read back. It owns the data handles it decoded; record.pEventData and the slots'
// pIdentityData name them (zero-filled when missing) and die with this object.
struct DecodedEvent {
    EventRecord record{};       // uiHeaderVersion stays 0
    uint32_t uiHeaderValue = 0; // read, for those who want it
    EventEndpoint slots[2]{};

    VELK_DataHandleWrapper eventData;       // owner of record.pEventData
    VELK_DataHandleWrapper identityData[2]; // owners of the slots' pIdentityData
};

// Reads the event record `message` (its own name ID kRecordEvent), or the first one nested in
// it when it is another record. Its read cursors are neither used nor moved. What is missing
// stays zero: no record at all leaves the whole event zero.
void ReadEventMessage(const VELK_DataHandleWrapper& message, DecodedEvent& out);

} // namespace velk_client
