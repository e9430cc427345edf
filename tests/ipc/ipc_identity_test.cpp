// Who may be at the other end of a pipe: a client writes no request to a pipe whose owner or
// label is not the master's (a pipe created first under a known name), and a server serves no
// client whose token is not the master's. The master runs as LocalSystem, or as this user when
// VELK_MASTER_AS_USER=1 (the test preset sets it). Everything here runs as one user at one
// integrity level, so the library's test seams make this process's own user count as "another"
// one, or make every peer look as a real system would report one of another account or level.
#include "VELK_IPC_TestSeams.h"
#include "VELK_IPC_Win32.h"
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

// A fake server at `address` that takes one connection and tells what arrived on it; it
// answers a request with {1}.
struct Squatter {
    explicit Squatter(const std::string& address, const char* label = nullptr)
        : listener(address, 4, label) {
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

// While it lives, every peer looks like `sid` at `integrity`.
class PeersLookLike {
public:
    PeersLookLike(const std::vector<unsigned char>& sid, DWORD integrity) {
        velk::ipc::test_seams::ReportPeersAs(sid.data(), integrity);
    }
    ~PeersLookLike() { velk::ipc::test_seams::ReportPeersAs(nullptr, 0); }
    PeersLookLike(const PeersLookLike&) = delete;
    PeersLookLike& operator=(const PeersLookLike&) = delete;
};

using IpcIdentity = RuntimeDirTest;

std::vector<unsigned char> ThisUser() {
    return UserSidOf(GetCurrentProcess());
}

// Who is admitted as the master, for a process of this user at a given level.
struct AdmissionCase {
    const char* name;
    WELL_KNOWN_SID_TYPE peer; // WinNullSid: this process's own user
    DWORD peerLevel;
    DWORD ownLevel;
    bool masterAsUser;
    bool admitted;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) {
    *os << c.name;
}

class IpcAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(IpcAdmission, OnlyTheMastersAccountAtThisLevelOrAbove) {
    const AdmissionCase& c = GetParam();
    velk::ipc::detail::PeerIdentity peer{c.peer == WinNullSid ? ThisUser() : WellKnownSid(c.peer),
                                         c.peerLevel};
    const velk::ipc::detail::PeerIdentity self{ThisUser(), c.ownLevel};
    const char* refusal =
        velk::ipc::detail::PeerRefusal(peer, self, WellKnownSid(WinLocalSystemSid), c.masterAsUser);
    EXPECT_EQ(refusal == nullptr, c.admitted) << (refusal != nullptr ? refusal : "admitted");
}

constexpr DWORD kLow = SECURITY_MANDATORY_LOW_RID;
constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
constexpr DWORD kHigh = SECURITY_MANDATORY_HIGH_RID;
constexpr DWORD kSystem = SECURITY_MANDATORY_SYSTEM_RID;

INSTANTIATE_TEST_SUITE_P(
    Table, IpcAdmission,
    ::testing::Values(
        // The master as a service, for a standard and for an elevated host.
        AdmissionCase{"LocalSystemForAStandardHost", WinLocalSystemSid, kSystem, kMedium, false,
                      true},
        AdmissionCase{"LocalSystemForAnElevatedHost", WinLocalSystemSid, kSystem, kHigh, false,
                      true},
        // This user is the master only when the setting says so.
        AdmissionCase{"ThisUserWithoutTheSetting", WinNullSid, kMedium, kMedium, false, false},
        AdmissionCase{"ThisUserWithTheSetting", WinNullSid, kMedium, kMedium, true, true},
        // A sandboxed process keeps the user's SID but runs lower; so does a non-elevated
        // process against an elevated host.
        AdmissionCase{"ThisUserAtLowIntegrity", WinNullSid, kLow, kMedium, true, false},
        AdmissionCase{"ThisUserBelowAnElevatedHost", WinNullSid, kMedium, kHigh, true, false},
        AdmissionCase{"LocalSystemLabelledLow", WinLocalSystemSid, kLow, kMedium, false, false},
        // Other accounts never, whatever their level.
        AdmissionCase{"AnotherService", WinLocalServiceSid, kSystem, kMedium, true, false},
        AdmissionCase{"Anonymous", WinAnonymousSid, kSystem, kMedium, true, false}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

TEST(IpcAdmission, AnUnreadableIdentityIsRefused) {
    const velk::ipc::detail::PeerIdentity self{ThisUser(), kMedium};
    const std::vector<unsigned char> system = WellKnownSid(WinLocalSystemSid);
    EXPECT_NE(velk::ipc::detail::PeerRefusal({{}, kSystem}, self, system, true), nullptr);
    EXPECT_NE(velk::ipc::detail::PeerRefusal({system, kSystem}, {{}, kMedium}, system, true),
              nullptr)
        << "a process that cannot read its own user trusts nobody";
}

// A pipe of this process: a server end and a client end opened as the library's client opens
// one (identification only), with `bytes` written by the client and read by the server.
struct PipePair {
    explicit PipePair(const std::string& address, size_t bytes = 1) {
        server = CreateNamedPipeA(address.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                  kRawPipeBuffer, kRawPipeBuffer, 0, nullptr);
        client =
            CreateFileA(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        std::vector<char> data(bytes, 'x');
        DWORD moved = 0;
        if (bytes > 0 && client != INVALID_HANDLE_VALUE) {
            WriteFile(client, data.data(), DWORD(bytes), &moved, nullptr);
            ReadFile(server, data.data(), DWORD(bytes), &moved, nullptr);
        }
    }
    ~PipePair() {
        CloseHandle(client);
        CloseHandle(server);
    }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;
    bool Ok() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

TEST_F(IpcIdentity, ServerReadsTheUserOfTheClientsToken) {
    PipePair pipe(SocketPath("token"));
    ASSERT_TRUE(pipe.Ok());
    EXPECT_EQ(velk::ipc::detail::PipeClientRefusal(pipe.server), nullptr)
        << "this user's own client, with VELK_MASTER_AS_USER=1";
    {
        // The token read is this user's: with another user trusted instead, it is refused.
        TrustSomeoneElse other;
        const char* refusal = velk::ipc::detail::PipeClientRefusal(pipe.server);
        ASSERT_NE(refusal, nullptr);
        EXPECT_STREQ(refusal, "it runs as neither LocalSystem nor this user");
    }
    {
        ScopedEnv asService(velk::ipc::detail::kMasterAsUserSetting, nullptr);
        const char* refusal = velk::ipc::detail::PipeClientRefusal(pipe.server);
        ASSERT_NE(refusal, nullptr);
        EXPECT_STREQ(refusal, "it does not run as LocalSystem");
    }
    // The thread is itself again after each look.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_TOKEN));
}

TEST_F(IpcIdentity, ClientReadsTheOwnerAndLabelOfThePipe) {
    CRPCServerHelper server(CComponentID(VELK_WTEXT("labelled")), 1, Param());
    HANDLE pipe = CreateFileA(SocketPath("labelled").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(velk::ipc::detail::PipeServerRefusal(pipe), nullptr)
        << "the library's own pipe, owned by this user at this level";
    {
        TrustSomeoneElse other;
        EXPECT_STREQ(velk::ipc::detail::PipeServerRefusal(pipe),
                     "it runs as neither LocalSystem nor this user");
    }
    CloseHandle(pipe);
}

// What a squatter's pipe may look like; none of them gets a byte of the request.
struct SquatterCase {
    const char* name;
    const char* label;  // the SDDL of its label's level, null: this process's own
    bool asUserSetting; // VELK_MASTER_AS_USER=1 while the client calls
};

void PrintTo(const SquatterCase& c, std::ostream* os) {
    *os << c.name;
}

class IpcSquatter : public RuntimeDirTest, public ::testing::WithParamInterface<SquatterCase> {};

TEST_P(IpcSquatter, GetsNoRequest) {
    const SquatterCase& c = GetParam();
    ScopedEnv setting(velk::ipc::detail::kMasterAsUserSetting, c.asUserSetting ? "1" : nullptr);
    Squatter squatter(SocketPath("squatted"), c.label);
    ASSERT_TRUE(squatter.listener.Ok());
    LogCapture log;
    EXPECT_EQ(Call(VELK_WTEXT("squatted"), 1, {42}), std::nullopt);
    squatter.Join();
    EXPECT_TRUE(squatter.connected) << "the client did not even open the pipe";
    EXPECT_FALSE(squatter.gotRequest) << "the request went to a squatter";
    EXPECT_TRUE(log.Has("refused the server of"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcSquatter,
    ::testing::Values(
        // A process of this user while the master is a service: not LocalSystem.
        SquatterCase{"ThisUserWhileTheMasterIsAService", nullptr, false},
        // A sandboxed process of this user: its pipe carries its low label.
        SquatterCase{"ThisUserAtLowIntegrity", "LW", true}),
    [](const ::testing::TestParamInfo<SquatterCase>& info) { return info.param.name; });

// How a real system would report a connecting client; whether the server serves it.
struct ClientCase {
    const char* name;
    WELL_KNOWN_SID_TYPE user; // WinNullSid: this process's own user
    DWORD level;              // 0: this process's own
    bool asUserSetting;
    bool served;
};

void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class IpcClientToken : public RuntimeDirTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(IpcClientToken, ServedOnlyWhenItIsTheMaster) {
    const ClientCase& c = GetParam();
    LogCapture log;
    CRPCServerHelper server(CComponentID(VELK_WTEXT("judged")), 1, Param());
    TestHandler handler({1}, ReplyWith(5));
    server.RegisterHandler(handler);
    CIPCMsgBuffer request;
    MakeRequest(request, 1);
    std::optional<std::vector<uint8_t>> reply;
    {
        // A client without the library: only the server's check judges here.
        ScopedEnv setting(velk::ipc::detail::kMasterAsUserSetting, c.asUserSetting ? "1" : nullptr);
        PeersLookLike seen(c.user == WinNullSid ? ThisUser() : WellKnownSid(c.user),
                           c.level != 0 ? c.level : OwnIntegrity());
        const int fd = RawConnect(SocketPath("judged"));
        ASSERT_GE(fd, 0);
        RawSend(fd, Frame(Bytes(request)));
        reply = RawRecvFrame(fd, 5000);
        RawClose(fd);
    }
    EXPECT_EQ(reply.has_value(), c.served);
    EXPECT_EQ(handler.calls, c.served ? 1 : 0);
    EXPECT_EQ(log.Has("refused a peer"), !c.served);
    server.UnRegisterHandler(handler);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpcClientToken,
    ::testing::Values(
        ClientCase{"LocalSystem", WinLocalSystemSid, SECURITY_MANDATORY_SYSTEM_RID, false, true},
        ClientCase{"ThisUserWithTheSetting", WinNullSid, 0, true, true},
        ClientCase{"ThisUserWithoutTheSetting", WinNullSid, 0, false, false},
        ClientCase{"ThisUserAtLowIntegrity", WinNullSid, SECURITY_MANDATORY_LOW_RID, true, false},
        ClientCase{"AnotherService", WinLocalServiceSid, SECURITY_MANDATORY_SYSTEM_RID, true,
                   false}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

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
