// The client library's lifecycle, the checks of every export, and the manager's callback server,
// on the library's sources built with test seams.
#include "client_library/VELK_ClientLibraryState.h"
#include "client_manager/VELK_Client_TestSeams.h"

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>

#include "LogCapture.h"
#include "TestSystem.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using velk_client::CVELK_ClientManager;
namespace seams = velk_client::test_seams;

// Loads the published pointer without g_csClientLibrary and does not keep the manager alive. The
// result may be compared at any time, but it may be dereferenced only while no other thread can
// release the manager.
CVELK_ClientManager* Manager() {
    return g_pClientManager.load();
}

// Copies the count under the library's lock. While other threads call Init or UnInit the copy may
// be out of date at once, so the concurrent tests read it after joining their threads. It can be
// negative: an UnInit without an Init leaves -1.
int32_t RefCount() {
    velk_client::CCriticalSectionGuard guard(g_csClientLibrary);
    return g_nRefCount;
}

using velk_test::WaitUntil;

// One request to a manager's callback endpoint, as the master sends it.
void SendToEndpoint(const std::string& rpcName, int msgId, CIPCMsgBuffer& reply) {
    // The converted name is a named local so that the pointer passed to CComponentID stays valid
    // until SendRequest has returned.
    const velk::os::WString name = velk::os::Utf8ToUtf16(rpcName);
    CIPCMsgBuffer request(1024, false);
    // The id goes in first. It is the value the manager's dispatcher shows in its trace, and the
    // tests use that line to tell that a request arrived.
    request << msgId << 0;
    CRPCClientHelper client(CComponentID(name.c_str()), nullptr);
    client.SendRequest(request, reply);
}

#if defined(_WIN32)
// Private pipe names for the callback servers of one test.
class RuntimeDir {
public:
    RuntimeDir() {
        // The counter separates the tests within one process and the process id separates test
        // processes running side by side. In process 4242 the first fixture gets
        // "velk-client-test-4242-0-" and the next "velk-client-test-4242-1-".
        static std::atomic<int> tests{0};
        prefix_ = "velk-client-test-" + std::to_string(velk_test::ProcessId()) + "-" +
                  std::to_string(tests++) + "-";
        velk_test::SetEnv("VELK_PIPE_PREFIX", prefix_.c_str());
    }
    ~RuntimeDir() { velk_test::UnsetEnv("VELK_PIPE_PREFIX"); }
    // Makes every server refuse its endpoint (a prefix that is no name), or serve again.
    bool RefuseEndpoints(bool refuse) {
        velk_test::SetEnv("VELK_PIPE_PREFIX", refuse ? "no/name" : prefix_.c_str());
        // Setting the variable is taken as done, so this is always true. The result exists so that
        // a test can wrap the call in ASSERT_TRUE on both platforms; the other variant reports
        // whether chmod worked.
        return true;
    }

private:
    std::string prefix_;
};
#else
// A private runtime directory for the callback servers of one test.
class RuntimeDir {
public:
    RuntimeDir() {
        // A writable array, because mkdtemp replaces the six X characters in place. It also
        // creates the directory with mode 0700, the same mode RefuseEndpoints(false) restores
        // later.
        char pattern[] = "/tmp/velk-client-test-XXXXXX";
        path_ = mkdtemp(pattern);
        setenv("VELK_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir() {
        unsetenv("VELK_RUNTIME_DIR");
        // The directory may still hold entries left by servers, which a plain rmdir would refuse
        // to remove. The single quotes keep the path one word for the shell.
        std::string command = "rm -rf '" + path_ + "'";
        (void)std::system(command.c_str());
    }
    // Makes every server refuse its endpoint (a directory that others may enter), or serve
    // again.
    bool RefuseEndpoints(bool refuse) { return chmod(path_.c_str(), refuse ? 0755 : 0700) == 0; }

private:
    std::string path_;
};
#endif

// Gives each test its own endpoints and trace capture around the library's global state.
// GoogleTest builds a new fixture for every test and calls TearDown before the members are
// destroyed, so a manager left by a test is deleted while its endpoint settings and the capture
// still exist.
class ClientLifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        // The seams are globals that outlive the fixture. One left set would make the next test's
        // Init fail or run a hook belonging to a finished test. They are cleared before the
        // leftover manager is deleted, so its destruction runs without them.
        seams::g_bFailManagerAllocation = false;
        seams::g_bFailServerAllocation = false;
        seams::g_bFailMsgIdAllocation = false;
        seams::g_bFailUuid = false;
        seams::g_fnInsideExport = nullptr;
        seams::g_fnInsideRequest = nullptr;
        velk_test::UnsetEnv("VELK_RPC_TIMEOUT_MS");
        // Leave the process as a fresh load of the library would be.
        velk_client::CCriticalSectionGuard guard(g_csClientLibrary);
        // Several tests end without a matching UnInit, so a manager may still be in place. The
        // exchange unpublishes it and hands the old pointer to delete; with no manager that is a
        // delete of null, which does nothing. The count is then reset whatever it was, including
        // values below 0.
        delete g_pClientManager.exchange(nullptr);
        g_nRefCount = 0;
    }

    // The whole line and its level must match. Ordinary entry and exit lines are looked up at the
    // default level 2, while the failure messages in these tests are looked up at level 5, so a
    // text traced at another level does not count.
    bool Traced(const std::string& text, uint32_t level = 2) const {
        for (const auto& line : log_.Lines()) {
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }
    // Counts whole-line matches at any level. Tests use it where "exactly once" or "not at all"
    // matters, which Traced cannot show.
    int CountTraced(const std::string& text) const {
        int n = 0;
        for (const auto& line : log_.Lines()) {
            n += line.text == text ? 1 : 0;
        }
        return n;
    }
    // The thread that wrote `text` first, 0 when none did.
    uint32_t ThreadThatTraced(const std::string& text) const {
        for (const auto& line : log_.Lines()) {
            if (line.text == text) {
                return line.threadId;
            }
        }
        return 0;
    }

    // Declared before log_, so the endpoint settings are in place before capture starts and are
    // removed after it ends. Members are destroyed in reverse order of declaration.
    RuntimeDir runtime_;
    velk_test::LogCapture log_{"2"};
};

