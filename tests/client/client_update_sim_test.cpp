// Updates through the master simulator: the update events that it delivers as the results of
// the update command reach the host's callbacks with the values of their type, the host's
// answers and its output list reach the master, and registration, cancellation and the end of
// an update change the running state as they should.
#include "ClientSimTest.h"

#include <VELK_ClientLibraryUpdate.hpp>

#include <TestWaits.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using client_sim_test::ClientSimTest;

constexpr auto kBound = std::chrono::seconds(20);

// What one call of an update callback received, copied while it ran.
struct Seen {
    int32_t type = 0;
    UpdateEventData data{}; // the pointers are only compared with null afterwards
    VELK_WString text194;
    VELK_WString payloadText; // update events 4 and 7
    UpdateItemList items;     // 1
    UpdateDetailList details; // 6
    UpdateEntryList entries;  // 9
    UpdateValuePair pair;     // 11
    int32_t finalResult = 0;  // 12
};

// The host: its update callbacks record what they get and answer 0x20FF0000 + the type, so
// that the master's record shows whose answer it got.
struct Host {
    std::mutex mutex;
    std::vector<Seen> seen; // guarded by mutex
    // Runs inside the callback, after the recording; may call into the library.
    std::function<void(int32_t type, UpdateEventData& data)> inside;

    std::vector<Seen> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    // Every test waits until the master has the answer of its host's last call, which it
    // learns through another process; the lock orders that call's writes before the members go.
    ~Host() { std::lock_guard<std::mutex> lock(mutex); }
};

uint32_t Answer(int32_t type) {
    return VELK_RESULT_OK + static_cast<uint32_t>(type & 0xFF);
}

uint32_t HostCallback(int32_t type, UpdateEventData* data, void* context) {
    Host& host = *static_cast<Host*>(context);
    Seen s;
    s.type = type;
    s.data = *data;
    if (data->text194 != nullptr) {
        s.text194 = data->text194;
    }
    if (data->payload != nullptr) {
        switch (type) {
        case 1:
            s.items = *static_cast<const UpdateItemList*>(data->payload);
            break;
        case 4:
        case 7:
            s.payloadText = static_cast<const VELK_WCHAR*>(data->payload);
            break;
        case 6:
            s.details = *static_cast<const UpdateDetailList*>(data->payload);
            break;
        case 9:
            s.entries = *static_cast<const UpdateEntryList*>(data->payload);
            break;
        case 11:
            s.pair = *static_cast<const UpdateValuePair*>(data->payload);
            break;
        case 12:
            s.finalResult = *static_cast<const int32_t*>(data->payload);
            break;
        default:
            break;
        }
    }
    if (type == 1 && data->output != nullptr) {
        // The host's output list: one group of two pairs.
        auto& out = *static_cast<UpdateItemList*>(data->output);
        out.header.iValue1 = 5;
        out.header.strText7 = VELK_WTEXT("answer");
        UpdateItemGroup& group = out.groups.emplace_back();
        group.pairs.resize(2);
        group.pairs[0].uiRaw16 = 0x8877665544332211ull;
        group.pairs[0].bFlag20 = true;
    }
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.seen.push_back(s);
    }
    if (host.inside) {
        host.inside(type, *data);
    }
    return Answer(type);
}

uint32_t ThrowingCallback(int32_t, UpdateEventData*, void*) {
    throw std::runtime_error("host failure");
}

uint32_t OtherCallback(int32_t, UpdateEventData*, void*) {
    return 0x20FF00AA;
}

std::vector<UpdateCallbackEntry> EntriesFor(Host& host, std::vector<int32_t> types) {
    std::vector<UpdateCallbackEntry> entries;
    for (const int32_t type : types) {
        entries.push_back(UpdateCallbackEntry{type, &host, &HostCallback});
    }
    return entries;
}

