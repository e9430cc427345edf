// Command execution through the master simulator: the command record as it arrives, the
// immediate reply, tracking IDs that are in use or whose command failed, a client that is
// ending, requests that travel while other threads use the tables, and many host threads.
#include "ClientSimTest.h"

#include "client_manager/VELK_Client_TestSeams.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using client_sim_test::ClientSimTest;
using velk_client::TrackingInfo;

constexpr uint32_t kReportId = 0x10100;

// Its address matters more than its body: a non-null callback makes ExecuteCommand track the
// command, while nullptr leaves the tables out of it.
uint32_t Callback(const char*, CommandResult*, CommandResult*) {
    return VELK_RESULT_OK;
}

class Commands : public ClientSimTest {
protected:
    // Registers a product and makes a context of it from the master.
    void MakeContext() {
        const RegistrationInfo registration = Register();
        // A fatal assertion in a helper leaves only the helper, so after a failure here the test
        // body still goes on.
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_CreateContext(&registration, &context_));
    }
    CommandRecord Command(uint32_t commandId) {
        CommandRecord command;
        // Fields not set below, pParameters among them, stay zero; only the first test fills the
        // parameters in afterwards.
        std::memset(&command, 0, sizeof command);
        command.context = context_;
        command.uiCommandID = commandId;
        // A negative option shows that the sign survives: it must appear as int32 -2 in the body
        // sent and come back as -2 in the report.
        command.iCommandOption = -2;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(VELK_RESULT_OK,
                  VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID));
        // Stays in this process: the exact body compared in the first test has no item for it.
        command.pUserData = 0xFEEDFACECAFEBEEFull;
        return command;
    }
    // Looks the ID up under the tracking lock through access_, so it works only after StartBoth.
    bool Tracked(const char* trackingId) {
        TrackingInfo info;
        return access_->Tracking(trackingId, info);
    }

    // Its clientSessionKey is also the key of the client's entry in the wait table. The threads of
    // the last test only read it, so it needs no lock.
    ClientContext context_{};
};

TEST_F(Commands, ImmediateReplyAndTheRecordSent) {
    // The result ends in 5, unlike the plain success 0x20ff0000 used further down, so a library
    // that returned a fixed success code would fail here.
    StartBoth("command 0x3001 report 0x10100 reply result 0x20ff0005\n");
    MakeContext();
    CommandRecord command = Command(0x3001);
    VELK_CLI_CreateDataHandle(0x10200, &command.pParameters);
    VELK_Msg_PutUInt32(command.pParameters, 0x30001, 9);
    CommandResult reply;
    std::memset(&reply, 0, sizeof reply);
    // Differs from the command's pUserData; that 77 is still there afterwards shows that the call
    // neither clears this field nor copies the command's value into it.
    reply.pUserData = 77;

    // A master's result with the top bit clear comes back as it is.
    ASSERT_EQ(0x20FF0005u, VELK_CLI_ExecuteCommand(&command, nullptr, &reply));
    EXPECT_STREQ(command.szTrackingID, reply.szTrackingID);
    EXPECT_EQ(0x20FF0005, reply.iResultCode);
    EXPECT_EQ(static_cast<int32_t>(kReportId), reply.iReportID);
    EXPECT_EQ(77u, reply.pUserData);
    uint32_t reportedId = 0;
    int32_t reportedOption = 0;
    VELK_Msg_GetUInt32At(reply.pReport, 0x2012C, 0, &reportedId);
    VELK_Msg_GetInt32At(reply.pReport, 0x2012D, 0, &reportedOption);
    EXPECT_EQ(0x3001u, reportedId);
    EXPECT_EQ(-2, reportedOption);
    // The report handle passes to the caller with the reply, which has to destroy it.
    EXPECT_EQ(VELK_MSG_OK, VELK_CLI_DestroyDataHandle(&reply.pReport));
    // The parameters stay the host's.
    EXPECT_EQ(VELK_MSG_OK, VELK_CLI_DestroyDataHandle(&command.pParameters));

    const auto requests = RequestsOf(0x3001);
    // Fatal, because the lines below index requests[0].
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(Manager().RPCName(), requests[0].Text("sender"));
    EXPECT_EQ(0x10005u, requests[0].Number("body_id"));
    const std::string body = requests[0].Text("body");
    const std::string reg = context_.registration.registrationKey;
    const std::string client = context_.registration.clientSessionKey;
    // Comparing the whole text also catches extra items: the localValue1, localValue2 and
    // localText set by SampleProduct must not appear. The ID 0x207d3 occurs twice and is told
    // apart by nesting: inside 0x1000a it is the context key, at the top level the tracking ID.
    EXPECT_EQ("record 0x10005 {\n"
              "  0x1000a record {\n"
              "    0x207d3 string \"" +
                  std::string(context_.contextKey) +
                  "\"\n"
                  "    0x10002 record {\n"
                  "      0x2076d string \"" +
                  reg +
                  "\"\n"
                  "      0x2076e string \"" +
                  client +
                  "\"\n"
                  "      0x10001 record {\n"
                  "        0x20641 uint32 18193 (0x4711)\n"
                  "        0x20640 wstring \"Sample product\"\n"
                  "        0x10003 record {\n"
                  "          0x20899 uint32 7 (0x7)\n"
                  "          0x2089a uint32 7 (0x7)\n"
                  "          0x2089b uint32 1105 (0x451)\n"
                  "        }\n"
                  "      }\n"
                  "    }\n"
                  "  }\n"
                  "  0x207d3 string \"" +
                  std::string(command.szTrackingID) +
                  "\"\n"
                  "  0x2012c uint32 12289 (0x3001)\n"
                  "  0x2012d int32 -2\n"
                  "  0x10200 record {\n"
                  "    0x30001 uint32 9 (0x9)\n"
                  "  }\n"
                  "}\n",
              body);
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::ExecuteCommand, 0"));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::ExecuteCommand, 0x20ff0005"));
}

