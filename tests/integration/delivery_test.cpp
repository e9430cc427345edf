// Delivery of requests to the master, process to process: the master simulator serves in a
// process of its own, and every case reads back what it received.
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_Delivery.h"
#include "messaging/VELK_MainMsg.h"

#include <MasterSimulator.h>
#include <MsgDump.h>
#include <RequestRecord.h>
#include <TestSystem.h>

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velk_test::MasterSimulator;

// Scripts tie the answer under test to this ID with an "on" line. PluginOrg also sends kRequestId
// + 1 (0x7002), which its script does not mention, to get the default answer.
constexpr int32_t kRequestId = 0x7001;
constexpr uint32_t kBodyId = 0x10005;
constexpr uint32_t kBodyItem = 0x207D3;
// Put by the tests into their own reply wrapper. Once the master's record has replaced the
// wrapper's content, the item is gone.
constexpr uint32_t kMarkerItem = 0x30001;
// 36 characters long. The SessionToken cases expect that count in "<session token: 36 bytes>", so
// a sender of another length needs those texts changed too.
constexpr char kSender[] = "7c1f0d52-5d0e-4b7e-9f43-2f1a8c3b9e60";
constexpr char kBodyText[] = "a tracking ID";

// The request of every case: a body with a text item, from kSender.
class TestRequest {
public:
    // The member initializer of m_record has run by now, so WriteRequest gets a wrapper that
    // already is a request record and adds the sender and the body to it.
    TestRequest() {
        VELK_DataHandleWrapper body(kBodyId);
        body.Put(kBodyItem, kBodyText);
        velk_test::WriteRequest(kSender, body, m_record);
    }
    // Lent out as const, so that one case can send the same request twice and expect the same
    // content in both records.
    const VELK_DataHandleWrapper& Record() const { return m_record; }

private:
    VELK_DataHandleWrapper m_record{velk_client::kRecordRequest};
};

// Test names from the cases' own.
constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

// Upper-case digits without leading zeros, as in 0x7001. The longest text, "0xFFFFFFFF", takes 11
// bytes with its terminator and fits.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// A reply wrapper holding a marker, to see whether delivery put the master's record into it.
bool HoldsMarker(const VELK_DataHandleWrapper& reply) {
    // The tests put the marker once, so an untouched wrapper counts exactly 1 and a replaced one
    // 0.
    return reply.CountOf(kMarkerItem) == 1;
}

// One row of the table: the answer and the status go into the simulator's script, the other fields
// are what the two calls must give. The two results differ just where no reply can be read and a
// status record exists.
struct DeliveryCase {
    const char* name;
    const char* answer;             // the simulator's answer to the request
    // Optional, because a status of 0 is not the same as no status: after "silent" the first makes
    // SendRequestWithData return 0, the second 0xE0FF0009.
    std::optional<uint32_t> status; // the status record the simulator puts for this process
    uint32_t withData;              // SendRequestWithData's result
    uint32_t plain;                 // SendRequest's result
    bool replyRead;                 // the reply record reaches the caller
    // Test output names the case, not its bytes.
    friend void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }
};

class Delivery : public testing::TestWithParam<DeliveryCase> {};

