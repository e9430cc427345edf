// What a host sees of command results: how many results per second reach its command callback
// when the master sends them from 8 threads at once, against the raw ping-pong throughput of
// 8 threads over Unix sockets, measured in one run.
//
//   cmake --preset release && cmake --build --preset release -j 4 --target results_bench
//   build/release/bin/results_bench                 # 9 rounds
//   build/release/bin/results_bench --rounds=15     # more rounds, steadier medians
//
// Each round measures, in batches of kBatch messages:
//   - results: the master simulator, a process of its own with 8 delivery threads, sends the
//     batch as command results of one tracked command to the client library's callback
//     endpoint in this process (its default server threads); a batch ends when the callback
//     has run for every result. Each result is the master's message, the library's decoding,
//     the lookup of the tracking entry, the callback, and the reply the master reads back;
//   - raw: 8 threads, each on its own Unix socket to an echo process, send a request of the
//     same size as a result message and read a reply of the same size as the library's reply,
//     kBatch / 8 times each.
// The two alternate within every round (and take turns at going first). The figures at the
// end are medians over the rounds; the ratio is the results' throughput over the raw one; the
// last line, "summary: ...", gives them for a script.
#include "BenchCallbacks.h"
#include "BenchSocket.h"

#include <SimulatorControl.h>
#include <SimulatorProcess.h>
#include <TestProcess.h>

#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
constexpr int kLanes = 8;    // delivery threads of the simulator; raw ping-pong threads
constexpr int kBatch = 1024; // messages per benchmark iteration
constexpr uint32_t kCommandId = 0x3200;
constexpr double kMinSeconds = 0.4;
constexpr double kWarmUpSeconds = 0.05;
constexpr auto kStopBound = std::chrono::seconds(5);
// A batch that has not arrived by then has lost results: the run reports an error.
constexpr auto kBatchBound = std::chrono::seconds(30);
constexpr char kTrackingId[] = "6f1c2b9a-0d3e-4f5a-8b7c-1e2d3c4b5a69";

// Each round's figures, the medians and the ratio of the two throughputs.
void Summarise(std::ostream& out, const std::vector<double>& rawUs,
               const std::vector<double>& resultsUs) {
    char line[200];
    out << "\nround   raw socket us   results to callbacks us   (per message)\n";
    for (size_t round = 0; round < rawUs.size(); ++round) {
        std::snprintf(line, sizeof line, "%-7zu %13.2f   %23.2f\n", round + 1, rawUs[round],
                      resultsUs[round]);
        out << line;
    }
    const int rounds = static_cast<int>(rawUs.size());
    const double raw = velk_bench::Median(rawUs);
    const double results = velk_bench::Median(resultsUs);
    std::snprintf(line, sizeof line,
                  "messages/s, median of %d: raw socket %.0f, results to callbacks %.0f\n", rounds,
                  raw > 0 ? 1e6 / raw : 0, results > 0 ? 1e6 / results : 0);
    out << '\n' << line;
    if (raw > 0 && results > 0) {
        std::snprintf(line, sizeof line,
                      "ratio results-to-callbacks/raw socket, 8 threads (median of %d): %.3f\n",
                      rounds, raw / results);
        out << line;
    }
    out << velk_bench::SummaryLine(
               {{"raw_msgs_s", raw > 0 ? 1e6 / raw : 0},
                {"results_msgs_s", results > 0 ? 1e6 / results : 0},
                {"results_raw_ratio", raw > 0 && results > 0 ? raw / results : 0}})
        << '\n';
}

// ---- results ----------------------------------------------------------------------------

velk_bench::CallbackBatches g_batches;

uint32_t OnResult(const char*, CommandResult* result, CommandResult* reply) {
    reply->iResultCode = result->iResultCode;
    g_batches.Arrived();
    return 0;
}

std::string g_endpoint; // the library's callback endpoint

void Results(benchmark::State& state) {
    const std::string line = "deliver result " + g_endpoint + " " + kTrackingId + " count " +
                             std::to_string(kBatch) + " report 0";
    const char* error = nullptr;
    for (auto _ : state) {
        if (!g_batches.Run(
                kBatch, [&] { return velk_test::SimulatorControl(line); }, kBatchBound, &error)) {
            state.SkipWithError(error);
            break;
        }
    }
}

// ---- raw ping-pong ----------------------------------------------------------------------

size_t g_requestBytes = 0; // a result message as the simulator frames it
size_t g_replyBytes = 0;   // the library's reply as the server frames it

using velk_bench::ReadAll;
using velk_bench::WriteAll;

