// Pipe names of endpoint names, who is at the other end of a pipe, the pipe's security
// descriptor and the client's overlapped waits (Windows).
//
// What it promises the core: ClientAddress gives the pipe name a client opens (empty when the
// name or VELK_PIPE_PREFIX is refused); the identity checks judge the peer of a pipe the same
// way for the client and the server; Overlapped::Finish never waits past its deadline and
// leaves no operation that still refers to it. Any thread calls it; it keeps no state but the
// test seams' settings.
#include "VELK_IPC_Win32.h"

#include "VELK_OS.h"

#include <aclapi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>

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

// This process's user and integrity level, and LocalSystem, read once.
struct OwnSids {
    OwnSids() : system(LocalSystemSid()) {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            const detail::Handle owned(token);
            if (!velk::os::TokenIdentity(token, &self.user, &self.integrity)) {
                self = detail::PeerIdentity{}; // nobody is trusted
            }
        }
    }
    detail::PeerIdentity self; // empty user when it could not be read
    velk::os::Sid system;
};

const OwnSids& Own() {
    static const OwnSids sids;
    return sids;
}

#if defined(VELK_IPC_TEST_SEAMS)
// The user a peer must run as instead of this process's own; empty: this process's own.
std::atomic<const velk::os::Sid*> g_userForTest{nullptr};
// What the checks see of every peer instead of what they read; null: what they read.
std::atomic<const detail::PeerIdentity*> g_peerForTest{nullptr};
#endif

const velk::os::Sid& OwnUser() {
#if defined(VELK_IPC_TEST_SEAMS)
    if (const velk::os::Sid* user = g_userForTest.load()) {
        return *user;
    }
#endif
    return Own().self.user;
}

bool SameSid(const velk::os::Sid& sid, const velk::os::Sid& other) noexcept {
    return !sid.empty() && !other.empty() &&
           EqualSid(const_cast<unsigned char*>(sid.data()),
                    const_cast<unsigned char*>(other.data()));
}

// The identity the checks judge: `read`, or what a test supplies in its place.
const detail::PeerIdentity& Judged(const detail::PeerIdentity& read) noexcept {
#if defined(VELK_IPC_TEST_SEAMS)
    if (const detail::PeerIdentity* peer = g_peerForTest.load()) {
        return *peer;
    }
#endif
    return read;
}

// The SID of the label's ACE in `sacl`, null when it holds none.
PSID LabelSid(ACL* sacl) noexcept {
    if (sacl == nullptr) {
        return nullptr;
    }
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(sacl, i, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            return &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart;
        }
    }
    return nullptr;
}

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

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

void ReportPeersAs(const void* sid, unsigned long integrity) {
    static detail::PeerIdentity held; // set before any peer is checked, then only read
    if (sid == nullptr) {
        g_peerForTest.store(nullptr);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(sid);
    held.user.assign(bytes, bytes + GetLengthSid(const_cast<void*>(sid)));
    held.integrity = integrity;
    g_peerForTest.store(&held);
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

bool MasterRunsAsUser() noexcept {
    const char* setting = velk::os::GetSetting(kMasterAsUserSetting);
    return setting != nullptr && setting[0] == '1' && setting[1] == '\0';
}

const char* PeerRefusal(const PeerIdentity& peer, const PeerIdentity& self,
                        const velk::os::Sid& system, bool masterAsUser) noexcept {
    if (peer.user.empty() || self.user.empty()) {
        return "its identity cannot be read";
    }
    if (!SameSid(peer.user, system) && !(masterAsUser && SameSid(peer.user, self.user))) {
        return masterAsUser ? "it runs as neither LocalSystem nor this user"
                            : "it does not run as LocalSystem";
    }
    if (peer.integrity < self.integrity) {
        return "its integrity level is below this process's";
    }
    return nullptr;
}

namespace {

// The refusal of `read` for this process, or null when it is admitted.
const char* Refusal(const PeerIdentity& read) noexcept {
    PeerIdentity self = Own().self;
    try {
        self.user = OwnUser();
    } catch (...) {
        return "out of memory";
    }
    return PeerRefusal(Judged(read), self, Own().system, MasterRunsAsUser());
}

} // namespace

const char* PipeServerRefusal(HANDLE pipe) noexcept {
    try {
        PSID owner = nullptr;
        ACL* sacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PeerIdentity server;
        if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, &sacl, &descriptor) == ERROR_SUCCESS) {
            const std::unique_ptr<void, LocalFreer> owned(descriptor);
            if (owner != nullptr && IsValidSid(owner)) {
                const auto* bytes = static_cast<const unsigned char*>(owner);
                server.user.assign(bytes, bytes + GetLengthSid(owner));
            }
            // An object without a label counts as medium integrity.
            server.integrity = SECURITY_MANDATORY_MEDIUM_RID;
            if (const PSID label = LabelSid(sacl);
                label != nullptr && IsValidSid(label) && *GetSidSubAuthorityCount(label) > 0) {
                server.integrity = *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1u);
            }
        }
        return Refusal(server);
    } catch (...) {
        return "out of memory";
    }
}

