// CRPCClientHelper and the process-wide pool of idle connections under it.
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

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Fd;
using velk::ipc::detail::IoResult;
using velk::ipc::detail::kIdlePerPath;
using velk::ipc::detail::kIdleTotal;
namespace detail = velk::ipc::detail;

namespace {

// The first read of a reply takes up to this much at once; a longer reply is read on.
constexpr size_t kFirstReadBytes = 4096;

// A request larger than this is sent in one blocking call (bounded by SO_SNDTIMEO) rather than
// in the pieces the socket takes while the server reads; below it, the socket takes the whole
// request at once and the time-out is not worth setting. About what a socket buffer holds.
constexpr size_t kBlockingSendBytes = 64 * 1024;

constexpr auto kReuse = std::chrono::milliseconds(velk::ipc::kPooledConnectionReuseMs);

// The pool's clock. Its bound is seconds long and a few milliseconds either way change
// nothing (kIdleConnectionMs leaves it seconds to spare), so the coarse clock, which lags by
// less than one scheduler tick and is read without the time-stamp counter, serves it at a
// fraction of the precise clock's cost. Deadlines keep the precise clock.
using PoolTime = std::chrono::nanoseconds;
PoolTime PoolNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The receive time-out of a socket (SO_RCVTIMEO) stays within this much below the time a
// call has left, so that most calls need no setsockopt to keep to their deadline; what it
// leaves of the deadline is waited for with poll. The kernel rounds it up by a clock tick
// (at most 10 ms), less than half of this.
constexpr auto kReceiveTimeoutSlack = std::chrono::milliseconds(25);

struct Connection {
    Fd fd;
    Clock::duration recvTimeout{}; // what SO_RCVTIMEO is set to; zero: not set yet
    PoolTime returned{};           // when it last went back to the pool (PoolNow)
};

// The connection the current thread gave back last, kept out of the pool: a thread that calls
// one endpoint again and again takes it and gives it back without the pool's lock, which
// threads calling at once would otherwise contend for on every call.
struct CachedConnection {
    std::string path; // whose connection it is
    Connection connection;
    uint64_t forks = 0; // the pool's count of forks when it was cached
};
thread_local CachedConnection t_cached;

class ConnectionPool {
public:
    ConnectionPool() {
        s_pool = this;
        ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }

    // An idle connection to `path`, or one with an invalid Fd when there is none.
    Connection Take(const std::string& path) {
        CachedConnection& cached = t_cached;
        if (cached.connection.fd.Valid()) {
            // One cached before a fork is the parent's; one cached too long ago may be just
            // closing at the server: neither is used, they close here.
            if (cached.forks != m_forks.load(std::memory_order_relaxed) ||
                PoolNow() - cached.connection.returned > kReuse) {
                cached.connection = Connection();
            } else if (cached.path == path) {
                return std::move(cached.connection);
            }
        }
        return TakeShared(path);
    }

    // Keeps `connection`, which has just brought a complete reply, for the next call.
    void Give(const std::string& path, Connection connection) {
        connection.returned = PoolNow();
        CachedConnection& cached = t_cached;
        const uint64_t forks = m_forks.load(std::memory_order_relaxed);
        if (cached.connection.fd.Valid() && cached.forks == forks) {
            // The thread calls another endpoint now: its last one goes to the pool.
            GiveShared(cached.path, std::move(cached.connection));
        }
        cached.path = path;
        cached.connection = std::move(connection); // closes one cached before a fork
        cached.forks = forks;
    }

private:
    using IdleMap = std::unordered_map<std::string, std::vector<Connection>>;

    Connection TakeShared(const std::string& path) {
        IdleMap inherited;             // declared before the lock: closed after it is released
        std::vector<Connection> stale; // likewise
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forked) {
            DropInherited(inherited);
        }
        auto it = m_idle.find(path);
        if (it == m_idle.end() || it->second.empty()) {
            return Connection();
        }
        // The list is in the order of return: when the newest is too old, all are.
        if (PoolNow() - it->second.back().returned > kReuse) {
            m_total -= it->second.size();
            stale.swap(it->second);
            m_idle.erase(it);
            return Connection();
        }
        Connection connection = std::move(it->second.back());
        it->second.pop_back();
        --m_total;
        if (it->second.empty()) {
            m_idle.erase(it);
        }
        return connection;
    }

