// How a server ends: destroyed from inside one of its own calls; and how UnRegisterHandler
// behaves when calls unregister handlers themselves.
#include "ipc_test_util.h"

#include <thread>

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

using IpcServerLifetime = RuntimeDirTest;

// A handler on the heap that, inside its call, unregisters itself, optionally destroys the
// server it runs on, and deletes itself: what a client manager does when a host callback
// ends the library from a callback thread.
class SelfDeleting : public CIPCServerRequestCallback {
public:
    SelfDeleting(CRPCServerHelper** server, bool destroyServer, Gate* beforeDestroying)
        : m_server(server), m_destroyServer(destroyServer), m_beforeDestroying(beforeDestroying) {}
    ~SelfDeleting() override { ++s_deleted; }

    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{1};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) override {
        reply << 7;
        (*m_server)->UnRegisterHandler(*this);
        if (m_destroyServer) {
            m_beforeDestroying->Open();
            delete *m_server;
            *m_server = nullptr;
        }
        delete this;
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }

    static std::atomic<int> s_deleted;

private:
    CRPCServerHelper** m_server;
    bool m_destroyServer;
    Gate* m_beforeDestroying;
};

std::atomic<int> SelfDeleting::s_deleted{0};

class IpcSelfDeletingHandler : public RuntimeDirTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IpcSelfDeletingHandler, DeletesItselfAndMaybeTheServerFromInsideItsCall) {
    const bool destroyServer = GetParam();
    SelfDeleting::s_deleted = 0;
    const int threadsBefore = ServerThreads();
    CRPCServerHelper* server =
        new CRPCServerHelper(CComponentID(VELK_WTEXT("selfdel")), 4, Param());
    // Another call runs on another worker meanwhile; it may end only once the destruction
    // has begun, so that the destroying worker has to wait for it.
    Gate otherEntered;
    Gate destroying;
    TestHandler other({2}, [&](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
        otherEntered.ArriveAndWait(1);
        if (destroyServer) {
            destroying.WaitOpen();
        }
        reply << 8;
    });
    server->RegisterHandler(other);
    server->RegisterHandler(*new SelfDeleting(&server, destroyServer, &destroying));

    std::thread otherClient(
        [] { EXPECT_EQ(Call(VELK_WTEXT("selfdel"), 2), (std::vector<int>{8})); });
    ASSERT_TRUE(otherEntered.WaitArrived(1));
    EXPECT_EQ(Call(VELK_WTEXT("selfdel"), 1), (std::vector<int>{7}))
        << "the reply of the call still goes";
    otherClient.join();
    EXPECT_EQ(SelfDeleting::s_deleted, 1);

    if (destroyServer) {
        EXPECT_EQ(server, nullptr);
        if (kEndpointOutlivesLastReply) {
            EXPECT_TRUE(Eventually([&] { return !EndpointExists(SocketPath("selfdel")); }))
                << "the endpoint goes once the reply is written";
        } else {
            EXPECT_FALSE(EndpointExists(SocketPath("selfdel"))) << "the endpoint is gone";
        }
        EXPECT_EQ(Call(VELK_WTEXT("selfdel"), 2), std::nullopt);
        // Every worker ends, the one that destroyed the server too.
        EXPECT_TRUE(Eventually([&] { return ServerThreads() <= threadsBefore; }))
            << ServerThreads() << " workers, " << threadsBefore << " before";
        // The name can be taken again.
        CRPCServerHelper again(CComponentID(VELK_WTEXT("selfdel")), 1, Param());
        TestHandler handler({1},
                            [](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << 9; });
        again.RegisterHandler(handler);
        EXPECT_EQ(Call(VELK_WTEXT("selfdel"), 1), (std::vector<int>{9}));
        again.UnRegisterHandler(handler);
    } else {
        EXPECT_EQ(Call(VELK_WTEXT("selfdel"), 1), (std::vector<int>{8}))
            << "once unregistered, the other handler is the fallback";
        server->UnRegisterHandler(other);
        delete server;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IpcSelfDeletingHandler, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AndTheServer" : "ServerLivesOn";
                         });

// Two calls running at once that unregister handlers from inside their calls, each waiting
// for the other: both must return, since neither call may be waited for while it waits.
struct MutualCase {
    const char* label;
    int secondId;        // the message ID of the second call
    bool unregisterPeer; // each call unregisters the other handler, else its own
};

class IpcMutualUnRegister : public RuntimeDirTest,
                            public ::testing::WithParamInterface<MutualCase> {};

TEST_P(IpcMutualUnRegister, BothCallsReturn) {
    const MutualCase& c = GetParam();
    SetTimeoutMs("5000");
    // Leaked when the calls deadlock, so that the test ends instead of hanging in the
    // server's destructor.
    auto* server = new CRPCServerHelper(CComponentID(VELK_WTEXT("mutual")), 2, Param());
    TestHandler* handlers[2] = {};
    Gate both;
    for (int i = 0; i < 2; ++i) {
        handlers[i] = new TestHandler(
            {uint32_t(i + 1)}, [&, i](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) {
                both.ArriveAndWait(2);
                server->UnRegisterHandler(*handlers[c.unregisterPeer ? 1 - i : i]);
                reply << i + 1;
            });
        server->RegisterHandler(*handlers[i]);
    }
    std::optional<std::vector<int>> replies[2];
    std::thread first([&] { replies[0] = Call(VELK_WTEXT("mutual"), 1); });
    std::thread second([&] { replies[1] = Call(VELK_WTEXT("mutual"), c.secondId); });
    first.join();
    second.join();
    EXPECT_EQ(replies[0], (std::vector<int>{1}));
    EXPECT_EQ(replies[1], (std::vector<int>{c.secondId}));
    if (HasFailure()) {
        return; // the workers are stuck: server and handlers stay
    }
    // Unregistered each other: nobody is left. One handler twice: the other one answers as
    // the fallback.
    EXPECT_EQ(Call(VELK_WTEXT("mutual"), 1),
              c.unregisterPeer ? std::nullopt : std::optional(std::vector<int>{2}));
    server->UnRegisterHandler(*handlers[0]);
    server->UnRegisterHandler(*handlers[1]);
    delete server;
    delete handlers[0];
    delete handlers[1];
}

INSTANTIATE_TEST_SUITE_P(Table, IpcMutualUnRegister,
                         ::testing::Values(MutualCase{"OneHandlerTwice", 1, false},
                                           MutualCase{"EachTheOther", 2, true}),
                         [](const ::testing::TestParamInfo<MutualCase>& info) {
                             return info.param.label;
                         });

} // namespace
