// The RPC client and server over real sockets: dispatch, concurrency, hostile peers and
// frames, time-outs, pooled connections across server restarts.
#include "ipc_test_util.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

using IpcRpc = RuntimeDirTest;

TEST_F(IpcRpc, DispatchFollowsMessageIds) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("dispatch")), 0, Param());
    // Each handler replies its tag, the ID it was given and the int after the ID.
    auto tagged = [](int tag) {
        return [tag](int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
            int arg = 0;
            request >> arg;
            reply << tag << id << arg;
        };
    };
    TestHandler a({1, 2}, tagged(100));
    TestHandler b({3, 0xffffffffu}, tagged(200));
    server.RegisterHandler(a);
    server.RegisterHandler(b);
    EXPECT_EQ(a.released, a.given);
    EXPECT_EQ(b.released, b.given);

    struct Case {
        int id;
        int tag;
    };
    for (const Case c :
         {Case{1, 100}, Case{2, 100}, Case{3, 200}, Case{-1, 200},
          Case{99, 100} /* listed by nobody: the first registered */, Case{0, 100}}) {
        EXPECT_EQ(Call(VELK_WTEXT("dispatch"), c.id, {c.id * 7}),
                  (std::vector<int>{c.tag, c.id, c.id * 7}))
            << "message ID " << c.id;
    }

    server.UnRegisterHandler(a);
    EXPECT_EQ(Call(VELK_WTEXT("dispatch"), 1, {5}), (std::vector<int>{200, 1, 5}))
        << "the fallback moves to the first handler still registered";
    server.UnRegisterHandler(b);
    EXPECT_EQ(Call(VELK_WTEXT("dispatch"), 3, {5}), std::nullopt) << "no handler: empty reply";
    server.UnRegisterHandler(b); // unknown now: ignored

    // Registering again replaces the IDs a handler listed.
    server.RegisterHandler(a);
    TestHandler c({7}, tagged(300));
    server.RegisterHandler(c);
    EXPECT_EQ(Call(VELK_WTEXT("dispatch"), 7, {1}), (std::vector<int>{300, 7, 1}));
    server.RegisterHandler(a);
    EXPECT_EQ(a.released, a.given);
    server.UnRegisterHandler(a);
    server.UnRegisterHandler(c);
}

TEST_F(IpcRpc, RequestsWithoutUsableIdOrWithThrowingHandlerGetEmptyReplies) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("odd")), 1, Param());
    TestHandler thrower({1}, [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        reply << 1;
        throw std::runtime_error("handler failure");
    });
    TestHandler fine({2}, ReplyWith(22));
    server.RegisterHandler(thrower);
    server.RegisterHandler(fine);

    EXPECT_EQ(Call(VELK_WTEXT("odd"), 1), std::nullopt);
    EXPECT_EQ(thrower.calls, 1);

    CIPCMsgBuffer reply;
    reply << 5;
    CIPCMsgBuffer empty;
    CRPCClientHelper(CComponentID(VELK_WTEXT("odd")), nullptr).SendRequest(empty, reply);
    EXPECT_TRUE(reply.Empty()) << "a request without message ID reaches no handler";
    VELK_DataHandle record{};
    ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &record), VELK_MSG_OK);
    CIPCMsgBuffer handleFirst;
    handleFirst << record;
    VELK_Msg_DestroyDataHandle(&record);
    CRPCClientHelper(CComponentID(VELK_WTEXT("odd")), nullptr).SendRequest(handleFirst, reply);
    EXPECT_TRUE(reply.Empty());
    EXPECT_EQ(thrower.calls, 1);
    EXPECT_EQ(fine.calls, 0);

    EXPECT_EQ(Call(VELK_WTEXT("odd"), 2), (std::vector<int>{22})) << "the server still serves";
    server.UnRegisterHandler(thrower);
    server.UnRegisterHandler(fine);
}

TEST_F(IpcRpc, HandlerWithoutMessageIdsIsRejected) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("reject")), 1, Param());
    TestHandler broken({1}, ReplyWith(1));
    broken.failGetMsgID = true;
    EXPECT_THROW(server.RegisterHandler(broken), OS::CException);
    EXPECT_EQ(broken.released, 0);
    EXPECT_EQ(Call(VELK_WTEXT("reject"), 1), std::nullopt)
        << "a rejected handler is not registered";
}

