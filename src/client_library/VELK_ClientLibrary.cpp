// The exported functions: their argument checks, the process-wide lifecycle of the client
// manager under a reference count, and the few functions that work without a manager.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_library/VELK_ReleaseAfterCalls.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_ClientLibrary.h>
#include <VELK_Trace.h>

#include <algorithm>
#include <new>

velk_client::CCritical_Section g_csClientLibrary;
int32_t g_nRefCount = 0;
std::atomic<velk_client::CVELK_ClientManager*> g_pClientManager{nullptr};

#if defined(VELK_CLIENT_TEST_SEAMS)
namespace velk_client::test_seams {
std::atomic<bool> g_bFailManagerAllocation{false};
std::atomic<bool> g_bFailServerAllocation{false};
std::atomic<bool> g_bFailMsgIdAllocation{false};
std::atomic<bool> g_bFailUuid{false};
std::atomic<Hook> g_fnInsideExport{nullptr};
std::atomic<Hook> g_fnInsideRequest{nullptr};
} // namespace velk_client::test_seams
#endif

namespace {

using velk_client::CVELK_ClientManager;

// Releasing a manager while other threads may be using it: exports read g_pClientManager
// without a lock, so the VELK_CLI_UnInit that releases the manager unpublishes it (stores
// null, under g_csClientLibrary, so that later exports answer VELK_RESULT_NOT_INITIALIZED and
// a new initialisation may create a new manager at once), leaves g_csClientLibrary, and hands
// it to velk_client::ReleaseAfterCalls, which deletes it once no export that found it is still
// running (VELK_ReleaseAfterCalls.h). g_csClientLibrary is held only while the count changes,
// a manager is constructed, or a manager is unpublished; none of these waits for another
// thread, so a host callback may call VELK_CLI_Init or VELK_CLI_UnInit while another thread
// releases a manager.

// True in a child made by fork until its first VELK_CLI_Init or VELK_CLI_UnInit, when the
// parent had a manager. Guarded by g_csClientLibrary.
bool g_bParentsManagerInherited = false;

// The fork rule of the exports. In a child made by fork only the forking thread lives on:
// the locks of the parent's manager may be held by threads that did not come along, and its
// callback server, connections and socket file are the parent's. So the child forgets the
// parent's library here, before fork returns: the manager is unpublished (every export that
// needs one answers VELK_RESULT_NOT_INITIALIZED without touching it) and kept, never
// destroyed; the reference count starts again from zero; the library's own lock, which a
// thread of the parent may have held, is replaced by a fresh one. The calls that other threads
// had open are forgotten by the fork hook of VELK_ReleaseAfterCalls.cpp.
void ForgetTheParentsLibrary() noexcept {
    CVELK_ClientManager* inherited = g_pClientManager.exchange(nullptr);
    velk_client::KeepForever(inherited);
    g_bParentsManagerInherited = inherited != nullptr;
    g_nRefCount = 0;
    // Reusing the storage of the inherited lock ends its life without waiting for it.
    new (&g_csClientLibrary) velk_client::CCritical_Section();
}
// Registered at load, before any export can find a manager.
[[maybe_unused]] const bool g_bForkWatched =
    velk::os::RunAroundForks({.child = &ForgetTheParentsLibrary});

// The library file version is 7.7.0.1105; its third component is not given to hosts.
constexpr uint32_t kVersionMajor = 7;
constexpr uint32_t kVersionMinor = 7;
constexpr uint32_t kVersionBuild = 1105;
// The path buffer of the platform's module-name call, in characters with the NUL.
constexpr size_t kModulePathCapacity = 259;

// Hands the call to the manager when there is one. Nothing thrown inside reaches the host.
template <typename Operation>
uint32_t WithManager(Operation&& operation) {
    // Counted before the manager is loaded, so that a release waits for this call's end.
    velk_client::CExportCall call;
    CVELK_ClientManager* manager = g_pClientManager.load();
    if (manager == nullptr) {
        return VELK_RESULT_NOT_INITIALIZED;
    }
    try {
        VELK_SEAM_RUN(g_fnInsideExport, *manager);
        return operation(*manager);
    } catch (...) {
        return VELK_RESULT_GENERAL_FAILURE;
    }
}

// Both initialisation calls: count the call, create the manager only when none exists.
template <typename Construct>
uint32_t InitCommon(const char* operationName, Construct&& construct) {
    velk_client::CCriticalSectionGuard guard(g_csClientLibrary);
    VELK_TRACE_ENTRY(operationName, "reference count ", g_nRefCount);
    g_bParentsManagerInherited = false; // a child initialises afresh
    ++g_nRefCount;
    if (g_pClientManager.load() != nullptr) {
        return VELK_RESULT_ALREADY_INITIALIZED;
    }
    CVELK_ClientManager* manager = nullptr;
    if (!VELK_SEAM_FAILS(g_bFailManagerAllocation)) {
        try {
            manager = construct();
        } catch (...) {
            // Out of memory while the manager built itself: as if it could not be allocated.
            manager = nullptr;
        }
    }
    g_pClientManager.store(manager);
    return manager != nullptr ? VELK_RESULT_OK : VELK_RESULT_NOT_INITIALIZED;
}

} // namespace

