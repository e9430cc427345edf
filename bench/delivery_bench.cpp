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
// Each round measures them paired (every iteration makes one call of each, timed on its own,
// the two taking turns at going first) and then in two separate runs (taking turns at going
// first from round to round), so that the machine's drift affects both alike. The figures at
// the end are medians over the rounds; a ratio is the delivery median over the raw median. The
// paired ratio is the one to go by on a shared machine: its two sides see the same moments. The
// last line, "summary: ...", gives the medians for a script.
#include "messaging/VELK_DataHandleWrapper.h"
#include "messaging/VELK_Delivery.h"
#include "messaging/VELK_MainMsg.h"

#include "BenchRounds.h"

#include <RequestRecord.h>
#include <SimulatorProcess.h>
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

using Clock = std::chrono::steady_clock;

constexpr int32_t kRequestId = 0x7001;
constexpr uint32_t kResult = 0x20FF0000;
// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
// Long enough for thousands of calls per measurement.
constexpr double kMinSeconds = 0.3;
constexpr double kWarmUpSeconds = 0.05;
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

// Each measurement's calls, made ready once.
struct Calls {
    Calls() { rawRequest << static_cast<int>(kRequestId) << Request().Record().Handle(); }
    // One SendRequestWithData; false when it failed.
    bool Delivery() const {
        VELK_DataHandleWrapper reply;
        return velk_client::SendRequestWithData(kRequestId, Request().Record(), reply, nullptr) ==
               kResult;
    }
    // One bare round trip of the same request bytes; false when it failed.
    bool Raw() {
        CRPCClientHelper client(master, nullptr);
        client.SendRequest(rawRequest, rawReply);
        return !rawReply.Empty();
    }

    CIPCMsgBuffer rawRequest{1024, false};
    CIPCMsgBuffer rawReply{1024, false};
    const CComponentID master{VELK_WTEXT("ID_VELK_MASTER")};
};

void Delivery(benchmark::State& state) {
    Calls calls;
    for (auto _ : state) {
        if (!calls.Delivery()) {
            state.SkipWithError("delivery failed");
            break;
        }
    }
}

void Raw(benchmark::State& state) {
    Calls calls;
    for (auto _ : state) {
        if (!calls.Raw()) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}

// Both calls in every iteration, each timed on its own, taking turns at going first: the two
// see the same moments of the machine, which matters on a shared one more than anything.
void Paired(benchmark::State& state) {
    Calls calls;
    Clock::duration raw{};
    Clock::duration delivery{};
    bool rawFirst = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool doRaw = (k == 0) == rawFirst;
            const auto start = Clock::now();
            const bool done = doRaw ? calls.Raw() : calls.Delivery();
            (doRaw ? raw : delivery) += Clock::now() - start;
            if (!done) {
                state.SkipWithError(doRaw ? "raw round trip failed" : "delivery failed");
                return;
            }
        }
        rawFirst = !rawFirst;
    }
    const auto perCall = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["raw_us"] = perCall(raw);
    state.counters["delivery_us"] = perCall(delivery);
}

enum class Kind { Raw, Delivery, Paired };

