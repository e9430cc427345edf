// What a caller of the RPC library sees, against the bare transport, measured in one run.
//
//   cmake --preset release && cmake --build --preset release -j 6 --target rpc_bench
//   build/release/bin/rpc_bench                 # 9 rounds, about a minute
//   build/release/bin/rpc_bench --rounds=15     # more rounds, steadier medians
//
// Every server runs in its own process, started from this binary (--serve-rpc / --serve-raw):
//   - single call: one request and reply through a fresh CRPCClientHelper per call, against
//     a raw ping-pong of the same bytes over one persistent Unix socket to an echo server; the
//     wall time per call, and the CPU time per call of the client and the server processes
//     together, steadier than the wall time on a busy machine;
//   - in-process single call (labelled "inproc"): the same pair with both servers in this
//     process, which leaves out the cost of waking another process;
//   - throughput: 8 client threads calling in a loop, each through fresh helpers, against 8
//     raw ping-pong threads on 8 persistent connections; RPC servers with 4, 8 and 16 workers.
//
// Raw and RPC alternate within every round, so that the machine's drift during the run affects
// both alike. The figures at the end are medians over the rounds, and every ratio is the RPC
// median over the raw median. The last line, "summary: ...", gives the medians for a script.
#include "BenchPlatform.h"
#include "BenchRounds.h"
#include "BenchSocket.h"
#include "VELK_IPC.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using velk_bench::ConnectRaw;
using velk_bench::ListenRaw;
using velk_bench::SignalReady;
using velk_bench::UniqueFd;
using velk_bench::WaitForParent;

constexpr int kMsgId = 0x1001;

// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
// Client threads of the throughput measurements.
constexpr int kClientThreads = 8;
// Worker counts of the RPC servers; more workers must never come out slower than fewer.
constexpr unsigned kWorkerCounts[] = {4, 8, 16};
// How long each measurement runs: long enough for tens of thousands of calls, short enough
// that the default run stays around a minute.
constexpr double kLatencyMinSeconds = 0.25;
constexpr double kThroughputMinSeconds = 0.4;
constexpr double kWarmUpSeconds = 0.05;
// What the CPU time of a small call may come to against the raw ping-pong's; printed beside
// the ratio for the reader, not checked.
constexpr double kCpuRatioGoal = 1.3;
// Largest frame the raw echo server and client accept; the payloads are a few hundred bytes.
constexpr uint32_t kMaxRawFrameBytes = 64 * 1024;
// The first receive of a frame takes up to this much at once, so one call usually brings it.
constexpr size_t kFirstReceiveBytes = 4096;

// --- payloads ---------------------------------------------------------------------------

