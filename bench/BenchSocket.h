// BenchSocket.h - whole writes and reads on a stream socket, for the benchmarks' raw
// ping-pong baselines.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace velk_bench {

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

} // namespace velk_bench