// Both calls go to one simulator under one script, so the "on" line has to answer the second
// request just as it did the first.
TEST_P(Delivery, GivesOneResultPerAnswerAndSendsEachRequestOnce) {
    const DeliveryCase& c = GetParam();
    std::string script = "on " + Hex(kRequestId) + " " + c.answer + "\n";
    // Tests that a status is given, not its value: 0u still writes a line, "status <process ID>
    // 0x0".
    if (c.status) {
        // The record is filed under this test's own process ID, because the requests are sent from
        // this process.
        script += "status " + std::to_string(velk_test::ProcessId()) + " " + Hex(*c.status) + "\n";
    }
    MasterSimulator simulator;
    // Fatal on failure, since without a running simulator the results below would say nothing
    // about the script's answer.
    ASSERT_TRUE(simulator.Start(script));
    const TestRequest request;

    VELK_DataHandleWrapper reply;
    // Has to be in the wrapper before the call, or its absence afterwards would prove nothing.
    reply.Put(kMarkerItem, 1u);
    EXPECT_EQ(velk_client::SendRequestWithData(kRequestId, request.Record(), reply, nullptr),
              c.withData);
    // The marker must go exactly when a reply was read. This shows that the master's record
    // replaces the wrapper's content instead of being added to it, and that a refusal or silence
    // leaves the wrapper alone.
    EXPECT_EQ(HoldsMarker(reply), !c.replyRead);
    if (c.replyRead) {
        EXPECT_EQ(reply.NameID(), 0u) << "the master's reply record";
    }
    // This call has no reply wrapper and does not fall back on the status record: with "silent"
    // and a status of 0xE0FF0017 it still gives 0xE0FF0009.
    EXPECT_EQ(velk_client::SendRequest(kRequestId, request.Record(), nullptr), c.plain);

    // Each call delivered its request once, whole.
    const auto records = simulator.Records();
    // Fatal, because both records are indexed below. A repeated attempt after silence or a
    // malformed reply would show up here as a third record.
    ASSERT_EQ(records.size(), 2u) << simulator.Log();
    for (const auto& record : records) {
        EXPECT_EQ(record.Number("request_id"), static_cast<uint32_t>(kRequestId));
        EXPECT_EQ(record.Text("decoded"), "true");
        // Readable because this body holds no session token; with one, the simulator withholds the
        // sender, as the SessionToken cases show.
        EXPECT_EQ(record.Text("sender"), kSender);
        EXPECT_EQ(record.Number("body_id"), kBodyId);
        EXPECT_NE(record.Text("body").find(kBodyText), std::string::npos) << record.Text("body");
        // "scripted" means that the "on" line gave the answer. A request that no line names is
        // recorded as "default", so a mistyped ID in the script would be noticed here.
        EXPECT_EQ(record.Text("family"), "scripted");
    }
    // Every case starts its own simulator, so the numbering begins at 1 again.
    EXPECT_EQ(records[0].Number("seq"), 1u);
    EXPECT_EQ(records[1].Number("seq"), 2u);
}

// Rows that set this status next to a readable answer expect another number, such as 5 or
// 0xE023FFFF, so the result tells which of the two sources it came from.
constexpr uint32_t kStatus = 0xE0FF0017;

// For refusals the result is 0xE0230000 with the low half of the code: 0x12345678 leaves 0x5678
// and gives 0xE0235678, -1 leaves 0xFFFF and gives 0xE023FFFF. A low half of zero still gives a
// failure, 0xE0230000, and not success.
INSTANTIATE_TEST_SUITE_P(
    Answers, Delivery,
    testing::Values(
        // The master's result item, whatever its sign.
        DeliveryCase{"failureResult", "reply result 0xE0FF0017", {}, 0xE0FF0017, 0xE0FF0017, true},
        DeliveryCase{"successResult", "reply result 0x20FF0000", {}, 0x20FF0000, 0x20FF0000, true},
        DeliveryCase{
            "otherSuccessResult", "reply result 0x60220001", {}, 0x60220001, 0x60220001, true},
        // A reply of another status than 2 is read as a reply.
        DeliveryCase{
            "otherStatus", "reply status 1 result 0x20FF0005", {}, 0x20FF0005, 0x20FF0005, true},
        DeliveryCase{"noResultItem", "reply", {}, 0xE0FF0001, 0xE0FF0001, true},
        // A readable reply never looks at the status record.
        DeliveryCase{"resultBeforeStatus", "reply result 5", kStatus, 5, 5, true},
        // A refusal keeps the low 16 bits of the master's code only.
        DeliveryCase{"refusedLowBits", "refuse 0x12345678", {}, 0xE0235678, 0xE0235678, false},
        DeliveryCase{
            "refusedUpperBitsOnly", "refuse 0xFFFF0000", {}, 0xE0230000, 0xE0230000, false},
        DeliveryCase{"refusedNegative", "refuse -1", kStatus, 0xE023FFFF, 0xE023FFFF, false},
        // No readable reply: the status record, for SendRequestWithData only.
        DeliveryCase{"silentWithoutStatus", "silent", {}, 0xE0FF0009, 0xE0FF0009, false},
        DeliveryCase{"silentWithStatus", "silent", kStatus, kStatus, 0xE0FF0009, false},
        DeliveryCase{"silentWithStatusZero", "silent", 0u, 0, 0xE0FF0009, false},
        DeliveryCase{"malformedWithoutStatus", "malformed", {}, 0xE0FF0009, 0xE0FF0009, false},
        DeliveryCase{"malformedWithStatus", "malformed", kStatus, kStatus, 0xE0FF0009, false},
        // A refusal whose code cannot be read is no readable reply either.
        DeliveryCase{"refusalWithoutCode", "malformed status 2", {}, 0xE0FF0009, 0xE0FF0009, false},
        DeliveryCase{"refusalWithoutCodeWithStatus", "malformed status 2", kStatus, kStatus,
                     0xE0FF0009, false}),
    kCaseName);

