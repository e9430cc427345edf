#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace velk_sim {
namespace {

// Set by the console handler, waited for by the main thread; made once, before any thread.
HANDLE g_hStopEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SetEvent(g_hStopEvent);
        // The process ends when the handler of a close returns: give the main thread the time
        // it needs to stop the server.
        if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
            Sleep(INFINITE);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// The event is named after this process, so that whoever started it can ask it to stop without
// sharing its console. One that exists already is someone else's: not taken.
bool CatchStopRequests() noexcept {
    try {
        const std::wstring name =
            L"Local\\velk-stop-request-" + std::to_wstring(GetCurrentProcessId());
        g_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    } catch (...) {
        return false;
    }
    if (g_hStopEvent == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        return false;
    }
    return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

void WaitForStopRequest() noexcept {
    WaitForSingleObject(g_hStopEvent, INFINITE);
}

bool StopWhenProcessEnds(unsigned long pid) noexcept {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    try {
        std::thread([process] {
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
            SetEvent(g_hStopEvent);
        }).detach();
    } catch (...) {
        CloseHandle(process);
        return false;
    }
    return true;
}

bool SetEnvironment(const char* name, const char* value) noexcept {
    return _putenv_s(name, value) == 0;
}

} // namespace velk_sim