TEST_F(IpcRpc, ManyClientsAtOnceEachGetTheirOwnReply) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("many")), 8, Param());
    // The reply carries the request's token, so a reply given to the wrong request shows.
    TestHandler echo({1}, [](int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
        int token = 0;
        request >> token;
        reply << token << -token;
    });
    server.RegisterHandler(echo);

    constexpr int kThreads = 16;
    constexpr int kPerThread = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([t, &wrong] {
            for (int i = 0; i < kPerThread; ++i) {
                const int token = t * 100000 + i + 1;
                if (Call(VELK_WTEXT("many"), 1, {token}) != std::vector<int>{token, -token}) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(echo.calls, kThreads * kPerThread);
    server.UnRegisterHandler(echo);
}

TEST_F(IpcRpc, RequestsOnDifferentConnectionsRunAtOnce) {
    SetTimeoutMs("40000");
    constexpr int kWorkers = 4;
    CRPCServerHelper server(CComponentID(VELK_WTEXT("together")), kWorkers, Param());
    // Each call waits until all are inside: only a server running them at once answers 1.
    Gate gate;
    TestHandler handler({1}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        reply << (gate.ArriveAndWait(kWorkers) ? 1 : 0);
    });
    server.RegisterHandler(handler);
    std::vector<std::optional<std::vector<int>>> replies(kWorkers);
    std::vector<std::thread> clients;
    for (int i = 0; i < kWorkers; ++i) {
        clients.emplace_back([&replies, i] { replies[i] = Call(VELK_WTEXT("together"), 1); });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    for (const auto& r : replies) {
        EXPECT_EQ(r, (std::vector<int>{1}));
    }
    server.UnRegisterHandler(handler);
}

// A server of `workers` at `name` whose calls of message ID 1 (`block`) count in at `blocked`
// and then wait until `release` opens, and whose calls of ID 2 (`quick`) answer at once;
// every call answers its own ID. Its end opens `release`, so that no call outlives a test
// that stopped early.
struct BlockingServer {
    BlockingServer(const VELK_WCHAR* name, unsigned workers)
        : server(CComponentID(name), workers, Param()) {
        server.RegisterHandler(handler);
        MakeRequest(block, 1);
        MakeRequest(quick, 2);
    }
    ~BlockingServer() {
        release.Open();
        server.UnRegisterHandler(handler);
    }
    BlockingServer(const BlockingServer&) = delete;
    BlockingServer& operator=(const BlockingServer&) = delete;

    Gate blocked;
    Gate release;
    TestHandler handler{{1, 2}, [this](int id, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
                            if (id == 1) {
                                blocked.ArriveAndWait(1);
                                release.WaitOpen();
                            }
                            reply << id;
                        }};
    CRPCServerHelper server; // after the handler, which outlives it
    CIPCMsgBuffer block;
    CIPCMsgBuffer quick;
};

TEST_F(IpcRpc, LastIdleWorkerServesEveryOtherConnection) {
    // All workers but one blocked in calls that do not end: whatever worker a connection has
    // been served by before, the idle one takes its request.
    constexpr unsigned kWorkers = 4;
    constexpr int kOthers = 8;
    BlockingServer server(VELK_WTEXT("lastidle"), kWorkers);
    const CIPCMsgBuffer& block = server.block;
    const CIPCMsgBuffer& quick = server.quick;
    std::vector<int> connections;
    for (int i = 0; i < int(kWorkers) - 1 + kOthers; ++i) {
        connections.push_back(RawConnect(SocketPath("lastidle")));
        ASSERT_GE(connections.back(), 0);
    }
    // Every connection served once, so that each has been with some worker before.
    for (const int fd : connections) {
        ASSERT_TRUE(RawSend(fd, Frame(Bytes(quick))));
        ASSERT_EQ(RawRecvFrame(fd), IntBytes({2}));
    }
    for (unsigned i = 0; i + 1 < kWorkers; ++i) {
        ASSERT_TRUE(RawSend(connections[i], Frame(Bytes(block))));
    }
    ASSERT_TRUE(server.blocked.WaitArrived(int(kWorkers) - 1));
    for (size_t i = kWorkers - 1; i < connections.size(); ++i) {
        ASSERT_TRUE(RawSend(connections[i], Frame(Bytes(quick))));
        EXPECT_EQ(RawRecvFrame(connections[i]), IntBytes({2})) << "connection " << i;
    }
    server.release.Open();
    for (unsigned i = 0; i + 1 < kWorkers; ++i) {
        EXPECT_EQ(RawRecvFrame(connections[i]), IntBytes({1}));
    }
    for (const int fd : connections) {
        RawClose(fd);
    }
}

TEST_F(IpcRpc, WorkerOnABusyConnectionLeavesItWhenNoOtherIsFree) {
    // One client calls again and again, so that a worker stays with its connection; the
    // other workers then block in calls. A new connection must still be taken up and
    // answered while the busy client goes on calling.
    constexpr unsigned kWorkers = 3;
    BlockingServer server(VELK_WTEXT("busyone"), kWorkers);
    const CIPCMsgBuffer& block = server.block;
    const CIPCMsgBuffer& quick = server.quick;
    const int busy = RawConnect(SocketPath("busyone"));
    ASSERT_GE(busy, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(RawSend(busy, Frame(Bytes(quick))));
        ASSERT_EQ(RawRecvFrame(busy), IntBytes({2}));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> busyFailures{0};
    std::thread caller([&] {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!stop && std::chrono::steady_clock::now() < end) {
            if (!RawSend(busy, Frame(Bytes(quick))) || RawRecvFrame(busy) != IntBytes({2})) {
                ++busyFailures;
                return;
            }
        }
    });
    std::vector<int> blockers;
    for (unsigned i = 0; i + 1 < kWorkers; ++i) {
        blockers.push_back(RawConnect(SocketPath("busyone")));
        ASSERT_GE(blockers.back(), 0);
        ASSERT_TRUE(RawSend(blockers.back(), Frame(Bytes(block))));
    }
    ASSERT_TRUE(server.blocked.WaitArrived(int(kWorkers) - 1));
    const int late = RawConnect(SocketPath("busyone"));
    ASSERT_GE(late, 0);
    ASSERT_TRUE(RawSend(late, Frame(Bytes(quick))));
    EXPECT_EQ(RawRecvFrame(late, 5000), IntBytes({2})) << "the new connection was left waiting";
    EXPECT_FALSE(stop) << "answered only once the busy client stopped";
    stop = true;
    caller.join();
    EXPECT_EQ(busyFailures, 0);
    server.release.Open();
    for (const int fd : blockers) {
        EXPECT_EQ(RawRecvFrame(fd), IntBytes({1}));
        ::close(fd);
    }
    ::close(late);
    ::close(busy);
}

TEST_F(IpcRpc, RequestInPiecesRightAfterACallIsAnswered) {
    // A worker that has just answered waits for the connection's next bytes; a request that
    // comes in pieces (as large ones do) must still be read as one.
    CRPCServerHelper server(CComponentID(VELK_WTEXT("pieces")), 4, Param());
    TestHandler handler({1}, [](int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
        int token = 0;
        request >> token;
        reply << token;
    });
    server.RegisterHandler(handler);
    const int fd = RawConnect(SocketPath("pieces"));
    ASSERT_GE(fd, 0);
    CIPCMsgBuffer request;
    for (const size_t cut : {size_t(1), size_t(4), size_t(6)}) {
        for (int token = 1; token <= 5; ++token) {
            MakeRequest(request, 1, {token});
            ASSERT_TRUE(RawSend(fd, Frame(Bytes(request))));
            ASSERT_EQ(RawRecvFrame(fd), IntBytes({token}));
            const std::vector<uint8_t> frame = Frame(Bytes(request));
            ASSERT_TRUE(RawSend(fd, std::vector<uint8_t>(frame.begin(), frame.begin() + cut)));
            std::this_thread::sleep_for(100us);
            ASSERT_TRUE(RawSend(fd, std::vector<uint8_t>(frame.begin() + cut, frame.end())));
            EXPECT_EQ(RawRecvFrame(fd), IntBytes({token})) << "cut after " << cut << " bytes";
        }
    }
    ::close(fd);
    server.UnRegisterHandler(handler);
}

TEST_F(IpcRpc, LargeRequestThatPausesMidwayIsAnsweredWhole) {
    // A large request's body goes straight into the handler's buffer while it flows, the
    // connection out of the workers' event sets meanwhile; a pause longer than a worker waits
    // leaves what came with the connection, and the rest, on whichever worker takes it, must
    // join it exactly. A small request right behind it must not go unseen.
    CRPCServerHelper server(CComponentID(VELK_WTEXT("pause")), 4, Param());
    TestHandler echo({1}, [](int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
        reply.Assign(request.Data(), request.Size());
    });
    server.RegisterHandler(echo);
    const int fd = RawConnect(SocketPath("pause"));
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> body(3u << 20);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    body[0] = 1; // an int tag, ID 1 follows
    body[1] = 1;
    for (int i = 2; i < 5; ++i) {
        body[size_t(i)] = 0;
    }
    const std::vector<uint8_t> frame = Frame(body);
    const std::vector<uint8_t> small = Frame(IntBytes({1, 42}));
    // Where the pause falls: in the length, within the first piece read, after some of the
    // body's doubling steps, and before its last byte.
    for (const size_t cut :
         {size_t(2), size_t(4), size_t(100), size_t(1) << 20, frame.size() - 1}) {
        ASSERT_TRUE(RawSend(fd, std::vector<uint8_t>(frame.begin(), frame.begin() + cut)));
        std::this_thread::sleep_for(30ms);
        std::vector<uint8_t> rest(frame.begin() + cut, frame.end());
        rest.insert(rest.end(), small.begin(), small.end());
        ASSERT_TRUE(RawSend(fd, rest));
        const std::optional<std::vector<uint8_t>> reply = RawRecvFrame(fd);
        ASSERT_TRUE(reply.has_value()) << "pause after " << cut << " bytes";
        EXPECT_TRUE(*reply == body) << "pause after " << cut << " bytes";
        EXPECT_EQ(RawRecvFrame(fd), IntBytes({1, 42})) << "pause after " << cut << " bytes";
    }
    RawClose(fd);
    server.UnRegisterHandler(echo);
}

TEST_F(IpcRpc, UnRegisterWaitsForTheRunningCall) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("unreg")), 2, Param());
    Gate entered;
    Gate release;
    std::atomic<bool> finished{false};
    TestHandler slow({1}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        entered.ArriveAndWait(1);
        release.WaitOpen();
        finished = true;
        reply << 1;
    });
    server.RegisterHandler(slow);

    std::thread client([] { EXPECT_EQ(Call(VELK_WTEXT("unreg"), 1), (std::vector<int>{1})); });
    ASSERT_TRUE(entered.WaitArrived(1));

    // Two at once: the second finds the handler already removed and must wait all the same.
    constexpr int kRemovers = 2;
    std::atomic<int> returned{0};
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> removers;
    for (int i = 0; i < kRemovers; ++i) {
        removers.emplace_back([&] {
            server.UnRegisterHandler(slow);
            if (!finished) {
                ++returnedEarly;
            }
            ++returned;
        });
    }
    // Not a timing check: UnRegisterHandler must still be waiting while the call runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(returned, 0);
    release.Open();
    for (std::thread& remover : removers) {
        remover.join();
    }
    client.join();
    EXPECT_EQ(returnedEarly, 0) << "UnRegisterHandler returned while its handler ran";
    EXPECT_EQ(Call(VELK_WTEXT("unreg"), 1), std::nullopt)
        << "no call starts after UnRegisterHandler";
    EXPECT_EQ(slow.calls, 1);
}

