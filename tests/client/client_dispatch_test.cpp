// The callback server's dispatcher and the event table, with the manager's operator() called
// directly with crafted messages and a recording master on a real endpoint of the test process.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_ClientManager.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>

#include "ClientTestSupport.h"
#include "LogCapture.h"
#include "ManagerTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velk_client::CVELK_ClientManager;
using velk_test::Handle;
using velk_test::Int32Of;
using velk_test::TextOf;
using velk_test::UInt32Of;

constexpr uint32_t kEventA = 0x100;
constexpr uint32_t kEventB = 0x200;
constexpr uint32_t kReset = 0xFF002;

CVELK_ClientManager& Manager() {
    return *g_pClientManager.load();
}

ClientContext MakeContext(const char* contextKey, const char* sessionKey = "session-1") {
    ClientContext context{};
    strncpy(context.contextKey, contextKey, VELK_KEY_SIZE - 1);
    strncpy(context.registration.clientSessionKey, sessionKey, VELK_KEY_SIZE - 1);
    return context;
}

// What one event callback saw, copied during the call.
struct Delivery {
    std::string callback;
    std::string contextKey;
    uint64_t userData = 0;
    uint32_t userParam = 0;
    EventRecord event{};
    uint32_t eventDataName = 0; // of pEventData during the call, 0 when none
    bool slot2 = false;
    EventEndpoint endpoint{};
    uint32_t identityDataName = 0;
    bool replyWritten = false; // the acknowledgement was already in the reply
};

std::mutex g_mutex;
std::vector<Delivery> g_deliveries; // guarded by g_mutex
// The reply of the delivery that the test thread hands over itself (none on server threads).
thread_local const CIPCMsgBuffer* g_pReply = nullptr;
velk_test::CallbackHook<const std::string&> g_during; // runs inside every callback, if set

void Record(const char* name, const ClientContext* context, const EventRecord* event,
            uint64_t userData, uint32_t userParam, const EventEndpoint* endpoint) {
    Delivery d;
    d.callback = name;
    d.contextKey = context->contextKey;
    d.userData = userData;
    d.userParam = userParam;
    d.event = *event;
    VELK_Msg_GetNameID(event->pEventData, &d.eventDataName);
    d.slot2 = endpoint != nullptr;
    if (endpoint != nullptr) {
        d.endpoint = *endpoint;
        VELK_Msg_GetNameID(endpoint->identity.pIdentityData, &d.identityDataName);
    }
    d.replyWritten = g_pReply != nullptr && !g_pReply->Empty();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_deliveries.push_back(d);
    }
    g_during.Run(name);
}

void CallbackOne(const ClientContext* c, const EventRecord* e, uint64_t u, uint32_t p,
                 const EventEndpoint* ep) {
    Record("one", c, e, u, p, ep);
}
void CallbackTwo(const ClientContext* c, const EventRecord* e, uint64_t u, uint32_t p,
                 const EventEndpoint* ep) {
    Record("two", c, e, u, p, ep);
}

std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_deliveries;
}
std::vector<std::string> CallbacksCalled() {
    std::vector<std::string> names;
    for (const Delivery& d : Deliveries()) {
        names.push_back(d.callback + ":" + d.contextKey);
    }
    return names;
}

// An event record as the master sends it, built item by item.
struct EndpointFields {
    uint32_t kind = 0;
    uint32_t a = 0, b = 0, value = 0;
    std::string name;
    uint32_t dataMarker = 0; // 0: no identity data
};

void PutEndpoint(VELK_DataHandle event, const EndpointFields& fields) {
    Handle pair(0x101F5), identity(0x101F7), endpoint(0x101F6);
    VELK_Msg_PutUInt32(pair.get(), 0x20001, 0);
    VELK_Msg_PutUInt32(pair.get(), 0x207D1, fields.a);
    VELK_Msg_PutUInt32(pair.get(), 0x207D2, fields.b);
    VELK_Msg_PutUInt32(identity.get(), 0x20001, 0);
    VELK_Msg_PutData(identity.get(), pair.get());
    VELK_Msg_PutUInt32(identity.get(), 0x207D5, fields.value);
    VELK_Msg_PutString(identity.get(), 0x20643, fields.name.data(),
                       static_cast<uint32_t>(fields.name.size()));
    if (fields.dataMarker != 0) {
        Handle data(0x20ACB);
        VELK_Msg_PutUInt32(data.get(), 0x20001, fields.dataMarker);
        VELK_Msg_PutData(identity.get(), data.get());
    }
    VELK_Msg_PutUInt32(endpoint.get(), 0x20001, 0);
    VELK_Msg_PutUInt32(endpoint.get(), 0x207D0, fields.kind);
    VELK_Msg_PutData(endpoint.get(), identity.get());
    VELK_Msg_PutData(event, endpoint.get());
}