// A command-sized record: ten values of the kinds a command carries, one nested.
VELK_DataHandle MakeRecord(uint32_t nameId, int32_t marker) {
    VELK_DataHandle record{};
    VELK_Msg_CreateDataHandle(nameId, &record);
    VELK_Msg_PutUInt32(record, 0x01, 0x00010002u);
    VELK_Msg_PutInt32(record, 0x02, marker);
    VELK_Msg_PutUInt32(record, 0x03, 42);
    const char narrow[] = "printer-queue-07";
    VELK_Msg_PutString(record, 0x04, narrow, sizeof narrow - 1);
    const VELK_WCHAR wide[] = VELK_WTEXT("0f8fad5b-d9cb-469f-a165-70867728950e");
    VELK_Msg_PutWString(record, 0x05, wide, 36);
    const VELK_WCHAR user[] = VELK_WTEXT("operator");
    VELK_Msg_PutWString(record, 0x06, user, 8);
    const uint8_t blob[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    VELK_Msg_PutBinary(record, 0x07, blob, sizeof blob);
    VELK_Msg_PutInt32(record, 0x08, -1);
    VELK_DataHandle child{};
    VELK_Msg_CreateDataHandle(0x09, &child);
    VELK_Msg_PutUInt32(child, 0x0a, 7);
    VELK_Msg_PutData(record, child);
    VELK_Msg_DestroyDataHandle(&child);
    return record;
}

std::vector<uint8_t> Framed(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> out(4 + size);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::memcpy(out.data() + 4, bytes, size);
    return out;
}

// The request an RPC client sends (message ID and record), the record its handler answers
// with, and the same bytes framed as the raw ping-pong sends them.
struct Payloads {
    Payloads() {
        VELK_DataHandle requestRecord = MakeRecord(0x100, 1);
        request << kMsgId << requestRecord;
        VELK_Msg_DestroyDataHandle(&requestRecord);
        replyRecord = MakeRecord(0x200, 2);
        CIPCMsgBuffer reply;
        reply << replyRecord;
        requestFrame = Framed(request.Data(), request.Size());
        replyFrame = Framed(reply.Data(), reply.Size());
    }
    ~Payloads() { VELK_Msg_DestroyDataHandle(&replyRecord); }
    Payloads(const Payloads&) = delete;
    Payloads& operator=(const Payloads&) = delete;

    CIPCMsgBuffer request;
    VELK_DataHandle replyRecord{};
    std::vector<uint8_t> requestFrame;
    std::vector<uint8_t> replyFrame;
    size_t ReplyBodySize() const { return replyFrame.size() - 4; }
};

const Payloads& Data() {
    static const Payloads payloads;
    return payloads;
}

// --- raw socket I/O ---------------------------------------------------------------------

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Receives one length-prefixed frame (header included) into `frame`, usually in one call.
// Both ends of a ping-pong wait for the answer before they send again, so a receive never
// takes bytes of a following frame.
bool ReceiveFrame(int fd, std::vector<uint8_t>& frame) {
    frame.resize(kFirstReceiveBytes);
    size_t got = 0;
    size_t need = 4;
    bool sized = false;
    while (got < need) {
        const ssize_t n = ::recv(fd, frame.data() + got, frame.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
        if (!sized && got >= 4) {
            const uint32_t size =
                frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
            if (size > kMaxRawFrameBytes) {
                return false;
            }
            need = 4 + size;
            sized = true;
            if (frame.size() < need) {
                frame.resize(need);
            }
        }
    }
    frame.resize(got);
    return true;
}

// One raw round trip on a connection to an echo server; false when it failed or the reply
// was not the expected one.
bool RawRoundTrip(int fd, std::vector<uint8_t>& frame) {
    return SendAll(fd, Data().requestFrame) && ReceiveFrame(fd, frame) &&
           frame.size() == Data().replyFrame.size();
}

// --- server processes (this binary started with --serve-rpc or --serve-raw) -------------

velk::ipc::WString Wide(const std::string& ascii) {
    return velk::ipc::WString(ascii.begin(), ascii.end());
}

class ReplyHandler : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{kMsgId};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) override {
        reply << Data().replyRecord;
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

int ServeRpc(const std::string& name, unsigned workers) {
    try {
        ReplyHandler handler;
        CRPCServerHelper server(CComponentID(Wide(name).c_str()), workers,
                                CRPCServerParameter(VELK_WTEXT("local")));
        server.RegisterHandler(handler);
        Data();
        SignalReady();
        WaitForParent();
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "rpc_bench server %s: set-up failed, code %u\n", name.c_str(),
                     e.GetCode());
        return 1;
    }
    return 0;
}

// The echo server's connections, one thread each: a blocking thread per client is the
// fastest a server can answer one client at a time, which makes it the baseline.
class EchoConnections {
public:
    EchoConnections() = default;
    EchoConnections(const EchoConnections&) = delete;
    EchoConnections& operator=(const EchoConnections&) = delete;
    ~EchoConnections() { StopAll(); }

    void Start(UniqueFd fd) {
        std::list<Connection> finished; // joined outside the lock
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_live.begin(); it != m_live.end();) {
                auto next = std::next(it);
                if (it->done) {
                    finished.splice(finished.end(), m_live, it);
                }
                it = next;
            }
            Connection& connection = m_live.emplace_back();
            connection.fd = std::move(fd);
            connection.thread = std::thread([this, &connection] { Echo(connection); });
        }
        Join(finished);
    }

    void StopAll() {
        std::list<Connection> all;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Connection& connection : m_live) {
                ::shutdown(connection.fd.Get(), SHUT_RDWR);
            }
            all.splice(all.end(), m_live);
        }
        Join(all);
    }

