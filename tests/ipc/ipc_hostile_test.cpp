// Hostile peers of a server over real sockets (pipes on Windows), the same cases and named
// limits on both platforms: connections that send part of a frame and stop, that never take
// their replies, that are opened by the hundred and left idle, frames that would make the
// server hold memory without bound. Honest calls from other processes must still go through,
// each within its time-out, and the server must keep to its limits. What needs a descriptor
// limit or the server's resident memory is Linux's own (ipc_posix_test.cpp).
#include "VELK_IPC_Common.h"
#include "ipc_test_peers.h"
#include "ipc_test_util.h"

#include <memory>
#include <thread>

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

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

// Crowds: hostile processes (ipc_peer hostile) open connections by the hundred, some sending
// the first byte of a frame, the rest nothing, and hold them. Honest calls from another
// process, through a new connection and then a pooled one, and from the server's own process
// must still pass, each within its time-out (a reply that comes at all came within it); the
// server closes at once what it cannot hold by its named limits.
struct CrowdCase {
    const char* label;
    int processes;
    int slowEach; // connections of each process that send the first byte of a frame
    int idleEach; // connections of each process that send nothing
    int closedAtLeast;
};

class IpcCrowd : public IpcHostile, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(IpcCrowd, HonestCallsPassAndTheServerHoldsNoMoreThanItsLimits) {
    const CrowdCase& crowd = GetParam();
    EchoServer server(VELK_WTEXT("crowded"));
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (int i = 0; i < crowd.processes; ++i) {
        peers.push_back(
            std::make_unique<HostilePeer>(SocketPath("crowded"), crowd.slowEach, crowd.idleEach));
        ASSERT_TRUE(peers.back()->Ready());
    }
    EXPECT_EQ(HonestCallsInChild(VELK_WTEXT("crowded"), 10), 0)
        << "an honest call failed or timed out";
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("crowded"), 3)) << "and from the server's own process";
    // Closed at once: waited for half the idle bound at most, so not closed for idleness.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(velk::ipc::kIdleConnectionMs / 2);
    int closed = 0;
    for (;;) {
        closed = 0;
        for (const auto& peer : peers) {
            closed += std::max(0, peer->Closed());
        }
        if (closed >= crowd.closedAtLeast || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(closed, crowd.closedAtLeast) << "the server holds more connections than its limits";
}

constexpr int kPerPeer = int(velk::ipc::kMaxConnectionsPerPeer);
constexpr int kCap = int(velk::ipc::kMaxServerConnections);
// Enough processes, each within its own share, that together they pass the cap in all.
constexpr int kCrowdProcesses = kCap / kPerPeer + 1;

INSTANTIATE_TEST_SUITE_P(Table, IpcCrowd,
                         ::testing::Values(
                             // One process holds no more than its share.
                             CrowdCase{"OneProcessPastItsShare", 1, 40, 300, 40 + 300 - kPerPeer},
                             // Past the cap in all, the connection idle longest makes room for the
                             // caller that comes last.
                             CrowdCase{"ProcessesPastTheServersCap", kCrowdProcesses, 0, kPerPeer,
                                       kCrowdProcesses* kPerPeer - kCap}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) {
                             return info.param.label;
                         });

// Slow peers: twice as many connections as the default workers (every worker would be held)
// each leave the server waiting for them: part of a frame, a reply never or only partly taken,
// nothing at all. None of them may hold a worker, so honest calls pass, and each connection
// closes after the bound of what it left the server waiting for.
struct SlowCase {
    const char* label;
    std::function<bool(int fd)> act; // what each slow peer does once connected; false: failed
    uint32_t boundMs;                // after which the server closes it
};

std::vector<uint8_t> LargeRequest() {
    CIPCMsgBuffer request;
    MakeRequest(request, 3);
    return Frame(Bytes(request));
}

class IpcSlowPeer : public IpcHostile, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(IpcSlowPeer, HoldsNoWorker) {
    EchoServer server(VELK_WTEXT("slow"));
    std::vector<int> slow;
    for (unsigned i = 0; i < 2 * velk::ipc::kDefaultServerThreads; ++i) {
        slow.push_back(RawConnect(SocketPath("slow")));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(GetParam().act(slow.back()));
    }
    std::this_thread::sleep_for(50ms); // let the workers meet them first
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("slow"), 5)) << "an honest call failed or timed out";
    for (const int fd : slow) {
        EXPECT_TRUE(HungUpByPeer(fd, int(GetParam().boundMs) + 5000))
            << "the server never gave up on the slow peer";
        RawClose(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("slow"), 2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcSlowPeer,
    ::testing::Values(
        SlowCase{"FirstByteOfTheLength",
                 [](int fd) { return RawSend(fd, std::vector<uint8_t>{8}); },
                 velk::ipc::kFrameTimeoutMs},
        SlowCase{"LengthWithoutBody",
                 [](int fd) {
                     std::vector<uint8_t> frame = Frame(IntBytes({1, 7}));
                     frame.pop_back();
                     return RawSend(fd, frame);
                 },
                 velk::ipc::kFrameTimeoutMs},
        SlowCase{"ReplyNeverTaken", [](int fd) { return RawSend(fd, LargeRequest()); },
                 velk::ipc::kFrameTimeoutMs},
        // Takes the first MiB of the 4 MiB reply while the server sends it, then stops: the
        // server is in the middle of the reply, with the peer known to have been reading.
        SlowCase{"LargeReplyTakenHalfway",
                 [](int fd) {
                     std::vector<uint8_t> part(1u << 20);
                     return RawSend(fd, LargeRequest()) &&
                            RawReadExact(fd, part.data(), part.size(), 10000);
                 },
                 velk::ipc::kFrameTimeoutMs},
        SlowCase{"NothingSent", [](int) { return true; }, velk::ipc::kIdleConnectionMs},
        // One whole call first: a connection that has been used goes idle like any other.
        SlowCase{"NothingAfterACall",
                 [](int fd) {
                     CIPCMsgBuffer request;
                     MakeRequest(request, 1, {5});
                     return RawSend(fd, Frame(Bytes(request))) && RawRecvFrame(fd) == IntBytes({5});
                 },
                 velk::ipc::kIdleConnectionMs}),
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
    int stalled = 0; // sends that timed out: the server stopped reading without closing
    // Peers found closed sooner than the frame bound after their own start: closed for the
    // memory, not by that bound. Each is timed from its own start, so that a slow machine,
    // which takes longer to send them all, is not mistaken for the frame bound.
    int refusedForMemory = 0;
    std::vector<int> peers;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<bool> seenClosed;
    const auto lookForClosed = [&] {
        for (size_t j = 0; j < peers.size(); ++j) {
            if (!seenClosed[j] && HungUpByPeer(peers[j], 0)) {
                seenClosed[j] = true;
                refusedForMemory += std::chrono::steady_clock::now() - starts[j] <
                                            std::chrono::milliseconds(velk::ipc::kFrameTimeoutMs)
                                        ? 1
                                        : 0;
            }
        }
    };
    for (int i = 0; i < kPeers; ++i) {
        starts.push_back(std::chrono::steady_clock::now());
        const int fd = RawConnect(SocketPath("hoard"));
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        seenClosed.push_back(false);
        // A server that stopped reading without closing makes the send stall.
        stalled += RawSendWithin(fd, almost, 2000) == SendOutcome::Stalled ? 1 : 0;
        lookForClosed();
    }
    EXPECT_EQ(stalled, 0);
    EXPECT_GE(CountHungUp(peers), 1) << "the server held every incomplete frame";
    EXPECT_GE(refusedForMemory, 1) << "refused only by the frame bound, not for the memory";
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("hoard"), 3));
    for (const int fd : peers) {
        RawClose(fd);
    }
}

