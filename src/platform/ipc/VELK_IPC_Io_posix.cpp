// Descriptor ownership and frame I/O with deadlines, for the client and the server (POSIX).
//
// What it promises the core: SendFrame and RecvExact move one whole frame or report why not,
// and never wait past their deadline; Fd closes what it owns exactly once. The thread of the
// call that owns the descriptor calls them; they keep no state.
#include "VELK_IPC_Posix.h"

#include "VELK_Log.h"
#include "VELK_OS.h"
#include "VELK_OS_posix.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velk::ipc::detail {

void FdTraits::Close(int fd) noexcept {
    (void)::close(fd);
}

namespace {

// Waits until `fd` reports `events` or the deadline passes; a readable abortFd counts as a
// failure so that a stopping server does not sit out a slow peer.
IoResult WaitFor(int fd, short events, Clock::time_point deadline, int abortFd) noexcept {
    pollfd fds[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
    const int n =
        velk::os::RetryOnEintr([&] { return ::poll(fds, abortFd >= 0 ? 2 : 1, MsLeft(deadline)); });
    if (n < 0) {
        return IoResult::Failed;
    }
    if (n == 0) {
        return IoResult::TimedOut;
    }
    if (abortFd >= 0 && fds[1].revents != 0) {
        return IoResult::Failed;
    }
    // POLLHUP or POLLERR: the next read or write reports what happened.
    return IoResult::Ok;
}

} // namespace

IoResult SendFrame(int fd, const uint8_t* bytes, uint32_t size, Clock::time_point deadline,
                   int abortFd, bool blocking) noexcept {
    uint8_t header[4];
    PutU32(header, size);
    iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(bytes), size}};
    iovec* next = parts;
    size_t count = size != 0 ? 2 : 1;
    bool started = false;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = count;
        // A stream socket whose peer has closed fails the whole call with EPIPE (or
        // ECONNRESET) before queueing anything, so a first call failing so delivered nothing.
        const size_t asked = message.msg_iov[0].iov_len + (count > 1 ? next[1].iov_len : 0);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT));
        // A blocking call that came back short ran out its time-out: the rest goes by poll and
        // the deadline, so that the time-out is never waited twice.
        if (blocking && sent < static_cast<ssize_t>(asked)) {
            blocking = false;
        }
        if (sent < 0) {
            // Not RetryOnEintr: an interrupted blocking call is tried again without blocking,
            // so that the rest waits by poll and the deadline.
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                if (errno != EPIPE && errno != ECONNRESET) {
                    return IoResult::Failed;
                }
                return started ? IoResult::Closed : IoResult::PeerGone;
            }
            const IoResult waited = WaitFor(fd, POLLOUT, deadline, abortFd);
            if (waited != IoResult::Ok) {
                return waited;
            }
            continue;
        }
        started = true;
        SkipSent(next, count, static_cast<size_t>(sent));
    }
    return IoResult::Ok;
}

void SkipSent(iovec*& parts, size_t& count, size_t sent) noexcept {
    while (count > 0 && sent >= parts->iov_len) {
        sent -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + sent;
        parts->iov_len -= sent;
    }
}

IoResult RecvExact(int fd, uint8_t* out, size_t size, Clock::time_point deadline, bool waitFirst,
                   int abortFd) noexcept {
    if (waitFirst && size != 0) {
        const IoResult waited = WaitFor(fd, POLLIN, deadline, abortFd);
        if (waited != IoResult::Ok) {
            return waited;
        }
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n =
            velk::os::RetryOnEintr([&] { return ::recv(fd, out + got, size - got, MSG_DONTWAIT); });
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return IoResult::Closed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
        }
        const IoResult waited = WaitFor(fd, POLLIN, deadline, abortFd);
        if (waited != IoResult::Ok) {
            return waited;
        }
    }
    return IoResult::Ok;
}

std::string ErrnoText(int error) {
    char buffer[128];
    // The GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (errno " + std::to_string(error) + ")";
}

} // namespace velk::ipc::detail