std::vector<int32_t> AllTypes() {
    return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

class Updates : public ClientSimTest {
protected:
    void StartWithContext(const std::string& script) {
        StartBoth(script);
        const RegistrationInfo registration = Register();
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_CreateContext(&registration, &context_));
    }
    CommandRecord Command(uint32_t commandId) {
        CommandRecord command;
        std::memset(&command, 0, sizeof command);
        command.context = context_;
        command.uiCommandID = commandId;
        EXPECT_EQ(VELK_RESULT_OK,
                  VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID));
        return command;
    }
    uint32_t Trigger(CommandRecord& command, const std::vector<UpdateCallbackEntry>& entries) {
        return VELK_CLI_TriggerUpdate(&command, entries.size(), entries.data());
    }

    // The simulator's record lines of one update: its deliveries and, last, its end.
    std::vector<velk_test::SimulatorRecord> UpdateRecords(const std::string& trackingId) const {
        std::vector<velk_test::SimulatorRecord> lines;
        for (const auto& record : sim_.Records()) {
            if (record.Has("delivery") && record.Has("tracking_id") &&
                record.Text("tracking_id") == trackingId &&
                (record.Text("delivery") == "update" || record.Text("delivery") == "update end")) {
                lines.push_back(record);
            }
        }
        return lines;
    }
    // Waits for the end of the update run of a tracking ID; its deliveries, the end line last.
    std::vector<velk_test::SimulatorRecord> WaitForRun(const std::string& trackingId) const {
        std::vector<velk_test::SimulatorRecord> lines;
        EXPECT_TRUE(velk_test::WaitUntil(
            [&] {
                lines = UpdateRecords(trackingId);
                return !lines.empty() && lines.back().Text("delivery") == "update end";
            },
            kBound))
            << sim_.Log();
        return lines;
    }
    // The reply code of each delivered event, by event text.
    static std::map<std::string, uint32_t>
    Codes(const std::vector<velk_test::SimulatorRecord>& lines) {
        std::map<std::string, uint32_t> codes;
        for (const auto& line : lines) {
            if (line.Text("delivery") == "update") {
                codes[line.Text("event")] = line.Number("reply_code");
            }
        }
        return codes;
    }

    ClientContext context_{};
};