// An Init that finds a manager still adds a reference, although it does not return OK. The count
// runs 0, 1, 2, 1, 0, so each Init needs its own UnInit, and the manager is deleted by the one
// that brings the count to 0.
TEST_F(ClientLifecycle, InitTwiceThenUnInitTwice) {
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    CVELK_ClientManager* first = Manager();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(VELK_RESULT_ALREADY_INITIALIZED, VELK_CLI_Init(nullptr, 0));
    EXPECT_EQ(first, Manager());
    EXPECT_EQ(2, RefCount());
    EXPECT_EQ(VELK_RESULT_STILL_REFERENCED, VELK_CLI_UnInit());
    EXPECT_EQ(first, Manager());
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    EXPECT_EQ(nullptr, Manager());
    EXPECT_EQ(0, RefCount());

    // The counts before each change, in the trace's number form.
    EXPECT_TRUE(Traced("==> VELK_CLI_Init, reference count 0"));
    // The trace writes zero as a bare "0" and other values in hexadecimal with a prefix, so a
    // count of 1 appears as "0x1".
    EXPECT_TRUE(Traced("==> VELK_CLI_Init, reference count 0x1"));
    EXPECT_TRUE(Traced("==> VELK_CLI_UnInit, Reference count == 0x2"));
    EXPECT_TRUE(Traced("==> VELK_CLI_UnInit, Reference count == 0x1"));
    EXPECT_TRUE(Traced("Reference count >0 "));
    EXPECT_EQ(1, CountTraced("delete client manager"));
}

// The callbacks given to a second initialisation are not taken over: the manager built by the
// first one stays, and the call adds a reference as a plain Init would.
TEST_F(ClientLifecycle, InitWithPrepareAfterInitKeepsTheFirstManager) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    CVELK_ClientManager* first = Manager();
    const auto prepare = [](unsigned char*, uint32_t) {};
    const auto operate = [](void*, const char*, size_t, unsigned char*, int32_t,
                            int32_t*) -> int32_t { return 0; };
    // Drops the lines of the first Init, so that what follows is judged on the second call alone.
    log_.Clear();
    EXPECT_EQ(VELK_RESULT_ALREADY_INITIALIZED,
              VELK_CLI_InitWithPrepare(prepare, operate, nullptr, 0));
    EXPECT_EQ(first, Manager());
    EXPECT_TRUE(Traced("==> VELK_CLI_InitWithPrepare, reference count 0x1"));
    // This is the line a constructor given both callbacks would write. Finding none shows that no
    // second manager was built and thrown away, which comparing the pointers alone would not
    // reveal.
    EXPECT_EQ(0, CountTraced("==> velk_client::CVELK_ClientManager::CVELK_ClientManager, 1 <= "
                             "fpPrepare & fpOperate => 1 PluginOrg: 0"));
}

// The constructor traces flags, not the pointers themselves: "PluginOrg : 1" for a non-null host
// pointer and 0 for null. With prepare given but operate null the callback flag is 0, so one
// callback does not count as having both.
TEST_F(ClientLifecycle, ConstructorTracesWhatTheHostGave) {
    int org = 0;
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(&org, 0));
    EXPECT_TRUE(Traced(
        "==> velk_client::CVELK_ClientManager::CVELK_ClientManager, Constructor, PluginOrg : 1"));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    const auto prepare = [](unsigned char*, uint32_t) {};
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_InitWithPrepare(prepare, nullptr, nullptr, 0));
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::CVELK_ClientManager, 1 <= "
                       "fpPrepare & fpOperate => 0 PluginOrg: 0"));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::CVELK_ClientManager, "));
}

// UnInit lowers the count even when there is nothing to release. Traced through: UnInit gives -1,
// Init makes a manager at 0, UnInit gives -1 and leaves the manager, two Inits give 0 and 1, and
// the last UnInit reaches 0 from above and deletes it.
TEST_F(ClientLifecycle, UnInitFirstOverReleasesTheCount) {
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_UnInit());
    EXPECT_EQ(-1, RefCount());
    EXPECT_TRUE(Traced(" client manager is not initialized "));

    // A manager made while the count is 0 or below stays until the count reaches exactly 0.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    EXPECT_EQ(0, RefCount());
    ASSERT_NE(nullptr, Manager());
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_UnInit());
    EXPECT_EQ(-1, RefCount());
    EXPECT_NE(nullptr, Manager());
    EXPECT_EQ(VELK_RESULT_ALREADY_INITIALIZED, VELK_CLI_Init(nullptr, 0));
    EXPECT_EQ(VELK_RESULT_ALREADY_INITIALIZED, VELK_CLI_Init(nullptr, 0));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    EXPECT_EQ(nullptr, Manager());
}

