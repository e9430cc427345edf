// VELK_OS.h - the operating-system facilities that the VELK libraries use, behind one small
// neutral interface. Two backends implement these declarations: VELK_OS_posix.cpp (Linux) and
// VELK_OS_win32.cpp (Windows); VELK_OS_portable.cpp holds what is the same on both.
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
#include <type_traits>
#include <utility>

namespace velk::os {

using WString = std::basic_string<VELK_WCHAR>;

// A lock that the thread holding it may enter again: a Windows critical section, a recursive
// mutex on POSIX. Enter/Leave must pair on one thread; it must not be held when destroyed.
// Not copyable.
class CriticalSection {
public:
    CriticalSection() noexcept;
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() noexcept;
    void Leave() noexcept;
    // Enters when no other thread holds the lock; false, without waiting, when one does.
    bool TryEnter() noexcept;

    // For std::lock_guard / std::unique_lock.
    void lock() noexcept { Enter(); }
    void unlock() noexcept { Leave(); }

private:
#if defined(_WIN32)
    // A CRITICAL_SECTION, kept as bytes so that this header needs no <windows.h>; the backend
    // checks the size and alignment.
    alignas(8) unsigned char m_native[40];
#else
    std::recursive_mutex m_native;
#endif
};

// A plain (not re-enterable) lock that needs no constructor to run: a constinit object of this
// type works at any time in the process's life, before static construction and after static
// destruction included, which process-wide tables need. A Windows slim reader/writer lock used
// exclusively; a std::mutex on POSIX. Not copyable.
class StaticMutex {
public:
    constexpr StaticMutex() noexcept = default;
    StaticMutex(const StaticMutex&) = delete;
    StaticMutex& operator=(const StaticMutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    // False, without waiting, when another thread holds the lock.
    bool try_lock() noexcept;

private:
#if defined(_WIN32)
    void* m_native = nullptr; // an SRWLOCK; SRWLOCK_INIT is all zero
#else
    std::mutex m_native;
#endif
};

// A manual-reset event: once set it stays set until reset; every waiter wakes.
class ManualResetEvent {
public:
    // Creates an event that starts not signalled; null when the OS refuses one.
    static std::unique_ptr<ManualResetEvent> Create() noexcept;
    virtual ~ManualResetEvent() = default;

    virtual void Set() noexcept = 0;
    virtual void Reset() noexcept = 0;
    // Waits until the event is set or timeoutMs has passed; true when it was set. 0 only
    // looks; 0xFFFFFFFF waits without a limit on Windows and about 49 days on POSIX.
    virtual bool Wait(uint32_t timeoutMs) noexcept = 0;

protected:
    ManualResetEvent() = default;
};

// Full path of the module (shared library or executable) that contains `address`, as UTF-16,
// however long. Empty when the OS cannot tell (a null address or one in no module included).
// Win32: GetModuleHandleExW without touching the module's reference count, GetModuleFileNameW.
WString ModulePathOf(const void* address) noexcept;

// The IDs that the OS gives the calling process and thread (the kernel's thread ID on Linux).
uint32_t CurrentProcessId() noexcept;
uint32_t CurrentThreadId() noexcept;

// System time in 100-nanosecond units since 1601-01-01 UTC (a Windows FILETIME).
uint64_t SystemTimeAsFileTime() noexcept;

// The conversion of narrow text in the system's ANSI code page to UTF-16: Windows converts with
// MultiByteToWideChar(CP_ACP); on POSIX the narrow encoding is UTF-8.
// With out == nullptr or outCapacity == 0 it returns the number of UTF-16 units that the
// `length` bytes make. Otherwise it converts into out and returns the units written.
// Returns 0 when length is 0, when the bytes are not valid in the narrow encoding (no
// replacement is made: the caller decides what to do with text it cannot convert), or when out
// is too small; out is never written beyond outCapacity units.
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

// Fills `bytes` from the OS's cryptographic random source (getrandom, BCryptGenRandom); false
// when it cannot.
bool SecureRandom(void* bytes, size_t count) noexcept;

// A fresh random (version 4) UUID in the 36-character lowercase text form plus NUL: on Windows
// from UuidCreate (a UUID unique only to this computer counts as a failure) and UuidToStringA,
// on POSIX from the secure random source. False, with out[0] = NUL, when none could be made.
bool CreateRandomUuid(char (&out)[37]) noexcept;

// Overwrites count bytes at `bytes` with zeros in a way the compiler may not drop as a dead
// store (explicit_bzero, SecureZeroMemory): for memory that held a secret and is about to be
// freed or reused. `bytes` may be null when count is 0.
void SecureWipe(void* bytes, size_t count) noexcept;

// An allocator that wipes every block before it frees it: a container of secret bytes leaves
// no copy behind when it grows, shrinks to fit or is destroyed. What lies within its capacity
// but beyond its size is the container user's to wipe before it shrinks. It derives from no
// standard allocator, whose rebinding would hand the container an allocator that does not wipe.
// Unlike the functions here, allocate throws std::bad_alloc, as every allocator does.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, size_t count) noexcept {
        SecureWipe(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }
    // A default-made element is left as the memory holds it: the buffers that use this
    // allocator grow only to write over the new bytes at once, and zeroing them first would be
    // one more pass over every message.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};
static_assert(std::is_same_v<
              std::allocator_traits<WipingAllocator<unsigned char>>::rebind_alloc<unsigned char>,
              WipingAllocator<unsigned char>>);

// Value of an environment variable `name` (ASCII) in UTF-8, or nullptr when it is unset. POSIX:
// the bytes of the environment, valid until the environment changes. Windows: read with the
// wide API and converted once, so that a value outside the ANSI code page arrives whole; the
// text is kept for the process's life (each distinct value once), and nullptr also when the
// memory for it is lacking.
const char* GetSetting(const char* name) noexcept;

// What a part of the library runs around every later fork of the process (pthread_atfork's
// three hooks); each may be null. Every fork hook of the library is registered through
// RunAroundForks, so that what runs around a fork is said here once:
// - `prepare` runs in the parent on the thread that forks, before the fork, the hooks
//   registered last first. It may take a lock of its own so that the child does not inherit
//   it held by a thread that does not come along; `parent` and `child` then release it. It
//   waits for nothing else: another thread may be forking too.
// - `parent` runs in the parent on that thread after the fork, in the order of registration.
// - `child` runs in the child before fork returns, in the order of registration, on the one
//   thread that lives on there. The other threads' state came along, their threads did not:
//   it may put right what counts their work, release or replace its own locks, and set aside
//   (never free, close or write into) what belongs to the parent. It waits for no other
//   thread and takes no lock that such a thread may have held at the fork.
struct ForkHooks {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Registers `hooks` for the rest of the process's life (the module that registers them must
// stay loaded, or register them from its own copy of this layer, as each library does). False
// when they cannot be registered. Windows has no fork: nothing is registered and the result is
// true. Any thread; usually at load.
bool RunAroundForks(const ForkHooks& hooks) noexcept;

// True once the process has begun to end in a way that has already ended, or will never let
// begin, every thread but the current one: code that would wait for another thread must not.
// On Windows, while the process detaches its DLLs at its end (the system has ended its other
// threads and holds the loader lock, which a new thread needs to begin), and once this library's
// own DLL detaches. Linux ends no thread before the exit handlers run: always false there.
bool OtherThreadsEnded() noexcept;

} // namespace velk::os
