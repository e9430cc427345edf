// Configuration through the master simulator: the host's record on the wire, the reply in out,
// the host's handle after the call, the traces, refusals before anything is sent, and the
// simulator's store with its folder.
#include "ClientSimTest.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using client_sim_test::ClientSimTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using ConfigFn = uint32_t (*)(const ClientContext*, VELK_DataHandle, VELK_DataHandle*);

// The simulator's record layout (its --help).
constexpr uint32_t kItemName = 0x20B01;
constexpr uint32_t kItemValue = 0x20B02;
constexpr uint32_t kItemFile = 0x20B03;
constexpr uint32_t kRecordSettings = 0x10B00;
constexpr uint32_t kUnknownName = 0xE0230011;
constexpr uint32_t kFileRefused = 0xE0230012;
constexpr uint32_t kMalformed = 0xE0230013;

struct Operation {
    const char* name;
    ConfigFn call;
    uint32_t requestId;
};
constexpr Operation kOperations[] = {
    {"GetConfig", VELK_CLI_GetConfig, 0x2011},
    {"SetConfig", VELK_CLI_SetConfig, 0x2012},
    {"ResetConfig", VELK_CLI_ResetConfig, 0x2013},
    // The export makes the file that the import then reads.
    {"ExportConfig", VELK_CLI_ExportConfig, 0x2015},
    {"ImportConfig", VELK_CLI_ImportConfig, 0x2014},
};

void PutText(VELK_DataHandle record, uint32_t nameId, const std::string& text) {
    VELK_Msg_PutString(record, nameId, text.data(), static_cast<uint32_t>(text.size()));
}

std::string TextAt(VELK_DataHandle record, uint32_t nameId, uint32_t index) {
    uint32_t length = 0;
    VELK_Msg_GetStringAt(record, nameId, index, nullptr, 0, &length);
    std::string text(length + 1, '\0');
    VELK_Msg_GetStringAt(record, nameId, index, text.data(), length + 1, &length);
    text.resize(length);
    return text;
}

// The report's name and value pairs.
Pairs Settings(VELK_DataHandle report) {
    uint32_t count = 0;
    VELK_Msg_GetSizeOf(report, kItemName, &count);
    Pairs pairs;
    for (uint32_t i = 0; i < count; ++i) {
        pairs.emplace_back(TextAt(report, kItemName, i), TextAt(report, kItemValue, i));
    }
    return pairs;
}

// One call of a table of cases and the result it must give.
struct Case {
    const char* what;
    ConfigFn call;
    VELK_DataHandle data;
    uint32_t expected;
};

bool Alive(VELK_DataHandle handle) {
    uint32_t nameId = 0;
    return VELK_Msg_GetNameID(handle, &nameId) == VELK_MSG_OK;
}

class Config : public ClientSimTest {
protected:
    void TearDown() override {
        for (VELK_DataHandle& handle : owned_) {
            VELK_CLI_DestroyDataHandle(&handle);
        }
        ClientSimTest::TearDown();
    }

    void Start(const std::string& script = "") {
        ASSERT_TRUE(sim_.Start(script, {"--config-dir", Folder().string()}));
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
        Attach();
    }
    std::filesystem::path Folder() const { return sim_.Folder() / "config"; }

    // A host record of that own name ID; the fixture destroys it at the end.
    VELK_DataHandle Record(uint32_t nameId, const std::vector<std::string>& names = {},
                           const std::vector<std::string>& values = {},
                           const std::string& file = "") {
        VELK_DataHandle record{};
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_CreateDataHandle(nameId, &record));
        for (const std::string& name : names) {
            PutText(record, kItemName, name);
        }
        for (const std::string& value : values) {
            PutText(record, kItemValue, value);
        }
        if (!file.empty()) {
            PutText(record, kItemFile, file);
        }
        owned_.push_back(record);
        return record;
    }

    // One call whose report the fixture then owns; its settings, empty on failure.
    Pairs Call(ConfigFn call, VELK_DataHandle data, uint32_t expected = VELK_RESULT_OK) {
        VELK_DataHandle out{};
        EXPECT_EQ(expected, call(&context_, data, &out));
        owned_.push_back(out);
        return Settings(out);
    }

    // Any non-null context passes, whatever it holds.
    const ClientContext context_ = client_test::Filled<ClientContext>();
    std::vector<VELK_DataHandle> owned_;
};

