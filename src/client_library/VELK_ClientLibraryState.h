// VELK_ClientLibraryState.h - the process-wide state of the client library.
#pragma once

#include "client_manager/VELK_ClientManager.h"

#include <atomic>
#include <cstdint>

// Serialises VELK_CLI_Init, VELK_CLI_InitWithPrepare and VELK_CLI_UnInit; constructed when the
// library is loaded. Held only for short work that waits for nothing else: the count, the
// manager's construction, and its unpublishing (its deletion runs after the lock is left).
// The three below are also written by the library's fork hook in a child made by fork, where
// the forking thread is the only one and a thread of the parent may have held the lock: the
// hook puts a fresh lock in its place (VELK_ClientLibrary.cpp).
extern velk_client::CCritical_Section g_csClientLibrary;
// Initialisation calls not yet matched by VELK_CLI_UnInit; may fall below zero.
// Guarded by g_csClientLibrary.
extern int32_t g_nRefCount;
// The one manager, null while none exists. Written under g_csClientLibrary; read without it
// by every other exported function, hence atomic. Every access is sequentially consistent:
// the wait of VELK_CLI_UnInit for the exports that found the manager depends on it.
extern std::atomic<velk_client::CVELK_ClientManager*> g_pClientManager;

namespace velk_client {

// One call of the library on the current thread's stack: a forwarding export, or a request
// that the callback server hands to a manager. While the thread is inside such a call, a
// VELK_CLI_UnInit from a host callback there cannot wait for the calls inside the library
// (its own is one of them) nor delete the manager under a running method: the deletion of
// a manager it releases waits until the thread's outermost call ends, and that end runs it
// as its last act. See VELK_CLI_UnInit for the whole protocol.
class CLibraryCall {
public:
    CLibraryCall() noexcept;
    // May wait for the exports inside the library and delete managers: declare the object
    // first in its scope, and touch no manager after the scope.
    ~CLibraryCall();
    CLibraryCall(const CLibraryCall&) = delete;
    CLibraryCall& operator=(const CLibraryCall&) = delete;
};

} // namespace velk_client