// The reference is counted even when the manager cannot be allocated, so a host must still pair
// the failed Init with an UnInit. That UnInit returns the count from 1 to 0 but reports
// NOT_INITIALIZED, since no manager was there to release.
TEST_F(ClientLifecycle, ManagerAllocationFailureIsCountedWithoutManager) {
    seams::g_bFailManagerAllocation = true;
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_Init(nullptr, 0));
    EXPECT_EQ(1, RefCount());
    EXPECT_EQ(nullptr, Manager());
    char id[VELK_KEY_SIZE];
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_GenerateTrackingID(id, sizeof id));
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_UnInit());
    EXPECT_EQ(0, RefCount());
}

// Every forwarding export: a null required argument first, then the manager check.
struct ExportCase {
    // Printed with a failed expectation. It names the argument under test, because an export with
    // several required pointers has one row for each of them.
    const char* name;
    std::function<uint32_t()> withNull;  // empty when the export has no required pointer
    std::function<uint32_t()> withValid; // all required pointers given
};

// Builds the table of calls that both the argument test and the release tests walk through. An
// export with several required pointers has its valid call in one row, and its other rows leave
// withValid empty. Pointers the exports treat as optional show up as null in the valid calls:
// SendEvent, for instance, gets there with a null context and endpoint but a real event.
std::vector<ExportCase> ForwardingExports() {
    // These records are static because the lambdas run after this function has returned. Statics
    // also need no capture, whereas the callback and the data handle are locals and are captured
    // by copy.
    static ProductInfo info;
    static RegistrationInfo registration;
    static ClientContext context;
    static CommandRecord command;
    static CommandResult result;
    static EventRecord event;
    static VELK_DataHandle out;
    static char text[VELK_KEY_SIZE] = "key";
    const auto eventCallback = [](const ClientContext*, const EventRecord*, uint64_t, uint32_t,
                                  const EventEndpoint*) {};
    const VELK_DataHandle data{};
    return {
        {"RegisterProductInfo (info)",
         [] { return VELK_CLI_RegisterProductInfo(nullptr, &registration); },
         [] { return VELK_CLI_RegisterProductInfo(&info, &registration); }},
        {"RegisterProductInfo (out)",
         [] { return VELK_CLI_RegisterProductInfo(&info, nullptr); },
         {}},
        {"UnregisterProductInfo", [] { return VELK_CLI_UnregisterProductInfo(nullptr); },
         [] { return VELK_CLI_UnregisterProductInfo(&registration); }},
        {"ProductLogOff", [] { return VELK_CLI_ProductLogOff(nullptr); },
         [] { return VELK_CLI_ProductLogOff(&registration); }},
        {"CreateContext (registration)", [] { return VELK_CLI_CreateContext(nullptr, &context); },
         [] { return VELK_CLI_CreateContext(&registration, &context); }},
        {"CreateContext (context)",
         [] { return VELK_CLI_CreateContext(&registration, nullptr); },
         {}},
        {"CreateContextWithContextKey (registration)",
         [] { return VELK_CLI_CreateContextWithContextKey(nullptr, text, &context); },
         [] { return VELK_CLI_CreateContextWithContextKey(&registration, text, &context); }},
        {"CreateContextWithContextKey (key)",
         [] { return VELK_CLI_CreateContextWithContextKey(&registration, nullptr, &context); },
         {}},
        {"CreateContextWithContextKey (context)",
         [] { return VELK_CLI_CreateContextWithContextKey(&registration, text, nullptr); },
         {}},
        {"DestroyContext", [] { return VELK_CLI_DestroyContext(nullptr); },
         [] { return VELK_CLI_DestroyContext(&context); }},
        // The configuration functions check the context only: a null out passes the check.
        {"GetConfig", [data] { return VELK_CLI_GetConfig(nullptr, data, &out); },
         [data] { return VELK_CLI_GetConfig(&context, data, nullptr); }},
        {"SetConfig", [data] { return VELK_CLI_SetConfig(nullptr, data, &out); },
         [data] { return VELK_CLI_SetConfig(&context, data, nullptr); }},
        {"ResetConfig", [data] { return VELK_CLI_ResetConfig(nullptr, data, &out); },
         [data] { return VELK_CLI_ResetConfig(&context, data, nullptr); }},
        {"ImportConfig", [data] { return VELK_CLI_ImportConfig(nullptr, data, &out); },
         [data] { return VELK_CLI_ImportConfig(&context, data, nullptr); }},
        {"ExportConfig", [data] { return VELK_CLI_ExportConfig(nullptr, data, &out); },
         [data] { return VELK_CLI_ExportConfig(&context, data, nullptr); }},
        {"ExecuteCommand (command)",
         [] { return VELK_CLI_ExecuteCommand(nullptr, nullptr, &result); },
         [] { return VELK_CLI_ExecuteCommand(&command, nullptr, &result); }},
        {"ExecuteCommand (reply)",
         [] { return VELK_CLI_ExecuteCommand(&command, nullptr, nullptr); },
         {}},
        {"GenerateTrackingID", [] { return VELK_CLI_GenerateTrackingID(nullptr, 37); },
         [] { return VELK_CLI_GenerateTrackingID(text, 0); }},
        {"DestroyTrackingID", [] { return VELK_CLI_DestroyTrackingID(nullptr); },
         [] { return VELK_CLI_DestroyTrackingID(text); }},
        {"ClientWaitEnding", [] { return VELK_CLI_ClientWaitEnding(nullptr); },
         [] { return VELK_CLI_ClientWaitEnding(text); }},
        {"SendEvent", [] { return VELK_CLI_SendEvent(&context, nullptr, nullptr); },
         [] { return VELK_CLI_SendEvent(nullptr, nullptr, &event); }},
        {"RegisterInterestedEvent (context)",
         [eventCallback] {
             return VELK_CLI_RegisterInterestedEvent(nullptr, 1, 0, 0, eventCallback);
         },
         [eventCallback] {
             return VELK_CLI_RegisterInterestedEvent(&context, 1, 0, 0, eventCallback);
         }},
        {"RegisterInterestedEvent (callback)",
         [] { return VELK_CLI_RegisterInterestedEvent(&context, 1, 0, 0, nullptr); },
         {}},
        {"UnregisterInterestedEvent (context)",
         [eventCallback] { return VELK_CLI_UnregisterInterestedEvent(nullptr, 1, eventCallback); },
         [eventCallback] {
             return VELK_CLI_UnregisterInterestedEvent(&context, 1, eventCallback);
         }},
        {"UnregisterInterestedEvent (callback)",
         [] { return VELK_CLI_UnregisterInterestedEvent(&context, 1, nullptr); },
         {}},
        {"TriggerUpdate", [] { return VELK_CLI_TriggerUpdate(nullptr, 0, nullptr); },
         [] { return VELK_CLI_TriggerUpdate(&command, 0, nullptr); }},
        {"IsUpdating", {}, [] { return VELK_CLI_IsUpdating(1); }},
        {"IsCancel", {}, [] { return VELK_CLI_IsCancel(); }},
    };
}