TEST_F(Config, EachOperationCarriesTheHostRecordAndReplacesOut) {
    Start();
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        // A name ID of the host's own choosing, other for every operation.
        const uint32_t hostId = 0x10700 + op.requestId;
        const VELK_DataHandle data = Record(hostId, {"update.channel"}, {"beta"}, "one.cfg");
        VELK_DataHandle out{};
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_CreateDataHandle(0x10999, &out));
        const VELK_DataHandle previous = out;
        log_.Clear();

        ASSERT_EQ(VELK_RESULT_OK, op.call(&context_, data, &out));
        owned_.push_back(out);

        // The previous handle is destroyed, out holds the report.
        EXPECT_FALSE(Alive(previous));
        uint32_t reportId = 0;
        EXPECT_EQ(VELK_MSG_OK, VELK_Msg_GetNameID(out, &reportId));
        EXPECT_EQ(kRecordSettings, reportId);
        // The host's handle is its own still: readable, writable, shared no more.
        EXPECT_EQ("beta", TextAt(data, kItemValue, 0));
        EXPECT_EQ(VELK_MSG_OK, VELK_Msg_PutUInt32(data, 0x30001, 1));

        const auto requests = RequestsOf(op.requestId);
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(hostId, requests[0].Number("body_id"));
        EXPECT_EQ(Manager().RPCName(), requests[0].Text("sender"));
        EXPECT_NE(std::string::npos, requests[0].Text("body").find("0x20b03 string \"one.cfg\""));

        const std::string traceName = std::string("velk_client::CVELK_ClientManager::") + op.name;
        size_t traced = 0;
        for (const std::string& text : log_.Texts()) {
            traced += text.find(op.name) != std::string::npos ? 1 : 0;
        }
        if (op.requestId == 0x2013) {
            EXPECT_EQ(0u, traced);
        } else {
            EXPECT_TRUE(Traced("==> " + traceName + ", "));
            EXPECT_TRUE(Traced("<== " + traceName + ", 0x20ff0000"));
            EXPECT_EQ(2u, traced);
        }
    }
}

TEST_F(Config, FailureLeavesOutAsItWas) {
    Start("on 0x2012 reply result 0xE0FF1234\n");
    VELK_DataHandle held{};
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_CreateDataHandle(0x10999, &held));
    owned_.push_back(held);
    const VELK_DataHandle unknown = Record(0x10800, {"no.such.setting"});
    const Case cases[] = {
        {"refused by the master", VELK_CLI_GetConfig, unknown, kUnknownName},
        {"a failure result", VELK_CLI_SetConfig, Record(0x10801, {"log.level"}, {"3"}), 0xE0FF1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VELK_DataHandle out = held;
        EXPECT_EQ(c.expected, c.call(&context_, c.data, &out));
        EXPECT_EQ(0, std::memcmp(&out, &held, sizeof out));
        EXPECT_TRUE(Alive(held));
        EXPECT_TRUE(Alive(c.data));
    }

    // The master gone: delivery fails, and out stays too.
    sim_.Stop();
    VELK_DataHandle out = held;
    EXPECT_TRUE(VELK_FAILED(VELK_CLI_GetConfig(&context_, Record(0x10802), &out)));
    EXPECT_EQ(0, std::memcmp(&out, &held, sizeof out));
    EXPECT_TRUE(Alive(held));
}

