// CRPCServerHelper: worker threads sharing one epoll set.
//
// Every connection is in the set with EPOLLONESHOT, so exactly one worker owns a connection
// from the moment it wakes for it until it re-arms it: that worker reads the whole request,
// runs the handler, writes the reply and re-arms. Requests on different connections run at
// once on different workers, and no request is handed from one thread to another. The
// listening socket is in the same set (also one-shot: one worker accepts what is pending),
// and so is an eventfd that, once written, wakes every worker to stop.
#include "VELK_IPC.h"

#include "VELK_IPC_Internal.h"
#include "VELK_OS.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Fd;
using velk::ipc::detail::IoResult;
namespace detail = velk::ipc::detail;

namespace {

// How long a peer may take to deliver the rest of a frame once its first bytes arrived, or
// to take a reply off the socket. Bounds how long a slow or stuck peer holds a worker.
constexpr auto kFrameTimeout = std::chrono::seconds(5);

// epoll tags of the two descriptors that are not connections (no object lives at 0 or 1).
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kListenTag = 1;

[[noreturn]] void Throw(uint32_t code, const std::string& text) {
    throw OS::CException(code, velk::os::Utf8ToUtf16(text));
}

// The socket file this server bound, removed when the server goes, but only while it is
// still the same file: another server may have replaced a socket it took for stale.
class SocketFile {
public:
    SocketFile() = default;
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    ~SocketFile() { Remove(); }

    void Own(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            m_path = path;
            m_device = st.st_dev;
            m_inode = st.st_ino;
        }
    }

    // Lets the file be, as a forked child must.
    void Forget() noexcept { m_path.clear(); }

    void Remove() noexcept {
        if (m_path.empty()) {
            return;
        }
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
            ::unlink(m_path.c_str());
        }
        m_path.clear();
    }

private:
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server accepts connections at `path`; false when nobody listens there
// (ECONNREFUSED: the file outlived its server) or the file is gone.
bool SomeoneListens(const sockaddr_un& address) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) {
        Throw(detail::kErrSystem, "cannot create a socket: " + detail::ErrnoText(errno));
    }
    // A live server with a full backlog would make connect block; it counts as live.
    timeval tv{1, 0};
    ::setsockopt(probe.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    return errno != ECONNREFUSED && errno != ENOENT;
}

// Binds and listens on `path`, replacing a stale socket file. Two servers replacing the same
// stale file at the same instant could still race; names are unique per server in practice
// (one master per user, UUIDs for callbacks), so no lock file is kept for that.
Fd Listen(const std::string& path, SocketFile& file) {
    sockaddr_un address{};
    if (!FillAddress(path, &address)) {
        Throw(detail::kErrEndpoint, "socket path too long: " + path);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid()) {
            Throw(detail::kErrSystem, "cannot create a socket: " + detail::ErrnoText(errno));
        }
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            file.Own(path);
            // The directory already keeps others out; the mode says so again on the file.
            if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
                Throw(detail::kErrSystem,
                      "cannot listen on " + path + ": " + detail::ErrnoText(errno));
            }
            return fd;
        }
        if (errno != EADDRINUSE) {
            Throw(detail::kErrSystem, "cannot bind " + path + ": " + detail::ErrnoText(errno));
        }
        if (SomeoneListens(address)) {
            break;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            Throw(detail::kErrSystem,
                  "cannot remove stale socket " + path + ": " + detail::ErrnoText(errno));
        }
    }
    Throw(detail::kErrInUse, "another server is listening on " + path);
}

} // namespace

// Private to the library, although nested in an exported class.
class __attribute__((visibility("hidden"))) CRPCServerHelper::Impl {
public:
    explicit Impl(const std::string& path);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Starts the workers; each keeps `self` alive while it runs.
    void Start(const std::shared_ptr<Impl>& self, unsigned threads);
    // Stops serving: the endpoint goes, the workers end, the connections close. On a worker of
    // this server, that worker is left to finish its call and end on its own (detached).
    void Stop() noexcept;

