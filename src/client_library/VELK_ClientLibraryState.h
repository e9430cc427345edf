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
