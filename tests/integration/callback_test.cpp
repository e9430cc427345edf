// The master calls back, process to process: the master simulator sends command results and
// events to the callback endpoint of the client library in this process, and records what
// the library answered.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <MasterSimulator.h>
#include <SimulatorControl.h>
#include <TestSystem.h>

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include "ClientTestSupport.h"
#include "LogCapture.h"
#include "ManagerTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using velk_test::Gate;
using velk_test::MasterSimulator;
using velk_test::SimulatorRecord;

// Execute, VELK_CLI_SendEvent and the event acknowledgement are checked against this code, while
// registration and wait calls are checked against VELK_RESULT_OK.
constexpr uint32_t kResultsOk = 0x20FF0000;
// RecordEvent writes event IDs in decimal, so 0x100 appears as 256 in the expected strings and
// 0xFF002 as 1044482.
constexpr uint32_t kEventA = 0x100;
constexpr uint32_t kReset = 0xFF002;

// Usable only between VELK_CLI_Init and VELK_CLI_UnInit, because it dereferences the global
// manager pointer.
std::string Endpoint() {
    return g_pClientManager.load()->RPCName();
}

ClientContext MakeContext(const char* contextKey, const char* sessionKey = "session-1") {
    ClientContext context{};
    // strncpy adds no terminator when the key fills the count; the last byte then stays zero
    // because the struct was zeroed. Longer keys are cut.
    strncpy(context.contextKey, contextKey, VELK_KEY_SIZE - 1);
    strncpy(context.registration.clientSessionKey, sessionKey, VELK_KEY_SIZE - 1);
    return context;
}

using velk_test::SimulatorControl;

// The simulator's record lines of one kind of delivery ("result", "event", "empty").
std::vector<SimulatorRecord> Deliveries(const MasterSimulator& sim, const std::string& kind) {
    std::vector<SimulatorRecord> out;
    for (const SimulatorRecord& r : sim.Records()) {
        // Records() mixes requests with deliveries, hence the check for the field first. The
        // copies keep the order of Records(), on which tests that index the result rely.
        if (r.Has("delivery") && r.Text("delivery") == kind) {
            out.push_back(r);
        }
    }
    return out;
}

// `n` is the total of that kind so far, not the number of new ones: successive waits in one test
// pass 1, 2, 3.
bool WaitForDeliveries(const MasterSimulator& sim, const std::string& kind, size_t n) {
    return velk_test::WaitUntil([&] { return Deliveries(sim, kind).size() >= n; });
}

size_t RequestsOf(const MasterSimulator& sim, uint32_t id) {
    size_t n = 0;
    for (const SimulatorRecord& r : sim.Records()) {
        // The conditional binds more loosely than &&, so 1 is added only when the field exists and
        // matches.
        n += r.Has("request_id") && r.Number("request_id") == id ? 1 : 0;
    }
    return n;
}

// ---- Host callbacks -----------------------------------------------------------------------

struct ResultCall {
    // An owned copy, so the entry stays readable after the callback has returned.
    std::string trackingId;
    int32_t code = 0;
    uint32_t reportMarker = 0;
    uint64_t userData = 0;
};

std::mutex g_mutex;
std::vector<ResultCall> g_resultCalls; // guarded by g_mutex
std::vector<std::string> g_eventCalls; // guarded by g_mutex
// Callbacks that have returned: a test ends only after every callback it caused, so that none
// still uses what the test body made (the master's record alone does not order them).
size_t g_returned = 0;                                                 // guarded by g_mutex
velk_test::CallbackHook<const ResultCall&, CommandResult*> g_onResult; // set between deliveries
velk_test::CallbackHook<const std::string&> g_onEvent;

// Records the call first, then runs the test's hook, and counts the return last. Tests can thus
// see a call that is still blocked in its hook.
uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    ResultCall call{trackingId, result->iResultCode, 0, result->pUserData};
    VELK_Msg_GetUInt32At(result->pReport, 0x20001, 0, &call.reportMarker);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_resultCalls.push_back(call);
    }
    // Run without g_mutex: a hook may block in a Gate while the test reads the lists or another
    // callback records itself.
    g_onResult.Run(call, reply);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted after the hook, so that g_returned equals the sum of both lists only when no
    // callback is still inside one.
    ++g_returned;
    return 0;
}

