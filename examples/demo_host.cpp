// demo_host - a guided tour of the client library, written as a host product would use it: it
// starts the library with the functions of a registration session, registers its product,
// opens a context, executes a tracked command and receives its results, sends an event to
// itself and receives it, reads and changes a configuration value, runs an update with a
// progress bar and cancels a second one halfway, and undoes it all again. Each step prints one
// line: what was asked and what came back.
//
// It needs a running master (or the master simulator) that answers as examples/demo_master.txt
// scripts it; tools/run_demo.sh starts the simulator with that script and runs the demo. The
// library's trace goes to standard error when VELK_LOG_LEVEL asks for it (2: everything).
//
// Only the public headers and the standard library are used: copy it as the start of a host.
#include <VELK_ClientLibrary.h>
#include <VELK_ClientLibraryUpdate.hpp>
#include <VELK_ClientResult.h>
#include <VELK_Msg.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: demo_host [--help]\n"
    "\n"
    "Runs a host through every capability of the client library against the master that\n"
    "the settings name (VELK_RUNTIME_DIR, VELK_REGISTRY_DIR, VELK_PIPE_PREFIX on Windows).\n"
    "The master must answer as examples/demo_master.txt scripts the master simulator;\n"
    "tools/run_demo.sh starts the simulator that way and runs this program against it.\n"
    "VELK_LOG_LEVEL=2 shows the library's trace on standard error.\n"
    "Exit status: 0 when every step succeeded, 1 when one failed, 2 on wrong arguments.\n";

// What the master is scripted to do (examples/demo_master.txt).
constexpr uint32_t kCommandId = 0x3001; // answered with report 0x10100, then three results
constexpr uint32_t kReportId = 0x10100;
constexpr uint32_t kResultsExpected = 3;
constexpr uint32_t kUpdateCommandId = 0x6001; // answered with the update events 1 to 12
constexpr int32_t kUpdateEvents = 12;
constexpr int32_t kUpdateEnd = 12; // the last event; its callback always runs
// The update event whose callback asks to cancel the second update: about halfway.
constexpr int32_t kCancelAfterEvent = 6;

// The command's parameters and the event the demo sends to itself.
constexpr uint32_t kParametersId = 0x10200;
constexpr uint32_t kResultIndexId = 0x20001; // the simulator numbers the results
constexpr uint32_t kEventId = 0x100;

// The configuration record: setting names and values as texts; the record's own name ID is
// the host's choice.
constexpr uint32_t kConfigRecordId = 0x10B10;
constexpr uint32_t kConfigName = 0x20B01;
constexpr uint32_t kConfigValue = 0x20B02;
constexpr const char* kSetting = "update.channel";
constexpr const char* kNewValue = "beta";

// How long the demo waits for results, events and an update's end: far more than a master on
// the same machine takes, also under an emulator on a busy machine.
constexpr auto kDeliveryBound = std::chrono::seconds(30);

// A result code as the step lines show it: by its name when the library has one for it (the
// master's own codes have none), a failure with what it means.
std::string Said(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    const char* name = VELK_ResultName(code);
    const std::string shown = name != nullptr ? name : hex;
    if (!VELK_FAILED(code)) {
        return shown;
    }
    return "FAILED " + shown + (name != nullptr ? std::string(" (") + hex + ")" : "") + ": " +
           VELK_ResultMeaning(code);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// One line of a step: its name, what was asked and what came back.
void Step(const char* name, const std::string& text) {
    std::printf("%-12s %s\n", name, text.c_str());
}

// The host functions of a registration session. A real host fills the prefix and computes the
// session block with the credential its platform gives it; the demo's block is only derived
// from the endpoint name, to show the data flow, and proves nothing.
void PrepareSession(unsigned char* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<unsigned char>('A' + i % 26);
    }
}
int32_t OperateSession(void*, const char* name, size_t nameLength, unsigned char* out,
                       int32_t outSize, int32_t* outLength) {
    constexpr int32_t kBlockBytes = 32;
    if (outSize < kBlockBytes) {
        return -1;
    }
    uint32_t hash = 2166136261u; // FNV-1a of the name, spread over the block
    for (size_t i = 0; i < nameLength; ++i) {
        hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
    }
    for (int32_t i = 0; i < kBlockBytes; ++i) {
        hash = (hash ^ static_cast<uint32_t>(i)) * 16777619u;
        out[i] = static_cast<unsigned char>(hash >> 24);
    }
    *outLength = kBlockBytes;
    return 0;
}

// What reached the callbacks, which run on the library's server threads; the main thread
// waits on g_arrived.
std::mutex g_mutex;
std::condition_variable g_arrived;
uint32_t g_results = 0;    // guarded by g_mutex
uint32_t g_lastIndex = 0;  // guarded by g_mutex: the number of the last result
uint32_t g_resultCode = 0; // guarded by g_mutex: the code of the last result
EventRecord g_event{};     // guarded by g_mutex: the last event received
uint32_t g_events = 0;     // guarded by g_mutex