// Without a manager both checks would fail for a null argument, so getting INVALID_ARGUMENT
// instead of NOT_INITIALIZED proves which one runs first. The valid calls then show that the
// manager check is reached.
TEST_F(ClientLifecycle, EveryExportChecksArgumentsThenTheManager) {
    for (const ExportCase& c : ForwardingExports()) {
        if (c.withNull) {
            EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, c.withNull()) << c.name;
        }
        if (c.withValid) {
            EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, c.withValid()) << c.name;
        }
    }
    // The null checks come first also once a manager exists.
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    // The valid calls are left out of this pass: with a manager in place they would go through to
    // it, and their results would no longer be those of the checks under test.
    for (const ExportCase& c : ForwardingExports()) {
        if (c.withNull) {
            EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, c.withNull()) << c.name;
        }
    }
}

// The data handle exports and the version query do not go through the manager, so they must work
// before any Init and leave the reference count at 0.
TEST_F(ClientLifecycle, DataHandleFunctionsAndVersionWorkWithoutManager) {
    VELK_DataHandle handle{};
    ASSERT_EQ(static_cast<uint32_t>(VELK_MSG_OK), VELK_CLI_CreateDataHandle(0x10100, &handle));
    VELK_Msg_PutUInt32(handle, 7, 42);
    VELK_DataHandle copy{};
    // The duplicate has to carry the value 42 stored under key 7, and it is destroyed separately
    // from the original. Both destroy calls must succeed, so destroying the copy may not release
    // the source.
    ASSERT_EQ(static_cast<uint32_t>(VELK_MSG_OK), VELK_CLI_DuplicateDataHandle(handle, &copy));
    uint32_t value = 0;
    EXPECT_EQ(VELK_MSG_OK, VELK_Msg_GetUInt32At(copy, 7, 0, &value));
    EXPECT_EQ(42u, value);
    EXPECT_EQ(static_cast<uint32_t>(VELK_MSG_OK), VELK_CLI_DestroyDataHandle(&copy));
    EXPECT_EQ(static_cast<uint32_t>(VELK_MSG_OK), VELK_CLI_DestroyDataHandle(&handle));
    // The same variable is passed again after its handle was destroyed. A second destroy must be
    // reported as a failure and not accepted silently.
    EXPECT_TRUE(VELK_FAILED(VELK_CLI_DestroyDataHandle(&handle)));

    uint32_t version[3] = {};
    VELK_CLI_GetModuleVersion(version);
    EXPECT_EQ(7u, version[0]);
    EXPECT_EQ(7u, version[1]);
    EXPECT_EQ(1105u, version[2]);
    VELK_CLI_GetModuleVersion(nullptr); // does nothing
    EXPECT_EQ(0, RefCount());
}

// The returned length leaves out the terminator, so a caller needs length + 1 characters. The same
// full length comes back however small the buffer is, which lets a first call with null and 0
// measure the path.
TEST_F(ClientLifecycle, ClientPathBufferSizes) {
    const uint32_t length = VELK_CLI_GetClientPath(nullptr, 0);
    ASSERT_GT(length, 4u);
    // Filled with 'x' so that the zero checked at full[length] must have been written by the call
    // and is not left over from the vector's own zero fill.
    std::vector<VELK_WCHAR> full(length + 1, VELK_WTEXT('x'));
    EXPECT_EQ(length, VELK_CLI_GetClientPath(full.data(), full.size()));
    EXPECT_EQ(0, full[length]);

    // With a size of 0 there is no room even for a terminator, so the buffer must stay untouched
    // although its pointer is not null.
    std::vector<VELK_WCHAR> untouched(8, VELK_WTEXT('x'));
    EXPECT_EQ(length, VELK_CLI_GetClientPath(untouched.data(), 0));
    EXPECT_EQ(VELK_WTEXT('x'), untouched[0]);

    std::vector<VELK_WCHAR> small(8, VELK_WTEXT('x'));
    // A size of 5 leaves room for four characters and the terminator: indexes 0 to 3 match the
    // full path, index 4 is zero and index 5 keeps its 'x'. The earlier check that the length
    // exceeds 4 ensures that the path is really cut here.
    EXPECT_EQ(length, VELK_CLI_GetClientPath(small.data(), 5));
    EXPECT_EQ(0, std::memcmp(small.data(), full.data(), 4 * sizeof(VELK_WCHAR)));
    EXPECT_EQ(0, small[4]);
    EXPECT_EQ(VELK_WTEXT('x'), small[5]);
}