private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
        bool done = false; // m_mutex
    };

    void Echo(Connection& connection) {
        std::vector<uint8_t> frame;
        while (ReceiveFrame(connection.fd.Get(), frame) &&
               SendAll(connection.fd.Get(), Data().replyFrame)) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        connection.done = true;
    }

    static void Join(std::list<Connection>& connections) {
        for (Connection& connection : connections) {
            connection.thread.join();
        }
    }

    std::mutex m_mutex;
    std::list<Connection> m_live; // m_mutex; list: each thread holds a reference to its entry
};

int ServeRaw(const std::string& path) {
    const UniqueFd listener = ListenRaw(path, "rpc_bench raw server");
    if (!listener.Valid()) {
        return 1;
    }
    EchoConnections connections;
    Data();
    SignalReady();
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break; // the parent closed our standard input
        }
        if ((fds[0].revents & POLLIN) != 0) {
            UniqueFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Valid()) {
                connections.Start(std::move(client));
            }
        }
    }
    connections.StopAll();
    ::unlink(path.c_str());
    return 0;
}

// The CPU time per call of this process and of a server process over a stretch of calls: the
// wall time of a small call swings with the machine's wake-ups, its CPU time much less.
// `server` is null when there is no server process to measure.
class CpuPerCall {
public:
    explicit CpuPerCall(const velk_bench::ServerProcess* server)
        : m_server(server), m_clientStart(velk_bench::OwnCpuSeconds()),
          m_serverStart(ServerCpuSeconds()) {}

    double ClientUs(double calls) const {
        return (velk_bench::OwnCpuSeconds() - m_clientStart) * 1e6 / calls;
    }
    double ServerUs(double calls) const {
        return (ServerCpuSeconds() - m_serverStart) * 1e6 / calls;
    }

private:
    double ServerCpuSeconds() const { return m_server != nullptr ? m_server->CpuSeconds() : 0; }

    const velk_bench::ServerProcess* m_server;
    double m_clientStart;
    double m_serverStart;
};

// --- measurements -----------------------------------------------------------------------

// Per-call round trips of a latency measurement. The machine's noise comes in bursts that
// move the mean a lot; the median of single calls shows the typical cost next to it.
class Samples {
public:
    Samples(const benchmark::State& state, bool enabled) : m_enabled(enabled) {
        if (enabled) {
            m_us.reserve(static_cast<size_t>(state.max_iterations));
        }
    }
    void Start() {
        if (m_enabled) {
            m_start = std::chrono::steady_clock::now();
        }
    }
    void Stop() {
        if (m_enabled) {
            m_us.push_back(
                std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - m_start)
                    .count());
        }
    }
    void Report(benchmark::State& state) {
        if (m_us.empty()) {
            return;
        }
        auto middle = m_us.begin() + static_cast<std::ptrdiff_t>(m_us.size() / 2);
        std::nth_element(m_us.begin(), middle, m_us.end());
        state.counters["median_us"] = *middle;
    }

private:
    bool m_enabled;
    std::vector<float> m_us;
    std::chrono::steady_clock::time_point m_start;
};

