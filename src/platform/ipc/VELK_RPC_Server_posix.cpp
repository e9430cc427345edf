// CRPCServerHelper over Unix domain sockets: worker threads waiting on their own epoll sets,
// and a table of connection slots (POSIX).
//
// What it supplies to the policy of VELK_RPC_ServerCore.h: the endpoint (a socket file in the
// runtime directory, removed when the server goes, and the sweep of dead ones), accepting,
// readiness, byte I/O, the peer's identity (SO_PEERCRED, same user or root) and the connection
// cap's share of the descriptor limit. Its worker threads call the policy, one thread per
// connection at a time; the host's thread calls the constructor, the destructor and the
// handler registration.
//
// Waking. Each worker waits on its own epoll set (beyond kMaxEventSets workers, a few share
// one). Every connection is in every set, edge-triggered with EPOLLEXCLUSIVE, its home
// worker's set first, so that arriving bytes wake one worker: the home worker if it waits,
// else the next idle one. Any idle worker can take any connection, and no lock is shared by
// all workers (one shared set held back a server with many). The listening socket, the
// sweep's timer, the hand-over eventfd and the watch of replies waiting for room are in every
// set too; the stop eventfd, without EPOLLEXCLUSIVE, wakes every worker.
//
// Serving. A worker takes a slot's ownership (an atomic state) before it touches the
// connection, so that one thread works on a connection at a time; an event that meets an
// owned slot is left to the owner, which looks again before it lets go. The owner reads what
// has come, answers every complete frame and sends each reply in one call. Part of a frame,
// or a reply the peer has not taken, stays in the slot for the next event, and the sweep holds
// it to its bound. A worker takes one event per wait, so it never sits on ready events while
// a handler runs.
//
// Where a worker waits for a peer, each wait bounded by kLinger (SO_RCVTIMEO, SO_SNDTIMEO),
// with the connection out of the sets meanwhile and back before the worker lets go:
// - the linger: after an answer that left nothing over, while enough other workers wait, for
//   the connection's next request, so that a client calling again and again has a thread of
//   its own;
// - the rest of a large frame (received straight into the buffer its handler reads) and of a
//   large reply, while enough other workers wait and the peer keeps up, never past the
//   frame's bound (kFrameTimeout); a wait that comes back short leaves the rest to the sets.
//
// Slots. A new connection belongs to the worker that accepted it until it is in every set, so
// an event that came meanwhile is handed over to an idle worker. A slot's state holds a
// generation beside its ownership, and each event tag carries it: an event on its way when its
// connection closed finds a newer generation and is dropped. Slots are never freed while the
// server lives, so no event reaches freed memory.
#include "VELK_IPC.h"

#include "VELK_IPC_Posix.h"
#include "VELK_OS.h"
#include "VELK_OS_posix.h"
#include "VELK_RPC_ServerCore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Fd;
using velk::ipc::detail::kFrameTimeout;
using velk::ipc::detail::kSweepInterval;
using velk::ipc::detail::Throw;
namespace detail = velk::ipc::detail;

namespace {

// Each worker's receive buffer: a request that fits is read with one receive.
constexpr size_t kReadChunk = 64 * 1024;
// How long a worker that has just answered a connection waits in a blocking receive on it
// for its next request, before it goes back to waiting for every connection. A thread woken
// straight from its receive answers sooner than one woken through an event set (measured:
// about 3 us of a 12 us round trip between two processes), and a client calling again and
// again then has a thread of its own, as with a thread per connection. Short, because it is
// also how long a request on another connection may wait when every other worker has become
// busy meanwhile, and how long the server's destruction may wait for such a worker. The
// kernel counts it in clock ticks, so the wait may end up to a tick early or late; 5 ms is
// two ticks at 250 Hz and more at higher rates, so that a receive that waits a few
// microseconds between two requests never times out on a tick that happens to fall within.
constexpr timeval kLinger{0, 5000};
// Workers that must be waiting for every connection before one more waits on a single one:
// one for the next request elsewhere, and one more for a request elsewhere while that one
// runs. With fewer spare, the workers are better spent on whatever event comes next.
constexpr unsigned kSpareToLinger = 2;
// A frame with at least this much still to come leaves the sets while a worker receives it in
// blocking receives: more than a socket's buffer holds (about 200 KiB by default), so the
// receive waits for the peer again and again, and every piece that comes would wake an idle
// worker only to find the slot owned. Below it the rest is mostly there already, and taking
// the connection out of every set and back costs more than the wake-ups it spares.
constexpr size_t kOutOfSetsRest = 256 * 1024;
// Event sets of one server at most. Every connection is in every set, and each wake-up on its
// socket (for bytes in, and for room out once the peer reads a reply) walks one entry per
// set: past this, workers share sets rather than make every wake-up longer.
constexpr unsigned kMaxEventSets = 8;

// Event tags of the descriptors that are not connections.
constexpr uint64_t kWakeTag = ~uint64_t(0);
constexpr uint64_t kListenTag = kWakeTag - 1;
constexpr uint64_t kTimerTag = kWakeTag - 2;
constexpr uint64_t kHandOverTag = kWakeTag - 3;
// A connection's tag: its slot's index in the low bits and the slot's generation above.
constexpr unsigned kIndexBits = 20;
static_assert(velk::ipc::kMaxServerConnections <= (1u << kIndexBits));
constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
// Generations wrap below this, so that no connection's tag reaches the tags above.
constexpr uint64_t kGenerationMask = (uint64_t(1) << 40) - 1;
// Marks the tag of a connection's duplicate that is watched for room to write.
constexpr uint64_t kOutBit = uint64_t(1) << 61;

int64_t Ticks(Clock::time_point t) noexcept {
    return t.time_since_epoch().count();
}

// Makes the eventfd `fd` readable (again).
void Signal(int fd) noexcept {
    const uint64_t one = 1;
    (void)velk::os::RetryOnEintr([&] { return ::write(fd, &one, sizeof one); });
}

// The socket file this server bound, removed when the server goes, but only while it is
// still the same file: another server may have replaced a socket it took for stale. Reached
// through the runtime directory's descriptor (which outlives this object), never by path.
class SocketFile {
public:
    SocketFile() = default;
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    ~SocketFile() { Remove(); }

    void Own(int dirFd, const std::string& leaf) {
        struct stat st {};
        if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            m_dirFd = dirFd;
            m_leaf = leaf;
            m_device = st.st_dev;
            m_inode = st.st_ino;
        }
    }

    // Lets the file be, as a forked child must.
    void Forget() noexcept { m_leaf.clear(); }