    void Register(CIPCServerRequestCallback& handler);
    void Unregister(CIPCServerRequestCallback& handler);

    // True in a process forked from the one that created the server: there its workers do
    // not exist, and its descriptors are copies that the creator still uses.
    bool Inherited() const noexcept { return ::getpid() != m_creator; }
    // What destroying the server in such a child does: close the child's copies of the
    // descriptors, nothing else. The state is never freed: its locks and condition variable
    // may be held or waited on by threads that exist only in the creator.
    static void AbandonInChild(std::shared_ptr<Impl> impl) noexcept;

private:
    struct Connection {
        Fd fd; // set before the connection enters the epoll set, then only read
    };

    struct Handler {
        CIPCServerRequestCallback* callback; // set at creation, then only read
        std::vector<uint32_t> ids;           // guarded by m_handlerMutex
        unsigned running = 0;                // guarded by m_handlerMutex
        // Of the running calls, those now waiting inside UnRegisterHandler or inside the
        // server's destruction: nobody waits for them, since they may be waiting for the very
        // caller (two calls of one handler that both unregister it, or two handlers that
        // unregister each other).
        unsigned waiting = 0;  // guarded by m_handlerMutex
        bool retiring = false; // guarded by m_handlerMutex: in m_retiring
    };

    // The call a worker is running, so that a call that waits inside UnRegisterHandler or
    // the server's destruction can be counted as waiting.
    struct CurrentCall {
        const Impl* server = nullptr;
        Handler* handler = nullptr; // kept alive by the call's own reference
    };
    // Counts the current thread's call, if it is one of this server's, as waiting while it
    // lives. Caller holds m_handlerMutex on construction and on destruction.
    class WaitingCall {
    public:
        explicit WaitingCall(const Impl* server) noexcept
            : m_handler(t_call.server == server ? t_call.handler : nullptr) {
            if (m_handler != nullptr) {
                ++m_handler->waiting;
            }
        }
        ~WaitingCall() {
            if (m_handler != nullptr) {
                --m_handler->waiting;
            }
        }
        WaitingCall(const WaitingCall&) = delete;
        WaitingCall& operator=(const WaitingCall&) = delete;
        bool Counted() const noexcept { return m_handler != nullptr; }

    private:
        Handler* m_handler;
    };
    static thread_local CurrentCall t_call;
    // The server whose worker the current thread is, if any.
    static thread_local const Impl* t_worker;
    // The connection the current worker is serving.
    static thread_local const Connection* t_serving;

    void WorkerLoop() noexcept;
    void AcceptPending() noexcept;
    void Serve(Connection* connection) noexcept;
    void Close(Connection* connection) noexcept;
    void Rearm(Connection* connection) noexcept;
    void Dispatch(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply);
    std::mutex& HandOverLock(const Connection* connection) noexcept;

    const pid_t m_creator = ::getpid();
    std::string m_path;
    Fd m_listener;
    SocketFile m_file; // declared after m_listener: the file goes before the socket closes
    Fd m_epoll;
    Fd m_wake;

    // A connection passes from the worker that re-arms it to the worker that wakes for it next.
    // The kernel orders the two, but a thread checker cannot see through epoll; holding one of
    // these locks across the re-arm, and taking it once on waking, states the order. Shared
    // by connections (a stripe each), held only for a system call, never across a handler.
    std::array<std::mutex, 16> m_handOver;

    std::mutex m_connectionMutex;
    std::unordered_map<Connection*, std::unique_ptr<Connection>>
        m_connections; // guarded by m_connectionMutex

    std::mutex m_handlerMutex;
    std::condition_variable m_handlerIdle;            // with m_handlerMutex
    std::vector<std::shared_ptr<Handler>> m_handlers; // guarded by m_handlerMutex, in order
                                                      // of registration
    // Unregistered handlers whose calls still run, so that every UnRegisterHandler of one
    // waits for them, not only the first.
    std::vector<std::shared_ptr<Handler>> m_retiring; // guarded by m_handlerMutex

