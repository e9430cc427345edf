// Who may be at the other end of a pipe: a client writes no request to a pipe whose server runs
// as another user (a pipe created first under a known name), and a server serves no client of
// another user. Everything here runs as one user, so the library's test seam makes this
// process's own user count as "another" one.
#include "VELK_IPC_TestSeams.h"
#include "ipc_test_util.h"

#include <thread>

using namespace ipc_test;

namespace {

// While it lives, peers must run as the Anonymous Logon SID, which no process here runs as.
class TrustSomeoneElse {
public:
    TrustSomeoneElse() : m_sid(WellKnownSid(WinAnonymousSid)) {
        velk::ipc::test_seams::TrustUserInstead(m_sid.data());
    }
    ~TrustSomeoneElse() { velk::ipc::test_seams::TrustUserInstead(nullptr); }
    TrustSomeoneElse(const TrustSomeoneElse&) = delete;
    TrustSomeoneElse& operator=(const TrustSomeoneElse&) = delete;

private:
    std::vector<unsigned char> m_sid;
};

using IpcIdentity = RuntimeDirTest;

// A fake server at `address` that takes one connection and tells what arrived on it; it
// answers a request with {1}.
struct Squatter {
    explicit Squatter(const std::string& address) : listener(address, 4) {
        thread = std::thread([this] {
            const int fd = listener.Accept(20000);
            connected = fd >= 0;
            const std::optional<std::vector<uint8_t>> frame = RawRecvFrame(fd, 3000);
            gotRequest = frame.has_value();
            if (gotRequest) {
                RawSend(fd, Frame(IntBytes({1})));
            }
            ClosedByPeer(fd, 3000);
            RawClose(fd);
        });
    }
    ~Squatter() { Join(); }
    void Join() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    RawListener listener;
    std::atomic<bool> connected{false};
    std::atomic<bool> gotRequest{false};
    std::thread thread;
};

TEST_F(IpcIdentity, ClientWritesNothingToAServerOfAnotherUser) {
    {
        Squatter squatter(SocketPath("squatted"));
        ASSERT_TRUE(squatter.listener.Ok());
        {
            TrustSomeoneElse other;
            EXPECT_EQ(Call(VELK_WTEXT("squatted"), 1, {42}), std::nullopt);
        }
        squatter.Join();
        EXPECT_TRUE(squatter.connected) << "the client did not even open the pipe";
        EXPECT_FALSE(squatter.gotRequest) << "the request went to a server of another user";
    }
    // The same server of this user gets the request: only the identity kept it out before.
    Squatter trusted(SocketPath("squatted"));
    ASSERT_TRUE(trusted.listener.Ok());
    EXPECT_EQ(Call(VELK_WTEXT("squatted"), 1, {42}), (std::vector<int>{1}));
}

TEST_F(IpcIdentity, ServerServesNoClientOfAnotherUser) {
    LogCapture log;
    CRPCServerHelper server(CComponentID(VELK_WTEXT("guarded")), 1, Param());
    TestHandler handler({1}, ReplyWith(5));
    server.RegisterHandler(handler);
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    {
        TrustSomeoneElse other;
        const int fd = RawConnect(SocketPath("guarded"));
        ASSERT_GE(fd, 0);
        RawSend(fd, Frame(Bytes(request)));
        EXPECT_EQ(RawRecvFrame(fd, 5000), std::nullopt) << "a client of another user was served";
        EXPECT_TRUE(ClosedByPeer(fd));
        RawClose(fd);
    }
    EXPECT_EQ(handler.calls, 0);
    EXPECT_TRUE(log.Has("refused a peer")) << "the refused peer is logged";
    EXPECT_EQ(Call(VELK_WTEXT("guarded"), 1), (std::vector<int>{5}))
        << "the server still serves its user";
    server.UnRegisterHandler(handler);
}

} // namespace
