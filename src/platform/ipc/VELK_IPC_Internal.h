// VELK_IPC_Internal.h - pieces shared by the sources of the IPC library: descriptor ownership,
// frame I/O with deadlines, and the library's log lines. Nothing here is exported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/un.h>

namespace velk::ipc::detail {

// Codes of OS::CException thrown by the server.
inline constexpr uint32_t kErrEndpoint = 1; // name or runtime directory refused
inline constexpr uint32_t kErrInUse = 2;    // a live server holds the name
inline constexpr uint32_t kErrSystem = 3;   // a system call failed
inline constexpr uint32_t kErrHandler = 4;  // a handler could not be registered

// The socket path of an endpoint name after checking the name and the path's length, without
// looking at the runtime directory; empty (with a reason) when refused. `dir` receives the
// runtime directory.
std::string UncheckedSocketPath(const std::string& name, std::string* dir, std::string* reason);

// Owns one file descriptor and closes it.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    int Release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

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

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once it
// has passed.
int MsLeft(Clock::time_point deadline) noexcept;

// PeerGone: the peer had closed before the first byte went out, so nothing was delivered.
enum class IoResult { Ok, Closed, PeerGone, TimedOut, Failed };

// Sends one frame: the 4-byte little-endian length and `size` bytes, waiting for room in the
// socket until `deadline`. A readable `abortFd` (when not -1) stops the wait.
IoResult SendFrame(int fd, const uint8_t* bytes, uint32_t size, Clock::time_point deadline,
                   int abortFd = -1) noexcept;

// Reads exactly `size` bytes, waiting until `deadline`; `waitFirst` polls before the first
// read when the caller knows nothing has arrived yet. Closed means the peer closed first.
IoResult RecvExact(int fd, uint8_t* out, size_t size, Clock::time_point deadline, bool waitFirst,
                   int abortFd = -1) noexcept;

inline void PutU32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Log levels of this library's lines.
inline constexpr uint32_t kLogPeer = 3;  // refused peers, dropped connections
inline constexpr uint32_t kLogError = 5; // failures of the server itself, refused directories

// Writes one line under the module name "VELK_IPC" when the log wants that level.
void Log(uint32_t level, const char* file, int line, const std::string& text) noexcept;

// Text of errno for messages.
std::string ErrnoText(int error);

} // namespace velk::ipc::detail

#define VELK_IPC_LOG(level, text) ::velk::ipc::detail::Log((level), __FILE__, __LINE__, (text))