    // Set once by Stop before the workers are told to end; a worker that sees it after its
    // call leaves at once, the connection it served closed.
    std::atomic<bool> m_stopped{false};

    std::vector<std::thread> m_workers; // only Start and Stop touch it
};

thread_local CRPCServerHelper::Impl::CurrentCall CRPCServerHelper::Impl::t_call;
thread_local const CRPCServerHelper::Impl* CRPCServerHelper::Impl::t_worker = nullptr;
thread_local const CRPCServerHelper::Impl::Connection* CRPCServerHelper::Impl::t_serving = nullptr;

CRPCServerHelper::Impl::Impl(const std::string& path) : m_path(path) {
    m_listener = Listen(path, m_file);
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_epoll.Valid() || !m_wake.Valid()) {
        Throw(detail::kErrSystem,
              "cannot create the server's event set: " + detail::ErrnoText(errno));
    }
    // The wake descriptor is level-triggered: once written it stays readable and every worker
    // sees it.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLONESHOT;
    listen.data.u64 = kListenTag;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake) != 0 ||
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listener.Get(), &listen) != 0) {
        Throw(detail::kErrSystem,
              "cannot set up the server's event set: " + detail::ErrnoText(errno));
    }
}

void CRPCServerHelper::Impl::Start(const std::shared_ptr<Impl>& self, unsigned threads) {
    if (threads == 0) {
        threads = velk::ipc::kDefaultServerThreads;
    }
    threads = std::min(threads, velk::ipc::kMaxServerThreads);
    try {
        m_workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            m_workers.emplace_back([self] {
                t_worker = self.get();
                self->WorkerLoop();
            });
        }
    } catch (const std::exception& error) {
        Stop();
        Throw(detail::kErrSystem,
              std::string("cannot start the server's threads: ") + error.what());
    }
}

CRPCServerHelper::Impl::~Impl() = default;

void CRPCServerHelper::Impl::AbandonInChild(std::shared_ptr<Impl> impl) noexcept {
    // Kept reachable for good, so that leak checkers see no leak; the child may abandon
    // servers from several threads.
    static std::mutex* const mutex = new std::mutex;
    static auto* const abandoned = new std::vector<std::shared_ptr<Impl>>;
    impl->m_file.Forget();
    impl->m_listener.Reset();
    impl->m_epoll.Reset();
    impl->m_wake.Reset();
    // A creator's thread that held the lock at the fork holds it here for ever: then the
    // connections' copies stay open in this child rather than the child waiting.
    if (impl->m_connectionMutex.try_lock()) {
        for (auto& entry : impl->m_connections) {
            entry.second->fd.Reset();
        }
        impl->m_connectionMutex.unlock();
    }
    std::lock_guard<std::mutex> lock(*mutex);
    try {
        abandoned->push_back(std::move(impl));
    } catch (...) {
        // Out of memory: leaked without a trace, still never destroyed.
        new std::shared_ptr<Impl>(std::move(impl));
    }
}

void CRPCServerHelper::Impl::Stop() noexcept {
    if (m_stopped.exchange(true)) {
        return;
    }
    // The name is free again at once, and nobody new gets in.
    m_file.Remove();
    const uint64_t one = 1;
    while (::write(m_wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // A call destroying the server from a worker waits here for the other workers, which may
    // wait in UnRegisterHandler for it.
    std::optional<WaitingCall> self;
    if (t_worker == this) {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        self.emplace(this);
        m_handlerIdle.notify_all();
    }
    const std::thread::id current = std::this_thread::get_id();
    for (std::thread& worker : m_workers) {
        if (worker.get_id() == current) {
            // Destroyed from inside one of this server's calls: that call must unwind first.
            // The worker holds its own reference to this object and ends after the call.
            worker.detach();
        } else {
            worker.join();
        }
    }
    m_workers.clear();
    if (self) {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        self.reset();
    }
    // The other workers have ended: only the current thread, when it is a worker, still
    // uses a connection, the one it serves; it closes that one itself.
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (t_worker == this && it->first == t_serving) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->second));
            it = m_connections.erase(it);
        }
    }
    closing.clear();
    m_listener.Reset();
}

