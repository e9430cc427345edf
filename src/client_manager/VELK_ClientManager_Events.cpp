// Events: sending them, registering interest in them, and delivering those that the master
// sends to the callbacks registered for them.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_ClientRecords.h"
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_Delivery.h"
#include "messaging/VELK_EventMessage.h"

#include <VELK_Trace.h>

#include <cstring>
#include <string_view>

namespace velk_client {

namespace {

constexpr uint32_t kRecordEventInterest = 0x10012;    // body of (un)registering interest
constexpr uint32_t kItemInterestContextKey = 0x20516; // text, in that body
constexpr uint32_t kRecordEventParameters = 0x10014;  // the parameters of a sent event
// The header value of every event this library sends.
constexpr uint32_t kSentHeaderValue = 1;

bool SameContextKey(const ClientContext& a, const ClientContext& b) {
    return strncmp(a.contextKey, b.contextKey, VELK_KEY_SIZE) == 0;
}

// Asks the master to start or stop delivering eventId to this client's context.
uint32_t SendInterest(int32_t requestId, const char* rpcName, void* pluginOrg,
                      const ClientContext& context, uint32_t eventId) {
    VELK_DataHandleWrapper body(kRecordEventInterest);
    body.Put(kItemInterestContextKey, KeyText(context.contextKey));
    body.Put(kItemEventId, eventId);

    VELK_DataHandleWrapper request(kRecordRequest);
    WriteRequest(rpcName, kRecordEventInterest, body, request);
    return SendRequest(requestId, request, pluginOrg);
}

} // namespace

bool CVELK_ClientManager::IsEventRegistered(uint32_t uiEventID, const ClientContext* context,
                                            EventCallbackFn callback, size_t* pIndex) {
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::IsEventRegistered");
    CCriticalSectionGuard guard(m_csEventCallback);
    static const std::vector<EventCallbackEntry> kNone;
    auto sequence = m_mapEventCallback.find(uiEventID);
    if (sequence == m_mapEventCallback.end() && uiEventID == kEventResetRegistrations) {
        // Asked about, the reset event clears the others' registrations when it comes, even
        // with no registration of its own. An empty sequence of any other ID means nothing and
        // stays no longer than the call: a host asking about IDs it never registered (failed
        // registrations, unregistrations of what is not there) would grow the table for good.
        sequence = m_mapEventCallback.try_emplace(uiEventID).first;
    }
    const std::vector<EventCallbackEntry>& entries =
        sequence != m_mapEventCallback.end() ? sequence->second : kNone;
    bool found = false;
    for (size_t i = 0; i < entries.size() && !found; ++i) {
        if (entries[i].pfnEventCallback == callback &&
            SameContextKey(entries[i].context, *context)) {
            found = true;
            if (pIndex != nullptr) {
                *pIndex = i;
            }
        }
    }
    VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::IsEventRegistered", found);
    return found;
}

uint32_t CVELK_ClientManager::RegisterInterestedEvent(const ClientContext* context,
                                                      uint32_t uiEventID, uint64_t pUserData,
                                                      uint32_t uiUserParam,
                                                      EventCallbackFn callback) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::RegisterInterestedEvent";
    VELK_TRACE_ENTRY(kName, uiEventID, "<= EvtId & Event Callback =>", callback != nullptr);
    if (IsEventRegistered(uiEventID, context, callback)) {
        VELK_TRACE_EXIT(kName, VELK_RESULT_ALREADY_REGISTERED);
        return VELK_RESULT_ALREADY_REGISTERED;
    }
    // No lock while the request travels.
    const uint32_t result =
        SendInterest(kReqRegisterEvent, m_szRPCName, m_pPluginOrg, *context, uiEventID);
    if (!VELK_FAILED(result)) {
        CCriticalSectionGuard guard(m_csEventCallback);
        // Another registration of the same triple may have been accepted while this request
        // travelled (the lock was not held meanwhile); a second entry would call the callback
        // twice per event.
        if (!IsEventRegistered(uiEventID, context, callback)) {
            m_mapEventCallback[uiEventID].push_back(
                EventCallbackEntry{*context, uiEventID, pUserData, uiUserParam, callback});
        }
    }
    VELK_TRACE_EXIT(kName, result);
    return result;
}

