// velk_soak - a long run of one host process against a master that keeps dying. 8 host threads
// go through sessions of mixed calls (registration, contexts, tracked and untracked commands,
// events to themselves, configuration, the client's end) while the master simulator, a process
// of its own, is killed (SIGKILL) and started again every --restart-every milliseconds. At the
// end it prints the calls by operation and result code, the command results that the simulator
// saw acknowledged by a callback against the callbacks that ran, and the host's resident memory
// and open descriptors over the run.
//
//   build/release/bin/velk_soak --seconds 600 --restart-every 3000
//
// Exit status: 0 when no result was lost or seen twice, the descriptors did not grow beyond
// kDescriptorSlack and every master ended as asked; 1 otherwise; 2 wrong options or a master
// that could not be started; 3 a call that did not return within its bound (the run is then
// ended where it hangs).
#include "BenchRounds.h"

#include <SimulatorProcess.h>
#include <TestProcess.h>

#include <VELK_ClientLibrary.h>
#include <VELK_ClientResult.h>
#include <VELK_Msg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kHostThreads = 8;
// The tracked command and how the simulator answers it: kResultsPerCommand later results, a
// millisecond apart, so that a kill often falls between two of them.
constexpr uint32_t kTrackedCommand = 0x3301;
constexpr uint32_t kUntrackedCommand = 0x3302;
constexpr uint32_t kResultsPerCommand = 3;
// The simulator puts the result's number (1, 2, ...) into the report under this item.
constexpr uint32_t kResultReport = 0x10100;
constexpr uint32_t kResultNumberItem = 0x20001;
// What the callback answers: the simulator's record shows this code only for results that a
// callback of this host has run for (the library answers others with its own codes).
constexpr uint32_t kCallbackAnswer = 0x20FF0A11;
// Each host thread registers for, and sends itself, its own event.
constexpr uint32_t kEventBase = 0x1A00;
// Configuration: the host's record names a setting of the simulator's store (and, to set it,
// its new value).
constexpr uint32_t kConfigRecord = 0x10200;
constexpr uint32_t kConfigName = 0x20B01;
constexpr uint32_t kConfigValue = 0x20B02;
constexpr char kConfigSetting[] = "update.check_hours";
// Calls per session between the registration and the client's end.
constexpr int kCallsPerSession = 12;
// How long a session waits for its results and events before the client ends: far more than
// they take while the master lives; the bound ends the wait when it was killed.
constexpr auto kArrivalBound = std::chrono::milliseconds(500);
// A pause after a failed registration, so that threads do not spin while the master is down.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// A call returns by its own bound: RPC time-outs, and at most 60 s for the client's end.
// Beyond this every thread should long have finished its session: the run hangs.
constexpr auto kHangBound = std::chrono::seconds(180);
// How often the record is read while the master runs: the matched results are then
// forgotten, so that the books hold a fraction of a second of results.
constexpr auto kRecordReadEvery = std::chrono::milliseconds(100);
constexpr auto kKillBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(20);
// Descriptors the library may hold at the end beyond those at the start without leaking: a
// pooled connection to the master for each host thread, and connections of the dead master
// that the callback server has not swept yet.
constexpr long kDescriptorSlack = kHostThreads + 8;

const char* kOperations[] = {"RegisterProductInfo",
                             "CreateContext",
                             "RegisterInterestedEvent",
                             "ExecuteCommand (tracked)",
                             "ExecuteCommand (untracked)",
                             "SendEvent",
                             "GetConfig",
                             "SetConfig",
                             "UnregisterInterestedEvent",
                             "ClientWaitEnding",
                             "DestroyContext",
                             "ProductLogOff",
                             "UnregisterProductInfo"};
enum Operation : int {
    kRegister,
    kCreateContext,
    kRegisterEvent,
    kTracked,
    kUntracked,
    kSendEvent,
    kGetConfig,
    kSetConfig,
    kUnregisterEvent,
    kWaitEnding,
    kDestroyContext,
    kLogOff,
    kUnregister,
    kOperationCount
};
static_assert(std::size(kOperations) == kOperationCount);
constexpr int kIdle = -1;

// ---- what the callbacks saw ------------------------------------------------------------

