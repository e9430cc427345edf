// The exported functions: their argument checks, the process-wide lifecycle of the client
// manager under a reference count, and the few functions that work without a manager.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_ClientLibrary.h>
#include <VELK_Trace.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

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

// Releasing a manager while other threads may be using it.
//
// Exports read g_pClientManager without a lock, so the VELK_CLI_UnInit that releases the
// manager must not delete it while an export that found it is still running. It unpublishes
// the manager (stores null, under g_csClientLibrary, so that later exports answer
// VELK_RESULT_NOT_INITIALIZED and a new initialisation may create a new manager at once),
// leaves g_csClientLibrary, waits until every export that could have found the manager has
// ended, and then deletes it.
//
// Counting exports. Each forwarding export reads the current slot (the low bit of
// g_uiExportSlot), increments its thread's counter of that slot, and only then loads
// g_pClientManager; it decrements the same counter when it ends. All of these and the
// unpublishing store are sequentially consistent, so an export that loaded the manager
// incremented a counter before the null store, and a releasing thread that afterwards sees
// that counter at zero knows the export has ended. Seeing every counter at zero, each at
// some moment after the null store, therefore covers every export that found the manager.
// An export entering later may count itself too; it finds null or a newer manager, so the
// releasing thread need not wait for it, and the two slots make sure it does not: new
// exports go to one slot while the releasing thread waits for the other one to drain, then
// it moves new exports over and waits for the first. Only exports that were already inside
// when the wait began (or had read the slot just before it moved) are waited for, so a
// steady stream of new calls cannot starve the release. The request path costs an atomic
// increment and decrement of a counter that its thread seldom shares, and a few plain
// loads; no lock.
//
// Calls on the releasing thread's own stack. A host callback may run the last VELK_CLI_UnInit
// inside an export (the registration session's functions) or inside the manager's request
// dispatcher on a callback server thread. Waiting there would wait for its own export, and
// deleting there would destroy the manager under its running method. Every such call is a
// velk_client::CLibraryCall; while one is on the thread's stack, VELK_CLI_UnInit only
// unpublishes the manager and chains it to the thread's list; the end of the thread's
// outermost call, after that call has left the export count, waits as above and deletes the
// listed managers as its last act. A manager deleted that way at the end of its own
// dispatcher has its callback server destroyed on one of the server's own threads, which
// the server allows.
//
// Why nothing deadlocks:
// - g_csClientLibrary is held only while the count changes, a manager is constructed, or a
//   manager is unpublished; none of these waits for another thread. In particular neither the
//   wait nor the deletion runs under it, so a host callback may call VELK_CLI_Init or
//   VELK_CLI_UnInit while another thread releases a manager.
// - The wait is only ever done by a thread that is inside no export (depth 0), so it never
//   waits for itself, and an export never waits for a release (inside the library a release
//   is deferred, never waited for). The exports it waits for were inside when it began and
//   end by their own bounds (delivery time-outs; at most 60 s for VELK_CLI_ClientWaitEnding).
// - Deleting a manager waits, through UnRegisterHandler, for its dispatcher calls on other
//   threads. Such a call may end by deleting a manager that was released inside it; that
//   manager is the younger one (it was released while the call's manager existed, and
//   managers are published one at a time in the order they are made), so these waits lead
//   from older to younger managers and never close a cycle.
// - No lock of the library is held by the waiting thread, so nothing that a waited-for call
//   does can block on it.

// Every counter, and the slot selector, on a cache line of its own: the selector is read by
// every export and changes only when a manager is released, and threads spread over the
// stripes of a slot so that exports on different threads do not contend for one line (one
// shared counter made a trivial export some fifty times slower with eight calling threads).
constexpr size_t kCacheLineBytes = 64;
constexpr unsigned kExportSlots = 2;
constexpr unsigned kExportStripes = 16; // a bit each in the masks of WaitForExportsInside
constexpr uint32_t kAllStripes = (1u << kExportStripes) - 1;

