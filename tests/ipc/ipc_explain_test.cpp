// A call that fails says why in one log line, once a second per cause at most, and a setting
// that cannot be read is reported with what is used instead. The limit is the process's: each
// case expects a process of its own, as CTest runs them.
#include "ipc_test_util.h"

using namespace ipc_test;
using namespace std::chrono_literals;

namespace {

using IpcExplain = RuntimeDirTest;

// What stands at the endpoint while the call fails, and the line that must say why.
struct CauseCase {
    const char* label;
    const char* expected; // part of the one line
    // Sets up the endpoint "target" at its socket path; what it returns lives until the call
    // has failed.
    std::function<std::shared_ptr<void>(const std::string& path)> arrange;
    const char* timeoutMs = nullptr; // VELK_RPC_TIMEOUT_MS for the call, when not the test's
};

void PrintTo(const CauseCase& c, std::ostream* out) {
    *out << c.label;
}

class IpcCallFailure : public IpcExplain, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(IpcCallFailure, OneLineSaysWhy) {
    const CauseCase& c = GetParam();
    const std::string path = SocketPath("target");
    if (c.timeoutMs != nullptr) {
        SetTimeoutMs(c.timeoutMs);
    }
    const std::shared_ptr<void> standing = c.arrange(path);
    LogCapture log;
    EXPECT_EQ(Call(VELK_WTEXT("target"), 1), std::nullopt);
    const std::vector<std::string> lines = log.LinesNaming(path);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("3 VELK_IPC ", 0), 0u) << "the module's warning level: " << lines[0];
}

// A server that reads each request and answers with `reply`'s bytes, then closes.
class AnsweringRaw {
public:
    AnsweringRaw(const std::string& path, std::vector<uint8_t> reply)
        : m_listener(path, 8), m_thread([this, reply] {
              const int fd = m_listener.Accept(10000);
              if (fd >= 0) {
                  RawRecvFrame(fd, 10000);
                  RawSend(fd, reply);
                  RawClose(fd);
              }
          }) {}
    ~AnsweringRaw() { m_thread.join(); }

private:
    RawListener m_listener;
    std::thread m_thread;
};

INSTANTIATE_TEST_SUITE_P(
    Causes, IpcCallFailure,
    ::testing::Values(CauseCase{"NoEndpoint", "no endpoint ",
                                [](const std::string&) { return std::shared_ptr<void>(); }},
                      CauseCase{"TimedOut", "timed out after 300 ms waiting for the reply",
                                [](const std::string& path) {
                                    // Listens, never accepts: the connect and the send succeed, no
                                    // reply comes.
                                    return std::static_pointer_cast<void>(
                                        std::make_shared<RawListener>(path, 8));
                                },
                                "300"},
                      CauseCase{"RefusedPeer", "refused this process",
                                [](const std::string& path) {
                                    // A real server, whose limit on one peer's connections this
                                    // process has reached with raw ones: the client's connection is
                                    // refused and closed.
                                    struct Held {
                                        CRPCServerHelper server;
                                        TestHandler handler{{1}, ReplyWith(1)};
                                        std::vector<int> fds;
                                        explicit Held(const VELK_WCHAR* n)
                                            : server(CComponentID(n), 2, Param()) {
                                            server.RegisterHandler(handler);
                                        }
                                        ~Held() {
                                            for (const int fd : fds) {
                                                RawClose(fd);
                                            }
                                            server.UnRegisterHandler(handler);
                                        }
                                    };
                                    auto held = std::make_shared<Held>(VELK_WTEXT("target"));
                                    for (unsigned i = 0; i < velk::ipc::kMaxConnectionsPerPeer;
                                         ++i) {
                                        held->fds.push_back(RawConnect(path));
                                    }
                                    // Every one answered, so every one was admitted: workers
                                    // accept side by side, so a later connection's answer says
                                    // nothing of an earlier one's admission.
                                    CIPCMsgBuffer request;
                                    MakeRequest(request, 1);
                                    for (const int fd : held->fds) {
                                        EXPECT_TRUE(RawSend(fd, Frame(Bytes(request))));
                                    }
                                    for (const int fd : held->fds) {
                                        EXPECT_TRUE(RawRecvFrame(fd, 10000).has_value());
                                    }
                                    return std::static_pointer_cast<void>(held);
                                }},
                      CauseCase{"CutShort", "was cut short",
                                [](const std::string& path) {
                                    // Announces 100 bytes, sends 3 and closes.
                                    std::vector<uint8_t> reply = {100, 0, 0, 0, 1, 2, 3};
                                    return std::static_pointer_cast<void>(
                                        std::make_shared<AnsweringRaw>(path, reply));
                                }},
                      CauseCase{"Oversized", "more than a frame may hold",
                                [](const std::string& path) {
                                    std::vector<uint8_t> reply = {0xff, 0xff, 0xff, 0x7f};
                                    return std::static_pointer_cast<void>(
                                        std::make_shared<AnsweringRaw>(path, reply));
                                }}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.label; });

TEST_F(IpcExplain, ABurstOfFailuresGivesOneLineASecond) {
    LogCapture log;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Call(VELK_WTEXT("missing"), 1), std::nullopt);
    }
    EXPECT_EQ(log.Count("no endpoint "), 1);
    // The limit is a window, not a "once": a failure after it is reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Call(VELK_WTEXT("missing"), 1), std::nullopt);
    EXPECT_EQ(log.Count("no endpoint "), 2);
}

struct SettingCase {
    const char* label;
    const char* value;
};

void PrintTo(const SettingCase& c, std::ostream* out) {
    *out << c.label;
}

class IpcUnreadableTimeout : public IpcExplain,
                             public ::testing::WithParamInterface<SettingCase> {};

TEST_P(IpcUnreadableTimeout, IsReportedOnceWithTheDefaultUsed) {
    LogCapture log;
    SetTimeoutMs(GetParam().value);
    for (int i = 0; i < 3; ++i) {
        CRPCClientHelper helper(CComponentID(VELK_WTEXT("any")), nullptr);
    }
    const std::string expected =
        std::string("VELK_RPC_TIMEOUT_MS=\"") + GetParam().value + "\" cannot be read";
    EXPECT_EQ(log.Count(expected), 1) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.Count("60000 is used instead"), 1);
    // Another unreadable value is news again; a good one says nothing.
    SetTimeoutMs("-1");
    CRPCClientHelper other(CComponentID(VELK_WTEXT("any")), nullptr);
    EXPECT_EQ(log.Count("VELK_RPC_TIMEOUT_MS=\"-1\""), 1);
    SetTimeoutMs("250");
    log.lines.clear();
    CRPCClientHelper good(CComponentID(VELK_WTEXT("any")), nullptr);
    EXPECT_TRUE(log.lines.empty()) << ::testing::PrintToString(log.lines);
}

INSTANTIATE_TEST_SUITE_P(Values, IpcUnreadableTimeout,
                         ::testing::Values(SettingCase{"Zero", "0"}, SettingCase{"Negative", "-5"},
                                           SettingCase{"NotANumber", "abc"},
                                           SettingCase{"TooLarge", "99999999999"},
                                           SettingCase{"Trailing", "100ms"}),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                             return info.param.label;
                         });

} // namespace