// Results and events that reached the callbacks, by host thread (the command's and the
// registration's user data).
std::array<std::atomic<uint64_t>, kHostThreads> g_resultsArrived{};
std::array<std::atomic<uint64_t>, kHostThreads> g_eventsArrived{};

std::string ResultKey(const std::string& trackingId, uint32_t index) {
    return trackingId + "#" + std::to_string(index);
}

// The text of "key": as it stands in one record line ("" when absent): a number, true/false,
// or a string's content (tracking IDs need no unescaping).
std::string Field(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    size_t begin = at + marker.size();
    if (begin < line.size() && line[begin] == '"') {
        const size_t end = line.find('"', begin + 1);
        return end == std::string::npos ? std::string() : line.substr(begin + 1, end - begin - 1);
    }
    const size_t end = line.find_first_of(",}", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The callbacks' runs against the acknowledgements in the simulator's record, which is read
// as it grows. A callback counts its run before it answers, so an acknowledgement always finds
// its run: one that does not is a lost result. Matched results are kept for kMatchedKeep only,
// so that the books stay small and the host's memory shows the library's; a callback that runs
// again within that time counts as run twice (a later one as a run without acknowledgement).
class Books {
public:
    void Ran(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_callbacks;
        if (m_matched.count(key) != 0 || m_matchedBefore.count(key) != 0) {
            Twice(key, 2);
        }
        ++m_pending[key];
    }

    // One complete line of the record.
    void Line(const std::string& line) {
        const std::string delivery = Field(line, "delivery");
        std::lock_guard<std::mutex> lock(m_lock);
        m_dropped += delivery == "dropped";
        if (delivery != "result") {
            return;
        }
        if (Field(line, "answered") != "true") {
            ++m_unanswered;
            return;
        }
        if (Field(line, "reply_lead") != "202" ||
            Field(line, "reply_code") != std::to_string(kCallbackAnswer)) {
            ++m_refused;
            return;
        }
        ++m_acknowledged;
        const std::string key = ResultKey(
            Field(line, "tracking_id"),
            static_cast<uint32_t>(std::strtoul(Field(line, "index").c_str(), nullptr, 10)));
        const auto run = m_pending.find(key);
        if (run != m_pending.end()) {
            if (run->second > 1) {
                Twice(key, run->second);
            }
            m_pending.erase(run);
            m_matched.insert(key);
        } else if (m_matched.count(key) != 0 || m_matchedBefore.count(key) != 0) {
            ++m_ackedTwice;
        } else if (++m_lost <= kShown) {
            std::printf("LOST: result %s acknowledged, no callback ran for it\n", key.c_str());
        }
        if (std::chrono::steady_clock::now() - m_rotated > kMatchedKeep / 2) {
            m_matchedBefore = std::move(m_matched);
            m_matched.clear();
            m_rotated = std::chrono::steady_clock::now();
        }
    }

    // A master has ended and its record has been read whole: the runs still unmatched were
    // answered to a master that died before it wrote them down (none of its results can come
    // from the next one: their tracking IDs are new).
    void MasterEnded() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [key, count] : m_pending) {
            if (count > 1) {
                Twice(key, count);
            }
            ++m_unacknowledged;
            m_matched.insert(key);
        }
        m_pending.clear();
    }

    // Prints the totals; true when no result was lost or run twice.
    bool Print() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::printf("\nresults acknowledged by a callback (simulator's record): %llu\n"
                    "callbacks run in the host:                             %llu\n"
                    "acknowledged, no callback (lost):                      %llu\n"
                    "results whose callback ran more than once:             %llu\n"
                    "results acknowledged more than once:                   %llu\n"
                    "callbacks without an acknowledgement in the record:    %llu"
                    " (the master died before writing it)\n"
                    "results refused by the library / not answered:         %llu / %llu\n"
                    "deliveries the simulator dropped (queue full):         %llu\n",
                    U(m_acknowledged), U(m_callbacks), U(m_lost), U(m_twice), U(m_ackedTwice),
                    U(m_unacknowledged), U(m_refused), U(m_unanswered), U(m_dropped));
        return m_lost == 0 && m_twice == 0 && m_ackedTwice == 0;
    }

