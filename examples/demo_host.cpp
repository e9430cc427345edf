// demo_host - a small host product. It starts the master simulator as its master, then goes
// the way every host goes: start the client library, register its product, open a context,
// execute a command and read the master's immediate reply, receive the command's later results
// through its callback, register for an event, send it and receive it, end its client with
// VELK_CLI_ClientWaitEnding, and undo it all again. The
// library's trace goes to standard error at level 2 (VELK_LOG_LEVEL overrides it); the
// simulator's log of what it received is printed at the end.
//
//   demo_host [path of velk_master_simulator]
#include <VELK_ClientLibrary.h>
#include <VELK_Log.h>
#include <VELK_Msg.h>

#include <MsgDump.h>
#include <SimulatorProcess.h>
#include <TestProcess.h>
#include <TestSystem.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The command the demo executes, and what the simulator answers it with.
constexpr uint32_t kCommandId = 0x3001;
constexpr uint32_t kReportId = 0x10100;
// After the immediate reply the simulator sends three results, 20 ms apart, to the callback.
constexpr uint32_t kResults = 3;
constexpr const char* kScript = "command 0x3001 report 0x10100 reply result 0x20ff0000\n"
                                "results 0x3001 3 code 0x20ff0001 every 20\n";
// The event the demo registers for and sends.
constexpr uint32_t kEventId = 0x100;
// How long the demo waits for the results and the event: far more than they take.
constexpr auto kDeliveryBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(10);

bool Check(const char* what, uint32_t result) {
    std::printf("%-40s 0x%08x%s\n", what, result, VELK_FAILED(result) ? "  FAILED" : "");
    return !VELK_FAILED(result);
}

// The master simulator in a folder of its own, reached through it by this process.
class Master {
public:
    explicit Master(std::filesystem::path program) : m_program(std::move(program)) {
        m_folder = std::filesystem::temp_directory_path() /
                   ("velk-demo-" + std::to_string(velk_test::ProcessId()));
        std::filesystem::create_directories(m_folder / "runtime");
        std::filesystem::create_directories(m_folder / "registry");
        // The IPC library accepts a runtime folder that only its owner can enter.
        std::filesystem::permissions(m_folder / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        velk_test::SetEnv("VELK_RUNTIME_DIR", (m_folder / "runtime").string().c_str());
        velk_test::SetEnv("VELK_REGISTRY_DIR", (m_folder / "registry").string().c_str());
    }
    ~Master() {
        m_process.Stop(kStopBound);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    bool Start() {
        const std::filesystem::path script = m_folder / "script.txt";
        std::ofstream(script) << kScript;
        const std::string error = velk_test::StartSimulator(
            m_process, m_program.string(),
            {"--script", script.string(), "--log", LogPath().string()}, m_folder / "ready");
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", m_program.string().c_str(), error.c_str());
        }
        return error.empty();
    }

    std::string Log() const {
        std::ifstream in(LogPath());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path LogPath() const { return m_folder / "master.log"; }

    std::filesystem::path m_program;
    std::filesystem::path m_folder;
    velk_test::ChildProcess m_process;
};

// What reached the callbacks; they run on the library's server threads.
std::mutex g_mutex;
std::condition_variable g_arrived;
uint32_t g_results = 0; // guarded by g_mutex
uint32_t g_events = 0;  // guarded by g_mutex

// Prints each result of the tracked command and answers it with the result's own code.
uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    uint32_t index = 0;
    VELK_Msg_GetUInt32At(result->pReport, 0x20001, 0, &index); // the simulator numbers them
    std::printf("result %u of %s: code 0x%08x, report ID 0x%x, user data 0x%llx\n", index,
                trackingId, static_cast<uint32_t>(result->iResultCode),
                static_cast<uint32_t>(result->iReportID),
                static_cast<unsigned long long>(result->pUserData));
    reply->iResultCode = result->iResultCode;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_results;
    g_arrived.notify_all();
    return VELK_RESULT_OK;
}

void OnEvent(const ClientContext* context, const EventRecord* event, uint64_t pUserData,
             uint32_t uiUserParam, const EventEndpoint* endpoint) {
    std::printf("event 0x%x for context %s: value %d, text \"%s\", user data 0x%llx, "
                "parameter %u, %s\n",
                event->uiEventID, context->contextKey, event->iEventValue, event->szEventText,
                static_cast<unsigned long long>(pUserData), uiUserParam,
                endpoint != nullptr ? "with an endpoint" : "no endpoint");
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_events;
    g_arrived.notify_all();
}

// Waits until `done` holds, at most kDeliveryBound; true when it did.
template <typename Done>
bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_arrived.wait_for(lock, kDeliveryBound, done);
}

} // namespace

