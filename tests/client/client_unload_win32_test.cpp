// A host that loads the client library through a plug-in and frees it again (Windows): the
// library's threads keep it loaded while they run, and end on their own once it is stopped.
// This process does not link the library: the plug-in's reference is the only one a host holds.
#include <gtest/gtest.h>

#include <VELK_ClientLibrary.h> // its result codes only: nothing of it is linked

#include <windows.h>

#include <chrono>
#include <string>

namespace {

constexpr wchar_t kLibrary[] = L"outer_VELK_ClientLibrary.dll";
constexpr wchar_t kPlugin[] = L"velk_test_plugin.dll";
// Long enough for the library's threads to run code again (its sweeper wakes four times a
// second), so that a library unmapped under them would have crashed the process.
constexpr DWORD kThreadsRunMs = 600;
// What the threads' ending may take on a busy machine.
constexpr auto kBound = std::chrono::seconds(20);

using StartFn = uint32_t (*)();
using UnInitFn = uint32_t (*)();

std::wstring BesideThisProgram(const wchar_t* file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD units = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (units < path.size()) {
            path.resize(units);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1) + file;
}

// Loads the plug-in and has it initialise the library; null when either fails.
HMODULE StartPlugin() {
    const HMODULE plugin = LoadLibraryW(BesideThisProgram(kPlugin).c_str());
    if (plugin == nullptr) {
        ADD_FAILURE() << "cannot load the plug-in: " << GetLastError();
        return nullptr;
    }
    // Through void (*)(): a cast between unrelated function types is refused otherwise.
    const auto start = reinterpret_cast<StartFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(plugin, "PluginStart")));
    const uint32_t result = start != nullptr ? start() : 0;
    if (start == nullptr || result != VELK_RESULT_OK) {
        ADD_FAILURE() << "the plug-in did not initialise the library: " << std::hex << result;
        FreeLibrary(plugin);
        return nullptr;
    }
    return plugin;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

TEST(ClientUnload, PluginFreedWithoutUnInitKeepsTheLibraryWhileItsThreadsRun) {
    const HMODULE plugin = StartPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(FreeLibrary(plugin));
    EXPECT_EQ(GetModuleHandleW(kPlugin), nullptr) << "the plug-in was not unloaded";
    EXPECT_NE(GetModuleHandleW(kLibrary), nullptr)
        << "the library was unloaded under its own threads";
    Sleep(kThreadsRunMs);
    // Still here: the threads ran on in a library that stayed mapped.
    // Stopped at last by a host that holds it while it calls (as any caller must), the library
    // goes once its threads have ended.
    HMODULE library = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, kLibrary, &library));
    const auto unInit = reinterpret_cast<UnInitFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "VELK_CLI_UnInit")));
    ASSERT_NE(unInit, nullptr);
    EXPECT_EQ(unInit(), VELK_RESULT_OK);
    FreeLibrary(library);
    EXPECT_TRUE(WaitUntil([] { return GetModuleHandleW(kLibrary) == nullptr; }))
        << "the library stayed loaded after its threads should have ended";
}

} // namespace