TEST_F(Commands, OneTrackingIdAtATime) {
    StartBoth();
    MakeContext();
    CommandRecord command = Command(0x3002);
    CommandResult reply{};
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, &Callback, &reply));
    EXPECT_TRUE(Tracked(command.szTrackingID)); // results may still come

    CommandResult second = client_test::Filled<CommandResult>();
    EXPECT_EQ(VELK_RESULT_TRACKING_IN_USE, VELK_CLI_ExecuteCommand(&command, &Callback, &second));
    // Still one request: the second call was turned down before anything was sent.
    EXPECT_EQ(1u, RequestsOf(0x3002).size());
    EXPECT_TRUE(client_test::Untouched(second));

    // Destroyed, the ID is free again; a second destruction finds nothing.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(command.szTrackingID));
    EXPECT_FALSE(Tracked(command.szTrackingID));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(command.szTrackingID));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, &Callback, &reply));
    EXPECT_EQ(2u, RequestsOf(0x3002).size());
}

// One way for a command to fail: answer is the rest of the simulator's script line after the
// command ID, and result is what ExecuteCommand must return. The name also becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct FailureCase {
    const char* name;
    const char* answer;
    uint32_t result;
    // Test output names the case, not its bytes.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Adds only the parameter interface, since Commands already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class FailedCommand : public Commands, public testing::WithParamInterface<FailureCase> {};

// Whatever way a tracked command fails, its entry goes and the ID can be used again at once.
TEST_P(FailedCommand, LeavesNoEntry) {
    StartBoth(std::string("command 0x3003 ") + GetParam().answer + "\n");
    MakeContext();
    CommandRecord command = Command(0x3003);
    // The second round reuses the same tracking ID; an entry left over from the first would give
    // VELK_RESULT_TRACKING_IN_USE instead of the expected result.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CommandResult reply = client_test::Filled<CommandResult>();
        EXPECT_EQ(GetParam().result, VELK_CLI_ExecuteCommand(&command, &Callback, &reply));
        EXPECT_TRUE(client_test::Untouched(reply));
        EXPECT_FALSE(Tracked(command.szTrackingID));
        velk_client::ClientWaitInfo client;
        // The client's own entry outlives the failure; only the tracking ID is taken out of its
        // set.
        ASSERT_TRUE(access_->Client(context_.registration.clientSessionKey, client));
        EXPECT_TRUE(client.setTrackingID.empty());
    }
    EXPECT_EQ(2u, RequestsOf(0x3003).size());
}

