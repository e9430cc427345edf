// VELK_ClientLibraryState.h - the process-wide state of the client library.
#pragma once

#include "client_manager/VELK_ClientManager.h"

#include <atomic>
#include <cstdint>

// Serialises VELK_CLI_Init, VELK_CLI_InitWithPrepare and VELK_CLI_UnInit; constructed when the
// library is loaded.
extern velk_client::CCritical_Section g_csClientLibrary;
// Initialisation calls not yet matched by VELK_CLI_UnInit; may fall below zero.
// Guarded by g_csClientLibrary.
extern int32_t g_nRefCount;
// The one manager, null while none exists. Written under g_csClientLibrary; read without it
// by every other exported function, hence atomic.
extern std::atomic<velk_client::CVELK_ClientManager*> g_pClientManager;