void RecordEvent(const char* name, const ClientContext* context, const EventRecord* event,
                 const EventEndpoint* endpoint) {
    // EventOne for ctx-a, event 0x100, text "hello" and value -3 gives "one:ctx-a:256:hello:-3"; a
    // non-null endpoint appends ":slot2".
    const std::string call = std::string(name) + ":" + context->contextKey + ":" +
                             std::to_string(event->uiEventID) + ":" + event->szEventText + ":" +
                             std::to_string(event->iEventValue) + (endpoint ? ":slot2" : "");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_eventCalls.push_back(call);
    }
    g_onEvent.Run(name);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_returned;
}
// Two separate functions, because a registration is told apart by its function too: the same
// context and event can be registered once with each.
void EventOne(const ClientContext* c, const EventRecord* e, uint64_t, uint32_t,
              const EventEndpoint* ep) {
    RecordEvent("one", c, e, ep);
}
void EventTwo(const ClientContext* c, const EventRecord* e, uint64_t, uint32_t,
              const EventEndpoint* ep) {
    RecordEvent("two", c, e, ep);
}

// Callbacks of a C++ host that throw; each records its call first, as the others do.
constexpr int32_t kThrownReplyCode = 0x60000001;
uint32_t ThrowOnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_resultCalls.push_back(ResultCall{trackingId, result->iResultCode, 0, result->pUserData});
        ++g_returned;
    }
    reply->iResultCode = kThrownReplyCode; // the reply as the callback left it goes
    throw 7;                               // not even a std::exception
}
void ThrowOnEvent(const ClientContext* c, const EventRecord* e, uint64_t, uint32_t,
                  const EventEndpoint* ep) {
    RecordEvent("thrower", c, e, ep);
    throw std::runtime_error("a host's fault");
}

// Records what an event's data arrived as: its name ID and the marker the sender put in it.
void EventData(const ClientContext* c, const EventRecord* e, uint64_t, uint32_t,
               const EventEndpoint* ep) {
    uint32_t name = 0;
    uint32_t marker = 0;
    const bool hasData = VELK_Msg_GetNameID(e->pEventData, &name) >= 0;
    VELK_Msg_GetUInt32At(e->pEventData, 0x30002, 0, &marker);
    const std::string data =
        hasData ? std::to_string(name) + "/" + std::to_string(marker) : std::string("none");
    RecordEvent(("data " + data).c_str(), c, e, ep);
}

std::vector<ResultCall> ResultCalls() {
    // Returns a copy made under the lock, so a test can iterate over it while further deliveries
    // append.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_resultCalls;
}
std::vector<std::string> EventCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_eventCalls;
}

class MasterCallsBack : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(velk_test::WaitUntil([] {
            std::lock_guard<std::mutex> lock(g_mutex);
            // A callback blocked in its hook is already listed but not yet counted, for example 1
            // listed against 0 returned. With no calls at all, 0 equals 0 and the wait ends at
            // once.
            return g_returned == g_resultCalls.size() + g_eventCalls.size();
        })) << "a callback did not return";
        // The hooks capture locals of the test body by reference, so none may stay set for the
        // next test.
        g_onResult.Set(nullptr);
        g_onEvent.Set(nullptr);
        // The bound is global to the process; without this reset the 300 ms of the wait test would
        // carry over into later tests.
        velk_client::test_seams::g_uiClientWaitBoundMs = 0;
        // The manager is null when Start failed before the library was initialised; there is
        // nothing to shut down then.
        if (g_pClientManager.load() != nullptr) {
            EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        // The lists and the counter are reset together: a counter left at 2 beside empty lists
        // would keep the next test's TearDown from finding them equal.
        g_resultCalls.clear();
        g_eventCalls.clear();
        g_returned = 0;
    }

    // Starts the simulator with `script`, then the client library.
    void Start(const std::string& script) {
        ASSERT_TRUE(sim_.Start(script));
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
        // The master delivers to the library's own server, so without one no test here could
        // receive a callback.
        ASSERT_TRUE(g_pClientManager.load()->HasRPCServer());
    }

    // Executes a tracked command; its tracking ID.
    std::string Execute(uint32_t commandId, const char* session = "session-1",
                        uint64_t userData = 0, CommandCallbackFn callback = &OnResult) {
        CommandRecord command{};
        command.context = MakeContext("ctx-a", session);
        command.uiCommandID = commandId;
        VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
        command.pUserData = userData;
        CommandResult reply{};
        EXPECT_EQ(kResultsOk, VELK_CLI_ExecuteCommand(&command, callback, &reply));
        VELK_Msg_DestroyDataHandle(&reply.pReport);
        return command.szTrackingID;
    }

    bool Logged(const std::string& text, uint32_t level) const {
        return TimesLogged(text, level) != 0;
    }
    size_t TimesLogged(const std::string& text, uint32_t level) const {
        size_t times = 0;
        for (const auto& line : log_.Lines()) {
            times += line.text == text && line.level == level ? 1 : 0;
        }
        return times;
    }

    velk_test::LogCapture log_{"3"};
    MasterSimulator sim_;
};

