// What delivery of one request to the master costs a caller, against the IPC library's bare
// request round trip, measured in one run against the same master simulator.
//
//   cmake --preset release && cmake --build --preset release -j 4 --target delivery_bench
//   build/release/bin/delivery_bench                 # 9 rounds
//   build/release/bin/delivery_bench --rounds=15     # more rounds, steadier medians
//
// The simulator runs in a process of its own, as the master does. Each round measures
//   - delivery: SendRequestWithData of a command-sized request record, with its envelope
//     written into the buffer, the reply read back into a wrapper and its result decoded;
//   - raw: CRPCClientHelper::SendRequest of the same request bytes, written once beforehand,
//     and a reply that is not read.
// The two alternate within every round (and take turns at going first), so that the machine's
// drift affects both alike. The figures at the end are medians over the rounds; the ratio is
// the delivery median over the raw median.
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_Delivery.h"
#include "messaging/VELK_MainMsg.h"

#include "BenchRounds.h"

#include <RequestRecord.h>
#include <TestProcess.h>

#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kRequestId = 0x7001;
constexpr uint32_t kResult = 0x20FF0000;
// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
// Long enough for thousands of calls per measurement.
constexpr double kMinSeconds = 0.3;
constexpr double kWarmUpSeconds = 0.05;
// A simulator that does not serve this long after its start has failed.
constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kStopBound = std::chrono::seconds(5);

// A command request as a client sends it: the envelope with its sender name and a command
// body (context key, tracking ID, command ID, option, a parameters record).
class CommandRequest {
public:
    CommandRequest() {
        VELK_DataHandleWrapper body(0x10005u);
        body.Put(0x207D2u, "c0ffee00-1111-4222-8333-444455556666");
        body.Put(0x207D3u, "0f8fad5b-d9cb-469f-a165-70867728950e");
        body.Put(0x20710u, 0x7001u);
        body.Put(0x20711u, 0u);
        VELK_DataHandleWrapper parameters(0x10040u);
        parameters.Put(0x30001u, VELK_WTEXT("printer-queue-07"));
        parameters.Put(0x30002u, 42u);
        body.Put(parameters);
        velk_test::WriteRequest("5b1f3c8e-2d4a-4e6b-9a0c-7d8e9f0a1b2c", body, m_record);
    }
    const VELK_DataHandleWrapper& Record() const { return m_record; }

private:
    VELK_DataHandleWrapper m_record{velk_client::kRecordRequest};
};

const CommandRequest& Request() {
    static const CommandRequest request;
    return request;
}

void Delivery(benchmark::State& state) {
    for (auto _ : state) {
        VELK_DataHandleWrapper reply;
        if (velk_client::SendRequestWithData(kRequestId, Request().Record(), reply, nullptr) !=
            kResult) {
            state.SkipWithError("delivery failed");
            break;
        }
    }
}

void Raw(benchmark::State& state) {
    CIPCMsgBuffer request(1024, false);
    request << static_cast<int>(kRequestId) << Request().Record().Handle();
    const CComponentID master(VELK_WTEXT("ID_VELK_MASTER"));
    CIPCMsgBuffer reply(1024, false);
    for (auto _ : state) {
        CRPCClientHelper client(master, nullptr);
        client.SendRequest(request, reply);
        if (reply.Empty()) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}

// Prints the usual table, and at the end each round's figures, the medians and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(OutputOptions options, std::map<std::string, std::pair<bool, int>> names,
                  int rounds)
        : ConsoleReporter(options), m_names(std::move(names)),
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
                run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[200];
        out << "\nround   raw IPC us   SendRequestWithData us\n";
        for (int round = 0; round < m_rounds; ++round) {
            std::snprintf(line, sizeof line, "%-7d %10.2f   %10.2f\n", round + 1,
                          m_us[0][static_cast<size_t>(round)], m_us[1][static_cast<size_t>(round)]);
            out << line;
        }
        const double raw = velk_bench::Median(m_us[0]);
        const double delivery = velk_bench::Median(m_us[1]);
        std::snprintf(line, sizeof line,
                      "us per call, median of %d: raw IPC %.2f, SendRequestWithData %.2f\n",
                      m_rounds, raw, delivery);
        out << '\n' << line;
        if (raw > 0) {
            std::snprintf(line, sizeof line,
                          "ratio SendRequestWithData/raw IPC (median of %d): %.3f\n", m_rounds,
                          delivery / raw);
            out << line;
        }
    }

private:
    std::map<std::string, std::pair<bool, int>> m_names; // name -> (delivery?, round)
    int m_rounds;
    std::vector<double> m_us[2]; // [raw, delivery][round]: real time per call
};

// A folder of this run with the simulator's runtime and registry folders, removed at the end.
class RunFolder {
public:
    RunFolder() {
        char dir[] = "/tmp/velk-delivery-bench-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            m_path = dir;
            ::setenv("VELK_RUNTIME_DIR", dir, 1);
            const std::string registry = m_path + "/registry";
            std::filesystem::create_directory(registry);
            ::setenv("VELK_REGISTRY_DIR", registry.c_str(), 1);
        }
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RunFolder folder;
    if (folder.Path().empty()) {
        std::perror("delivery_bench: mkdtemp");
        return 1;
    }
    const std::string ready = folder.Path() + "/ready";
    velk_test::ChildProcess simulator;
    if (!simulator.Start(VELK_MASTER_SIMULATOR, {"--quiet", "--ready-file", ready, "--do",
                                                 "default reply result 0x20FF0000"})) {
        std::fprintf(stderr, "delivery_bench: the simulator could not be started\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!std::filesystem::exists(ready)) {
        if (!simulator.Running() || std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "delivery_bench: the simulator did not serve\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::map<std::string, std::pair<bool, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        const auto add = [&](bool delivery) {
            const std::string name = (delivery ? "SendRequestWithData" : "raw_ipc") + suffix;
            names.emplace(name, std::make_pair(delivery, round));
            benchmark::RegisterBenchmark(name.c_str(), delivery ? &Delivery : &Raw)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(kWarmUpSeconds)
                ->MinTime(kMinSeconds);
        };
        // Who goes first changes from round to round.
        add(round % 2 == 1);
        add(round % 2 == 0);
    }
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular,
                           std::move(names), rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    simulator.Stop(kStopBound);
    return 0;
}
