/*
 * VELK_ClientLibrary.h - what a host product compiles against to use the
 * VELK platform's master service through outer_VELK_ClientLibrary.
 *
 * The library keeps one client manager per process under a reference count:
 * call VELK_CLI_Init (or VELK_CLI_InitWithPrepare) first and VELK_CLI_UnInit
 * once for every initialisation call, successful or not. Every function
 * returns a result code (see VELK_RESULT_...): a failure exactly when bit 31
 * is set, VELK_FAILED(code); VELK_ResultName and VELK_ResultMeaning
 * (VELK_ClientResult.h) say what a code is. No function throws.
 *
 * Threads. Any number of host threads may call the functions at once; only
 * the lifecycle functions take the library's lock. Results of commands, events
 * and update progress reach the host's callbacks on the library's server
 * threads, several at once. A call racing the VELK_CLI_UnInit that releases
 * the manager is safe (see VELK_CLI_UnInit), but meant as a last resort: end
 * your calls before the last VELK_CLI_UnInit.
 *
 * Fork (POSIX). A child made by fork does not share the parent's library: its
 * locks may be held by parent threads that did not come along, and its
 * callback server, connections and socket file are the parent's. In the
 * child, every function that needs the initialised library answers
 * VELK_RESULT_NOT_INITIALIZED at once, whatever the parent was doing when it
 * forked; the functions that need no initialisation work as before. The
 * child's first VELK_CLI_UnInit answers VELK_RESULT_OK and lets go of the
 * parent's copy, whatever the parent's count; it waits for nothing and
 * touches nothing of the parent's (the copy is left in memory, not
 * destroyed). VELK_CLI_Init or VELK_CLI_InitWithPrepare in the child, before
 * or after that, initialises the library afresh for the child, with a
 * callback server and endpoint of its own and a count that starts at zero.
 * Nothing the child does stops or disturbs the parent's server. A child forked
 * inside a host callback should end with _exit or an exec function and not
 * return from the callback into the library: that would go on with the
 * parent's copy.
 *
 * Pointers. A pointer marked "required" must not be null (VELK_RESULT_
 * INVALID_ARGUMENT otherwise, checked before anything else, also before
 * initialisation). Records passed to a callback live only during the call and
 * their data handles belong to the library: duplicate what you keep. Data
 * handles a function returns (reports, configuration replies) are yours:
 * destroy them with VELK_CLI_DestroyDataHandle.
 *
 * Texts. Narrow texts are NUL-terminated bytes (UTF-8 here); fixed fields of
 * 37 bytes hold at most 36 characters and a NUL. Wide texts are UTF-16
 * (VELK_WCHAR). Every record has the same size and member offsets as on
 * Windows x64.
 */
#ifndef VELK_CLIENTLIBRARY_H
#define VELK_CLIENTLIBRARY_H

#include <VELK_ClientResult.h>
#include <VELK_Msg.h>

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(VELK_CLI_BUILD)
#define VELK_CLI_API __declspec(dllexport)
#else
#define VELK_CLI_API __declspec(dllimport)
#endif
#else
#define VELK_CLI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes: VELK_ClientResult.h (constants, names, meanings) ------ */

/* ---- Fixed text sizes ---------------------------------------------------- */

#define VELK_KEY_SIZE 37           /* keys, names, tracking IDs: 36 characters and a NUL */
#define VELK_PRODUCT_NAME_SIZE 128 /* VELK_WCHAR units */
#define VELK_LOCAL_TEXT_SIZE 260   /* VELK_WCHAR units */

/* ---- Registration (products) --------------------------------------------- */

typedef struct ProductInfo {
    VELK_WCHAR productName[VELK_PRODUCT_NAME_SIZE]; /* NUL-terminated */
    uint32_t productId;
    uint32_t numbers[3];
    uint32_t localValue1; /* kept in the process, never sent */
    uint32_t localValue2; /* kept in the process, never sent */
    VELK_WCHAR localText[VELK_LOCAL_TEXT_SIZE];
} ProductInfo;

