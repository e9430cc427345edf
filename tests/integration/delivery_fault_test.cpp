// Delivery when the master fails: killed while it answers, restarted, or silent past the
// client's time-out. The master simulator serves in a process of its own.
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_Delivery.h"
#include "messaging/VELK_MainMsg.h"

#include <MasterSimulator.h>
#include <RequestRecord.h>
#include <TestSystem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velk_test::MasterSimulator;

// The client's time-out in these tests: short, so that a call that waits for it shows.
constexpr uint32_t kTimeoutMs = 3000;
// What a call may take beyond kTimeoutMs on a loaded machine (or under Wine).
constexpr std::chrono::milliseconds kSlack{3000};
// A delay no call waits out: the call returns by the simulator's death or its own time-out.
constexpr char kForever[] = "delay 120000";

// Sets the client's time-out for one test.
class ClientTimeout {
public:
    explicit ClientTimeout(uint32_t ms) {
        if (const char* old = std::getenv("VELK_RPC_TIMEOUT_MS")) {
            m_old = old;
        }
        velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", std::to_string(ms).c_str());
    }
    ~ClientTimeout() {
        if (m_old) {
            velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", m_old->c_str());
        } else {
            velk_test::UnsetEnv("VELK_RPC_TIMEOUT_MS");
        }
    }
    ClientTimeout(const ClientTimeout&) = delete;
    ClientTimeout& operator=(const ClientTimeout&) = delete;

private:
    std::optional<std::string> m_old;
};

// A request with an empty body.
class TestRequest {
public:
    TestRequest() {
        velk_test::WriteRequest("fault-test", VELK_DataHandleWrapper(0x10005u), m_record);
    }
    const VELK_DataHandleWrapper& Record() const { return m_record; }

private:
    VELK_DataHandleWrapper m_record{velk_client::kRecordRequest};
};

struct Call {
    uint32_t result = 0;
    Clock::duration took{};
};

// SendRequestWithData on a thread of its own.
std::future<Call> CallAsync(int32_t id) {
    return std::async(std::launch::async, [id] {
        const TestRequest request;
        VELK_DataHandleWrapper reply;
        const auto start = Clock::now();
        Call call;
        call.result = velk_client::SendRequestWithData(id, request.Record(), reply, nullptr);
        call.took = Clock::now() - start;
        return call;
    });
}

// The call's outcome; a test failure when it does not come within the time-out and slack.
// (The future's end is bounded anyway: the client gives up at its own time-out.)
std::optional<Call> Await(std::future<Call>& call) {
    if (call.wait_for(std::chrono::milliseconds(kTimeoutMs) + kSlack) !=
        std::future_status::ready) {
        ADD_FAILURE() << "the call did not return within the client's time-out";
        return std::nullopt;
    }
    return call.get();
}

std::vector<uint32_t> RequestIds(const MasterSimulator& simulator) {
    std::vector<uint32_t> ids;
    for (const auto& record : simulator.Records()) {
        ids.push_back(record.Number("request_id"));
    }
    return ids;
}

struct KillCase {
    const char* name;
    std::optional<uint32_t> status; // the status record the dead master left for this process
    uint32_t expected;
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class MasterKilled : public testing::TestWithParam<KillCase> {};

TEST_P(MasterKilled, CallInFlightFailsAndARestartedMasterServesTheNextOnce) {
    const KillCase& c = GetParam();
    const ClientTimeout timeout(kTimeoutMs);
    std::string script = std::string("on 0x7100 delay 100 reply result 1\n"
                                     "on 0x7101 ") +
                         kForever + " reply result 2\n";
    if (c.status) {
        script += "status " + std::to_string(velk_test::ProcessId()) + " " +
                  std::to_string(*c.status) + "\n";
    }
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(script));

    // A connection of this thread, and two calls at once that leave two in the client's pool:
    // all of them dead once the master is.
    const TestRequest request;
    EXPECT_EQ(velk_client::SendRequest(0x7100, request.Record(), nullptr), 1u);
    {
        auto first = CallAsync(0x7100);
        auto second = CallAsync(0x7100);
        for (auto* call : {&first, &second}) {
            const std::optional<Call> done = Await(*call);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->result, 1u);
        }
    }
    // One takes a call that the master never finishes: it dies while the call waits.
    auto inFlight = CallAsync(0x7101);
    ASSERT_TRUE(simulator.WaitForRecords(4)) << simulator.Log();
    simulator.Kill();
    const std::optional<Call> failed = Await(inFlight);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, c.expected);
    EXPECT_LT(failed->took, std::chrono::milliseconds(kTimeoutMs) + kSlack);

    // The restarted master gets the next call, once, whatever the pool still held.
    ASSERT_TRUE(simulator.Start("on 0x7102 reply result 3\n"));
    VELK_DataHandleWrapper reply;
    EXPECT_EQ(velk_client::SendRequestWithData(0x7102, request.Record(), reply, nullptr), 3u);
    EXPECT_EQ(velk_client::SendRequest(0x7102, request.Record(), nullptr), 3u);
    EXPECT_EQ(RequestIds(simulator), (std::vector<uint32_t>{0x7102, 0x7102})) << simulator.Log();
}

INSTANTIATE_TEST_SUITE_P(Status, MasterKilled,
                         testing::Values(KillCase{"withoutStatus", {}, 0xE0FF0009},
                                         KillCase{"withStatus", 0xE0FF0017, 0xE0FF0017}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MasterSilent, CallEndsAtTheTimeOutAndTheMasterServesOn) {
    const ClientTimeout timeout(kTimeoutMs);
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(std::string("on 0x7103 ") + kForever + " reply result 1\n"));
    auto call = CallAsync(0x7103);
    const std::optional<Call> done = Await(call);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result, 0xE0FF0009u);
    EXPECT_GE(done->took, std::chrono::milliseconds(kTimeoutMs - kTimeoutMs / 10))
        << "the call waited for its time-out";

    const TestRequest request;
    EXPECT_EQ(velk_client::SendRequest(0x7104, request.Record(), nullptr), 0x20FF0000u);
    EXPECT_EQ(RequestIds(simulator), (std::vector<uint32_t>{0x7103, 0x7104})) << simulator.Log();
    // A stop ends the delay it is still waiting out.
    EXPECT_EQ(simulator.Stop(), std::optional<int>(0));
}

TEST(MasterCrash, ScriptedCrashEndsTheMasterWithoutAReply) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start("on 0x7105 crash\n"));
    const TestRequest request;
    EXPECT_EQ(velk_client::SendRequest(0x7105, request.Record(), nullptr), 0xE0FF0009u);
    ASSERT_TRUE(simulator.WaitForRecords(1));
    EXPECT_EQ(simulator.Records()[0].Text("answer"), "crash");
    EXPECT_EQ(simulator.WaitExit(velk_test::kSimulatorStopBound), std::optional<int>(3));
}

} // namespace
