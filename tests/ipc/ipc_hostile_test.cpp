// Hostile peers of a server over real sockets: connections that send part of a frame and
// stop, that never take their replies, that are opened by the hundred and left idle, frames
// that would make the server hold memory without bound. Honest calls from other processes
// must still go through, each within its time-out, and the server must keep its descriptors.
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
        RawClose(fd);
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

TEST_F(IpcHostile, PeersThatStopReadingInTheMiddleOfALargeReplyHoldNoWorker) {
    // Each peer takes the first MiB of the 4 MiB reply while the server sends it, then stops:
    // the server is in the middle of the reply, with the peer known to have been reading.
    EchoServer server(VELK_WTEXT("halfread"));
    CIPCMsgBuffer request;
    MakeRequest(request, 3);
    const std::vector<uint8_t> frame = Frame(Bytes(request));
    std::vector<uint8_t> part(1u << 20);
    std::vector<int> stalled;
    for (unsigned i = 0; i < 2 * velk::ipc::kDefaultServerThreads; ++i) {
        stalled.push_back(RawConnect(SocketPath("halfread")));
        ASSERT_GE(stalled.back(), 0);
        ASSERT_TRUE(RawSend(stalled.back(), frame));
        ASSERT_TRUE(RawReadExact(stalled.back(), part.data(), part.size(), 10000))
            << "the reply did not start";
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("halfread"), 5)) << "an honest call failed or timed out";
    for (const int fd : stalled) {
        EXPECT_TRUE(HungUpByPeer(fd, int(velk::ipc::kFrameTimeoutMs) + 5000))
            << "the server never gave up on the reply";
        RawClose(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("halfread"), 2));
}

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
        // A server that stopped reading without closing makes the send stall.
        stalled += RawSendWithin(fd, almost, 2000) == SendOutcome::Stalled ? 1 : 0;
    }
    EXPECT_EQ(stalled, 0);
    EXPECT_GE(CountHungUp(peers), 1) << "the server held every incomplete frame";
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(velk::ipc::kFrameTimeoutMs))
        << "refused only by the frame bound, not for the memory";
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("hoard"), 3));
    for (const int fd : peers) {
        RawClose(fd);
    }
}

TEST_F(IpcHostile, PastTheServersCapTheConnectionIdleLongestMakesRoom) {
    EchoServer server(VELK_WTEXT("crowded"));
    // Idle connections from more processes than the server's cap in all can hold, each
    // process within its own share: the caller that comes last must still get in.
    constexpr int kPerPeer = int(velk::ipc::kMaxConnectionsPerPeer);
    constexpr int kPeers = int(velk::ipc::kMaxServerConnections) / kPerPeer + 1;
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<HostilePeer>(SocketPath("crowded"), 0, kPerPeer));
        ASSERT_TRUE(peers.back()->Ready());
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("crowded"), 3)) << "a new caller was refused";
    int closed = 0;
    for (const auto& peer : peers) {
        closed += std::max(0, peer->Closed());
    }
    EXPECT_GE(closed, kPeers * kPerPeer - int(velk::ipc::kMaxServerConnections))
        << "the server holds more connections than its cap";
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
        RawClose(fd);
    }
    EXPECT_TRUE(HonestCalls(VELK_WTEXT("idle"), 2));
}

} // namespace
