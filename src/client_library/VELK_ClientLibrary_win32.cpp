// The client library's entry point as a DLL (Windows).
#include "VELK_OS_win32.h" // <windows.h>

BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        (void)DisableThreadLibraryCalls(module); // only spares the thread notifications
    } else if (reason == DLL_PROCESS_DETACH) {
        // Either the process ends, and its other threads are gone already, or the library is
        // unloaded, which its own threads prevent while they run: in both cases a server that
        // is still stopped now has no thread to wait for.
        velk::os::NoteModuleDetaching();
    }
    return TRUE;
}