// Holds no expected value for SendRequest, which gives 0xE0FF0009 with or without a status record.
struct PluginCase {
    const char* name;
    std::optional<uint32_t> status;
    uint32_t withData;
    friend void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }
};

class PluginOrg : public testing::TestWithParam<PluginCase> {};

// A last argument that is not null keeps both calls from reaching the master. SendRequestWithData
// still looks up the status record, so its result follows the script although nothing was sent.
TEST_P(PluginOrg, SendsNothing) {
    const PluginCase& c = GetParam();
    std::string script;
    if (c.status) {
        script = "status " + std::to_string(velk_test::ProcessId()) + " " + Hex(*c.status) + "\n";
    }
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(script));
    const TestRequest request;
    // Serves for its address, which makes the last argument non-null.
    int plugin = 0;

    VELK_DataHandleWrapper reply;
    reply.Put(kMarkerItem, 1u);
    EXPECT_EQ(velk_client::SendRequestWithData(kRequestId, request.Record(), reply, &plugin),
              c.withData);
    // Holds in both rows: a result taken from the status record does not touch the reply wrapper.
    EXPECT_TRUE(HoldsMarker(reply));
    EXPECT_EQ(velk_client::SendRequest(kRequestId, request.Record(), &plugin), 0xE0FF0009u);

    // A request without PluginOrg after them is the first the simulator sees.
    EXPECT_EQ(velk_client::SendRequest(kRequestId + 1, request.Record(), nullptr), 0x20FF0000u);
    const auto records = simulator.Records();
    // Had either call above reached the simulator, two or three records would be here. The extra
    // request gives the test something to find, so it need not wait for something not to happen.
    ASSERT_EQ(records.size(), 1u) << simulator.Log();
    EXPECT_EQ(records[0].Number("request_id"), static_cast<uint32_t>(kRequestId + 1));
    // The script has no "on" line at all, which makes the built-in answer, result 0x20FF0000,
    // apply.
    EXPECT_EQ(records[0].Text("family"), "default");
}

INSTANTIATE_TEST_SUITE_P(Status, PluginOrg,
                         testing::Values(PluginCase{"withStatus", kStatus, kStatus},
                                         PluginCase{"withoutStatus", {}, 0xE0FF0009}),
                         kCaseName);

// Sends one scripted and one default request to see both forms of the log line. The refusal code
// 0x1234 comes back to the caller as 0xE0231234.
TEST(MasterSimulator, LogsOneLinePerRequestAndStopsCleanlyOnRequest) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start("on 0x2002 delay 50 refuse 0x1234\n"));
    const TestRequest request;
    EXPECT_EQ(velk_client::SendRequest(0x2002, request.Record(), nullptr), 0xE0231234u);
    EXPECT_EQ(velk_client::SendRequest(0x2003, request.Record(), nullptr), 0x20FF0000u);
    // The log is read after the stop, so a line written while stopping would be caught below as a
    // third one.
    EXPECT_EQ(simulator.Stop(), std::optional<int>(0)) << "a request to stop ends it with 0";
    std::istringstream log(simulator.Log());
    std::string first;
    std::string second;
    std::string third;
    std::getline(log, first);
    std::getline(log, second);
    EXPECT_FALSE(std::getline(log, third)) << third;
    // rfind with position 0 can match at the very start only, which makes this a "starts with"
    // test. The body follows the bar and is looked for separately.
    EXPECT_EQ(first.rfind(std::string("#1 request 0x2002 from \"") + kSender +
                              "\" body 0x10005 -> refuse code 0x1234 after 50 ms [scripted] | ",
                          0),
              0u)
        << first;
    EXPECT_NE(first.find(kBodyText), std::string::npos) << first;
    EXPECT_EQ(second.rfind("#2 request 0x2003 ", 0), 0u) << second;
    // The log prints hexadecimal digits in lower case, unlike the scripts here, so the expected
    // text must do so too.
    EXPECT_NE(second.find("-> reply status 0 result 0x20ff0000 [default]"), std::string::npos)
        << second;
}