// Waits until `done` holds, at most kDeliveryBound; true when it did.
template <typename Done>
bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_arrived.wait_for(lock, kDeliveryBound, done);
}

// A result of the tracked command. It may arrive before VELK_CLI_ExecuteCommand has returned;
// the reply (zero-filled) is the host's answer to the master.
uint32_t OnResult(const char*, CommandResult* result, CommandResult* reply) {
    uint32_t index = 0;
    VELK_Msg_GetUInt32At(result->pReport, kResultIndexId, 0, &index);
    reply->iResultCode = result->iResultCode;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_results;
    g_lastIndex = index;
    g_resultCode = static_cast<uint32_t>(result->iResultCode);
    g_arrived.notify_all();
    return VELK_RESULT_OK;
}

void OnEvent(const ClientContext*, const EventRecord* event, uint64_t, uint32_t,
             const EventEndpoint*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_event = *event;
    g_event.pEventData = {}; // the library's, and only during the call
    ++g_events;
    g_arrived.notify_all();
}

// One update as the host follows it: a progress bar on standard output, redrawn in place for
// every update event, and how the update ended.
class UpdateProgress {
public:
    // cancelAt: the update event after which the host asks to cancel; 0 never.
    UpdateProgress(const char* name, int32_t cancelAt) : m_name(name), m_cancelAt(cancelAt) {}

    // Every update event of the update comes here, one after the other, on a server thread.
    static uint32_t OnUpdateEvent(int32_t updateEvent, UpdateEventData* data, void* context) {
        return static_cast<UpdateProgress*>(context)->Handle(updateEvent, *data);
    }

    const char* Name() const { return m_name; }

    // Waits for update event 12, at most kDeliveryBound, and draws the bar's last state with
    // the outcome; true when the update ended as wanted (cancelled when it was to be).
    bool Finish() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ended = m_ended.wait_for(lock, kDeliveryBound, [this] { return m_end; });
        const int32_t shown = ended && !m_cancelled ? kUpdateEvents : m_lastEvent;
        char outcome[128];
        if (!ended) {
            std::snprintf(outcome, sizeof outcome, "no end after %d events  FAILED", m_calls);
        } else if (m_cancelled) {
            std::snprintf(outcome, sizeof outcome,
                          "cancelled after event %d, then its end; master's result %s", m_lastEvent,
                          Said(static_cast<uint32_t>(m_finalResult)).c_str());
        } else {
            std::snprintf(outcome, sizeof outcome, "all %d events; master's result %s", m_calls,
                          Said(static_cast<uint32_t>(m_finalResult)).c_str());
        }
        std::printf("\r%-12s %s %s\n", m_name, Bar(shown).c_str(), outcome);
        return ended && m_cancelled == (m_cancelAt != 0) && !VELK_FAILED(m_finalResult);
    }

private:
    uint32_t Handle(int32_t updateEvent, UpdateEventData& data) {
        if (updateEvent == 1 && data.output != nullptr) {
            // The host's answer to the first event: the list of what it has, here one group.
            auto& output = *static_cast<UpdateItemList*>(data.output);
            output.header.iValue1 = 1;
            output.groups.emplace_back().header.strText7 = VELK_WTEXT("demo");
        }
        if (updateEvent == m_cancelAt) {
            // Asked from inside the callback: the library answers the events still to come
            // for the host, and the master skips to the end.
            VELK_CLI_IsUpdating(1);
        }
        // A cancellation request holds while the last event runs; it goes when that returns.
        const bool cancelled = VELK_CLI_IsCancel() == VELK_RESULT_OK;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        if (updateEvent == kUpdateEnd) {
            m_cancelled = cancelled;
            if (data.payload != nullptr) {
                m_finalResult = *static_cast<const int32_t*>(data.payload);
            }
            m_end = true;
            m_ended.notify_all();
            return VELK_RESULT_OK;
        }
        m_lastEvent = updateEvent;
        std::printf("\r%-12s %s event %d", m_name, Bar(updateEvent).c_str(), updateEvent);
        std::fflush(stdout);
        return VELK_RESULT_OK;
    }

    // The bar at the update event `at` of the 12.
    static std::string Bar(int32_t at) {
        constexpr int32_t kWidth = 24;
        const int32_t filled = std::clamp(at, 0, kUpdateEvents) * kWidth / kUpdateEvents;
        return "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(kWidth - filled), '-') + "]";
    }

    const char* const m_name;
    const int32_t m_cancelAt;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    int32_t m_calls = 0;       // guarded by m_mutex: callbacks run, the last one included
    int32_t m_lastEvent = 0;   // guarded by m_mutex: the last event before the end
    bool m_cancelled = false;  // guarded by m_mutex: cancellation held at the end
    bool m_end = false;        // guarded by m_mutex
    int32_t m_finalResult = 0; // guarded by m_mutex
};