TEST_F(IpcRpc, HandlerMayUnRegisterItselfDuringItsCall) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("self")), 1, Param());
    TestHandler* self = nullptr;
    TestHandler handler({1}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        server.UnRegisterHandler(*self); // must not wait for this very call
        reply << 9;
    });
    self = &handler;
    server.RegisterHandler(handler);
    EXPECT_EQ(Call(VELK_WTEXT("self"), 1), (std::vector<int>{9}));
    EXPECT_EQ(Call(VELK_WTEXT("self"), 1), std::nullopt);
    EXPECT_EQ(handler.calls, 1);
}

// Frames the transport cannot take: the server closes that connection and only that one.
struct BadFrame {
    const char* label;
    std::function<std::vector<uint8_t>()> bytes;
    bool endWriting; // the peer then shuts its side down
};

// A whole frame one byte over the limit that holds a valid request (or reply): a reader that
// took it instead of refusing its length would act on it.
std::vector<uint8_t> OverLimitRequest() {
    std::vector<uint8_t> body = IntBytes({1});
    body.resize(velk::ipc::kMaxFrameBytes + 1);
    return Frame(body);
}

class IpcRpcBadFrame : public RuntimeDirTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(IpcRpcBadFrame, ClosesOnlyThatConnection) {
    const BadFrame& c = GetParam();
    // One worker: a worker stuck on the bad connection would stop everything.
    CRPCServerHelper server(CComponentID(VELK_WTEXT("frames")), 1, Param());
    TestHandler handler({1}, ReplyWith(31));
    server.RegisterHandler(handler);
    CIPCMsgBuffer request;
    MakeRequest(request, 1);