private:
    static unsigned long long U(uint64_t n) { return static_cast<unsigned long long>(n); }
    static constexpr uint64_t kShown = 10; // results named, of each fault
    static constexpr auto kMatchedKeep = std::chrono::seconds(4);

    // With m_lock held.
    void Twice(const std::string& key, int runs) {
        if (++m_twice <= kShown) {
            std::printf("TWICE: the callback ran %d times for result %s\n", runs, key.c_str());
        }
    }

    std::mutex m_lock;
    std::map<std::string, int> m_pending;  // guarded by m_lock: runs not acknowledged yet
    std::set<std::string> m_matched;       // guarded by m_lock: matched lately
    std::set<std::string> m_matchedBefore; // guarded by m_lock: matched before that
    std::chrono::steady_clock::time_point m_rotated = std::chrono::steady_clock::now(); // likewise
    // The totals; guarded by m_lock.
    uint64_t m_acknowledged = 0, m_callbacks = 0, m_lost = 0, m_twice = 0, m_ackedTwice = 0,
             m_unacknowledged = 0, m_refused = 0, m_unanswered = 0, m_dropped = 0;
};

Books g_books;

uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    uint32_t index = 0;
    VELK_Msg_GetUInt32At(result->pReport, kResultNumberItem, 0, &index);
    g_books.Ran(ResultKey(trackingId, index));
    if (result->pUserData < kHostThreads) {
        ++g_resultsArrived[result->pUserData];
    }
    reply->iResultCode = static_cast<int32_t>(kCallbackAnswer);
    return VELK_RESULT_OK;
}

void OnEvent(const ClientContext*, const EventRecord*, uint64_t host, uint32_t,
             const EventEndpoint*) {
    if (host < kHostThreads) {
        ++g_eventsArrived[host];
    }
}

// ---- host threads ------------------------------------------------------------------------

using CallCounts = std::map<std::pair<int, uint32_t>, uint64_t>; // (operation, code) -> calls

class HostThread {
public:
    explicit HostThread(int number) : m_number(number) {}

    void Run(const std::atomic<bool>& stopping) {
        while (!stopping) {
            Session();
        }
    }

    const CallCounts& Counts() const { return m_counts; }
    int Current() const { return m_current; }
    uint64_t EventsSent() const { return m_eventsSent; }

private:
    // Makes the call of `operation`, named for the hang report while it runs, and counts its
    // result; true when it succeeded.
    template <typename Call>
    bool Counted(int operation, Call call) {
        m_current = operation;
        const uint32_t code = call();
        m_current = kIdle;
        ++m_counts[{operation, code}];
        return !VELK_FAILED(code);
    }

    void Session() {
        ProductInfo product{};
        const VELK_WCHAR name[] = VELK_WTEXT("Soak host");
        std::copy(std::begin(name), std::end(name), product.productName);
        product.productId = 100 + static_cast<uint32_t>(m_number);
        RegistrationInfo registration{};
        if (!Counted(kRegister,
                     [&] { return VELK_CLI_RegisterProductInfo(&product, &registration); })) {
            std::this_thread::sleep_for(kRetryPause);
            return;
        }
        ClientContext context{};
        if (Counted(kCreateContext,
                    [&] { return VELK_CLI_CreateContext(&registration, &context); })) {
            Calls(context);
            Counted(kDestroyContext, [&] { return VELK_CLI_DestroyContext(&context); });
        }
        Counted(kLogOff, [&] { return VELK_CLI_ProductLogOff(&registration); });
        Counted(kUnregister, [&] { return VELK_CLI_UnregisterProductInfo(&registration); });
    }

    void Calls(const ClientContext& context) {
        const uint32_t eventId = kEventBase + static_cast<uint32_t>(m_number);
        Counted(kRegisterEvent, [&] {
            return VELK_CLI_RegisterInterestedEvent(&context, eventId, Host(), 0, &OnEvent);
        });
        for (int call = 0; call < kCallsPerSession; ++call) {
            switch ((call + m_number) % 5) {
            case 0:
                Command(context, true);
                break;
            case 1:
                Command(context, false);
                break;
            case 2: {
                EventRecord event{};
                event.uiEventID = eventId;
                event.iEventValue = call;
                std::snprintf(event.szEventText, sizeof event.szEventText, "soak %d", m_number);
                if (Counted(kSendEvent,
                            [&] { return VELK_CLI_SendEvent(&context, nullptr, &event); })) {
                    ++m_eventsSent;
                    ++m_eventsDue;
                }
                break;
            }
            default:
                Configure(context, call % 2 == 0 ? kGetConfig : kSetConfig, call);
                break;
            }
        }
        WaitForArrivals();
        Counted(kUnregisterEvent,
                [&] { return VELK_CLI_UnregisterInterestedEvent(&context, eventId, &OnEvent); });
        // Results still on their way when the client ends are refused by the library; the
        // record shows them with its code, not with the callback's answer.
        Counted(kWaitEnding,
                [&] { return VELK_CLI_ClientWaitEnding(context.registration.clientSessionKey); });
    }

