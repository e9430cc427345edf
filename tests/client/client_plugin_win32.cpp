// A host's plug-in for the unloading tests (Windows): it initialises the client library when
// asked, and either never uninitialises it or does so from its own DLL_PROCESS_DETACH, under
// the loader lock, as a careless host would: on FreeLibrary and at the process's end alike.
#include <VELK_ClientLibrary.h>

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> g_unInitOnDetach{false};

} // namespace

extern "C" __declspec(dllexport) uint32_t PluginStart() {
    return VELK_CLI_Init(nullptr, 0);
}

// As PluginStart, and the library is uninitialised again when this plug-in detaches.
extern "C" __declspec(dllexport) uint32_t PluginStartUnInitOnDetach() {
    const uint32_t result = VELK_CLI_Init(nullptr, 0);
    g_unInitOnDetach.store(result == VELK_RESULT_OK);
    return result;
}

BOOL APIENTRY DllMain(HMODULE /*module*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_DETACH && g_unInitOnDetach.load()) {
        VELK_CLI_UnInit();
    }
    return TRUE;
}