// ---- Dispatch ---------------------------------------------------------------------------

struct DispatchCase {
    const char* name;
    const char* line;  // the control line; {ep} stands for the library's endpoint
    const char* kind;  // of the delivery record
    bool acknowledged; // the event acknowledgement came back
    int lead;          // 202 for a command result's reply; 0 when none
    bool warned;       // the library warned about the message ID
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const DispatchCase& c) {
    return os << c.name;
}

class Dispatch : public MasterCallsBack, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, TheLibraryAnswersEveryMessageOfTheMaster) {
    const DispatchCase& c = GetParam();
    Start("");
    std::string line = c.line;
    // Replaces the four characters of "{ep}". Every case line must hold the placeholder, as
    // replace throws std::out_of_range when find returns npos.
    line.replace(line.find("{ep}"), 4, Endpoint());
    ASSERT_TRUE(SimulatorControl(line));
    ASSERT_TRUE(WaitForDeliveries(sim_, c.kind, 1));
    const SimulatorRecord r = Deliveries(sim_, c.kind)[0];
    // An acknowledged event is checked first and must carry no command result reply; `lead`
    // matters only for the other cases, where 0 means no answer at all.
    if (c.acknowledged) {
        EXPECT_FALSE(r.Has("reply_lead"));
        EXPECT_EQ(0x10006u, r.Number("ack_record"));
        EXPECT_EQ(0x10013u, r.Number("ack_kind"));
        EXPECT_EQ(kResultsOk, r.Number("ack_result"));
    } else if (c.lead != 0) {
        EXPECT_EQ(static_cast<uint32_t>(c.lead), r.Number("reply_lead"));
        EXPECT_EQ("", r.Text("reply_tracking_id"));
        EXPECT_EQ(VELK_RESULT_TRACKING_UNKNOWN, r.Number("reply_code"));
        EXPECT_EQ(0u, r.Number("reply_report_id"));
    } else {
        EXPECT_EQ("false", r.Text("answered")) << "a message without record got an answer";
    }
    // A case that expects the warning may wait up to 10 s and ends as soon as it is logged. The
    // others must see 100 ms pass without it, so WaitUntil returns false, which equals `warned`.
    EXPECT_EQ(c.warned,
              velk_test::WaitUntil([&] { return Logged("Received incorrect msg id: 0x3000", 3); },
                                   std::chrono::milliseconds(c.warned ? 10000 : 100)));
}

// The two cases with msgid 0x3000 expect the same answer as their counterparts plus a warning: the
// answer follows the record carried, not the message ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"EventWithoutCallback", "event 0x100 to {ep}", "event", true, 0, false},
        DispatchCase{"ResultForAnUnknownTrackingId", "deliver result {ep} not-tracked", "result",
                     false, 202, false},
        DispatchCase{"ResultUnderAnotherMessageId", "deliver result {ep} not-tracked msgid 0x3000",
                     "result", false, 202, true},
        DispatchCase{"EventUnderAnotherMessageId", "event 0x100 to {ep} msgid 0x3000", "event",
                     true, 0, true},
        DispatchCase{"MessageWithoutRecord", "deliver empty {ep}", "empty", false, 0, false}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// ---- Command results --------------------------------------------------------------------