uint32_t VELK_CLI_Init(void* PluginOrg, uint32_t uiRpcServerParam) {
    return InitCommon("VELK_CLI_Init", [&] {
        return new (std::nothrow) CVELK_ClientManager(PluginOrg, uiRpcServerParam);
    });
}

uint32_t VELK_CLI_InitWithPrepare(PrepareFn fpPrepare, OperateFn fpOperate, void* PluginOrg,
                                  uint32_t uiRpcServerParam) {
    return InitCommon("VELK_CLI_InitWithPrepare", [&] {
        return new (std::nothrow)
            CVELK_ClientManager(fpPrepare, fpOperate, PluginOrg, uiRpcServerParam);
    });
}

uint32_t VELK_CLI_UnInit(void) {
    CVELK_ClientManager* released = nullptr;
    uint32_t result = VELK_RESULT_NOT_INITIALIZED;
    {
        velk_client::CCriticalSectionGuard guard(g_csClientLibrary);
        VELK_TRACE_ENTRY("VELK_CLI_UnInit", "Reference count == ", g_nRefCount);
        if (g_bParentsManagerInherited) {
            // The child lets go of the parent's manager, which the fork hook has already
            // unpublished and kept: nothing of it is touched.
            g_bParentsManagerInherited = false;
            return VELK_RESULT_OK;
        }
        --g_nRefCount;
        CVELK_ClientManager* manager = g_pClientManager.load();
        if (manager != nullptr && g_nRefCount == 0) {
            VELK_TRACE(velk_client::kTraceLevelInfo, "delete client manager");
            // Unpublished now; deleted below, once no export on another thread uses it.
            g_pClientManager.store(nullptr);
            released = manager;
            result = VELK_RESULT_OK;
        } else if (g_nRefCount > 0) {
            VELK_TRACE(velk_client::kTraceLevelInfo, "Reference count >0 ");
            result = VELK_RESULT_STILL_REFERENCED;
        } else {
            VELK_TRACE(velk_client::kTraceLevelInfo, " client manager is not initialized ");
        }
    }
    velk_client::ReleaseAfterCalls(released);
    return result;
}

uint32_t VELK_CLI_GetClientPath(VELK_WCHAR* buffer, size_t count) {
    try {
        velk::os::WString path =
            velk::os::ModulePathOf(reinterpret_cast<const void*>(&VELK_CLI_GetClientPath));
        // The platform's module-name call fills a buffer of kModulePathCapacity characters:
        // a longer path is cut to capacity - 1 characters and reported as the capacity.
        uint32_t platformResult = static_cast<uint32_t>(path.size());
        if (path.size() >= kModulePathCapacity) {
            path.resize(kModulePathCapacity - 1);
            platformResult = kModulePathCapacity;
        }
        if (buffer != nullptr && count != 0) {
            const size_t copied = std::min(path.size(), count - 1);
            std::copy_n(path.data(), copied, buffer);
            buffer[copied] = 0;
        }
        return platformResult;
    } catch (...) {
        if (buffer != nullptr && count != 0) {
            buffer[0] = 0;
        }
        return 0;
    }
}

void VELK_CLI_GetModuleVersion(uint32_t* version) {
    if (version == nullptr) {
        return;
    }
    version[0] = kVersionMajor;
    version[1] = kVersionMinor;
    version[2] = kVersionBuild;
}

uint32_t VELK_CLI_CreateDataHandle(uint32_t nameId, VELK_DataHandle* handle) {
    return static_cast<uint32_t>(VELK_Msg_CreateDataHandle(nameId, handle));
}

uint32_t VELK_CLI_DestroyDataHandle(VELK_DataHandle* handle) {
    return static_cast<uint32_t>(VELK_Msg_DestroyDataHandle(handle));
}

uint32_t VELK_CLI_DuplicateDataHandle(VELK_DataHandle source, VELK_DataHandle* target) {
    return static_cast<uint32_t>(VELK_Msg_DuplicateDataHandle(source, target));
}