TEST_F(Updates, EveryEventReachesItsCallbackWithItsValues) {
    StartWithContext("update 0x5001 final 0x20ff0042\n");
    Host host;
    CommandRecord command = Command(0x5001);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, EntriesFor(host, AllTypes())));
    const auto lines = WaitForRun(command.szTrackingID);
    ASSERT_EQ(13u, lines.size());
    EXPECT_EQ(12u, lines.back().Number("events"));
    EXPECT_EQ("false", lines.back().Text("cancelled"));
    const auto codes = Codes(lines);
    for (int32_t type = 1; type <= 11; ++type) {
        EXPECT_EQ(Answer(type), codes.at(std::to_string(type))) << "event " << type;
    }
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));

    // The output list that the host filled in update event 1 reached the master.
    EXPECT_EQ(5u, lines[0].Number("output_value1"));
    EXPECT_EQ(6u, lines[0].Number("output_text_units"));
    EXPECT_EQ(1u, lines[0].Number("output_groups"));
    EXPECT_EQ(2u, lines[0].Number("output_pairs"));
    EXPECT_EQ(0x8877665544332211ull, std::stoull(lines[0].Text("output_first_raw")));
    EXPECT_EQ(1u, lines[0].Number("output_first_flag"));

    const std::vector<Seen> seen = host.Snapshot();
    ASSERT_EQ(12u, seen.size());
    for (int32_t type = 1; type <= 12; ++type) {
        EXPECT_EQ(type, seen[type - 1].type);
    }
    const auto& items = seen[0].items;
    EXPECT_EQ(1, items.header.iValue1);
    ASSERT_EQ(2u, items.groups.size());
    ASSERT_EQ(2u, items.groups[1].pairs.size());
    EXPECT_EQ(11, items.groups[1].header.iValue1);
    EXPECT_EQ(0x0123456789ABCDF0ull, items.groups[1].pairs[1].uiRaw16);
    EXPECT_TRUE(items.groups[1].pairs[1].bFlag20);
    EXPECT_NE(nullptr, seen[0].data.output);
    EXPECT_EQ(2u, seen[1].data.value193);
    EXPECT_EQ(0u, seen[1].data.value192); // sent, but not event 2's
    EXPECT_EQ(3u, seen[2].data.value193);
    EXPECT_EQ(30u, seen[2].data.value192);
    for (const int index : {3, 6}) {
        EXPECT_EQ(static_cast<uint32_t>(index + 1), seen[index].data.value193);
        EXPECT_EQ(static_cast<uint32_t>(index + 1) * 10, seen[index].data.value192);
        EXPECT_EQ(VELK_WString(VELK_WTEXT("text")), seen[index].text194);
        EXPECT_EQ(VELK_WString(VELK_WTEXT("payload")), seen[index].payloadText);
    }
    EXPECT_EQ(5u, seen[4].data.value193);
    EXPECT_EQ(0u, seen[4].data.value192);
    EXPECT_EQ(VELK_WString(VELK_WTEXT("text 5")), seen[4].text194);
    EXPECT_EQ(VELK_WString(VELK_WTEXT("text 6")), seen[5].text194);
    EXPECT_EQ(60u, seen[5].data.value192);
    ASSERT_EQ(1u, seen[5].details.groups.size());
    EXPECT_EQ(13, seen[5].details.groups[0].iValue13);
    ASSERT_EQ(2u, seen[5].details.groups[0].pairs.size());
    EXPECT_EQ(VELK_WString(VELK_WTEXT("detail")), seen[5].details.groups[0].pairs[1].strText9);
    EXPECT_EQ(701, seen[5].details.groups[0].pairs[1].header2.iValue1);
    ASSERT_EQ(3u, seen[8].entries.entries.size());
    EXPECT_EQ(30, seen[8].entries.entries[2].iValue28);
    EXPECT_EQ(100u, seen[9].data.value192);
    EXPECT_EQ(0u, seen[9].data.value193);
    EXPECT_EQ(22u, seen[10].pair.uiValue22);
    EXPECT_EQ(23u, seen[10].pair.uiValue23);
    EXPECT_EQ(0x20FF0042, seen[11].finalResult);

    // Update event 12 ended it.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(0));
    EXPECT_TRUE(access_->UpdateCallbacks().empty());
    EXPECT_TRUE(Traced("update Event: 0x2"));
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::GetUpdateEventCbData, 0x2 <= "
                       "updateEvent & UpdateCallback => 1"));
    EXPECT_TRUE(Traced("unRegisterAllUpdateEvt"));
}

// Events of 8 and of types the library does not know, and a report without a type.
TEST_F(Updates, EventsWithoutValuesAndAReportWithoutType) {
    StartWithContext("update 0x5002 events 8,13,-1,-,12\n");
    Host host;
    CommandRecord command = Command(0x5002);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, EntriesFor(host, {8, 13, -1})));
    const auto lines = WaitForRun(command.szTrackingID);
    const auto codes = Codes(lines);
    ASSERT_EQ(5u, codes.size()) << sim_.RecordText();
    EXPECT_EQ(Answer(8), codes.at("8"));
    EXPECT_EQ(Answer(13), codes.at("13"));
    EXPECT_EQ(Answer(-1), codes.at("-1"));
    EXPECT_EQ(0u, codes.at("-")); // the reply as the dispatcher made it
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));
    const std::vector<Seen> seen = host.Snapshot();
    ASSERT_EQ(3u, seen.size());
    for (const Seen& s : seen) {
        EXPECT_EQ(0u, s.data.value193);
        EXPECT_EQ(0u, s.data.value192);
        EXPECT_EQ(nullptr, s.data.payload);
        EXPECT_EQ(nullptr, s.data.output);
        EXPECT_EQ(nullptr, s.data.text194);
    }
}

