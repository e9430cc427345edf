// Pipe names of endpoint names, the identity of the process at the other end of a pipe, the
// pipe's security descriptor and the client's overlapped waits (Windows).
#include "VELK_IPC_Win32.h"

#include "VELK_OS.h"

#include <atomic>

#if defined(VELK_IPC_TEST_SEAMS)
#include "VELK_IPC_TestSeams.h"
#endif

namespace velk::ipc {

namespace {

constexpr VELK_WCHAR kPipePrefix[] = VELK_WTEXT("\\\\.\\pipe\\");

velk::os::Sid LocalSystemSid() {
    velk::os::Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

// The SIDs a peer may run as: this process's user and LocalSystem, read once.
struct TrustedSids {
    TrustedSids() : user(velk::os::ProcessUserSid(GetCurrentProcess())), system(LocalSystemSid()) {}
    velk::os::Sid user; // empty when it could not be read: nobody is trusted
    velk::os::Sid system;
};

const TrustedSids& Trusted() {
    static const TrustedSids sids;
    return sids;
}

#if defined(VELK_IPC_TEST_SEAMS)
// The user a peer must run as instead of this process's own; empty: this process's own.
std::atomic<const velk::os::Sid*> g_userForTest{nullptr};
#endif

const velk::os::Sid& TrustedUser() {
#if defined(VELK_IPC_TEST_SEAMS)
    if (const velk::os::Sid* user = g_userForTest.load()) {
        return *user;
    }
#endif
    return Trusted().user;
}

bool SameSid(const velk::os::Sid& sid, const velk::os::Sid& other) noexcept {
    return !sid.empty() && !other.empty() &&
           EqualSid(const_cast<unsigned char*>(sid.data()),
                    const_cast<unsigned char*>(other.data()));
}

} // namespace

#if defined(VELK_IPC_TEST_SEAMS)
namespace test_seams {
void TrustUserInstead(const void* sid) {
    static velk::os::Sid held; // set before any peer is checked, then only read
    if (sid == nullptr) {
        g_userForTest.store(nullptr);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(sid);
    held.assign(bytes, bytes + GetLengthSid(const_cast<void*>(sid)));
    g_userForTest.store(&held);
}
} // namespace test_seams
#endif

namespace detail {

WString PipeName(const std::string& name, std::string* reason) {
    if (!NameAllowed(name, reason)) {
        return {};
    }
    std::string full = name;
    if (const char* prefix = velk::os::GetSetting("VELK_PIPE_PREFIX");
        prefix != nullptr && prefix[0] != '\0') {
        if (!NameAllowed(prefix, reason)) {
            *reason = "VELK_PIPE_PREFIX refused: " + *reason;
            return {};
        }
        full = prefix + name;
    }
    return WString(kPipePrefix) + velk::os::Utf8ToUtf16(full);
}

std::string ClientAddress(const std::string& name) {
    std::string reason;
    return velk::os::Utf16ToUtf8(PipeName(name, &reason));
}

std::string ErrorText(DWORD error) {
    return velk::os::SystemMessage(error) + " (error " + std::to_string(error) + ")";
}

bool ProcessIsTrusted(DWORD pid) noexcept {
    try {
        const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process.Valid()) {
            return false;
        }
        const velk::os::Sid sid = velk::os::ProcessUserSid(process.Get());
        return !sid.empty() && (SameSid(TrustedUser(), sid) || SameSid(Trusted().system, sid));
    } catch (...) {
        return false; // out of memory: not known to be trusted
    }
}

bool BuildPipeSecurity(velk::os::PrivateSecurity& security) {
    return security.Build({TrustedUser(), Trusted().system}, GENERIC_ALL);
}

Overlapped::Overlapped() noexcept
    : m_event(CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr)) {}

OVERLAPPED* Overlapped::Fresh() noexcept {
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = m_event.Get();
    return &m_overlapped;
}

bool Overlapped::Finish(HANDLE file, BOOL started, Clock::time_point deadline, DWORD* bytes,
                        DWORD* error) noexcept {
    *bytes = 0;
    *error = ERROR_SUCCESS;
    if (!started) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
            *error = code;
            return false;
        }
        if (WaitForSingleObject(m_event.Get(), static_cast<DWORD>(MsLeft(deadline))) !=
            WAIT_OBJECT_0) {
            CancelIoEx(file, &m_overlapped);
        }
    }
    // Waits for the end of the operation, which a cancellation brings at once.
    if (!GetOverlappedResult(file, &m_overlapped, bytes, TRUE)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

} // namespace detail

std::string EndpointPipeName(const std::string& name, std::string* error) {
    std::string reason;
    std::string pipe;
    try {
        pipe = velk::os::Utf16ToUtf8(detail::PipeName(name, &reason));
    } catch (...) {
        reason = "out of memory";
        pipe.clear();
    }
    if (error != nullptr) {
        *error = pipe.empty() ? reason : std::string();
    }
    return pipe;
}

} // namespace velk::ipc