    void Remove() noexcept {
        if (m_leaf.empty()) {
            return;
        }
        struct stat st {};
        if (::fstatat(m_dirFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == m_device && st.st_ino == m_inode) {
            (void)::unlinkat(m_dirFd, m_leaf.c_str(), 0);
        }
        m_leaf.clear();
    }

private:
    int m_dirFd = -1;
    std::string m_leaf;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// True when a server accepts connections at `address`; false when nobody listens there
// (ECONNREFUSED: the file outlived its server) or the file is gone.
bool SomeoneListens(const sockaddr_un& address) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) {
        Throw(detail::kErrSystem, "cannot create a socket: " + detail::ErrnoText(errno));
    }
    // A live server with a full backlog would make connect block; it counts as live.
    timeval tv{1, 0};
    (void)::setsockopt(probe.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    return errno != ECONNREFUSED && errno != ENOENT;
}

// Binds and listens on `leaf` in the directory `dirFd`, replacing a stale socket file. Two
// servers replacing the same stale file at the same instant could still race; names are
// unique per server in practice (one master per user, UUIDs for callbacks), so no lock file
// is kept for that. `path` names the socket in messages.
Fd Listen(int dirFd, const std::string& leaf, const std::string& path, SocketFile& file) {
    sockaddr_un address{};
    if (!detail::AddressInDirectory(dirFd, leaf, &address)) {
        Throw(detail::kErrEndpoint, "socket path too long: " + path);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid()) {
            Throw(detail::kErrSystem, "cannot create a socket: " + detail::ErrnoText(errno));
        }
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            file.Own(dirFd, leaf);
            // The directory already keeps others out; the mode says so again on the file.
            if (::fchmodat(dirFd, leaf.c_str(), 0600, 0) != 0 ||
                ::listen(fd.Get(), SOMAXCONN) != 0) {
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
        if (::unlinkat(dirFd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
            Throw(detail::kErrSystem,
                  "cannot remove stale socket " + path + ": " + detail::ErrnoText(errno));
        }
    }
    Throw(detail::kErrInUse, "another server is listening on " + path);
}

// A socket file that refuses connections but was made less than this long ago is left alone:
// a server binds its socket a moment before it listens, and in between a connect is refused
// as it is for a dead endpoint.
constexpr auto kDeadEndpointMinAge = std::chrono::seconds(10);
// Entries of the runtime directory a starting server looks at, so that a crowded directory
// bounds how long a start takes (one connect per socket file).
constexpr unsigned kMaxSweptEntries = 4096;

// Closes a directory stream.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

bool SameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `leaf`, a socket file of the directory `dirFd` that refused a connection and had the
// status `probed` then, unless it has been replaced since. The file is first renamed to a name
// of this process's alone, so that the check and the removal concern one file: a server that
// replaced it in the meantime gets its socket put back under its name. True when it went.
bool RemoveDeadSocket(int dirFd, const std::string& leaf, const struct stat& probed) {
    static std::atomic<unsigned> graves{0};
    // Starts with '.': never an endpoint name, so no server or sweep of another process
    // touches it.
    const std::string grave = "." + leaf + "." + std::to_string(::getpid()) + "." +
                              std::to_string(graves.fetch_add(1)) + ".dead";
    if (::renameat(dirFd, leaf.c_str(), dirFd, grave.c_str()) != 0) {
        return false;
    }
    struct stat moved {};
    if (::fstatat(dirFd, grave.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(moved, probed)) {
        return ::unlinkat(dirFd, grave.c_str(), 0) == 0;
    }
    // A live server's: back under its name, unless yet another has taken the name meanwhile.
    if (::renameat2(dirFd, grave.c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE) != 0) {
        VELK_IPC_LOG(detail::kLogError, "cannot put back the socket " + leaf + " (now " + grave +
                                            "): " + detail::ErrnoText(errno));
    }
    return false;
}

// Removes from the runtime directory the endpoints that no process serves any more, as a host
// that ended without destroying its server (killed, crashed) leaves them: socket files named
// like endpoints ("<name>.sock"), owned by this user, older than kDeadEndpointMinAge, that
// refuse a connection. Anything else (symbolic links, other files, sockets that accept or
// whose server's backlog is full) stays. `own` is the caller's socket file. Returns how many
// went.
unsigned RemoveDeadEndpoints(int dirFd, const std::string& own) {
    // The directory descriptor is O_PATH, which cannot be read: a readable one of the same
    // directory, reached through it.
    Fd readable(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.Valid()) {
        return 0;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(readable.Get()));
    if (!dir) {
        return 0;
    }
    readable.Release(); // the stream owns it now
    static constexpr std::string_view kSuffix = ".sock";
    const auto now = std::chrono::system_clock::now();
    unsigned removed = 0;
    unsigned seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (++seen > kMaxSweptEntries) {
            break;
        }
        const std::string leaf = entry->d_name;
        std::string reason;
        if (leaf == own || leaf.size() <= kSuffix.size() || !leaf.ends_with(kSuffix) ||
            !detail::NameAllowed(leaf.substr(0, leaf.size() - kSuffix.size()), &reason)) {
            continue;
        }
        struct stat probed {};
        if (::fstatat(dirFd, leaf.c_str(), &probed, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(probed.st_mode) || probed.st_uid != ::geteuid()) {
            continue;
        }
        const auto made = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(probed.st_mtim.tv_sec) +
                std::chrono::nanoseconds(probed.st_mtim.tv_nsec)));
        sockaddr_un address{};
        if (now - made < kDeadEndpointMinAge ||
            !detail::AddressInDirectory(dirFd, leaf, &address)) {
            continue;
        }
        // Non-blocking: a live server with a full backlog answers EAGAIN at once, and stays.
        const Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe.Valid() ||
            ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                0 ||
            errno != ECONNREFUSED) {
            continue;
        }
        if (RemoveDeadSocket(dirFd, leaf, probed)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace

// A share of the descriptor limit, as the cap's comment in VELK_IPC.h says.
unsigned velk::ipc::detail::ServerConnectionCap() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return velk::ipc::kMaxServerConnections;
    }
    const rlim_t share = limit.rlim_cur / velk::ipc::kServerDescriptorShare;
    return static_cast<unsigned>(std::clamp<rlim_t>(share, 1, velk::ipc::kMaxServerConnections));
}

// Private to the library, although nested in an exported class.
class __attribute__((visibility("hidden"))) CRPCServerHelper::Impl {
public:
    // `threads`: how many workers Start will start (0: kDefaultServerThreads).
    Impl(Fd dir, const std::string& leaf, const std::string& path, unsigned threads);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Starts the workers; each keeps `self` alive while it runs.
    void Start(const std::shared_ptr<Impl>& self);
    // Stops serving: the endpoint goes, the workers end, the connections close. On a worker of
    // this server, that worker is left to finish its call and end on its own (detached).
    void Stop() noexcept;

    void Register(CIPCServerRequestCallback& handler) { m_handlers.Register(handler); }
    void Unregister(CIPCServerRequestCallback& handler) { m_handlers.Unregister(handler); }

    // True in a process forked from the one that created the server: there its workers do
    // not exist, and its descriptors are copies that the creator still uses.
    bool Inherited() const noexcept { return ::getpid() != m_creator; }
    // What destroying the server in such a child does: close the child's copies of the
    // descriptors, nothing else. The state is never freed: its locks and condition variable
    // may be held or waited on by threads that exist only in the creator.
    static void AbandonInChild(std::shared_ptr<Impl> impl) noexcept;

private:
    // Who works on a slot, in the two low bits of its state (the generation is above them):
    // nobody (idle), one thread (owned), one thread that must look again because an event
    // came meanwhile (owned-more), or no connection at all (free).
    static constexpr uint64_t kIdle = 0;
    static constexpr uint64_t kOwned = 1;
    static constexpr uint64_t kOwnedMore = 2;
    static constexpr uint64_t kFree = 3;