// Reports that hold only the type: texts that the type names are there and empty, the lists
// are empty, and types without texts get none.
TEST_F(Updates, PointersOfReportsThatHoldOnlyTheType) {
    StartWithContext("update 0x5003 plain\n");
    Host host;
    CommandRecord command = Command(0x5003);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, EntriesFor(host, AllTypes())));
    const auto lines = WaitForRun(command.szTrackingID);
    EXPECT_EQ(1u, lines[0].Number("output_groups")); // the host's
    const std::vector<Seen> seen = host.Snapshot();
    ASSERT_EQ(12u, seen.size());
    for (const Seen& s : seen) {
        const bool texts = s.type >= 4 && s.type <= 7;
        EXPECT_EQ(texts, s.data.text194 != nullptr) << "event " << s.type;
        EXPECT_TRUE(s.text194.empty());
        const bool payload = s.type == 1 || s.type == 4 || s.type == 6 || s.type == 7 ||
                             s.type == 9 || s.type == 11 || s.type == 12;
        EXPECT_EQ(payload, s.data.payload != nullptr) << "event " << s.type;
        EXPECT_TRUE(s.payloadText.empty());
        EXPECT_EQ(s.type == 1, s.data.output != nullptr);
    }
    EXPECT_TRUE(seen[0].items.groups.empty());
    EXPECT_TRUE(seen[5].details.groups.empty());
    EXPECT_TRUE(seen[8].entries.entries.empty());
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_OK), seen[11].finalResult);
}

// With no list the command still runs: nothing is registered, so no update is "running" and
// every event is answered "no callback", event 1 with an empty list.
struct NoListCase {
    const char* name;
    size_t count;
    bool entries;
};

class UpdatesWithoutList : public Updates, public ::testing::WithParamInterface<NoListCase> {};

TEST_P(UpdatesWithoutList, CommandRunsAndEveryEventIsAnsweredNoCallback) {
    StartWithContext("update 0x5004 every 20\n");
    Host host;
    const auto entries = EntriesFor(host, AllTypes());
    CommandRecord command = Command(0x5004);
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_TriggerUpdate(&command, GetParam().count,
                                     GetParam().entries ? entries.data() : nullptr));
    EXPECT_EQ(1u, RequestsOf(0x5004).size());
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(0));
    const auto lines = WaitForRun(command.szTrackingID);
    const auto codes = Codes(lines);
    ASSERT_EQ(12u, codes.size());
    for (int32_t type = 1; type <= 11; ++type) {
        EXPECT_EQ(VELK_RESULT_FUNCTION_MISSING, codes.at(std::to_string(type)));
    }
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));
    EXPECT_EQ(0u, lines[0].Number("output_groups"));
    EXPECT_EQ(0u, lines[0].Number("output_value1"));
    EXPECT_EQ(0u, lines[0].Number("output_text_units"));
    EXPECT_TRUE(host.Snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Updates, UpdatesWithoutList,
                         ::testing::Values(NoListCase{"CountZero", 0, true},
                                           NoListCase{"NullList", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Updates, SecondTriggerWhileOneRunsIsRefusedAndSendsNothing) {
    // Without event 12 the first update runs on.
    StartWithContext("update 0x5005 events 2\n");
    Host host;
    CommandRecord first = Command(0x5005);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(first, EntriesFor(host, {2, 12})));
    WaitForRun(first.szTrackingID);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_IsUpdating(0));

    Host other;
    CommandRecord second = Command(0x5006);
    EXPECT_EQ(VELK_RESULT_UPDATE_RUNNING, Trigger(second, EntriesFor(other, {2, 3})));
    EXPECT_TRUE(RequestsOf(0x5006).empty());
    const auto callbacks = access_->UpdateCallbacks();
    ASSERT_EQ(2u, callbacks.size());
    EXPECT_EQ(&host, callbacks.at(2).context);
    EXPECT_EQ(&host, callbacks.at(12).context);
    EXPECT_TRUE(Traced("RegisterAllUpdateEvt, is callback map empty? 0"));
}