void BuildEvent(Handle& event, uint32_t eventId, const EndpointFields& slot1 = {},
                const EndpointFields& slot2 = {}, int32_t value = 0, const std::string& text = "") {
    VELK_Msg_CreateDataHandle(0x10009, event.out());
    VELK_Msg_PutUInt32(event.get(), 0x20001, 9); // a version the reader ignores
    Handle header(0x10008);
    VELK_Msg_PutUInt32(header.get(), 0x20001, 4);
    VELK_Msg_PutUInt32(header.get(), 0x2070E, eventId);
    VELK_Msg_PutUInt32(header.get(), 0x201F5, 1);
    VELK_Msg_PutData(event.get(), header.get());
    VELK_Msg_PutUInt32(event.get(), 0x20648, 0x30001);
    Handle data(0x30001);
    VELK_Msg_PutUInt32(data.get(), 0x20001, 0);
    VELK_Msg_PutData(event.get(), data.get());
    PutEndpoint(event.get(), slot1);
    PutEndpoint(event.get(), slot2);
    VELK_Msg_PutInt32(event.get(), 1, value);
    VELK_Msg_PutString(event.get(), 2, text.data(), static_cast<uint32_t>(text.size()));
}

// A command result as the master sends it.
void BuildResult(Handle& result, const char* trackingId) {
    VELK_Msg_CreateDataHandle(0x1000B, result.out());
    VELK_Msg_PutString(result.get(), 0x207D3, trackingId,
                       static_cast<uint32_t>(strlen(trackingId)));
    VELK_Msg_PutInt32(result.get(), 0x20708, 0x20FF0000);
    VELK_Msg_PutInt32(result.get(), 0x20709, 0);
}

// Hands `body` (none when it is zero-filled) to the manager under msgId; the reply comes back.
void Dispatch(int msgId, VELK_DataHandle body, CIPCMsgBuffer& reply) {
    CIPCMsgBuffer request(1024, false);
    if (body.opaque[0] != 0 || body.opaque[1] != 0) {
        request << body;
    } else {
        request << 0;
    }
    g_pReply = &reply;
    Manager()(msgId, request, reply);
    g_pReply = nullptr;
}

void DeliverEvent(uint32_t eventId, int msgId = 0x4001) {
    Handle event;
    BuildEvent(event, eventId);
    CIPCMsgBuffer reply(1024, false);
    Dispatch(msgId, event.get(), reply);
}

class ClientDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_deliveries.clear();
        }
        g_during.Set(nullptr);
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
        ASSERT_TRUE(Manager().HasRPCServer());
    }
    void TearDown() override {
        g_during.Set(nullptr);
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    }

    // The position of the first line with `text` at `level`, -1 when there is none.
    int LineOf(const std::string& text, uint32_t level) const {
        const auto lines = log_.Lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text == text && lines[i].level == level) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    velk_test::PrivateRuntimeDir runtime_;
    velk_test::LogCapture log_{"2"};
    velk_test::RecordingMaster master_;
};

// ---- The dispatcher ---------------------------------------------------------------------------

struct DispatchCase {
    const char* name;
    int msgId;
    uint32_t bodyName; // 0: the request holds no data handle
    bool warned;       // the message ID is not one of the two
};

std::ostream& operator<<(std::ostream& os, const DispatchCase& c) {
    return os << c.name;
}

class DispatchKinds : public ClientDispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchKinds, TheBodyChoosesTheAnswerAndUnknownIdsAreWarnedAboutAfterwards) {
    const DispatchCase& c = GetParam();
    Handle body;
    if (c.bodyName == 0x10009) {
        BuildEvent(body, kEventA);
    } else if (c.bodyName != 0) {
        BuildResult(body, "not-a-tracked-command");
    }
    CIPCMsgBuffer reply(1024, false);
    Dispatch(c.msgId, body.get(), reply);

    if (c.bodyName == 0) {
        EXPECT_TRUE(reply.Empty());
        EXPECT_NE(-1, LineOf("Got invalid input buffer!!! ", 3));
    } else if (c.bodyName == 0x10009) {
        // The acknowledgement alone: no 202 in front, nothing behind.
        Handle ack;
        ASSERT_NO_THROW(reply >> *ack);
        uint32_t name = 0;
        VELK_Msg_GetNameID(ack.get(), &name);
        EXPECT_EQ(0x10006u, name);
        EXPECT_EQ(0x10013, Int32Of(ack.get(), 0x20709));
        EXPECT_EQ(0x20FF0000, Int32Of(ack.get(), 0x20708));
        EXPECT_EQ(reply.Size(), reply.ReadPosition());
        // No callback is registered for the event.
        EXPECT_NE(-1, LineOf("Event callback function is not found!", 5));
    } else {
        int lead = 0;
        ASSERT_NO_THROW(reply >> lead);
        EXPECT_EQ(202, lead);
        Handle answer;
        ASSERT_NO_THROW(reply >> *answer);
        uint32_t name = 0;
        VELK_Msg_GetNameID(answer.get(), &name);
        EXPECT_EQ(0x1000Bu, name);
        EXPECT_EQ("", TextOf(answer.get(), 0x207D3)); // present, empty
        EXPECT_EQ(static_cast<int32_t>(0xE0180002u), Int32Of(answer.get(), 0x20708));
        EXPECT_EQ(0, Int32Of(answer.get(), 0x20709));
        uint32_t nested = 0;
        VELK_Msg_GetSizeOf(answer.get(), 0, &nested);
        EXPECT_EQ(0u, nested);
        EXPECT_EQ(reply.Size(), reply.ReadPosition());
    }

