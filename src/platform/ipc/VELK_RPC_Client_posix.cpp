// CRPCClientHelper over Unix domain sockets (POSIX).
//
// What it supplies to the pool of VELK_RPC_ClientPool.h: the connection (a socket reached
// through the checked runtime directory), byte I/O with the call's deadline, the pool's coarse
// clock and its fork handlers. Any host thread calls it, many at once.
//
// A helper lives for one delivery, so a connection per helper would cost a connect and an
// accept on every call; the pool keeps connections across helpers instead. A connection goes
// back to the pool only after a complete, well-formed reply, so a reply that arrives late can
// never be read as the answer to the next request. Each thread keeps the connection it used
// last outside the pool, so that threads calling at once do not contend for its lock.
//
// A round trip costs what the bare socket ping-pong costs: one sendmsg and one blocking recv
// that usually brings the whole reply. A pooled connection is not probed before use: if the
// server has closed it, the send fails as a whole before anything is delivered, and only then
// is the request sent over another connection. The runtime directory is checked when a new
// connection is made; a pooled connection was made after such a check and uses no path.
#include "VELK_IPC.h"

#include "VELK_IPC_Posix.h"
#include "VELK_OS.h"
#include "VELK_RPC_ClientPool.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Fd;
using velk::ipc::detail::IoResult;
namespace detail = velk::ipc::detail;