// A refusal code arrives in the low bits, 0x44 giving 0xE0230044, and a failure result from the
// master passes unchanged. A reply without a result item and an unreadable reply get codes of
// their own.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedCommand,
    testing::Values(FailureCase{"refused", "refuse 0x44", 0xE0230044u},
                    FailureCase{"failureResult", "reply result 0xe0ff0017", 0xE0FF0017u},
                    FailureCase{"noResultItem", "reply", 0xE0FF0001u},
                    FailureCase{"noReply", "malformed", 0xE0FF0009u}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Commands, ClientWhoseWaitRunsTakesNoCommand) {
    StartBoth();
    MakeContext();
    std::unique_ptr<velk::os::ManualResetEvent> event = velk::os::ManualResetEvent::Create();
    ASSERT_NE(nullptr, event);
    // A non-null wait event is what marks the client as ending.
    access_->SetWaitEvent(context_.registration.clientSessionKey, event.get());
    CommandRecord command = Command(0x3004);
    CommandResult reply{};
    EXPECT_EQ(VELK_RESULT_CLIENT_ENDING, VELK_CLI_ExecuteCommand(&command, &Callback, &reply));
    EXPECT_TRUE(RequestsOf(0x3004).empty());
    EXPECT_FALSE(Tracked(command.szTrackingID));
    // Without a callback nothing is tracked, so nothing stops the command.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, nullptr, &reply));
    EXPECT_EQ(1u, RequestsOf(0x3004).size());
    // The table holds a bare pointer to an event that dies with this test body, before TearDown
    // shuts the library down, so it must be cleared here.
    access_->SetWaitEvent(context_.registration.clientSessionKey, nullptr);
}

// While one command waits for a slow master, other threads make, find and destroy entries in
// both tables: no lock is held while a request travels.
TEST_F(Commands, NoLockHeldWhileARequestTravels) {
    StartBoth("command 0x3005 delay 3000 reply result 0x20ff0000\n");
    MakeContext();
    CommandRecord slow = Command(0x3005);
    std::atomic<bool> slowDone{false};
    std::thread traveller([&] {
        CommandResult reply{};
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&slow, &Callback, &reply));
        slowDone = true;
    });
    // Makes sure the slow command has reached the simulator before the quick one starts; otherwise
    // the two might not overlap.
    ASSERT_TRUE(sim_.WaitForRecords(3)); // registration, context, the slow command
    ASSERT_EQ(1u, RequestsOf(0x3005).size());

    CommandRecord quick = Command(0x3006);
    CommandResult reply{};
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&quick, &Callback, &reply));
    // The slow command has no reply yet, so its entry must have been made before the answer came.
    EXPECT_TRUE(Tracked(slow.szTrackingID));
    velk_client::ClientWaitInfo client;
    EXPECT_TRUE(access_->Client(context_.registration.clientSessionKey, client));
    // Both commands use the same context, so their IDs share one client's set.
    EXPECT_EQ(2u, client.setTrackingID.size());
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(quick.szTrackingID));
    // Has to come before the join, after which the flag is set in any case.
    EXPECT_FALSE(slowDone.load()) << "the tables waited for the slow request";
    traveller.join();
    EXPECT_TRUE(slowDone.load());
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(slow.szTrackingID));
}

// Host threads running the same commands at once: each gets its own reply, every entry made
// goes with its destruction, and the master received every command once.
TEST_F(Commands, SixteenHostThreadsAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    StartBoth("command 0x3007 report 0x10100 reply result 0x20ff0000\n");
    MakeContext();
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            // Holds the threads until all sixteen run, so that their calls really overlap.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                CommandRecord command = Command(0x3007);
                CommandResult reply{};
                // Even rounds are tracked, 10 of 20 per thread, so 160 tracked and 160 untracked
                // commands mix.
                const bool tracked = i % 2 == 0;
                const uint32_t result =
                    VELK_CLI_ExecuteCommand(&command, tracked ? &Callback : nullptr, &reply);
                failures += result != VELK_RESULT_OK;
                failures += std::strcmp(command.szTrackingID, reply.szTrackingID) != 0;
                char reported[VELK_KEY_SIZE] = {};
                uint32_t length = 0;
                // The report carries the command's tracking ID, so a reply handed to the wrong
                // thread shows up as a mismatch. If the read fails, the zeroed buffer compares as
                // an empty text and counts as a failure too.
                VELK_Msg_GetStringAt(reply.pReport, 0x207D3, 0, reported, sizeof reported, &length);
                failures += std::strcmp(command.szTrackingID, reported) != 0;
                VELK_CLI_DestroyDataHandle(&reply.pReport);
                if (tracked) {
                    failures += VELK_CLI_DestroyTrackingID(command.szTrackingID) != VELK_RESULT_OK;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, access_->TrackingCount());
    velk_client::ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(context_.registration.clientSessionKey, client));
    EXPECT_TRUE(client.setTrackingID.empty());
    // 16 threads times 20 rounds make 320 requests; a lost or repeated send would change the
    // count.
    EXPECT_EQ(static_cast<size_t>(kThreads * kRounds), RequestsOf(0x3007).size());
}

