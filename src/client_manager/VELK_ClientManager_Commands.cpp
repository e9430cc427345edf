// Command execution and the tracking of commands whose results come later.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_ClientRecords.h"
#include "client_manager/VELK_Client_TestSeams.h"
#include "messaging/VELK_Delivery.h"

#include <VELK_Trace.h>

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace velk_client {
namespace {

constexpr const char* kExecuteName = "velk_client::CVELK_ClientManager::ExecuteCommand";

// Items of the command record.
constexpr uint32_t kItemCommandId = 0x2012C;     // uint32
constexpr uint32_t kItemCommandOption = 0x2012D; // int32

bool IsZeroHandle(const VELK_DataHandle& handle) {
    return handle.opaque[0] == 0 && handle.opaque[1] == 0;
}

// A tracking ID as the tables file it, at most the 36 characters of a key field, held on the
// stack: the releases must not need memory.
class TrackingIdText {
public:
    explicit TrackingIdText(const char* text) noexcept
        : m_length(strnlen(text, VELK_KEY_SIZE - 1)) {
        std::memcpy(m_text, text, m_length);
    }
    std::string_view View() const noexcept { return {m_text, m_length}; }
    const char* Text() const noexcept { return m_text; }

private:
    char m_text[VELK_KEY_SIZE] = {};
    size_t m_length;
};

} // namespace

#if defined(VELK_CLIENT_TEST_SEAMS)
namespace test_seams {
std::atomic<bool> g_bFailCommandAllocation{false};
} // namespace test_seams
#endif

uint32_t CVELK_ClientManager::ExecuteCommand(CommandRecord* command, CommandCallbackFn callback,
                                             CommandResult* reply) {
    VELK_TRACE_ENTRY(kExecuteName, callback != nullptr);
    if (callback != nullptr) {
        const uint32_t added = AddTrackingInfo(command, callback);
        if (VELK_FAILED(added)) {
            return added;
        }
    }
    // The entry goes on every way out but success: a failed delivery, refused parameters and
    // an exception (out of memory) while the request is built or its reply read. It goes at
    // once, or when a delivery that already began for it ends.
    struct UntrackUnlessSent {
        CVELK_ClientManager& manager;
        const char* trackingId; // null: nothing to undo
        ~UntrackUnlessSent() {
            if (trackingId != nullptr) {
                manager.DestroyTrackingID(trackingId);
            }
        }
    } untrack{*this, callback != nullptr ? command->szTrackingID : nullptr};

    uint32_t result = VELK_RESULT_GENERAL_FAILURE;
    {
        VELK_DataHandleWrapper body(kRecordCommand);
        PutContextRecord(command->context, body);
        body.Put(kItemTrackingId, KeyText(command->szTrackingID));
        body.Put(kItemCommandId, command->uiCommandID);
        body.Put(kItemCommandOption, command->iCommandOption);
        if (VELK_SEAM_FAILS(g_bFailCommandAllocation)) {
            throw std::bad_alloc();
        }
        // A copy, under its own name ID; the handle stays the host's. A zero-filled handle
        // means no parameters; any other that cannot be nested (destroyed, made up) is refused
        // with the library's code rather than sent as a command without its parameters.
        const int32_t nested = body.Put(command->pParameters);
        if (nested < 0 && !IsZeroHandle(command->pParameters)) {
            VELK_TRACE_EXIT(kExecuteName, static_cast<uint32_t>(nested));
            return static_cast<uint32_t>(nested);
        }
        VELK_DataHandleWrapper request(kRecordRequest);
        WriteRequest(m_szRPCName, kRecordCommand, body, request);

        VELK_DataHandleWrapper answer;
        result = SendRequestWithData(static_cast<int32_t>(command->uiCommandID), request, answer,
                                     m_pPluginOrg);
        if (!VELK_FAILED(result)) {
            // Preset what the decoder fills; a stale handle in pReport must not be touched.
            const uint64_t userData = reply->pUserData;
            std::memset(reply, 0, sizeof *reply);
            reply->pUserData = userData;
            ReadCommandResult(answer, *reply);
            untrack.trackingId = nullptr;
        }
    }
    VELK_TRACE_EXIT(kExecuteName, result);
    return result;
}

uint32_t CVELK_ClientManager::AddTrackingInfo(const CommandRecord* command,
                                              CommandCallbackFn callback) {
    std::string key(KeyText(command->context.registration.clientSessionKey));
    const std::string trackingId(KeyText(command->szTrackingID));
    if (trackingId.empty()) {
        // No release names an empty tracking ID, so its entry would stay for good and every
        // wait for its client's end would run to its bound.
        return VELK_RESULT_INVALID_ARGUMENT;
    }

    CCriticalSectionGuard tracking(m_csTracking);
    const auto [entry, added] = m_mapTrackingInfo.try_emplace(trackingId);
    if (!added) {
        return VELK_RESULT_TRACKING_IN_USE;
    }
    uint32_t result = VELK_RESULT_OK;
    try {
        CCriticalSectionGuard clientWait(m_csClientWait);
        ClientWaitInfo& client = m_mapClientWait[key];
        if (client.hWaitEvent != nullptr) {
            // A wait for this client's end is running: it takes no new commands. (A client
            // entry that the lookup has just made has no event, so none is left behind.)
            result = VELK_RESULT_CLIENT_ENDING;
        } else {
            client.setTrackingID.insert(trackingId);
        }
    } catch (...) {
        m_mapTrackingInfo.erase(entry); // out of memory: the tables stay as they were
        throw;
    }
    if (VELK_FAILED(result)) {
        m_mapTrackingInfo.erase(entry);
        return result;
    }
    TrackingInfo& info = entry->second;
    info.pfnCommandCallback = callback;
    info.pUserData = command->pUserData;
    info.strClientSessionKey = std::move(key); // no allocation: nothing can fail from here
    return VELK_RESULT_OK;
}

uint32_t CVELK_ClientManager::ReleaseTrackingInfo(const char* szTrackingID,
                                                  bool bDecrement) noexcept {
    if (szTrackingID == nullptr || szTrackingID[0] == '\0') {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    const TrackingIdText trackingId(szTrackingID);
    uint32_t result = VELK_RESULT_OK;

    CCriticalSectionGuard tracking(m_csTracking);
    const auto found = m_mapTrackingInfo.find(trackingId.View());
    if (found == m_mapTrackingInfo.end()) {
        VELK_TRACE(kTraceLevelInfo, "Tracking ID not exist, szTrackingID: ", trackingId.Text());
        return VELK_RESULT_NOT_FOUND;
    }
    TrackingInfo& info = found->second;
    if (bDecrement && info.uiRefCount != 0) {
        --info.uiRefCount;
    }
    if (!info.bDelete || info.uiRefCount != 0) {
        VELK_TRACE(kTraceLevelInfo, "Tracking ID still use, szTrackingID: ", trackingId.Text(),
                   ", bDelete =  ", info.bDelete, ", uiRefCount =  ", info.uiRefCount);
        return VELK_RESULT_TRACKING_BUSY;
    }

    const std::string key = std::move(info.strClientSessionKey);
    m_mapTrackingInfo.erase(found);
    CCriticalSectionGuard clientWait(m_csClientWait);
    const auto client = m_mapClientWait.find(key);
    if (client == m_mapClientWait.end()) {
        VELK_TRACE(kTraceLevelInfo, "Client ID not exist, strClientSessionKey: ", key);
        result = VELK_RESULT_NOT_FOUND;
    } else {
        ClientWaitInfo& wait = client->second;
        const auto id = wait.setTrackingID.find(trackingId.View());
        if (id != wait.setTrackingID.end()) {
            wait.setTrackingID.erase(id);
        }
        if (wait.hWaitEvent != nullptr && wait.setTrackingID.empty()) {
            wait.hWaitEvent->Set();
        }
    }
    return result;
}

uint32_t CVELK_ClientManager::DestroyTrackingID(const char* szTrackingID) noexcept {
    const TrackingIdText trackingId(szTrackingID);
    {
        CCriticalSectionGuard tracking(m_csTracking);
        const auto found = m_mapTrackingInfo.find(trackingId.View());
        if (found == m_mapTrackingInfo.end()) {
            return VELK_RESULT_NOT_FOUND;
        }
        found->second.bDelete = true;
    }
    // An entry whose deliveries are under way stays until the last of them ends.
    ReleaseTrackingInfo(trackingId.Text(), false);
    return VELK_RESULT_OK;
}

} // namespace velk_client