typedef struct RegistrationInfo {
    char registrationKey[VELK_KEY_SIZE];
    char clientSessionKey[VELK_KEY_SIZE];
    ProductInfo product;
} RegistrationInfo;

/* Host functions of the registration session (VELK_CLI_InitWithPrepare).
 * PrepareFn fills the first `length` bytes of `buffer`. OperateFn computes the
 * session block from `name` (the library's endpoint name, nameLength bytes)
 * into `out` (outSize bytes), stores its length at *outLength and returns a
 * negative value on failure; `reserved` is always null. Both run on the
 * thread that calls VELK_CLI_RegisterProductInfo. */
typedef void (*PrepareFn)(unsigned char* buffer, uint32_t length);
typedef int32_t (*OperateFn)(void* reserved, const char* name, size_t nameLength,
                             unsigned char* out, int32_t outSize, int32_t* outLength);

/* ---- Contexts ------------------------------------------------------------ */

typedef struct ClientContext {
    char contextKey[VELK_KEY_SIZE];
    RegistrationInfo registration;
} ClientContext;

/* ---- Commands ------------------------------------------------------------ */

/* One answer of the master about a command. */
typedef struct CommandResult {
    char szTrackingID[VELK_KEY_SIZE];
    int32_t iResultCode;
    int32_t iReportID;       /* name ID under which the report travels */
    VELK_DataHandle pReport; /* immediate reply: yours; in a callback: the library's */
    uint64_t pUserData;      /* the command's pUserData, in delivered results */
} CommandResult;

typedef struct CommandRecord {
    ClientContext context; /* its registration.clientSessionKey names the client */
    uint32_t uiCommandID;
    int32_t iCommandOption;
    char szTrackingID[VELK_KEY_SIZE]; /* from VELK_CLI_GenerateTrackingID */
    VELK_DataHandle pParameters;      /* stays yours */
    uint64_t pUserData;               /* handed back in every delivered result */
} CommandRecord;

/* Called on a server thread once per result of a tracked command. `result`
 * and its report are the library's; fill `reply` (zero-filled on entry) to
 * answer the master; a report stored in reply->pReport passes to the library.
 * The return value is ignored. A C++ exception it throws is caught and logged;
 * the reply goes as the callback left it. */
typedef uint32_t (*CommandCallbackFn)(const char* szTrackingID, CommandResult* result,
                                      CommandResult* reply);

/* ---- Events -------------------------------------------------------------- */

typedef struct EventRecord {
    uint32_t uiEventID;
    uint32_t uiHeaderVersion;
    int32_t iEventValue;
    char szEventText[VELK_KEY_SIZE];
    VELK_DataHandle pEventData;
} EventRecord;

typedef struct EndpointIdentity {
    uint32_t uiIdentityA;
    uint32_t uiIdentityB;
    uint32_t uiIdentityValue;
    char szEndpointName[VELK_KEY_SIZE];
    VELK_DataHandle pIdentityData; /* when sending, create it with name ID 0x20ACB */
} EndpointIdentity;

typedef struct EventEndpoint {
    uint32_t uiEndpointKind; /* 0: the slot is empty */
    EndpointIdentity identity;
} EventEndpoint;

/* Called on a server thread for every event registered with
 * VELK_CLI_RegisterInterestedEvent, one event after the other. `endpoint` is
 * null when the event carries none. Every pointer is valid only during the
 * call. A C++ exception it throws is caught and logged; the master has its
 * acknowledgement already, and the other callbacks still get the event. The
 * event's data may have any name ID. */
typedef void (*EventCallbackFn)(const ClientContext* context, const EventRecord* event,
                                uint64_t pUserData, uint32_t uiUserParam,
                                const EventEndpoint* endpoint);

/* ---- Update -------------------------------------------------------------- */

