// CRPCServerHelper over named pipes: worker threads on one I/O completion port, and a table of
// connections (Windows).
//
// What it supplies to the policy of VELK_RPC_ServerCore.h: the endpoint (pipe instances with
// their security), accepting (ConnectNamedPipe), completion, byte I/O and the peer's identity
// (the client's token). Its worker threads call the policy, one thread per connection at a
// time (the one whose operation has completed), and its sweeper thread the sweep's bounds;
// the host's thread calls the constructor, the destructor and the handler registration.
//
// Every pipe instance of the server is bound to the port, and each has exactly one overlapped
// operation under way at a time: waiting for a client (ConnectNamedPipe), reading, or writing
// a reply. A worker takes one completion at a time and carries the connection on from there:
// it appends what the read brought, runs the handler of a complete frame on its own thread,
// and starts the write of the reply; a partial frame starts the next read, which, once the
// frame's length is known, brings all the rest of it straight into the buffer its handler
// reads. So a worker waits for a peer only to hand over the last reply of a server being
// destroyed (kLastReplyMs), a handler that blocks holds up only its own connection while any
// other worker takes the next completion, and exactly one thread works on a connection at a
// time, the one whose operation has just completed.
//
// A few instances wait for clients at any time; each one a client takes is replaced. A new
// client is admitted within the caps of connections per peer process and in all; once its
// first bytes are read, its token must be the master's account at this process's integrity
// level or above (VELK_IPC_Win32.h), or nothing more is read from it. The process ID that
// the caps count by is only a share of the connections: it proves nothing about the client. A
// sweeper thread closes, four times a second, connections whose partial frame, untaken reply or
// idleness has passed its bound: it cancels their operation, and the worker that meets the
// cancellation closes them.
#include "VELK_IPC.h"

#include "VELK_IPC_Win32.h"
#include "VELK_OS.h"
#include "VELK_RPC_ServerCore.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

// No descriptor limit: the cap alone.
unsigned velk::ipc::detail::ServerConnectionCap() noexcept {
    return velk::ipc::kMaxServerConnections;
}

namespace detail = velk::ipc::detail;
using detail::Clock;
using detail::Handle;
using detail::kSweepInterval;
using detail::Throw;

namespace {

// Instances waiting for clients at once: clients that come together find one free rather than
// a busy pipe.
constexpr unsigned kListeningInstances = 4;
// What the system buffers in each direction of a pipe instance.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// How long the replies still on their way when the server is destroyed may take to go out, all
// together: peers that do not read hold up the destruction no longer than this.
constexpr DWORD kLastReplyMs = 1000;
// Completion keys: every pipe instance is bound with kPipeKey; kStopKey ends one worker;
// kConnectKey hands a worker an instance whose wait for a client it is to start.
constexpr ULONG_PTR kPipeKey = 1;
constexpr ULONG_PTR kStopKey = 2;
constexpr ULONG_PTR kConnectKey = 3;

// Names served by this process: a second server of a name in the same process is refused even
// where the system does not refuse a second first instance.
velk::os::StaticMutex g_namesMutex;
std::set<velk::ipc::WString>* g_names = nullptr; // guarded by g_namesMutex; never freed

bool ClaimName(const velk::ipc::WString& pipe) {
    std::lock_guard<velk::os::StaticMutex> lock(g_namesMutex);
    if (g_names == nullptr) {
        g_names = new std::set<velk::ipc::WString>;
    }
    return g_names->insert(pipe).second;
}

void ReleaseName(const velk::ipc::WString& pipe) noexcept {
    std::lock_guard<velk::os::StaticMutex> lock(g_namesMutex);
    if (g_names != nullptr) {
        g_names->erase(pipe);
    }
}

// The pipe instances of one server that are open. The first instance after none was open is
// created as a first instance again: otherwise it would join whatever pipe then holds the
// name. Creating instances and closing them are serialised, so that the count stays true
// from the decision until the creation.
struct InstanceCount {
    std::mutex mutex;
    unsigned open = 0; // guarded by mutex
};

// A pipe instance's handle, counted in its server's InstanceCount while it is open.
class InstanceHandle {
public:
    InstanceHandle() noexcept = default;
    InstanceHandle(const InstanceHandle&) = delete;
    InstanceHandle& operator=(const InstanceHandle&) = delete;
    ~InstanceHandle() { Reset(); }

