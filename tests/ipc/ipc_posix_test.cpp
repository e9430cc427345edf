// What only the Unix-socket transport has: peers of another user told apart by their
// credentials, pooled sockets seen by their inodes, a descriptor limit of the server's
// process, and fork.
#include "VELK_IPC_Common.h"
#include "ipc_test_peers.h"
#include "ipc_test_util.h"

#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

using IpcRpc = RuntimeDirTest;

// Inodes of this process's client sockets whose server's socket file name passes `match`.
// The server binds through a descriptor of the runtime directory, so the address its peers
// see ends in the file name but does not start with the directory's path.
std::set<ino_t> ClientSocketsWhere(const std::function<bool(const std::string&)>& match) {
    std::set<ino_t> out;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        struct stat st {};
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sun_family == AF_UNIX && ::fstat(fd, &st) == 0) {
            const std::string address = peer.sun_path;
            if (match(address.substr(address.rfind('/') + 1))) {
                out.insert(st.st_ino);
            }
        }
    }
    return out;
}

// ... of the endpoint `name`.
std::set<ino_t> ClientSockets(const std::string& name) {
    return ClientSocketsWhere([&](const std::string& file) { return file == name + ".sock"; });
}

TEST_F(IpcRpc, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    LogCapture log;
    CRPCServerHelper server(CComponentID(VELK_WTEXT("peer")), 1, Param());
    TestHandler handler({1}, ReplyWith(1));
    server.RegisterHandler(handler);
    const std::string path = SocketPath("peer");
    // Let the other user reach the socket, so that only the peer check stands in its way.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    const std::vector<uint8_t> frame = Frame(Bytes(request));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has other threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = RawConnect(path);
        if (fd < 0) {
            ::_exit(2);
        }
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ::_exit(4); // neither reply nor close
        }
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    const int code = ExitCode(WaitChild(child));
    ::chmod(m_dir.c_str(), 0700);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(code, 0) << "1: the peer got a reply; 2: could not connect; "
                          "3: could not change user; 4: no close";
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(log.Has("uid 65534")) << "the refused peer is logged";
    EXPECT_EQ(Call(VELK_WTEXT("peer"), 1), (std::vector<int>{1}))
        << "the server still serves its user";
    server.UnRegisterHandler(handler);
}

TEST_F(IpcRpc, EndpointsThatWentAwayDoNotStopPooling) {
    // More endpoints come and go than the pool keeps connections, as callback endpoints do.
    constexpr int kGone = 80;
    for (int i = 0; i < kGone; ++i) {
        const velk::ipc::WString name =
            VELK_WTEXT("gone-") + velk::ipc::WString(1, VELK_WCHAR(VELK_WTEXT('A') + i / 26)) +
            velk::ipc::WString(1, VELK_WCHAR(VELK_WTEXT('a') + i % 26));
        CRPCServerHelper gone(CComponentID(name.c_str()), 1, Param());
        TestHandler handler({1}, ReplyWith(i));
        gone.RegisterHandler(handler);
        ASSERT_EQ(Call(name.c_str(), 1), (std::vector<int>{i}));
        gone.UnRegisterHandler(handler);
    }
    EXPECT_LT(ClientSocketsWhere([&](const std::string& file) {
                  return file.rfind("gone-", 0) == 0;
              }).size(),
              size_t(kGone))
        << "connections to endpoints that went away pile up";

    CRPCServerHelper live(CComponentID(VELK_WTEXT("live")), 1, Param());
    TestHandler handler({1}, ReplyWith(7));
    live.RegisterHandler(handler);
    ASSERT_EQ(Call(VELK_WTEXT("live"), 1), (std::vector<int>{7}));
    const std::set<ino_t> pooled = ClientSockets("live");
    EXPECT_EQ(pooled.size(), 1u) << "the connection was not kept for the next call";
    ASSERT_EQ(Call(VELK_WTEXT("live"), 1), (std::vector<int>{7}));
    EXPECT_EQ(ClientSockets("live"), pooled) << "the next call did not reuse it";
    live.UnRegisterHandler(handler);
}