void CRPCServerHelper::Impl::WorkerLoop() noexcept {
    for (;;) {
        // One event per wait: a worker holding several ready connections would serve them
        // one after another while other workers sit idle.
        epoll_event event{};
        const int n = ::epoll_wait(m_epoll.Get(), &event, 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            VELK_IPC_LOG(detail::kLogError, "epoll_wait failed, a worker of " + m_path +
                                                " stops: " + detail::ErrnoText(errno));
            return;
        }
        if (n == 0) {
            continue;
        }
        if (event.data.u64 == kWakeTag) {
            return;
        }
        if (event.data.u64 == kListenTag) {
            AcceptPending();
            continue;
        }
        auto* connection = static_cast<Connection*>(event.data.ptr);
        { std::lock_guard<std::mutex> handOver(HandOverLock(connection)); }
        t_serving = connection;
        Serve(connection);
        t_serving = nullptr;
        if (m_stopped.load()) {
            return; // the server was destroyed during the call
        }
    }
}

std::mutex& CRPCServerHelper::Impl::HandOverLock(const Connection* connection) noexcept {
    return m_handOver[(reinterpret_cast<uintptr_t>(connection) / alignof(Connection)) %
                      m_handOver.size()];
}

void CRPCServerHelper::Impl::AcceptPending() noexcept {
    for (;;) {
        Fd fd(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.Valid()) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                VELK_IPC_LOG(detail::kLogError,
                             "accept on " + m_path + " failed: " + detail::ErrnoText(error));
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // The pending connection stays readable; without a pause every worker
                    // would spin on it until a descriptor is free again.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            break;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            length != sizeof peer) {
            VELK_IPC_LOG(detail::kLogPeer,
                         "refused a peer on " + m_path +
                             " whose credentials cannot be read: " + detail::ErrnoText(errno));
            continue;
        }
        if (peer.uid != ::geteuid() && peer.uid != 0) {
            VELK_IPC_LOG(detail::kLogPeer, "refused a peer on " + m_path + ": pid " +
                                               std::to_string(peer.pid) + " runs as uid " +
                                               std::to_string(peer.uid));
            continue;
        }
        try {
            auto connection = std::make_unique<Connection>();
            connection->fd = std::move(fd);
            Connection* raw = connection.get();
            {
                std::lock_guard<std::mutex> lock(m_connectionMutex);
                m_connections.emplace(raw, std::move(connection));
            }
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.ptr = raw;
            if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, raw->fd.Get(), &event) != 0) {
                VELK_IPC_LOG(detail::kLogError, "cannot watch a connection on " + m_path + ": " +
                                                    detail::ErrnoText(errno));
                std::lock_guard<std::mutex> lock(m_connectionMutex);
                m_connections.erase(raw);
            }
        } catch (...) {
            VELK_IPC_LOG(detail::kLogError, "out of memory accepting on " + m_path);
        }
    }
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLONESHOT;
    listen.data.u64 = kListenTag;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, m_listener.Get(), &listen) != 0) {
        VELK_IPC_LOG(detail::kLogError,
                     "cannot re-arm the listener of " + m_path + ": " + detail::ErrnoText(errno));
    }
}

void CRPCServerHelper::Impl::Close(Connection* connection) noexcept {
    // Out of the set before the descriptor closes: a forked child holding a copy would
    // otherwise keep the registration, and its events, alive.
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, connection->fd.Get(), nullptr);
    std::unique_ptr<Connection> owned;
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        auto it = m_connections.find(connection);
        if (it != m_connections.end()) {
            owned = std::move(it->second);
            m_connections.erase(it);
        }
    }
}

