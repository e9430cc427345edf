// A host's plug-in for the unloading tests: it initialises the client library when asked and,
// if asked to, uninitialises it from its own DllMain as it is unloaded (Windows).
#include <VELK_ClientLibrary.h>

#include <windows.h>

#include <atomic>

namespace {
std::atomic<bool> g_bUnInitOnDetach{false};
std::atomic<uint32_t> g_uiDetachResult{0};
} // namespace

extern "C" __declspec(dllexport) uint32_t PluginStart(int unInitOnDetach) {
    g_bUnInitOnDetach = unInitOnDetach != 0;
    return VELK_CLI_Init(nullptr, 0);
}

BOOL APIENTRY DllMain(HMODULE, DWORD reason, LPVOID reserved) {
    // Under the loader lock: what a host must not do, done here to see it return.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && g_bUnInitOnDetach) {
        g_uiDetachResult = VELK_CLI_UnInit();
    }
    return TRUE;
}