const char* PipeClientRefusal(HANDLE pipe) noexcept {
    try {
        // Possible once the client has written: the token is the one it opened the pipe with,
        // at the level it allowed (identification for this library's clients).
        if (!ImpersonateNamedPipeClient(pipe)) {
            return "it cannot be identified";
        }
        HANDLE token = nullptr;
        const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
        if (!RevertToSelf()) {
            // This thread would go on as the client: nothing it could do next is safe.
            std::abort();
        }
        if (!opened) {
            return "its token cannot be read";
        }
        const Handle owned(token);
        PeerIdentity client;
        if (!velk::os::TokenIdentity(token, &client.user, &client.integrity)) {
            client = PeerIdentity{};
        }
        return Refusal(client);
    } catch (...) {
        return "out of memory";
    }
}

bool BuildPipeSecurity(velk::os::PrivateSecurity& security) {
    // A client needs to read and write; FILE_CREATE_PIPE_INSTANCE (a part of FILE_GENERIC_WRITE)
    // would let it add instances of its own under the name. The server's own user keeps it,
    // since the system checks it for every instance after the first.
    constexpr DWORD kClientRights =
        (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD{FILE_CREATE_PIPE_INSTANCE};
    std::vector<velk::os::Grant> grants{
        {Own().self.user, kClientRights | FILE_CREATE_PIPE_INSTANCE}};
    if (!SameSid(Own().system, Own().self.user)) {
        grants.push_back({Own().system, kClientRights});
    }
    if (MasterRunsAsUser() && !SameSid(OwnUser(), Own().self.user)) {
        grants.push_back({OwnUser(), kClientRights});
    }
    return security.Build(grants) &&
           security.SetOwnerAndLabel(Own().self.user, Own().self.integrity);
}

namespace {

struct PinnedThread {
    HMODULE module; // null when the module could not be named
    std::function<void()> body;
};

DWORD WINAPI RunPinned(void* argument) {
    HMODULE module = nullptr;
    {
        const std::unique_ptr<PinnedThread> thread(static_cast<PinnedThread*>(argument));
        module = thread->module;
        try {
            thread->body();
        } catch (...) {
            // The bodies are noexcept; nothing may leave a thread's start routine.
        }
    }
    if (module != nullptr) {
        FreeLibraryAndExitThread(module, 0); // this function is in that module: no return here
    }
    return 0;
}

} // namespace

void StartPinnedThread(std::function<void()> body) {
    auto thread = std::make_unique<PinnedThread>(PinnedThread{nullptr, std::move(body)});
    // Taken here, before the thread exists, so that no moment of the thread goes unheld.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&RunPinned), &thread->module)) {
        thread->module = nullptr; // a module that cannot be named cannot be freed either
    }
    const HMODULE module = thread->module;
    const Handle started(CreateThread(nullptr, 0, &RunPinned, thread.get(), 0, nullptr));
    if (!started.Valid()) {
        const DWORD error = GetLastError();
        if (module != nullptr) {
            (void)FreeLibrary(module);
        }
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
    thread.release(); // the thread's now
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
            (void)CancelIoEx(file, &m_overlapped);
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
    return detail::AddressOrReason(
        [&](std::string* reason) { return velk::os::Utf16ToUtf8(detail::PipeName(name, reason)); },
        error);
}

} // namespace velk::ipc