/* What an update callback receives; everything it points to lives only during
 * the call. By update event (members not named stay 0 or null):
 *   1      payload: const UpdateItemList; output: the UpdateItemList to fill
 *   2      value193
 *   3      value193, value192
 *   4, 7   value193, value192, text194, payload: a second NUL-terminated
 *          const VELK_WCHAR text
 *   5      value193, text194
 *   6      value193, value192, text194, payload: const UpdateDetailList
 *   9      payload: const UpdateEntryList
 *   10     value192
 *   11     payload: const UpdateValuePair
 *   12     payload: const int32_t, the master's result of the whole update
 * A value the master did not send is 0, a text it did not send empty. The
 * records of events 1, 6, 9 and 11 are declared in VELK_ClientLibraryUpdate.hpp
 * (C++ only); a C host handles these events without reading them. */
typedef struct UpdateEventData {
    uint32_t value193;
    uint32_t value192;
    void* payload;
    void* output; /* update event 1: an UpdateItemList the callback may fill */
    const VELK_WCHAR* text194;
} UpdateEventData;

typedef uint32_t (*UpdateEventCallbackFn)(int32_t updateEvent, UpdateEventData* data,
                                          void* context);

typedef struct UpdateCallback {
    void* context;
    UpdateEventCallbackFn callback; /* may be null */
} UpdateCallback;

typedef struct UpdateCallbackEntry {
    int32_t updateEvent;
    void* context;
    UpdateEventCallbackFn callback;
} UpdateCallbackEntry;

/* ---- Exported functions -------------------------------------------------- */

/* Lifecycle. Init creates the manager on the first call and counts every
 * call. PluginOrg: opaque host pointer; while it is not null no request is
 * sent to the master. uiRpcServerParam: threads of the callback server, 0 for
 * the default. Init succeeds also when the callback server could not start
 * (the trace shows why): requests then work, but no command result, event or
 * update progress reaches the host. */
VELK_CLI_API uint32_t VELK_CLI_Init(void* PluginOrg, uint32_t uiRpcServerParam);
VELK_CLI_API uint32_t VELK_CLI_InitWithPrepare(PrepareFn fpPrepare, OperateFn fpOperate,
                                               void* PluginOrg, uint32_t uiRpcServerParam);
/* UnInit undoes one initialisation call. An UnInit without a matching
 * initialisation makes the count negative (VELK_RESULT_NOT_INITIALIZED): the
 * next Init and UnInit pair then leaves its manager alive. The one that
 * brings the count to zero releases the manager: from that moment every function that needs it
 * answers VELK_RESULT_NOT_INITIALIZED, and a new VELK_CLI_Init creates a new
 * manager (with a new callback endpoint). Nothing is sent to the master; log
 * off, destroy contexts and wait for your clients beforehand.
 *
 * Calls on other threads. The manager is deleted only once the calls that
 * were already inside the library on other threads when it was released have
 * returned; VELK_CLI_UnInit waits for them (each ends by its own bound, e.g.
 * VELK_CLI_ClientWaitEnding after at most 60 s) and then for the callbacks
 * still running on the callback server. It holds no lock of the library
 * while it waits, so those calls and callbacks may call any function,
 * VELK_CLI_Init and VELK_CLI_UnInit included.
 *
 * From a callback. A host callback (a command, event or update callback on a
 * server thread, or PrepareFn/OperateFn inside VELK_CLI_RegisterProductInfo)
 * may call VELK_CLI_UnInit, also the last one. That call returns at once with
 * the usual result and the manager is released as above; its deletion waits
 * until the library call that runs the callback has returned on that thread,
 * and the call's return does it, waiting as above. The callback may go on
 * using its arguments until it returns, and may call VELK_CLI_Init again.
 *
 * In a child made by fork, see "Fork" at the top of this file.
 *
 * Windows: never under the loader lock. Do not call it (nor any other
 * function of the library) from DllMain, e.g. a plug-in's DLL_PROCESS_DETACH:
 * the waits above may need threads that cannot run until DllMain returns.
 * The library does its best: it does not wait for its threads to end, only
 * for them to leave its state, and while the process ends (its DLLs, this
 * one or a plug-in's, are detached) it waits for nothing: the manager is then
 * left to the process's end, not deleted. Its threads keep the DLL loaded while
 * they run, so a FreeLibrary without UnInit, or after the last UnInit from
 * a callback, does not unmap code they still run. */
