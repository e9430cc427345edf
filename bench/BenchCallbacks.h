// BenchCallbacks.h - what the benchmarks that have the master simulator deliver messages to the
// client library's callback server share: the batches that end when the callbacks have seen
// every message, the library's callback endpoint, and the report of two sides over rounds.
#pragma once

#include "BenchRounds.h"

#include <SimulatorProcess.h>
#include <TestProcess.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velk_bench {

// Messages that reached a callback, counted across batches. A batch asks for its messages and
// sleeps until the callbacks have counted them all: the driver must not take a core from the
// deliveries it measures.
class CallbackBatches {
public:
    // Called by a callback for every message it handled.
    void Arrived() {
        if (m_arrived.fetch_add(1) + 1 == m_target.load()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.notify_one();
        }
    }
    // Has `request` ask for `count` messages and waits for them; false, with a message for
    // SkipWithError in *error, when the request failed or they did not all come within bound.
    bool Run(int count, const std::function<bool()>& request, std::chrono::seconds bound,
             const char** error) {
        const int target = m_arrived.load() + count;
        m_target = target;
        if (!request()) {
            *error = "the simulator refused the deliveries";
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, bound, [&] { return m_arrived.load() >= target; })) {
            *error = "messages were lost";
            return false;
        }
        return true;
    }

private:
    std::atomic<int> m_arrived{0};
    std::atomic<int> m_target{0};
    std::mutex m_mutex;
    std::condition_variable m_done;
};

// Starts the master simulator of the run in `folder`, quiet, with `lanes` delivery threads;
// false after a message on standard error that names `program`.
inline bool StartDeliveringSimulator(const char* program, const RunFolder& folder, int lanes,
                                     velk_test::ChildProcess& simulator) {
    if (folder.Path().empty()) {
        std::fprintf(stderr, "%s: no folder for the run\n", program);
        return false;
    }
    const std::string error = velk_test::StartSimulator(
        simulator, velk_bench::SimulatorPath(),
        {"--quiet", "--do", "deliver threads " + std::to_string(lanes)}, folder.Path() + "/ready");
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    return true;
}

// The library's callback endpoint: the one socket in the run's folder that is not the
// master's; empty when there is none.
inline std::string CallbackEndpoint(const std::string& folder) {
    std::string endpoint;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() == ".sock" && file != "ID_VELK_MASTER.sock") {
            endpoint = entry.path().stem().string();
        }
    }
    return endpoint;
}

// Prints the usual table, then what `summary` makes of each side's real time per message, one
// figure a round. Each registered name maps to (second side?, round); a batch is
// `perIteration` messages.
class PairReporter : public benchmark::ConsoleReporter {
public:
    using Summary = std::function<void(std::ostream& out, const std::vector<double>& first,
                                       const std::vector<double>& second)>;

    PairReporter(std::map<std::string, std::pair<bool, int>> names, int rounds, int perIteration,
                 Summary summary)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          m_names(std::move(names)), m_perIteration(perIteration),
          m_summary(std::move(summary)), m_us{std::vector<double>(static_cast<size_t>(rounds)),
                                              std::vector<double>(static_cast<size_t>(rounds))} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            m_us[it->second.first ? 1 : 0][static_cast<size_t>(it->second.second)] =
                run.real_accumulated_time * 1e6 /
                (static_cast<double>(run.iterations) * m_perIteration);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        m_summary(GetOutputStream(), m_us[0], m_us[1]);
    }

private:
    std::map<std::string, std::pair<bool, int>> m_names;
    int m_perIteration;
    Summary m_summary;
    std::vector<double> m_us[2]; // [first, second][round]: real time per message
};

// Registers `rounds` rounds of the two sides, named <name>/round:<k>, in turns at going first;
// the names, for the PairReporter.
inline std::map<std::string, std::pair<bool, int>>
RegisterRounds(int rounds, const std::string& firstName, void (*first)(benchmark::State&),
               const std::string& secondName, void (*second)(benchmark::State&), double minSeconds,
               double warmUpSeconds) {
    std::map<std::string, std::pair<bool, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        const auto add = [&](bool isSecond) {
            const std::string name = (isSecond ? secondName : firstName) + suffix;
            names.emplace(name, std::make_pair(isSecond, round));
            benchmark::RegisterBenchmark(name.c_str(), isSecond ? second : first)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(warmUpSeconds)
                ->MinTime(minSeconds);
        };
        add(round % 2 == 1);
        add(round % 2 == 0);
    }
    return names;
}

} // namespace velk_bench