    // Reads the setting, or sets it to `value`.
    void Configure(const ClientContext& context, int operation, int value) {
        VELK_DataHandle record{}, out{};
        VELK_CLI_CreateDataHandle(kConfigRecord, &record);
        VELK_Msg_PutString(record, kConfigName, kConfigSetting, sizeof kConfigSetting - 1);
        if (operation == kSetConfig) {
            const std::string text = std::to_string(value);
            VELK_Msg_PutString(record, kConfigValue, text.data(),
                               static_cast<uint32_t>(text.size()));
            Counted(operation, [&] { return VELK_CLI_SetConfig(&context, record, &out); });
        } else {
            Counted(operation, [&] { return VELK_CLI_GetConfig(&context, record, &out); });
        }
        VELK_CLI_DestroyDataHandle(&out);
        VELK_CLI_DestroyDataHandle(&record);
    }

    void Command(const ClientContext& context, bool tracked) {
        CommandRecord command{};
        command.context = context;
        command.uiCommandID = tracked ? kTrackedCommand : kUntrackedCommand;
        command.pUserData = Host();
        if (tracked && VELK_FAILED(VELK_CLI_GenerateTrackingID(command.szTrackingID,
                                                               sizeof command.szTrackingID))) {
            return;
        }
        CommandResult reply{};
        if (Counted(tracked ? kTracked : kUntracked, [&] {
                return VELK_CLI_ExecuteCommand(&command, tracked ? &OnResult : nullptr, &reply);
            })) {
            m_resultsDue += tracked ? kResultsPerCommand : 0;
        }
        VELK_CLI_DestroyDataHandle(&reply.pReport);
    }

    uint64_t Host() const { return static_cast<uint64_t>(m_number); }

    // Waits until this thread's callbacks have seen what the master accepted, at most
    // kArrivalBound; then what did not come (the master was killed) is no longer waited for.
    void WaitForArrivals() {
        const auto deadline = std::chrono::steady_clock::now() + kArrivalBound;
        while ((g_resultsArrived[Host()] < m_resultsDue || g_eventsArrived[Host()] < m_eventsDue) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_resultsDue = g_resultsArrived[Host()];
        m_eventsDue = g_eventsArrived[Host()];
    }

    const int m_number;
    // The rest is this thread's own, read by others only after it has ended (but m_current).
    CallCounts m_counts;
    uint64_t m_eventsSent = 0;
    // Results and events that the callbacks are to see, counted as g_*Arrived count them.
    uint64_t m_resultsDue = 0;
    uint64_t m_eventsDue = 0;
    std::atomic<int> m_current{kIdle}; // the call under way, for the hang report
};

// ---- the master --------------------------------------------------------------------------

// The master simulator, started again after each kill with a record file of its own; the
// record of a dead one is read and removed, so that a long run keeps one on disk.
class Master {
public:
    explicit Master(std::string folder) : m_folder(std::move(folder)) {}

    bool Start() {
        ++m_starts;
        const std::filesystem::path ready = m_folder + "/ready-" + std::to_string(m_starts);
        const std::string error =
            velk_test::StartSimulator(m_process, velk_bench::SimulatorPath(),
                                      {"--quiet", "--record", Record().string(), "--do",
                                       "results " + std::to_string(kTrackedCommand) + " " +
                                           std::to_string(kResultsPerCommand) + " report " +
                                           std::to_string(kResultReport) + " every 1"},
                                      ready);
        std::error_code ignored;
        std::filesystem::remove(ready, ignored);
        if (!error.empty()) {
            std::fprintf(stderr, "velk_soak: start %d of the master: %s\n", m_starts,
                         error.c_str());
        }
        return error.empty();
    }

