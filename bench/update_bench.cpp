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
#include "BenchCallbacks.h"

#include <SimulatorControl.h>
#include <SimulatorProcess.h>
#include <TestProcess.h>

#include <VELK_ClientLibrary.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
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

// Each round's figures, the medians and the ratio of the costs per message.
void Summarise(std::ostream& out, const std::vector<double>& resultUs,
               const std::vector<double>& updateUs) {
    char line[200];
    out << "\nround   result to command callback us   update event to update callback us\n";
    for (size_t round = 0; round < resultUs.size(); ++round) {
        std::snprintf(line, sizeof line, "%-7zu %29.2f   %34.2f\n", round + 1, resultUs[round],
                      updateUs[round]);
        out << line;
    }
    const int rounds = static_cast<int>(resultUs.size());
    const double result = velk_bench::Median(resultUs);
    const double update = velk_bench::Median(updateUs);
    std::snprintf(line, sizeof line,
                  "us per message, median of %d: command result %.2f, update event %.2f\n", rounds,
                  result, update);
    out << '\n' << line;
    if (result > 0 && update > 0) {
        std::snprintf(line, sizeof line,
                      "ratio update event/command result, same report size (median of %d): "
                      "%.3f\n",
                      rounds, update / result);
        out << line;
    }
}

velk_bench::CallbackBatches g_batches;

uint32_t OnResult(const char*, CommandResult* result, CommandResult* reply) {
    reply->iResultCode = result->iResultCode;
    g_batches.Arrived();
    return 0;
}

uint32_t OnUpdate(int32_t, UpdateEventData* data, void*) {
    g_batches.Arrived();
    return VELK_RESULT_OK + (data->value193 & 0xFF);
}

std::string g_endpoint; // the library's callback endpoint

void Batches(benchmark::State& state, const char* trackingId) {
    const std::string line = "deliver update " + g_endpoint + " " + trackingId + " count " +
                             std::to_string(kBatch) + " event " + std::to_string(kEvent);
    const char* error = nullptr;
    for (auto _ : state) {
        if (!g_batches.Run(
                kBatch, [&] { return velk_test::SimulatorControl(line); }, kBatchBound, &error)) {
            state.SkipWithError(error);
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
    velk_test::ChildProcess simulator;
    if (!velk_bench::StartDeliveringSimulator("update_bench", folder, kLanes, simulator)) {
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
    g_endpoint = velk_bench::CallbackEndpoint(folder.Path());
    if (g_endpoint.empty()) {
        std::fprintf(stderr, "update_bench: the library's callback endpoint is missing\n");
        return 1;
    }

    auto names = velk_bench::RegisterRounds(rounds, "command_results", &Results, "update_events",
                                            &Updates, kMinSeconds, kWarmUpSeconds);
    velk_bench::PairReporter reporter(std::move(names), rounds, kBatch, &Summarise);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    VELK_CLI_IsUpdating(1);
    VELK_CLI_ClientWaitEnding("bench-session");
    VELK_CLI_UnInit();
    simulator.Stop(kStopBound);
    return 0;
}