    const std::string warning = "Received incorrect msg id: 0x" + [&] {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", c.msgId);
        return std::string(hex);
    }();
    const int warnedAt = LineOf(warning, 3);
    if (c.warned && c.bodyName != 0) {
        ASSERT_NE(-1, warnedAt);
        // After the message was handled: behind the answer's exit line.
        EXPECT_LT(LineOf("<== ReplyResult, ", 2), warnedAt);
    } else {
        EXPECT_EQ(-1, warnedAt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchKinds,
    ::testing::Values(DispatchCase{"EventUnderTheEventId", 0x4001, 0x10009, false},
                      DispatchCase{"EventUnderTheResultId", 0x2008, 0x10009, false},
                      DispatchCase{"EventUnderAnUnknownId", 0x3000, 0x10009, true},
                      DispatchCase{"ResultUnderTheResultId", 0x2008, 0x1000B, false},
                      DispatchCase{"ResultUnderTheEventId", 0x4001, 0x1000B, false},
                      DispatchCase{"AnonymousResultUnderAnUnknownId", 0x3000, 0x30000, true},
                      DispatchCase{"NoDataHandle", 0x2008, 0, false}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// ---- Delivery of an event -------------------------------------------------------------------

TEST_F(ClientDispatch, AnEventReachesItsCallbackWithEveryFieldAndSlotTwo) {
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(
                                  &context, kEventA, 0x1122334455667788ull, 77, &CallbackOne));
    const std::string longName(40, 'n');
    const std::string longText = std::string(36, 't') + "cut";
    Handle event;
    BuildEvent(event, kEventA, EndpointFields{1, 11, 12, 13, "slot-one", 0x51},
               EndpointFields{2, 21, 22, 23, longName, 0x52}, -9, longText);
    CIPCMsgBuffer reply(1024, false);
    Dispatch(0x4001, event.get(), reply);

    const auto deliveries = Deliveries();
    ASSERT_EQ(1u, deliveries.size());
    const Delivery& d = deliveries[0];
    EXPECT_TRUE(d.replyWritten) << "the acknowledgement must be complete before a callback runs";
    EXPECT_EQ("ctx-a", d.contextKey);
    EXPECT_EQ(0x1122334455667788ull, d.userData);
    EXPECT_EQ(77u, d.userParam);
    EXPECT_EQ(kEventA, d.event.uiEventID);
    EXPECT_EQ(0u, d.event.uiHeaderVersion);
    EXPECT_EQ(-9, d.event.iEventValue);
    EXPECT_EQ(std::string(36, 't'), d.event.szEventText);
    EXPECT_EQ(0x30001u, d.eventDataName);
    ASSERT_TRUE(d.slot2);
    // The second endpoint record, not the first.
    EXPECT_EQ(2u, d.endpoint.uiEndpointKind);
    EXPECT_EQ(21u, d.endpoint.identity.uiIdentityA);
    EXPECT_EQ(22u, d.endpoint.identity.uiIdentityB);
    EXPECT_EQ(23u, d.endpoint.identity.uiIdentityValue);
    EXPECT_EQ(std::string(36, 'n'), d.endpoint.identity.szEndpointName);
    EXPECT_EQ(0x20ACBu, d.identityDataName);
    EXPECT_NE(-1, LineOf("Enter event callback processing, id = 0x100", 2));
    EXPECT_NE(-1, LineOf("Event callback function = 1", 2));
    EXPECT_NE(-1, LineOf("Exit event callback.", 2));

    // What the delivery decoded was the library's, and is gone after it.
    uint32_t n = 0;
    EXPECT_EQ(VELK_MSG_E_HANDLE, VELK_Msg_GetNameID(d.event.pEventData, &n));
    EXPECT_EQ(VELK_MSG_E_HANDLE, VELK_Msg_GetNameID(d.endpoint.identity.pIdentityData, &n));
}

TEST_F(ClientDispatch, AnEmptySlotTwoAndMissingItemsReachTheCallbackAsNullAndZero) {
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    // Slot 1 filled, slot 2 of kind 0.
    DeliverEvent(kEventA);
    {
        Handle event;
        BuildEvent(event, kEventA, EndpointFields{5, 1, 2, 3, "first", 0x51}, EndpointFields{});
        CIPCMsgBuffer reply(1024, false);
        Dispatch(0x4001, event.get(), reply);
    }
    // Only a header: no data, no endpoints, no value, no text.
    {
        Handle event(0x10009), header(0x10008);
        VELK_Msg_PutUInt32(header.get(), 0x2070E, kEventA);
        VELK_Msg_PutData(event.get(), header.get());
        CIPCMsgBuffer reply(1024, false);
        Dispatch(0x4001, event.get(), reply);
    }
    const auto deliveries = Deliveries();
    ASSERT_EQ(3u, deliveries.size());
    for (const Delivery& d : deliveries) {
        EXPECT_FALSE(d.slot2);
        EXPECT_TRUE(d.replyWritten);
    }
    const Delivery& bare = deliveries[2];
    EXPECT_EQ(kEventA, bare.event.uiEventID);
    EXPECT_EQ(0, bare.event.iEventValue);
    EXPECT_EQ("", std::string(bare.event.szEventText));
    EXPECT_EQ(0u, bare.eventDataName);
}

// A sender may name data that the event does not hold, the event record's own name ID or one
// of its items' included: the callback gets no data, never the event record itself in its
// place, and every other item as it was sent.
TEST_F(ClientDispatch, ADataIdThatNamesNoNestedRecordGivesNoData) {
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    // (Not the endpoints' ID: slot 1 would then be the data, as the sender said.)
    const uint32_t dataIds[] = {0x10009, 0x30001, 1, 2};
    for (const uint32_t dataId : dataIds) {
        Handle event(0x10009), header(0x10008);
        VELK_Msg_PutUInt32(header.get(), 0x2070E, kEventA);
        VELK_Msg_PutData(event.get(), header.get());
        VELK_Msg_PutUInt32(event.get(), 0x20648, dataId);
        PutEndpoint(event.get(), EndpointFields{5, 1, 2, 3, "first", 0});
        PutEndpoint(event.get(), EndpointFields{6, 1, 2, 3, "second", 0});
        VELK_Msg_PutInt32(event.get(), 1, 3);
        VELK_Msg_PutString(event.get(), 2, "t", 1);
        CIPCMsgBuffer reply(1024, false);
        Dispatch(0x4001, event.get(), reply);
    }
    const auto deliveries = Deliveries();
    ASSERT_EQ(std::size(dataIds), deliveries.size());
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(0u, d.eventDataName);
        EXPECT_EQ(kEventA, d.event.uiEventID);
        EXPECT_EQ(3, d.event.iEventValue);
        EXPECT_EQ("t", std::string(d.event.szEventText));
        EXPECT_TRUE(d.slot2);
        EXPECT_STREQ("second", d.endpoint.identity.szEndpointName);
    }
}

// ---- Registration ---------------------------------------------------------------------------

// Asking about event IDs that hold no registration leaves nothing behind, however often a host
// does it; only the reset event keeps the empty sequence that arms its reset.
TEST_F(ClientDispatch, LookupsOfUnregisteredEventIdsLeaveNoSequence) {
    velk_client::CVELK_ClientManagerTestAccess access(Manager());
    const ClientContext context = MakeContext("ctx-a");
    for (uint32_t id = 1; id <= 1000; ++id) {
        EXPECT_EQ(VELK_RESULT_NOT_FOUND,
                  VELK_CLI_UnregisterInterestedEvent(&context, id, &CallbackOne));
    }
    master_.answer = 0xE0230042u; // refused registrations store nothing either
    for (uint32_t id = 1001; id <= 1100; ++id) {
        EXPECT_EQ(0xE0230042u, VELK_CLI_RegisterInterestedEvent(&context, id, 0, 0, &CallbackOne));
    }
    master_.answer = 0x20FF0000u;
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&context, 7, 0, 0, &CallbackOne));
    EXPECT_EQ(1u, access.EventSequenceCount());
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_UnregisterInterestedEvent(&context, 7, &CallbackOne));
    EXPECT_EQ(0u, access.EventSequenceCount());
    EXPECT_EQ(1u, master_.CountOf(0x204F)); // only the registered one went

    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Manager().IsEventRegistered(kReset, &context, &CallbackOne));
    }
    EXPECT_EQ(1u, access.EventSequenceCount());
}