    struct Slot {
        std::atomic<uint64_t> state{kFree};
        // The connection's descriptor while in use. Taken (-1) before it is closed, so that a
        // forked child, which closes what it finds here, never closes a reused number.
        std::atomic<int> fd{-1};
        // A duplicate of fd, in the sets for room to write while a reply waits; -1 else.
        // Taken like fd before it is closed.
        std::atomic<int> outFd{-1};
        // When a byte last came or went (Ticks); read without owning, to choose whom to evict.
        std::atomic<int64_t> lastActive{0};
        // The rest belongs to the thread that owns the slot (state owned or owned-more), or,
        // while the slot is free, to the thread that takes it under m_slotMutex.
        pid_t peer = 0;
        unsigned home = 0; // the set the connection is in first
        // Bytes read but not yet answered: part of a frame, or frames behind a reply that
        // waits.
        detail::FrameInput in;
        std::vector<uint8_t> out; // the part of a reply the peer has not taken yet
        // Taken out of the sets by its owner, which waits on it in blocking receives (Linger,
        // the rest of a large frame) and puts it back before it lets go.
        bool outOfSets = false;
        size_t outDone = 0;
        Clock::time_point writeStart; // when `out` began to wait
    };

    // What one worker thread reuses for every connection it serves: its receive buffer (one
    // of m_scratch) and the buffers of the calls it runs. On the worker's own stack.
    struct Worker {
        uint8_t* scratch; // kReadChunk bytes
        detail::HandlerTable::Worker calls;
    };

    // Where a connection stands after a step: go on, wait for its next event, or closed.
    enum class Step { Go, Wait, Closed };

    // The server whose worker the current thread is, if any.
    static thread_local const Impl* t_worker;

    void WorkerLoop(int set, Worker& worker) noexcept;
    void Handle(uint64_t tag, Worker& worker) noexcept;
    bool AddToSets(int fd, uint32_t events, uint64_t tag) noexcept;
    void RemoveFromSets(int fd) noexcept;
    bool AddConnection(const Slot& slot) noexcept;
    void AcceptPending() noexcept;
    void Admit(Fd fd, pid_t peer) noexcept;
    bool EvictOldest() noexcept;
    void SetAcceptBlocked(bool blocked) noexcept;
    void Sweep() noexcept;
    void HandOver(Slot& slot) noexcept;
    void TakeOver(Worker& worker) noexcept;
    void ArmTimer(bool on) noexcept; // caller holds m_slotMutex

    bool TryOwn(Slot& slot, uint64_t generation) noexcept;
    bool TryOwnIdle(Slot& slot) noexcept;
    bool Release(Slot& slot) noexcept;
    void Serve(Slot& slot, Worker& worker) noexcept;
    Step Progress(Slot& slot, Worker& worker) noexcept;
    // `got` bytes came into the connection's input (`partial`) or the worker's buffer. Clears
    // *mayBlock once a blocking receive has come back short.
    Step Received(Slot& slot, Worker& worker, size_t got, bool partial, bool* mayBlock) noexcept;
    // The rest of the frame under way, begun at `began`, whose first `headSize` bytes (its
    // length and more) are at `head` (the connection's input, or the worker's buffer while
    // that input is empty): received in blocking receives into the worker's request buffer
    // and answered. What a short receive leaves goes to the connection's input, and clears
    // *mayBlock.
    Step ReceiveWhole(Slot& slot, Worker& worker, const uint8_t* head, size_t headSize,
                      Clock::time_point began, bool* mayBlock) noexcept;
    Step Linger(Slot& slot, Worker& worker) noexcept;
    bool EventsWaiting() const noexcept;
    // True when a worker may wait in a blocking call on one connection whose frame or reply
    // began at `since`.
    bool BlockingAllowed(Clock::time_point since) const noexcept;
    Step Flush(Slot& slot) noexcept;
    Step Frames(Slot& slot, Worker& worker, const uint8_t* data, size_t size,
                size_t* consumed) noexcept;
    // Runs the handler of a request `body` of `size` bytes (null: received into the worker's
    // request buffer already) and sends its reply.
    Step Answer(Slot& slot, Worker& worker, const uint8_t* body, size_t size) noexcept;
    bool Watch(Slot& slot, bool out) noexcept;
    void Close(Slot& slot, const char* why) noexcept;
    uint64_t Tag(const Slot& slot) const noexcept;

    const pid_t m_creator = ::getpid();
    std::string m_path;
    Fd m_dir; // the runtime directory, through which the socket file is reached
    Fd m_listener;
    SocketFile m_file; // declared after m_dir and m_listener: the file goes before they close
    unsigned m_workerCount = 0; // set by the constructor, then only read
    std::vector<Fd> m_sets;     // set by the constructor, then only read
    Fd m_wake;
    Fd m_timer;
    Fd m_handOver; // written when a connection waits in m_handedOver

    unsigned m_slotCount = 0;             // set by the constructor, then only read
    std::unique_ptr<Slot[]> m_slots;      // set by the constructor; each slot as described there
    detail::PartialBudget m_partialBytes; // the input buffers of all slots

    std::mutex m_slotMutex;
    std::vector<unsigned> m_freeSlots; // guarded by m_slotMutex; room for all
    detail::ConnectionCounts m_counts{detail::ServerConnectionCap()}; // guarded by m_slotMutex
    std::vector<unsigned> m_perHome; // guarded by m_slotMutex; connections per home set
    bool m_timerArmed = false;       // guarded by m_slotMutex
    bool m_acceptBlocked = false;    // guarded by m_slotMutex: accept failed for lack of resources
    // Connections handed over to the next idle worker, still owned (by nobody running).
    std::vector<unsigned> m_handedOver; // guarded by m_slotMutex; room for all

    detail::HandlerTable m_handlers;

    // Set once by Stop before the workers are told to end; a worker that sees it after a
    // call closes that connection and leaves.
    std::atomic<bool> m_stopped{false};
    // Workers inside epoll_wait now, ready for any connection. A worker starts to wait on one
    // connection alone (Linger) only while at least kSpareToLinger others wait here, and goes
    // on only while one does or no event waits for one.
    std::atomic<unsigned> m_inWait{0};