struct ParametersCase {
    const char* name;
    bool tracked;
    friend void PrintTo(const ParametersCase& c, std::ostream* os) { *os << c.name; }
};

class DeadParameters : public Commands, public testing::WithParamInterface<ParametersCase> {};

// Parameters that the message-buffer library refuses are not dropped in silence: the command
// is refused with the library's code, nothing goes to the master and no entry stays.
TEST_P(DeadParameters, RefuseTheCommand) {
    StartBoth("command 0x3008 reply result 0x20ff0000\n");
    MakeContext();
    VELK_DataHandle destroyed{};
    ASSERT_EQ(VELK_MSG_OK, VELK_CLI_CreateDataHandle(0x10200, &destroyed));
    const VELK_DataHandle copy = destroyed;
    ASSERT_EQ(VELK_MSG_OK, VELK_CLI_DestroyDataHandle(&destroyed));
    const VELK_DataHandle madeUp{{0x1234, 0x5678}};
    CommandCallbackFn callback = GetParam().tracked ? &Callback : nullptr;
    for (const VELK_DataHandle& dead : {copy, madeUp}) {
        CommandRecord command = Command(0x3008);
        command.pParameters = dead;
        CommandResult reply = client_test::Filled<CommandResult>();
        EXPECT_EQ(static_cast<uint32_t>(VELK_MSG_E_HANDLE),
                  VELK_CLI_ExecuteCommand(&command, callback, &reply));
        EXPECT_TRUE(client_test::Untouched(reply));
        EXPECT_FALSE(Tracked(command.szTrackingID));
    }
    EXPECT_TRUE(RequestsOf(0x3008).empty());

    // A zero-filled handle is a command without parameters.
    CommandRecord command = Command(0x3008);
    CommandResult reply{};
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, callback, &reply));
    VELK_CLI_DestroyDataHandle(&reply.pReport);
    const auto requests = RequestsOf(0x3008);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(std::string::npos, requests[0].Text("body").find("0x10200"));
    EXPECT_EQ(GetParam().tracked, Tracked(command.szTrackingID));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DeadParameters,
                         testing::Values(ParametersCase{"tracked", true},
                                         ParametersCase{"untracked", false}),
                         [](const testing::TestParamInfo<ParametersCase>& info) {
                             return std::string(info.param.name);
                         });

// Out of memory while the request of a tracked command is built: the export reports the
// failure, and the entry goes as on a failed delivery, so the ID can be used again at once.
TEST_F(Commands, RunningOutOfMemoryWhileBuildingLeavesNoEntry) {
    StartBoth("command 0x3009 reply result 0x20ff0000\n");
    MakeContext();
    CommandRecord command = Command(0x3009);
    CommandResult reply = client_test::Filled<CommandResult>();
    velk_client::test_seams::g_bFailCommandAllocation = true;
    const uint32_t failed = VELK_CLI_ExecuteCommand(&command, &Callback, &reply);
    velk_client::test_seams::g_bFailCommandAllocation = false;
    EXPECT_EQ(VELK_RESULT_GENERAL_FAILURE, failed);
    EXPECT_TRUE(client_test::Untouched(reply));
    EXPECT_FALSE(Tracked(command.szTrackingID));
    velk_client::ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(context_.registration.clientSessionKey, client));
    EXPECT_TRUE(client.setTrackingID.empty());
    EXPECT_TRUE(RequestsOf(0x3009).empty());

    CommandResult second{};
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, &Callback, &second));
    VELK_CLI_DestroyDataHandle(&second.pReport);
    EXPECT_EQ(1u, RequestsOf(0x3009).size());
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(command.szTrackingID));
}

} // namespace