    // Takes `handle`, just created and already counted in `count`; the caller holds its mutex.
    void Adopt(HANDLE handle, InstanceCount& count) noexcept {
        m_handle.Reset(handle);
        m_count = &count;
    }
    HANDLE Get() const noexcept { return m_handle.Get(); }
    void Reset() noexcept {
        if (!m_handle.Valid()) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_count->mutex);
        m_handle.Reset();
        --m_count->open;
    }

private:
    Handle m_handle;
    InstanceCount* m_count = nullptr; // outlives the handle: the server's
};

} // namespace

class CRPCServerHelper::Impl {
public:
    Impl(velk::ipc::WString pipe, std::string path, unsigned threads);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Register(CIPCServerRequestCallback& handler) { m_handlers.Register(handler); }
    // Starts the workers and the sweeper, which hold `self` while they run.
    void Start(const std::shared_ptr<Impl>& self);
    // Ends serving: the instances close and the workers end; a worker calling this from a
    // handler is detached instead, and ends once its call has returned.
    void Stop() noexcept;
    void Unregister(CIPCServerRequestCallback& handler) { m_handlers.Unregister(handler); }

private:
    enum class Phase { Listening, Reading, Calling, Writing };

    struct Connection;
    // The OVERLAPPED of a connection's one operation under way, and whose it is.
    struct Io {
        OVERLAPPED overlapped{}; // first: a completion's OVERLAPPED* is this Io
        Connection* owner = nullptr;
        // Set by the system once the operation has ended and its result and bytes are
        // written, and only then: what a thread that waits for the operation itself waits
        // on. The pipe handle is no such signal: it stays signalled from an earlier operation,
        // and a wait on it can return while the system still writes into this Io.
        Handle done;
        // Ready for the next operation; the completion still comes to the port as well.
        OVERLAPPED* Fresh() noexcept {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = done.Get();
            return &overlapped;
        }
    };

    struct Connection {
        Connection() noexcept { io.owner = this; }
        InstanceHandle pipe;
        Io io;
        bool pending = false;     // guarded by m_mutex: an operation is under way
        Phase phase;              // guarded by m_mutex
        bool closing = false;     // guarded by m_mutex: its operation is being cancelled
        bool closed = false;      // guarded by m_mutex: closed while stopping, freed with the state
        bool counted = false;     // guarded by m_mutex: in m_counts
        bool partial = false;     // guarded by m_mutex: a frame has begun and not ended
        DWORD peer = 0;           // set on admission, then only read
        Clock::time_point since;  // guarded by m_mutex: begin of the partial frame or reply
        Clock::time_point active; // guarded by m_mutex: when a byte last came or went
        // The rest belongs to the thread whose operation has just completed.
        bool identified = false; // the client's token has been judged and admitted
        detail::FrameInput in;   // bytes read but not yet answered
        // Once a frame's length is known, the rest of it is read straight into the buffer its
        // handler then reads, rather than into `in` and a copy: engaged from then until its
        // call has ended (or the connection closes). It is made as large as the frame at once
        // and read into with one read of all that is left (each read's completion costs far
        // more than the bytes: a buffer grown by doubling took 12 reads for 8 MiB), all of it
        // charged to the budget meanwhile, which bounds what length prefixes alone reserve.
        std::optional<CIPCMsgBuffer> direct;
        size_t directLength = 0;  // of the frame's body
        size_t directGot = 0;     // of the body, what has come
        size_t directCharged = 0; // of `direct`, what the budget counts
        std::vector<uint8_t> out; // the reply being written
    };

    // The server whose worker the current thread is, if any.
    static thread_local const Impl* t_worker;
    // The server whose worker or sweeper the current thread is: the threads that live as long
    // as the server. An operation is cancelled when the thread that started it ends, so only
    // these start the waits for clients.
    static thread_local const Impl* t_owner;