TEST_F(MasterCallsBack, EachOfThreeResultsReachesTheCallbackOnceAndItsReplyTheMaster) {
    Start("results 0x3001 3 code 0x20FF0005 every 5\n"
          "results 0x3002 1\n");
    g_onResult.Set([](const ResultCall& call, CommandResult* reply) {
        // Told apart by user data, not by tracking ID, because the first results can arrive before
        // Execute has returned the ID.
        if (call.userData == 0xAB) {
            snprintf(reply->szTrackingID, sizeof reply->szTrackingID, "reply-%u",
                     call.reportMarker);
            // Marker 2 gives the tracking ID "reply-2" and the code 0x60000002, so each reply can
            // be matched with its result below.
            reply->iResultCode = static_cast<int32_t>(0x60000000u + call.reportMarker);
        } // the other command's callback leaves its reply as it came
    });
    const std::string answered = Execute(0x3001, "session-1", 0xAB);
    const std::string untouched = Execute(0x3002, "session-1", 0xCD);
    // Three results of 0x3001 and one of 0x3002.
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 4));

    std::map<uint32_t, int> seen; // report marker -> calls
    for (const ResultCall& call : ResultCalls()) {
        if (call.trackingId == answered) {
            EXPECT_EQ(0xABu, call.userData);
            EXPECT_EQ(0x20FF0005, call.code);
            ++seen[call.reportMarker];
        } else {
            EXPECT_EQ(untouched, call.trackingId);
            EXPECT_EQ(0xCDu, call.userData);
        }
    }
    // Counting per marker shows a lost result as a missing key and a repeated one as a count of 2,
    // whatever order they came in.
    EXPECT_EQ((std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}), seen);
    for (const SimulatorRecord& r : Deliveries(sim_, "result")) {
        EXPECT_EQ(202u, r.Number("reply_lead"));
        if (r.Text("tracking_id") == answered) {
            // The simulator's index equals the report marker the callback saw, so this proves that
            // each reply went back with its own delivery.
            EXPECT_EQ("reply-" + r.Text("index"), r.Text("reply_tracking_id"));
            EXPECT_EQ(0x60000000u + r.Number("index"), r.Number("reply_code"));
        } else {
            EXPECT_EQ("", r.Text("reply_tracking_id"));
            EXPECT_EQ(0u, r.Number("reply_code"));
            EXPECT_EQ(0u, r.Number("reply_report_id"));
        }
    }
    EXPECT_EQ(4u, ResultCalls().size());
}

TEST_F(MasterCallsBack, ResultsAfterDestroyAndDuringARunningDelivery) {
    Start("results 0x3003 1\n");
    Gate gate;
    g_onResult.Set([&](const ResultCall&, CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    const std::string id = Execute(0x3003);
    // Destroying the ID must happen while the callback runs; this makes sure it has entered the
    // hook.
    ASSERT_TRUE(gate.WaitArrived(1));
    g_onResult.Set(nullptr);
    // Succeeds at once although the callback is still running. The entry then only refuses further
    // results, as the next delivery shows.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(id.c_str()));
    ASSERT_TRUE(SimulatorControl("deliver result " + Endpoint() + " " + id));
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 1));
    // The refused delivery has record 0 although it was sent second: the first one is recorded
    // only when its callback has returned.
    EXPECT_EQ(VELK_RESULT_CLIENT_ENDING, Deliveries(sim_, "result")[0].Number("reply_code"));
    gate.Open();
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 2)); // the running delivery's own reply
    ASSERT_TRUE(SimulatorControl("deliver result " + Endpoint() + " " + id));
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 3));
    // With the running callback finished the entry is gone, so the same ID is now unknown instead
    // of ending.
    EXPECT_EQ(VELK_RESULT_TRACKING_UNKNOWN, Deliveries(sim_, "result")[2].Number("reply_code"));
    EXPECT_EQ(1u, ResultCalls().size());
}