TEST_F(IpcRpc, ForkedChildDoesNotUseTheParentsConnections) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("fork")), 2, Param());
    TestHandler handler({1}, ReplyWith(61));
    server.RegisterHandler(handler);
    ASSERT_EQ(Call(VELK_WTEXT("fork"), 1), (std::vector<int>{61}));
    const std::set<ino_t> parents = ClientSockets("fork");
    ASSERT_EQ(parents.size(), 1u);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (Call(VELK_WTEXT("fork"), 1) != std::vector<int>{61}) {
            ::_exit(1);
        }
        const std::set<ino_t> own = ClientSockets("fork");
        if (own.size() != 1) {
            ::_exit(2); // the inherited connection was kept
        }
        ::_exit(parents.count(*own.begin()) != 0 ? 3 : 0);
    }
    EXPECT_EQ(ExitCode(WaitChild(child)), 0)
        << "1: no reply in the child; 2: inherited connection kept; 3: inherited one used";
    EXPECT_EQ(Call(VELK_WTEXT("fork"), 1), (std::vector<int>{61}));
    EXPECT_EQ(ClientSockets("fork"), parents) << "the parent keeps its connection";
    EXPECT_EQ(handler.calls, 3);
    server.UnRegisterHandler(handler);
}

using IpcServerLifetime = RuntimeDirTest;

// A child forked while the parent's server runs a call: whatever the child does with its
// copy of the server, the parent's goes on serving.
struct ForkCase {
    const char* label;
    bool unregisterInChild; // before destroying its copy
};

class IpcForkedServer : public RuntimeDirTest, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(IpcForkedServer, ChildDestroyingItsCopyLeavesTheParentServing) {
    auto server =
        std::make_unique<CRPCServerHelper>(CComponentID(VELK_WTEXT("forked")), 2, Param());
    Gate entered;
    Gate release;
    TestHandler slow({2}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        entered.ArriveAndWait(1);
        release.WaitOpen();
        reply << 22;
    });
    TestHandler quick({1}, [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << 11; });
    server->RegisterHandler(quick);
    server->RegisterHandler(slow);
    ASSERT_EQ(Call(VELK_WTEXT("forked"), 1), (std::vector<int>{11}));
    std::thread running([] { EXPECT_EQ(Call(VELK_WTEXT("forked"), 2), (std::vector<int>{22})); });
    ASSERT_TRUE(entered.WaitArrived(1));

    const bool unregister = GetParam().unregisterInChild;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unregister) {
            // The call running at the fork runs in the parent only: nothing to wait for.
            server->UnRegisterHandler(slow);
            server->UnRegisterHandler(quick);
        }
        server.reset();
        ::_exit(0);
    }
    const std::optional<int> status = WaitChild(child);
    ASSERT_TRUE(status.has_value()) << "the child hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the child ended with status " << *status;

    release.Open();
    running.join();
    EXPECT_EQ(Call(VELK_WTEXT("forked"), 1), (std::vector<int>{11}))
        << "the parent's server stopped";
    struct stat st {};
    EXPECT_EQ(::lstat(SocketPath("forked").c_str(), &st), 0) << "the child removed the socket";
    server->UnRegisterHandler(slow);
    server->UnRegisterHandler(quick);
}

INSTANTIATE_TEST_SUITE_P(Table, IpcForkedServer,
                         ::testing::Values(ForkCase{"Destroy", false},
                                           ForkCase{"UnRegisterThenDestroy", true}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) {
                             return info.param.label;
                         });

// The server of ipc_server_peer, started with a descriptor limit of its own; it stops when
// its input closes.
class ServerProcess {
public:
    ServerProcess(const std::string& name, int nofile, int threads = 0)
        : m_child(IPC_SERVER_PEER, {name, std::to_string(threads), std::to_string(nofile)}) {}

    bool Ready() { return m_child.ReadLine(20000) == std::string("ready"); }

private:
    ChildProcess m_child;
};

// Hostile peers against limits only Linux has, so not in the shared table of
// ipc_hostile_test.cpp: the share of the descriptor limit that bounds the server's cap, and the
// resident memory of the server's process, which the peer reports from /proc.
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