    const int good = RawConnect(SocketPath("frames"));
    const int bad = RawConnect(SocketPath("frames"));
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(RawSend(good, Frame(Bytes(request))));
    ASSERT_TRUE(RawRecvFrame(good).has_value());

    // The server may close before taking all of it; that is what is tested.
    const std::vector<uint8_t> bytes = c.bytes();
    RawSend(bad, bytes);
    if (c.endWriting) {
        RawEndWriting(bad);
    }
    EXPECT_TRUE(ClosedByPeer(bad));
    EXPECT_EQ(handler.calls, 1);

    ASSERT_TRUE(RawSend(good, Frame(Bytes(request))));
    EXPECT_EQ(RawRecvFrame(good), IntBytes({31})) << "the connection opened before still works";
    EXPECT_EQ(Call(VELK_WTEXT("frames"), 1), (std::vector<int>{31}));
    RawClose(good);
    RawClose(bad);
    server.UnRegisterHandler(handler);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcRpcBadFrame,
    ::testing::Values(BadFrame{"LengthOverLimit", OverLimitRequest, false},
                      BadFrame{"LengthAllOnes", [] { return Frame({}, 0xffffffffu); }, false},
                      BadFrame{"BodyCutShort", [] { return Frame(IntBytes({1}), 100); }, true},
                      BadFrame{"LengthCutShort",
                               [] {
                                   return std::vector<uint8_t>{5, 0};
                               },
                               true}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.label; });

