// POSIX backend of the OS layer (Linux).
#include "VELK_OS.h"

#include "VELK_OS_posix.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velk::os {

namespace {

// Implements the OS layer on pthreads, libc and Linux system calls: locks, an event, module paths,
// ids, time, text conversion, random bytes, settings and fork hooks. Its functions are noexcept
// and report failure through the result, as empty, null, zero or false. The event keeps a flag
// under a mutex and wakes waiters through a condition variable; Create hands it out behind the
// neutral interface. CreateRandomUuid draws its bytes from SecureRandom, which resumes partial
// reads.
class PosixManualResetEvent final : public ManualResetEvent {
public:
    void Set() noexcept override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signalled = true;
        }
        // Notifying after the lock's scope ends spares a woken waiter from blocking at once on the
        // mutex.
        m_cv.notify_all();
    }

    void Reset() noexcept override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }

    bool Wait(uint32_t timeoutMs) noexcept override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate absorbs spurious wakeups and returns at once when the flag is already set,
        // even with a zero timeout. Waiting does not clear the flag; only Reset does.
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return m_signalled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false; // guarded by m_mutex
};

} // namespace

CriticalSection::CriticalSection() noexcept = default;
CriticalSection::~CriticalSection() = default;

void CriticalSection::Enter() noexcept {
    m_native.lock();
}

void CriticalSection::Leave() noexcept {
    m_native.unlock();
}

bool CriticalSection::TryEnter() noexcept {
    return m_native.try_lock();
}

void StaticMutex::lock() noexcept {
    m_native.lock();
}

void StaticMutex::unlock() noexcept {
    m_native.unlock();
}

bool StaticMutex::try_lock() noexcept {
    return m_native.try_lock();
}

std::unique_ptr<ManualResetEvent> ManualResetEvent::Create() noexcept {
    // A failed allocation gives a null pointer, not an exception.
    return std::unique_ptr<ManualResetEvent>(new (std::nothrow) PosixManualResetEvent());
}

WString ModulePathOf(const void* address) noexcept {
    if (address == nullptr) {
        return {};
    }
    try {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) {
            return {};
        }
        // dladdr reports the name the module was loaded under, which may be relative.
        char resolved[PATH_MAX];
        // When realpath fails, the name dladdr reported is used unresolved.
        const char* path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
        return Utf8ToUtf16(path);
    } catch (...) {
        return {};
    }
}

uint32_t CurrentProcessId() noexcept {
    return static_cast<uint32_t>(getpid());
}

uint32_t CurrentThreadId() noexcept {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint64_t SystemTimeAsFileTime() noexcept {
    // 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
    constexpr uint64_t kEpochDifference = 116444736000000000ULL;
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail for this clock and a valid pointer
    // Seconds become 10,000,000 ticks each and nanoseconds are cut to whole ticks: 1 s and 250 ns
    // after 1970 adds 10000002.
    return kEpochDifference + static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 100ULL;
}

// The input is decoded as UTF-8. Without an output buffer the result is the number of units
// needed; no terminator is added or counted.
int AnsiToUtf16(const char* text, int length, VELK_WCHAR* out, int outCapacity) noexcept {
    if (text == nullptr || length <= 0) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t n = static_cast<size_t>(length);
    const bool counting = out == nullptr || outCapacity <= 0;
    int units = 0;
    size_t i = 0;
    while (i < n) {
        // The decoder advances i. One malformed sequence rejects the whole text, though units
        // already written stay in out.
        const int32_t cp = DecodeUtf8(bytes, n, i);
        if (cp < 0) {
            return 0;
        }
        const int needed = cp >= 0x10000 ? 2 : 1;
        if (!counting) {
            // Checked before writing, so a surrogate pair is never split at the buffer's end.
            if (units + needed > outCapacity) {
                return 0;
            }
            if (needed == 2) {
                // For U+1F600, v is 0xF600, giving the pair 0xD83D, 0xDE00.
                const int32_t v = cp - 0x10000;
                out[units] = static_cast<VELK_WCHAR>(0xD800 + (v >> 10));
                out[units + 1] = static_cast<VELK_WCHAR>(0xDC00 + (v & 0x3FF));
            } else {
                out[units] = static_cast<VELK_WCHAR>(cp);
            }
        }
        units += needed;
    }
    return units;
}

bool SecureRandom(void* bytes, size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those
        // received.
        const ssize_t got = RetryOnEintr([&] { return getrandom(out, count, 0); });
        if (got < 0) {
            return false;
        }
        out += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool CreateRandomUuid(char (&out)[37]) noexcept {
    out[0] = '\0';
    unsigned char raw[16];
    if (!SecureRandom(raw, sizeof raw)) {
        return false;
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40); // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    size_t pos = 0;
    for (size_t i = 0; i < sizeof raw; ++i) {
        // Dashes before these bytes give groups of 8-4-4-4-12 digits: 36 characters, and the NUL
        // fills the 37.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[pos++] = '-';
        }
        out[pos++] = kHex[raw[i] >> 4];
        out[pos++] = kHex[raw[i] & 0x0F];
    }
    out[pos] = '\0';
    return true;
}

void SecureWipe(void* bytes, size_t count) noexcept {
    if (count != 0) {
        ::explicit_bzero(bytes, count);
    }
}

const char* GetSetting(const char* name) noexcept {
    return name ? std::getenv(name) : nullptr;
}

bool RunAroundForks(const ForkHooks& hooks) noexcept {
    return ::pthread_atfork(hooks.prepare, hooks.parent, hooks.child) == 0;
}

bool OtherThreadsEnded() noexcept {
    return false;
}

} // namespace velk::os