// A simulator whose starter dies (a crashed test) must not live on holding its endpoint and
// its starter's output: it stops once the process it was told to outlive has ended.
TEST(MasterSimulator, StopsOnceTheProcessItWatchesHasEnded) {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's folders.
    const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                       ("velk-sim-watch-" + std::to_string(velk_test::ProcessId()));
    // An earlier process with the same ID may have left its folder behind, and old ready files
    // must not be found in it.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "runtime");
    // Replaces the folder's permissions: the owner keeps full access, group and others get none.
    std::filesystem::permissions(base / "runtime", std::filesystem::perms::owner_all);
    // Both simulators share the folders and the pipe prefix and differ in the endpoint name, so
    // they can serve side by side.
    const auto options = [&](const char* name) {
        return std::vector<std::string>{
            "--runtime-dir",  (base / "runtime").string(),
            "--registry-dir", (base / "registry").string(),
            "--pipe-prefix",  "velk-watch-" + std::to_string(velk_test::ProcessId()) + "-",
            "--endpoint",     name,
            "--quiet"};
    };
    // Another simulator plays the starter, as a process that keeps running until it is killed.
    velk_test::ChildProcess starter;
    // StartSimulator returns a text that is empty on success, so a failed start prints its reason
    // here. Each process gets a ready file of its own.
    ASSERT_EQ("", velk_test::StartSimulator(starter, VELK_MASTER_SIMULATOR, options("starter"),
                                            base / "starter.ready"));
    std::vector<std::string> watching = options("watching");
    watching.push_back("--exit-with");
    // The starter has to be running before this line, because its process ID goes into the options
    // of the second simulator.
    watching.push_back(std::to_string(starter.Pid()));
    velk_test::ChildProcess simulator;
    ASSERT_EQ("", velk_test::StartSimulator(simulator, VELK_MASTER_SIMULATOR, watching,
                                            base / "watching.ready"));
    // WaitExit gives an empty optional if the process is still running when the time is up. The
    // test is on the optional and not on the code in it, so an early exit with code 0 fails here
    // too.
    EXPECT_FALSE(simulator.WaitExit(std::chrono::milliseconds(300)))
        << "it serves while the process it watches lives";

    // Nothing tells the second simulator about this; it has to notice by itself that the process
    // is gone.
    starter.Kill();
    EXPECT_EQ(std::optional<int>(0), simulator.WaitExit(std::chrono::seconds(20)))
        << "stopped as on a request to stop";
    // Ends a simulator that failed to stop in time, before its folder is removed, so that a failed
    // run leaves no process behind.
    simulator.Kill();
    // With an error code the removal does not throw, and a leftover file does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

// The "default" line stands before the "on" line and still does not override it: 0x2002 gets 1,
// the two IDs without a line of their own get 0x20FF0042.
TEST(MasterSimulator, ScriptedDefaultAnswersEveryOtherRequest) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start("default reply result 0x20FF0042\non 0x2002 reply result 1\n"));
    const TestRequest request;
    EXPECT_EQ(velk_client::SendRequest(0x2002, request.Record(), nullptr), 1u);
    EXPECT_EQ(velk_client::SendRequest(0x2050, request.Record(), nullptr), 0x20FF0042u);
    EXPECT_EQ(velk_client::SendRequest(0x123456, request.Record(), nullptr), 0x20FF0042u);
    const auto records = simulator.Records();
    ASSERT_EQ(records.size(), 3u);
    // An ID wider than 16 bits must arrive whole.
    EXPECT_EQ(records[2].Number("request_id"), 0x123456u);
    EXPECT_EQ(records[2].Number("result"), 0x20FF0042u);
    EXPECT_EQ(records[2].Text("family"), "default");
}

// Goes past velk_client and sends a raw message, since the client functions take a request record
// and could not produce this one.
TEST(MasterSimulator, RecordsARequestWithoutARequestRecordAndAnswersIt) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(""));
    CIPCMsgBuffer request;
    // The request ID comes first as usual, then a plain int in the place of the request record.
    request << 0x2002 << 5;
    CIPCMsgBuffer reply;
    CRPCClientHelper(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), nullptr)
        .SendRequest(request, reply);
    // Starts at -1 so that the 0 expected below must have come out of the reply.
    int status = -1;
    reply >> status;
    EXPECT_EQ(status, 0) << "the default answer";

    const auto records = simulator.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Number("request_id"), 0x2002u);
    EXPECT_EQ(records[0].Text("decoded"), "false");
    EXPECT_NE(records[0].Text("error").find("no request record"), std::string::npos);
    // The field is left out of the record altogether, not written as an empty text.
    EXPECT_FALSE(records[0].Has("sender"));
    EXPECT_NE(simulator.Log().find("#1 request 0x2002 (no request record"), std::string::npos)
        << simulator.Log();
}