// Replies a client cannot take, from a fake server at the endpoint: the reply stays empty and
// the call returns, at the latest after the time-out.
struct BadReply {
    const char* label;
    std::function<std::vector<uint8_t>()> bytes;
    bool thenClose; // else the fake server keeps the connection open until the client leaves
};

class IpcRpcBadReply : public RuntimeDirTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(IpcRpcBadReply, LeavesTheReplyEmpty) {
    const BadReply& c = GetParam();
    SetTimeoutMs("500");
    RawListener listener(SocketPath("fake"), 4);
    ASSERT_TRUE(listener.Ok());
    std::atomic<bool> gotRequest{false};
    std::thread fake([&] {
        const int fd = listener.Accept(20000);
        if (fd < 0) {
            return;
        }
        gotRequest = RawRecvFrame(fd).has_value();
        const std::vector<uint8_t> bytes = c.bytes();
        RawSend(fd, bytes);
        if (!c.thenClose) {
            ClosedByPeer(fd, 20000);
        }
        RawClose(fd);
    });
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    CIPCMsgBuffer reply;
    reply << 1;
    CRPCClientHelper(CComponentID(VELK_WTEXT("fake")), nullptr).SendRequest(request, reply);
    EXPECT_TRUE(reply.Empty());
    fake.join();
    EXPECT_TRUE(gotRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcRpcBadReply,
    ::testing::Values(
        BadReply{"ClosedWithoutReply", [] { return std::vector<uint8_t>{}; }, true},
        BadReply{"Silent", [] { return std::vector<uint8_t>{}; }, false},
        BadReply{"HalfLengthThenClosed",
                 [] {
                     return std::vector<uint8_t>{5, 0};
                 },
                 true},
        BadReply{"LengthOverLimit", OverLimitRequest, false}, // a whole frame, valid inside
        BadReply{"CutShortThenClosed", [] { return Frame(IntBytes({1}), 100); }, true},
        BadReply{"CutShortThenSilent", [] { return Frame(IntBytes({1}), 100); }, false},
        BadReply{"BytesBeyondTheReply",
                 [] {
                     std::vector<uint8_t> bytes = Frame(IntBytes({1}));
                     bytes.push_back(0xaa);
                     return bytes;
                 },
                 false}),
    [](const ::testing::TestParamInfo<BadReply>& info) { return info.param.label; });

TEST_F(IpcRpc, WellFormedFrameWithoutIdKeepsTheConnection) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("noid")), 1, Param());
    TestHandler handler({1}, ReplyWith(41));
    server.RegisterHandler(handler);
    const int fd = RawConnect(SocketPath("noid"));
    ASSERT_GE(fd, 0);
    for (const std::vector<uint8_t>& body :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0xde, 0xad}, std::vector<uint8_t>{1, 2}}) {
        ASSERT_TRUE(RawSend(fd, Frame(body)));
        EXPECT_EQ(RawRecvFrame(fd), std::vector<uint8_t>{}) << "an empty reply";
    }
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    ASSERT_TRUE(RawSend(fd, Frame(Bytes(request))));
    EXPECT_EQ(RawRecvFrame(fd), IntBytes({41}));
    EXPECT_EQ(handler.calls, 1);
    RawClose(fd);
    server.UnRegisterHandler(handler);
}