    // Kills the master at once, as a crash would; false when it did not end.
    bool Kill() {
        m_process.Kill();
        if (!m_process.WaitExit(kKillBound)) {
            return false;
        }
        ++m_kills;
        Collect();
        return true;
    }

    // Stops the master as a service stops: what it has begun is answered and recorded. Its
    // exit status: 0 when it stopped cleanly, nullopt when it had to be killed.
    std::optional<int> Stop() {
        const std::optional<int> status = m_process.Stop(kStopBound);
        Collect();
        return status;
    }

    int Starts() const { return m_starts; }
    int Kills() const { return m_kills; }

    // Hands the record's lines that have come whole since the last call to the books; a line
    // still being written (or cut by a kill) waits, or is left out.
    void ReadRecord() {
        std::ifstream in(Record(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_recordRead));
        for (std::string line; std::getline(in, line) && !in.eof();) {
            m_recordRead += line.size() + 1;
            if (!line.empty() && line.back() == '}') {
                g_books.Line(line);
            }
        }
    }

private:
    std::filesystem::path Record() const {
        return m_folder + "/record-" + std::to_string(m_starts) + ".jsonl";
    }
    // The record of a master that has ended, read to its end and removed.
    void Collect() {
        ReadRecord();
        g_books.MasterEnded();
        std::error_code ignored;
        std::filesystem::remove(Record(), ignored);
        m_recordRead = 0;
    }