// The identifier has 36 characters, 8+4+4+4+12 digits and four hyphens, so with the terminator it
// needs 37. A size of 36 is one short: the call fails and leaves an empty string, not a cut one.
// With a size of 0 it fails without writing at all.
TEST_F(ClientLifecycle, TrackingIdBufferSizes) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    char buffer[40];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(VELK_RESULT_UUID_FAILED, VELK_CLI_GenerateTrackingID(buffer, 36));
    EXPECT_EQ('\0', buffer[0]);
    EXPECT_TRUE(Traced("CVELK_ClientManager::CreateUUID() create uuid failed", 5));

    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(VELK_RESULT_UUID_FAILED, VELK_CLI_GenerateTrackingID(buffer, 0));
    EXPECT_EQ('x', buffer[0]);

    char first[VELK_KEY_SIZE];
    char second[VELK_KEY_SIZE];
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_GenerateTrackingID(first, sizeof first));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_GenerateTrackingID(second, sizeof second));
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_STRNE(first, second);
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::CreateUUID, 0x20ff0000"));
}

// The names are copied into strings because the first manager is gone after UnInit, and a pointer
// obtained from its RPCName could no longer be read.
TEST_F(ClientLifecycle, EveryManagerHasItsOwnEndpointName) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    const std::string first = Manager()->RPCName();
    EXPECT_TRUE(Manager()->HasRPCServer());
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    const std::string second = Manager()->RPCName();
    EXPECT_EQ(36u, first.size());
    EXPECT_EQ(36u, second.size());
    EXPECT_NE(first, second);
}

// A missing identifier does not fail Init. The manager exists with an empty endpoint name and
// without a callback server, so a host that needs callbacks cannot rely on VELK_RESULT_OK alone.
TEST_F(ClientLifecycle, FailingUuidStillInitialises) {
    seams::g_bFailUuid = true;
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ASSERT_NE(nullptr, Manager());
    EXPECT_STREQ("", Manager()->RPCName());
    EXPECT_FALSE(Manager()->HasRPCServer());
    EXPECT_TRUE(Traced("Create UUID Fail!", 5));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

TEST_F(ClientLifecycle, FailingServerStillInitialises) {
    // An endpoint that is refused: the server cannot open.
    ASSERT_TRUE(runtime_.RefuseEndpoints(true));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ASSERT_NE(nullptr, Manager());
    EXPECT_FALSE(Manager()->HasRPCServer());
    bool reported = false;
    // Matched by its beginning only: rfind with position 0 succeeds just when the text starts with
    // the prefix. What follows the colon is not compared, so any wording of the cause is accepted.
    for (const auto& line : log_.Lines()) {
        reported |=
            line.level == 5 && line.text.rfind("CVELK_ClientManager::Initialize(): ", 0) == 0;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());

    // The second way to end up without a server. Endpoints are allowed again before this Init, so
    // that the failed allocation is the one remaining cause, and a different message proves that
    // this path was taken.
    seams::g_bFailServerAllocation = true;
    ASSERT_TRUE(runtime_.RefuseEndpoints(false));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    EXPECT_FALSE(Manager()->HasRPCServer());
    EXPECT_TRUE(Traced("Cannot new CRPCServerHelper", 5));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

// When the list of message ids cannot be allocated, the server object still exists and
// HasRPCServer stays true. UnInit must therefore stop it like a fully registered one, and the log
// is cleared first so that the stop lines can come only from UnInit.
TEST_F(ClientLifecycle, ServerWhoseRegistrationFailedIsStillStopped) {
    seams::g_bFailMsgIdAllocation = true;
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ASSERT_NE(nullptr, Manager());
    EXPECT_TRUE(Manager()->HasRPCServer());
    EXPECT_TRUE(Traced("CVELK_ClientManager::GetMsgID() new failed ", 5));
    log_.Clear();
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::StopRPCServer, "));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::StopRPCServer, "));
}

// On success GetMsgID hands out an array that the caller gives back through ReleaseMsgID. The ids
// are compared by position, so the order is part of what is checked.
TEST_F(ClientLifecycle, GetMsgIdListsCommandResultsThenEvents) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    uint32_t* ids = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(Manager()->GetMsgID(&ids, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0x2008u, ids[0]);
    EXPECT_EQ(0x4001u, ids[1]);
    Manager()->ReleaseMsgID(ids);

    seams::g_bFailMsgIdAllocation = true;
    // Points at a known address so that any write by the failing call would show. On failure both
    // outputs must keep their values, here this pointer and the count of 2 from the first call.
    uint32_t* untouched = &count;
    EXPECT_FALSE(Manager()->GetMsgID(&untouched, &count));
    EXPECT_EQ(&count, untouched);
    EXPECT_EQ(2u, count);
}