    void WorkerLoop() noexcept;
    void SweepLoop() noexcept;
    // Counts a thread of the server in as it begins, unless the server has stopped already
    // (false: it does nothing), and out as the last thing it does with the server. A thread
    // that has not begun yet is not waited for: it may need the loader lock to begin at all.
    bool Enter() noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped.load()) {
            return false;
        }
        ++m_threadsInside;
        return true;
    }
    void Left() noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_threadsInside;
        m_threadsLeft.notify_all();
    }
    void Complete(Connection& c, DWORD bytes, DWORD error,
                  detail::HandlerTable::Worker& worker) noexcept;
    void Admit(Connection& c) noexcept;
    // Adds an instance waiting for a client; the error when it cannot be made.
    DWORD Listen() noexcept;
    // Starts the wait for a client on a new instance; caller holds m_mutex and runs on one of
    // the server's own threads.
    void Connect(Connection& c) noexcept;
    bool StartRead(Connection& c) noexcept;
    // Starts the read of at most `size` bytes into `into`, which stays valid until it
    // completes; false when the connection is closing or the read failed to start.
    bool Read(Connection& c, uint8_t* into, size_t size) noexcept;
    void Frames(Connection& c, detail::HandlerTable::Worker& worker) noexcept;
    // The frame at the front of `c.in` has a known `length` and has not all come: moves what
    // came into `c.direct` and reads the rest there. Closes `c` when that fails.
    void BeginDirect(Connection& c, size_t length) noexcept;
    // As StartRead, for the rest of a frame that comes into `c.direct`.
    bool StartDirectRead(Connection& c) noexcept;
    void DirectReceived(Connection& c, DWORD bytes, detail::HandlerTable::Worker& worker) noexcept;
    void FreeDirect(Connection& c) noexcept;
    // Runs the handler of the frame `body` (`size` bytes) of `c.in`, or, with a null `body`,
    // of the frame in `c.direct`, and starts the write of its reply.
    void Answer(Connection& c, const uint8_t* body, size_t size,
                detail::HandlerTable::Worker& worker) noexcept;
    bool StartWrite(Connection& c) noexcept;
    // Closes `c`, whose operation has ended, and frees it. `discard`: what the peer has not
    // read yet goes too, and its end of the pipe breaks at once.
    void Close(Connection& c, const char* why, bool discard) noexcept;
    void Uncount(Connection& c) noexcept; // caller holds m_mutex
    bool EvictOldest() noexcept;          // caller holds m_mutex
    void Sweep() noexcept;

    const velk::ipc::WString m_pipe;
    const std::string m_path; // the pipe name in UTF-8, for messages
    unsigned m_workerCount = 0;
    Handle m_port;
    velk::os::PrivateSecurity m_security; // built by the constructor, then only read
    bool m_firstCreated = false;          // guarded by m_mutex
    InstanceCount m_instances;
    detail::PartialBudget m_partialBytes; // the input buffers of all connections

    std::mutex m_mutex;
    std::condition_variable m_sweepWake; // with m_mutex: Stop ends the sweeper's wait
    std::unordered_map<Connection*, std::unique_ptr<Connection>> m_connections; // m_mutex
    unsigned m_listening = 0;                                                   // m_mutex
    detail::ConnectionCounts m_counts{detail::ServerConnectionCap()};           // m_mutex

    detail::HandlerTable m_handlers;

    // Set once by Stop; a worker that sees it after a completion closes that connection.
    std::atomic<bool> m_stopped{false};
    bool m_nameClaimed = false;

    unsigned m_workersStarted = 0; // only Start and Stop touch it
    // Workers and sweeper that have begun and not yet left the server's code (each goes on to
    // drop its hold on the module and end by itself; each holds the state while it runs).
    unsigned m_threadsInside = 0;          // guarded by m_mutex
    std::condition_variable m_threadsLeft; // with m_mutex: m_threadsInside fell
};

thread_local const CRPCServerHelper::Impl* CRPCServerHelper::Impl::t_worker = nullptr;
thread_local const CRPCServerHelper::Impl* CRPCServerHelper::Impl::t_owner = nullptr;

CRPCServerHelper::Impl::Impl(velk::ipc::WString pipe, std::string path, unsigned threads)
    : m_pipe(std::move(pipe)), m_path(std::move(path)) {
    if (threads == 0) {
        threads = velk::ipc::kDefaultServerThreads;
    }
    m_workerCount = std::min(threads, velk::ipc::kMaxServerThreads);
    if (!detail::BuildPipeSecurity(m_security)) {
        Throw(detail::kErrSystem,
              "cannot build the security of " + m_path + ": " + detail::ErrorText(GetLastError()));
    }
    m_port.Reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, m_workerCount));
    if (!m_port.Valid()) {
        Throw(detail::kErrSystem, "cannot create the completion port of " + m_path + ": " +
                                      detail::ErrorText(GetLastError()));
    }
    if (!ClaimName(m_pipe)) {
        Throw(detail::kErrInUse, "another server of this process is listening on " + m_path);
    }
    m_nameClaimed = true;
    // The first instance says whether someone else holds the name already.
    const DWORD error = Listen();
    if (error != ERROR_SUCCESS) {
        ReleaseName(m_pipe);
        m_nameClaimed = false;
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
            Throw(detail::kErrInUse, "another server is listening on " + m_path);
        }
        Throw(detail::kErrSystem, "cannot create " + m_path + ": " + detail::ErrorText(error));
    }
}