int main(int argc, char** argv) {
    // Unbuffered, so that the demo's lines stand among the trace lines they belong to.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (std::getenv("VELK_LOG_LEVEL") == nullptr) {
        Log_Configure("2", nullptr);
    }
    Master master(argc > 1 ? argv[1] : VELK_MASTER_SIMULATOR);
    if (!master.Start()) {
        return EXIT_FAILURE;
    }
    bool ok = true;

    uint32_t version[3] = {};
    VELK_CLI_GetModuleVersion(version);
    std::printf("client library version %u.%u.%u\n", version[0], version[1], version[2]);

    ok &= Check("VELK_CLI_Init", VELK_CLI_Init(nullptr, 0));

    ProductInfo product{};
    const VELK_WCHAR name[] = VELK_WTEXT("Demo product");
    std::copy(std::begin(name), std::end(name), product.productName);
    product.productId = 42;
    product.numbers[0] = 7;
    product.numbers[1] = 7;
    product.numbers[2] = 1105;
    RegistrationInfo registration{};
    ok &= Check("VELK_CLI_RegisterProductInfo",
                VELK_CLI_RegisterProductInfo(&product, &registration));
    std::printf("registration key %s, client session key %s\n", registration.registrationKey,
                registration.clientSessionKey);

    CommandRecord command{};
    ok &= Check("VELK_CLI_CreateContext", VELK_CLI_CreateContext(&registration, &command.context));
    std::printf("context key %s\n", command.context.contextKey);

    // The command's parameters, as a host builds them: values and a nested record.
    ok &= Check("VELK_CLI_CreateDataHandle",
                VELK_CLI_CreateDataHandle(0x10200, &command.pParameters));
    VELK_Msg_PutInt32(command.pParameters, 0x2012D, -5);
    VELK_DataHandle numbers = {};
    VELK_Msg_CreateDataHandle(0x10003, &numbers);
    VELK_Msg_PutUInt32(numbers, 0x20899, 7);
    VELK_Msg_PutData(command.pParameters, numbers);
    VELK_CLI_DestroyDataHandle(&numbers);

    command.uiCommandID = kCommandId;
    command.iCommandOption = 1;
    command.pUserData = 0x1234;
    ok &= Check("VELK_CLI_GenerateTrackingID",
                VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID));
    CommandResult reply{};
    ok &= Check("VELK_CLI_ExecuteCommand", VELK_CLI_ExecuteCommand(&command, &OnResult, &reply));
    std::printf("immediate reply: tracking ID %s, result 0x%08x, report ID 0x%x\n",
                reply.szTrackingID, static_cast<uint32_t>(reply.iResultCode),
                static_cast<uint32_t>(reply.iReportID));
    ok &= reply.iReportID == static_cast<int32_t>(kReportId);
    std::printf("%s", velk_test::DumpText(reply.pReport).c_str());
    ok &= Check("VELK_CLI_DestroyDataHandle (report)", VELK_CLI_DestroyDataHandle(&reply.pReport));
    ok &= Check("VELK_CLI_DestroyDataHandle (parameters)",
                VELK_CLI_DestroyDataHandle(&command.pParameters));

    // The command's later results arrive at OnResult.
    const bool results = WaitFor([] { return g_results >= kResults; });
    std::printf("%u of %u results arrived\n", g_results, kResults);
    ok &= results;

    // An event, from this host to itself through the master.
    ok &= Check("VELK_CLI_RegisterInterestedEvent",
                VELK_CLI_RegisterInterestedEvent(&command.context, kEventId, 0xE7, 3, &OnEvent));
    EventRecord event{};
    event.uiEventID = kEventId;
    event.iEventValue = 17;
    std::snprintf(event.szEventText, sizeof event.szEventText, "hello from the demo");
    ok &= Check("VELK_CLI_SendEvent", VELK_CLI_SendEvent(&command.context, nullptr, &event));
    const bool delivered = WaitFor([] { return g_events >= 1; });
    std::printf("the event %s\n", delivered ? "arrived" : "did NOT arrive");
    ok &= delivered;
    ok &= Check("VELK_CLI_UnregisterInterestedEvent",
                VELK_CLI_UnregisterInterestedEvent(&command.context, kEventId, &OnEvent));

    // The client's end: its tracking IDs go, once no delivery runs for them.
    ok &= Check("VELK_CLI_ClientWaitEnding",
                VELK_CLI_ClientWaitEnding(registration.clientSessionKey));
    ok &= Check("VELK_CLI_DestroyContext", VELK_CLI_DestroyContext(&command.context));
    ok &= Check("VELK_CLI_ProductLogOff", VELK_CLI_ProductLogOff(&registration));
    ok &= Check("VELK_CLI_UnregisterProductInfo", VELK_CLI_UnregisterProductInfo(&registration));
    ok &= Check("VELK_CLI_UnInit", VELK_CLI_UnInit());

    std::printf("\nwhat the master simulator received and answered:\n%s", master.Log().c_str());
    std::printf("%s\n", ok ? "demo finished" : "demo FAILED");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