TEST_F(Config, NullOutAndUnknownHandleSendNothing) {
    Start();
    const VELK_DataHandle data = Record(0x10800, {"log.level"});
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, op.call(&context_, data, nullptr));
        // A handle the message-buffer library never made, and one destroyed already.
        VELK_DataHandle out{};
        EXPECT_EQ(VELK_MSG_E_HANDLE, op.call(&context_, VELK_DataHandle{}, &out));
        VELK_DataHandle dead{};
        VELK_CLI_CreateDataHandle(0x10801, &dead);
        const VELK_DataHandle stale = dead;
        VELK_CLI_DestroyDataHandle(&dead);
        EXPECT_EQ(VELK_MSG_E_HANDLE, op.call(&context_, stale, &out));
        EXPECT_TRUE(Alive(data));
    }
    // One request that does travel; only it is in the record.
    Call(VELK_CLI_GetConfig, data);
    ASSERT_TRUE(sim_.WaitForRecords(1));
    size_t config = 0;
    for (const auto& record : sim_.Records()) {
        const uint32_t id = record.Number("request_id");
        config += id >= 0x2011 && id <= 0x2015 ? 1 : 0;
    }
    EXPECT_EQ(1u, config);
}

TEST_F(Config, StoreRoundTrip) {
    Start("config extra.flag on\n");
    const Pairs defaults{{"extra.flag", "on"},
                         {"log.level", "2"},
                         {"proxy.address", ""},
                         {"update.channel", "stable"},
                         {"update.check_hours", "24"}};
    EXPECT_EQ(defaults, Call(VELK_CLI_GetConfig, Record(0x10800)));

    // Get by names, in the order asked.
    EXPECT_EQ((Pairs{{"update.channel", "stable"}, {"log.level", "2"}}),
              Call(VELK_CLI_GetConfig, Record(0x10800, {"update.channel", "log.level"})));
    EXPECT_EQ((Pairs{{"log.level", "5"}, {"proxy.address", "host:8080"}}),
              Call(VELK_CLI_SetConfig,
                   Record(0x10800, {"log.level", "proxy.address"}, {"5", "host:8080"})));
    EXPECT_EQ((Pairs{{"log.level", "5"}}),
              Call(VELK_CLI_GetConfig, Record(0x10800, {"log.level"})));

    // Exported, reset, imported back.
    Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, "saved.cfg"));
    std::ifstream saved(Folder() / "saved.cfg");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("\nlog.level=5\n"));
    EXPECT_NE(std::string::npos, text.find("\nproxy.address=host:8080\n"));

    EXPECT_EQ((Pairs{{"log.level", "2"}}),
              Call(VELK_CLI_ResetConfig, Record(0x10800, {"log.level"})));
    EXPECT_EQ("host:8080", Call(VELK_CLI_GetConfig, Record(0x10800, {"proxy.address"}))[0].second);
    EXPECT_EQ(defaults, Call(VELK_CLI_ResetConfig, Record(0x10800)));

    Pairs imported = defaults;
    imported[1].second = "5";
    imported[2].second = "host:8080";
    EXPECT_EQ(imported, Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "saved.cfg")));

    // A hand-written file: comments, empty lines, CR LF, a subset of the names.
    std::ofstream(Folder() / "hand.cfg", std::ios::binary)
        << "# comment\r\n\r\nupdate.channel=beta=2\r\nlog.level=\n";
    imported[1].second = "";
    imported[3].second = "beta=2";
    EXPECT_EQ(imported, Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "hand.cfg")));
}