// Prints the usual table, and at the end each round's figures, the medians and their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(OutputOptions options, std::map<std::string, std::pair<Kind, int>> names,
                  int rounds)
        : ConsoleReporter(options), m_names(std::move(names)), m_rounds(rounds) {
        for (auto& figures : m_us) {
            figures.resize(static_cast<size_t>(rounds));
        }
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            const auto round = static_cast<size_t>(it->second.second);
            switch (it->second.first) {
            case Kind::Raw:
                m_us[kSeparateRaw][round] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                break;
            case Kind::Delivery:
                m_us[kSeparateDelivery][round] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                break;
            case Kind::Paired:
                m_us[kPairedRaw][round] = Counter(run, "raw_us");
                m_us[kPairedDelivery][round] = Counter(run, "delivery_us");
                break;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[200];
        out << "\n        us per call, paired         us per call, separate runs\n"
               "round   raw IPC  SendRequestWithData  raw IPC  SendRequestWithData\n";
        for (size_t round = 0; round < static_cast<size_t>(m_rounds); ++round) {
            std::snprintf(line, sizeof line, "%-7zu %7.2f  %19.2f  %7.2f  %19.2f\n", round + 1,
                          m_us[kPairedRaw][round], m_us[kPairedDelivery][round],
                          m_us[kSeparateRaw][round], m_us[kSeparateDelivery][round]);
            out << line;
        }
        out << '\n';
        std::vector<std::pair<std::string, double>> figures;
        const auto summary = [&](const char* how, const std::string& key, size_t raw,
                                 size_t delivery) {
            const double rawUs = velk_bench::Median(m_us[raw]);
            const double deliveryUs = velk_bench::Median(m_us[delivery]);
            figures.insert(figures.end(), {{key + "_raw_us", rawUs},
                                           {key + "_delivery_us", deliveryUs},
                                           {key + "_ratio", rawUs > 0 ? deliveryUs / rawUs : 0}});
            std::snprintf(line, sizeof line,
                          "us per call%s, median of %d: raw IPC %.2f, SendRequestWithData %.2f\n",
                          how, m_rounds, rawUs, deliveryUs);
            out << line;
            if (rawUs > 0) {
                std::snprintf(line, sizeof line,
                              "ratio SendRequestWithData/raw IPC%s (median of %d): %.3f\n", how,
                              m_rounds, deliveryUs / rawUs);
                out << line;
            }
        };
        summary("", "paired", kPairedRaw, kPairedDelivery);
        summary(" in separate runs", "separate", kSeparateRaw, kSeparateDelivery);
        out << velk_bench::SummaryLine(figures) << '\n';
    }

private:
    static double Counter(const Run& run, const char* name) {
        const auto it = run.counters.find(name);
        return it != run.counters.end() ? it->second.value : 0;
    }

    static constexpr size_t kPairedRaw = 0;
    static constexpr size_t kPairedDelivery = 1;
    static constexpr size_t kSeparateRaw = 2;
    static constexpr size_t kSeparateDelivery = 3;

    std::map<std::string, std::pair<Kind, int>> m_names; // benchmark name -> kind, round
    int m_rounds;
    std::vector<double> m_us[4]; // [figure][round]: real time per call
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    velk_bench::RunFolder folder("velk-delivery-bench");
    if (folder.Path().empty()) {
        std::perror("delivery_bench: mkdtemp");
        return 1;
    }
    const std::string ready = folder.Path() + "/ready";
    velk_test::ChildProcess simulator;
    const std::string error =
        velk_test::StartSimulator(simulator, velk_bench::SimulatorPath(),
                                  {"--quiet", "--do", "default reply result 0x20FF0000"}, ready);
    if (!error.empty()) {
        std::fprintf(stderr, "delivery_bench: %s\n", error.c_str());
        return 1;
    }

    std::map<std::string, std::pair<Kind, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        const auto add = [&](const char* base, Kind kind, void (*fn)(benchmark::State&)) {
            const std::string name = base + suffix;
            names.emplace(name, std::make_pair(kind, round));
            benchmark::RegisterBenchmark(name.c_str(), fn)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(kWarmUpSeconds)
                ->MinTime(kMinSeconds);
        };
        add("paired", Kind::Paired, &Paired);
        // Who goes first changes from round to round.
        const bool rawFirst = round % 2 == 0;
        add(rawFirst ? "raw_ipc" : "SendRequestWithData", rawFirst ? Kind::Raw : Kind::Delivery,
            rawFirst ? &Raw : &Delivery);
        add(rawFirst ? "SendRequestWithData" : "raw_ipc", rawFirst ? Kind::Delivery : Kind::Raw,
            rawFirst ? &Delivery : &Raw);
    }
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular,
                           std::move(names), rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    simulator.Stop(kStopBound);
    return 0;
}