TEST_F(ClientDispatch, ADuplicateRegistrationSendsNothingAndCallsOncePerEvent) {
    const ClientContext context = MakeContext("ctx-a");
    EXPECT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 1, 2, &CallbackOne));
    // Other host values make no other registration.
    EXPECT_EQ(VELK_RESULT_ALREADY_REGISTERED,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 3, 4, &CallbackOne));
    const auto requests = master_.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0x2016, requests[0].id);
    EXPECT_EQ(std::string(Manager().RPCName()), requests[0].sender);
    EXPECT_EQ(0x10012u, requests[0].bodyId);
    EXPECT_EQ("ctx-a", requests[0].contextKey);
    EXPECT_EQ(kEventA, requests[0].eventId);

    DeliverEvent(kEventA);
    const auto deliveries = Deliveries();
    ASSERT_EQ(1u, deliveries.size());
    EXPECT_EQ(1u, deliveries[0].userData);
    EXPECT_EQ(2u, deliveries[0].userParam);
}

TEST_F(ClientDispatch, OneCallbackForTwoContextKeysIsCalledWithEachContext) {
    const ClientContext a = MakeContext("ctx-a");
    const ClientContext b = MakeContext("ctx-b");
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&a, kEventA, 10, 0, &CallbackOne));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_RegisterInterestedEvent(&b, kEventA, 20, 0, &CallbackOne));
    DeliverEvent(kEventA);
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a", "one:ctx-b"}), CallbacksCalled());
    EXPECT_EQ(20u, Deliveries()[1].userData);
}

