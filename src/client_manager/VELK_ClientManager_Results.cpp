// Command results that the master sends for tracked commands, and the wait for the end of all
// commands of a client.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_Client_TestSeams.h"
#include "messaging/VELK_DataHandleWrapper.h"

#include <VELK_Trace.h>

#include <cstring>
#include <string>
#include <vector>

namespace velk_client {

#if defined(VELK_CLIENT_TEST_SEAMS)
namespace test_seams {
std::atomic<uint32_t> g_uiClientWaitBoundMs{0};
} // namespace test_seams
#endif

namespace {
// The longest that VELK_CLI_ClientWaitEnding waits for the deliveries still under way: a
// callback that never returns must not hold the host's thread for ever.
constexpr uint32_t kClientWaitBoundMs = 60000;
} // namespace

void CVELK_ClientManager::CommandResultProcess(const VELK_DataHandleWrapper& message,
                                               CIPCMsgBuffer& buffer) {
    constexpr const char* kName = "velk_client::CVELK_ClientManager::CommandResultProcess";
    VELK_TRACE_ENTRY(kName);
    CommandResult result{};
    ReadCommandResult(message, result);
    CommandResult reply{};
    // Both reports go on every way out, the reply's only after it was written: the result's
    // is the library's, and whatever the callback stored in the reply passed to the library.
    // Kept apart from the records the callback gets: it may overwrite them.
    struct DestroyReports {
        VELK_DataHandle resultReport;
        CommandResult& reply;
        bool done = false;
        void Run() {
            done = true;
            if (VELK_Msg_DestroyDataHandle(&resultReport) < 0) {
                VELK_TRACE(kTraceLevelError, "CVELK_ClientManager::CommandResultProcess() destroy "
                                             "CommandResult.pReport failed ");
            }
            VELK_Msg_DestroyDataHandle(&reply.pReport); // the callback's report, if it left one
        }
        ~DestroyReports() {
            if (!done) {
                Run();
            }
        }
    } reports{result.pReport, reply};
    const std::string trackingId(result.szTrackingID);
    VELK_TRACE(kTraceLevelInfo, "Tracking id = ", trackingId);

    CommandCallbackFn callback = nullptr;
    {
        CCriticalSectionGuard tracking(m_csTracking);
        const auto found = m_mapTrackingInfo.find(trackingId);
        if (found == m_mapTrackingInfo.end()) {
            reply.iResultCode = static_cast<int32_t>(VELK_RESULT_TRACKING_UNKNOWN);
        } else if (found->second.bDelete) {
            reply.iResultCode = static_cast<int32_t>(VELK_RESULT_CLIENT_ENDING);
        } else {
            // Counted, so that neither a destruction nor a client wait removes the entry
            // while its callback runs.
            ++found->second.uiRefCount;
            result.pUserData = found->second.pUserData;
            callback = found->second.pfnCommandCallback;
        }
    }
    if (callback != nullptr) {
        // The count goes down however the delivery ends, so that the entry can go.
        struct EndDelivery {
            CVELK_ClientManager& manager;
            const char* trackingId;
            ~EndDelivery() { manager.ReleaseTrackingInfo(trackingId, true); }
        } end{*this, trackingId.c_str()};
        try {
            callback(trackingId.c_str(), &result, &reply);
        } catch (...) {
            // A host's exception has nowhere to go in the callback server: the reply goes as
            // the callback left it.
            VELK_TRACE(kTraceLevelError,
                       "Command callback threw an exception, szTrackingID: ", trackingId);
        }
    }
    ReplyResult(reply, buffer);
    reports.Run();
    VELK_TRACE_EXIT(kName);
}

uint32_t CVELK_ClientManager::ClientWaitEnding(const char* clientSessionKey,
                                               velk::os::ManualResetEvent* event) {
    if (clientSessionKey == nullptr || clientSessionKey[0] == '\0' || event == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    // The key as commands file it: at most the 36 characters of a key field.
    const std::string key(clientSessionKey, strnlen(clientSessionKey, VELK_KEY_SIZE - 1));
    std::vector<std::string> trackingIds;
    {
        // From here until the entry goes, the client takes no new tracked commands.
        CCriticalSectionGuard clientWait(m_csClientWait);
        ClientWaitInfo& client = m_mapClientWait[key];
        client.hWaitEvent = event;
        trackingIds.assign(client.setTrackingID.begin(), client.setTrackingID.end());
    }
    if (!trackingIds.empty()) {
        {
            CCriticalSectionGuard tracking(m_csTracking);
            for (const std::string& id : trackingIds) {
                const auto found = m_mapTrackingInfo.find(id);
                if (found != m_mapTrackingInfo.end()) {
                    found->second.bDelete = true;
                }
            }
        }
        // Idle entries go now; the last delivery still under way sets the event.
        for (const std::string& id : trackingIds) {
            ReleaseTrackingInfo(id.c_str(), false);
        }
        event->Wait(VELK_SEAM_VALUE(g_uiClientWaitBoundMs, kClientWaitBoundMs));
    }
    {
        CCriticalSectionGuard clientWait(m_csClientWait);
        const auto client = m_mapClientWait.find(key);
        // Only the entry of this wait: a later wait for the client that replaced the event
        // still needs it, and so do the commands of a client whose wait already ended.
        if (client != m_mapClientWait.end() && client->second.hWaitEvent == event) {
            m_mapClientWait.erase(client);
        }
    }
    return VELK_RESULT_OK;
}

} // namespace velk_client
