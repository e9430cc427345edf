#include "messaging/VELK_Delivery.h"

#include "messaging/VELK_RegistryKey.h"

#include <VELK_IPC.h>
#include <VELK_Trace.h>

namespace velk_client {
namespace {

// Room reserved up front in each buffer: most requests and replies of the platform fit.
constexpr unsigned long kBufferReserve = 1024;

// One round trip: the request ID and the record out, the master's answer into `in`, which
// stays empty when nothing could be delivered.
void Deliver(int32_t iRequestID, const VELK_DataHandleWrapper& request, void* pPluginOrg,
             CIPCMsgBuffer& in) {
    CIPCMsgBuffer out(kBufferReserve, false);
    out << static_cast<int>(iRequestID);
    out << request.Handle();
    if (pPluginOrg != nullptr)
        return;
    // Made once: the name never changes, and converting it is a good part of a call's cost.
    // Never destroyed, so that a call on another thread while the process exits still has it.
    static const CComponentID& master = *new CComponentID(VELK_WTEXT("ID_VELK_MASTER"));
    CRPCClientHelper client(master, nullptr);
    client.SendRequest(out, in);
}

// Reads the answer in `in` into reply; throws CIPCMsgBufferException when it cannot be read.
uint32_t ReadAnswer(const CIPCMsgBuffer& in, VELK_DataHandleWrapper& reply) {
    int status = 0;
    in >> status;
    if (status == kReplyStatusRefused) {
        int code = 0;
        in >> code;
        return kResultRefusedBase | (static_cast<uint32_t>(code) & 0xFFFFu);
    }
    VELK_DataHandle handle = reply.Handle();
    in >> handle;
    int32_t result = static_cast<int32_t>(kResultNoResultItem);
    reply.Get(kItemResultCode, result);
    return static_cast<uint32_t>(result);
}

} // namespace

uint32_t SendRequestWithData(int32_t iRequestID, const VELK_DataHandleWrapper& request,
                             VELK_DataHandleWrapper& reply, void* pPluginOrg) {
    VELK_TRACE_ENTRY("SendRequestWithData");
    CIPCMsgBuffer in(kBufferReserve, false);
    Deliver(iRequestID, request, pPluginOrg, in);
    uint32_t result = kResultNoResultItem;
    try {
        result = ReadAnswer(in, reply);
    } catch (const CIPCMsgBufferException&) {
        uint32_t status = 0;
        result = ReadMasterStatus(status) ? status : kResultDeliveryFailed;
    }
    VELK_TRACE_EXIT("SendRequestWithData", result);
    return result;
}

uint32_t SendRequest(int32_t iRequestID, const VELK_DataHandleWrapper& request, void* pPluginOrg) {
    VELK_TRACE_ENTRY("SendRequest");
    CIPCMsgBuffer in(kBufferReserve, false);
    Deliver(iRequestID, request, pPluginOrg, in);
    uint32_t result = kResultNoResultItem;
    {
        VELK_DataHandleWrapper reply;
        try {
            result = ReadAnswer(in, reply);
        } catch (const CIPCMsgBufferException&) {
            result = kResultDeliveryFailed;
        }
    }
    VELK_TRACE_EXIT("SendRequest", result);
    return result;
}

} // namespace velk_client