uint32_t VELK_CLI_RegisterProductInfo(const ProductInfo* info, RegistrationInfo* out) {
    if (info == nullptr || out == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.RegisterProductInfo(info, out); });
}

uint32_t VELK_CLI_UnregisterProductInfo(const RegistrationInfo* registration) {
    if (registration == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.UnregisterProductInfo(registration); });
}

uint32_t VELK_CLI_ProductLogOff(const RegistrationInfo* registration) {
    if (registration == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.ProductLogOff(registration); });
}

uint32_t VELK_CLI_CreateContext(const RegistrationInfo* registration, ClientContext* context) {
    if (registration == nullptr || context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.CreateContext(registration, context); });
}

uint32_t VELK_CLI_CreateContextWithContextKey(const RegistrationInfo* registration,
                                              const char* contextKey, ClientContext* context) {
    if (registration == nullptr || contextKey == nullptr || context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.CreateContext(registration, contextKey, context); });
}

uint32_t VELK_CLI_DestroyContext(const ClientContext* context) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.DestroyContext(context); });
}

// The configuration functions check only the context; the out pointer is the operation's.
uint32_t VELK_CLI_GetConfig(const ClientContext* context, VELK_DataHandle data,
                            VELK_DataHandle* out) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.GetConfig(data, out); });
}

uint32_t VELK_CLI_SetConfig(const ClientContext* context, VELK_DataHandle data,
                            VELK_DataHandle* out) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.SetConfig(data, out); });
}

uint32_t VELK_CLI_ResetConfig(const ClientContext* context, VELK_DataHandle data,
                              VELK_DataHandle* out) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.ResetConfig(data, out); });
}

uint32_t VELK_CLI_ImportConfig(const ClientContext* context, VELK_DataHandle data,
                               VELK_DataHandle* out) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.ImportConfig(data, out); });
}

uint32_t VELK_CLI_ExportConfig(const ClientContext* context, VELK_DataHandle data,
                               VELK_DataHandle* out) {
    if (context == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.ExportConfig(data, out); });
}

uint32_t VELK_CLI_ExecuteCommand(CommandRecord* command, CommandCallbackFn callback,
                                 CommandResult* reply) {
    if (command == nullptr || reply == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.ExecuteCommand(command, callback, reply); });
}

uint32_t VELK_CLI_GenerateTrackingID(char* buffer, uint32_t size) {
    if (buffer == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.CreateUUID(buffer, size); });
}

uint32_t VELK_CLI_DestroyTrackingID(const char* szTrackingID) {
    if (szTrackingID == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) { return m.DestroyTrackingID(szTrackingID); });
}

uint32_t VELK_CLI_ClientWaitEnding(const char* clientSessionKey) {
    if (clientSessionKey == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) {
        // The event belongs to this call; the manager only borrows it while the wait runs.
        std::unique_ptr<velk::os::ManualResetEvent> event = velk::os::ManualResetEvent::Create();
        if (!event) {
            return VELK_RESULT_EVENT_FAILED;
        }
        return m.ClientWaitEnding(clientSessionKey, event.get());
    });
}

uint32_t VELK_CLI_SendEvent(const ClientContext* context, const EventEndpoint* endpoint,
                            const EventRecord* event) {
    if (event == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.SendEvent(context, endpoint, event); });
}

uint32_t VELK_CLI_RegisterInterestedEvent(const ClientContext* context, uint32_t uiEventID,
                                          uint64_t pUserData, uint32_t uiUserParam,
                                          EventCallbackFn callback) {
    if (context == nullptr || callback == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) {
        return m.RegisterInterestedEvent(context, uiEventID, pUserData, uiUserParam, callback);
    });
}

uint32_t VELK_CLI_UnregisterInterestedEvent(const ClientContext* context, uint32_t uiEventID,
                                            EventCallbackFn callback) {
    if (context == nullptr || callback == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager([&](CVELK_ClientManager& m) {
        return m.UnregisterInterestedEvent(context, uiEventID, callback);
    });
}

uint32_t VELK_CLI_TriggerUpdate(CommandRecord* command, size_t count,
                                const UpdateCallbackEntry* entries) {
    if (command == nullptr) {
        return VELK_RESULT_INVALID_ARGUMENT;
    }
    return WithManager(
        [&](CVELK_ClientManager& m) { return m.TriggerUpdate(command, count, entries); });
}

uint32_t VELK_CLI_IsUpdating(uint8_t cancel) {
    return WithManager([&](CVELK_ClientManager& m) { return m.IsUpdating(cancel != 0); });
}

uint32_t VELK_CLI_IsCancel(void) {
    return WithManager([&](CVELK_ClientManager& m) { return m.IsCancel(); });
}