TEST(MasterSimulator, CutsTheRecordOfAHugeBody) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(""));
    VELK_DataHandleWrapper body(kBodyId);
    // 3 MiB of text, three times what the record keeps of a body. The request is still answered
    // like any other.
    body.Put(kBodyItem, std::string(3 * 1024 * 1024, 'h'));
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_test::WriteRequest(kSender, body, request);
    EXPECT_EQ(velk_client::SendRequest(kRequestId, request, nullptr), 0x20FF0000u);

    const auto records = simulator.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text("body_cut"), "true");
    // The limit of 1048576 characters covers the whole printed body, its opening line included, so
    // fewer than that many are left for the text.
    EXPECT_EQ(records[0].Text("body").size(), 1024u * 1024u);
    // The cut takes the end away and keeps the beginning, so the body's name ID can still be read.
    EXPECT_EQ(records[0].Text("body").rfind("record 0x10005 {", 0), 0u);
}

// The log shows a body on the request's line, cut so that lines stay short; --full writes it
// whole, still on one line.
TEST(MasterSimulator, LogCutsALongBodyUnlessFull) {
    const std::string text(1000, 'w');
    VELK_DataHandleWrapper body(kBodyId);
    body.Put(kBodyItem, text);
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_test::WriteRequest(kSender, body, request);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "--full" : "cut");
        MasterSimulator simulator;
        ASSERT_TRUE(simulator.Start("", full ? std::vector<std::string>{"--full"}
                                             : std::vector<std::string>{}));
        EXPECT_EQ(velk_client::SendRequest(kRequestId, request, nullptr), 0x20FF0000u);
        EXPECT_EQ(simulator.Stop(), std::optional<int>(0));
        const std::string log = simulator.Log();
        ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line: " << log;
        const size_t bar = log.find(" | record 0x10005 { 0x207d3 string \"");
        ASSERT_NE(bar, std::string::npos) << log;
        if (full) {
            EXPECT_NE(log.find("\"" + text + "\" }\n", bar), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find(text), std::string::npos);
            EXPECT_TRUE(log.ends_with("...\n")) << log;
        }
    }
}

// A session token is a credential. Wherever a body holds one and in whatever form, the log and
// the record show that it came but not its bytes, nor the sender of its request, which a
// registration makes of the token's first bytes.
constexpr uint32_t kTokenItem = 0x20A99;
// 22 characters, the count that the expected bodies show as "[22]".
constexpr char kSecret[] = "hunter2-session-secret";

// Uses strlen and not sizeof, which would add the terminator and make 23 bytes. The span points
// into a constant that lives as long as the program.
std::span<const uint8_t> SecretBytes() {
    return {reinterpret_cast<const uint8_t*>(kSecret), std::strlen(kSecret)};
}

struct TokenPlace {
    const char* name;
    // A plain function pointer, so the lambdas of the table must not capture anything.
    void (*put)(VELK_DataHandleWrapper& body); // the token, before the body's own item
    const char* body;                          // the body as the record shows it
    friend void PrintTo(const TokenPlace& c, std::ostream* os) { *os << c.name; }
};

class SessionToken : public testing::TestWithParam<TokenPlace> {};