// A stop lets a delivery that waits for the host's answer finish: it records the answer and
// goes on to the next result's pause after the server is gone, while the simulator ends.
TEST_F(MasterCallsBack, TheSimulatorStopsCleanlyWhileADeliveryWaitsForTheHost) {
    Start("results 0x3005 2 every 1\n");
    Gate gate;
    g_onResult.Set([&](const ResultCall&, CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    Execute(0x3005);
    ASSERT_TRUE(gate.WaitArrived(1));
    std::optional<int> status;
    std::thread stopper([&] { status = sim_.Stop(); });
    // Once the master answers no more, its server is gone and it is ending; the pause gives
    // it the time to reach its end before the host's answer comes back.
    EXPECT_TRUE(velk_test::WaitUntil([] {
        CIPCMsgBuffer request(64, false), reply(64, false);
        request << 0x7F02;
        CRPCClientHelper(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), nullptr)
            .SendRequest(request, reply);
        return reply.Size() == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_onResult.Set(nullptr);
    gate.Open();
    stopper.join();
    EXPECT_EQ(std::optional<int>(0), status) << "the stop ends the simulator with 0";
}

// ---- The client wait --------------------------------------------------------------------

TEST_F(MasterCallsBack, AWaitEndsWithTheRunningCallbackOrByItsBound) {
    Start("results 0x3004 1\n");
    // Without tracked commands: at once.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-none"));

    // While a callback runs: returns when it returns; the tracking ID is gone.
    Gate gate;
    g_onResult.Set([&](const ResultCall&, CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    const std::string id = Execute(0x3004);
    ASSERT_TRUE(gate.WaitArrived(1));
    std::atomic<bool> ended{false};
    // On a thread of its own, because the call blocks until this thread opens the gate.
    std::thread waiter([&] {
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-1"));
        ended = true;
    });
    // Gives a wait that ended too early the time to set the flag; the check after it would
    // otherwise pass trivially.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended.load());
    gate.Open();
    waiter.join();
    // NOT_FOUND shows that the wait itself removed the entry.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(id.c_str()));

    // A callback that does not return: the wait ends by its bound (shortened here).
    velk_client::test_seams::g_uiClientWaitBoundMs = 300;
    Gate stuck;
    g_onResult.Set([&](const ResultCall&, CommandResult*) {
        stuck.Arrive();
        stuck.WaitOpen();
    });
    const std::string held = Execute(0x3004, "session-2");
    ASSERT_TRUE(stuck.WaitArrived(1));
    // Returns OK while the callback is still held in `stuck`: reaching the bound is not reported
    // as an error.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-2"));
    // Cleared so that the next command's callback doesn't stop at the closed gate as well.
    g_onResult.Set(nullptr);
    Execute(0x3004, "session-2"); // the client takes commands again
    stuck.Open();
    // One result from each of the three commands; the held one is recorded only after the gate was
    // opened.
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 3));
}

// ---- Events -----------------------------------------------------------------------------

TEST_F(MasterCallsBack, ARegisteredEventTravelsFromSenderToEveryRegistration) {
    Start("");
    const ClientContext a = MakeContext("ctx-a");
    const ClientContext b = MakeContext("ctx-b");
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventOne));
    EXPECT_EQ(VELK_RESULT_ALREADY_REGISTERED,
              VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventOne));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&b, kEventA, 0, 0, &EventOne));
    // Three calls but two requests: the duplicate was refused without asking the master.
    EXPECT_EQ(2u, RequestsOf(sim_, 0x2016));

    // No context, no endpoint: an empty context key and empty slots.
    EventRecord event{};
    event.uiEventID = kEventA;
    event.iEventValue = -3;
    strcpy(event.szEventText, "hello");
    EXPECT_EQ(kResultsOk, VELK_CLI_SendEvent(nullptr, nullptr, &event));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 1));
    // The master sends one message and the library passes it to both registrations. The delivery
    // record doesn't order the callbacks, so they are awaited separately.
    ASSERT_TRUE(velk_test::WaitUntil([] { return EventCalls().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a:256:hello:-3", "one:ctx-b:256:hello:-3"}),
              EventCalls());
    EXPECT_EQ(0x10006u, Deliveries(sim_, "event")[0].Number("ack_record"));
    EXPECT_EQ(1u, RequestsOf(sim_, 0x2050));
}

TEST_F(MasterCallsBack, TheResetEventAndACallbackThatUnregistersItself) {
    Start("");
    const ClientContext a = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventOne));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventTwo));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kReset, 0, 0, &EventTwo));
    g_onEvent.Set([&](const std::string& name) {
        if (name == "one") {
            // Calls back into the library from within its own callback, while the same event still
            // has to reach EventTwo.
            VELK_CLI_UnregisterInterestedEvent(&a, kEventA, &EventOne);
        }
    });
    // Slot 2 of kind 0 reaches the callbacks as null, of kind 7 as a record.
    ASSERT_TRUE(SimulatorControl("event 0x100 text first to " + Endpoint()));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 1));
    ASSERT_TRUE(SimulatorControl("event 0x100 text second slot2 7 to " + Endpoint()));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 2));
    // The first event reaches both callbacks in registration order, since removing EventOne must
    // not skip EventTwo; the second reaches only EventTwo.
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a:256:first:0", "two:ctx-a:256:first:0",
                                        "two:ctx-a:256:second:0:slot2"}),
              EventCalls());
    EXPECT_EQ(1u, RequestsOf(sim_, 0x204F));

    // The reset keeps only its own registrations; the master still delivers, nobody listens.
    ASSERT_TRUE(SimulatorControl("event 0xFF002 to " + Endpoint()));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 3));
    ASSERT_TRUE(SimulatorControl("event 0x100 text third to " + Endpoint()));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 4));
    const auto calls = EventCalls();
    // Three calls from before plus the reset itself; the third text adds none, because the reset
    // dropped the registration for kEventA.
    ASSERT_EQ(4u, calls.size());
    // The text is empty and the value 0, hence the two colons in a row.
    EXPECT_EQ("two:ctx-a:1044482::0", calls[3]);
    EXPECT_TRUE(Logged("Event callback function is not found!", 5));
}