    std::vector<std::thread> m_workers; // only Start and Stop touch it
    // One receive buffer per worker, each its own worker's; only Start touches the vector.
    std::vector<std::unique_ptr<uint8_t[]>> m_scratch;
};

thread_local const CRPCServerHelper::Impl* CRPCServerHelper::Impl::t_worker = nullptr;

CRPCServerHelper::Impl::Impl(Fd dir, const std::string& leaf, const std::string& path,
                             unsigned threads)
    : m_path(path), m_dir(std::move(dir)) {
    m_listener = Listen(m_dir.Get(), leaf, path, m_file);
    if (threads == 0) {
        threads = velk::ipc::kDefaultServerThreads;
    }
    m_workerCount = std::min(threads, velk::ipc::kMaxServerThreads);
    m_sets.resize(std::min(m_workerCount, kMaxEventSets));
    m_perHome.resize(m_sets.size());
    for (Fd& set : m_sets) {
        set.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!set.Valid()) {
            Throw(detail::kErrSystem,
                  "cannot create the server's event sets: " + detail::ErrnoText(errno));
        }
    }
    m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    m_handOver.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.Valid() || !m_timer.Valid() || !m_handOver.Valid()) {
        Throw(detail::kErrSystem,
              "cannot create the server's descriptors: " + detail::ErrnoText(errno));
    }
    m_slotCount = m_counts.Cap();
    m_slots = std::make_unique<Slot[]>(m_slotCount);
    m_freeSlots.reserve(m_slotCount);
    m_handedOver.reserve(m_slotCount);
    for (unsigned i = m_slotCount; i > 0; --i) {
        m_freeSlots.push_back(i - 1);
    }
    // The wake descriptor is level-triggered and in no set exclusively: once written it stays
    // readable and every worker sees it.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    for (const Fd& set : m_sets) {
        if (::epoll_ctl(set.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake) != 0) {
            Throw(detail::kErrSystem,
                  "cannot set up the server's event sets: " + detail::ErrnoText(errno));
        }
    }
    if (!AddToSets(m_listener.Get(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kListenTag) ||
        !AddToSets(m_timer.Get(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kTimerTag) ||
        !AddToSets(m_handOver.Get(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kHandOverTag)) {
        Throw(detail::kErrSystem,
              "cannot set up the server's event sets: " + detail::ErrnoText(errno));
    }
}

void CRPCServerHelper::Impl::Start(const std::shared_ptr<Impl>& self) {
    const size_t threads = m_workerCount;
    try {
        m_workers.reserve(threads);
        m_scratch.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            m_scratch.push_back(std::make_unique<uint8_t[]>(kReadChunk));
            m_workers.emplace_back(
                [self, set = m_sets[i % m_sets.size()].Get(), scratch = m_scratch.back().get()] {
                    // Named for debuggers and process listings.
                    (void)::pthread_setname_np(::pthread_self(), "velk-rpc");
                    t_worker = self.get();
                    Worker worker{scratch, {}};
                    self->WorkerLoop(set, worker);
                });
        }
    } catch (const std::exception& error) {
        Stop();
        Throw(detail::kErrSystem,
              std::string("cannot start the server's threads: ") + error.what());
    }
}

CRPCServerHelper::Impl::~Impl() {
    // What Stop left: connections handed over that no worker took up any more.
    for (unsigned i = 0; i < m_slotCount; ++i) {
        for (std::atomic<int>* fd : {&m_slots[i].fd, &m_slots[i].outFd}) {
            const int taken = fd->exchange(-1);
            if (taken >= 0) {
                (void)::close(taken);
            }
        }
    }
}

void CRPCServerHelper::Impl::AbandonInChild(std::shared_ptr<Impl> impl) noexcept {
    // Kept reachable for good, so that leak checkers see no leak; the child may abandon
    // servers from several threads.
    static std::mutex* const mutex = new std::mutex;
    static auto* const abandoned = new std::vector<std::shared_ptr<Impl>>;
    impl->m_file.Forget();
    impl->m_listener.Reset();
    for (Fd& set : impl->m_sets) {
        set.Reset();
    }
    impl->m_wake.Reset();
    impl->m_timer.Reset();
    impl->m_handOver.Reset();
    impl->m_dir.Reset();
    for (unsigned i = 0; i < impl->m_slotCount; ++i) {
        for (std::atomic<int>* fd : {&impl->m_slots[i].fd, &impl->m_slots[i].outFd}) {
            const int taken = fd->exchange(-1);
            if (taken >= 0) {
                (void)::close(taken);
            }
        }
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
    // The name is free again at once.
    m_file.Remove();
    Signal(m_wake.Get());
    // A call destroying the server from a worker waits here for the other workers, which may
    // wait in UnRegisterHandler for it.
    m_handlers.EndWorkers(m_workers, t_worker == this);
    RemoveFromSets(m_listener.Get());
    m_listener.Reset();
    // The other workers have ended: a slot still owned is the one the current thread serves,
    // which that thread closes itself after its call, or one handed over that no worker took
    // up any more, which closes with the state.
    for (unsigned i = 0; i < m_slotCount; ++i) {
        if (TryOwnIdle(m_slots[i])) {
            Close(m_slots[i], nullptr);
        }
    }
}

bool CRPCServerHelper::Impl::AddToSets(int fd, uint32_t events, uint64_t tag) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    for (size_t i = 0; i < m_sets.size(); ++i) {
        if (::epoll_ctl(m_sets[i].Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            const int error = errno;
            while (i-- > 0) {
                (void)::epoll_ctl(m_sets[i].Get(), EPOLL_CTL_DEL, fd, nullptr);
            }
            errno = error;
            return false;
        }
    }
    return true;
}

void CRPCServerHelper::Impl::RemoveFromSets(int fd) noexcept {
    // Before the descriptor closes: a forked child holding a copy would otherwise keep the
    // registrations, and their events, alive.
    for (const Fd& set : m_sets) {
        (void)::epoll_ctl(set.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

bool CRPCServerHelper::Impl::AddConnection(const Slot& slot) noexcept {
    // The home set first: the kernel tries the sets in the order they were added, and stops
    // at the first exclusive one with a worker waiting.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    event.data.u64 = Tag(slot);
    const int fd = slot.fd.load(std::memory_order_relaxed);
    const size_t count = m_sets.size();
    for (size_t i = 0; i < count; ++i) {
        if (::epoll_ctl(m_sets[(slot.home + i) % count].Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            const int error = errno;
            RemoveFromSets(fd);
            errno = error;
            return false;
        }
    }
    return true;
}

void CRPCServerHelper::Impl::WorkerLoop(int set, Worker& worker) noexcept {
    for (;;) {
        epoll_event event{};
        // A worker that keeps a large buffer gives it back once it has been idle that long.
        const bool holdsLarge = worker.calls.HoldsLarge();
        m_inWait.fetch_add(1, std::memory_order_relaxed);
        const int n = velk::os::RetryOnEintr([&] {
            return ::epoll_wait(set, &event, 1,
                                holdsLarge ? int(detail::kLargeBufferIdle.count()) : -1);
        });
        m_inWait.fetch_sub(1, std::memory_order_relaxed);
        if (n < 0) {
            VELK_IPC_LOG(detail::kLogError, "epoll_wait failed, a worker of " + m_path +
                                                " stops: " + detail::ErrnoText(errno));
            return;
        }
        // Stopped: the wake event would say so too, but the worker that destroyed the server
        // may meet other events first.
        if (m_stopped.load(std::memory_order_acquire) || event.data.u64 == kWakeTag) {
            return;
        }
        // The sweep's timer and other connections' events wake a worker more often than its
        // wait times out, so the idleness is measured since its last call, not by the wait.
        if (holdsLarge) {
            worker.calls.ReleaseIfIdle(Clock::now());
        }
        if (n == 0) {
            continue;
        }
        Handle(event.data.u64, worker);
    }
}

void CRPCServerHelper::Impl::Handle(uint64_t tag, Worker& worker) noexcept {
    if (tag == kListenTag) {
        AcceptPending();
    } else if (tag == kTimerTag) {
        Sweep();
    } else if (tag == kHandOverTag) {
        TakeOver(worker);
    } else {
        // Data, or room for a waiting reply: either way the owner looks at both.
        tag &= ~kOutBit;
        const uint64_t index = tag & kIndexMask;
        if (index < m_slotCount && TryOwn(m_slots[index], tag >> kIndexBits)) {
            Serve(m_slots[index], worker);
        }
    }
}

uint64_t CRPCServerHelper::Impl::Tag(const Slot& slot) const noexcept {
    const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> 2;
    return generation << kIndexBits | static_cast<uint64_t>(&slot - m_slots.get());
}

bool CRPCServerHelper::Impl::TryOwn(Slot& slot, uint64_t generation) noexcept {
    uint64_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if (state >> 2 != generation) {
            return false; // an event of a connection that has closed since
        }
        const uint64_t who = state & 3;
        if (who == kIdle) {
            if (slot.state.compare_exchange_weak(state, generation << 2 | kOwned,
                                                 std::memory_order_acq_rel)) {
                return true;
            }
        } else if (who == kOwned) {
            // The owner looks again before it lets go.
            if (slot.state.compare_exchange_weak(state, generation << 2 | kOwnedMore,
                                                 std::memory_order_acq_rel)) {
                return false;
            }
        } else {
            return false;
        }
    }
}

bool CRPCServerHelper::Impl::TryOwnIdle(Slot& slot) noexcept {
    uint64_t state = slot.state.load(std::memory_order_acquire);
    return (state & 3) == kIdle &&
           slot.state.compare_exchange_strong(state, (state & ~uint64_t(3)) | kOwned,
                                              std::memory_order_acq_rel);
}

bool CRPCServerHelper::Impl::Release(Slot& slot) noexcept {
    const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> 2;
    uint64_t expected = generation << 2 | kOwned;
    if (slot.state.compare_exchange_strong(expected, generation << 2 | kIdle,
                                           std::memory_order_acq_rel)) {
        return false;
    }
    // An event came while this thread worked: it keeps the slot and looks again.
    slot.state.store(generation << 2 | kOwned, std::memory_order_release);
    return true;
}

void CRPCServerHelper::Impl::ArmTimer(bool on) noexcept {
    itimerspec timing{};
    if (on) {
        const auto ns = std::chrono::nanoseconds(kSweepInterval).count();
        timing.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
        timing.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
        timing.it_value = timing.it_interval;
    }
    if (::timerfd_settime(m_timer.Get(), 0, &timing, nullptr) == 0) {
        m_timerArmed = on;
    } else {
        VELK_IPC_LOG(detail::kLogError,
                     "cannot set the timer of " + m_path + ": " + detail::ErrnoText(errno));
    }
}

void CRPCServerHelper::Impl::SetAcceptBlocked(bool blocked) noexcept {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_acceptBlocked = blocked;
    if (blocked && !m_timerArmed) {
        ArmTimer(true);
    }
}

void CRPCServerHelper::Impl::AcceptPending() noexcept {
    for (;;) {
        // Left blocking, for the waits that BlockingAllowed permits; every other call on it
        // says MSG_DONTWAIT.
        Fd fd(velk::os::RetryOnEintr(
            [&] { return ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!fd.Valid()) {
            const int error = errno;
            if (error == ECONNABORTED) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                SetAcceptBlocked(false);
                return;
            }
            if ((error == EMFILE || error == ENFILE) && EvictOldest()) {
                continue; // a descriptor is free again
            }
            VELK_IPC_LOG(detail::kLogError, "accept on " + m_path + " failed: " +
                                                detail::ErrnoText(error) + "; tried again shortly");
            // The edge has passed: the timer comes back for what is still pending.
            SetAcceptBlocked(true);
            return;
        }
        // Bounds the blocking receives and sends (Linger, the rest of a large frame or
        // reply); a connection whose waits could not be bounded is refused rather than risk
        // a worker waiting on it for good.
        if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &kLinger, sizeof kLinger) != 0 ||
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &kLinger, sizeof kLinger) != 0) {
            VELK_IPC_LOG(detail::kLogError,
                         "refused a connection on " + m_path +
                             ": cannot bound its receive: " + detail::ErrnoText(errno));
            continue;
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
        Admit(std::move(fd), peer.pid);
    }
}

void CRPCServerHelper::Impl::Admit(Fd fd, pid_t peer) noexcept {
    try {
        std::unique_lock<std::mutex> lock(m_slotMutex);
        // Workers admit at once: the room one eviction makes may go to a connection admitted
        // on another worker meanwhile. Then the next oldest goes, until none is idle; at most
        // as many as the cap, so that one admission never loops for ever.
        unsigned evictions = 0;
        for (;;) {
            const detail::ConnectionCounts::Admission admission =
                m_counts.Admit(static_cast<uint64_t>(peer));
            if (admission == detail::ConnectionCounts::Admission::Admitted) {
                break;
            }
            bool evicted = false;
            if (admission == detail::ConnectionCounts::Admission::ServerFull) {
                lock.unlock();
                evicted = evictions++ < m_slotCount && EvictOldest();
                lock.lock();
            }
            if (!evicted) {
                lock.unlock();
                VELK_IPC_LOG(
                    detail::kLogPeer,
                    "refused a connection on " + m_path + ": " +
                        (admission == detail::ConnectionCounts::Admission::PeerFull
                             ? "pid " + std::to_string(peer) + " already holds " +
                                   std::to_string(m_counts.PerPeer())
                             : "all " + std::to_string(m_slotCount) + " connections are busy"));
                return;
            }
        }
        const unsigned index = m_freeSlots.back();
        m_freeSlots.pop_back();
        Slot& slot = m_slots[index];
        const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> 2;
        slot.peer = peer;
        slot.home = static_cast<unsigned>(std::min_element(m_perHome.begin(), m_perHome.end()) -
                                          m_perHome.begin());
        ++m_perHome[slot.home];
        slot.lastActive.store(Ticks(Clock::now()), std::memory_order_relaxed);
        slot.fd.store(fd.Release(), std::memory_order_relaxed);
        // Owned by this thread until it is in every set: a worker that meets its first event
        // in one set meanwhile must not close it while it is being added to the others.
        slot.state.store(generation << 2 | kOwned, std::memory_order_release);
        if (!m_timerArmed) {
            ArmTimer(true);
        }
        lock.unlock();
        if (!AddConnection(slot)) {
            VELK_IPC_LOG(detail::kLogError, "cannot watch a connection on " + m_path + ": " +
                                                detail::ErrnoText(errno));
            Close(slot, nullptr);
        } else if (Release(slot)) {
            HandOver(slot); // its first bytes came meanwhile, and no event will say so again
        }
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError, "out of memory accepting on " + m_path);
    }
}

bool CRPCServerHelper::Impl::EvictOldest() noexcept {
    return detail::EvictIdleLongest<Slot>(
        m_slotCount,
        [&](auto&& offer) {
            for (unsigned i = 0; i < m_slotCount; ++i) {
                Slot& slot = m_slots[i];
                if ((slot.state.load(std::memory_order_relaxed) & 3) == kIdle) {
                    offer(slot, Clock::time_point(Clock::duration(
                                    slot.lastActive.load(std::memory_order_relaxed))));
                }
            }
        },
        [&](Slot& slot) {
            if (!TryOwnIdle(slot)) {
                return false; // another worker evicts it, or serves it
            }
            // Bytes that wait unread are a request already sent: the slot goes to a worker.
            uint8_t byte = 0;
            const int fd = slot.fd.load(std::memory_order_relaxed);
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                slot.lastActive.store(Ticks(Clock::now()), std::memory_order_relaxed);
                HandOver(slot);
                return false;
            }
            Close(slot, "closed the connection idle longest to make room");
            return true;
        });
}

void CRPCServerHelper::Impl::Sweep() noexcept {
    uint64_t expirations = 0;
    (void)velk::os::RetryOnEintr(
        [&] { return ::read(m_timer.Get(), &expirations, sizeof expirations); });
    const Clock::time_point now = Clock::now();
    for (unsigned i = 0; i < m_slotCount; ++i) {
        Slot& slot = m_slots[i];
        if (!TryOwnIdle(slot)) {
            continue; // free, or someone works on it
        }
        const detail::Expiry expiry = detail::Expired(
            now, slot.outDone < slot.out.size(), slot.writeStart, !slot.in.Empty(),
            slot.in.FrameStart(),
            Clock::time_point(Clock::duration(slot.lastActive.load(std::memory_order_relaxed))));
        if (expiry != detail::Expiry::None) {
            Close(slot, detail::ExpiryReason(expiry));
        } else if (Release(slot)) {
            HandOver(slot); // an event came while the sweep held it
        }
    }
    bool retryAccept = false;
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        retryAccept = m_acceptBlocked;
        if (m_counts.InUse() == 0 && !m_acceptBlocked && m_timerArmed) {
            ArmTimer(false);
        }
    }
    if (retryAccept) {
        AcceptPending();
    }
}

void CRPCServerHelper::Impl::HandOver(Slot& slot) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_handedOver.push_back(static_cast<unsigned>(&slot - m_slots.get()));
    }
    Signal(m_handOver.Get());
}