struct alignas(kCacheLineBytes) ExportCounter {
    std::atomic<uint64_t> inside{0}; // exports counted here and not yet ended
};
alignas(kCacheLineBytes) std::atomic<uint32_t> g_uiExportSlot{0}; // slot of new exports: bit 0
ExportCounter g_exportsInside[kExportSlots][kExportStripes];
std::atomic<uint32_t> g_uiNextStripe{0}; // hands threads their stripes in turn

// A releasing thread yields first, for exports that are about to end, then sleeps between
// looks: the exports it waits for may take as long as a delivery to the master.
constexpr int kYieldsBeforeSleeping = 64;
constexpr auto kSleepWhileWaiting = std::chrono::milliseconds(1);

// The library's calls on the current thread. Only the thread itself touches it.
struct ThreadCalls {
    uint32_t depth = 0;                            // CLibraryCall objects alive
    uint32_t stripe = kExportStripes;              // of its counters; none chosen yet
    uint32_t exportsBySlot[kExportSlots] = {0, 0}; // this thread's exports in its counters
    CVELK_ClientManager* released = nullptr;       // to delete when depth returns to 0,
                                                   // chained through m_pNextRetired
};
thread_local ThreadCalls t_calls;

ExportCounter& ThreadCounter(unsigned slot) noexcept {
    if (t_calls.stripe == kExportStripes) {
        t_calls.stripe = g_uiNextStripe.fetch_add(1, std::memory_order_relaxed) % kExportStripes;
    }
    return g_exportsInside[slot][t_calls.stripe];
}

// Returns once every export that could have found a manager unpublished before this call has
// ended: each counter has been seen at zero, the slot new exports use moved out of the way.
// A counter seen at zero needs no second look: what counts itself there later finds no
// manager or a newer one.
void WaitForExportsInside() noexcept {
    uint32_t drained[kExportSlots] = {0, 0}; // a bit per stripe seen at zero
    int looks = 0;
    while (drained[0] != kAllStripes || drained[1] != kAllStripes) {
        const uint32_t slot = g_uiExportSlot.load();
        const unsigned idle = (slot & 1u) ^ 1u; // new exports do not come here
        if (drained[idle] == kAllStripes) {
            // Send new exports to the drained slot, so that the other one drains. Another
            // releasing thread may have moved it already; then the next look sees that.
            uint32_t expected = slot;
            g_uiExportSlot.compare_exchange_strong(expected, slot + 1);
            continue;
        }
        for (unsigned stripe = 0; stripe < kExportStripes; ++stripe) {
            if (g_exportsInside[idle][stripe].inside.load() == 0) {
                drained[idle] |= 1u << stripe;
            }
        }
        if (drained[idle] == kAllStripes) {
            continue;
        }
        if (++looks <= kYieldsBeforeSleeping) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kSleepWhileWaiting);
        }
    }
}

// Deletes a chain of unpublished managers once no export can be using them. Called only at
// depth 0; nothing touches a manager after its deletion.
void DeleteReleased(CVELK_ClientManager* chain) noexcept {
    WaitForExportsInside();
    while (chain != nullptr) {
        CVELK_ClientManager* next = chain->m_pNextRetired;
        delete chain;
        chain = next;
    }
}

// Managers never destroyed, chained through m_pNextRetired, but kept reachable, so that a leak
// check does not report what is left alone on purpose: those that a child made by fork
// inherited from its parent, and those released while the process ends with its other threads
// gone. Written only when the process has one thread: by the fork hook below in the child, and
// by Release at the end.
CVELK_ClientManager* g_pKeptManagers = nullptr;
// True in a child made by fork until its first VELK_CLI_Init or VELK_CLI_UnInit, when the
// parent had a manager. Guarded by g_csClientLibrary.
bool g_bParentsManagerInherited = false;

void Keep(CVELK_ClientManager* chain) noexcept {
    while (chain != nullptr) {
        CVELK_ClientManager* next = chain->m_pNextRetired;
        chain->m_pNextRetired = g_pKeptManagers;
        g_pKeptManagers = chain;
        chain = next;
    }
}

