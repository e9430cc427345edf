// A host's plug-in for the unloading test: it initialises the client library when asked, and
// never uninitialises it (Windows).
#include <VELK_ClientLibrary.h>

#include <windows.h>

extern "C" __declspec(dllexport) uint32_t PluginStart() {
    return VELK_CLI_Init(nullptr, 0);
}
