// Hostile peers of a server over real sockets: connections that send part of a frame and
// stop, that never take their replies, that are opened by the hundred and left idle, frames
// that would make the server hold memory without bound. Honest calls from other processes
// must still go through, each within its time-out, and the server must keep its descriptors.
#include "ipc_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <thread>

extern char** environ;

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

// How long the honest calls of these tests may wait for a reply: short of the 5 s that an
// old server let a slow peer hold a worker for.
constexpr const char* kHonestTimeoutMs = "3000";

// True when the server has closed `fd` within `timeoutMs`, without reading what it sent
// (taking a reply off the socket is what a slow peer refuses to do).
bool HungUpByPeer(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// The number of `fds` that the server has closed by now (-1 entries do not count).
int CountHungUp(const std::vector<int>& fds) {
    int closed = 0;
    for (const int fd : fds) {
        closed += fd >= 0 && HungUpByPeer(fd, 0) ? 1 : 0;
    }
    return closed;
}

// Replies the token that follows the message ID; message 3 replies 4 MiB, more than a socket
// holds, so that a peer that does not read leaves the reply half sent.
Fn EchoOrBulk() {
    return [](int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
        if (id == 3) {
            std::vector<uint8_t> bulk(4u << 20, 0x5a);
            reply.Assign(bulk.data(), bulk.size());
            return;
        }
        int token = 0;
        request >> token;
        reply << token;
    };
}

// `calls` calls of message 1 through fresh helpers, each with its own token; true when every
// reply came back right.
bool HonestCalls(const VELK_WCHAR* name, int calls) {
    for (int i = 0; i < calls; ++i) {
        if (Call(name, 1, {i + 1}) != std::vector<int>{i + 1}) {
            return false;
        }
    }
    return true;
}

// The same from a child process, a peer of its own to the server; the child's exit code.
int HonestCallsInChild(const VELK_WCHAR* name, int calls) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(HonestCalls(name, calls) ? 0 : 1);
    }
    return child < 0 ? -1 : ExitCode(WaitChild(child));
}

