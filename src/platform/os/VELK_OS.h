// VELK_OS.h - the operating-system facilities that the VELK libraries use, behind one small
// neutral interface. The POSIX backend (VELK_OS_posix.cpp) is built now; a Win32 backend
// implements the same declarations with critical sections, events, UuidCreate and the registry.
//
// Contract shared by every function here: no function throws, and none keeps hidden state
// that a caller must release. Thread-safe unless a class says otherwise.
#pragma once

#include <VELK_Msg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velk::os {

using WString = std::basic_string<VELK_WCHAR>;

// A lock that the thread holding it may enter again (a Windows critical section).
// Enter/Leave must pair on one thread. Not copyable.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};

// A manual-reset event: once set it stays set until reset; every waiter wakes.
class ManualResetEvent {
public:
    // Creates an event that starts not signalled; null when the OS refuses one.
    static std::unique_ptr<ManualResetEvent> Create() noexcept;
    virtual ~ManualResetEvent() = default;

    virtual void Set() noexcept = 0;
    virtual void Reset() noexcept = 0;
    // Waits until the event is set or timeoutMs has passed; true when it was set.
    virtual bool Wait(uint32_t timeoutMs) noexcept = 0;

protected:
    ManualResetEvent() = default;
};

// Full path of the module (shared library or executable) that contains `address`, as UTF-16.
// Empty when the OS cannot tell.
WString ModulePathOf(const void* address) noexcept;

uint32_t CurrentProcessId() noexcept;
uint32_t CurrentThreadId() noexcept;

// System time in 100-nanosecond units since 1601-01-01 UTC (a Windows FILETIME).
uint64_t SystemTimeAsFileTime() noexcept;

// The ANSI code page's conversion to UTF-16; the narrow encoding here is UTF-8.
// With out == nullptr or outCapacity == 0 it returns the number of UTF-16 units that the
// `length` bytes make. Otherwise it converts into out and returns the units written.
// Returns 0 when length is 0, when the bytes are not valid UTF-8 (no replacement is made:
// the caller decides what to do with text it cannot convert), or when out is too small.
int AnsiToUtf16(const char* text, int length, VELK_WCHAR* out, int outCapacity) noexcept;

// Decodes the UTF-8 sequence at text[i]: returns its code point and advances i past it, or
// returns -1 and leaves i when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included). i < length.
int32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i) noexcept;
// Appends code point cp (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 to UTF-8 for display and for file names; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::basic_string_view<VELK_WCHAR> text);
// UTF-8 to UTF-16; invalid bytes become U+FFFD (for names, not for trace text).
WString Utf8ToUtf16(std::string_view text);

// Fills `bytes` from the OS's secure random source; false when it cannot.
bool SecureRandom(void* bytes, size_t count) noexcept;

// A random (version 4) UUID in the 36-character lowercase text form plus NUL, drawn from the
// secure random source. False, with out[0] = NUL, when no random bytes could be had.
bool CreateRandomUuid(char (&out)[37]) noexcept;

// Value of an environment variable, or nullptr when it is unset.
const char* GetSetting(const char* name) noexcept;

} // namespace velk::os
