// VELK_ClientManager.h - the one object that holds all client state of the library.
//
// The manager is the request handler of its own callback server: the master reaches the host
// through it. It is created by the first initialisation call, under g_csClientLibrary, and
// deleted once the reference count has returned to zero and no export still uses it.
#pragma once

#include "client_library/VELK_ReleaseAfterCalls.h"

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>

#include <VELK_OS.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class VELK_DataHandleWrapper;

namespace velk_client {

// A Windows critical section: re-enterable by the thread that holds it.
class CCritical_Section {
public:
    CCritical_Section() = default;
    CCritical_Section(const CCritical_Section&) = delete;
    CCritical_Section& operator=(const CCritical_Section&) = delete;
    virtual ~CCritical_Section() = default;

    void Enter() { m_cs.Enter(); }
    void Leave() { m_cs.Leave(); }

private:
    velk::os::CriticalSection m_cs;
};

// Holds a critical section for its lifetime, so that every way out of a scope releases it.
class CCriticalSectionGuard {
public:
    explicit CCriticalSectionGuard(CCritical_Section& cs) : m_cs(cs) { m_cs.Enter(); }
    CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
    CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;
    ~CCriticalSectionGuard() { m_cs.Leave(); }

private:
    CCritical_Section& m_cs;
};

// The message IDs under which the master reaches the callback server.
inline constexpr uint32_t kMsgIdCommandResult = 0x2008;
inline constexpr uint32_t kMsgIdEvent = 0x4001;

// One tracked command: what its results are delivered to, and whether it may go.
struct TrackingInfo {
    CommandCallbackFn pfnCommandCallback = nullptr; // never null in a stored entry
    uint64_t pUserData = 0;                         // the command's, handed back with results
    uint32_t uiRefCount = 0;         // result deliveries under way for this tracking ID
    bool bDelete = false;            // erase as soon as uiRefCount is 0
    std::string strClientSessionKey; // the client the command belongs to
};

// One client with tracked commands.
struct ClientWaitInfo {
    // Its tracking IDs still in the tracking table; looked up without a string made, so that
    // a release needs no memory.
    std::set<std::string, std::less<>> setTrackingID;
    // The event of the VELK_CLI_ClientWaitEnding running for this client, null while none
    // runs. Borrowed: it belongs to that call, which clears it before it ends.
    velk::os::ManualResetEvent* hWaitEvent = nullptr;
};
// The event that makes the manager forget every event registration except its own.
inline constexpr uint32_t kEventResetRegistrations = 0xFF002;

// One registration of interest in an event. A registration is identified by (event ID, context
// key, callback); the two host values take no part in that.
struct EventCallbackEntry {
    ClientContext context;            // a full copy of the host's context when it registered
    uint32_t uiEventID;               // the registered event ID
    uint64_t pUserData;               // handed back to the callback
    uint32_t uiUserParam;             // handed back to the callback
    EventCallbackFn pfnEventCallback; // never null
};

// The two answers that go back to the master from the callback server: the reply to a command
// result (202, then the reply record), and the acknowledgement of an event.
void ReplyResult(const CommandResult& reply, CIPCMsgBuffer& buffer);
void ReplyResult(CIPCMsgBuffer& buffer);

// Releasable: the last VELK_CLI_UnInit deletes it once no export still uses it.
class CVELK_ClientManager : public CIPCServerRequestCallback, public CReleasable {
public:
    CVELK_ClientManager(void* PluginOrg, uint32_t uiRpcServerParam);
    CVELK_ClientManager(PrepareFn fpPrepare, OperateFn fpOperate, void* PluginOrg,
                        uint32_t uiRpcServerParam);
    CVELK_ClientManager(const CVELK_ClientManager&) = delete;
    CVELK_ClientManager& operator=(const CVELK_ClientManager&) = delete;