TEST_F(IpcRpc, StalledPeerHoldsOneWorkerOnlyForABoundedTime) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("stall")), 2, Param());
    TestHandler handler({1}, ReplyWith(51));
    server.RegisterHandler(handler);
    const int stalled = RawConnect(SocketPath("stall"));
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(RawSend(stalled, {8, 0})); // half a length, then nothing
    EXPECT_EQ(Call(VELK_WTEXT("stall"), 1), (std::vector<int>{51}))
        << "another worker serves meanwhile";
    EXPECT_TRUE(ClosedByPeer(stalled, 30000)) << "the server must give up on the stalled frame";
    EXPECT_EQ(Call(VELK_WTEXT("stall"), 1), (std::vector<int>{51}));
    RawClose(stalled);
    server.UnRegisterHandler(handler);
}

TEST_F(IpcRpc, UnreachableEndpointGivesEmptyReply) {
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    for (const VELK_WCHAR* name : {VELK_WTEXT("nobody"), VELK_WTEXT("../escape"), VELK_WTEXT("")}) {
        CIPCMsgBuffer reply;
        reply << 1 << 2;
        CRPCClientHelper(CComponentID(name), nullptr).SendRequest(request, reply);
        EXPECT_TRUE(reply.Empty());
        int v = 0;
        EXPECT_THROW(reply >> v, CIPCMsgBufferException);
    }
    {
        CRPCServerHelper server(CComponentID(VELK_WTEXT("gone")), 1, Param());
        TestHandler handler({1}, ReplyWith(1));
        server.RegisterHandler(handler);
        EXPECT_EQ(Call(VELK_WTEXT("gone"), 1), (std::vector<int>{1}));
        server.UnRegisterHandler(handler);
    }
    EXPECT_EQ(Call(VELK_WTEXT("gone"), 1), std::nullopt)
        << "server gone, its pooled connection too";
}

