// A host that loads the client library through a plug-in and frees it again (Windows): the
// library's threads keep it loaded while they run, and end on their own once it is stopped,
// also when the plug-in stops it from its DllMain under the loader lock.
// This process does not link the library: the plug-in's reference is the only one a host holds.
#include <gtest/gtest.h>

#include <VELK_ClientLibrary.h> // its result codes only: nothing of it is linked

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kLibrary[] = L"outer_VELK_ClientLibrary.dll";
constexpr wchar_t kPlugin[] = L"velk_test_plugin.dll";
constexpr wchar_t kPluginHost[] = L"velk_test_plugin_host.exe";
// Long enough for the library's threads to run code again (its sweeper wakes four times a
// second), so that a library unmapped under them would have crashed the process.
constexpr DWORD kThreadsRunMs = 600;
// What the threads' ending may take on a busy machine.
constexpr auto kBound = std::chrono::seconds(20);
// What a FreeLibrary whose plug-in stops the library may take on a busy machine: it waits for
// nothing, while a stop that waited for a thread to start or end under the loader lock would
// never return.
constexpr DWORD kFreeBoundMs = 10000;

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

// Loads the plug-in and has it initialise the library through its export `start`; null when
// either fails.
HMODULE StartPlugin(const char* startName = "PluginStart") {
    const HMODULE plugin = LoadLibraryW(BesideThisProgram(kPlugin).c_str());
    if (plugin == nullptr) {
        ADD_FAILURE() << "cannot load the plug-in: " << GetLastError();
        return nullptr;
    }
    // Through void (*)(): a cast between unrelated function types is refused otherwise.
    const auto start =
        reinterpret_cast<StartFn>(reinterpret_cast<void (*)()>(GetProcAddress(plugin, startName)));
    const uint32_t result = start != nullptr ? start() : 0;
    if (start == nullptr || result != VELK_RESULT_OK) {
        ADD_FAILURE() << "the plug-in did not initialise the library: " << std::hex << result;
        (void)FreeLibrary(plugin);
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

// Ends the whole process as failed when it is not dismissed within `ms`: a call that hangs under
// the loader lock would otherwise hang the test run, and nothing that needs that lock (a new
// thread, the process's orderly exit) could end it. Its thread runs before the constructor
// returns, since a thread cannot begin while another one holds the loader lock.
class Watchdog {
public:
    Watchdog(DWORD ms, const char* what) : m_ms(ms), m_what(what) {
        m_dismissed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_dismissed != nullptr && m_running != nullptr) {
            m_thread = CreateThread(nullptr, 0, &Watch, this, 0, nullptr);
        }
        if (m_thread == nullptr || WaitForSingleObject(m_running, INFINITE) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "cannot start the watchdog: " << GetLastError();
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        if (m_thread != nullptr) {
            (void)SetEvent(m_dismissed);
            (void)WaitForSingleObject(m_thread, INFINITE);
            (void)CloseHandle(m_thread);
        }
        for (HANDLE event : {m_dismissed, m_running}) {
            if (event != nullptr) {
                (void)CloseHandle(event);
            }
        }
    }
    bool Running() const noexcept { return m_thread != nullptr; }

private:
    static DWORD WINAPI Watch(void* argument) {
        auto* self = static_cast<Watchdog*>(argument);
        (void)SetEvent(self->m_running);
        // Only the dismissal or the whole time ends the watch: a wait may come back early
        // (a debugger that attaches, for one).
        const ULONGLONG deadline = GetTickCount64() + self->m_ms;
        DWORD waited = WAIT_TIMEOUT;
        for (ULONGLONG now = GetTickCount64(); waited != WAIT_OBJECT_0 && now < deadline;
             now = GetTickCount64()) {
            waited = WaitForSingleObject(self->m_dismissed, static_cast<DWORD>(deadline - now));
        }
        if (waited != WAIT_OBJECT_0) {
            std::fprintf(stderr, "FAILED: %s did not return within %lu ms\n", self->m_what,
                         static_cast<unsigned long>(self->m_ms));
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }

    const DWORD m_ms;
    const char* const m_what;
    HANDLE m_dismissed = nullptr;
    HANDLE m_running = nullptr;
    HANDLE m_thread = nullptr;
};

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
    (void)FreeLibrary(library);
    EXPECT_TRUE(WaitUntil([] { return GetModuleHandleW(kLibrary) == nullptr; }))
        << "the library stayed loaded after its threads should have ended";
}

// A plug-in that stops the library from its DLL_PROCESS_DETACH: right after its start, while
// the library's threads are still waiting to begin, and once they have had time to run.
class ClientUnloadUnderLoaderLock : public ::testing::TestWithParam<DWORD> {};

TEST_P(ClientUnloadUnderLoaderLock, UnInitFromDllMainReturnsAndTheLibraryGoesLater) {
    const HMODULE plugin = StartPlugin("PluginStartUnInitOnDetach");
    ASSERT_NE(plugin, nullptr);
    Sleep(GetParam());
    {
        const Watchdog watchdog(kFreeBoundMs, "FreeLibrary of a plug-in that uninitialises");
        ASSERT_TRUE(watchdog.Running());
        ASSERT_TRUE(FreeLibrary(plugin));
    }
    EXPECT_EQ(GetModuleHandleW(kPlugin), nullptr) << "the plug-in was not unloaded";
    // Nothing holds the library but its own threads, which end by themselves.
    EXPECT_TRUE(WaitUntil([] { return GetModuleHandleW(kLibrary) == nullptr; }))
        << "the library stayed loaded after its threads should have ended";
}

INSTANTIATE_TEST_SUITE_P(ThreadsStartingOrRunning, ClientUnloadUnderLoaderLock,
                         ::testing::Values(kThreadsRunMs),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return info.param == 0 ? std::string("RightAfterInit")
                                                    : std::string("ThreadsRunning");
                         });

// A host that ends with the plug-in loaded, whose DllMain then stops the library while the
// process detaches its DLLs: the threads that a stop would wait for have been ended by the
// system (or never begin), so a stop that waited for them would never return.
class ClientUnloadAtProcessEnd : public ::testing::TestWithParam<DWORD> {};

TEST_P(ClientUnloadAtProcessEnd, UnInitFromDllMainLetsTheProcessEnd) {
    std::wstring command =
        L"\"" + BesideThisProgram(kPluginHost) + L"\" " + std::to_wstring(GetParam());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child))
        << GetLastError();
    (void)CloseHandle(child.hThread);
    const DWORD waited = WaitForSingleObject(child.hProcess, kFreeBoundMs + GetParam());
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 1);
        (void)WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    (void)CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host did not end: its plug-in's UnInit hung";
    EXPECT_EQ(code, 0u) << "2: the plug-in could not start the library";
}

INSTANTIATE_TEST_SUITE_P(ThreadsStartingOrRunning, ClientUnloadAtProcessEnd,
                         ::testing::Values(DWORD{0}, kThreadsRunMs),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return info.param == 0 ? std::string("RightAfterInit")
                                                    : std::string("ThreadsRunning");
                         });

} // namespace
