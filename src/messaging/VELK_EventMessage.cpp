/*
 * Writes an event as a tree of nested records and reads such a tree back. The writer fills each
 * record in a local wrapper and nests it in its parent, while the reader descends with ReadNext,
 * so the order of records sharing a name ID is part of the format and both sides must keep to it.
 * Values the reader does not find mostly stay as the output structure had them. Wrappers inside
 * the decoded event own the data handles, and its plain structures only refer to them.
 */
#include "messaging/VELK_EventMessage.h"

#include <cstring>
#include <string_view>

namespace velk_client {
namespace {

// Goes into the event, endpoint, identity and pair records; the event header carries the version
// its caller passes instead.
constexpr uint32_t kRecordVersion = 0;

void WriteEndpoint(VELK_DataHandleWrapper& parent, const EventEndpoint* endpoint) {
    // A null endpoint is still written, as zeros. If slot 1 were left out, the reader would take
    // slot 2 for it.
    const EventEndpoint empty{};
    const EventEndpoint& e = endpoint != nullptr ? *endpoint : empty;
    // Nesting copies a record as it is at that moment, so each one is completed before it goes
    // into its parent: pair, identity, slot, event.
    VELK_DataHandleWrapper pair(kRecordIdentityPair);
    pair.Put(kItemVersion, kRecordVersion);
    pair.Put(kItemIdentityA, e.identity.uiIdentityA);
    pair.Put(kItemIdentityB, e.identity.uiIdentityB);

    VELK_DataHandleWrapper identity(kRecordIdentity);
    identity.Put(kItemVersion, kRecordVersion);
    identity.Put(pair);
    identity.Put(kItemIdentityValue, e.identity.uiIdentityValue);
    // The whole field travels, NUL and what follows it included.
    identity.Put(kItemEndpointName,
                 std::string_view(e.identity.szEndpointName, sizeof e.identity.szEndpointName));
    identity.Put(e.identity.pIdentityData); // nothing when the slot has no data

    VELK_DataHandleWrapper slot(kRecordEndpoint);
    slot.Put(kItemVersion, kRecordVersion);
    slot.Put(kItemEndpointKind, e.uiEndpointKind);
    slot.Put(identity);
    parent.Put(slot);
}

// Reads the next endpoint of `event` into `slot`; its identity data goes to `data`.
void ReadEndpoint(VELK_DataHandleWrapper& event, EventEndpoint& slot,
                  VELK_DataHandleWrapper& data) {
    VELK_DataHandleWrapper endpoint;
    if (event.ReadNext(kRecordEndpoint, endpoint) < 0) {
        return;
    }
    endpoint.Get(kItemEndpointKind, slot.uiEndpointKind);
    VELK_DataHandleWrapper identity;
    if (endpoint.ReadNext(kRecordIdentity, identity) < 0) {
        return;
    }
    VELK_DataHandleWrapper pair;
    // A missing pair does not end the read, since the identity's value, name and data do not
    // depend on it.
    if (identity.ReadNext(kRecordIdentityPair, pair) >= 0) {
        pair.Get(kItemIdentityA, slot.identity.uiIdentityA);
        pair.Get(kItemIdentityB, slot.identity.uiIdentityB);
    }
    identity.Get(kItemIdentityValue, slot.identity.uiIdentityValue);
    identity.GetText(kItemEndpointName, slot.identity.szEndpointName);
    // The writer nests this data under its own name ID, so it is found here only when that ID is
    // kItemIdentityData.
    if (identity.ReadNext(kItemIdentityData, data) >= 0) {
        slot.identity.pIdentityData = data.Handle();
    }
}

} // namespace

void WriteEventMessage(VELK_DataHandleWrapper& message, const EventRecord& event,
                       uint32_t uiHeaderVersion, uint32_t uiHeaderValue, const EventEndpoint* slot1,
                       const EventEndpoint* slot2) {
    message.Put(kItemVersion, kRecordVersion);
    {
        VELK_DataHandleWrapper header(kRecordEventHeader);
        header.Put(kItemVersion, uiHeaderVersion);
        header.Put(kItemEventId, event.uiEventID);
        header.Put(kItemHeaderValue, uiHeaderValue);
        message.Put(header);
    }
    // The data's name ID varies from event to event, so it travels as an item of its own; the
    // reader needs it to ask for the nested record.
    uint32_t dataId = 0;
    VELK_Msg_GetNameID(event.pEventData, &dataId); // stays 0 for a zero-filled handle
    message.Put(kItemEventDataId, dataId);
    message.Put(event.pEventData);
    WriteEndpoint(message, slot1);
    WriteEndpoint(message, slot2);
    message.Put(kItemEventValue, event.iEventValue);
    // Stops at the first NUL or after 36 bytes, so a field without a NUL is not read past its end.
    message.Put(kItemEventText,
                std::string_view(event.szEventText, strnlen(event.szEventText, VELK_KEY_SIZE - 1)));
}

void ReadEventMessage(VELK_DataHandleWrapper& message, DecodedEvent& out) {
    VELK_DataHandleWrapper event;
    if (message.ReadNext(kRecordEvent, event) < 0) {
        return;
    }
    uint32_t version = 0;
    event.Get(kItemVersion, version); // read and ignored
    {
        VELK_DataHandleWrapper header;
        if (event.ReadNext(kRecordEventHeader, header) >= 0) {
            header.Get(kItemEventId, out.record.uiEventID);
            header.Get(kItemHeaderValue, out.uiHeaderValue);
        }
    }
    uint32_t dataId = 0;
    event.Get(kItemEventDataId, dataId);
    // Through the cursor like the records around it: data that shares a name ID with the
    // header or the endpoints was written before the endpoints and is read before them.
    if (event.ReadNext(dataId, out.eventData) >= 0) {
        // Set only after a successful read: eventData starts out with an empty record of its own,
        // which must not pass for the event's data.
        out.record.pEventData = out.eventData.Handle();
    }
    // Both calls ask for the same name ID, and the cursor in event moves from the first endpoint
    // to the second between them. Swapping them would swap the slots.
    ReadEndpoint(event, out.slots[0], out.identityData[0]);
    ReadEndpoint(event, out.slots[1], out.identityData[1]);
    event.Get(kItemEventValue, out.record.iEventValue);
    event.GetText(kItemEventText, out.record.szEventText);
}

} // namespace velk_client