// Until the library has finished the last update: the next one is refused while the callback
// of update event 12 has not returned, which happens just after it told the main thread.
// VELK_CLI_IsUpdating(0) withdraws nothing here, the update being over.
bool WaitUntilNoUpdate() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
    while (VELK_CLI_IsUpdating(0) == VELK_RESULT_OK) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs one update of the scripted update command and follows it to its end. The callbacks
// point to `progress`, which must outlive the update: as long as the library may call them.
bool RunUpdate(const ClientContext& context, UpdateProgress& progress) {
    std::vector<UpdateCallbackEntry> entries;
    for (int32_t updateEvent = 1; updateEvent <= kUpdateEvents; ++updateEvent) {
        entries.push_back({updateEvent, &progress, &UpdateProgress::OnUpdateEvent});
    }
    CommandRecord command{};
    command.context = context;
    command.uiCommandID = kUpdateCommandId;
    VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
    const uint32_t code = VELK_CLI_TriggerUpdate(&command, entries.size(), entries.data());
    if (VELK_FAILED(code)) {
        Step(progress.Name(), "trigger update 0x" + Hex(kUpdateCommandId) + " -> " + Said(code));
        return false;
    }
    // An update that did not end still runs: waiting for it again would only wait longer.
    return progress.Finish() && WaitUntilNoUpdate();
}

// A text item of a record, empty when there is none.
std::string TextAt(VELK_DataHandle record, uint32_t nameId, uint32_t index) {
    uint32_t length = 0;
    if (VELK_Msg_GetStringAt(record, nameId, index, nullptr, 0, &length) < 0) {
        return {};
    }
    std::string text(length, '\0');
    VELK_Msg_GetStringAt(record, nameId, index, text.data(), length + 1, &length);
    return text;
}

using ConfigCall = uint32_t (*)(const ClientContext*, VELK_DataHandle, VELK_DataHandle*);