TEST_F(ClientLifecycle, CallbackServerReachesTheManager) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    // Sends both ids that GetMsgID lists, each through the manager's real endpoint, so the trace
    // lines below prove the whole way from client to dispatcher.
    for (int msgId : {0x2008, 0x4001}) {
        CIPCMsgBuffer reply(1024, false);
        SendToEndpoint(Manager()->RPCName(), msgId, reply);
        // The dispatcher answers nothing yet; what matters is that the call reached it.
        EXPECT_TRUE(reply.Empty());
    }
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::operator (), "
                       "CVELK_ClientManager::operator(iMsgID ) : 0x2008"));
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::operator (), "
                       "CVELK_ClientManager::operator(iMsgID ) : 0x4001"));
}

// Six threads do 15 pairs each, 90 in all. A thread calls UnInit only after its own Init, so the
// count is at least 1 at that point and NOT_INITIALIZED would mean a lost reference. Whichever
// thread releases last, the count must end at 0 with no manager.
TEST_F(ClientLifecycle, ConcurrentInitAndUnInitKeepTheCount) {
    Log_Configure("0", nullptr); // the point here is the lock, not the lines
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t init = VELK_CLI_Init(nullptr, 1);
                EXPECT_TRUE(init == VELK_RESULT_OK || init == VELK_RESULT_ALREADY_INITIALIZED);
                const uint32_t uninit = VELK_CLI_UnInit();
                EXPECT_TRUE(uninit == VELK_RESULT_OK || uninit == VELK_RESULT_STILL_REFERENCED);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, RefCount());
    EXPECT_EQ(nullptr, Manager());
}

// ---- Releasing the manager while calls use it ----

constexpr uint32_t kCancelNotRequested = VELK_RESULT_NOT_FOUND; // IsCancel of a fresh manager
// The last trace line of stopping a manager's callback server. The release tests take it as the
// sign that a manager was torn down, and look at when, how often and on which thread it was
// written.
const std::string kServerStopped = "<== velk_client::CVELK_ClientManager::StopRPCServer, ";
const std::string kRequestEvent = "==> velk_client::CVELK_ClientManager::operator (), "
                                  "CVELK_ClientManager::operator(iMsgID ) : 0x4001";

// What the export in LastUnInitWaitsForTheExportsInside saw; written by the hook, read after
// the join.
std::atomic<bool> g_bExportInside{false};
// Set by the test's main thread right after its UnInit returns; the hook polls it to notice a
// release that did not wait.
std::atomic<bool> g_bUnInitReturned{false};
std::atomic<bool> g_bUnInitReturnedWhileInside{false};
std::atomic<size_t> g_uiNameLengthAtEnd{0};

// One thread is held inside IsCancel by the hook while the main thread calls the last UnInit. The
// manager must be unpublished at once, so new calls find none, but UnInit may neither delete it
// nor return until the held call has left.
TEST_F(ClientLifecycle, LastUnInitWaitsForTheExportsInside) {
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    g_bExportInside = false;
    g_bUnInitReturned = false;
    seams::g_fnInsideExport = [](CVELK_ClientManager& manager) {
        g_bExportInside = true;
        // Once the manager is unpublished, give its release every chance to go ahead.
        WaitUntil([] { return Manager() == nullptr; });
        // Running into the 100 ms limit is the expected outcome, since UnInit should be blocked on
        // this very call. If it does return early, the wait ends at once and the next line records
        // it.
        WaitUntil([] { return g_bUnInitReturned.load(); }, std::chrono::milliseconds(100));
        g_bUnInitReturnedWhileInside = g_bUnInitReturned.load();
        // Reading a deleted manager is a heap-use-after-free under AddressSanitizer.
        g_uiNameLengthAtEnd = strlen(manager.RPCName());
    };
    std::thread caller([] { EXPECT_EQ(kCancelNotRequested, VELK_CLI_IsCancel()); });
    // UnInit may start only after the export is known to be inside. Otherwise the release could
    // win the race, and the caller would get NOT_INITIALIZED without testing the wait.
    ASSERT_TRUE(WaitUntil([] { return g_bExportInside.load(); }));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    g_bUnInitReturned = true;
    caller.join();
    EXPECT_FALSE(g_bUnInitReturnedWhileInside) << "the manager was deleted under a running export";
    EXPECT_EQ(36u, g_uiNameLengthAtEnd.load());
    EXPECT_EQ(nullptr, Manager());
    EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, VELK_CLI_IsCancel());
}

