// CRPCClientHelper and the process-wide pool of idle connections under it.
//
// A helper lives for one delivery, so a connection per helper would cost a connect and an
// accept on every call; the pool keeps connections across helpers instead. A connection goes
// back to the pool only after a complete, well-formed reply, so a reply that arrives late can
// never be read as the answer to the next request.
//
// A round trip here costs a few system calls beyond the bare socket ping-pong, and each one
// is a noticeable part of it, so the common path is kept to: one poll that the pooled
// connection is alive, one sendmsg, one blocking recv that usually brings the whole reply.
// The runtime directory is checked when a new connection is made; a pooled connection was
// made after such a check and uses no path.
#include "VELK_IPC.h"

#include "VELK_IPC_Internal.h"
#include "VELK_OS.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Fd;
using velk::ipc::detail::IoResult;
namespace detail = velk::ipc::detail;

namespace {

// Idle connections kept per socket path and in all: enough for a burst of parallel calls to
// one endpoint, few enough that endpoints which went away cannot pile up descriptors.
constexpr size_t kIdlePerPath = 16;
constexpr size_t kIdleTotal = 64;

// The first read of a reply takes up to this much at once; a longer reply is read on.
constexpr size_t kFirstReadBytes = 4096;

struct Connection {
    Fd fd;
    uint32_t recvTimeoutMs = 0; // what SO_RCVTIMEO is set to; 0: not set yet
    uint64_t returned = 0;      // when it went back to the pool, in the pool's own count
};

class ConnectionPool {
public:
    ConnectionPool() {
        s_pool = this;
        ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }

    // An idle connection to `path`, or one with an invalid Fd when there is none.
    Connection Take(const std::string& path) {
        IdleMap inherited; // declared before the lock: closed after it is released
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forked) {
            DropInherited(inherited);
        }
        auto it = m_idle.find(path);
        if (it == m_idle.end() || it->second.empty()) {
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

    void Give(const std::string& path, Connection connection) {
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
        connection.returned = ++m_clock;
        idle.push_back(std::move(connection));
        ++m_total;
    }

private:
    using IdleMap = std::unordered_map<std::string, std::vector<Connection>>;

    // The pool's lock is held across fork, so that a child never inherits it locked by a
    // thread that does not exist there.
    static void BeforeFork() { s_pool->m_mutex.lock(); }
    static void AfterForkInParent() { s_pool->m_mutex.unlock(); }
    static void AfterForkInChild() {
        s_pool->m_forked = true;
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
    uint64_t m_clock = 0;  // guarded by m_mutex
    bool m_forked = false; // guarded by m_mutex: set in a child, entries are the parent's

    static ConnectionPool* s_pool; // the one pool, for the fork handlers
};

ConnectionPool* ConnectionPool::s_pool = nullptr;

ConnectionPool& Pool() {
    // Never destroyed: helpers on other threads may still run while the process exits.
    static ConnectionPool* pool = new ConnectionPool;
    return *pool;
}

uint32_t RpcTimeoutMs() {
    const char* text = velk::os::GetSetting("VELK_RPC_TIMEOUT_MS");
    if (text == nullptr) {
        return velk::ipc::kDefaultRpcTimeoutMs;
    }
    uint32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    // Unparsable, zero or beyond what poll can wait: the default rather than a surprise.
    if (error != std::errc() || last != end || value == 0 || value > 0x7fffffffu) {
        return velk::ipc::kDefaultRpcTimeoutMs;
    }
    return value;
}

timeval ToTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// An idle pooled connection must have nothing to read: readable, hung up or in error means
// the server closed it (restarted, or stopped) and a request written there would be lost.
bool IdleConnectionAlive(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

Connection Connect(const std::string& path, Clock::time_point deadline) {
    std::string reason;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos ||
        !detail::RuntimeDirectoryAllowed(path.substr(0, slash), &reason)) {
        return Connection();
    }
    Connection connection;
    connection.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.fd.Valid()) {
        return Connection();
    }
    // A server whose backlog is full makes connect block; the send time-out bounds that.
    const timeval tv = ToTimeval(std::max(1, detail::MsLeft(deadline)));
    if (::setsockopt(connection.fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return Connection();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return Connection();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // An interrupted connect goes on in the background; treating it as a failure is simpler
    // than waiting for it, and the caller only sees an empty reply.
    if (::connect(connection.fd.Get(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
        return Connection();
    }
    return connection;
}

Connection AcquireConnection(const std::string& path, Clock::time_point deadline) {
    for (;;) {
        Connection connection = Pool().Take(path);
        if (!connection.fd.Valid()) {
            return Connect(path, deadline);
        }
        if (IdleConnectionAlive(connection.fd.Get())) {
            return connection;
        }
    }
}

// Reads the reply frame into `reply`; false when the server closed, stayed silent past the
// time-out or sent something that is not one frame.
bool ReceiveReply(Connection& connection, uint32_t timeoutMs, CIPCMsgBuffer& reply) {
    const int fd = connection.fd.Get();
    // The first read blocks in the kernel, bounded by SO_RCVTIMEO: no poll before it.
    if (connection.recvTimeoutMs != timeoutMs) {
        const timeval tv = ToTimeval(static_cast<int>(timeoutMs));
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            return false;
        }
        connection.recvTimeoutMs = timeoutMs;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t first[kFirstReadBytes];
    ssize_t n = ::recv(fd, first, sizeof first, 0);
    if (n < 0 && errno == EINTR) {
        // A signal cut the wait short; the rest of it goes by the deadline.
        if (detail::RecvExact(fd, first, 1, deadline, true) != IoResult::Ok) {
            return false;
        }
        n = 1;
    }
    if (n <= 0) {
        return false; // closed, or SO_RCVTIMEO passed (EAGAIN)
    }
    size_t got = static_cast<size_t>(n);
    if (got < 4 && detail::RecvExact(fd, first + got, 4 - got, deadline, false) != IoResult::Ok) {
        return false;
    }
    got = std::max<size_t>(got, 4);
    const uint32_t size = detail::GetU32(first);
    if (size > velk::ipc::kMaxFrameBytes || got - 4 > size) {
        return false; // too large, or bytes beyond the one reply the server may send
    }
    if (got - 4 == size) {
        reply.Assign(first + 4, size);
        return true;
    }
    std::vector<uint8_t> body(size);
    std::memcpy(body.data(), first + 4, got - 4);
    if (detail::RecvExact(fd, body.data() + (got - 4), size - (got - 4), deadline, false) !=
        IoResult::Ok) {
        return false;
    }
    reply.Assign(body.data(), body.size());
    return true;
}

} // namespace

CRPCClientHelper::CRPCClientHelper(const CComponentID& target, const VELK_WCHAR* /*reserved*/) {
    std::string dir;
    std::string reason;
    try {
        m_socketPath = detail::UncheckedSocketPath(target.NameUtf8(), &dir, &reason);
    } catch (...) {
        // Out of memory: the helper stays unusable, and every request gets an empty reply.
        m_socketPath.clear();
    }
}

CRPCClientHelper::~CRPCClientHelper() = default;

void CRPCClientHelper::SendRequest(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) noexcept {
    reply.Clear();
    if (m_socketPath.empty() || request.Size() > velk::ipc::kMaxFrameBytes) {
        return;
    }
    try {
        const uint32_t timeoutMs = RpcTimeoutMs();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Connection connection = AcquireConnection(m_socketPath, deadline);
        if (!connection.fd.Valid()) {
            return;
        }
        if (detail::SendFrame(connection.fd.Get(), request.Data(),
                              static_cast<uint32_t>(request.Size()), deadline) != IoResult::Ok) {
            return;
        }
        if (!ReceiveReply(connection, timeoutMs, reply)) {
            reply.Clear();
            return;
        }
        Pool().Give(m_socketPath, std::move(connection));
    } catch (...) {
        // Out of memory: the promise is an empty reply, never an exception.
        reply.Clear();
    }
}