TEST_P(SessionToken, IsWithheldFromTheLogAndTheRecord) {
    MasterSimulator simulator;
    ASSERT_TRUE(simulator.Start(""));
    VELK_DataHandleWrapper body(kBodyId);
    GetParam().put(body);
    // An ordinary item after the token: it must still be shown, which proves that withholding ends
    // where the token ends.
    body.Put(kBodyItem, kBodyText);
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_test::WriteRequest(kSender, body, request);
    EXPECT_EQ(velk_client::SendRequest(kRequestId, request, nullptr), 0x20FF0000u);

    const auto records = simulator.Records();
    ASSERT_EQ(records.size(), 1u) << simulator.Log();
    // The sender is hidden because the body holds a token, even though kSender has nothing in
    // common with the token's bytes here.
    EXPECT_EQ(records[0].Text("sender"), "<session token: 36 bytes>");
    EXPECT_EQ(records[0].Text("body"), GetParam().body);
    const std::string log = simulator.Log();
    EXPECT_NE(log.find("from \"<session token: 36 bytes>\" body 0x10005"), std::string::npos)
        << log;
    // Searches the raw texts and not single fields, so a token that leaked into some other field
    // would be found as well.
    for (const std::string& text : {log, simulator.RecordText()}) {
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        // A binary item would be printed as dumped bytes, in which the search for the plain text
        // above would find nothing.
        EXPECT_EQ(text.find(velk_test::DumpedBytes(kSecret)), std::string::npos) << text;
        EXPECT_EQ(text.find(kSender), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, SessionToken,
    testing::Values(
        TokenPlace{"binary",
                   [](VELK_DataHandleWrapper& body) { body.Put(kTokenItem, SecretBytes()); },
                   "record 0x10005 {\n"
                   "  0x20a99 binary [22] <session token>\n"
                   "  0x207d3 string \"a tracking ID\"\n"
                   "}\n"},
        // One at the top and one two records down.
        TokenPlace{"nested",
                   [](VELK_DataHandleWrapper& body) {
                       body.Put(kTokenItem, SecretBytes());
                       // The two outer records have ordinary name IDs and stay visible; just the
                       // item inside is withheld. They are filled from the inside out, each
                       // complete before it goes into its parent.
                       VELK_DataHandleWrapper inner(0x10008);
                       inner.Put(kTokenItem, SecretBytes());
                       VELK_DataHandleWrapper outer(0x10007);
                       outer.Put(inner);
                       body.Put(outer);
                   },
                   "record 0x10005 {\n"
                   "  0x20a99 binary [22] <session token>\n"
                   "  0x10007 record {\n"
                   "    0x10008 record {\n"
                   "      0x20a99 binary [22] <session token>\n"
                   "    }\n"
                   "  }\n"
                   "  0x207d3 string \"a tracking ID\"\n"
                   "}\n"},
        TokenPlace{"text", [](VELK_DataHandleWrapper& body) { body.Put(kTokenItem, kSecret); },
                   "record 0x10005 {\n"
                   "  0x20a99 string <session token>\n"
                   "  0x207d3 string \"a tracking ID\"\n"
                   "}\n"},
        // A record of that name ID loses all its lines, its own nested record's too.
        TokenPlace{"record",
                   [](VELK_DataHandleWrapper& body) {
                       VELK_DataHandleWrapper inner(0x10008);
                       // The secret sits under kBodyItem, an ID that is normally shown. It can be
                       // hidden only because of the name ID of the record around it.
                       inner.Put(kBodyItem, kSecret);
                       VELK_DataHandleWrapper token(kTokenItem);
                       token.Put(kBodyItem, kSecret);
                       token.Put(inner);
                       body.Put(token);
                   },
                   "record 0x10005 {\n"
                   "  0x20a99 record <session token>\n"
                   "  0x207d3 string \"a tracking ID\"\n"
                   "}\n"}),
    kCaseName);

// Tests that must see the token's bytes ask for them.
TEST(MasterSimulator, RecordsSessionTokensWhenAsked) {
    MasterSimulator simulator;
    // The option lifts both restrictions at once: the body shows the token's bytes and the sender
    // appears in full, in the record and in the log.
    ASSERT_TRUE(simulator.Start("", {"--record-secrets"}));
    VELK_DataHandleWrapper body(kBodyId);
    body.Put(kTokenItem, SecretBytes());
    VELK_DataHandleWrapper request(velk_client::kRecordRequest);
    velk_test::WriteRequest(kSender, body, request);
    EXPECT_EQ(velk_client::SendRequest(kRequestId, request, nullptr), 0x20FF0000u);

    const auto records = simulator.Records();
    ASSERT_EQ(records.size(), 1u) << simulator.Log();
    EXPECT_EQ(records[0].Text("sender"), kSender);
    const std::string shown = "0x20a99 binary [22] " + velk_test::DumpedBytes(kSecret) + "\n";
    EXPECT_NE(records[0].Text("body").find(shown), std::string::npos) << records[0].Text("body");
    EXPECT_NE(simulator.Log().find(std::string("from \"") + kSender + "\""), std::string::npos)
        << simulator.Log();
}

// The simulator run to check a script only, with what it prints in a file, waited for within
// a bound.
struct ScriptCheck {
    // -1 if the simulator could not be started or did not end in time, a value that neither the
    // good script (0) nor the bad ones (2) expect.
    int exit;
    std::string message;
};

// The simulator passed in is not started by the callers; it lends its folder for the script and
// the messages.
ScriptCheck CheckScript(const MasterSimulator& folder, const std::string& script) {
    const auto path = folder.Folder() / "checked.txt";
    const auto messages = folder.Folder() / "messages.txt";
    // The stream is a temporary that is destroyed at the end of this statement, so the script is
    // written out and closed before the new process opens it.
    std::ofstream(path) << script;
    velk_test::ChildProcess check;
    if (!check.Start(VELK_MASTER_SIMULATOR, {"--check", "--script", path.string()}, messages)) {
        return {-1, "the simulator could not be started"};
    }
    const std::optional<int> exit = check.WaitExit(velk_test::kSimulatorStartBound);
    // Read after the wait, when a process that ended in time has written all its messages.
    std::ifstream in(messages);
    std::ostringstream text;
    text << in.rdbuf();
    return {exit.value_or(-1), text.str()};
}

struct BadScript {
    const char* name;
    const char* script;
    const char* message; // after "<file>:"
    friend void PrintTo(const BadScript& c, std::ostream* os) { *os << c.name; }
};

class ScriptErrors : public testing::TestWithParam<BadScript> {};

TEST_P(ScriptErrors, NameTheLineAndWhatIsWrong) {
    MasterSimulator folder;
    const ScriptCheck check = CheckScript(folder, GetParam().script);
    EXPECT_EQ(check.exit, 2);
    // Gives, for example, "<folder>/checked.txt:3: unknown keyword 'bogus'". The table's messages
    // begin with the line number.
    const std::string expected =
        (folder.Folder() / "checked.txt").string() + ":" + GetParam().message;
    EXPECT_NE(check.message.find(expected), std::string::npos) << check.message;
}

INSTANTIATE_TEST_SUITE_P(
    Check, ScriptErrors,
    testing::Values(
        BadScript{"unknownKeyword", "# fine\n\nbogus 1\n", "3: unknown keyword 'bogus'"},
        BadScript{"badNumber", "on 0x2002 reply result 12z\n",
                  "1: a result must be a 32-bit number, not '12z'"},
        BadScript{"tooLarge", "on 0x2002 refuse 0x100000000\n",
                  "1: a refusal code must be a 32-bit number, not '0x100000000'"},
        BadScript{"missingAnswer", "on 0x2002\n", "1: an answer is missing"},
        BadScript{"unknownAnswer", "on 0x2002 explode\n", "1: unknown answer 'explode'"},
        BadScript{"twice", "on 0x2002 silent\non 8194 crash\n",
                  "2: request ID 8194 has its answer already"},
        BadScript{"trailing", "on 0x2002 silent now\n", "1: unexpected 'now' after the answer"},
        BadScript{"statusTwoReply", "on 0x2002 reply status 2\n",
                  "1: a reply of status 2 is a refusal"},
        BadScript{"statusArguments", "status 12\n", "1: write \"status <process ID> <code>\""},
        BadScript{"commandWithoutAnswer", "command 0x3001\n",
                  "1: 'command' needs a command ID and an answer"},
        BadScript{"reportWithoutId", "command 0x3001 report\n", "1: 'report' needs a record ID"},
        BadScript{"reportItemId", "command 0x3001 report 0x20708 silent\n",
                  "1: a report record ID is not 0 nor an item of the reply (0x207d3, 0x20708, "
                  "0x20709): 0x20708"},
        BadScript{"commandTwice", "command 1 silent\ncommand 0x1 crash\n",
                  "2: command 0x1 has its answer already"}),
    kCaseName);

// Covers what the error table leaves open: a negative result, a comment after an answer, a delay
// in the default, a reply of status 1 and "remove-status".
TEST(MasterSimulator, AcceptsAGoodScript) {
    MasterSimulator folder;
    const ScriptCheck check =
        CheckScript(folder, "default delay 5 reply status 1\non 0x2002 reply result -1 # c\n"
                            "on 0x2003 refuse 4\non 0x2004 malformed\nremove-status 12\n");
    EXPECT_EQ(check.exit, 0) << check.message;
}

} // namespace