TEST_F(IpcHostile, FrameThatWouldPassThePartialBudgetIsRefusedWhileItComes) {
    // Frames sent but for their last bytes hold most of the partial-frame budget; then a whole
    // frame of the largest size needs more than is left. The server must refuse it while it
    // comes, wherever its bytes land: in a connection's frame buffer, or straight in the
    // buffer its handler would read. Reading it whole and answering it would hold more than
    // the budget at once.
    EchoServer server(VELK_WTEXT("overbudget"));
    constexpr size_t kBudget = velk::ipc::detail::kMaxPartialBytes;
    constexpr size_t kHoard = 7u << 20; // each hoarder's frame length
    constexpr int kHoarders = 8;
    // What the pipe or socket buffers may hold of a hoarder's frame when its send returns,
    // not yet read by the server; generous.
    constexpr size_t kUnread = 512u << 10;
    // Every hoarder is kept: each frame is charged once, with its 4-byte length.
    static_assert(kHoarders * (kHoard + 4) <= kBudget);
    // No room for the largest frame beside them, even with their unread bytes not yet charged.
    static_assert(kHoarders * (kHoard - kUnread) + velk::ipc::kMaxFrameBytes > kBudget);
    std::vector<uint8_t> almost(4 + kHoard - 16, 0x11);
    for (int i = 0; i < 4; ++i) {
        almost[size_t(i)] = static_cast<uint8_t>(kHoard >> (8 * i));
    }
    std::vector<int> hoarders;
    for (int i = 0; i < kHoarders; ++i) {
        const int fd = RawConnect(SocketPath("overbudget"));
        ASSERT_GE(fd, 0);
        hoarders.push_back(fd);
        ASSERT_EQ(RawSendWithin(fd, almost, 2000), SendOutcome::Sent) << "hoarder " << i;
    }
    std::vector<uint8_t> largest(4 + velk::ipc::kMaxFrameBytes, 0x11);
    for (int i = 0; i < 4; ++i) {
        largest[size_t(i)] = static_cast<uint8_t>(velk::ipc::kMaxFrameBytes >> (8 * i));
    }
    const int probe = RawConnect(SocketPath("overbudget"));
    ASSERT_GE(probe, 0);
    EXPECT_NE(RawSendWithin(probe, largest, 2000), SendOutcome::Sent)
        << "the server took a whole frame past its partial-frame budget";
    RawClose(probe);
    for (const int fd : hoarders) {
        RawClose(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("overbudget"), 3));
}

} // namespace