struct ResetCase {
    const char* name;
    bool registerOwn;                    // a callback for the reset event itself
    bool askOnly;                        // the reset event was only looked up, never registered
    std::vector<std::string> afterReset; // callbacks that an event A reaches afterwards
};

std::ostream& operator<<(std::ostream& os, const ResetCase& c) {
    return os << c.name;
}

class ResetEvent : public ClientDispatch, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetEvent, KeepsOnlyItsOwnRegistrationsWhenItHasASequence) {
    const ResetCase& c = GetParam();
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventB, 0, 0, &CallbackOne));
    if (c.registerOwn) {
        ASSERT_EQ(VELK_RESULT_OK,
                  VELK_CLI_RegisterInterestedEvent(&context, kReset, 0, 0, &CallbackTwo));
    }
    if (c.askOnly) {
        EXPECT_FALSE(Manager().IsEventRegistered(kReset, &context, &CallbackTwo));
    }
    const size_t sent = master_.Requests().size();
    DeliverEvent(kReset);
    const auto atReset = CallbacksCalled();
    EXPECT_EQ(c.registerOwn ? std::vector<std::string>{"two:ctx-a"} : std::vector<std::string>{},
              atReset);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_deliveries.clear();
    }
    DeliverEvent(kEventA);
    DeliverEvent(kEventB);
    EXPECT_EQ(c.afterReset, CallbacksCalled());
    if (c.registerOwn) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_deliveries.clear();
    }
    if (c.registerOwn) {
        DeliverEvent(kReset);
        EXPECT_EQ((std::vector<std::string>{"two:ctx-a"}), CallbacksCalled());
    }
    // Forgetting is local: nothing goes to the master.
    EXPECT_EQ(sent, master_.Requests().size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetEvent,
    ::testing::Values(ResetCase{"WithItsOwnCallback", true, false, {}},
                      ResetCase{"OnlyLookedUp", false, true, {}},
                      ResetCase{"NeverAskedAbout", false, false, {"one:ctx-a", "one:ctx-a"}}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

TEST_F(ClientDispatch, ACallbackThatUnregistersItselfEndsOnlyItsOwnLaterDeliveries) {
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackTwo));
    std::atomic<uint32_t> unregistered{0};
    g_during.Set([&](const std::string& name) {
        if (name == "one") {
            unregistered = VELK_CLI_UnregisterInterestedEvent(&context, kEventA, &CallbackOne);
        }
    });
    DeliverEvent(kEventA);
    EXPECT_EQ(VELK_RESULT_OK, unregistered.load());
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a", "two:ctx-a"}), CallbacksCalled());
    g_during.Set(nullptr);
    DeliverEvent(kEventA);
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a", "two:ctx-a", "two:ctx-a"}), CallbacksCalled());
    EXPECT_EQ(1u, master_.CountOf(0x204F));
}

TEST_F(ClientDispatch, ACallbackRegisteringAnotherEventServesItFromTheNextEventOn) {
    const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    std::atomic<uint32_t> registered{0};
    g_during.Set([&](const std::string&) {
        if (registered == 0) {
            // Sent while the delivery holds the event table: the lock is re-entered.
            registered = VELK_CLI_RegisterInterestedEvent(&context, kEventA, 5, 0, &CallbackTwo);
        }
    });
    DeliverEvent(kEventA);
    EXPECT_EQ(VELK_RESULT_OK, registered.load());
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a"}), CallbacksCalled());
    DeliverEvent(kEventA);
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a", "one:ctx-a", "two:ctx-a"}), CallbacksCalled());
}

TEST_F(ClientDispatch, RefusalsAndUnknownRegistrations) {
    const ClientContext context = MakeContext("ctx-a");
    // Refused by the master: the code comes back and nothing is kept.
    master_.answer = 0xE0230042u;
    EXPECT_EQ(0xE0230042u, VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    DeliverEvent(kEventA);
    EXPECT_TRUE(Deliveries().empty());
    // Not registered: nothing is sent.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND,
              VELK_CLI_UnregisterInterestedEvent(&context, kEventA, &CallbackOne));
    EXPECT_EQ(0u, master_.CountOf(0x204F));
    // Unregistration refused by the master: the local entry is gone all the same.
    master_.answer = 0x20FF0000u;
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    master_.answer = 0xE0230043u;
    EXPECT_EQ(0xE0230043u, VELK_CLI_UnregisterInterestedEvent(&context, kEventA, &CallbackOne));
    DeliverEvent(kEventA);
    EXPECT_TRUE(Deliveries().empty());
    EXPECT_EQ(1u, master_.CountOf(0x204F));
}