TEST_F(IpcRpc, ReplyThatNeverComesTimesOutAndLeavesNoTrace) {
    SetTimeoutMs("500");
    CRPCServerHelper server(CComponentID(VELK_WTEXT("silent")), 2, Param());
    Gate release;
    std::atomic<bool> lateDone{false};
    TestHandler slow({1}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        release.WaitOpen();
        reply << 111;
        lateDone = true;
    });
    TestHandler quick({2}, ReplyWith(222));
    server.RegisterHandler(slow);
    server.RegisterHandler(quick);

    EXPECT_EQ(Call(VELK_WTEXT("silent"), 1), std::nullopt);
    EXPECT_EQ(Call(VELK_WTEXT("silent"), 2), (std::vector<int>{222}))
        << "while the slow call still runs";
    release.Open();
    // Let the late reply reach the socket the client gave up on.
    for (int i = 0; i < 200 && !lateDone; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Call(VELK_WTEXT("silent"), 2), (std::vector<int>{222}))
            << "a late reply was read";
    }
    EXPECT_EQ(slow.calls, 1) << "a timed-out request is not sent again";
    server.UnRegisterHandler(slow);
    server.UnRegisterHandler(quick);
}

// A server that is slow to take the connection, or the request, and then never replies: the
// call still ends at its time-out, which connecting and sending use up too.
struct SlowStartCase {
    const char* label;
    bool slowAccept; // else slow to read a request larger than the socket holds
};

class IpcRpcDeadline : public RuntimeDirTest,
                       public ::testing::WithParamInterface<SlowStartCase> {};

TEST_P(IpcRpcDeadline, ConnectSendAndReceiveShareOneTimeOut) {
    const SlowStartCase& c = GetParam();
    constexpr auto kTimeout = 1000ms;
    constexpr auto kSlowness = 800ms; // most of the time-out
    SetTimeoutMs("1000");
    // Backlog 0: one connection waits to be accepted, a second one's connect blocks.
    RawListener listener(SocketPath("late"), c.slowAccept ? 0 : 4);
    ASSERT_TRUE(listener.Ok());
    const int filler = c.slowAccept ? RawConnect(SocketPath("late")) : -1;
    std::thread fake([&] {
        std::this_thread::sleep_for(kSlowness);
        if (filler >= 0) {
            RawClose(listener.Accept(20000));
        }
        const int fd = listener.Accept(20000);
        // Takes everything, answers nothing, until the client gives up.
        ClosedByPeer(fd, 5000);
        RawClose(fd);
    });
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    if (!c.slowAccept) {
        std::vector<uint8_t> bulk(Bytes(request));
        bulk.resize(2u << 20);
        request.Assign(bulk.data(), bulk.size());
    }
    CIPCMsgBuffer reply;
    const auto start = std::chrono::steady_clock::now();
    CRPCClientHelper(CComponentID(VELK_WTEXT("late")), nullptr).SendRequest(request, reply);
    const auto took = std::chrono::steady_clock::now() - start;
    fake.join();
    RawClose(filler);
    EXPECT_TRUE(reply.Empty());
    // A wide margin: what is tested is that the receive does not start a time-out of its own
    // (which made the call take about kSlowness + kTimeout).
    EXPECT_LT(took, kTimeout + 500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Table, IpcRpcDeadline,
                         ::testing::Values(SlowStartCase{"SlowToAccept", true},
                                           SlowStartCase{"SlowToTakeTheRequest", false}),
                         [](const ::testing::TestParamInfo<SlowStartCase>& info) {
                             return info.param.label;
                         });

TEST_F(IpcRpc, PooledConnectionsToRestartedServerAreReplaced) {
    constexpr int kPooled = 3;
    {
        CRPCServerHelper first(CComponentID(VELK_WTEXT("restart")), kPooled, Param());
        // Calls that overlap leave several connections in the pool.
        Gate together;
        TestHandler handler({1}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
            together.ArriveAndWait(kPooled);
            reply << 1;
        });
        first.RegisterHandler(handler);
        std::vector<std::thread> clients;
        for (int i = 0; i < kPooled; ++i) {
            clients.emplace_back(
                [] { EXPECT_EQ(Call(VELK_WTEXT("restart"), 1), (std::vector<int>{1})); });
        }
        for (std::thread& c : clients) {
            c.join();
        }
        first.UnRegisterHandler(handler);
    }
    CRPCServerHelper second(CComponentID(VELK_WTEXT("restart")), 1, Param());
    TestHandler counting({1}, ReplyWith(2));
    second.RegisterHandler(counting);
    EXPECT_EQ(Call(VELK_WTEXT("restart"), 1), (std::vector<int>{2}));
    EXPECT_EQ(counting.calls, 1) << "the request went through exactly once";
    EXPECT_EQ(Call(VELK_WTEXT("restart"), 1), (std::vector<int>{2}));
    EXPECT_EQ(counting.calls, 2);
    second.UnRegisterHandler(counting);
}

