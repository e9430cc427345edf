#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <VELK_OS.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace velk_sim {
namespace {

// Set by the console handler, waited for by the main thread; made once, before any thread.
HANDLE g_hStopEvent = nullptr;
std::wstring g_stopEventName; // its name; likewise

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

// A file handle closed with its owner.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
    }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Opens the reparse point itself rather than what it leads to, so that it can be refused.
HANDLE OpenPlain(const std::string& path, DWORD access, DWORD disposition) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A file on a disk (no device, console or pipe), no folder, no reparse point.
bool IsPlainFile(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
    constexpr DWORD kRefused = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & kRefused) == 0;
}

} // namespace

// The event has a name, so that whoever started the simulator can ask it to stop without
// sharing its console: this process's ID and a random part, which nobody can know before the
// simulator tells it (StopRequestName), so that nobody can create it first and keep the
// simulator from starting. One that exists already is someone else's: not taken.
bool CatchStopRequests() noexcept {
    try {
        char random[37];
        if (!velk::os::CreateRandomUuid(random)) {
            return false;
        }
        g_stopEventName = L"Local\\velk-stop-request-" + std::to_wstring(GetCurrentProcessId()) +
                          L"-" + velk::os::Utf8ToUtf16(random);
        g_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, g_stopEventName.c_str());
    } catch (...) {
        return false;
    }
    if (g_hStopEvent == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        return false;
    }
    return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

std::string StopRequestName() {
    return velk::os::Utf16ToUtf8(g_stopEventName);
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

bool ReadPlainFile(const std::string& path, size_t limit, std::string& content) {
    const FileHandle file(OpenPlain(path, GENERIC_READ, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.Get() == INVALID_HANDLE_VALUE || !IsPlainFile(file.Get(), info) ||
        info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) {
        return false;
    }
    content.clear();
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        // The file may have grown since it was measured.
        if (content.size() + got > limit) {
            return false;
        }
        content.append(chunk, got);
    }
}

bool WritePlainFile(const std::string& path, const std::string& content) {
    // Not truncated by the open: what it opened is checked first.
    const FileHandle file(OpenPlain(path, GENERIC_WRITE, OPEN_ALWAYS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.Get() == INVALID_HANDLE_VALUE || !IsPlainFile(file.Get(), info) ||
        info.nNumberOfLinks != 1 || !SetEndOfFile(file.Get())) {
        return false;
    }
    for (size_t written = 0; written < content.size();) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
        DWORD put = 0;
        if (!WriteFile(file.Get(), content.data() + written, chunk, &put, nullptr) || put == 0) {
            return false;
        }
        written += put;
    }
    return true;
}

} // namespace velk_sim
