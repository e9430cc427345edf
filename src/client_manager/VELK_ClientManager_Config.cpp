// Configuration: the host's record goes to the master as it is, and the master's report comes
// back as a handle the host then owns. The library never looks inside either record.
#include "client_manager/VELK_ClientManager.h"

#include "client_manager/VELK_ClientRecords.h"
#include "messaging/VELK_Delivery.h"

#include <VELK_Trace.h>

#include <cstring>

namespace velk_client {
namespace {

constexpr const char* kGetName = "velk_client::CVELK_ClientManager::GetConfig";
constexpr const char* kSetName = "velk_client::CVELK_ClientManager::SetConfig";
constexpr const char* kImportName = "velk_client::CVELK_ClientManager::ImportConfig";
constexpr const char* kExportName = "velk_client::CVELK_ClientManager::ExportConfig";

// One configuration request; traceName null writes no trace lines (the reset operation).
uint32_t SendConfigRequest(int32_t iRequestID, const char* traceName, const char* rpcName,
                           void* pPluginOrg, VELK_DataHandle data, VELK_DataHandle* out) {
    if (traceName != nullptr) {
        VELK_TRACE_ENTRY(traceName);
    }
    uint32_t result = VELK_RESULT_INVALID_ARGUMENT;
    {
        // A share, not a copy: the master sees the host's record as the host left it.
        VELK_DataHandleWrapper body(data);
        // The operation writes through out after a successful reply, and a handle the
        // message-buffer library does not know would go out as an empty record of ID 0 that
        // the host never made: both are refused before anything is sent, the handle with the
        // library's own answer, as a command's dead parameters are.
        uint32_t bodyId = 0;
        const int32_t known = out != nullptr ? VELK_Msg_GetNameID(body.Handle(), &bodyId) : 0;
        if (known < 0) {
            result = static_cast<uint32_t>(known);
        } else if (out != nullptr) {
            VELK_DataHandleWrapper request(kRecordRequest);
            WriteRequest(rpcName, bodyId, body, request);
            VELK_DataHandleWrapper reply;
            result = SendRequestWithData(iRequestID, request, reply, pPluginOrg);
            if (!VELK_FAILED(result)) {
                CommandResult answer;
                std::memset(&answer, 0, sizeof answer);
                ReadCommandResult(reply, answer);
                VELK_Msg_DestroyDataHandle(out);
                *out = answer.pReport;
            }
        }
    }
    if (traceName != nullptr) {
        VELK_TRACE_EXIT(traceName, result);
    }
    return result;
}

} // namespace

uint32_t CVELK_ClientManager::GetConfig(VELK_DataHandle data, VELK_DataHandle* out) {
    return SendConfigRequest(kReqGetConfig, kGetName, m_szRPCName, m_pPluginOrg, data, out);
}

uint32_t CVELK_ClientManager::SetConfig(VELK_DataHandle data, VELK_DataHandle* out) {
    return SendConfigRequest(kReqSetConfig, kSetName, m_szRPCName, m_pPluginOrg, data, out);
}

uint32_t CVELK_ClientManager::ResetConfig(VELK_DataHandle data, VELK_DataHandle* out) {
    return SendConfigRequest(kReqResetConfig, nullptr, m_szRPCName, m_pPluginOrg, data, out);
}

uint32_t CVELK_ClientManager::ImportConfig(VELK_DataHandle data, VELK_DataHandle* out) {
    return SendConfigRequest(kReqImportConfig, kImportName, m_szRPCName, m_pPluginOrg, data, out);
}

uint32_t CVELK_ClientManager::ExportConfig(VELK_DataHandle data, VELK_DataHandle* out) {
    return SendConfigRequest(kReqExportConfig, kExportName, m_szRPCName, m_pPluginOrg, data, out);
}

} // namespace velk_client