// A hostile peer in a child process: it opens `slow` connections that send the first byte of
// a frame and nothing more, then `idle` connections that send nothing, and holds them all
// until it is destroyed. It can tell how many of them the server has closed.
class HostilePeer {
public:
    HostilePeer(const std::string& path, int slow, int idle) : m_fds(size_t(slow + idle), -1) {
        if (::pipe2(m_toChild, O_CLOEXEC) != 0 || ::pipe2(m_fromChild, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            RunChild(path, slow); // never returns
        }
        ::close(m_toChild[0]);
        ::close(m_fromChild[1]);
    }
    ~HostilePeer() {
        ::close(m_toChild[1]); // the child ends when it reads the end
        if (m_pid > 0) {
            WaitChild(m_pid);
        }
        ::close(m_fromChild[0]);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // True once every connection has been opened.
    bool Ready() {
        char byte = 0;
        return ReadFromChild(&byte, 1) && byte == 'r';
    }
    // How many of its connections the server has closed by now; -1 when the child is gone.
    int Closed() {
        const char ask = 'c';
        int closed = -1;
        if (::write(m_toChild[1], &ask, 1) != 1 || !ReadFromChild(&closed, sizeof closed)) {
            return -1;
        }
        return closed;
    }
    // Waits until the server has closed at least `n`, for half the idle bound: connections
    // that the server refused, not ones it closed for idleness; the last count.
    int WaitClosed(int n) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(velk::ipc::kIdleConnectionMs / 2);
        int closed = Closed();
        while (closed >= 0 && closed < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            closed = Closed();
        }
        return closed;
    }

private:
    bool ReadFromChild(void* out, size_t size) {
        pollfd p{m_fromChild[0], POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1 &&
               ::read(m_fromChild[0], out, size) == static_cast<ssize_t>(size);
    }

    // Only async-signal-safe calls: the parent has other threads.
    [[noreturn]] void RunChild(const std::string& path, int slow) {
        // Its own copies of the parent's ends: else it would never see its input end.
        ::close(m_toChild[1]);
        ::close(m_fromChild[0]);
        for (size_t i = 0; i < m_fds.size(); ++i) {
            m_fds[i] = RawConnect(path);
            if (m_fds[i] >= 0 && static_cast<int>(i) < slow) {
                const uint8_t firstByte = 8;
                ::send(m_fds[i], &firstByte, 1, MSG_NOSIGNAL);
            }
        }
        const char ready = 'r';
        if (::write(m_fromChild[1], &ready, 1) != 1) {
            ::_exit(1);
        }
        char command = 0;
        while (::read(m_toChild[0], &command, 1) == 1) {
            const int closed = CountHungUp(m_fds);
            if (::write(m_fromChild[1], &closed, sizeof closed) != sizeof closed) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }

    std::vector<int> m_fds; // the child's connections, made room for before the fork
    int m_toChild[2] = {-1, -1};
    int m_fromChild[2] = {-1, -1};
    pid_t m_pid = -1;
};

// A server of the default worker count at `name` whose handler is EchoOrBulk, with the
// short time-out of these tests for the honest calls.
class EchoServer {
public:
    explicit EchoServer(const VELK_WCHAR* name)
        : m_server(CComponentID(name), 0, Param()), m_handler({1, 3}, EchoOrBulk()) {
        m_server.RegisterHandler(m_handler);
    }
    ~EchoServer() { m_server.UnRegisterHandler(m_handler); }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

private:
    CRPCServerHelper m_server;
    TestHandler m_handler;
};

class IpcHostile : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        SetTimeoutMs(kHonestTimeoutMs);
    }
};

TEST_F(IpcHostile, HonestCallsPassSlowAndIdleConnectionsOfAnotherProcess) {
    EchoServer server(VELK_WTEXT("besieged"));

    constexpr int kSlow = 40;
    constexpr int kIdle = 300;
    HostilePeer hostile(SocketPath("besieged"), kSlow, kIdle);
    ASSERT_TRUE(hostile.Ready());
    // From another process, through a new connection and then a pooled one; a reply that
    // comes at all came within the time-out.
    EXPECT_EQ(HonestCallsInChild(VELK_WTEXT("besieged"), 10), 0)
        << "an honest call failed or timed out";
    // One process holds no more than its share; the rest were closed at once.
    EXPECT_GE(hostile.WaitClosed(kSlow + kIdle - int(velk::ipc::kMaxConnectionsPerPeer)),
              kSlow + kIdle - int(velk::ipc::kMaxConnectionsPerPeer));
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("besieged"), 3)) << "and from the server's own process";
}

// Peers that start a request and never finish it, or never take its reply: none of them may
// hold a worker, and each connection closes after its bound.
struct SlowCase {
    const char* label;
    std::function<std::vector<uint8_t>()> bytes; // what each slow peer sends
};

class IpcSlowPeer : public IpcHostile, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(IpcSlowPeer, HoldsNoWorker) {
    // The default workers, twice over: every one of them would be held.
    EchoServer server(VELK_WTEXT("slow"));
    std::vector<int> slow;
    for (unsigned i = 0; i < 2 * velk::ipc::kDefaultServerThreads; ++i) {
        slow.push_back(RawConnect(SocketPath("slow")));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(RawSend(slow.back(), GetParam().bytes()));
    }
    std::this_thread::sleep_for(50ms); // let the workers meet them first
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("slow"), 5)) << "an honest call failed or timed out";
    for (const int fd : slow) {
        EXPECT_TRUE(HungUpByPeer(fd, int(velk::ipc::kFrameTimeoutMs) + 5000))
            << "the server never gave up on the slow peer";
        ::close(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("slow"), 2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcSlowPeer,
    ::testing::Values(SlowCase{"FirstByteOfTheLength", [] { return std::vector<uint8_t>{8}; }},
                      SlowCase{"LengthWithoutBody",
                               [] {
                                   std::vector<uint8_t> frame = Frame(IntBytes({1, 7}));
                                   frame.pop_back();
                                   return frame;
                               }},
                      SlowCase{"ReplyNeverTaken",
                               [] {
                                   CIPCMsgBuffer request;
                                   MakeRequest(request, 3);
                                   return Frame(Bytes(request));
                               }}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return info.param.label; });

TEST_F(IpcHostile, IncompleteFramesCannotMakeTheServerHoldUnboundedMemory) {
    EchoServer server(VELK_WTEXT("hoard"));
    // Frames of the largest size, each sent but for its last bytes: more in all than any
    // server should keep for frames that may never end.
    constexpr int kPeers = 8;
    const uint32_t length = velk::ipc::kMaxFrameBytes;
    std::vector<uint8_t> almost(4 + length - 16, 0x11);
    for (int i = 0; i < 4; ++i) {
        almost[size_t(i)] = static_cast<uint8_t>(length >> (8 * i));
    }
    const auto start = std::chrono::steady_clock::now();
    int stalled = 0; // sends that timed out: the server stopped reading without closing
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = RawConnect(SocketPath("hoard"));
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        timeval tv{2, 0}; // a server that stopped reading without closing fails the send
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t sent = 0;
        while (sent < almost.size()) {
            const ssize_t n = ::send(fd, almost.data() + sent, almost.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                stalled += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
                break;
            }
            sent += size_t(n);
        }
    }
    EXPECT_EQ(stalled, 0);
    EXPECT_GE(CountHungUp(peers), 1) << "the server held every incomplete frame";
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(velk::ipc::kFrameTimeoutMs))
        << "refused only by the frame bound, not for the memory";
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("hoard"), 3));
    for (const int fd : peers) {
        ::close(fd);
    }
}