TEST_F(MasterCallsBack, DeliveriesToGoneOrSilentEndpointsEndByTheTimeOutAndStallNothing) {
    // The simulator's calls give up after half a second.
    velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", "500");
    Start("");
    // The simulator got its copy of the environment when it was launched, so removing the variable
    // here doesn't change its time-out.
    velk_test::UnsetEnv("VELK_RPC_TIMEOUT_MS");
    ASSERT_TRUE(SimulatorControl("event 0x100 to 00000000-0000-0000-0000-00000000dead"));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 1));
    // A delivery that failed is recorded too, with "false" as its answer.
    EXPECT_EQ("false", Deliveries(sim_, "event")[0].Text("answered"));

    // A host whose callback does not return answers nothing; meanwhile the simulator answers
    // requests and delivers to others.
    const ClientContext a = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventOne));
    Gate gate;
    g_onEvent.Set([&](const std::string&) {
        gate.Arrive();
        gate.WaitOpen();
    });
    ASSERT_TRUE(SimulatorControl("event 0x100 to " + Endpoint()));
    ASSERT_TRUE(gate.WaitArrived(1));
    // Made while the event callback is blocked: the master must still answer requests.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kReset, 0, 0, &EventTwo));
    ASSERT_TRUE(SimulatorControl("deliver result " + Endpoint() + " unknown"));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 2));
    // The gate is still closed here, so this record can only come from the simulator's time-out.
    EXPECT_EQ("false", Deliveries(sim_, "event")[1].Text("answered"));
    // Lets the callback return, which TearDown waits for.
    gate.Open();
}

// ---- A host's callbacks that throw ------------------------------------------------------

TEST_F(MasterCallsBack, ACommandCallbackThatThrowsEndsItsDeliveryAllTheSame) {
    Start("results 0x3010 1\n");
    // Were a delivery still counted, the wait below would run to this bound.
    velk_client::test_seams::g_uiClientWaitBoundMs = 2000;
    velk_client::CVELK_ClientManagerTestAccess access(*g_pClientManager.load());
    const std::string first = Execute(0x3010, "session-1", 0, &ThrowOnResult);
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 1));
    // The reply reached the master as the callback left it.
    const SimulatorRecord r = Deliveries(sim_, "result")[0];
    EXPECT_EQ(202u, r.Number("reply_lead"));
    EXPECT_EQ(static_cast<uint32_t>(kThrownReplyCode), r.Number("reply_code"));
    velk_client::TrackingInfo info;
    ASSERT_TRUE(access.Tracking(first, info));
    EXPECT_EQ(0u, info.uiRefCount);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(first.c_str()));
    EXPECT_FALSE(access.Tracking(first, info));

    const std::string second = Execute(0x3010, "session-1", 0, &ThrowOnResult);
    ASSERT_TRUE(WaitForDeliveries(sim_, "result", 2));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-1"));
    EXPECT_FALSE(access.Tracking(second, info));
    velk_client::ClientWaitInfo client;
    EXPECT_FALSE(access.Client("session-1", client));
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(1u, TimesLogged("Command callback threw an exception, szTrackingID: " + id, 5));
    }
}