void CRPCServerHelper::Impl::Rearm(Connection* connection) noexcept {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = connection;
    int rc;
    {
        std::lock_guard<std::mutex> handOver(HandOverLock(connection));
        rc = ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, connection->fd.Get(), &event);
    }
    if (rc != 0) {
        VELK_IPC_LOG(detail::kLogError,
                     "cannot re-arm a connection on " + m_path + ": " + detail::ErrnoText(errno));
        Close(connection);
    }
}

void CRPCServerHelper::Impl::Serve(Connection* connection) noexcept {
    const int fd = connection->fd.Get();
    uint8_t header[4];
    const ssize_t first = ::recv(fd, header, sizeof header, MSG_DONTWAIT);
    if (first == 0) {
        Close(connection); // the client is done with it
        return;
    }
    if (first < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            Rearm(connection);
        } else {
            Close(connection);
        }
        return;
    }
    try {
        Clock::time_point deadline = Clock::now() + kFrameTimeout;
        const size_t got = static_cast<size_t>(first);
        if (got < sizeof header &&
            detail::RecvExact(fd, header + got, sizeof header - got, deadline, true,
                              m_wake.Get()) != IoResult::Ok) {
            VELK_IPC_LOG(detail::kLogPeer,
                         "dropped a connection on " + m_path + ": incomplete frame length");
            Close(connection);
            return;
        }
        const uint32_t size = detail::GetU32(header);
        if (size > velk::ipc::kMaxFrameBytes) {
            VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": frame of " +
                                               std::to_string(size) + " bytes is too large");
            Close(connection);
            return;
        }
        std::vector<uint8_t> body(size);
        if (detail::RecvExact(fd, body.data(), size, deadline, false, m_wake.Get()) !=
            IoResult::Ok) {
            VELK_IPC_LOG(detail::kLogPeer,
                         "dropped a connection on " + m_path + ": incomplete frame");
            Close(connection);
            return;
        }
        CIPCMsgBuffer request(0);
        request.Assign(body.data(), body.size());
        body = std::vector<uint8_t>();
        CIPCMsgBuffer reply;
        Dispatch(request, reply);
        if (m_stopped.load()) {
            // Destroyed during the call: the reply goes out if the socket takes it at once,
            // and the connection closes.
            detail::SendFrame(fd, reply.Data(), static_cast<uint32_t>(reply.Size()), Clock::now());
            Close(connection);
            return;
        }
        if (reply.Size() > velk::ipc::kMaxFrameBytes) {
            VELK_IPC_LOG(detail::kLogError, "a reply on " + m_path + " of " +
                                                std::to_string(reply.Size()) +
                                                " bytes is too large; sent empty");
            reply.Clear();
        }
        deadline = Clock::now() + kFrameTimeout;
        if (detail::SendFrame(fd, reply.Data(), static_cast<uint32_t>(reply.Size()), deadline,
                              m_wake.Get()) != IoResult::Ok) {
            VELK_IPC_LOG(detail::kLogPeer,
                         "dropped a connection on " + m_path + ": the reply was not taken");
            Close(connection);
            return;
        }
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError,
                     "dropped a connection on " + m_path + ": out of memory for a request");
        Close(connection);
        return;
    }
    Rearm(connection);
}

void CRPCServerHelper::Impl::Dispatch(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
    int id = 0;
    try {
        request >> id;
    } catch (const CIPCMsgBufferException&) {
        return; // no message ID: nobody to ask, the reply stays empty
    }
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        const uint32_t key = static_cast<uint32_t>(id);
        for (const std::shared_ptr<Handler>& candidate : m_handlers) {
            if (std::find(candidate->ids.begin(), candidate->ids.end(), key) !=
                candidate->ids.end()) {
                handler = candidate;
                break;
            }
        }
        if (!handler && !m_handlers.empty()) {
            handler = m_handlers.front();
        }
        if (!handler) {
            return;
        }
        ++handler->running;
    }
    t_call = CurrentCall{this, handler.get()};
    try {
        (*handler->callback)(id, request, reply);
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError, "a handler on " + m_path + " threw; the reply is empty");
        reply.Clear();
    }
    t_call = CurrentCall{};
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        if (--handler->running == 0 && handler->retiring) {
            m_retiring.erase(std::find(m_retiring.begin(), m_retiring.end(), handler));
        }
    }
    m_handlerIdle.notify_all();
}