TEST_F(IpcHostile, LargeFramesLeaveNoMemoryHeldByTheWorkerAfterwards) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory, so the server's resident memory "
                    "says nothing of what it holds";
#endif
    // Three workers: the one that answers a connection waits for its next request in a linger
    // while two others wait for the rest, so that small calls that follow one another quickly
    // never let it go back to waiting for work.
    ServerProcess server("large-frames", 1024, 3);
    ASSERT_TRUE(server.Ready());
    const auto resident = [] {
        const auto kib = Call(VELK_WTEXT("large-frames"), 4);
        return kib && kib->size() == 1 ? (*kib)[0] : -1;
    };
    EXPECT_EQ(Call(VELK_WTEXT("large-frames"), 1, {7}), (std::vector<int>{7}));
    const int before = resident();
    ASSERT_GT(before, 0);

    // A request and a reply of some 8 MB each (an int takes 5 bytes in a buffer).
    constexpr int kInts = 1600 * 1000;
    CIPCMsgBuffer request;
    request << 1;
    for (int i = 0; i < kInts; ++i) {
        request << 9;
    }
    CIPCMsgBuffer reply;
    CRPCClientHelper(CComponentID(VELK_WTEXT("large-frames")), nullptr).SendRequest(request, reply);
    EXPECT_EQ(Ints(reply), (std::vector<int>{9}));
    const auto large = Call(VELK_WTEXT("large-frames"), 3, {kInts});
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->size(), size_t(kInts));

    // Ordinary calls go on, and what the large frames needed goes back once the worker has
    // had no large call for its bound: first while small calls keep coming, faster than the
    // worker's linger, so that the worker never waits for work; then with no call at all,
    // while the client still holds its connection, whose sweep wakes the worker meanwhile.
    const auto smallCallsFor = [](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(Call(VELK_WTEXT("large-frames"), 1, {8}), (std::vector<int>{8}));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    smallCallsFor(3 * velk::ipc::detail::kLargeBufferIdle);
    EXPECT_LT(resident() - before, 4 * 1024) << "KiB still held while small calls go on";

    CRPCClientHelper(CComponentID(VELK_WTEXT("large-frames")), nullptr).SendRequest(request, reply);
    EXPECT_EQ(Ints(reply), (std::vector<int>{9}));
    EXPECT_EQ(Call(VELK_WTEXT("large-frames"), 1, {8}), (std::vector<int>{8}));
    std::this_thread::sleep_for(3 * velk::ipc::detail::kLargeBufferIdle);
    const int after = resident();
    EXPECT_LT(after - before, 4 * 1024) << "KiB still held after the large frames";
}

using IpcServerEnd = RuntimeDirTest;

TEST_F(IpcServerEnd, ServerEndsPromptlyWhileAClientKeepsItsConnectionAfterACall) {
    // The worker that answered may still wait on that connection for a next request that
    // never comes; destroying the server must not wait for the client. The server runs in a
    // child process, so that a server that hangs is killed at the bound.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        int code = 1;
        {
            auto server = std::make_unique<CRPCServerHelper>(CComponentID(VELK_WTEXT("keptopen")),
                                                             4, Param());
            TestHandler handler(
                {1}, [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << 1; });
            server->RegisterHandler(handler);
            char byte = 'r';
            if (::write(fromChild[1], &byte, 1) == 1 && ::read(toChild[0], &byte, 1) == 1) {
                server->UnRegisterHandler(handler);
                server.reset();
                code = 0;
            }
        }
        ::_exit(code);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char byte = 0;
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
    const int fd = RawConnect(SocketPath("keptopen"));
    EXPECT_GE(fd, 0);
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    for (int i = 0; i < 3 && fd >= 0; ++i) {
        EXPECT_TRUE(RawSend(fd, Frame(Bytes(request))));
        EXPECT_EQ(RawRecvFrame(fd), IntBytes({1}));
    }
    byte = 's';
    EXPECT_EQ(::write(toChild[1], &byte, 1), 1);
    EXPECT_EQ(ExitCode(WaitChild(child, 5000ms)), 0) << "the server waited for its client";
    if (fd >= 0) {
        ::close(fd);
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
}

} // namespace
