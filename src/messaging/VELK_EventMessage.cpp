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

// Reads the record at (nameId, index) of `record` into `target`. Only a record nested there
// counts: the library's lookup answers with `record` itself when its own name ID is asked for
// and nothing of that ID is nested, and no part of an event is the event itself.
bool ReadRecordAt(const VELK_DataHandleWrapper& record, uint32_t nameId, uint32_t index,
                  VELK_DataHandleWrapper& target) {
    uint32_t type = 0;
    if (VELK_Msg_GetTypeAt(record.Handle(), nameId, index, &type) < 0 ||
        type != VELK_MSG_TYPE_DATA) {
        return false;
    }
    VELK_DataHandle handle = target.Handle(); // filled in place: the wrapper keeps owning it
    return VELK_Msg_GetDataAt(record.Handle(), nameId, index, &handle) >= 0;
}

// Reads the endpoint at `index` under kRecordEndpoint of `event` into `slot`; its identity
// data goes to `data`.
void ReadEndpoint(const VELK_DataHandleWrapper& event, uint32_t index, EventEndpoint& slot,
                  VELK_DataHandleWrapper& data) {
    VELK_DataHandleWrapper endpoint;
    if (!ReadRecordAt(event, kRecordEndpoint, index, endpoint)) {
        return;
    }
    endpoint.Get(kItemEndpointKind, slot.uiEndpointKind);
    VELK_DataHandleWrapper identity;
    if (!ReadRecordAt(endpoint, kRecordIdentity, 0, identity)) {
        return;
    }
    VELK_DataHandleWrapper pair;
    if (ReadRecordAt(identity, kRecordIdentityPair, 0, pair)) {
        pair.Get(kItemIdentityA, slot.identity.uiIdentityA);
        pair.Get(kItemIdentityB, slot.identity.uiIdentityB);
    }
    identity.Get(kItemIdentityValue, slot.identity.uiIdentityValue);
    identity.GetText(kItemEndpointName, slot.identity.szEndpointName);
    if (ReadRecordAt(identity, kItemIdentityData, 0, data)) {
        slot.identity.pIdentityData = data.Handle();
    }
}

// The host names its event data freely, so the data may share its name ID with an item of the
// event itself. Items under one name ID are indexed in the order they were written: this is
// how many of the event's own items under `nameId` precede the data.
uint32_t OwnItemsBeforeData(uint32_t nameId) {
    return nameId == kItemVersion || nameId == kRecordEventHeader || nameId == kItemEventDataId ? 1
                                                                                                : 0;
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

void ReadEventMessage(const VELK_DataHandleWrapper& message, DecodedEvent& out) {
    // A delivery's body is the event record itself and is decoded as it is: asked for its own
    // name ID, the library would answer with host data nested under that same ID.
    VELK_DataHandleWrapper nested;
    const VELK_DataHandleWrapper* event = &message;
    if (message.NameID() != kRecordEvent) {
        if (!ReadRecordAt(message, kRecordEvent, 0, nested)) {
            return;
        }
        event = &nested;
    }
    const VELK_DataHandle h = event->Handle();
    {
        VELK_DataHandleWrapper header;
        if (ReadRecordAt(*event, kRecordEventHeader, 0, header)) {
            header.Get(kItemEventId, out.record.uiEventID);
            header.Get(kItemHeaderValue, out.uiHeaderValue);
        }
    }
    // The version (read and ignored) and the data's ID come first under their name IDs.
    uint32_t dataId = 0;
    event->Get(kItemEventDataId, dataId);
    const bool hasData = ReadRecordAt(*event, dataId, OwnItemsBeforeData(dataId), out.eventData);
    if (hasData) {
        out.record.pEventData = out.eventData.Handle();
    }
    // The index of an item written after the data: behind the data when it shares its name ID.
    // (A data ID that names no data moves nothing.)
    const auto afterData = [&](uint32_t nameId) -> uint32_t {
        return hasData && nameId == dataId ? 1 : 0;
    };
    const uint32_t firstEndpoint = afterData(kRecordEndpoint);
    ReadEndpoint(*event, firstEndpoint, out.slots[0], out.identityData[0]);
    ReadEndpoint(*event, firstEndpoint + 1, out.slots[1], out.identityData[1]);
    VELK_Msg_GetInt32At(h, kItemEventValue, afterData(kItemEventValue), &out.record.iEventValue);
    // At most 36 characters, cut at a NUL, the rest of the field zero.
    char(&text)[VELK_KEY_SIZE] = out.record.szEventText;
    std::memset(text, 0, sizeof text);
    uint32_t length = 0;
    VELK_Msg_GetStringAt(h, kItemEventText, afterData(kItemEventText), text, sizeof text, &length);
    const size_t kept = strnlen(text, sizeof text);
    std::memset(text + kept, 0, sizeof text - kept);
}

} // namespace velk_client