TEST_F(MasterCallsBack, AnEventCallbackThatThrowsLeavesTheAcknowledgementAndTheOthers) {
    Start("");
    const ClientContext a = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &ThrowOnEvent));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventOne));
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(SimulatorControl("event 0x100 text thrown to " + Endpoint()));
        ASSERT_TRUE(WaitForDeliveries(sim_, "event", n));
        const SimulatorRecord r = Deliveries(sim_, "event")[n - 1];
        EXPECT_EQ("true", r.Text("answered"));
        EXPECT_EQ(0x10006u, r.Number("ack_record"));
        EXPECT_EQ(kResultsOk, r.Number("ack_result"));
        EXPECT_EQ(n, TimesLogged("Event callback threw an exception, id = 0x100", 5));
    }
    EXPECT_EQ((std::vector<std::string>{"thrower:ctx-a:256:thrown:0", "one:ctx-a:256:thrown:0",
                                        "thrower:ctx-a:256:thrown:0", "one:ctx-a:256:thrown:0"}),
              EventCalls());
}

// ---- The event's data under any name ID -------------------------------------------------

struct DataCase {
    const char* name;
    bool hasData;    // false: the event goes without data
    uint32_t dataId; // the name ID the host gave its data
};

std::ostream& operator<<(std::ostream& os, const DataCase& c) {
    return os << c.name;
}

class EventDataId : public MasterCallsBack, public ::testing::WithParamInterface<DataCase> {};

// The host names its data freely: also with a name ID of the event record's own, or of one of
// its items. Data, value, text and slots arrive whatever it chose.
TEST_P(EventDataId, ReachesTheCallbackWithEveryOtherField) {
    const DataCase& c = GetParam();
    Start("");
    const ClientContext a = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 0, 0, &EventData));
    EventRecord event{};
    event.uiEventID = kEventA;
    event.iEventValue = -5;
    strcpy(event.szEventText, "with data");
    if (c.hasData) {
        ASSERT_EQ(VELK_MSG_OK, VELK_CLI_CreateDataHandle(c.dataId, &event.pEventData));
        VELK_Msg_PutUInt32(event.pEventData, 0x30002, 0x5A5A);
    }
    // A slot 1 of its own: read in the place of slot 2, it would reach the callback.
    EventEndpoint slot1{};
    slot1.uiEndpointKind = 7;
    strcpy(slot1.identity.szEndpointName, "sender");
    EXPECT_EQ(kResultsOk, VELK_CLI_SendEvent(&a, &slot1, &event));
    ASSERT_TRUE(WaitForDeliveries(sim_, "event", 1));
    EXPECT_EQ(0x10006u, Deliveries(sim_, "event")[0].Number("ack_record"));
    const std::string data =
        c.hasData ? std::to_string(c.dataId) + "/" + std::to_string(0x5A5A) : "none";
    EXPECT_EQ((std::vector<std::string>{"data " + data + ":ctx-a:256:with data:-5"}), EventCalls());
    if (c.hasData) {
        EXPECT_EQ(VELK_MSG_OK, VELK_CLI_DestroyDataHandle(&event.pEventData)) << "the host's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, EventDataId,
    ::testing::Values(
        DataCase{"NoData", false, 0}, DataCase{"Anonymous", true, 0},
        DataCase{"OfItsOwn", true, 0x30001}, DataCase{"TheEventRecords", true, 0x10009},
        DataCase{"TheHeaders", true, 0x10008}, DataCase{"TheEndpoints", true, 0x101F6},
        DataCase{"TheIdentitys", true, 0x101F7}, DataCase{"TheContexts", true, 0x1000A},
        DataCase{"TheParameters", true, 0x10014}, DataCase{"TheVersionItems", true, 0x20001},
        DataCase{"TheDataIdItems", true, 0x20648}, DataCase{"TheValueItems", true, 1},
        DataCase{"TheTextItems", true, 2}, DataCase{"TheIdentityDataItems", true, 0x20ACB},
        DataCase{"TheHighest", true, 0xFFFFFFFF}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return info.param.name; });

} // namespace
