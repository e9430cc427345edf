// BenchSocket.h - Unix stream sockets for the benchmarks' raw ping-pong baselines: an owned
// descriptor, listening and connecting at a path, whole writes and reads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace velk_bench {

// A raw receive that takes this long means the echo server is stuck: the run stops.
constexpr int kRawReceiveTimeoutSeconds = 10;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    void Reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Sends or receives all `size` bytes, whatever the socket takes or gives at once.
template <typename Bytes, typename Call>
bool Whole(Bytes* bytes, size_t size, Call call) {
    while (size > 0) {
        const ssize_t n = call(bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
    return Whole(bytes, size, [fd](const uint8_t* at, size_t left) {
        return ::send(fd, at, left, MSG_NOSIGNAL);
    });
}

inline bool ReadAll(int fd, uint8_t* bytes, size_t size) {
    return Whole(bytes, size, [fd](uint8_t* at, size_t left) { return ::recv(fd, at, left, 0); });
}

inline bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket listening at `path` (a stale file there removed first); invalid, with the reason
// on standard error, when it cannot be made.
inline UniqueFd ListenRaw(const std::string& path, const char* who) {
    sockaddr_un address{};
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.Valid() || !FillAddress(path, &address)) {
        std::fprintf(stderr, "%s: bad socket path %s\n", who, path.c_str());
        return UniqueFd();
    }
    ::unlink(path.c_str());
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), SOMAXCONN) != 0) {
        std::perror(who);
        return UniqueFd();
    }
    return listener;
}

// A connection to the socket at `path`, whose receives give up after
// kRawReceiveTimeoutSeconds; invalid when it cannot be made.
inline UniqueFd ConnectRaw(const std::string& path) {
    sockaddr_un address{};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || !FillAddress(path, &address) ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    const timeval timeout{kRawReceiveTimeoutSeconds, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

} // namespace velk_bench