TEST_F(Config, RefusalsChangeNothing) {
    Start();
    const Case cases[] = {
        {"get of an unknown name", VELK_CLI_GetConfig, Record(0x10800, {"log.level", "nope"}),
         kUnknownName},
        {"set of an unknown name", VELK_CLI_SetConfig,
         Record(0x10800, {"log.level", "nope"}, {"7", "7"}), kUnknownName},
        {"reset of an unknown name", VELK_CLI_ResetConfig, Record(0x10800, {"nope"}), kUnknownName},
        {"set without a value", VELK_CLI_SetConfig, Record(0x10800, {"log.level"}), kMalformed},
        {"set without names", VELK_CLI_SetConfig, Record(0x10800, {}, {"7"}), kMalformed},
        {"set of a line break", VELK_CLI_SetConfig, Record(0x10800, {"log.level"}, {"7\nx=1"}),
         kMalformed},
        {"set of a long value", VELK_CLI_SetConfig,
         Record(0x10800, {"log.level"}, {std::string(4097, '7')}), kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Call(c.call, c.data, c.expected);
    }
    // A name that is no text.
    const VELK_DataHandle number = Record(0x10800);
    VELK_Msg_PutUInt32(number, kItemName, 7);
    Call(VELK_CLI_GetConfig, number, kMalformed);

    // An import with one line wrong takes none of the others.
    std::filesystem::create_directories(Folder());
    std::ofstream(Folder() / "half.cfg") << "log.level=9\nnope=1\n";
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "half.cfg"), kFileRefused);
    std::ofstream(Folder() / "noequals.cfg") << "log.level\n";
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "noequals.cfg"), kFileRefused);
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "missing.cfg"), kFileRefused);
    std::ofstream(Folder() / "big.cfg") << "log.level=" << std::string(1024 * 1024, '1') << "\n";
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "big.cfg"), kFileRefused);

    EXPECT_EQ((Pairs{{"log.level", "2"}}),
              Call(VELK_CLI_GetConfig, Record(0x10800, {"log.level"})));
}

TEST_F(Config, FilesStayInTheFolder) {
    Start();
    std::filesystem::create_directories(Folder());
    const std::filesystem::path outside = sim_.Folder() / "outside.cfg";
    std::ofstream(outside) << "log.level=9\n";
    const std::string outsideText = "log.level=9\n";

    // Names that are more than one plain component, or hidden.
    const std::string names[] = {
        outside.string(), "../outside.cfg",      "..", ".", "sub/x.cfg", "sub\\x.cfg", "C:x.cfg",
        ".hidden",        std::string(129, 'a'), "a b"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, name), kFileRefused);
        Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, name), kFileRefused);
    }
    // No file name at all, or one that is no text.
    Call(VELK_CLI_ExportConfig, Record(0x10800), kFileRefused);
    const VELK_DataHandle number = Record(0x10800);
    VELK_Msg_PutUInt32(number, kItemFile, 7);
    Call(VELK_CLI_ExportConfig, number, kFileRefused);

    // A folder under a plain name is neither read nor written.
    std::filesystem::create_directories(Folder() / "dir.cfg");
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "dir.cfg"), kFileRefused);
    Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, "dir.cfg"), kFileRefused);

    std::error_code linkFailed;
    std::filesystem::create_symlink(outside, Folder() / "link.cfg", linkFailed);
    if (!linkFailed) {
        Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "link.cfg"), kFileRefused);
        Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, "link.cfg"), kFileRefused);
    }
    std::filesystem::create_hard_link(outside, Folder() / "hard.cfg", linkFailed);
    if (!linkFailed) {
        Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, "hard.cfg"), kFileRefused);
    }
#ifndef _WIN32
    // A pipe without a writer would hold a plain open for good.
    ASSERT_EQ(0, ::mkfifo((Folder() / "pipe.cfg").c_str(), 0600));
    Call(VELK_CLI_ImportConfig, Record(0x10800, {}, {}, "pipe.cfg"), kFileRefused);
    Call(VELK_CLI_ExportConfig, Record(0x10800, {}, {}, "pipe.cfg"), kFileRefused);
#endif

    std::ifstream in(outside);
    EXPECT_EQ(outsideText,
              std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ((Pairs{{"log.level", "2"}}),
              Call(VELK_CLI_GetConfig, Record(0x10800, {"log.level"})));
}

TEST_F(Config, ManyHostThreadsAtOnce) {
    Start();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                VELK_DataHandle data{};
                VELK_CLI_CreateDataHandle(0x10800 + t, &data);
                PutText(data, kItemName, "log.level");
                PutText(data, kItemValue, std::to_string(t));
                VELK_DataHandle out{};
                failures[t] += VELK_CLI_SetConfig(&context_, data, &out) != VELK_RESULT_OK;
                failures[t] += Settings(out) != Pairs{{"log.level", std::to_string(t)}};
                VELK_CLI_DestroyDataHandle(&out);
                VELK_CLI_DestroyDataHandle(&data);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
}

} // namespace