TEST_F(IpcHostile, IdleConnectionIsClosedAfterItsBound) {
    EchoServer server(VELK_WTEXT("idle"));
    const int idle = RawConnect(SocketPath("idle"));
    ASSERT_GE(idle, 0);
    // One whole call first: a connection that has been used goes idle like any other.
    const int used = RawConnect(SocketPath("idle"));
    ASSERT_GE(used, 0);
    CIPCMsgBuffer request;
    MakeRequest(request, 1, {5});
    ASSERT_TRUE(RawSend(used, Frame(Bytes(request))));
    ASSERT_EQ(RawRecvFrame(used), IntBytes({5}));
    for (const int fd : {idle, used}) {
        EXPECT_TRUE(HungUpByPeer(fd, int(velk::ipc::kIdleConnectionMs) + 5000));
        ::close(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("idle"), 2));
}

// The server of ipc_server_peer, started with a descriptor limit of its own.
class ServerProcess {
public:
    ServerProcess(const std::string& name, int nofile) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string limit = std::to_string(nofile);
        char* argv[] = {const_cast<char*>(IPC_SERVER_PEER), const_cast<char*>(name.c_str()),
                        const_cast<char*>("0"), const_cast<char*>(limit.c_str()), nullptr};
        if (::posix_spawn(&m_pid, IPC_SERVER_PEER, &actions, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~ServerProcess() {
        ::close(m_stdin); // the server stops when its input closes
        if (m_pid > 0) {
            WaitChild(m_pid);
        }
        ::close(m_stdout);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Ready() {
        char line[6] = {};
        pollfd p{m_stdout, POLLIN, 0};
        return m_pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(m_stdout, line, 6) == 6 &&
               std::string(line, 6) == "ready\n";
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

TEST_F(IpcHostile, ServerOfAHostWithFewDescriptorsKeepsMostOfThemAndServes) {
    // A host whose limit is 256 descriptors; idle connections by the hundred, from two
    // processes, so that the server's cap in all is reached and not only each one's share.
    constexpr int kNofile = 256;
    ServerProcess server("few-fds", kNofile);
    ASSERT_TRUE(server.Ready());
    constexpr int kIdle = 150;
    HostilePeer first(SocketPath("few-fds"), 0, kIdle);
    HostilePeer second(SocketPath("few-fds"), 0, kIdle);
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(second.Ready());
    const int cap = kNofile / int(velk::ipc::kServerDescriptorShare);
    EXPECT_GE(first.WaitClosed(kIdle - cap / 2), kIdle - cap / 2);
    EXPECT_GE(second.WaitClosed(kIdle - cap / 2), kIdle - cap / 2);

    // New connections still get in, and the host still has most of its descriptors.
    EXPECT_EQ(Call(VELK_WTEXT("few-fds"), 1), (std::vector<int>{1}));
    constexpr int kWanted = kNofile / 2;
    EXPECT_EQ(Call(VELK_WTEXT("few-fds"), 2, {kWanted}), (std::vector<int>{kWanted}))
        << "the server's process cannot open files any more";
    EXPECT_EQ(HonestCallsInChild(VELK_WTEXT("few-fds"), 3), 0);
}

} // namespace