// The echo process: one thread per socket answers each request with a reply, until the
// socket closes.
[[noreturn]] void Echo(const std::vector<int>& fds) {
    std::vector<std::thread> threads;
    for (int fd : fds) {
        threads.emplace_back([fd] {
            std::vector<uint8_t> request(g_requestBytes), reply(g_replyBytes, 0x5A);
            while (ReadAll(fd, request.data(), request.size()) &&
                   WriteAll(fd, reply.data(), reply.size())) {
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ::_exit(0);
}

// 8 threads that each run `perLane` round trips on their own socket when a batch starts.
class RawLanes {
public:
    explicit RawLanes(std::vector<int> fds) : m_fds(std::move(fds)) {
        for (int fd : m_fds) {
            m_threads.emplace_back([this, fd] { Lane(fd); });
        }
    }
    ~RawLanes() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        for (int fd : m_fds) {
            ::close(fd);
        }
    }
    // Runs one batch; false when a round trip failed.
    bool Batch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_generation;
        m_done = 0;
        m_wake.notify_all();
        m_finished.wait(lock, [&] { return m_done == static_cast<int>(m_fds.size()); });
        return !m_failed;
    }

private:
    void Lane(int fd) {
        std::vector<uint8_t> request(g_requestBytes, 0xA5), reply(g_replyBytes);
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
                if (m_stopping) {
                    return;
                }
                seen = m_generation;
            }
            bool ok = true;
            for (int i = 0; i < kBatch / kLanes && ok; ++i) {
                ok = WriteAll(fd, request.data(), request.size()) &&
                     ReadAll(fd, reply.data(), reply.size());
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failed |= !ok;
            ++m_done;
            m_finished.notify_all();
        }
    }

    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_finished;
    uint64_t m_generation = 0; // guarded by m_mutex
    int m_done = 0;            // guarded by m_mutex
    bool m_failed = false;     // guarded by m_mutex
    bool m_stopping = false;   // guarded by m_mutex
};

RawLanes* g_lanes = nullptr;

void Raw(benchmark::State& state) {
    for (auto _ : state) {
        if (!g_lanes->Batch()) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}

// The sizes on the wire, with the 4-byte frame length: a result message and its reply.
void MeasureFrames() {
    VELK_DataHandle result{};
    VELK_Msg_CreateDataHandle(0x1000B, &result);
    VELK_Msg_PutString(result, 0x207D3, kTrackingId, sizeof kTrackingId - 1);
    VELK_Msg_PutInt32(result, 0x20708, 0x20FF0000);
    VELK_Msg_PutInt32(result, 0x20709, 0);
    CIPCMsgBuffer request(1024, false);
    request << 0x2008 << result;
    VELK_Msg_DestroyDataHandle(&result);
    VELK_DataHandle answer{};
    VELK_Msg_CreateDataHandle(0x1000B, &answer);
    VELK_Msg_PutString(answer, 0x207D3, "", 0);
    VELK_Msg_PutInt32(answer, 0x20708, 0x20FF0000);
    VELK_Msg_PutInt32(answer, 0x20709, 0);
    CIPCMsgBuffer reply(1024, false);
    reply << 202 << answer;
    VELK_Msg_DestroyDataHandle(&answer);
    g_requestBytes = 4 + request.Size();
    g_replyBytes = 4 + reply.Size();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    MeasureFrames();
    // The echo process first, while this process has no other thread.
    std::vector<int> ours, theirs;
    for (int i = 0; i < kLanes; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            std::perror("results_bench: socketpair");
            return 1;
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    const pid_t echo = ::fork();
    if (echo < 0) {
        std::perror("results_bench: fork");
        return 1;
    }
    if (echo == 0) {
        for (int fd : ours) {
            ::close(fd);
        }
        Echo(theirs);
    }
    for (int fd : theirs) {
        ::close(fd);
    }

    velk_bench::RunFolder folder("velk-results-bench");
    velk_test::ChildProcess simulator;
    if (!velk_bench::StartDeliveringSimulator("results_bench", folder, kLanes, simulator)) {
        return 1;
    }

    // The host as hosts start it (the callback server's default threads), one tracked command.
    if (VELK_CLI_Init(nullptr, 0) != VELK_RESULT_OK) {
        std::fprintf(stderr, "results_bench: the client library did not start\n");
        return 1;
    }
    CommandRecord command{};
    std::strcpy(command.context.registration.clientSessionKey, "bench-session");
    command.uiCommandID = kCommandId;
    std::memcpy(command.szTrackingID, kTrackingId, sizeof kTrackingId);
    CommandResult immediate{};
    if (VELK_CLI_ExecuteCommand(&command, &OnResult, &immediate) != VELK_RESULT_OK) {
        std::fprintf(stderr, "results_bench: the tracked command was not accepted\n");
        return 1;
    }
    VELK_CLI_DestroyDataHandle(&immediate.pReport);
    g_endpoint = velk_bench::CallbackEndpoint(folder.Path());
    if (g_endpoint.empty()) {
        std::fprintf(stderr, "results_bench: the library's callback endpoint is missing\n");
        return 1;
    }
    RawLanes lanes(ours);
    g_lanes = &lanes;

    auto names = velk_bench::RegisterRounds(rounds, "raw_socket", &Raw, "results_to_callbacks",
                                            &Results, kMinSeconds, kWarmUpSeconds);
    velk_bench::PairReporter reporter(std::move(names), rounds, kBatch, &Summarise);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    g_lanes = nullptr;
    VELK_CLI_ClientWaitEnding("bench-session");
    VELK_CLI_UnInit();
    simulator.Stop(kStopBound);
    return 0;
}