void CRPCServerHelper::Impl::TakeOver(Worker& worker) noexcept {
    uint64_t count = 0;
    (void)velk::os::RetryOnEintr([&] { return ::read(m_handOver.Get(), &count, sizeof count); });
    unsigned index = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        if (m_handedOver.empty()) {
            return;
        }
        index = m_handedOver.back();
        m_handedOver.pop_back();
        more = !m_handedOver.empty();
    }
    if (more) {
        // One connection per worker: the rest go to the next idle one, not after this call.
        Signal(m_handOver.Get());
    }
    Serve(m_slots[index], worker); // still owned: it passes to this thread
}

void CRPCServerHelper::Impl::Serve(Slot& slot, Worker& worker) noexcept {
    for (;;) {
        if (m_stopped.load(std::memory_order_acquire)) {
            Close(slot, nullptr); // no call starts once the server is being destroyed
            return;
        }
        const int64_t before = slot.lastActive.load(std::memory_order_relaxed);
        Step step = Progress(slot, worker);
        // Bytes came or went, and nothing is left over: a request was answered, and the
        // next may follow soon.
        if (step == Step::Wait && slot.lastActive.load(std::memory_order_relaxed) != before &&
            slot.in.Empty() && slot.outDone == slot.out.size() &&
            m_inWait.load(std::memory_order_relaxed) >= kSpareToLinger) {
            step = Linger(slot, worker);
        }
        if (step == Step::Closed || !Release(slot)) {
            return;
        }
    }
}