void CountBytes(benchmark::State& state) {
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations()) *
        static_cast<int64_t>(Data().requestFrame.size() + Data().replyFrame.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Counts the CPU time per call of this process and of the server process `server` (null: none,
// in the threaded and in-process cases) into the state's counters.
class CpuCounters {
public:
    explicit CpuCounters(const velk_bench::ServerProcess* server)
        : m_server(server), m_cpu(server) {}
    void Report(benchmark::State& state) const {
        if (m_server == nullptr || state.iterations() == 0) {
            return;
        }
        const auto calls = static_cast<double>(state.iterations());
        state.counters["cli_cpu_us"] = m_cpu.ClientUs(calls);
        state.counters["srv_cpu_us"] = m_cpu.ServerUs(calls);
    }

private:
    const velk_bench::ServerProcess* m_server;
    CpuPerCall m_cpu;
};

// Raw ping-pong over one connection to the echo server process at `path`, which is `server`
// when its CPU time is measured.
void RawCalls(benchmark::State& state, const std::string& path, bool sampled,
              const velk_bench::ServerProcess* server) {
    UniqueFd fd = ConnectRaw(path);
    if (!fd.Valid()) {
        state.SkipWithError("cannot connect to the raw echo server");
        return;
    }
    std::vector<uint8_t> frame;
    Samples samples(state, sampled);
    const CpuCounters cpu(server);
    for (auto _ : state) {
        samples.Start();
        if (!RawRoundTrip(fd.Get(), frame)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.Stop();
    }
    cpu.Report(state);
    samples.Report(state);
    CountBytes(state);
}

// Calls through a fresh CRPCClientHelper each, as every delivery makes one; `server` as for
// RawCalls.
void RpcCalls(benchmark::State& state, const CComponentID& target, bool sampled,
              const velk_bench::ServerProcess* server) {
    // A buffer belongs to one thread at a time: every client thread sends its own copy.
    CIPCMsgBuffer request;
    request.Assign(Data().request.Data(), Data().request.Size());
    CIPCMsgBuffer reply;
    const size_t expected = Data().ReplyBodySize();
    Samples samples(state, sampled);
    const CpuCounters cpu(server);
    for (auto _ : state) {
        samples.Start();
        CRPCClientHelper helper(target, nullptr);
        helper.SendRequest(request, reply);
        if (reply.Size() != expected) {
            state.SkipWithError("rpc round trip failed");
            break;
        }
        samples.Stop();
    }
    cpu.Report(state);
    samples.Report(state);
    CountBytes(state);
}

// Raw ping-pong with the echo server a thread of this process, over a socket pair.
void InprocRawCalls(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd client(pair[0]);
    UniqueFd server(pair[1]);
    std::thread echo([fd = server.Get()] {
        std::vector<uint8_t> frame;
        while (ReceiveFrame(fd, frame) && SendAll(fd, Data().replyFrame)) {
        }
    });
    std::vector<uint8_t> frame;
    Samples samples(state, true);
    for (auto _ : state) {
        samples.Start();
        if (!RawRoundTrip(client.Get(), frame)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.Stop();
    }
    samples.Report(state);
    ::shutdown(client.Get(), SHUT_RDWR);
    echo.join();
    CountBytes(state);
}

// --- what is measured, and the summary --------------------------------------------------

enum class Case {
    SingleRaw,
    SingleRpc,
    InprocRaw,
    InprocRpc,
    ThreadsRaw,
    ThreadsRpc4,
    ThreadsRpc8,
    ThreadsRpc16,
};
constexpr size_t kCaseCount = 8;

Case ThreadsRpcCase(unsigned workers) {
    return workers == 4 ? Case::ThreadsRpc4 : workers == 8 ? Case::ThreadsRpc8 : Case::ThreadsRpc16;
}

struct Figure {
    double meanUs = 0;      // wall time per call (for the threaded cases: per call of all)
    double medianUs = 0;    // median single call (latency cases only)
    double callsPerSec = 0; // all threads together
    double clientCpuUs = 0; // this process's CPU time per call (single-call cases only)
    double serverCpuUs = 0; // the server process's CPU time per call (likewise)
    double cpuUs = 0;       // both together
};

// Prints the usual table, collects every case's figure per round and ends on the medians
// and their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(OutputOptions options, std::map<std::string, std::pair<Case, int>> names,
                  int rounds)
        : ConsoleReporter(options), m_names(std::move(names)), m_rounds(rounds) {
        for (auto& perCase : m_figures) {
            perCase.resize(static_cast<size_t>(rounds));
        }
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            Figure& figure = m_figures[static_cast<size_t>(it->second.first)]
                                      [static_cast<size_t>(it->second.second)];
            figure.meanUs = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
            figure.medianUs = Counter(run, "median_us");
            figure.callsPerSec = Counter(run, "items_per_second");
            figure.clientCpuUs = Counter(run, "cli_cpu_us");
            figure.serverCpuUs = Counter(run, "srv_cpu_us");
            figure.cpuUs = figure.clientCpuUs + figure.serverCpuUs;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[256];
        auto print = [&](const char* format, auto... values) {
            std::snprintf(line, sizeof line, format, values...);
            out << line << '\n';
        };
        out << '\n';
        print("payload: request %zu bytes, reply %zu bytes (each with its 4-byte length)",
              Data().requestFrame.size(), Data().replyFrame.size());
        print("%-6s %28s %28s %38s", "round", "single call us raw / rpc", "inproc us raw / rpc",
              "8 threads kcalls/s raw / rpc w4 w8 w16");
        for (int round = 0; round < m_rounds; ++round) {
            auto at = [&](Case c) { return m_figures[static_cast<size_t>(c)][round]; };
            print("%-6d %13.2f / %-12.2f %13.2f / %-12.2f %12.1f / %7.1f %7.1f %7.1f", round + 1,
                  at(Case::SingleRaw).meanUs, at(Case::SingleRpc).meanUs,
                  at(Case::InprocRaw).meanUs, at(Case::InprocRpc).meanUs,
                  at(Case::ThreadsRaw).callsPerSec / 1e3, at(Case::ThreadsRpc4).callsPerSec / 1e3,
                  at(Case::ThreadsRpc8).callsPerSec / 1e3,
                  at(Case::ThreadsRpc16).callsPerSec / 1e3);
        }
        out << '\n';

        const int n = m_rounds;
        std::vector<std::pair<std::string, double>> summary;
        auto latency = [&](const char* label, const std::string& key, Case raw, Case rpc) {
            const double rawMean = MedianOf(raw, &Figure::meanUs);
            const double rpcMean = MedianOf(rpc, &Figure::meanUs);
            const double rawMedian = MedianOf(raw, &Figure::medianUs);
            const double rpcMedian = MedianOf(rpc, &Figure::medianUs);
            summary.insert(summary.end(), {{key + "_raw_us", rawMean},
                                           {key + "_rpc_us", rpcMean},
                                           {key + "_ratio", rawMean > 0 ? rpcMean / rawMean : 0}});
            if (rawMean <= 0 || rpcMean <= 0) {
                return;
            }
            print("%s us per call, median of %d: raw %.2f, rpc %.2f (per-call medians: raw "
                  "%.2f, rpc %.2f)",
                  label, n, rawMean, rpcMean, rawMedian, rpcMedian);
            print("ratio %s rpc/raw (median of %d): %.2f", label, n, rpcMean / rawMean);
            if (rawMedian > 0 && rpcMedian > 0) {
                print("ratio %s rpc/raw of per-call medians (median of %d): %.2f", label, n,
                      rpcMedian / rawMedian);
            }
        };
        latency("single-call", "single", Case::SingleRaw, Case::SingleRpc);

        // Client and server process together, each the median over the rounds.
        const double rawCpu = MedianOf(Case::SingleRaw, &Figure::cpuUs);
        const double rpcCpu = MedianOf(Case::SingleRpc, &Figure::cpuUs);
        summary.insert(summary.end(), {{"single_raw_cpu_us", rawCpu},
                                       {"single_rpc_cpu_us", rpcCpu},
                                       {"single_cpu_ratio", rawCpu > 0 ? rpcCpu / rawCpu : 0}});
        if (rawCpu > 0 && rpcCpu > 0) {
            print("single-call cpu us per call (client + server processes), median of %d: raw "
                  "%.2f (%.2f + %.2f), rpc %.2f (%.2f + %.2f)",
                  n, rawCpu, MedianOf(Case::SingleRaw, &Figure::clientCpuUs),
                  MedianOf(Case::SingleRaw, &Figure::serverCpuUs), rpcCpu,
                  MedianOf(Case::SingleRpc, &Figure::clientCpuUs),
                  MedianOf(Case::SingleRpc, &Figure::serverCpuUs));
            print("ratio single-call cpu rpc/raw (median of %d): %.2f (goal %.1f)", n,
                  rpcCpu / rawCpu, kCpuRatioGoal);
        }
        latency("inproc single-call", "inproc", Case::InprocRaw, Case::InprocRpc);

        const double raw = MedianOf(Case::ThreadsRaw, &Figure::callsPerSec);
        summary.emplace_back("threads8_raw_calls_s", raw);
        if (raw > 0) {
            print("%d-thread throughput calls/s, median of %d: raw %.0f", kClientThreads, n, raw);
        }
        double fewer = 0;
        unsigned fewerWorkers = 0;
        for (unsigned workers : kWorkerCounts) {
            const double rpc = MedianOf(ThreadsRpcCase(workers), &Figure::callsPerSec);
            summary.emplace_back("threads8_rpc_w" + std::to_string(workers) + "_calls_s", rpc);
            if (raw <= 0 || rpc <= 0) {
                continue;
            }
            print("%d-thread throughput calls/s, median of %d: rpc %u workers %.0f", kClientThreads,
                  n, workers, rpc);
            print("ratio %d-thread throughput rpc(%u workers)/raw (median of %d): %.2f",
                  kClientThreads, workers, n, rpc / raw);
            if (fewer > 0) {
                print("ratio %d-thread throughput rpc %u/%u workers (median of %d): %.2f",
                      kClientThreads, workers, fewerWorkers, n, rpc / fewer);
            }
            fewer = rpc;
            fewerWorkers = workers;
        }
        out << velk_bench::SummaryLine(summary) << '\n';
    }

private:
    static double Counter(const Run& run, const char* name) {
        auto it = run.counters.find(name);
        return it != run.counters.end() ? it->second.value : 0;
    }
    double MedianOf(Case c, double Figure::*field) const {
        std::vector<double> values;
        for (const Figure& figure : m_figures[static_cast<size_t>(c)]) {
            if (figure.*field > 0) {
                values.push_back(figure.*field);
            }
        }
        return velk_bench::Median(values);
    }

    std::map<std::string, std::pair<Case, int>> m_names; // benchmark name -> case, round
    int m_rounds;
    std::vector<Figure> m_figures[kCaseCount]; // [case][round]
};

// A private runtime directory for this run's endpoints, removed at the end (the servers
// remove their sockets first).
class RuntimeDir {
public:
    RuntimeDir() {
        char dir[] = "/tmp/velk-rpc-bench-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            m_path = dir;
            ::setenv("VELK_RUNTIME_DIR", dir, 1);
        }
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    ~RuntimeDir() {
        if (!m_path.empty()) {
            ::rmdir(m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::string RpcEndpoint(unsigned workers) {
    return "rpc_bench_w" + std::to_string(workers);
}

int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RuntimeDir runtimeDir;
    if (runtimeDir.Path().empty()) {
        std::perror("rpc_bench: mkdtemp");
        return 1;
    }
    Data(); // built before any server starts, so that every process encodes the same bytes

    // Server processes first, while this process has no threads to fork with.
    const std::string rawPath = runtimeDir.Path() + "/raw-echo.sock";
    velk_bench::ServerProcess rawServer;
    std::list<velk_bench::ServerProcess> rpcServers;
    if (!rawServer.Start({"--serve-raw", rawPath})) {
        std::fprintf(stderr, "rpc_bench: the raw echo server did not start\n");
        return 1;
    }
    for (unsigned workers : kWorkerCounts) {
        if (!rpcServers.emplace_back().Start(
                {"--serve-rpc", RpcEndpoint(workers), std::to_string(workers)})) {
            std::fprintf(stderr, "rpc_bench: the RPC server with %u workers did not start\n",
                         workers);
            return 1;
        }
    }
    std::map<unsigned, CComponentID> targets;
    const velk_bench::ServerProcess* singleServer = nullptr;
    auto server = rpcServers.begin();
    for (unsigned workers : kWorkerCounts) {
        targets.try_emplace(workers, Wide(RpcEndpoint(workers)).c_str());
        if (workers == velk::ipc::kDefaultServerThreads) {
            singleServer = &*server;
        }
        ++server;
    }
    // The single call goes to the server with the default worker count.
    const CComponentID& singleTarget = targets.at(velk::ipc::kDefaultServerThreads);

    const CComponentID inprocTarget(VELK_WTEXT("rpc_bench_inproc"));
    ReplyHandler inprocHandler;
    CRPCServerHelper inprocServer(inprocTarget, 0, CRPCServerParameter(VELK_WTEXT("local")));
    inprocServer.RegisterHandler(inprocHandler);

    std::map<std::string, std::pair<Case, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        auto add = [&](const char* base, Case c, auto&& fn) {
            const std::string name = base + suffix;
            names.emplace(name, std::make_pair(c, round));
            return benchmark::RegisterBenchmark(name.c_str(), fn)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(kWarmUpSeconds);
        };
        add("single/raw", Case::SingleRaw, [&](benchmark::State& s) {
            RawCalls(s, rawPath, true, &rawServer);
        })->MinTime(kLatencyMinSeconds);
        add("single/rpc_fresh_helper", Case::SingleRpc, [&](benchmark::State& s) {
            RpcCalls(s, singleTarget, true, singleServer);
        })->MinTime(kLatencyMinSeconds);
        add("inproc/raw", Case::InprocRaw, &InprocRawCalls)->MinTime(kLatencyMinSeconds);
        add("inproc/rpc_fresh_helper", Case::InprocRpc, [&](benchmark::State& s) {
            RpcCalls(s, inprocTarget, true, nullptr);
        })->MinTime(kLatencyMinSeconds);
        add("threads8/raw", Case::ThreadsRaw,
            [&](benchmark::State& s) { RawCalls(s, rawPath, false, nullptr); })
            ->MinTime(kThroughputMinSeconds)
            ->Threads(kClientThreads);
        // The worker counts take turns at following the raw pass.
        const size_t workerCases = std::size(kWorkerCounts);
        for (size_t k = 0; k < workerCases; ++k) {
            const unsigned workers = kWorkerCounts[(k + static_cast<size_t>(round)) % workerCases];
            const std::string base = "threads8/rpc_workers:" + std::to_string(workers);
            const CComponentID& target = targets.at(workers);
            add(base.c_str(), ThreadsRpcCase(workers),
                [&target](benchmark::State& s) { RpcCalls(s, target, false, nullptr); })
                ->MinTime(kThroughputMinSeconds)
                ->Threads(kClientThreads);
        }
    }

    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular,
                           std::move(names), rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    inprocServer.UnRegisterHandler(inprocHandler);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve-rpc") == 0) {
        return ServeRpc(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-raw") == 0) {
        return ServeRaw(argv[2]);
    }
    return RunBenchmarks(argc, argv);
}