TEST_F(ClientLifecycle, ReleaseWhileEightThreadsCallExports) {
    Log_Configure("0", nullptr); // the point here is the release, not the lines
    // Widens the window between finding the manager and using it, and uses it there.
    seams::g_fnInsideExport = [](CVELK_ClientManager& manager) {
        std::this_thread::yield();
        EXPECT_EQ(36u, strlen(manager.RPCName()));
    };
    constexpr int kCallers = 8;
    constexpr int kRounds = 30;
    std::atomic<bool> stop{false};
    std::atomic<int> answeredByManager{0};
    std::atomic<int> answeredWithout{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        // The thread number is captured by copy because the loop changes it. The rest is shared by
        // reference and lives until the threads are joined below.
        callers.emplace_back([&, t] {
            char id[VELK_KEY_SIZE];
            for (int i = 0; !stop; ++i) {
                // Alternates the two exports and staggers the threads: thread 0 starts with
                // IsCancel, thread 1 with GenerateTrackingID. Different exports are therefore in
                // flight when the manager goes away.
                const bool cancel = (i + t) % 2 == 0;
                const uint32_t result =
                    cancel ? VELK_CLI_IsCancel() : VELK_CLI_GenerateTrackingID(id, sizeof id);
                if (result == VELK_RESULT_NOT_INITIALIZED) {
                    ++answeredWithout;
                } else {
                    // A call either finds no manager or gets the manager's complete answer. Any
                    // other result would mean that a release reached into a running call.
                    EXPECT_EQ(cancel ? kCancelNotRequested : VELK_RESULT_OK, result);
                    ++answeredByManager;
                }
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 1));
        // Gives the callers time to find the manager before it is released again. This thread
        // alone changes the count, so it goes from 0 to 1 and back in every round.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    }
    stop = true;
    for (auto& thread : callers) {
        thread.join();
    }
    // Both counters must have moved. If one stayed at 0, the callers would have met just one of
    // the two states and the test would have proved nothing about the change between them.
    EXPECT_GT(answeredByManager.load(), 0);
    EXPECT_GT(answeredWithout.load(), 0);
    EXPECT_EQ(0, RefCount());
    EXPECT_EQ(nullptr, Manager());
}

// A host callback that releases the manager: from inside an export, or from inside the
// dispatcher on a callback server thread; then, in some cases, initialises again at once.
enum class Inside { kExport, kRequest };
struct CallbackReleaseCase {
    const char* name;
    Inside where;
    bool initAgain;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as raw bytes, pointer values included.
void PrintTo(const CallbackReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

// What the releasing callback saw; read only once g_bReleaseSeen is set.
struct CallbackRelease {
    bool initAgain = false;
    // The callback is a free function without access to the fixture, so the test lends it the
    // address of log_. It is valid only while that test runs.
    velk_test::LogCapture* log = nullptr;
    uint32_t uninit = 0;
    uint32_t init = 0;
    CVELK_ClientManager* managerAfter = nullptr;
    bool managerWhole = false;  // the manager of the running call was still usable
    bool stoppedInside = false; // its callback server was stopped before the callback ended
    uint32_t threadId = 0;
};
CallbackRelease g_release;
std::atomic<bool> g_bReleaseSeen{false};

// Runs as the hook inside a call that is using the manager, and drops the last reference from
// there. Waiting for running calls would deadlock here, as this call is one of them, so UnInit has
// to return and leave the deletion to the end of the call.
void ReleaseInCallback(CVELK_ClientManager& manager) {
    seams::g_fnInsideExport = nullptr; // once
    seams::g_fnInsideRequest = nullptr;
    g_release.uninit = VELK_CLI_UnInit();
    if (g_release.initAgain) {
        g_release.init = VELK_CLI_Init(nullptr, 0);
    }
    g_release.managerAfter = Manager();
    // The parameter still refers to the released manager, even when a new one has been published
    // since. Its full-length name and a normal IsCancel answer show that it has not been
    // destroyed.
    g_release.managerWhole =
        strlen(manager.RPCName()) == 36 && manager.IsCancel() == kCancelNotRequested;
    for (const auto& line : g_release.log->Lines()) {
        g_release.stoppedInside |= line.text == kServerStopped;
    }
    g_release.threadId = velk::os::CurrentThreadId();
    // Must stay the last write: the fields of g_release are plain, and this atomic store is what
    // makes them visible to the test thread that waits for the flag.
    g_bReleaseSeen = true;
}

class ReleaseFromCallback : public ClientLifecycle,
                            public ::testing::WithParamInterface<CallbackReleaseCase> {};

// The hook releases the manager either on the test's own thread, inside IsCancel, or on the
// callback server's thread, inside a request. In both cases the deletion must come after the hook
// has ended, on that same thread and exactly once, and the library must be usable afterwards.
TEST_P(ReleaseFromCallback, DeletesTheManagerWhenTheCallEnds) {
    const CallbackReleaseCase& c = GetParam();
    velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", "10000"); // bounds the request if its server goes away
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    CVELK_ClientManager* released = Manager();
    // Copied before the release, since neither the released pointer nor its name may be read later
    // on.
    const std::string releasedName = released->RPCName();
    g_release = CallbackRelease{};
    g_release.initAgain = c.initAgain;
    g_release.log = &log_;
    g_bReleaseSeen = false;
    if (c.where == Inside::kExport) {
        seams::g_fnInsideExport = &ReleaseInCallback;
        // The released manager still answers the call that was inside it.
        EXPECT_EQ(kCancelNotRequested, VELK_CLI_IsCancel());
    } else {
        seams::g_fnInsideRequest = &ReleaseInCallback;
        CIPCMsgBuffer reply(1024, false);
        SendToEndpoint(releasedName, velk_client::kMsgIdCommandResult, reply);
    }
    ASSERT_TRUE(WaitUntil([] { return g_bReleaseSeen.load(); }));
    // Needed for the request case, where the deletion happens on the server's side and may finish
    // after SendToEndpoint has returned to the test.
    ASSERT_TRUE(WaitUntil([&] { return Traced(kServerStopped); }))
        << "the released manager was not deleted";

    EXPECT_EQ(VELK_RESULT_OK, g_release.uninit);
    EXPECT_TRUE(g_release.managerWhole);
    EXPECT_FALSE(g_release.stoppedInside) << "deleted before the call inside it ended";
    // Equal thread ids show that the thread which ran the callback also carried out the deletion,
    // with no handover to another thread.
    EXPECT_EQ(g_release.threadId, ThreadThatTraced(kServerStopped))
        << "not deleted by the end of the call that released it";
    EXPECT_EQ(1, CountTraced(kServerStopped));
    if (c.initAgain) {
        EXPECT_EQ(VELK_RESULT_OK, g_release.init);
        ASSERT_NE(nullptr, g_release.managerAfter);
        EXPECT_EQ(g_release.managerAfter, Manager());
        EXPECT_NE(releasedName, Manager()->RPCName());
    } else {
        EXPECT_EQ(nullptr, g_release.managerAfter);
        EXPECT_EQ(0, RefCount());
        for (const ExportCase& e : ForwardingExports()) {
            if (e.withValid) {
                EXPECT_EQ(VELK_RESULT_NOT_INITIALIZED, e.withValid()) << e.name;
            }
        }
        // Brings this branch to the state the other one already has, one manager with a count of
        // 1, so that the checks below hold for all cases.
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    }
    // The process goes on as before: the manager in place serves its endpoint.
    ASSERT_NE(nullptr, Manager());
    ASSERT_TRUE(Manager()->HasRPCServer());
    CIPCMsgBuffer reply(1024, false);
    SendToEndpoint(Manager()->RPCName(), velk_client::kMsgIdEvent, reply);
    // The releasing request used the command result id, which traces a different line. The single
    // match here can come only from the event sent just above to the manager now in place.
    EXPECT_EQ(1, CountTraced(kRequestEvent));
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
    EXPECT_EQ(nullptr, Manager());
    EXPECT_EQ(0, RefCount());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseFromCallback,
    ::testing::Values(CallbackReleaseCase{"InsideExport", Inside::kExport, false},
                      CallbackReleaseCase{"InsideExportThenInit", Inside::kExport, true},
                      CallbackReleaseCase{"InsideRequest", Inside::kRequest, false},
                      CallbackReleaseCase{"InsideRequestThenInit", Inside::kRequest, true}),
    [](const ::testing::TestParamInfo<CallbackReleaseCase>& info) { return info.param.name; });

// Fork: Linux only.
#if !defined(_WIN32)
// Holds an export open on another thread of the parent while it forks.
std::atomic<bool> g_bHoldExport{false};

// The parameter tells whether another thread of the parent is inside an export at the moment of
// the fork.
class ForkedChildReleases : public ClientLifecycle, public ::testing::WithParamInterface<bool> {};

// Forks with a live manager, lets the child call UnInit on its copy, and then checks that the
// parent's manager still has its name, answers requests and can be released normally.
TEST_P(ForkedChildReleases, OnlyItsOwnCopy) {
    const bool exportOpen = GetParam();
    velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", "10000");
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ASSERT_TRUE(Manager()->HasRPCServer());
    const std::string name = Manager()->RPCName();
    std::thread holder;
    g_bExportInside = false;
    if (exportOpen) {
        g_bHoldExport = true;
        // Keeps the export open until the test lets go. The 30 seconds bound the hold if that
        // never happens, and they exceed the 20 seconds granted to the child, so the call stays
        // open for as long as the child is being waited for.
        seams::g_fnInsideExport = [](CVELK_ClientManager&) {
            g_bExportInside = true;
            WaitUntil([] { return !g_bHoldExport.load(); }, std::chrono::seconds(30));
        };
        holder = std::thread([] { EXPECT_EQ(kCancelNotRequested, VELK_CLI_IsCancel()); });
        // Forking only after the export is known to be inside ensures that the child's copy of the
        // library state includes an open call.
        ASSERT_TRUE(WaitUntil([] { return g_bExportInside.load(); }));
    }

    Log_Configure("0", nullptr); // the child writes no lines
    // A fork copies the memory but only the calling thread. The child has neither the holder nor
    // the callback server's threads, so an UnInit that waited for them there would hang.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it runs none of the parent's exit handlers or test
    // reporting. It passes its verdict in the exit status alone.
    if (child == 0) {
        // The child's copy of the manager is released there; the parent's stays as it is.
        const uint32_t result = VELK_CLI_UnInit();
        ::_exit(result != VELK_RESULT_OK ? 1 : Manager() != nullptr ? 2 : 0);
    }
    const int status = velk_test::WaitForChild(child, std::chrono::seconds(20));
    // The lines are needed again before the request below, whose arrival is judged by the trace.
    Log_Configure("2", nullptr);
    // The holder is released and joined before the status is asserted. A failing ASSERT leaves the
    // function, and destroying a std::thread that is still joinable would terminate the process.
    g_bHoldExport = false;
    if (holder.joinable()) {
        holder.join();
    }
    ASSERT_NE(-1, status) << "the child's VELK_CLI_UnInit did not return";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: UnInit failed; 2: the manager stayed";

    ASSERT_EQ(name, Manager()->RPCName());
    CIPCMsgBuffer reply(1024, false);
    // An answer on the old name shows that the child's release did not take the parent's endpoint
    // down with it.
    SendToEndpoint(name, velk_client::kMsgIdEvent, reply);
    EXPECT_EQ(1, CountTraced(kRequestEvent)) << "the parent's callback server stopped serving";
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChildReleases, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhileAnExportIsOpen" : "WithNoCallOpen";
                         });
#endif

} // namespace
