// What an update event costs the host against a plain command result: update events delivered
// to a host's update callback through the library's update dispatch, against command results
// of the same message (the same report, the same size) delivered to a command callback, both
// through the callback server, measured in one run.
//
//   cmake --preset release && cmake --build --preset release -j 4 --target update_bench
//   build/release/bin/update_bench                 # 9 rounds
//   build/release/bin/update_bench --rounds=15     # more rounds, steadier medians
//
// The master simulator, a process of its own with 8 delivery threads, sends batches of kBatch
// messages of update event 3 (event type, two values) to the library's callback endpoint in
// this process:
//   - update: under the tracking ID of an update started with VELK_CLI_TriggerUpdate, so that
//     each message is decoded, dispatched by its event type, its values extracted and handed to
//     the host's update callback, whose answer goes back;
//   - result: under the tracking ID of a command executed with a command callback, which
//     answers each with the result's code.
// A batch ends when the callback has run for every message. The two alternate within every
// round (and take turns at going first); the figures are medians over the rounds, and the
// ratio is the update's cost per message over the result's.
#include "BenchRounds.h"

#include <SimulatorControl.h>
#include <SimulatorProcess.h>
#include <TestProcess.h>

#include <VELK_ClientLibrary.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultRounds = 9;
constexpr int kLanes = 8;    // delivery threads of the simulator
constexpr int kBatch = 1024; // messages per benchmark iteration
constexpr int32_t kEvent = 3;
constexpr uint32_t kUpdateCommandId = 0x3300;
constexpr uint32_t kResultCommandId = 0x3301;
constexpr double kMinSeconds = 0.4;
constexpr double kWarmUpSeconds = 0.05;
constexpr auto kStopBound = std::chrono::seconds(5);
// A batch that has not arrived by then has lost messages: the run reports an error.
constexpr auto kBatchBound = std::chrono::seconds(30);
// Both of the same length, so that both kinds of message have the same size.
constexpr char kUpdateTrackingId[] = "7a2d3c0b-1e4f-4a6b-9c8d-2f3e4d5c6b7a";
constexpr char kResultTrackingId[] = "8b3e4d1c-2f5a-4b7c-8d9e-3a4f5e6d7c8b";

// Prints the usual table, then each round's figures, the medians and the ratio. Each
// registered name maps to (update?, round).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::map<std::string, std::pair<bool, int>> names, int rounds)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          m_names(std::move(names)),
          m_rounds(rounds), m_us{std::vector<double>(static_cast<size_t>(rounds)),
                                 std::vector<double>(static_cast<size_t>(rounds))} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            m_us[it->second.first ? 1 : 0][static_cast<size_t>(it->second.second)] =
                run.real_accumulated_time * 1e6 / (static_cast<double>(run.iterations) * kBatch);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[200];
        out << "\nround   result to command callback us   update event to update callback us\n";
        for (int round = 0; round < m_rounds; ++round) {
            std::snprintf(line, sizeof line, "%-7d %29.2f   %34.2f\n", round + 1,
                          m_us[0][static_cast<size_t>(round)], m_us[1][static_cast<size_t>(round)]);
            out << line;
        }
        const double result = velk_bench::Median(m_us[0]);
        const double update = velk_bench::Median(m_us[1]);
        std::snprintf(line, sizeof line,
                      "us per message, median of %d: command result %.2f, update event %.2f\n",
                      m_rounds, result, update);
        out << '\n' << line;
        if (result > 0 && update > 0) {
            std::snprintf(line, sizeof line,
                          "ratio update event/command result, same report size (median of %d): "
                          "%.3f\n",
                          m_rounds, update / result);
            out << line;
        }
    }

private:
    std::map<std::string, std::pair<bool, int>> m_names;
    int m_rounds;
    std::vector<double> m_us[2]; // [result, update][round]: real time per message
};

// Messages that reached a callback, and the count at which the running batch is complete.
std::atomic<int> g_arrived{0};
std::atomic<int> g_target{0};
std::mutex g_batchMutex;
std::condition_variable g_batchDone;

void Arrived() {
    if (g_arrived.fetch_add(1) + 1 == g_target.load()) {
        std::lock_guard<std::mutex> lock(g_batchMutex);
        g_batchDone.notify_one();
    }
}

