// The client manager's construction and destruction, and its callback server.
#include "client_manager/VELK_ClientManager.h"

#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_Trace.h>

#include <cstring>
#include <exception>
#include <new>

namespace velk_client {

namespace {
constexpr const char* kCtorName = "velk_client::CVELK_ClientManager::CVELK_ClientManager";
} // namespace

CVELK_ClientManager::CVELK_ClientManager(void* PluginOrg, uint32_t uiRpcServerParam)
    : m_pPluginOrg(PluginOrg), m_uiRpcServerParam(uiRpcServerParam) {
    VELK_TRACE_ENTRY(kCtorName, "Constructor, PluginOrg : ", PluginOrg != nullptr);
    m_bCancelUpdate = 0;
    // Only now that every table and lock exists may the master reach the manager. A manager
    // without a callback server is still complete; the traces are the only sign of it.
    StartRPCServer();
    VELK_TRACE_EXIT(kCtorName);
}

CVELK_ClientManager::CVELK_ClientManager(PrepareFn fpPrepare, OperateFn fpOperate, void* PluginOrg,
                                         uint32_t uiRpcServerParam)
    : m_pPluginOrg(PluginOrg), m_uiRpcServerParam(uiRpcServerParam), m_fpPrepare(fpPrepare),
      m_fpOperateAHOfSession(fpOperate) {
    VELK_TRACE_ENTRY(kCtorName, fpPrepare != nullptr, " <= fpPrepare & fpOperate => ",
                     fpOperate != nullptr, " PluginOrg: ", PluginOrg != nullptr);
    m_bCancelUpdate = 0;
    StartRPCServer();
    VELK_TRACE_EXIT(kCtorName);
}

CVELK_ClientManager::~CVELK_ClientManager() {
    // The server goes first: once UnRegisterHandler has returned no request runs in the
    // manager, so the tables can go right after.
    StopRPCServer();
}

uint32_t CVELK_ClientManager::StartRPCServer() {
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::StartRPCServer");
    if (CreateUUID(m_szRPCName, sizeof m_szRPCName) != VELK_RESULT_OK) {
        VELK_TRACE(kTraceLevelError, "Create UUID Fail!");
        return VELK_RESULT_UUID_FAILED;
    }

    uint32_t result = VELK_RESULT_SERVER_FAILED;
    try {
        CRPCServerParameter parameter(VELK_WTEXT("ncalrpc"));
        VELK_WCHAR wideName[VELK_KEY_SIZE] = {};
        const int units = velk::os::AnsiToUtf16(m_szRPCName, static_cast<int>(strlen(m_szRPCName)),
                                                wideName, VELK_KEY_SIZE - 1);
        wideName[units > 0 ? units : 0] = 0;
        CComponentID componentId(wideName);
        CRPCServerHelper* server =
            VELK_SEAM_FAILS(g_bFailServerAllocation)
                ? nullptr
                : new (std::nothrow) CRPCServerHelper(componentId, m_uiRpcServerParam, parameter);
        m_pRPCServer.reset(server);
        if (m_pRPCServer) {
            m_pRPCServer->RegisterHandler(*this);
            result = VELK_RESULT_OK;
        } else {
            VELK_TRACE(kTraceLevelError, "Cannot new CRPCServerHelper");
        }
    } catch (const OS::CException& e) {
        // A server that was already stored stays; StopRPCServer unregisters and destroys it.
        VELK_TRACE(kTraceLevelError, "CVELK_ClientManager::Initialize(): ", e.GetMessage());
        result = VELK_RESULT_SERVER_FAILED;
    } catch (const std::exception& e) {
        // Threads or memory refused while the server was set up: no server either.
        VELK_TRACE(kTraceLevelError, "CVELK_ClientManager::Initialize(): ", e.what());
        result = VELK_RESULT_SERVER_FAILED;
    }
    VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::StartRPCServer");
    return result;
}

void CVELK_ClientManager::StopRPCServer() {
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::StopRPCServer");
    if (m_pRPCServer) {
        m_pRPCServer->UnRegisterHandler(*this);
        m_pRPCServer.reset();
    }
    VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::StopRPCServer");
}

bool CVELK_ClientManager::GetMsgID(uint32_t** ids, uint32_t* count) {
    VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::GetMsgID");
    uint32_t* array =
        VELK_SEAM_FAILS(g_bFailMsgIdAllocation) ? nullptr : new (std::nothrow) uint32_t[2];
    if (array == nullptr) {
        VELK_TRACE(kTraceLevelError, "CVELK_ClientManager::GetMsgID() new failed ");
        return false;
    }
    array[0] = kMsgIdCommandResult;
    array[1] = kMsgIdEvent;
    *ids = array;
    *count = 2;
    VELK_TRACE_EXIT("velk_client::CVELK_ClientManager::GetMsgID");
    return true;
}

void CVELK_ClientManager::ReleaseMsgID(uint32_t* ids) {
    delete[] ids;
}

} // namespace velk_client