TEST_F(ClientDispatch, TheSameRegistrationAcceptedTwiceWhileOneTravelsIsKeptOnce) {
    const ClientContext context = MakeContext("ctx-a");
    std::atomic<bool> first{true};
    std::atomic<uint32_t> nested{0};
    // The master accepts a second registration of the triple while the first one's request
    // is still under way: both pass the look-up before either is stored.
    master_.onRequest = [&](const velk_test::RecordingMaster::Request& r, uint32_t&) {
        if (r.id == 0x2016 && first.exchange(false)) {
            nested = VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne);
        }
    };
    EXPECT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    EXPECT_EQ(VELK_RESULT_OK, nested.load());
    master_.onRequest = nullptr;
    DeliverEvent(kEventA);
    EXPECT_EQ((std::vector<std::string>{"one:ctx-a"}), CallbacksCalled());
}

// A callback's registration travels while the delivery holds the event table. A master that
// delivers another event to the same client before it answers that registration waits for
// the table too: neither goes on until one of the two calls gives up at the RPC time-out.
TEST_F(ClientDispatch, ARegistrationFromACallbackThatTheMasterAnswersWithAnEventEndsByTheTimeOut) {
    velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", "1000");
    // Static: the master's event reaches the callback on a server thread, which may still run
    // it after this test has seen its delivery.
    static const ClientContext context = MakeContext("ctx-a");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kEventA, 0, 0, &CallbackOne));
    const std::string endpoint = Manager().RPCName();
    master_.onRequest = [&](const velk_test::RecordingMaster::Request& r, uint32_t&) {
        if (r.id == 0x2016 && r.eventId == kEventB) {
            Handle event;
            BuildEvent(event, kEventA);
            CIPCMsgBuffer request(1024, false), reply(1024, false);
            request << 0x4001 << event.get();
            const velk::os::WString name = velk::os::Utf8ToUtf16(endpoint);
            CRPCClientHelper(CComponentID(name.c_str()), nullptr).SendRequest(request, reply);
        }
    };
    static std::atomic<uint32_t> registered{0};
    registered = 0;
    g_during.Set([](const std::string&) {
        if (registered == 0) {
            registered = VELK_CLI_RegisterInterestedEvent(&context, kEventB, 0, 0, &CallbackTwo);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    DeliverEvent(kEventA);
    const auto took = std::chrono::steady_clock::now() - start;
    g_during.Set(nullptr);
    velk_test::UnsetEnv("VELK_RPC_TIMEOUT_MS");
    EXPECT_GE(took, std::chrono::milliseconds(900)) << "the two calls did not wait for each other";
    EXPECT_LT(took, std::chrono::seconds(10)) << "not ended by the time-out";
    // The master's event is delivered once the table is free again.
    EXPECT_TRUE(velk_test::WaitUntil([] { return Deliveries().size() >= 2; }));
    // The master records a request once its answer is written: its delivery is over then.
    EXPECT_TRUE(velk_test::WaitUntil([&] { return master_.CountOf(0x2016) >= 2; }));
    master_.onRequest = nullptr;
    std::printf("registration from the callback returned 0x%08x after %lld ms\n", registered.load(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace

namespace {

// ---- Command results and the client wait ---------------------------------------------------

constexpr uint32_t kCommandId = 0x3001;

struct ResultSeen {
    std::string trackingId;
    int32_t code = 0;
    uint32_t reportName = 0;
    uint64_t userData = 0;
};

std::mutex g_resultMutex;
std::vector<ResultSeen> g_results; // guarded by g_resultMutex
// What the callback does besides recording; runs with the reply to fill.
velk_test::CallbackHook<CommandResult*> g_onResult;

uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    ResultSeen seen{trackingId, result->iResultCode, 0, result->pUserData};
    VELK_Msg_GetNameID(result->pReport, &seen.reportName);
    {
        std::lock_guard<std::mutex> lock(g_resultMutex);
        g_results.push_back(seen);
    }
    g_onResult.Run(reply);
    return 0;
}

std::vector<ResultSeen> ResultsSeen() {
    std::lock_guard<std::mutex> lock(g_resultMutex);
    return g_results;
}

// The reply of the callback server to one result, as the master reads it.
struct ResultReply {
    int lead = 0;
    std::string trackingId;
    int32_t code = 0;
    int32_t reportId = 0;
    uint32_t reportMarker = 0; // 0x20001 of the nested report, 0 when there is none
};

ResultReply DeliverResult(const std::string& trackingId, int32_t code, bool withReport = true) {
    Handle result(0x1000B);
    VELK_Msg_PutString(result.get(), 0x207D3, trackingId.data(),
                       static_cast<uint32_t>(trackingId.size()));
    VELK_Msg_PutInt32(result.get(), 0x20708, code);
    VELK_Msg_PutInt32(result.get(), 0x20709, withReport ? 0x30010 : 0);
    if (withReport) {
        Handle report(0x30010);
        VELK_Msg_PutUInt32(report.get(), 0x20001, 1);
        VELK_Msg_PutData(result.get(), report.get());
    }
    CIPCMsgBuffer reply(1024, false);
    Dispatch(0x2008, result.get(), reply);
    ResultReply r;
    Handle record;
    try {
        reply >> r.lead >> *record;
    } catch (const CIPCMsgBufferException&) {
        ADD_FAILURE() << "the reply does not read";
    }
    r.trackingId = TextOf(record.get(), 0x207D3);
    r.code = Int32Of(record.get(), 0x20708);
    r.reportId = Int32Of(record.get(), 0x20709);
    Handle report;
    if (r.reportId != 0 &&
        VELK_Msg_GetDataAt(record.get(), static_cast<uint32_t>(r.reportId), 0, report.out()) >= 0) {
        r.reportMarker = UInt32Of(report.get(), 0x20001, 0);
    }
    return r;
}

class ClientResults : public ClientDispatch {
protected:
    void SetUp() override {
        ClientDispatch::SetUp();
        std::lock_guard<std::mutex> lock(g_resultMutex);
        g_results.clear();
        g_onResult.Set(nullptr);
    }
    void TearDown() override {
        g_onResult.Set(nullptr);
        velk_client::test_seams::g_uiClientWaitBoundMs = 0;
        ClientDispatch::TearDown();
    }

    // Executes a tracked command of `session`; its tracking ID.
    std::string Execute(const char* session = "session-1", uint64_t userData = 0x77) {
        CommandRecord command{};
        command.context = MakeContext("ctx-a", session);
        command.uiCommandID = kCommandId;
        EXPECT_EQ(VELK_RESULT_OK,
                  VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID));
        command.pUserData = userData;
        CommandResult reply{};
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, &OnResult, &reply));
        VELK_Msg_DestroyDataHandle(&reply.pReport);
        return command.szTrackingID;
    }
};

TEST_F(ClientResults, EachResultOfATrackedCommandReachesTheCallbackOnceAndItsReplyGoesBack) {
    const std::string id = Execute("session-1", 0x1234);
    int n = 0;
    g_onResult.Set([&](CommandResult* reply) {
        // The callback's answer, report included: the report passes to the library.
        ++n;
        strcpy(reply->szTrackingID, "answer");
        reply->iResultCode = 0x20FF0000 + n;
        reply->iReportID = 0x30020;
        VELK_Msg_CreateDataHandle(0x30020, &reply->pReport);
        VELK_Msg_PutUInt32(reply->pReport, 0x20001, static_cast<uint32_t>(40 + n));
    });
    for (int k = 1; k <= 3; ++k) {
        const ResultReply r = DeliverResult(id, 0x20FF0000 + k);
        EXPECT_EQ(202, r.lead);
        EXPECT_EQ("answer", r.trackingId);
        EXPECT_EQ(0x20FF0000 + k, r.code);
        EXPECT_EQ(0x30020, r.reportId);
        EXPECT_EQ(static_cast<uint32_t>(40 + k), r.reportMarker);
    }
    const auto seen = ResultsSeen();
    ASSERT_EQ(3u, seen.size());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(id, seen[k].trackingId);
        EXPECT_EQ(0x20FF0001 + k, seen[k].code);
        EXPECT_EQ(0x30010u, seen[k].reportName);
        EXPECT_EQ(0x1234u, seen[k].userData);
    }
    EXPECT_NE(-1, LineOf("Tracking id = " + id, 2));
}

TEST_F(ClientResults, UntouchedRepliesUnknownAndEndingCommands) {
    // A callback that leaves the reply alone answers with a zero-filled record.
    const std::string id = Execute();
    ResultReply r = DeliverResult(id, 5);
    EXPECT_EQ(202, r.lead);
    EXPECT_EQ("", r.trackingId);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0, r.reportId);
    EXPECT_EQ(1u, ResultsSeen().size());
    // A result without report is answered too (and its missing report is traced).
    r = DeliverResult(id, 6, false);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0u, ResultsSeen()[1].reportName);

    // Destroyed: unknown from then on.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(id.c_str()));
    r = DeliverResult(id, 7);
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_TRACKING_UNKNOWN), r.code);
    EXPECT_EQ(2u, ResultsSeen().size());

    // Destroyed while a delivery runs: ending until that delivery is over, then unknown.
    const std::string busy = Execute();
    velk_test::Gate gate;
    g_onResult.Set([&](CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    std::thread running([&] { DeliverResult(busy, 1); });
    ASSERT_TRUE(gate.WaitArrived(1));
    g_onResult.Set(nullptr);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(busy.c_str()));
    r = DeliverResult(busy, 2);
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_CLIENT_ENDING), r.code);
    gate.Open();
    running.join();
    r = DeliverResult(busy, 3);
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_TRACKING_UNKNOWN), r.code);
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(busy.c_str()));
    EXPECT_EQ(3u, ResultsSeen().size());
}