CRPCServerHelper::Impl::~Impl() {
    // Every operation has ended (Stop waited for them); what Stop closed is freed here.
    m_connections.clear();
    if (m_nameClaimed) {
        ReleaseName(m_pipe);
    }
}

void CRPCServerHelper::Impl::Start(const std::shared_ptr<Impl>& self) {
    try {
        for (unsigned i = 1; i < kListeningInstances; ++i) {
            (void)Listen();
        }
        for (unsigned i = 0; i < m_workerCount; ++i) {
            detail::StartPinnedThread([self] {
                if (self->Enter()) {
                    t_worker = self.get();
                    t_owner = self.get();
                    self->WorkerLoop();
                    self->Left();
                }
            });
            ++m_workersStarted;
        }
        detail::StartPinnedThread([self] {
            if (self->Enter()) {
                t_owner = self.get();
                self->SweepLoop();
                self->Left();
            }
        });
    } catch (const std::exception& error) {
        // Ends what did start; the caller gets no server.
        Stop();
        Throw(detail::kErrSystem,
              std::string("cannot start the threads of ") + m_path + ": " + error.what());
    }
}

void CRPCServerHelper::Impl::Stop() noexcept {
    if (m_stopped.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sweepWake.notify_all();
    }
    if (velk::os::OtherThreadsEnded()) {
        // The process is ending (or the module is being unloaded) and the system has ended
        // its other threads already: none of them will ever leave, and nothing is waited for.
        return;
    }
    for (unsigned i = 0; i < m_workersStarted; ++i) {
        (void)PostQueuedCompletionStatus(m_port.Get(), 0, kStopKey, nullptr);
    }
    // The threads are waited for until they have left the server, not until they have ended:
    // their end needs the loader lock, which a host that (wrongly) stops the library from its
    // DllMain holds. A call destroying the server from a worker waits here for the other
    // workers, which may wait in UnRegisterHandler for it.
    const unsigned self = t_worker == this ? 1 : 0;
    m_handlers.WhileWaitingForWorkers(self != 0, [&] {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_threadsLeft.wait(lock, [&] { return m_threadsInside == self; });
    });
    // The other workers have ended: a connection in a call is the current thread's, which it
    // closes itself after the call. Every other one is closed here, its operation cancelled
    // and waited for; they are freed with the state, since a completion of theirs may still
    // reach the worker that goes on.
    // Replies still on their way share one last bound.
    const Clock::time_point lastReplies = Clock::now() + std::chrono::milliseconds(kLastReplyMs);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, c] : m_connections) {
        if (c->phase == Phase::Calling || c->closed) {
            continue;
        }
        if (c->pending) {
            // A reply on its way gets the time of a last reply; anything else ends now.
            DWORD bytes = 0;
            if (c->phase != Phase::Writing ||
                !GetOverlappedResultEx(c->pipe.Get(), &c->io.overlapped, &bytes,
                                       static_cast<DWORD>(detail::MsLeft(lastReplies)), FALSE)) {
                (void)CancelIoEx(c->pipe.Get(), &c->io.overlapped);
                (void)GetOverlappedResult(c->pipe.Get(), &c->io.overlapped, &bytes, TRUE);
            }
            c->pending = false;
        }
        // What went out stays for the peer to read.
        c->pipe.Reset();
        c->closed = true;
        Uncount(*c);
    }
    // The name is free again once its last instance has closed.
    if (m_nameClaimed) {
        ReleaseName(m_pipe);
        m_nameClaimed = false;
    }
}

void CRPCServerHelper::Impl::WorkerLoop() noexcept {
    detail::HandlerTable::Worker worker;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok =
            GetQueuedCompletionStatus(m_port.Get(), &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) {
            if (key == kStopKey) {
                return;
            }
            if (!ok) {
                VELK_IPC_LOG(detail::kLogError, "a worker of " + m_path +
                                                    " stops: " + detail::ErrorText(GetLastError()));
                return;
            }
            continue;
        }
        Connection& c = *reinterpret_cast<Io*>(overlapped)->owner;
        if (key == kConnectKey) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!c.closed && !m_stopped.load()) {
                Connect(c);
            }
            continue;
        }
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        Complete(c, bytes, error, worker);
    }
}

