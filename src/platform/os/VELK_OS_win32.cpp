// Win32 backend of the OS layer (Windows).
#include "VELK_OS_win32.h" // <windows.h>
#include "VELK_OS.h"

#include <bcrypt.h>
#include <rpc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>

// True while the process detaches its DLLs at its end; exported by ntdll.dll, in no SDK header.
extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);

namespace velk::os {

namespace {

// Backs the OS layer with Win32, CNG and RPC runtime calls. The locks live in plain storage
// declared by the header; these asserts tie its size and alignment to the native types, and
// NativeSection and NativeLock cast it for each call. Events own a kernel handle, and
// ManualResetEvent::Create hands one out only after its handle exists. The remaining functions
// turn native error codes into the empty, zero or false results of the neutral interface.
static_assert(sizeof(CriticalSection) == sizeof(CRITICAL_SECTION) &&
                  alignof(CriticalSection) >= alignof(CRITICAL_SECTION),
              "CriticalSection's storage must hold exactly one CRITICAL_SECTION");
static_assert(sizeof(StaticMutex) == sizeof(SRWLOCK) && alignof(StaticMutex) >= alignof(SRWLOCK),
              "StaticMutex's storage must hold exactly one SRWLOCK");

CRITICAL_SECTION* NativeSection(unsigned char* storage) noexcept {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

SRWLOCK* NativeLock(void** storage) noexcept {
    return reinterpret_cast<SRWLOCK*>(storage);
}

// GetModuleFileNameW cuts a path to the buffer it is given, so the buffer grows until the path
// fits: to the 32767 units of the longest path Windows names, and past it while the system
// still cuts (a path in the \\?\ form may be longer). Growth stops at kPathGiveUpUnits, far
// beyond any path a module is loaded from, so that a system that always cuts cannot keep it
// going: the path cut there is the answer.
constexpr size_t kLongestPathUnits = 32768;
constexpr size_t kPathGiveUpUnits = 1u << 20;

// Most settings are short: the first read of one fits this buffer.
constexpr size_t kSettingUnits = 128;

// The texts GetSetting has handed out. Callers keep the pointer as getenv's would be kept, so
// a text is never freed; each distinct value is held once, which bounds them by what the
// process sets.
constinit StaticMutex g_settingsMutex;
std::set<std::string>* g_settings = nullptr; // guarded by g_settingsMutex; never freed

// Set once by the DllMain of the module this copy of the layer is linked into.
std::atomic<bool> g_moduleDetaching{false};

// BCryptGenRandom takes its byte count as a ULONG (32 bits on Windows).
constexpr size_t kLargestRandomChunk = ULONG_MAX;

class Win32ManualResetEvent final : public ManualResetEvent {
public:
    Win32ManualResetEvent() noexcept = default;
    Win32ManualResetEvent(const Win32ManualResetEvent&) = delete;
    Win32ManualResetEvent& operator=(const Win32ManualResetEvent&) = delete;
    ~Win32ManualResetEvent() override {
        if (m_event != nullptr) {
            (void)CloseHandle(m_event); // nothing to do about a handle that will not close
        }
    }

    // Creates the event object; false when the OS refuses one.
    bool Open() noexcept {
        m_event =
            CreateEventW(nullptr, TRUE /* manual reset */, FALSE /* not signalled */, nullptr);
        return m_event != nullptr;
    }

    void Set() noexcept override { SetEvent(m_event); }
    void Reset() noexcept override { ResetEvent(m_event); }
    bool Wait(uint32_t timeoutMs) noexcept override {
        // A timeout and a failed wait both come back as false.
        return WaitForSingleObject(m_event, timeoutMs) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_event = nullptr; // owned; set once by Open
};

// Frees a text that the RPC runtime allocated.
struct RpcStringDeleter {
    // RpcStringFreeA wants the address of the pointer so that it can null it; here that is only
    // the parameter's own copy.
    void operator()(unsigned char* text) const noexcept { RpcStringFreeA(&text); }
};

} // namespace

CriticalSection::CriticalSection() noexcept {
    InitializeCriticalSection(NativeSection(m_native));
}

CriticalSection::~CriticalSection() {
    DeleteCriticalSection(NativeSection(m_native));
}

void CriticalSection::Enter() noexcept {
    EnterCriticalSection(NativeSection(m_native));
}

void CriticalSection::Leave() noexcept {
    LeaveCriticalSection(NativeSection(m_native));
}

bool CriticalSection::TryEnter() noexcept {
    return TryEnterCriticalSection(NativeSection(m_native)) != FALSE;
}

void StaticMutex::lock() noexcept {
    AcquireSRWLockExclusive(NativeLock(&m_native));
}

void StaticMutex::unlock() noexcept {
    ReleaseSRWLockExclusive(NativeLock(&m_native));
}

// A slim lock does not know its owner, so this also returns false when the calling thread already
// holds it.
bool StaticMutex::try_lock() noexcept {
    return TryAcquireSRWLockExclusive(NativeLock(&m_native)) != FALSE;
}

std::unique_ptr<ManualResetEvent> ManualResetEvent::Create() noexcept {
    // Kept as the concrete type because Open is not part of the base interface. If Open fails, the
    // unique_ptr deletes the event.
    std::unique_ptr<Win32ManualResetEvent> event(new (std::nothrow) Win32ManualResetEvent());
    if (!event || !event->Open()) {
        return nullptr;
    }
    return event;
}

WString ModulePathOf(const void* address) noexcept {
    if (address == nullptr) {
        return {};
    }
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    try {
        WString path(MAX_PATH, VELK_WCHAR{});
        for (;;) {
            const DWORD units =
                GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
            if (units == 0) {
                return {};
            }
            if (units < path.size() || path.size() >= kPathGiveUpUnits) {
                path.resize(std::min<size_t>(units, path.size()));
                return path;
            }
            // Cut to the buffer: doubled, with the longest ordinary path tried on the way.
            const size_t doubled = path.size() * 2;
            path.resize(path.size() < kLongestPathUnits && doubled > kLongestPathUnits
                            ? kLongestPathUnits
                            : std::min(doubled, kPathGiveUpUnits));
        }
    } catch (...) {
        return {};
    }
}

uint32_t CurrentProcessId() noexcept {
    return GetCurrentProcessId();
}

uint32_t CurrentThreadId() noexcept {
    return GetCurrentThreadId();
}

uint64_t SystemTimeAsFileTime() noexcept {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

int AnsiToUtf16(const char* text, int length, VELK_WCHAR* out, int outCapacity) noexcept {
    // A negative length must not reach MultiByteToWideChar, which takes -1 to mean NUL-terminated
    // text and would count the NUL as well.
    if (text == nullptr || length <= 0) {
        return 0;
    }
    const bool counting = out == nullptr || outCapacity <= 0;
    // MB_ERR_INVALID_CHARS makes invalid bytes fail the call instead of being replaced. A capacity
    // of 0 asks for the count alone.
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, length,
                                          counting ? nullptr : out, counting ? 0 : outCapacity);
    return units > 0 ? units : 0;
}

bool SecureRandom(void* bytes, size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        // On 64-bit Windows a count of ULONG_MAX + 10 takes two calls, the second for 10 bytes.
        const ULONG chunk =
            static_cast<ULONG>(count < kLargestRandomChunk ? count : kLargestRandomChunk);
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out += chunk;
        count -= chunk;
    }
    return true;
}

bool CreateRandomUuid(char (&out)[37]) noexcept {
    out[0] = '\0';
    UUID uuid{};
    if (UuidCreate(&uuid) != RPC_S_OK) {
        return false;
    }
    RPC_CSTR raw = nullptr;
    if (UuidToStringA(&uuid, &raw) != RPC_S_OK || raw == nullptr) {
        return false;
    }
    // Owned from here on, so the early return below frees the text too.
    const std::unique_ptr<unsigned char, RpcStringDeleter> text(raw);
    const char* chars = reinterpret_cast<const char*>(text.get());
    constexpr size_t kUuidTextLength = sizeof out - 1;
    // Checked before copying, so the loop fills exactly 36 characters and leaves the last place
    // for the NUL.
    if (std::strlen(chars) != kUuidTextLength) {
        return false;
    }
    for (size_t i = 0; i < kUuidTextLength; ++i) {
        const char c = chars[i];
        // Lowercases hex digits, 'B' to 'b' for instance, so that the text has the same form as on
        // POSIX.
        out[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out[kUuidTextLength] = '\0';
    return true;
}

void SecureWipe(void* bytes, size_t count) noexcept {
    if (count != 0) {
        SecureZeroMemory(bytes, count);
    }
}

const char* GetSetting(const char* name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    try {
        const WString wideName = Utf8ToUtf16(name);
        WString value(kSettingUnits, VELK_WCHAR{});
        for (;;) {
            SetLastError(ERROR_SUCCESS);
            const DWORD units = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                        static_cast<DWORD>(value.size()));
            if (units == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return nullptr;
            }
            if (units < value.size()) {
                value.resize(units); // set, perhaps to nothing
                break;
            }
            value.resize(units); // what it needs with its NUL; it may grow meanwhile
        }
        std::string text = Utf16ToUtf8(value);
        std::lock_guard<StaticMutex> lock(g_settingsMutex);
        if (g_settings == nullptr) {
            g_settings = new std::set<std::string>;
        }
        return g_settings->insert(std::move(text)).first->c_str();
    } catch (...) {
        return nullptr;
    }
}

void NoteModuleDetaching() noexcept {
    g_moduleDetaching.store(true);
}

bool OtherThreadsEnded() noexcept {
    // The second tells also a DLL that detaches before this one, such as a host's plug-in that
    // stops the library from its DllMain at the process's end.
    return g_moduleDetaching.load() || RtlDllShutdownInProgress();
}

bool RunAroundForks(const ForkHooks&) noexcept {
    return true; // no fork on Windows
}

} // namespace velk::os