// The rest of VELK_CLI_UnInit once it has unpublished `manager`, outside g_csClientLibrary.
void Release(CVELK_ClientManager* manager) noexcept {
    if (velk::os::OtherThreadsEnded()) {
        // Called while the process ends (from a host's DllMain, say): the threads that deleting
        // the manager would wait for are gone, or cannot begin, and would never be done with
        // it. The process's end takes its memory and handles.
        manager->m_pNextRetired = nullptr;
        Keep(manager);
        return;
    }
    if (t_calls.depth > 0) {
        manager->m_pNextRetired = t_calls.released;
        t_calls.released = manager;
        return;
    }
    DeleteReleased(manager);
}

// The fork rule of the exports. In a child made by fork only the forking thread lives on:
// the locks of the parent's manager may be held by threads that did not come along, and its
// callback server, connections and socket file are the parent's. So the child forgets the
// parent's library here, before fork returns: the manager is unpublished (every export that
// needs one answers VELK_RESULT_NOT_INITIALIZED without touching it) and kept, never
// destroyed; the reference count starts again from zero; the library's own lock, which a
// thread of the parent may have held, is replaced by a fresh one; the exports other threads
// had open are no longer counted, so that a later release in the child waits only for its
// own. Managers that this thread had released and not yet deleted are kept as well.
void ForgetTheParentsLibrary() noexcept {
    CVELK_ClientManager* inherited = g_pClientManager.exchange(nullptr);
    if (inherited != nullptr) {
        inherited->m_pNextRetired = nullptr;
        Keep(inherited);
    }
    Keep(std::exchange(t_calls.released, nullptr));
    g_bParentsManagerInherited = inherited != nullptr;
    g_nRefCount = 0;
    // Reusing the storage of the inherited lock ends its life without waiting for it.
    new (&g_csClientLibrary) velk_client::CCritical_Section();
    for (unsigned slot = 0; slot < kExportSlots; ++slot) {
        for (unsigned stripe = 0; stripe < kExportStripes; ++stripe) {
            g_exportsInside[slot][stripe].inside.store(
                stripe == t_calls.stripe ? t_calls.exportsBySlot[slot] : 0);
        }
    }
}
// Registered at load, before any export can count itself.
[[maybe_unused]] const bool g_bForkWatched = velk::os::RunInForkedChild(&ForgetTheParentsLibrary);

// A forwarding export: counted from before it loads the manager until it ends, so that the
// manager it found outlives it. The count ends before the CLibraryCall part, which may then
// delete managers released on this thread.
class CExportCall : public velk_client::CLibraryCall {
public:
    CExportCall() noexcept
        : m_uiSlot(g_uiExportSlot.load() & 1u), m_counter(ThreadCounter(m_uiSlot)) {
        m_counter.inside.fetch_add(1);
        ++t_calls.exportsBySlot[m_uiSlot];
        m_pManager = g_pClientManager.load();
    }
    ~CExportCall() {
        --t_calls.exportsBySlot[m_uiSlot];
        m_counter.inside.fetch_sub(1);
    }
    CExportCall(const CExportCall&) = delete;
    CExportCall& operator=(const CExportCall&) = delete;

    CVELK_ClientManager* Manager() const noexcept { return m_pManager; }

private:
    const unsigned m_uiSlot;
    ExportCounter& m_counter;
    CVELK_ClientManager* m_pManager = nullptr;
};

// The library file version is 7.7.0.1105; its third component is not given to hosts.
constexpr uint32_t kVersionMajor = 7;
constexpr uint32_t kVersionMinor = 7;
constexpr uint32_t kVersionBuild = 1105;
// The path buffer of the platform's module-name call, in characters with the NUL.
constexpr size_t kModulePathCapacity = 259;

// Hands the call to the manager when there is one. Nothing thrown inside reaches the host.
template <typename Operation>
uint32_t WithManager(Operation&& operation) {
    CExportCall call;
    CVELK_ClientManager* manager = call.Manager();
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

namespace velk_client {

CLibraryCall::CLibraryCall() noexcept {
    ++t_calls.depth;
}

CLibraryCall::~CLibraryCall() {
    if (--t_calls.depth == 0 && t_calls.released != nullptr) {
        DeleteReleased(std::exchange(t_calls.released, nullptr));
    }
}

} // namespace velk_client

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
    if (released != nullptr) {
        Release(released);
    }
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