TEST_F(ClientResults, ACallbackThatOverwritesItsResultLeavesTheDeliveryWhole) {
    const std::string id = Execute();
    Handle kept(0x30030); // the host's own, stored into the result it was handed
    // The record handed to the callback is the host's to scribble on: the library ends the
    // delivery for the tracking ID and destroys the report it decoded, whatever is left there.
    static CommandResult* s_result = nullptr;
    static VELK_DataHandle s_kept{};
    s_kept = kept.get();
    const CommandCallbackFn scribble = [](const char*, CommandResult* result,
                                          CommandResult*) -> uint32_t {
        s_result = result;
        memset(result->szTrackingID, 'x', sizeof result->szTrackingID);
        result->pReport = s_kept;
        return 0;
    };
    CommandRecord command{};
    command.context = MakeContext("ctx-a", "session-1");
    command.uiCommandID = kCommandId;
    VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
    CommandResult reply{};
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, scribble, &reply));
    const std::string scribbledId = command.szTrackingID;
    EXPECT_EQ(202, DeliverResult(scribbledId, 1).lead);
    ASSERT_NE(nullptr, s_result);
    uint32_t name = 0;
    EXPECT_EQ(VELK_MSG_OK, VELK_Msg_GetNameID(kept.get(), &name)) << "the host's handle went";
    // The delivery has ended: the destroyed entry goes at once, and results are unknown.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(scribbledId.c_str()));
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_TRACKING_UNKNOWN),
              DeliverResult(scribbledId, 2).code);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(id.c_str()));
}