void CRPCServerHelper::Impl::Complete(Connection& c, DWORD bytes, DWORD error,
                                      detail::HandlerTable::Worker& worker) noexcept {
    Phase phase;
    bool closing = false;
    bool hostile = false; // closed for what the peer did, not for the server's end
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c.closed) {
            return; // closed while stopping: this is its last completion
        }
        c.pending = false;
        phase = c.phase;
        if (phase == Phase::Listening) {
            --m_listening;
        }
        hostile = c.closing;
        if (c.closing || m_stopped.load()) {
            c.closing = true;
            closing = true;
        } else if (phase != Phase::Listening && error == ERROR_SUCCESS && bytes != 0) {
            c.active = Clock::now();
        }
    }
    if (closing) {
        // At the server's end a reply that went out stays for the peer to read.
        Close(c, nullptr, hostile);
        if (phase == Phase::Listening && !m_stopped.load()) {
            (void)Listen();
        }
        return;
    }
    switch (phase) {
    case Phase::Listening:
        if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED) {
            Close(c, nullptr, true); // the client left before it was taken
        } else {
            Admit(c);
        }
        (void)Listen();
        return;
    case Phase::Reading:
        if (error != ERROR_SUCCESS || bytes == 0) {
            // Closed by the client, which is done with it, or failed.
            Close(c, c.in.Empty() && !c.direct ? nullptr : "closed within a frame", true);
            return;
        }
        if (c.direct) {
            DirectReceived(c, bytes, worker);
            return;
        }
        c.in.Received(bytes, Clock::now());
        if (!c.identified) {
            // The first bytes make the client's token readable; nothing more is read before
            // it is judged.
            if (const char* refusal = detail::PipeClientRefusal(c.pipe.Get())) {
                VELK_IPC_LOG(detail::kLogPeer, "refused a peer on " + m_path + ": " + refusal);
                Close(c, nullptr, true);
                return;
            }
            c.identified = true;
        }
        Frames(c, worker);
        return;
    case Phase::Writing:
        if (error != ERROR_SUCCESS || bytes != c.out.size()) {
            Close(c, nullptr, true); // the client went away
            return;
        }
        std::vector<uint8_t>().swap(c.out);
        Frames(c, worker); // frames that came with the last one, or the next read
        return;
    case Phase::Calling:
        return; // never has an operation under way
    }
}

DWORD CRPCServerHelper::Impl::Listen() noexcept {
    try {
        auto owned = std::make_unique<Connection>();
        Connection& c = *owned;
        c.phase = Phase::Listening;
        c.io.done.Reset(CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr));
        if (!c.io.done.Valid()) {
            const DWORD error = GetLastError();
            VELK_IPC_LOG(detail::kLogError,
                         "cannot create an event for " + m_path + ": " + detail::ErrorText(error));
            return error;
        }
        DWORD error = ERROR_SUCCESS;
        {
            std::lock_guard<std::mutex> lock(m_instances.mutex);
            DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
            if (m_instances.open == 0) {
                // Fails when another server holds the name: nobody can squat it underneath.
                openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
            }
            const HANDLE pipe = CreateNamedPipeW(m_pipe.c_str(), openMode,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                     PIPE_REJECT_REMOTE_CLIENTS,
                                                 PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                                 kPipeBufferBytes, 0, m_security.Attributes());
            if (pipe == INVALID_HANDLE_VALUE) {
                error = GetLastError();
            } else {
                ++m_instances.open;
                c.pipe.Adopt(pipe, m_instances);
            }
        }
        if (error != ERROR_SUCCESS) {
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                first = !m_firstCreated;
            }
            if (!first) {
                VELK_IPC_LOG(detail::kLogError, "cannot create an instance of " + m_path + ": " +
                                                    detail::ErrorText(error) +
                                                    "; tried again shortly");
            }
            return error;
        }
        if (CreateIoCompletionPort(c.pipe.Get(), m_port.Get(), kPipeKey, 0) == nullptr) {
            const DWORD error = GetLastError();
            VELK_IPC_LOG(detail::kLogError,
                         "cannot bind an instance of " + m_path + ": " + detail::ErrorText(error));
            return error;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_firstCreated = true;
        ++m_listening;
        m_connections.emplace(&c, std::move(owned));
        if (t_owner == this) {
            Connect(c);
        } else {
            // Made by a host thread (the server's start), which may end before a client comes:
            // a worker starts the wait instead, and until then a client that opens the
            // instance is taken when the wait starts (ERROR_PIPE_CONNECTED).
            (void)PostQueuedCompletionStatus(m_port.Get(), 0, kConnectKey, &c.io.overlapped);
        }
        return ERROR_SUCCESS;
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError, "out of memory listening on " + m_path);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void CRPCServerHelper::Impl::Connect(Connection& c) noexcept {
    c.pending = true;
    if (!ConnectNamedPipe(c.pipe.Get(), c.io.Fresh())) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            // A client came between creation and connection: no completion comes by itself
            // for that.
            (void)PostQueuedCompletionStatus(m_port.Get(), 0, kPipeKey, &c.io.overlapped);
        } else if (error != ERROR_IO_PENDING) {
            // ERROR_NO_DATA: it came and left. The completion that comes for nothing either
            // closes this instance; the sweeper adds another.
            c.closing = true;
            (void)PostQueuedCompletionStatus(m_port.Get(), 0, kPipeKey, &c.io.overlapped);
        }
    }
}