uint32_t OnResult(const char*, CommandResult* result, CommandResult* reply) {
    reply->iResultCode = result->iResultCode;
    Arrived();
    return 0;
}

uint32_t OnUpdate(int32_t, UpdateEventData* data, void*) {
    Arrived();
    return VELK_RESULT_OK + (data->value193 & 0xFF);
}

std::string g_endpoint; // the library's callback endpoint

void Batches(benchmark::State& state, const char* trackingId) {
    const std::string line = "deliver update " + g_endpoint + " " + trackingId + " count " +
                             std::to_string(kBatch) + " event " + std::to_string(kEvent);
    for (auto _ : state) {
        const int target = g_arrived.load() + kBatch;
        g_target = target;
        if (!velk_test::SimulatorControl(line)) {
            state.SkipWithError("the simulator refused the deliveries");
            break;
        }
        // Asleep meanwhile: the driver must not take a core from the deliveries it measures.
        std::unique_lock<std::mutex> lock(g_batchMutex);
        if (!g_batchDone.wait_for(lock, kBatchBound, [&] { return g_arrived.load() >= target; })) {
            state.SkipWithError("messages were lost");
            break;
        }
    }
}

void Updates(benchmark::State& state) {
    Batches(state, kUpdateTrackingId);
}

void Results(benchmark::State& state) {
    Batches(state, kResultTrackingId);
}

CommandRecord Command(uint32_t commandId, const char* trackingId) {
    CommandRecord command{};
    std::strcpy(command.context.registration.clientSessionKey, "bench-session");
    command.uiCommandID = commandId;
    std::strcpy(command.szTrackingID, trackingId);
    return command;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    velk_bench::RunFolder folder("velk-update-bench");
    if (folder.Path().empty()) {
        std::perror("update_bench: mkdtemp");
        return 1;
    }
    const std::string ready = folder.Path() + "/ready";
    velk_test::ChildProcess simulator;
    const std::string error = velk_test::StartSimulator(
        simulator, VELK_MASTER_SIMULATOR,
        {"--quiet", "--do", "deliver threads " + std::to_string(kLanes)}, ready);
    if (!error.empty()) {
        std::fprintf(stderr, "update_bench: %s\n", error.c_str());
        return 1;
    }
    if (VELK_CLI_Init(nullptr, 0) != VELK_RESULT_OK) {
        std::fprintf(stderr, "update_bench: the client library did not start\n");
        return 1;
    }
    // The update runs until the end of the run: the simulator sends it no event 12.
    CommandRecord update = Command(kUpdateCommandId, kUpdateTrackingId);
    const UpdateCallbackEntry entry{kEvent, nullptr, &OnUpdate};
    CommandRecord result = Command(kResultCommandId, kResultTrackingId);
    CommandResult immediate{};
    if (VELK_CLI_TriggerUpdate(&update, 1, &entry) != VELK_RESULT_OK ||
        VELK_CLI_ExecuteCommand(&result, &OnResult, &immediate) != VELK_RESULT_OK) {
        std::fprintf(stderr, "update_bench: the commands were not accepted\n");
        return 1;
    }
    VELK_CLI_DestroyDataHandle(&immediate.pReport);
    for (const auto& file : std::filesystem::directory_iterator(folder.Path())) {
        const std::string name = file.path().filename().string();
        if (file.path().extension() == ".sock" && name != "ID_VELK_MASTER.sock") {
            g_endpoint = file.path().stem().string();
        }
    }
    if (g_endpoint.empty()) {
        std::fprintf(stderr, "update_bench: the library's callback endpoint is missing\n");
        return 1;
    }

    std::map<std::string, std::pair<bool, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        const auto add = [&](bool updates) {
            const std::string name = (updates ? "update_events" : "command_results") + suffix;
            names.emplace(name, std::make_pair(updates, round));
            benchmark::RegisterBenchmark(name.c_str(), updates ? &Updates : &Results)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(kWarmUpSeconds)
                ->MinTime(kMinSeconds);
        };
        add(round % 2 == 1);
        add(round % 2 == 0);
    }
    RatioReporter reporter(std::move(names), rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    VELK_CLI_IsUpdating(1);
    VELK_CLI_ClientWaitEnding("bench-session");
    VELK_CLI_UnInit();
    simulator.Stop(kStopBound);
    return 0;
}