TEST_F(ClientResults, AWaitWithoutCommandsReturnsAtOnceAndLeavesNoEntry) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-idle"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // No entry is left that would refuse the client's commands.
    Execute("session-idle");
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, VELK_CLI_ClientWaitEnding(""));
}

TEST_F(ClientResults, AWaitReturnsWhenTheRunningCallbackReturns) {
    const std::string id = Execute();
    const std::string idle = Execute();
    velk_test::Gate gate;
    g_onResult.Set([&](CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    std::thread running([&] { DeliverResult(id, 1); });
    ASSERT_TRUE(gate.WaitArrived(1));
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-1"));
        waited = true;
    });
    // The idle one goes at once; the running one keeps the wait, and the client takes no
    // new tracked commands meanwhile.
    // Watched without touching it: destroying the idle entry here would make it go before the
    // waiter had begun, and the client would still take commands.
    velk_client::CVELK_ClientManagerTestAccess access(Manager());
    velk_client::TrackingInfo entry{};
    ASSERT_TRUE(velk_test::WaitUntil([&] { return !access.Tracking(idle, entry); }));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(idle.c_str()));
    {
        CommandRecord command{};
        command.context = MakeContext("ctx-a", "session-1");
        command.uiCommandID = kCommandId;
        VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
        CommandResult reply{};
        EXPECT_EQ(VELK_RESULT_CLIENT_ENDING, VELK_CLI_ExecuteCommand(&command, &OnResult, &reply));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited.load());
    gate.Open();
    running.join();
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(id.c_str()));
    Execute("session-1"); // the client takes commands again
}

TEST_F(ClientResults, AWaitForACallbackThatNeverReturnsEndsByItsBound) {
    velk_client::test_seams::g_uiClientWaitBoundMs = 200;
    const std::string id = Execute();
    velk_test::Gate gate;
    g_onResult.Set([&](CommandResult*) {
        gate.Arrive();
        gate.WaitOpen(); // "never", within this test
    });
    std::thread running([&] { DeliverResult(id, 1); });
    ASSERT_TRUE(gate.WaitArrived(1));
    g_onResult.Set(nullptr);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-1"));
    // The client's commands can be executed again, while the stuck one stays marked.
    const std::string next = Execute("session-1");
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_CLIENT_ENDING), DeliverResult(id, 2).code);
    gate.Open();
    running.join();
    EXPECT_EQ(static_cast<int32_t>(VELK_RESULT_TRACKING_UNKNOWN), DeliverResult(id, 3).code);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID(next.c_str()));
}

TEST_F(ClientResults, AnEarlierWaitEndingLateLeavesTheClientOfLaterCommandsAlone) {
    velk_client::test_seams::g_uiClientWaitBoundMs = 1500;
    const std::string stuck = Execute();
    velk_test::Gate gate;
    g_onResult.Set([&](CommandResult*) {
        gate.Arrive();
        gate.WaitOpen();
    });
    std::thread running([&] { DeliverResult(stuck, 1); });
    ASSERT_TRUE(gate.WaitArrived(1));
    g_onResult.Set(nullptr);
    // The first wait's event is replaced by the second's; only the second is woken.
    std::thread first([] { VELK_CLI_ClientWaitEnding("session-1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread second([] { VELK_CLI_ClientWaitEnding("session-1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Open();
    running.join();
    second.join();
    // The client has commands again before the first wait ends by its bound ...
    const std::string later = Execute("session-1");
    first.join();
    // ... and a wait for the client still ends them.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding("session-1"));
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(later.c_str()))
        << "the later command's client entry was erased by the end of the earlier wait";
}

} // namespace
