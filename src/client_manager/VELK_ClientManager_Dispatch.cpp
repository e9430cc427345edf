// The messages that the master sends to the callback server: the choice between command
// results and events, and the two answers that go back.
#include "client_manager/VELK_ClientManager.h"

#include "client_library/VELK_ReleaseAfterCalls.h"
#include "client_manager/VELK_Client_TestSeams.h"
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_EventMessage.h"

#include <VELK_Trace.h>

#include <cstring>
#include <string_view>

namespace velk_client {

namespace {
// The first value of the reply to a command result; the event acknowledgement has none.
constexpr int kReplyCommandResult = 202;
// The acknowledgement of an event: a record of this ID with these two values.
constexpr uint32_t kRecordEventAck = 0x10006;
constexpr int32_t kEventAckKind = 0x10013;
} // namespace

void ReplyResult(const CommandResult& reply, CIPCMsgBuffer& buffer) {
    VELK_TRACE_ENTRY("ReplyResult");
    buffer << kReplyCommandResult;
    VELK_DataHandleWrapper record(kRecordRequest);
    // Up to the first NUL; a callback may have filled all 37 bytes without one.
    record.Put(kItemTrackingId,
               std::string_view(reply.szTrackingID,
                                strnlen(reply.szTrackingID, sizeof reply.szTrackingID)));
    record.Put(kItemResultCode, reply.iResultCode);
    record.Put(kItemReportId, reply.iReportID);
    record.Put(reply.pReport); // nothing when the reply holds no report
    buffer << record.Handle();
    VELK_TRACE_EXIT("ReplyResult");
}

void ReplyResult(CIPCMsgBuffer& buffer) {
    VELK_TRACE_ENTRY("ReplyResult");
    VELK_DataHandleWrapper record(kRecordEventAck);
    record.Put(kItemReportId, kEventAckKind);
    record.Put(kItemResultCode, static_cast<int32_t>(VELK_RESULT_OK));
    buffer << record.Handle();
    VELK_TRACE_EXIT("ReplyResult");
}

void CVELK_ClientManager::operator()(int iMsgID, const CIPCMsgBuffer& request,
                                     CIPCMsgBuffer& reply) {
    // Declared first, so that its end is the last thing this call does: a host callback here
    // may release the manager with VELK_CLI_UnInit, and the end of the call then deletes it.
    CLibraryCall call;
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::operator ()",
                     "CVELK_ClientManager::operator(iMsgID ) : ", static_cast<int32_t>(iMsgID));
    VELK_SEAM_RUN(g_fnInsideRequest, *this);
    {
        VELK_DataHandleWrapper body;
        try {
            VELK_DataHandle handle = body.Handle();
            request >> handle;
            // The kind is the body's own, whatever message ID it came under.
            if (body.NameID() == kRecordEvent) {
                // Complete before any event callback runs, whatever they do.
                ReplyResult(reply);
                EventProcess(body);
            } else {
                CommandResultProcess(body, reply);
            }
            if (iMsgID != static_cast<int>(kMsgIdCommandResult) &&
                iMsgID != static_cast<int>(kMsgIdEvent)) {
                VELK_TRACE(kTraceLevelWarning,
                           "Received incorrect msg id: ", static_cast<int32_t>(iMsgID));
            }
        } catch (const CIPCMsgBufferException&) {
            // The reply keeps what was written into it before.
            VELK_TRACE(kTraceLevelWarning, "Got invalid input buffer!!! ");
        }
        VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::operator ()",
                        "CVELK_ClientManager::operator()");
    }
}

} // namespace velk_client