    // CIPCServerRequestCallback, in slot order.
    bool GetMsgID(uint32_t** ids, uint32_t* count) override;
    void operator()(int iMsgID, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override;
    void ReleaseMsgID(uint32_t* ids) override;
    ~CVELK_ClientManager() override;

    uint32_t StartRPCServer();
    void StopRPCServer();

    // UUID texts.
    uint32_t CreateUUID(char* buffer, uint32_t size);

    // Registration.
    uint32_t RegisterProductInfo(const ProductInfo* info, RegistrationInfo* out);
    uint32_t ProductLogOff(const RegistrationInfo* registration);
    uint32_t UnregisterProductInfo(const RegistrationInfo* registration);

    // Contexts.
    uint32_t CreateContext(const RegistrationInfo* registration, ClientContext* context);
    uint32_t CreateContext(const RegistrationInfo* registration, const char* contextKey,
                           ClientContext* context);
    uint32_t DestroyContext(const ClientContext* context);

    // Configuration.
    uint32_t GetConfig(VELK_DataHandle data, VELK_DataHandle* out);
    uint32_t SetConfig(VELK_DataHandle data, VELK_DataHandle* out);
    uint32_t ResetConfig(VELK_DataHandle data, VELK_DataHandle* out);
    uint32_t ImportConfig(VELK_DataHandle data, VELK_DataHandle* out);
    uint32_t ExportConfig(VELK_DataHandle data, VELK_DataHandle* out);

    // Commands and waiting.
    uint32_t ExecuteCommand(CommandRecord* command, CommandCallbackFn callback,
                            CommandResult* reply);
    // Neither this nor ReleaseTrackingInfo allocates: they run where a delivery or a command
    // ends, also when it ends for want of memory.
    uint32_t DestroyTrackingID(const char* szTrackingID) noexcept;
    // Enters the command's tracking ID with its callback, under its client.
    uint32_t AddTrackingInfo(const CommandRecord* command, CommandCallbackFn callback);
    // Ends one result delivery (bDecrement) or a marking, and erases the entry when it is
    // marked and no delivery runs.
    uint32_t ReleaseTrackingInfo(const char* szTrackingID, bool bDecrement) noexcept;
    uint32_t ClientWaitEnding(const char* clientSessionKey, velk::os::ManualResetEvent* event);

    // Events.
    uint32_t SendEvent(const ClientContext* context, const EventEndpoint* endpoint,
                       const EventRecord* event);
    uint32_t RegisterInterestedEvent(const ClientContext* context, uint32_t uiEventID,
                                     uint64_t pUserData, uint32_t uiUserParam,
                                     EventCallbackFn callback);
    uint32_t UnregisterInterestedEvent(const ClientContext* context, uint32_t uiEventID,
                                       EventCallbackFn callback);
    // Whether (event ID, context key, callback) is registered; if so *pIndex, when given, is
    // the entry's place in its event's sequence. Only kEventResetRegistrations gets an empty
    // sequence when it has none: that arms its reset; any other would only take memory.
    bool IsEventRegistered(uint32_t uiEventID, const ClientContext* context,
                           EventCallbackFn callback, size_t* pIndex = nullptr);

    // Incoming messages, on the callback server's threads.
    void CommandResultProcess(const VELK_DataHandleWrapper& message, CIPCMsgBuffer& reply);
    void EventProcess(VELK_DataHandleWrapper& message);

    // Update. An update runs while update callbacks are registered: from TriggerUpdate until
    // update event 12 has been handled, or until the update command failed.
    uint32_t TriggerUpdate(CommandRecord* command, size_t count,
                           const UpdateCallbackEntry* entries);
    // Registers the entries in order (a later entry of a type replaces an earlier one);
    // 0xE0220004, with nothing changed, while an update runs.
    uint32_t RegisterAllUpdateEvt(size_t count, const UpdateCallbackEntry* entries);
    // Ends the update: no callbacks, no cancellation request. Always VELK_RESULT_OK.
    uint32_t unRegisterAllUpdateEvt();
    // Copies the callback registered for the type into *out, which stays as it was when none
    // is; VELK_RESULT_OK either way.
    uint32_t GetUpdateEventCbData(int32_t updateEvent, UpdateCallback* out);
    // The command callback of the update command: one result is one update event, handed to
    // the host's callback of its type, whose answer becomes the reply's result code.
    static uint32_t CmdCbExtractExcuteUEvtCb(const char* szTrackingID, CommandResult* result,
                                             CommandResult* reply);
    uint32_t IsUpdating(bool cancel);
    uint32_t IsCancel() const;

    // The callback server's endpoint name; empty when no UUID could be made. Written once by
    // the constructor before any other thread can see the manager.
    const char* RPCName() const { return m_szRPCName; }
    bool HasRPCServer() const { return m_pRPCServer != nullptr; }

private:
    // Fields are set by the constructor and read-only afterwards unless noted.
    char m_szRPCName[VELK_KEY_SIZE] = {};
    // The running update. No other lock is taken inside m_csUpdateCallback, and it is never
    // held while a host callback runs.
    CCritical_Section m_csUpdateCallback;
    // Update event type -> the host's callback for it. Guarded by m_csUpdateCallback.
    std::map<int32_t, UpdateCallback> m_mapUpdateCallback;
    // 1 while cancellation is requested. Written under m_csUpdateCallback, read without a
    // lock by IsCancel and by the update command's callback.
    std::atomic<uint8_t> m_bCancelUpdate{0};
    void* m_pPluginOrg = nullptr;
    uint32_t m_uiRpcServerParam = 0;
    std::unique_ptr<CRPCServerHelper> m_pRPCServer; // null while there is none
    PrepareFn m_fpPrepare = nullptr;
    OperateFn m_fpOperateAHOfSession = nullptr;

    // Registration session.
    uint32_t ResetRegSession(unsigned char* pucPwd, int32_t iPwdLen, int32_t* piPwdLen);

    // Tracked commands. When both locks are needed, m_csTracking is taken first and left
    // last; neither is held while a request travels or a host callback runs.
    CCritical_Section m_csTracking;
    CCritical_Section m_csClientWait;
    // Tracking ID -> its command. Guarded by m_csTracking.
    std::map<std::string, TrackingInfo, std::less<>> m_mapTrackingInfo;
    // Client session key -> its live tracking IDs and running wait. Guarded by m_csClientWait.
    std::map<std::string, ClientWaitInfo> m_mapClientWait;

    // Event callbacks, per event ID in registration order. Event callbacks run while the lock
    // is held; it is re-enterable, so they may register and unregister on their own thread.
    CCritical_Section m_csEventCallback;
    std::map<uint32_t, std::vector<EventCallbackEntry>> m_mapEventCallback; // m_csEventCallback

    // The tests look into the tables through this (defined by the tests only).
    friend class CVELK_ClientManagerTestAccess;
};

} // namespace velk_client