TEST_F(IpcRpc, PooledConnectionIsNotReusedWhenTheServerMayBeClosingIt) {
    // A request written into a connection that the server is just closing for idleness would
    // be lost unanswered: past kPooledConnectionReuseMs, well before the server's idle bound,
    // the client makes a new one instead. (A server that keeps its connections open, so
    // that only the client decides.)
    RawServer server(SocketPath("reuse"), false);
    ASSERT_TRUE(server.Ok());
    ASSERT_EQ(Call(VELK_WTEXT("reuse"), 1), (std::vector<int>{1}));
    ASSERT_EQ(Call(VELK_WTEXT("reuse"), 1), (std::vector<int>{1}));
    EXPECT_EQ(server.accepted, 1) << "a connection that had just been used was not reused";
    std::this_thread::sleep_for(std::chrono::milliseconds(velk::ipc::kPooledConnectionReuseMs) +
                                500ms);
    ASSERT_EQ(Call(VELK_WTEXT("reuse"), 1), (std::vector<int>{1}));
    EXPECT_EQ(server.accepted, 2) << "the connection was reused that long after its last reply";
}

TEST_F(IpcRpc, LargeFramesTravelAndOversizedOnesAreRefused) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("large")), 1, Param());
    // Echoes the record it gets, several MiB: both sides must cope with partial I/O.
    TestHandler echo({1}, [](int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) {
        VELK_DataHandle record{};
        request >> record;
        reply << record;
        VELK_Msg_DestroyDataHandle(&record);
    });
    TestHandler huge({2}, [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        std::vector<uint8_t> bytes(velk::ipc::kMaxFrameBytes + 1, 1);
        reply.Assign(bytes.data(), bytes.size());
    });
    server.RegisterHandler(echo);
    server.RegisterHandler(huge);

    std::vector<uint8_t> payload(6u << 20);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    VELK_DataHandle record{};
    ASSERT_EQ(VELK_Msg_CreateDataHandle(0x10, &record), VELK_MSG_OK);
    ASSERT_EQ(VELK_Msg_PutBinary(record, 0x11, payload.data(), uint32_t(payload.size())),
              VELK_MSG_OK);
    CIPCMsgBuffer request;
    request << 1 << record;
    VELK_Msg_DestroyDataHandle(&record);
    CIPCMsgBuffer reply;
    CRPCClientHelper(CComponentID(VELK_WTEXT("large")), nullptr).SendRequest(request, reply);
    VELK_DataHandle back{};
    ASSERT_NO_THROW(reply >> back);
    std::vector<uint8_t> got(payload.size());
    uint32_t length = 0;
    EXPECT_EQ(VELK_Msg_GetBinaryAt(back, 0x11, 0, got.data(), uint32_t(got.size()), &length),
              VELK_MSG_OK);
    EXPECT_TRUE(got == payload);
    VELK_Msg_DestroyDataHandle(&back);

    // A request the transport cannot carry is not sent.
    std::vector<uint8_t> tooBig(velk::ipc::kMaxFrameBytes + 1, 0);
    tooBig[0] = 1; // an int tag, ID 1 follows
    tooBig[1] = 1;
    CIPCMsgBuffer oversized;
    oversized.Assign(tooBig.data(), tooBig.size());
    reply << 1;
    CRPCClientHelper(CComponentID(VELK_WTEXT("large")), nullptr).SendRequest(oversized, reply);
    EXPECT_TRUE(reply.Empty());
    EXPECT_EQ(echo.calls, 1);

    // A reply the transport cannot carry comes back empty.
    EXPECT_EQ(Call(VELK_WTEXT("large"), 2), std::nullopt);
    EXPECT_EQ(huge.calls, 1);
    server.UnRegisterHandler(echo);
    server.UnRegisterHandler(huge);
}

} // namespace