VELK_CLI_API uint32_t VELK_CLI_UnInit(void);

/* Writes the library file's full path into buffer (at most count - 1 units
 * and a NUL) when buffer is not null and count is not 0; returns the path's
 * length in units, 0 when it cannot be had. Needs no initialisation. */
VELK_CLI_API uint32_t VELK_CLI_GetClientPath(VELK_WCHAR* buffer, size_t count);
/* Writes major, minor and build number (7, 7, 1105) into version[0], [1] and
 * [2]: an array of at least 3; null does nothing. */
VELK_CLI_API void VELK_CLI_GetModuleVersion(uint32_t* version);

/* The message-buffer library's functions under the library's names; they
 * need no initialisation. */
VELK_CLI_API uint32_t VELK_CLI_CreateDataHandle(uint32_t nameId, VELK_DataHandle* handle);
VELK_CLI_API uint32_t VELK_CLI_DestroyDataHandle(VELK_DataHandle* handle);
VELK_CLI_API uint32_t VELK_CLI_DuplicateDataHandle(VELK_DataHandle source, VELK_DataHandle* target);

/* Registration: info and out required. */
VELK_CLI_API uint32_t VELK_CLI_RegisterProductInfo(const ProductInfo* info, RegistrationInfo* out);
VELK_CLI_API uint32_t VELK_CLI_UnregisterProductInfo(const RegistrationInfo* registration);
VELK_CLI_API uint32_t VELK_CLI_ProductLogOff(const RegistrationInfo* registration);

/* Contexts: every pointer required. */
VELK_CLI_API uint32_t VELK_CLI_CreateContext(const RegistrationInfo* registration,
                                             ClientContext* context);
VELK_CLI_API uint32_t VELK_CLI_CreateContextWithContextKey(const RegistrationInfo* registration,
                                                           const char* contextKey,
                                                           ClientContext* context);
VELK_CLI_API uint32_t VELK_CLI_DestroyContext(const ClientContext* context);

/* Configuration: context required (any non-null pointer); data stays yours
 * and is only shared with the request during the call; on success *out (a
 * handle you own, or zero-filled) is destroyed and replaced by the reply's
 * report, on failure left as it was. A null out gives
 * VELK_RESULT_INVALID_ARGUMENT, and a data handle that the message-buffer
 * library does not know (zero-filled, destroyed, made up) VELK_MSG_E_HANDLE,
 * each with nothing sent. Blocks until the master answers. */
VELK_CLI_API uint32_t VELK_CLI_GetConfig(const ClientContext* context, VELK_DataHandle data,
                                         VELK_DataHandle* out);
VELK_CLI_API uint32_t VELK_CLI_SetConfig(const ClientContext* context, VELK_DataHandle data,
                                         VELK_DataHandle* out);
VELK_CLI_API uint32_t VELK_CLI_ResetConfig(const ClientContext* context, VELK_DataHandle data,
                                           VELK_DataHandle* out);
VELK_CLI_API uint32_t VELK_CLI_ImportConfig(const ClientContext* context, VELK_DataHandle data,
                                            VELK_DataHandle* out);
VELK_CLI_API uint32_t VELK_CLI_ExportConfig(const ClientContext* context, VELK_DataHandle data,
                                            VELK_DataHandle* out);

/* Commands: command and reply required; callback may be null (untracked).
 * command->pParameters stays yours: zero-filled sends the command without
 * parameters; a handle that is not live (destroyed, made up) gives
 * VELK_MSG_E_HANDLE and nothing is sent. With a callback, results can reach
 * it on a server thread before this call returns: have what it needs ready
 * before the call. */
VELK_CLI_API uint32_t VELK_CLI_ExecuteCommand(CommandRecord* command, CommandCallbackFn callback,
                                              CommandResult* reply);