bool CRPCServerHelper::Impl::BlockingAllowed(Clock::time_point since) const noexcept {
    // As for Linger: the other connections keep workers that wait for them. And never past
    // the bound of a frame or a reply, which the sweep would hold it to were it not owned.
    return m_inWait.load(std::memory_order_relaxed) >= kSpareToLinger &&
           Clock::now() - since < kFrameTimeout;
}

bool CRPCServerHelper::Impl::EventsWaiting() const noexcept {
    // An event set is readable while it holds an event nobody has taken; polling it takes
    // none. Any set will do: with no worker waiting, an event reaches every set.
    pollfd set{m_sets[0].Get(), POLLIN, 0};
    return ::poll(&set, 1, 0) != 0; // a failure counts as an event: this worker goes back
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Linger(Slot& slot, Worker& worker) noexcept {
    // Out of the sets meanwhile, so that no other worker is woken for its requests only to
    // find the slot owned. Every wait below ends within kLinger.
    const int fd = slot.fd.load(std::memory_order_relaxed);
    RemoveFromSets(fd);
    slot.outOfSets = true;
    // Only while nothing is left over: a frame under way or a reply not taken is left to the
    // sets and the sweep, whose bounds hold only for connections that nobody owns. And only
    // while another worker waits for the other connections, or none of them has an event
    // waiting: this worker is then the one that must take it.
    while (!m_stopped.load(std::memory_order_acquire) && slot.in.Empty() &&
           slot.outDone == slot.out.size() &&
           (m_inWait.load(std::memory_order_relaxed) != 0 || !EventsWaiting())) {
        const ssize_t n =
            velk::os::RetryOnEintr([&] { return ::recv(fd, worker.scratch, kReadChunk, 0); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break; // nothing within kLinger
        }
        if (n <= 0) {
            Close(slot, nullptr); // closed by the client, or failed
            return Step::Closed;
        }
        bool mayBlock = true;
        Step step = Received(slot, worker, static_cast<size_t>(n), false, &mayBlock);
        if (step == Step::Go && (static_cast<size_t>(n) == kReadChunk || !slot.in.Empty())) {
            step = Progress(slot, worker); // the rest of what came, without waiting
        }
        if (step == Step::Closed) {
            return step;
        }
    }
    // Back in every set; what arrived meanwhile makes it ready at once.
    slot.outOfSets = false;
    if (!AddConnection(slot)) {
        VELK_IPC_LOG(detail::kLogError,
                     "cannot watch a connection on " + m_path + ": " + detail::ErrnoText(errno));
        Close(slot, nullptr);
        return Step::Closed;
    }
    return Step::Wait;
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Progress(Slot& slot, Worker& worker) noexcept {
    if (slot.outDone < slot.out.size()) {
        const Step step = Flush(slot);
        if (step != Step::Go) {
            return step;
        }
    }
    if (detail::NextFrame(slot.in.Data(), slot.in.Used()).kind == detail::FrameScan::Complete) {
        // Complete frames that waited behind a reply.
        size_t consumed = 0;
        const Step step = Frames(slot, worker, slot.in.Data(), slot.in.Used(), &consumed);
        if (step == Step::Closed) {
            return step;
        }
        slot.in.Consume(m_partialBytes, consumed, Clock::now());
        if (step != Step::Go) {
            return step;
        }
    }
    const int fd = slot.fd.load(std::memory_order_relaxed);
    bool mayBlock = true; // until a blocking receive comes back short
    for (;;) {
        // A frame under way grows its own buffer; anything else comes into the worker's.
        const bool partial = !slot.in.Empty();
        if (partial && !slot.in.Grow(m_partialBytes)) {
            Close(slot, "too many bytes of incomplete frames held");
            return Step::Closed;
        }
        uint8_t* const into = partial ? slot.in.Room() : worker.scratch;
        const size_t room = partial ? slot.in.RoomSize() : kReadChunk;
        // The rest of a frame whose length is known comes in blocking receives rather than
        // a receive and an event per piece the socket holds at a time. Once such a receive
        // comes back short (the peer paused for kLinger), this event reads on without
        // waiting: a peer that trickles holds the worker for kLinger at most.
        if (mayBlock && partial && slot.in.Used() >= 4 && BlockingAllowed(slot.in.FrameStart())) {
            const Step step = ReceiveWhole(slot, worker, slot.in.Data(), slot.in.Used(),
                                           slot.in.FrameStart(), &mayBlock);
            if (step != Step::Go) {
                return step;
            }
            continue;
        }
        const ssize_t n =
            velk::os::RetryOnEintr([&] { return ::recv(fd, into, room, MSG_DONTWAIT); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::Wait;
        }
        if (n <= 0) {
            // Closed by the client, which is done with it, or failed.
            Close(slot, partial ? "closed within a frame" : nullptr);
            return Step::Closed;
        }
        const Step step = Received(slot, worker, static_cast<size_t>(n), partial, &mayBlock);
        if (step != Step::Go) {
            return step;
        }
        // A short read took all there was, and the next bytes bring another event, unless a
        // frame is left incomplete: then the end of the stream may be waiting behind it
        // (a peer that shut down its side mid-frame), with no event to come, so read on.
        if (static_cast<size_t>(n) < room && slot.in.Empty()) {
            return Step::Wait;
        }
    }
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::ReceiveWhole(Slot& slot, Worker& worker,
                                                                  const uint8_t* head,
                                                                  size_t headSize,
                                                                  Clock::time_point began,
                                                                  bool* mayBlock) noexcept {
    // The callers have answered every whole frame and closed on one too large: this one is
    // incomplete. Were it not, it would go back to the input below untouched, for the
    // callers' own path.
    const detail::FrameScan frame = detail::NextFrame(head, headSize);
    const bool incomplete = frame.kind == detail::FrameScan::Incomplete;
    const size_t length = frame.length;
    const size_t had = headSize - 4; // of the body, the part that came first
    CIPCMsgBuffer& request = worker.calls.Request();
    // The request buffer grows as the input buffer would, doubling but never past what the
    // frame needs, and is charged to the budget likewise: a length prefix alone reserves
    // little, and what a frame under way holds counts wherever it lies. A buffer kept from an
    // earlier large call grows without moving.
    size_t charged = 0;
    struct Charge {
        detail::PartialBudget& budget;
        size_t& bytes;
        ~Charge() { budget.Give(bytes); }
    } charge{m_partialBytes, charged};
    size_t got = had;
    bool whole = false;
    const int fd = slot.fd.load(std::memory_order_relaxed);
    // Back in the sets before this returns, whichever way; what came meanwhile makes it ready
    // at once.
    const bool leaveSets = incomplete && length - had >= kOutOfSetsRest && !slot.outOfSets;
    if (leaveSets) {
        RemoveFromSets(fd);
        slot.outOfSets = true;
    }
    // Once the body that came is in the request buffer, a frame buffer that held it lets it
    // go: the frame's bytes lie in one buffer at a time, charged once.
    uint8_t prefix[4];
    std::memcpy(prefix, head, sizeof prefix);
    bool moved = false;
    try {
        uint8_t* const start = request.Prepare(had);
        if (had != 0) { // an empty buffer may have no storage to copy to
            std::memcpy(start, head + 4, had);
        }
        moved = true;
        if (head == slot.in.Data()) {
            slot.in.Free(m_partialBytes);
        }
        for (bool first = true; incomplete; first = false) {
            if (!first && !BlockingAllowed(began)) {
                break;
            }
            const size_t size =
                std::min(length, std::max({detail::kMinPartialBuffer, 2 * got, request.Size()}));
            if (size > charged) {
                if (!m_partialBytes.Take(size - charged)) {
                    break; // the input buffer's own growth closes the connection, as before
                }
                charged = size;
            }
            uint8_t* const into = request.Extend(size) + got;
            const ssize_t n =
                velk::os::RetryOnEintr([&] { return ::recv(fd, into, size - got, MSG_WAITALL); });
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                request.Clear();
                Close(slot, "closed within a frame"); // by the client, or failed
                return Step::Closed;
            }
            if (n > 0) {
                got += static_cast<size_t>(n);
                slot.lastActive.store(Ticks(Clock::now()), std::memory_order_relaxed);
            }
            if (got == length) {
                whole = true;
                break;
            }
            if (got < size) {
                break; // the peer paused for kLinger: the rest waits for the sets
            }
        }
    } catch (...) {
        // Out of memory for the request buffer: what came goes back to the input buffer.
    }
    if (leaveSets) {
        slot.outOfSets = false;
        if (!AddConnection(slot)) {
            VELK_IPC_LOG(detail::kLogError, "cannot watch a connection on " + m_path + ": " +
                                                detail::ErrnoText(errno));
            request.Clear();
            Close(slot, nullptr);
            return Step::Closed;
        }
    }
    if (whole) {
        slot.in.Free(m_partialBytes);
        return Answer(slot, worker, nullptr, length);
    }
    // What came stays with the connection, whose frame bound the sweep holds it to. Its
    // charge goes with it: given back first, so that the frame's bytes do not count twice
    // while they move (which would refuse a frame the budget has room for).
    *mayBlock = false;
    m_partialBytes.Give(charged);
    charged = 0;
    const Clock::time_point now = Clock::now();
    const bool kept =
        moved ? slot.in.Keep(m_partialBytes, prefix, sizeof prefix, began) &&
                    slot.in.Append(m_partialBytes, request.Data(), got, now)
              : (head == slot.in.Data() || slot.in.Keep(m_partialBytes, head, headSize, began)) &&
                    slot.in.Hold(m_partialBytes);
    request.Clear();
    if (!kept) {
        Close(slot, "too many bytes of incomplete frames held");
        return Step::Closed;
    }
    return Step::Go;
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Received(Slot& slot, Worker& worker,
                                                              size_t got, bool partial,
                                                              bool* mayBlock) noexcept {
    const Clock::time_point now = Clock::now();
    slot.lastActive.store(Ticks(now), std::memory_order_relaxed);
    size_t consumed = 0;
    Step step;
    if (partial) {
        slot.in.Received(got, now);
        step = Frames(slot, worker, slot.in.Data(), slot.in.Used(), &consumed);
        if (step == Step::Closed) {
            return step;
        }
        slot.in.Consume(m_partialBytes, consumed, Clock::now());
    } else {
        step = Frames(slot, worker, worker.scratch, got, &consumed);
        if (step == Step::Closed) {
            return step;
        }
        if (consumed < got && step == Step::Go && *mayBlock && got - consumed >= 4 &&
            BlockingAllowed(now)) {
            // A large frame's first part: the rest goes straight after it, not through the
            // connection's input.
            return ReceiveWhole(slot, worker, worker.scratch + consumed, got - consumed, now,
                                mayBlock);
        }
        if (consumed < got) {
            if (!slot.in.Keep(m_partialBytes, worker.scratch + consumed, got - consumed, now)) {
                Close(slot, "too many bytes of incomplete frames held");
                return Step::Closed;
            }
        }
    }
    return step;
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Frames(Slot& slot, Worker& worker,
                                                            const uint8_t* data, size_t size,
                                                            size_t* consumed) noexcept {
    size_t at = 0;
    Step step = Step::Go;
    for (;;) {
        const detail::FrameScan frame = detail::NextFrame(data + at, size - at);
        if (frame.kind == detail::FrameScan::TooLarge) {
            VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": frame of " +
                                               std::to_string(frame.length) +
                                               " bytes is too large");
            Close(slot, nullptr);
            step = Step::Closed;
            break;
        }
        if (frame.kind == detail::FrameScan::Incomplete) {
            break;
        }
        const uint32_t length = frame.length;
        step = Answer(slot, worker, data + at + 4, length);
        if (step == Step::Closed) {
            break;
        }
        at += 4 + size_t(length);
        if (step != Step::Go) {
            break; // its reply waits for room: what follows waits too
        }
    }
    *consumed = at;
    return step;
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Answer(Slot& slot, Worker& worker,
                                                            const uint8_t* body,
                                                            size_t size) noexcept {
    try {
        // Whatever way this ends, the worker's buffers are left within their bound.
        struct TrimOnExit {
            detail::HandlerTable::Worker& calls;
            ~TrimOnExit() { calls.Trim(); }
        } trim{worker.calls};
        if (body != nullptr) {
            m_handlers.Dispatch(body, size, worker.calls, m_path);
        } else {
            m_handlers.DispatchReceived(worker.calls.Request(), worker.calls, m_path);
        }
        const CIPCMsgBuffer& reply = worker.calls.Reply();
        uint8_t header[4];
        detail::ReplyPrefix(header, reply.Size());
        iovec parts[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(reply.Data()), reply.Size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = reply.Empty() ? 1 : 2;
        const size_t total = sizeof header + reply.Size();
        const Clock::time_point began = Clock::now();
        size_t done = 0;
        // The first send never waits: most replies fit the socket. The rest of one that does
        // not goes in blocking sends while the client takes it, each bounded by kLinger
        // (SO_SNDTIMEO); one that comes back short leaves the rest to the sets, as below.
        bool block = false;
        for (;;) {
            const size_t asked = total - done;
            const ssize_t sent = velk::os::RetryOnEintr([&] {
                return ::sendmsg(slot.fd.load(std::memory_order_relaxed), &message,
                                 (block ? 0 : MSG_DONTWAIT) | MSG_NOSIGNAL);
            });
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                Close(slot, nullptr); // the client went away
                return Step::Closed;
            }
            const size_t now = sent < 0 ? 0 : static_cast<size_t>(sent);
            done += now;
            if (done == total || (block && now < asked) ||
                m_stopped.load(std::memory_order_acquire) || !BlockingAllowed(began)) {
                break;
            }
            detail::SkipSent(message.msg_iov, message.msg_iovlen, now);
            block = true;
        }
        if (m_stopped.load(std::memory_order_acquire)) {
            // Destroyed during the call: the reply went if the socket took it at once.
            Close(slot, nullptr);
            return Step::Closed;
        }
        slot.lastActive.store(Ticks(Clock::now()), std::memory_order_relaxed);
        if (done == total) {
            return Step::Go;
        }
        // The peer does not take it yet: the rest waits in the slot, and the set says when
        // there is room.
        slot.out.clear();
        slot.out.reserve(total - done);
        if (done < sizeof header) {
            slot.out.insert(slot.out.end(), header + done, header + sizeof header);
        }
        const size_t bodyDone = done > sizeof header ? done - sizeof header : 0;
        slot.out.insert(slot.out.end(), reply.Data() + bodyDone, reply.Data() + reply.Size());
        slot.outDone = 0;
        slot.writeStart = Clock::now();
        if (!Watch(slot, true)) {
            Close(slot, nullptr);
            return Step::Closed;
        }
        return Step::Wait;
    } catch (...) {
        VELK_IPC_LOG(detail::kLogError,
                     "dropped a connection on " + m_path + ": out of memory for a request");
        Close(slot, nullptr);
        return Step::Closed;
    }
}

CRPCServerHelper::Impl::Step CRPCServerHelper::Impl::Flush(Slot& slot) noexcept {
    const int fd = slot.fd.load(std::memory_order_relaxed);
    while (slot.outDone < slot.out.size()) {
        const ssize_t sent = velk::os::RetryOnEintr([&] {
            return ::send(fd, slot.out.data() + slot.outDone, slot.out.size() - slot.outDone,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Step::Wait;
            }
            Close(slot, nullptr);
            return Step::Closed;
        }
        slot.outDone += static_cast<size_t>(sent);
        slot.lastActive.store(Ticks(Clock::now()), std::memory_order_relaxed);
    }
    std::vector<uint8_t>().swap(slot.out);
    slot.outDone = 0;
    if (!Watch(slot, false)) {
        Close(slot, nullptr);
        return Step::Closed;
    }
    return Step::Go;
}

bool CRPCServerHelper::Impl::Watch(Slot& slot, bool out) noexcept {
    const int watching = slot.outFd.load(std::memory_order_relaxed);
    if ((watching >= 0) == out) {
        return true;
    }
    if (!out) {
        slot.outFd.store(-1, std::memory_order_relaxed);
        RemoveFromSets(watching);
        (void)::close(watching);
        return true;
    }
    const int copy = ::fcntl(slot.fd.load(std::memory_order_relaxed), F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || !AddToSets(copy, EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE, Tag(slot) | kOutBit)) {
        VELK_IPC_LOG(detail::kLogError,
                     "cannot watch a connection on " + m_path + ": " + detail::ErrnoText(errno));
        if (copy >= 0) {
            (void)::close(copy);
        }
        return false;
    }
    slot.outFd.store(copy, std::memory_order_relaxed);
    return true;
}

void CRPCServerHelper::Impl::Close(Slot& slot, const char* why) noexcept {
    if (why != nullptr) {
        VELK_IPC_LOG(detail::kLogPeer, "dropped a connection on " + m_path + ": " + why);
    }
    const int out = slot.outFd.exchange(-1);
    if (out >= 0) {
        RemoveFromSets(out);
        (void)::close(out);
    }
    const int fd = slot.fd.exchange(-1);
    if (fd >= 0) {
        RemoveFromSets(fd);
        (void)::close(fd);
    }
    slot.in.Free(m_partialBytes);
    std::vector<uint8_t>().swap(slot.out);
    slot.outDone = 0;
    slot.outOfSets = false;
    const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> 2;
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_counts.Remove(static_cast<uint64_t>(slot.peer));
    --m_perHome[slot.home];
    m_freeSlots.push_back(static_cast<unsigned>(&slot - m_slots.get()));
    slot.state.store(((generation + 1) & kGenerationMask) << 2 | kFree, std::memory_order_release);
}

CRPCServerHelper::CRPCServerHelper(const CComponentID& id, unsigned int threads,
                                   const CRPCServerParameter& /*parameter*/) {
    std::string dir;
    std::string reason;
    const std::string path = detail::UncheckedSocketPath(id.NameUtf8(), &dir, &reason);
    if (path.empty()) {
        Throw(detail::kErrEndpoint, "endpoint refused: " + reason);
    }
    Fd dirFd = detail::OpenRuntimeDirectory(dir, &reason);
    if (!dirFd.Valid()) {
        Throw(detail::kErrEndpoint, "endpoint refused: " + reason);
    }
    const int dirForSweep = dirFd.Get(); // stays open: the server keeps the descriptor
    const std::string leaf = id.NameUtf8() + ".sock";
    m_impl = std::make_shared<Impl>(std::move(dirFd), leaf, path, threads);
    m_impl->Start(m_impl);
    // Serving already: the sweep holds up nobody who calls this endpoint.
    try {
        if (const unsigned removed = RemoveDeadEndpoints(dirForSweep, leaf)) {
            VELK_IPC_LOG(detail::kLogWarning, "removed " + std::to_string(removed) +
                                                  " endpoint(s) that no process served any more "
                                                  "from " +
                                                  dir);
        }
    } catch (...) {
        // Out of memory: the dead endpoints stay until the next server starts.
    }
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