void CRPCServerHelper::Impl::Admit(Connection& c) noexcept {
    // The share of connections a client may hold is counted by the process ID it reports; it
    // gains it nothing beyond that share, and its identity is judged by its token.
    ULONG pid = 0;
    (void)GetNamedPipeClientProcessId(c.pipe.Get(), &pid);
    const char* refusal = nullptr;
    bool evicted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        detail::ConnectionCounts::Admission admission = m_counts.Admit(pid);
        if (admission == detail::ConnectionCounts::Admission::ServerFull &&
            (evicted = EvictOldest())) {
            admission = m_counts.Admit(pid);
        }
        if (admission == detail::ConnectionCounts::Admission::PeerFull) {
            refusal = "already holds its share of connections";
        } else if (admission == detail::ConnectionCounts::Admission::ServerFull) {
            refusal = "all connections are busy";
        } else {
            c.peer = pid;
            c.counted = true;
            c.phase = Phase::Reading;
            c.active = Clock::now();
        }
    }
    if (evicted) {
        VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path +
                                           ": closed the connection idle longest to make room");
    }
    if (refusal != nullptr) {
        VELK_IPC_LOG(detail::kLogPeer, "refused a connection on " + m_path + ": pid " +
                                           std::to_string(pid) + " " + refusal);
        Close(c, nullptr, true);
        return;
    }
    if (!StartRead(c)) {
        Close(c, nullptr, true);
    }
}

bool CRPCServerHelper::Impl::EvictOldest() noexcept {
    return detail::EvictIdleLongest<Connection>(
        m_connections.size(),
        [&](auto&& offer) {
            for (auto& [key, c] : m_connections) {
                if (c->phase == Phase::Reading && c->pending && !c->partial && !c->closing &&
                    !c->closed) {
                    offer(*c, c->active);
                }
            }
        },
        [&](Connection& c) {
            if (HasOverlappedIoCompleted(&c.io.overlapped)) {
                // Its read has brought bytes that no worker has taken yet: a request already
                // sent, which the completion port hands to a worker.
                c.active = Clock::now();
                return false;
            }
            c.closing = true;
            Uncount(c);
            (void)CancelIoEx(c.pipe.Get(), &c.io.overlapped);
            return true;
        });
}

bool CRPCServerHelper::Impl::StartRead(Connection& c) noexcept {
    if (!c.in.Grow(m_partialBytes)) {
        Close(c, "too many bytes of incomplete frames held", true);
        return true; // closed already
    }
    return Read(c, c.in.Room(), c.in.RoomSize());
}

bool CRPCServerHelper::Impl::Read(Connection& c, uint8_t* into, size_t size) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c.closing || m_stopped.load()) {
            return false;
        }
        c.phase = Phase::Reading;
        c.pending = true;
    }
    if (!ReadFile(c.pipe.Get(), into, static_cast<DWORD>(size), nullptr, c.io.Fresh()) &&
        GetLastError() != ERROR_IO_PENDING) {
        std::lock_guard<std::mutex> lock(m_mutex);
        c.pending = false;
        return false;
    }
    return true;
}

void CRPCServerHelper::Impl::Frames(Connection& c, detail::HandlerTable::Worker& worker) noexcept {
    const detail::FrameScan frame = detail::NextFrame(c.in.Data(), c.in.Used());
    if (frame.kind == detail::FrameScan::TooLarge) {
        VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": frame of " +
                                           std::to_string(frame.length) + " bytes is too large");
        Close(c, nullptr, true);
        return;
    }
    if (frame.kind == detail::FrameScan::Complete) {
        Answer(c, c.in.Data() + 4, frame.length, worker);
        return;
    }
    if (c.in.Used() >= 4) {
        BeginDirect(c, frame.length);
        return;
    }
    if (!c.in.Empty() && !c.in.Hold(m_partialBytes)) {
        Close(c, "too many bytes of incomplete frames held", true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!c.in.Empty() && !c.partial) {
            c.partial = true;
            c.since = c.in.FrameStart();
        }
    }
    if (!StartRead(c)) {
        Close(c, nullptr, true);
    }
}