/* Writes a fresh tracking ID (36 characters and a NUL) into buffer, which
 * needs at least 37 bytes; a smaller one receives an empty text and the
 * result is VELK_RESULT_UUID_FAILED. Needs initialisation. */
VELK_CLI_API uint32_t VELK_CLI_GenerateTrackingID(char* buffer, uint32_t size);
VELK_CLI_API uint32_t VELK_CLI_DestroyTrackingID(const char* szTrackingID);
/* Ends a client's commands and waits (at most 60 seconds) for running
 * deliveries. Called from a command callback of the same client it waits the
 * full 60 seconds (that callback's delivery is one it waits for) and returns
 * VELK_RESULT_OK. A client's wait entry, made by its first tracked command,
 * stays until this call: call it once for every such client. */
VELK_CLI_API uint32_t VELK_CLI_ClientWaitEnding(const char* clientSessionKey);

/* Events: event required; context and endpoint may be null. */
VELK_CLI_API uint32_t VELK_CLI_SendEvent(const ClientContext* context,
                                         const EventEndpoint* endpoint, const EventRecord* event);
VELK_CLI_API uint32_t VELK_CLI_RegisterInterestedEvent(const ClientContext* context,
                                                       uint32_t uiEventID, uint64_t pUserData,
                                                       uint32_t uiUserParam,
                                                       EventCallbackFn callback);
VELK_CLI_API uint32_t VELK_CLI_UnregisterInterestedEvent(const ClientContext* context,
                                                         uint32_t uiEventID,
                                                         EventCallbackFn callback);

/* Update. Executes `command` (required; the host's update command, as for
 * VELK_CLI_ExecuteCommand, tracking ID included) with a command callback of
 * the library: every result of it is one update event, handed to the entry
 * of its type. The `count` entries are copied before the command is sent (a
 * later entry of a type replaces an earlier one; a null callback is kept and
 * answered as missing); with count 0 or null entries nothing is registered
 * and the command is still executed. An update runs from then until update
 * event 12 has been handled or the command failed (the callbacks are then
 * dropped and a cancellation request withdrawn). VELK_RESULT_UPDATE_RUNNING,
 * with nothing sent, while one runs. The command's immediate reply is not
 * passed on; its report is destroyed.
 *
 * Update callbacks run on a callback-server thread, one event after the
 * other, with no lock of the library held: they may call any function, but a
 * new update is refused until update event 12 has returned. Their answer goes
 * to the master, except that of update event 12, which is dropped; event 12
 * reaches its callback even when cancellation is requested, every other
 * event is then answered VELK_RESULT_UPDATE_CANCELLED without a call. A
 * callback must not throw; one that does is answered as
 * VELK_RESULT_GENERAL_FAILURE. Any thread. */
VELK_CLI_API uint32_t VELK_CLI_TriggerUpdate(CommandRecord* command, size_t count,
                                             const UpdateCallbackEntry* entries);
/* Sets the cancellation request to `cancel` (1 requests, 0 withdraws; it
 * holds whether or not an update runs, until update event 12 or a failed
 * update command clears it); VELK_RESULT_OK when an update runs,
 * VELK_RESULT_NOT_FOUND when none does. Any thread, update callbacks
 * included. */
VELK_CLI_API uint32_t VELK_CLI_IsUpdating(uint8_t cancel);
/* VELK_RESULT_OK when cancellation is requested, else VELK_RESULT_NOT_FOUND.
 * Any thread. */
VELK_CLI_API uint32_t VELK_CLI_IsCancel(void);

#ifdef __cplusplus
}
#endif

/* ---- Layout: the same as on Windows x64 ---------------------------------- */

#ifdef __cplusplus
#define VELK_STATIC_ASSERT static_assert
#else
#define VELK_STATIC_ASSERT _Static_assert
#endif