// The coarse clock, which lags by less than one scheduler tick and is read without the
// time-stamp counter: a fraction of the precise clock's cost.
velk::ipc::detail::PoolTime velk::ipc::detail::PoolNow() noexcept {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

namespace {

// The first read of a reply takes up to this much at once; a longer reply is read on.
constexpr size_t kFirstReadBytes = 4096;

// A request larger than this is sent in one blocking call (bounded by SO_SNDTIMEO) rather than
// in the pieces the socket takes while the server reads; below it, the socket takes the whole
// request at once and the time-out is not worth setting. About what a socket buffer holds.
constexpr size_t kBlockingSendBytes = 64 * 1024;

// The receive time-out of a socket (SO_RCVTIMEO) stays within this much below the time a
// call has left, so that most calls need no setsockopt to keep to their deadline; what it
// leaves of the deadline is waited for with poll. The kernel rounds it up by a clock tick
// (at most 10 ms), less than half of this.
constexpr auto kReceiveTimeoutSlack = std::chrono::milliseconds(25);

struct Connection {
    Fd fd;
    Clock::duration recvTimeout{}; // what SO_RCVTIMEO is set to; zero: not set yet
    detail::PoolTime returned{};   // when it last went back to the pool
    bool Valid() const noexcept { return fd.Valid(); }
};

// The one pool, with its fork handlers. Never destroyed: helpers on other threads may still
// run while the process exits.
detail::ConnectionPool<Connection>& SharedPool() {
    static detail::ConnectionPool<Connection>* const pool = [] {
        auto* made = new detail::ConnectionPool<Connection>;
        (void)velk::os::RunAroundForks({.prepare = [] { SharedPool().BeforeFork(); },
                                        .parent = [] { SharedPool().AfterForkInParent(); },
                                        .child = [] { SharedPool().AfterForkInChild(); }});
        return made;
    }();
    return *pool;
}

// The connection the current thread gave back last, kept out of the pool: a thread that calls
// one endpoint again and again takes it and gives it back without the pool's lock, which
// threads calling at once would otherwise contend for on every call.
struct CachedConnection {
    std::string path; // whose connection it is
    Connection connection;
    uint64_t forks = 0; // the pool's count of forks when it was cached
};
thread_local CachedConnection t_cached;

// An idle connection to `path`: the thread's own first, then one of the pool.
Connection TakeConnection(const std::string& path) {
    CachedConnection& cached = t_cached;
    if (cached.connection.fd.Valid()) {
        // One cached before a fork is the parent's; one cached too long ago may be just
        // closing at the server: neither is used, they close here.
        if (cached.forks != SharedPool().Forks() ||
            detail::PoolNow() - cached.connection.returned > detail::kPoolReuse) {
            cached.connection = Connection();
        } else if (cached.path == path) {
            return std::move(cached.connection);
        }
    }
    return SharedPool().Take(path);
}

// Keeps `connection`, which has just brought a complete reply, for the next call.
void GiveConnection(const std::string& path, Connection connection) {
    connection.returned = detail::PoolNow();
    CachedConnection& cached = t_cached;
    const uint64_t forks = SharedPool().Forks();
    if (cached.connection.fd.Valid() && cached.forks == forks) {
        // The thread calls another endpoint now: its last one goes to the pool.
        SharedPool().Give(cached.path, std::move(cached.connection));
    }
    cached.path = path;
    cached.connection = std::move(connection); // closes one cached before a fork
    cached.forks = forks;
}

timeval ToTimeval(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

using detail::CallFailure;

// The line of a frame read or write that ended with `result` (not Ok) while `doing`.
void ExplainIo(IoResult result, const std::string& path, uint32_t timeoutMs, const char* doing) {
    const int error = errno;
    const detail::IoEnd end = result == IoResult::TimedOut ? detail::IoEnd::TimedOut
                              : result == IoResult::Closed || result == IoResult::PeerGone
                                  ? detail::IoEnd::PeerClosed
                                  : detail::IoEnd::System;
    detail::LogCallIoEnd(end, path, timeoutMs, doing,
                         end == detail::IoEnd::System ? detail::ErrnoText(error) : std::string());
}

Connection Connect(const std::string& path, Clock::time_point deadline, uint32_t timeoutMs) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return Connection();
    }
    std::string reason;
    const Fd dir = detail::OpenRuntimeDirectory(path.substr(0, slash), &reason);
    if (!dir.Valid()) {
        VELK_IPC_LOG_CALL_FAILURE(CallFailure::DirectoryRefused,
                                  "cannot call " + path + ": " + reason);
        return Connection();
    }
    sockaddr_un address{};
    if (!detail::AddressInDirectory(dir.Get(), path.substr(slash + 1), &address)) {
        return Connection(); // cannot happen: the path was checked to fit when it was made
    }
    Connection connection;
    connection.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.fd.Valid()) {
        ExplainIo(IoResult::Failed, path, timeoutMs, "creating a socket");
        return Connection();
    }
    // A server whose backlog is full makes connect block; the send time-out bounds that.
    const timeval tv =
        ToTimeval(std::max<Clock::duration>(std::chrono::milliseconds(1), deadline - Clock::now()));
    if (::setsockopt(connection.fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        ExplainIo(IoResult::Failed, path, timeoutMs, "bounding the connect");
        return Connection();
    }
    // An interrupted connect goes on in the background; treating it as a failure is simpler
    // than waiting for it, and the caller only sees an empty reply.
    if (::connect(connection.fd.Get(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            detail::LogCallNoEndpoint(path, "the same VELK_RUNTIME_DIR");
        } else if (error == ECONNREFUSED) {
            VELK_IPC_LOG_CALL_FAILURE(CallFailure::NotServing,
                                      "stale endpoint " + path +
                                          ": connection refused, nobody serves it (its server "
                                          "ended without removing it, or it is no server's "
                                          "socket)");
        } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) {
            ExplainIo(IoResult::TimedOut, path, timeoutMs,
                      "connecting (the server's backlog is full)");
        } else {
            errno = error;
            ExplainIo(IoResult::Failed, path, timeoutMs, "connecting");
        }
        return Connection();
    }
    return connection;
}

// Writes the request over a pooled connection, or a new one when none is left; false when
// it could not be written (the reply then stays empty).
bool SendOverSomeConnection(const std::string& path, const CIPCMsgBuffer& request,
                            Clock::time_point deadline, uint32_t timeoutMs,
                            Connection* connection) {
    for (;;) {
        *connection = TakeConnection(path);
        const bool pooled = connection->fd.Valid();
        if (!pooled) {
            *connection = Connect(path, deadline, timeoutMs);
            if (!connection->fd.Valid()) {
                return false;
            }
        }
        bool blocking = false;
        if (request.Size() > kBlockingSendBytes) {
            const Clock::duration left = deadline - Clock::now();
            const timeval tv = ToTimeval(left);
            blocking =
                left > Clock::duration::zero() &&
                ::setsockopt(connection->fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
        }
        const IoResult sent =
            detail::SendFrame(connection->fd.Get(), request.Data(),
                              static_cast<uint32_t>(request.Size()), deadline, -1, blocking);
        if (sent == IoResult::Ok) {
            return true;
        }
        // Only a pooled connection that the server had closed before anything went out may be
        // replaced: then the server saw nothing of this request.
        if (sent != IoResult::PeerGone || !pooled) {
            ExplainIo(sent, path, timeoutMs, "sending the request");
            return false;
        }
    }
}

// Reads the reply frame into `reply` by `deadline`; false when the server closed, stayed
// silent or sent something that is not one frame, each said in the log.
bool ReceiveReply(Connection& connection, Clock::time_point deadline, const std::string& path,
                  uint32_t timeoutMs, CIPCMsgBuffer& reply) {
    static constexpr const char* kWaiting = "waiting for the reply";
    const int fd = connection.fd.Get();
    // The first read blocks in the kernel, bounded by SO_RCVTIMEO: no poll before it.
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        ExplainIo(IoResult::TimedOut, path, timeoutMs, kWaiting);
        return false;
    }
    uint8_t first[kFirstReadBytes];
    ssize_t n = -1;
    bool byPoll = left <= kReceiveTimeoutSlack; // too little time left for SO_RCVTIMEO
    if (!byPoll) {
        if (connection.recvTimeout == Clock::duration::zero() || connection.recvTimeout > left ||
            connection.recvTimeout + kReceiveTimeoutSlack <= left) {
            const Clock::duration timeout = left - kReceiveTimeoutSlack / 2;
            const timeval tv = ToTimeval(timeout);
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                ExplainIo(IoResult::Failed, path, timeoutMs, "bounding the wait for the reply");
                return false;
            }
            connection.recvTimeout = timeout;
        }
        n = ::recv(fd, first, sizeof first, 0);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                ExplainIo(errno == ECONNRESET ? IoResult::Closed : IoResult::Failed, path,
                          timeoutMs, kWaiting);
                return false;
            }
            // A signal cut the wait short, or SO_RCVTIMEO passed a little before the
            // deadline: the rest of the wait goes by the deadline.
            byPoll = true;
        }
    }
    if (byPoll) {
        const IoResult waited = detail::RecvExact(fd, first, 1, deadline, true);
        if (waited != IoResult::Ok) {
            ExplainIo(waited, path, timeoutMs, kWaiting);
            return false;
        }
        n = 1;
    }
    if (n == 0) {
        ExplainIo(IoResult::Closed, path, timeoutMs, "before its reply");
        return false;
    }
    size_t got = static_cast<size_t>(n);
    if (got < 4) {
        const IoResult read = detail::RecvExact(fd, first + got, 4 - got, deadline, false);
        if (read == IoResult::Closed) {
            detail::LogCallCutShort(path, "its 4-byte length");
            return false;
        }
        if (read != IoResult::Ok) {
            ExplainIo(read, path, timeoutMs, kWaiting);
            return false;
        }
    }
    got = std::max<size_t>(got, 4);
    const uint32_t size = detail::GetU32(first);
    if (size > velk::ipc::kMaxFrameBytes || got - 4 > size) {
        // Too large, or bytes beyond the one reply the server may send.
        detail::LogCallNotOneFrame(path, size);
        return false;
    }
    if (got - 4 == size) {
        reply.Assign(first + 4, size);
        return true;
    }
    // The rest goes straight into the reply, in one blocking receive while SO_RCVTIMEO still
    // ends before the deadline; what a signal or the time-out leaves is read by poll.
    uint8_t* const body = reply.Prepare(size);
    std::memcpy(body, first + 4, got - 4);
    size_t have = got - 4;
    if (!byPoll && deadline - Clock::now() > connection.recvTimeout) {
        const ssize_t more = ::recv(fd, body + have, size - have, MSG_WAITALL);
        if (more > 0) {
            have += static_cast<size_t>(more);
        }
    }
    const IoResult read = detail::RecvExact(fd, body + have, size - have, deadline, false);
    if (read == IoResult::Closed) {
        detail::LogCallCutShort(path, "the " + std::to_string(size) + " bytes it announced");
        return false;
    }
    if (read != IoResult::Ok) {
        ExplainIo(read, path, timeoutMs, kWaiting);
        return false;
    }
    return true;
}

} // namespace

void CRPCClientHelper::SendRequest(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) noexcept {
    reply.Clear();
    if (m_socketPath.empty() || request.Size() > velk::ipc::kMaxFrameBytes) {
        return;
    }
    try {
        // One deadline for the whole call: connecting, sending and receiving share it.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
        Connection connection;
        if (!SendOverSomeConnection(m_socketPath, request, deadline, m_timeoutMs, &connection)) {
            return;
        }
        if (!ReceiveReply(connection, deadline, m_socketPath, m_timeoutMs, reply)) {
            reply.Clear();
            return;
        }
        GiveConnection(m_socketPath, std::move(connection));
    } catch (...) {
        // Out of memory: the promise is an empty reply, never an exception.
        reply.Clear();
    }
}