void CRPCServerHelper::Impl::BeginDirect(Connection& c, size_t length) noexcept {
    // The callers have answered every whole frame before this one and closed on one too
    // large, so `c.in` holds this frame's beginning and nothing after it.
    const size_t had = c.in.Used() - 4;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!c.partial) {
            c.partial = true;
            c.since = c.in.FrameStart();
        }
    }
    try {
        c.direct.emplace(0);
        uint8_t* const start = c.direct->Prepare(had);
        if (had != 0) { // an empty buffer may have no storage to copy to
            std::memcpy(start, c.in.Data() + 4, had);
        }
    } catch (...) {
        c.direct.reset();
        Close(c, "out of memory for a request", true);
        return;
    }
    c.directLength = length;
    c.directGot = had;
    c.directCharged = 0;
    c.in.Free(m_partialBytes);
    if (!StartDirectRead(c)) {
        Close(c, nullptr, true);
    }
}

bool CRPCServerHelper::Impl::StartDirectRead(Connection& c) noexcept {
    const size_t size = c.directLength;
    if (size > c.directCharged) { // the first read of the frame's rest
        if (!m_partialBytes.Take(size - c.directCharged)) {
            Close(c, "too many bytes of incomplete frames held", true);
            return true; // closed already
        }
        c.directCharged = size;
    }
    uint8_t* into = nullptr;
    try {
        into = c.direct->Extend(size) + c.directGot;
    } catch (...) {
        Close(c, "out of memory for a request", true);
        return true; // closed already
    }
    return Read(c, into, size - c.directGot);
}

void CRPCServerHelper::Impl::DirectReceived(Connection& c, DWORD bytes,
                                            detail::HandlerTable::Worker& worker) noexcept {
    c.directGot += bytes;
    if (c.directGot == c.directLength) {
        Answer(c, nullptr, c.directLength, worker);
    } else if (!StartDirectRead(c)) {
        Close(c, nullptr, true);
    }
}

void CRPCServerHelper::Impl::FreeDirect(Connection& c) noexcept {
    c.direct.reset();
    m_partialBytes.Give(c.directCharged);
    c.directCharged = 0;
}

void CRPCServerHelper::Impl::Answer(Connection& c, const uint8_t* body, size_t size,
                                    detail::HandlerTable::Worker& worker) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        c.phase = Phase::Calling;
        c.partial = false;
    }
    try {
        if (body != nullptr) {
            m_handlers.Dispatch(body, size, worker, m_path);
            // The frame answered leaves the input; what came after it stays for later.
            c.in.Consume(m_partialBytes, 4 + size, Clock::now());
        } else {
            m_handlers.DispatchReceived(*c.direct, worker, m_path);
            FreeDirect(c);
        }
        const CIPCMsgBuffer& reply = worker.Reply();
        c.out.resize(4 + reply.Size());
        uint8_t prefix[4];
        detail::ReplyPrefix(prefix, reply.Size());
        std::memcpy(c.out.data(), prefix, sizeof prefix);
        if (!reply.Empty()) {
            std::memcpy(c.out.data() + 4, reply.Data(), reply.Size());
        }
        // Its workers have no idle wait that could give a kept buffer back later: none is kept.
        worker.Trim();
        worker.Release();
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError,
                     "dropped a connection on " + m_path + ": out of memory for a request");
        Close(c, nullptr, true);
        return;
    }
    if (m_stopped.load()) {
        // Destroyed during the call: the reply goes if the pipe takes it within kLastReplyMs.
        // The write's completion still comes to the port, where a worker that has not ended
        // yet may take it at once: the connection is marked closed before the write starts,
        // so that such a worker leaves it alone instead of freeing it while this thread still
        // waits for the write. It is freed with the state.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            c.closed = true;
            Uncount(c);
        }
        c.in.Free(m_partialBytes);
        DWORD written = 0;
        if (!WriteFile(c.pipe.Get(), c.out.data(), static_cast<DWORD>(c.out.size()), nullptr,
                       c.io.Fresh()) &&
            GetLastError() == ERROR_IO_PENDING &&
            !GetOverlappedResultEx(c.pipe.Get(), &c.io.overlapped, &written, kLastReplyMs, FALSE)) {
            (void)CancelIoEx(c.pipe.Get(), &c.io.overlapped);
            (void)GetOverlappedResult(c.pipe.Get(), &c.io.overlapped, &written, TRUE);
        }
        c.pipe.Reset(); // nobody else touches a closed connection
        return;
    }
    if (!StartWrite(c)) {
        Close(c, nullptr, true);
    }
}