TEST_F(Updates, RepeatedTypeKeepsTheLaterEntry) {
    StartWithContext("update 0x5007 events 2\n");
    Host host;
    std::vector<UpdateCallbackEntry> entries{
        {2, &host, &HostCallback}, {3, nullptr, nullptr}, {2, nullptr, &OtherCallback}};
    CommandRecord command = Command(0x5007);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, entries));
    EXPECT_EQ(0x20FF00AAu, Codes(WaitForRun(command.szTrackingID)).at("2"));
    const auto callbacks = access_->UpdateCallbacks();
    ASSERT_EQ(2u, callbacks.size());
    EXPECT_EQ(&OtherCallback, callbacks.at(2).callback);
    EXPECT_EQ(nullptr, callbacks.at(3).callback); // stored as given
    EXPECT_TRUE(host.Snapshot().empty());
}

// A failed update command ends every update, also one that an earlier call started, and
// withdraws a cancellation request.
TEST_F(Updates, FailedCommandLeavesNoUpdateAndNoCancellation) {
    StartWithContext("update 0x5008 events 2\non 0x5009 refuse 5\n");
    Host host;
    CommandRecord running = Command(0x5008);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(running, EntriesFor(host, {2})));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_IsUpdating(1));

    CommandRecord failing = Command(0x5009);
    const uint32_t result = VELK_CLI_TriggerUpdate(&failing, 0, nullptr);
    EXPECT_TRUE(VELK_FAILED(result)) << std::hex << result;
    EXPECT_TRUE(access_->UpdateCallbacks().empty());
    EXPECT_EQ(0u, access_->CancelUpdate());
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsCancel());
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(0));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", result);
    EXPECT_TRUE(
        Traced(std::string("Execute command failed, Unregister Update Events. ret=") + hex, 3));
    // The running update's event may have reached the host's callback before the failure
    // emptied the map; the host outlives that call.
    WaitForRun(running.szTrackingID);
}

TEST_F(Updates, CancellationRequestedWhileIdleHoldsUntilEvent12) {
    StartWithContext("update 0x500a\n");
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(1));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_IsCancel());
    Host host;
    CommandRecord command = Command(0x500A);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, EntriesFor(host, AllTypes())));
    const auto lines = WaitForRun(command.szTrackingID);
    // Event 1 was answered "cancelled" without the host; the simulator went on to the end.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("true", lines.back().Text("cancelled"));
    const auto codes = Codes(lines);
    EXPECT_EQ(VELK_RESULT_UPDATE_CANCELLED, codes.at("1"));
    EXPECT_FALSE(lines[0].Has("output_groups"));
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));
    const std::vector<Seen> seen = host.Snapshot();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(12, seen[0].type);
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsCancel());
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(0));
}

// The callback runs with no lock of the library held: it may ask about the update, run a
// command and try to start another update.
TEST_F(Updates, CallbackCallsBackIntoTheLibrary) {
    StartWithContext("update 0x500b events 2,12\n");
    Host host;
    std::mutex mutex;
    std::vector<uint32_t> results; // guarded by mutex
    host.inside = [&](int32_t type, UpdateEventData&) {
        std::vector<uint32_t> got;
        got.push_back(VELK_CLI_IsUpdating(0));
        got.push_back(VELK_CLI_IsCancel());
        CommandRecord command = Command(0x500C);
        CommandResult reply{};
        got.push_back(VELK_CLI_ExecuteCommand(&command, nullptr, &reply));
        VELK_CLI_DestroyDataHandle(&reply.pReport);
        if (type == 12) {
            // The map is emptied only after this callback.
            Host other;
            CommandRecord again = Command(0x500D);
            got.push_back(Trigger(again, EntriesFor(other, {2})));
        }
        std::lock_guard<std::mutex> lock(mutex);
        results.insert(results.end(), got.begin(), got.end());
    };
    CommandRecord command = Command(0x500B);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, EntriesFor(host, {2, 12})));
    const auto codes = Codes(WaitForRun(command.szTrackingID));
    EXPECT_EQ(Answer(2), codes.at("2"));
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));
    const std::vector<uint32_t> expected{VELK_RESULT_OK,
                                         VELK_RESULT_NOT_FOUND,
                                         VELK_RESULT_OK, // event 2
                                         VELK_RESULT_OK,
                                         VELK_RESULT_NOT_FOUND,
                                         VELK_RESULT_OK, // event 12
                                         VELK_RESULT_UPDATE_RUNNING};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(expected, results);
    EXPECT_EQ(2u, RequestsOf(0x500C).size());
    EXPECT_TRUE(RequestsOf(0x500D).empty());
}