    void GiveShared(const std::string& path, Connection connection) {
        IdleMap inherited; // declared before the lock: closed after it is released
        Connection surplus;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forked) {
            DropInherited(inherited);
        }
        std::vector<Connection>& idle = m_idle[path];
        if (idle.size() >= kIdlePerPath) {
            surplus = std::move(connection);
            return;
        }
        if (m_total >= kIdleTotal) {
            // Full: the connection idle longest goes. Connections to endpoints that went
            // away are the ones nobody takes, so they go first instead of filling the pool
            // for good.
            surplus = EvictOldest(&idle);
        }
        idle.push_back(std::move(connection));
        ++m_total;
    }

    // The pool's lock is held across fork, so that a child never inherits it locked by a
    // thread that does not exist there.
    static void BeforeFork() { s_pool->m_mutex.lock(); }
    static void AfterForkInParent() { s_pool->m_mutex.unlock(); }
    static void AfterForkInChild() {
        s_pool->m_forked = true;
        s_pool->m_forks.fetch_add(1, std::memory_order_relaxed);
        s_pool->m_mutex.unlock();
    }

    // Removes the connection returned longest ago: the front of some path's list, which
    // holds its connections in the order they came back. A list left empty goes too, unless
    // it is `keep`. Caller holds m_mutex; m_total > 0.
    Connection EvictOldest(const std::vector<Connection>* keep) {
        auto oldest = m_idle.end();
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
            if (!it->second.empty() &&
                (oldest == m_idle.end() ||
                 it->second.front().returned < oldest->second.front().returned)) {
                oldest = it;
            }
        }
        Connection evicted = std::move(oldest->second.front());
        oldest->second.erase(oldest->second.begin());
        --m_total;
        if (oldest->second.empty() && &oldest->second != keep) {
            m_idle.erase(oldest);
        }
        return evicted;
    }

    // A child process shares the parent's connections: a request written by the child could
    // be answered to the parent. The child moves the inherited entries into `inherited`, to
    // be closed unused (the parent's copies stay open), and starts with an empty pool.
    // Caller holds m_mutex.
    void DropInherited(IdleMap& inherited) {
        inherited.swap(m_idle);
        m_total = 0;
        m_forked = false;
    }

    std::mutex m_mutex;
    IdleMap m_idle;        // guarded by m_mutex
    size_t m_total = 0;    // guarded by m_mutex
    bool m_forked = false; // guarded by m_mutex: set in a child, entries are the parent's
    // Forks this process came through, so that a connection cached by a thread before one is
    // never used after it. (In a child, the connections other threads of the parent had
    // cached stay open unused until it execs or exits: their threads are not there.)
    std::atomic<uint64_t> m_forks{0};

    static ConnectionPool* s_pool; // the one pool, for the fork handlers
};

ConnectionPool* ConnectionPool::s_pool = nullptr;

ConnectionPool& Pool() {
    // Never destroyed: helpers on other threads may still run while the process exits.
    static ConnectionPool* pool = new ConnectionPool;
    return *pool;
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
    switch (result) {
    case IoResult::TimedOut:
        detail::LogCallTimedOut(path, timeoutMs, doing);
        return;
    case IoResult::Closed:
    case IoResult::PeerGone:
        detail::LogCallPeerClosed(path, doing);
        return;
    default:
        detail::LogCallSystemFailure(path, doing, detail::ErrnoText(errno));
        return;
    }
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
        *connection = Pool().Take(path);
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
        Pool().Give(m_socketPath, std::move(connection));
    } catch (...) {
        // Out of memory: the promise is an empty reply, never an exception.
        reply.Clear();
    }
}