VELK_STATIC_ASSERT(sizeof(VELK_WCHAR) == 2, "wide characters are UTF-16 units");
VELK_STATIC_ASSERT(sizeof(void*) == 8, "the library is built for 64-bit hosts");
VELK_STATIC_ASSERT(sizeof(VELK_DataHandle) == 16, "layout");
VELK_STATIC_ASSERT(sizeof(ProductInfo) == 800, "layout");
VELK_STATIC_ASSERT(offsetof(ProductInfo, productId) == 256, "layout");
VELK_STATIC_ASSERT(offsetof(ProductInfo, numbers) == 260, "layout");
VELK_STATIC_ASSERT(offsetof(ProductInfo, localValue1) == 272, "layout");
VELK_STATIC_ASSERT(offsetof(ProductInfo, localValue2) == 276, "layout");
VELK_STATIC_ASSERT(offsetof(ProductInfo, localText) == 280, "layout");
VELK_STATIC_ASSERT(sizeof(RegistrationInfo) == 876, "layout");
VELK_STATIC_ASSERT(offsetof(RegistrationInfo, clientSessionKey) == 37, "layout");
VELK_STATIC_ASSERT(offsetof(RegistrationInfo, product) == 76, "layout");
VELK_STATIC_ASSERT(sizeof(ClientContext) == 916, "layout");
VELK_STATIC_ASSERT(offsetof(ClientContext, registration) == 40, "layout");
VELK_STATIC_ASSERT(sizeof(CommandResult) == 72, "layout");
VELK_STATIC_ASSERT(offsetof(CommandResult, iResultCode) == 40, "layout");
VELK_STATIC_ASSERT(offsetof(CommandResult, iReportID) == 44, "layout");
VELK_STATIC_ASSERT(offsetof(CommandResult, pReport) == 48, "layout");
VELK_STATIC_ASSERT(offsetof(CommandResult, pUserData) == 64, "layout");
VELK_STATIC_ASSERT(sizeof(CommandRecord) == 992, "layout");
VELK_STATIC_ASSERT(offsetof(CommandRecord, uiCommandID) == 916, "layout");
VELK_STATIC_ASSERT(offsetof(CommandRecord, iCommandOption) == 920, "layout");
VELK_STATIC_ASSERT(offsetof(CommandRecord, szTrackingID) == 924, "layout");
VELK_STATIC_ASSERT(offsetof(CommandRecord, pParameters) == 968, "layout");
VELK_STATIC_ASSERT(offsetof(CommandRecord, pUserData) == 984, "layout");
VELK_STATIC_ASSERT(sizeof(EventRecord) == 72, "layout");
VELK_STATIC_ASSERT(offsetof(EventRecord, szEventText) == 12, "layout");
VELK_STATIC_ASSERT(offsetof(EventRecord, pEventData) == 56, "layout");
VELK_STATIC_ASSERT(sizeof(EndpointIdentity) == 72, "layout");
VELK_STATIC_ASSERT(offsetof(EndpointIdentity, szEndpointName) == 12, "layout");
VELK_STATIC_ASSERT(offsetof(EndpointIdentity, pIdentityData) == 56, "layout");
VELK_STATIC_ASSERT(sizeof(EventEndpoint) == 80, "layout");
VELK_STATIC_ASSERT(offsetof(EventEndpoint, identity) == 8, "layout");
VELK_STATIC_ASSERT(sizeof(UpdateEventData) == 32, "layout");
VELK_STATIC_ASSERT(offsetof(UpdateEventData, payload) == 8, "layout");
VELK_STATIC_ASSERT(offsetof(UpdateEventData, output) == 16, "layout");
VELK_STATIC_ASSERT(offsetof(UpdateEventData, text194) == 24, "layout");
VELK_STATIC_ASSERT(sizeof(UpdateCallback) == 16, "layout");
VELK_STATIC_ASSERT(sizeof(UpdateCallbackEntry) == 24, "layout");
VELK_STATIC_ASSERT(offsetof(UpdateCallbackEntry, context) == 8, "layout");
VELK_STATIC_ASSERT(offsetof(UpdateCallbackEntry, callback) == 16, "layout");

#undef VELK_STATIC_ASSERT

#endif /* VELK_CLIENTLIBRARY_H */