bool CRPCServerHelper::Impl::StartWrite(Connection& c) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Also while the server stops: the reply of a call that has just ended still goes, as
        // far as the stop waits for it.
        if (c.closing) {
            return false;
        }
        c.phase = Phase::Writing;
        c.pending = true;
        c.since = Clock::now();
        c.active = c.since;
    }
    if (!WriteFile(c.pipe.Get(), c.out.data(), static_cast<DWORD>(c.out.size()), nullptr,
                   c.io.Fresh()) &&
        GetLastError() != ERROR_IO_PENDING) {
        std::lock_guard<std::mutex> lock(m_mutex);
        c.pending = false;
        return false;
    }
    return true;
}

void CRPCServerHelper::Impl::Uncount(Connection& c) noexcept {
    if (!c.counted) {
        return;
    }
    c.counted = false;
    m_counts.Remove(c.peer);
}

void CRPCServerHelper::Impl::Close(Connection& c, const char* why, bool discard) noexcept {
    if (why != nullptr) {
        VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": " + why);
    }
    Phase phase;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        phase = c.phase;
    }
    if (discard && phase != Phase::Listening) {
        (void)DisconnectNamedPipe(c.pipe.Get());
    }
    c.in.Free(m_partialBytes);
    FreeDirect(c);
    std::unique_ptr<Connection> owned;
    std::lock_guard<std::mutex> lock(m_mutex);
    Uncount(c);
    auto it = m_connections.find(&c);
    if (it != m_connections.end()) {
        owned = std::move(it->second);
        m_connections.erase(it);
    }
    // `owned` closes the instance and frees the connection, after the lock is released.
}

void CRPCServerHelper::Impl::SweepLoop() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped.load()) {
        m_sweepWake.wait_for(lock, kSweepInterval);
        if (m_stopped.load()) {
            return;
        }
        lock.unlock();
        Sweep();
        lock.lock();
    }
}

void CRPCServerHelper::Impl::Sweep() noexcept {
    const Clock::time_point now = Clock::now();
    unsigned listening = 0;
    std::vector<const char*> dropped; // the reasons, logged once the lock is released
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, c] : m_connections) {
            if (c->closed || !c->pending || c->phase == Phase::Listening) {
                continue; // in a call, between operations, or waiting for a client
            }
            if (c->closing) {
                // Its operation may have started after the cancellation: cancelled again.
                (void)CancelIoEx(c->pipe.Get(), &c->io.overlapped);
                continue;
            }
            const detail::Expiry expiry = detail::Expired(now, c->phase == Phase::Writing, c->since,
                                                          c->partial, c->since, c->active);
            if (expiry != detail::Expiry::None) {
                const char* why = detail::ExpiryReason(expiry);
                if (why != nullptr) {
                    try {
                        dropped.push_back(why);
                    } catch (...) {
                        // Out of memory: the line is dropped, the connection still closes.
                    }
                }
                c->closing = true;
                Uncount(*c);
                (void)CancelIoEx(c->pipe.Get(), &c->io.overlapped);
            }
        }
        listening = m_listening;
    }
    for (const char* why : dropped) {
        VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": " + why);
    }
    // Instances that could not be made before, made now.
    for (; listening < kListeningInstances && !m_stopped.load(); ++listening) {
        (void)Listen();
    }
}

CRPCServerHelper::CRPCServerHelper(const CComponentID& id, unsigned int threads,
                                   const CRPCServerParameter& /*parameter*/) {
    std::string reason;
    velk::ipc::WString pipe = detail::PipeName(id.NameUtf8(), &reason);
    if (pipe.empty()) {
        Throw(detail::kErrEndpoint, "endpoint refused: " + reason);
    }
    std::string path = velk::os::Utf16ToUtf8(pipe);
    m_impl = std::make_shared<Impl>(std::move(pipe), std::move(path), threads);
    m_impl->Start(m_impl);
}

CRPCServerHelper::~CRPCServerHelper() {
    m_impl->Stop();
    // Called from a handler of this server, the worker running it keeps the state alive until
    // that call returns.
    m_impl.reset();
}

void CRPCServerHelper::RegisterHandler(CIPCServerRequestCallback& handler) {
    m_impl->Register(handler);
}

void CRPCServerHelper::UnRegisterHandler(CIPCServerRequestCallback& handler) {
    m_impl->Unregister(handler);
}