    std::string m_folder;
    velk_test::ChildProcess m_process;
    int m_starts = 0;
    int m_kills = 0;
    uint64_t m_recordRead = 0; // bytes of the current record handed to the books
};

// ---- the host's resources ----------------------------------------------------------------

struct Resources {
    long rssKiB = -1;
    long descriptors = -1;
};

Resources Measure() {
    Resources now;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            now.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    // The iterator's own descriptor is among them.
    now.descriptors = error ? -1 : count - 1;
    return now;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// ---- options -----------------------------------------------------------------------------

struct Options {
    long seconds = 10;
    long restartEveryMs = 2000;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        long* target = option == "--seconds"         ? &options.seconds
                       : option == "--restart-every" ? &options.restartEveryMs
                                                     : nullptr;
        char* end = nullptr;
        if (target == nullptr || i + 1 >= argc ||
            (*target = std::strtol(argv[++i], &end, 10), *end != '\0') || *target <= 0) {
            std::fprintf(stderr,
                         "usage: velk_soak [--seconds N] [--restart-every MS]\n"
                         "  --seconds N          how long the host threads run (default 10)\n"
                         "  --restart-every MS   the master is killed and started again this\n"
                         "                       often (default 2000)\n");
            return std::nullopt;
        }
    }
    return options;
}

// ---- the report --------------------------------------------------------------------------

void PrintCalls(const CallCounts& counts) {
    std::printf("\n%-28s %-34s %10s  %s\n", "operation", "result", "calls", "code");
    for (const auto& [key, calls] : counts) {
        const char* name = VELK_ResultName(key.second);
        std::printf("%-28s %-34s %10llu  0x%08X\n", kOperations[key.first],
                    name != nullptr ? name : "(unnamed)", static_cast<unsigned long long>(calls),
                    key.second);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    velk_bench::RunFolder folder("velk-soak");
    if (folder.Path().empty()) {
        std::fprintf(stderr, "velk_soak: no folder for the run\n");
        return 2;
    }
    Master master(folder.Path());
    if (!master.Start()) {
        return 2;
    }
    if (VELK_FAILED(VELK_CLI_Init(nullptr, 0))) {
        std::fprintf(stderr, "velk_soak: the client library did not start\n");
        return 2;
    }
    const Resources start = Measure();

    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<HostThread>> hosts;
    std::vector<std::thread> threads;
    for (int n = 0; n < kHostThreads; ++n) {
        hosts.push_back(std::make_unique<HostThread>(n));
        threads.emplace_back([&stopping, host = hosts.back().get()] { host->Run(stopping); });
    }

    // A run that hangs names the calls under way and ends here, with its own status.
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool finished = false; // guarded by watchLock
    const auto runEnd = std::chrono::steady_clock::now() + std::chrono::seconds(options->seconds);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watchLock);
        if (watchWake.wait_until(lock, runEnd + kHangBound, [&] { return finished; })) {
            return;
        }
        std::printf("HANG: the run did not end within %lld s after its time; calls under way:\n",
                    static_cast<long long>(kHangBound.count()));
        for (int n = 0; n < kHostThreads; ++n) {
            const int current = hosts[static_cast<size_t>(n)]->Current();
            std::printf("  thread %d: %s\n", n, current == kIdle ? "(none)" : kOperations[current]);
        }
        std::fflush(stdout);
        std::_Exit(3);
    });

    // The kills; the record read as it grows; a sample of the resources after each tenth of
    // the run, so that growth shows as a trend and not only as two figures.
    bool masterFailed = false;
    const auto runStart = std::chrono::steady_clock::now();
    const auto every = std::chrono::milliseconds(options->restartEveryMs);
    const auto tenth = (runEnd - runStart) / 10;
    std::vector<std::pair<double, Resources>> samples; // seconds into the run, resources
    auto nextKill = runStart + every;
    auto nextSample = runStart + tenth;
    auto nextRead = runStart + kRecordReadEvery;
    for (;;) {
        const auto next = std::min({nextKill, nextSample, nextRead, runEnd});
        std::this_thread::sleep_until(next);
        if (next == runEnd) {
            break;
        }
        if (next == nextSample) {
            samples.emplace_back(std::chrono::duration<double>(next - runStart).count(), Measure());
            nextSample += tenth;
        } else if (next == nextKill) {
            if (!masterFailed && (!master.Kill() || !master.Start())) {
                masterFailed = true;
            }
            nextKill += every;
        } else {
            master.ReadRecord();
            nextRead += kRecordReadEvery;
        }
    }
    stopping = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::optional<int> stopStatus = master.Stop();
    {
        std::lock_guard<std::mutex> lock(watchLock);
        finished = true;
    }
    watchWake.notify_all();
    watchdog.join();
    const Resources end = Measure();

    CallCounts counts;
    uint64_t eventsSent = 0;
    for (const auto& host : hosts) {
        for (const auto& [key, calls] : host->Counts()) {
            counts[key] += calls;
        }
        eventsSent += host->EventsSent();
    }
    std::printf("velk_soak: %d host threads, %ld s, master killed %d times (every %ld ms)\n",
                kHostThreads, options->seconds, master.Kills(), options->restartEveryMs);
    PrintCalls(counts);
    bool ok = g_books.Print();
    uint64_t eventsReceived = 0;
    for (const auto& arrived : g_eventsArrived) {
        eventsReceived += arrived;
    }
    std::printf("events sent (accepted) / received:                     %llu / %llu\n",
                static_cast<unsigned long long>(eventsSent),
                static_cast<unsigned long long>(eventsReceived));
    std::printf("\n%-10s %14s %12s\n", "", "VmRSS KiB", "descriptors");
    std::printf("%-10s %14ld %12ld\n", "start", start.rssKiB, start.descriptors);
    for (const auto& [second, sample] : samples) {
        std::printf("%-10s %14ld %12ld\n", Seconds(second).c_str(), sample.rssKiB,
                    sample.descriptors);
    }
    std::printf("%-10s %14ld %12ld\n", "end", end.rssKiB, end.descriptors);
    if (end.descriptors - start.descriptors > kDescriptorSlack) {
        std::printf("DESCRIPTORS: %ld more at the end than at the start (slack %ld)\n",
                    end.descriptors - start.descriptors, kDescriptorSlack);
        ok = false;
    }
    if (stopStatus != 0) {
        const std::string how = stopStatus ? "status " + std::to_string(*stopStatus)
                                           : "a kill (it did not stop in time)";
        std::printf("MASTER: the simulator's stop ended it with %s\n", how.c_str());
        ok = false;
    }
    if (masterFailed) {
        std::printf("MASTER: the simulator could not be killed or started again\n");
        ok = false;
    }
    const uint32_t uninit = VELK_CLI_UnInit();
    const Resources after = Measure();
    std::printf("%-10s %14ld %12ld   (VELK_CLI_UnInit: %s)\n", "UnInit", after.rssKiB,
                after.descriptors,
                VELK_ResultName(uninit) != nullptr ? VELK_ResultName(uninit) : "(unnamed)");
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