// One configuration request about kSetting (with `value` for a change); the value the master
// reports back, in `reported`.
uint32_t Configure(ConfigCall call, const ClientContext& context, const char* value,
                   std::string& reported) {
    VELK_DataHandle record{};
    uint32_t code = VELK_CLI_CreateDataHandle(kConfigRecordId, &record);
    if (VELK_FAILED(code)) {
        return code;
    }
    VELK_Msg_PutString(record, kConfigName, kSetting, static_cast<uint32_t>(std::strlen(kSetting)));
    if (value != nullptr) {
        VELK_Msg_PutString(record, kConfigValue, value, static_cast<uint32_t>(std::strlen(value)));
    }
    VELK_DataHandle report{}; // replaced by the master's report on success, then ours
    code = call(&context, record, &report);
    if (!VELK_FAILED(code)) {
        reported = TextAt(report, kConfigValue, 0);
    }
    VELK_CLI_DestroyDataHandle(&report);
    VELK_CLI_DestroyDataHandle(&record); // the request only shared it
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help && argc == 2 ? EXIT_SUCCESS : 2;
    }
    // Unbuffered: the progress bar is redrawn from the library's threads.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bool ok = true;
    // The update callbacks' objects: they outlive every call of the library, which ends with
    // VELK_CLI_UnInit.
    UpdateProgress update("update", 0);
    UpdateProgress cancelledUpdate("cancel", kCancelAfterEvent);
    // Records a step's outcome and says it.
    const auto check = [&ok](const char* name, const std::string& asked, uint32_t code,
                             const std::string& got = {}) {
        // What came back is shown only when the call succeeded: a failed one gave nothing.
        Step(name,
             asked + " -> " + Said(code) + (got.empty() || VELK_FAILED(code) ? "" : ", " + got));
        ok &= !VELK_FAILED(code);
        return !VELK_FAILED(code);
    };

    uint32_t version[3] = {};
    VELK_CLI_GetModuleVersion(version);
    Step("version", "client library " + std::to_string(version[0]) + "." +
                        std::to_string(version[1]) + "." + std::to_string(version[2]));

    // Every initialisation, also one that failed, is undone by one VELK_CLI_UnInit.
    if (!check("init", "start with the session functions",
               VELK_CLI_InitWithPrepare(&PrepareSession, &OperateSession, nullptr, 0))) {
        VELK_CLI_UnInit();
        return EXIT_FAILURE;
    }

    ProductInfo product{};
    const VELK_WCHAR name[] = VELK_WTEXT("Demo product");
    std::copy(std::begin(name), std::end(name), product.productName);
    product.productId = 42;
    product.numbers[0] = 7;
    product.numbers[1] = 7;
    product.numbers[2] = 1105;
    RegistrationInfo registration{};
    ClientContext context{};
    // Without a registration and a context nothing else can work.
    const uint32_t registered = VELK_CLI_RegisterProductInfo(&product, &registration);
    check("register", "product 42 with a session token", registered,
          std::string("client session key ") + registration.clientSessionKey);
    uint32_t opened = VELK_RESULT_NOT_FOUND;
    if (!VELK_FAILED(registered)) {
        opened = VELK_CLI_CreateContext(&registration, &context);
        check("context", "create a context", opened,
              std::string("context key ") + context.contextKey);
    }
    if (!VELK_FAILED(opened)) {

        // A tracked command: its immediate reply comes back here, its later results reach
        // OnResult.
        CommandRecord command{};
        command.context = context;
        command.uiCommandID = kCommandId;
        command.iCommandOption = 1;
        command.pUserData = 0x1234;
        VELK_CLI_CreateDataHandle(kParametersId, &command.pParameters);
        VELK_Msg_PutInt32(command.pParameters, 0x2012D, -5);
        VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
        CommandResult reply{};
        const uint32_t executed = VELK_CLI_ExecuteCommand(&command, &OnResult, &reply);
        check("command", "execute 0x" + Hex(kCommandId) + " tracked", executed,
              "immediate result " + Said(static_cast<uint32_t>(reply.iResultCode)) +
                  " with report 0x" + Hex(static_cast<uint32_t>(reply.iReportID)));
        ok &= reply.iReportID == static_cast<int32_t>(kReportId);
        VELK_CLI_DestroyDataHandle(&reply.pReport);       // the immediate reply's is ours
        VELK_CLI_DestroyDataHandle(&command.pParameters); // stayed ours
        {
            const bool all = WaitFor([] { return g_results >= kResultsExpected; });
            std::lock_guard<std::mutex> lock(g_mutex);
            Step("results", std::to_string(g_results) + " of " + std::to_string(kResultsExpected) +
                                " later results arrived, the last no. " +
                                std::to_string(g_lastIndex) + " with " + Said(g_resultCode) +
                                (all ? "" : "  FAILED"));
            ok &= all;
        }

        // An event from this host to itself, through the master.
        check("event", "register interest in event 0x" + Hex(kEventId),
              VELK_CLI_RegisterInterestedEvent(&context, kEventId, 0xE7, 3, &OnEvent));
        EventRecord event{};
        event.uiEventID = kEventId;
        event.iEventValue = 17;
        std::snprintf(event.szEventText, sizeof event.szEventText, "hello from the demo");
        check("event", "send event 0x" + Hex(kEventId) + " value 17",
              VELK_CLI_SendEvent(&context, nullptr, &event));
        {
            const bool arrived = WaitFor([] { return g_events >= 1; });
            std::lock_guard<std::mutex> lock(g_mutex);
            Step("event", arrived ? "received event 0x" + Hex(g_event.uiEventID) + " value " +
                                        std::to_string(g_event.iEventValue) + " \"" +
                                        g_event.szEventText + "\""
                                  : std::string("the event did not arrive  FAILED"));
            ok &= arrived;
        }
        check("event", "unregister interest",
              VELK_CLI_UnregisterInterestedEvent(&context, kEventId, &OnEvent));

        // A configuration value, read, changed and read again.
        const auto configure = [&](const std::string& asked, ConfigCall call,
                                   const char* newValue) {
            std::string reported;
            const uint32_t code = Configure(call, context, newValue, reported);
            check("config", asked, code, "\"" + reported + "\"");
            return reported;
        };
        const std::string setting(kSetting);
        configure("get " + setting, &VELK_CLI_GetConfig, nullptr);
        configure("set " + setting + " to \"" + kNewValue + "\"", &VELK_CLI_SetConfig, kNewValue);
        ok &= configure("get " + setting, &VELK_CLI_GetConfig, nullptr) == kNewValue;

        // Two updates: one to its end, one cancelled halfway.
        ok &= RunUpdate(context, update);
        ok &= RunUpdate(context, cancelledUpdate);

        check("context", "destroy the context", VELK_CLI_DestroyContext(&context));
    }
    if (!VELK_FAILED(registered)) {
        check("log off", "log the product off", VELK_CLI_ProductLogOff(&registration));
        check("unregister", "unregister the product",
              VELK_CLI_UnregisterProductInfo(&registration));
        // The client's end: its tracking IDs go, once no delivery runs for them.
        check("end client", "end the client and wait for its deliveries",
              VELK_CLI_ClientWaitEnding(registration.clientSessionKey));
    }
    check("uninit", "release the library", VELK_CLI_UnInit());
    Step("done", ok ? "every step succeeded" : "a step FAILED");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
