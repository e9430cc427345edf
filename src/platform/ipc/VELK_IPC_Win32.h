// VELK_IPC_Win32.h - pieces shared by the sources of the named-pipe transport: handle
// ownership, pipe names, the identity check of the peer at the other end of a pipe, the
// pipe's security descriptor, and overlapped I/O with a deadline. Nothing here is exported.
#pragma once

#include "VELK_IPC_Common.h"
#include "VELK_OS_win32.h" // <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace velk::ipc::detail {

// A kernel handle; INVALID_HANDLE_VALUE and null both count as none.
struct HandleTraits {
    using Type = HANDLE;
    static constexpr HANDLE kNone = nullptr;
    static bool Valid(HANDLE handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(HANDLE handle) noexcept { (void)CloseHandle(handle); }
};
using Handle = Owned<HandleTraits>;

// The pipe name of an endpoint name, "\\.\pipe\<prefix><name>" in UTF-16, after checking the
// name and the prefix (the setting VELK_PIPE_PREFIX, empty when unset); empty (with a reason)
// when either is refused.
WString PipeName(const std::string& name, std::string* reason);

// The system's words for a Win32 error code, and the code, for messages.
std::string ErrorText(DWORD error);

// Who is at the other end of a pipe: the account, and its integrity level (the RID of a
// mandatory label, SECURITY_MANDATORY_*_RID).
struct PeerIdentity {
    velk::os::Sid user; // empty when it could not be read
    DWORD integrity = 0;
};

// The setting that says the master runs as the host's own user rather than as LocalSystem
// (a master started by the user, such as the simulator): "1" admits that user as a peer too.
constexpr char kMasterAsUserSetting[] = "VELK_MASTER_AS_USER";
bool MasterRunsAsUser() noexcept;

// Why `peer` is no peer for a process running as `self`, or null when it is one: the only
// peers are the master's account, LocalSystem (`system`), or the user of `self` when
// `masterAsUser`, at an integrity level not below that of `self`. Either user empty: refused.
const char* PeerRefusal(const PeerIdentity& peer, const PeerIdentity& self,
                        const velk::os::Sid& system, bool masterAsUser) noexcept;

// The client's check of the pipe it has just opened, before it writes anything: the pipe's
// owner and mandatory label (none: medium) judged by PeerRefusal against this process. Null
// when the server is admitted; otherwise why not, for the log.
const char* PipeServerRefusal(HANDLE pipe) noexcept;

// The server's check of a connected client, once it has read bytes from `pipe` (impersonation
// needs them): the user and integrity level of the client's token, read at the level the
// client allowed and judged by PeerRefusal against this process. Null when admitted.
const char* PipeClientRefusal(HANDLE pipe) noexcept;

// Security attributes for a pipe instance into `security`: owned by this process's user and
// labelled at its integrity level (lower processes can neither read nor write); a protected
// DACL granting the master's account only what a client needs, and this user what creating
// further instances needs; not inherited by child processes. False, with the last error saying
// why, when it cannot be built.
bool BuildPipeSecurity(velk::os::PrivateSecurity& security);

// Starts a thread that runs `body` while it holds a reference to the module this code is
// linked into, and drops the reference as its very last act (FreeLibraryAndExitThread), so that
// a module freed meanwhile stays loaded until none of its threads runs its code. `body`, and
// what it holds, are destroyed before that. A thread of the system's own (no C++ runtime
// thread, whose start and end code lie in the module and whose bookkeeping expects to be
// returned to): nobody joins it, and whoever needs to know when it is done with something
// has `body` say so. Throws std::system_error when no thread can be made, std::bad_alloc.
void StartPinnedThread(std::function<void()> body);

// An OVERLAPPED with an event of its own, for the client's waits with a deadline.
class Overlapped {
public:
    Overlapped() noexcept;
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    bool Valid() const noexcept { return m_event.Valid(); }
    // Ready for the next operation.
    OVERLAPPED* Fresh() noexcept;
    // Waits for the operation that ReadFile, WriteFile or ConnectNamedPipe on `file` started
    // (`started` is what it returned) until `deadline`; cancels it when the deadline passes and
    // waits for the cancellation, so that nothing refers to this object afterwards. True with
    // the bytes moved, or false with the error (ERROR_OPERATION_ABORTED after a time-out).
    bool Finish(HANDLE file, BOOL started, Clock::time_point deadline, DWORD* bytes,
                DWORD* error) noexcept;

private:
    Handle m_event;
    OVERLAPPED m_overlapped{};
};

} // namespace velk::ipc::detail
