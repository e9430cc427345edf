// A host that ends with its plug-in still loaded (Windows): the plug-in initialises the client
// library, and its DllMain uninitialises it while the process ends, after the system has ended
// the library's threads or while they still wait to begin. Run by the unloading test.
// Argument: how long the library's threads may run first, in milliseconds.
// Exit code: 0 once the process ended normally, 2 when the plug-in could not start.
#include <VELK_ClientLibrary.h> // its result codes only: nothing of it is linked

#include <windows.h>

#include <cstdlib>
#include <string>

using StartFn = uint32_t (*)();

int main(int argc, char** argv) {
    const DWORD runMs = argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 0;
    std::wstring path(MAX_PATH, L'\0');
    const DWORD units = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (units == 0 || units >= path.size()) {
        return 2;
    }
    path.resize(units);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"velk_test_plugin.dll";
    const HMODULE plugin = LoadLibraryW(path.c_str());
    if (plugin == nullptr) {
        return 2;
    }
    // Through void (*)(): a cast between unrelated function types is refused otherwise.
    const auto start = reinterpret_cast<StartFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(plugin, "PluginStartUnInitOnDetach")));
    if (start == nullptr || start() != VELK_RESULT_OK) {
        return 2;
    }
    Sleep(runMs);
    return 0; // the plug-in stays loaded: its DllMain runs as the process ends
}
