// TestSystem.h - the few calls of the system that tests make, in one form for POSIX and
// Windows: environment variables, process and thread IDs, UTC calendar time.
//
// The IDs come from the system directly, not from the OS layer, so that a test can check what
// a library reports against a source of its own.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velk_test {

#if defined(_WIN32)
// CreateProcessW, tried again a few times, a moment apart, when it fails with
// ERROR_INTERNAL_ERROR: Wine refuses a process so now and then while its services still start
// in a fresh prefix. Any other failure is returned at once; GetLastError() tells it.
inline BOOL StartProcess(const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles,
                         DWORD flags, void* environment, STARTUPINFOW* startup,
                         PROCESS_INFORMATION* process) {
    for (int attempt = 0;; ++attempt) {
        if (CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles, flags,
                           environment, nullptr, startup, process)) {
            return TRUE;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) {
            return FALSE;
        }
        Sleep(200);
    }
}

// Narrow text of this process (the ANSI code page, as a child's C runtime turns it back) as
// UTF-16.
inline std::wstring NarrowToWide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          wide.data(), static_cast<int>(wide.size()));
    wide.resize(units > 0 ? static_cast<size_t>(units) : 0);
    return wide;
}

// One argument of a command line, quoted so that the C runtime's parser reads it back as it is:
// backslashes are literal except before a quote, where they and the quote are escaped.
inline std::wstring Quoted(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

#endif

// Sets an environment variable of this process (and of the children it starts). On Windows an
// empty value removes the variable: the system has no empty ones.
inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

inline uint32_t ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<uint32_t>(getpid());
#endif
}

// The kernel's ID of the calling thread.
inline uint32_t ThreadId() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<uint32_t>(gettid());
#endif
}

// Seconds since 1970-01-01 of a broken-down UTC time (the inverse of gmtime).
inline int64_t SecondsSinceEpoch(std::tm utc) {
#if defined(_WIN32)
    return static_cast<int64_t>(_mkgmtime(&utc));
#else
    return static_cast<int64_t>(timegm(&utc));
#endif
}

} // namespace velk_test