void CRPCServerHelper::Impl::Register(CIPCServerRequestCallback& handler) {
    uint32_t* ids = nullptr;
    uint32_t count = 0;
    if (!handler.GetMsgID(&ids, &count)) {
        Throw(detail::kErrHandler, "the handler could not give its message IDs");
    }
    std::vector<uint32_t> copy;
    try {
        if (count != 0 && ids == nullptr) {
            Throw(detail::kErrHandler, "the handler gave message IDs without an array");
        }
        copy.assign(ids, ids + count);
    } catch (...) {
        handler.ReleaseMsgID(ids);
        throw;
    }
    handler.ReleaseMsgID(ids);

    std::lock_guard<std::mutex> lock(m_handlerMutex);
    for (const std::shared_ptr<Handler>& existing : m_handlers) {
        if (existing->callback == &handler) {
            existing->ids = std::move(copy); // registered again: its new IDs count
            return;
        }
    }
    auto entry = std::make_shared<Handler>();
    entry->callback = &handler;
    entry->ids = std::move(copy);
    m_handlers.push_back(std::move(entry));
}

void CRPCServerHelper::Impl::Unregister(CIPCServerRequestCallback& handler) {
    std::unique_lock<std::mutex> lock(m_handlerMutex);
    auto it =
        std::find_if(m_handlers.begin(), m_handlers.end(),
                     [&](const std::shared_ptr<Handler>& h) { return h->callback == &handler; });
    if (it != m_handlers.end()) {
        if ((*it)->running != 0) {
            (*it)->retiring = true;
            m_retiring.push_back(*it);
        }
        m_handlers.erase(it);
    }
    const WaitingCall self(this);
    if (self.Counted()) {
        m_handlerIdle.notify_all(); // someone may have been waiting for this call
    }
    m_handlerIdle.wait(lock, [&] {
        return std::none_of(m_retiring.begin(), m_retiring.end(),
                            [&](const std::shared_ptr<Handler>& h) {
                                return h->callback == &handler && h->running > h->waiting;
                            });
    });
}

CRPCServerHelper::CRPCServerHelper(const CComponentID& id, unsigned int threads,
                                   const CRPCServerParameter& /*parameter*/) {
    std::string error;
    const std::string path = velk::ipc::EndpointSocketPath(id.NameUtf8(), &error);
    if (path.empty()) {
        Throw(detail::kErrEndpoint, "endpoint refused: " + error);
    }
    m_impl = std::make_shared<Impl>(path);
    m_impl->Start(m_impl, threads);
}

CRPCServerHelper::~CRPCServerHelper() {
    if (m_impl->Inherited()) {
        Impl::AbandonInChild(std::move(m_impl));
        return;
    }
    m_impl->Stop();
    // On one of this server's workers that worker still holds the state; it goes when the
    // worker's call has unwound.
    m_impl.reset();
}

void CRPCServerHelper::RegisterHandler(CIPCServerRequestCallback& handler) {
    if (m_impl->Inherited()) {
        Throw(detail::kErrHandler, "the server belongs to the process that created it");
    }
    m_impl->Register(handler);
}

void CRPCServerHelper::UnRegisterHandler(CIPCServerRequestCallback& handler) {
    // In a forked child no call runs or starts: the calls that ran at the fork run on in the
    // creator only, and their counts would never fall here.
    if (m_impl->Inherited()) {
        return;
    }
    m_impl->Unregister(handler);
}