uint32_t CVELK_ClientManager::UnregisterInterestedEvent(const ClientContext* context,
                                                        uint32_t uiEventID,
                                                        EventCallbackFn callback) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::UnregisterInterestedEvent";
    VELK_TRACE_ENTRY(kName, uiEventID, "<= nEvtId & Event Callback =>", callback != nullptr);
    bool registered = false;
    {
        // Lookup and removal within one hold of the lock.
        CCriticalSectionGuard guard(m_csEventCallback);
        size_t index = 0;
        registered = IsEventRegistered(uiEventID, context, callback, &index);
        if (registered) {
            auto found = m_mapEventCallback.find(uiEventID);
            found->second.erase(found->second.begin() + static_cast<std::ptrdiff_t>(index));
            if (found->second.empty()) {
                m_mapEventCallback.erase(found);
            }
        }
    }
    if (!registered) {
        VELK_TRACE_EXIT(kName, VELK_RESULT_NOT_FOUND);
        return VELK_RESULT_NOT_FOUND;
    }
    // The local entry is gone whatever the master answers.
    const uint32_t result =
        SendInterest(kReqUnregisterEvent, m_szRPCName, m_pPluginOrg, *context, uiEventID);
    VELK_TRACE_EXIT(kName, result);
    return result;
}

uint32_t CVELK_ClientManager::SendEvent(const ClientContext* context, const EventEndpoint* endpoint,
                                        const EventRecord* event) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::SendEvent";
    VELK_TRACE_ENTRY(kName);
    CommandRecord command{};
    CommandResult result{};
    if (context != nullptr) {
        command.context = *context;
    }
    command.uiCommandID = static_cast<uint32_t>(kReqSendEvent);
    CreateUUID(command.szTrackingID, sizeof command.szTrackingID); // empty when it fails

    VELK_DataHandleWrapper message(kRecordEvent);
    WriteEventMessage(message, *event, 0, kSentHeaderValue, endpoint, nullptr);
    VELK_DataHandleWrapper parameters(kRecordEventParameters);
    parameters.Put(message);
    command.pParameters = parameters.Handle();

    const uint32_t code = ExecuteCommand(&command, nullptr, &result);
    VELK_Msg_DestroyDataHandle(&result.pReport); // refused when the reply held none
    VELK_TRACE_EXIT(kName, code);
    return code;
}

void CVELK_ClientManager::EventProcess(VELK_DataHandleWrapper& message) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::EventProcess";
    VELK_TRACE_ENTRY(kName);
    // Owns what the delivery decoded until the end of this call.
    DecodedEvent decoded;
    ReadEventMessage(message, decoded);
    const EventRecord& record = decoded.record;
    const EventEndpoint* slot2 = decoded.slots[1].uiEndpointKind != 0 ? &decoded.slots[1] : nullptr;
    VELK_TRACE(kTraceLevelInfo, "Enter event callback processing, id = ", record.uiEventID);
    {
        CCriticalSectionGuard guard(m_csEventCallback);
        if (record.uiEventID == kEventResetRegistrations) {
            auto own = m_mapEventCallback.find(kEventResetRegistrations);
            if (own != m_mapEventCallback.end()) {
                std::vector<EventCallbackEntry> kept = std::move(own->second);
                m_mapEventCallback.clear();
                m_mapEventCallback.emplace(kEventResetRegistrations, std::move(kept));
            }
        }
        auto found = m_mapEventCallback.find(record.uiEventID);
        if (found == m_mapEventCallback.end()) {
            VELK_TRACE(kTraceLevelError, "Event callback function is not found!");
        } else {
            // The sequence as it stands now: a callback may register or unregister (the lock
            // is re-enterable), which changes the table for later events only.
            const std::vector<EventCallbackEntry> entries = found->second;
            for (const EventCallbackEntry& entry : entries) {
                VELK_TRACE(kTraceLevelInfo,
                           "Event callback function = ", entry.pfnEventCallback != nullptr);
                try {
                    entry.pfnEventCallback(&entry.context, &record, entry.pUserData,
                                           entry.uiUserParam, slot2);
                } catch (...) {
                    // A host's exception has nowhere to go in the callback server, whose
                    // reply already holds the acknowledgement; the others still get the event.
                    VELK_TRACE(kTraceLevelError,
                               "Event callback threw an exception, id = ", record.uiEventID);
                }
            }
        }
    }
    VELK_TRACE(kTraceLevelInfo, "Exit event callback.");
    VELK_TRACE_EXIT(kName);
}

} // namespace velk_client