// A host callback that throws is answered as failed; the update goes on to its end.
TEST_F(Updates, ThrowingCallbackIsAnsweredAsFailed) {
    StartWithContext("update 0x500e events 2,3,12\n");
    Host host;
    std::vector<UpdateCallbackEntry> entries = EntriesFor(host, {3});
    entries.push_back({2, nullptr, &ThrowingCallback});
    entries.push_back({12, nullptr, &ThrowingCallback});
    CommandRecord command = Command(0x500E);
    ASSERT_EQ(VELK_RESULT_OK, Trigger(command, entries));
    const auto codes = Codes(WaitForRun(command.szTrackingID));
    EXPECT_EQ(VELK_RESULT_GENERAL_FAILURE, codes.at("2"));
    EXPECT_EQ(Answer(3), codes.at("3"));
    EXPECT_EQ(VELK_RESULT_UPDATE_ENDED, codes.at("12"));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_IsUpdating(0));
}

} // namespace

namespace {

// The update command's callback called as the command-result path would, with arguments that
// no master message produces, and without a manager.
class UpdateCallbackArguments : public ::testing::Test {
protected:
    void TearDown() override {
        while (g_pClientManager.load() != nullptr) {
            VELK_CLI_UnInit();
        }
        VELK_CLI_DestroyDataHandle(&result_.pReport);
    }
    static uint32_t Call(const char* trackingId, CommandResult* result, CommandResult* reply) {
        return velk_client::CVELK_ClientManager::CmdCbExtractExcuteUEvtCb(trackingId, result,
                                                                          reply);
    }
    void ReportOfType(int32_t type) {
        VELK_CLI_CreateDataHandle(0x30020, &result_.pReport);
        VELK_Msg_PutInt32(result_.pReport, 0xBF, type);
    }

    velk_test::LogCapture log_{"2"};
    CommandResult result_{};
};

TEST_F(UpdateCallbackArguments, MissingArgumentsAreRefused) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ReportOfType(2);
    CommandResult reply{};
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call(nullptr, &result_, &reply));
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_UPDATE_NO_RESULT), reply.iResultCode);
    reply = CommandResult{};
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call("id", nullptr, &reply));
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_UPDATE_NO_RESULT), reply.iResultCode);
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call(nullptr, nullptr, nullptr));
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call("id", &result_, nullptr));

    // A report without an event type, and a result without any report: the reply stays.
    CommandResult untyped{};
    VELK_CLI_CreateDataHandle(0x30020, &untyped.pReport);
    reply = CommandResult{};
    reply.iResultCode = 77;
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call("id", &untyped, &reply));
    EXPECT_EQ(77, reply.iResultCode);
    VELK_CLI_DestroyDataHandle(&untyped.pReport);
    CommandResult empty{};
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, Call("id", &empty, &reply));
    EXPECT_EQ(77, reply.iResultCode);
}

TEST_F(UpdateCallbackArguments, WithoutManagerTheMasterLearnsIt) {
    ReportOfType(2);
    CommandResult reply{};
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, Call("id", &result_, &reply));
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_NOT_INITIALIZED), reply.iResultCode);
    bool logged = false;
    for (const auto& line : log_.Lines()) {
        logged |= line.level == 5 && line.text == "client manager is not initialized";
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_IsUpdating(1));
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_IsCancel());
    CommandRecord command{};
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_TriggerUpdate(&command, 0, nullptr));
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, VELK_CLI_TriggerUpdate(nullptr, 0, nullptr));
}

} // namespace
