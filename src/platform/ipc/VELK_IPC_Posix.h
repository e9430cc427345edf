// VELK_IPC_Posix.h - pieces shared by the sources of the Unix-socket transport: descriptor
// ownership and frame I/O with deadlines. Nothing here is exported.
#pragma once

#include "VELK_IPC_Common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <sys/un.h>

namespace velk::ipc::detail {

// The socket path of an endpoint name after checking the name and the path's length, without
// looking at the runtime directory; empty (with a reason) when refused. `dir` receives the
// runtime directory.
std::string UncheckedSocketPath(const std::string& name, std::string* dir, std::string* reason);

// A file descriptor; -1 holds none. Linux releases the descriptor even when close reports
// EINTR, so close is never retried: that could close a descriptor another thread has just
// been given.
struct FdTraits {
    using Type = int;
    static constexpr int kNone = -1;
    static bool Valid(int fd) noexcept { return fd >= 0; }
    static void Close(int fd) noexcept;
};
using Fd = Owned<FdTraits>;

// Opens the runtime directory `dir`, creating it when missing, through a descriptor that
// follows no symbolic link in its last component, and checks through that descriptor that it
// is a directory of this user with no access for group or others. Invalid (with a reason)
// when refused. Sockets are then bound and reached through that descriptor (see
// AddressInDirectory), so the directory checked is the directory used, whatever happens to
// the path meanwhile.
Fd OpenRuntimeDirectory(const std::string& dir, std::string* reason);

// The address of `leaf` inside the directory open as `dirFd`: "/proc/self/fd/<dirFd>/<leaf>",
// which the kernel resolves through the descriptor. False when it does not fit.
bool AddressInDirectory(int dirFd, const std::string& leaf, sockaddr_un* address) noexcept;

// PeerGone: the peer had closed before the first byte went out, so nothing was delivered.
enum class IoResult { Ok, Closed, PeerGone, TimedOut, Failed };

// Sends one frame: the 4-byte little-endian length and `size` bytes, waiting for room in the
// socket until `deadline`. A readable `abortFd` (when not -1) stops the wait. `blocking`: the
// first send waits in the kernel, for a socket whose SO_SNDTIMEO ends by `deadline`, so that a
// frame larger than the socket holds goes in one call while the peer reads it.
IoResult SendFrame(int fd, const uint8_t* bytes, uint32_t size, Clock::time_point deadline,
                   int abortFd = -1, bool blocking = false) noexcept;

// Moves `parts` and `count` past the first `sent` bytes of the parts, as a vectored send
// that took that much leaves them.
void SkipSent(iovec*& parts, size_t& count, size_t sent) noexcept;

// Reads exactly `size` bytes, waiting until `deadline`; `waitFirst` polls before the first
// read when the caller knows nothing has arrived yet. Closed means the peer closed first.
IoResult RecvExact(int fd, uint8_t* out, size_t size, Clock::time_point deadline, bool waitFirst,
                   int abortFd = -1) noexcept;

// Text of errno for messages.
std::string ErrnoText(int error);

} // namespace velk::ipc::detail
