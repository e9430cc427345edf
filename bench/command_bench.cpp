// The round trip of VELK_CLI_ExecuteCommand through the master simulator, a process of its
// own, against a raw ping-pong of the same bytes over one persistent Unix socket to a small
// echo process, measured in one run.
//
//   cmake --preset release && cmake --build --preset release -j 4 --target command_bench
//   build/release/bin/command_bench               # 9 rounds, some ten seconds
//   build/release/bin/command_bench --rounds=15   # more rounds, steadier medians
//
// The raw side sends exactly the bytes that the library sent for the command (captured once
// by a stand-in master in this process) and receives exactly the bytes the simulator answered
// with, each framed as the IPC library frames them. A third case sends the same bytes to the
// simulator through the IPC library alone (a fresh CRPCClientHelper per call, as the library
// does), which tells the library's own share from the transport's. The cases alternate within
// every round, their order turned round every other round; the figures at the end are medians
// over the rounds, and each ratio is one median over another; the last line, "summary: ...",
// gives them for a script. The simulator runs quiet:
// writing its log is no part of the library.
#include <VELK_ClientLibrary.h>
#include <VELK_IPC.h>
#include <VELK_Msg.h>

#include <SimulatorProcess.h>
#include <TestProcess.h>
#include <TestSystem.h>

#include "BenchRounds.h"
#include "BenchSocket.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultRounds = 9;
constexpr double kMinSecondsPerCase = 0.3;
constexpr uint32_t kCommandId = 0x3001;
constexpr const char* kScript = "command 0x3001 report 0x10100 reply result 0x20ff0000\n";
constexpr auto kStopBound = std::chrono::seconds(10);
// Largest frame the echo process takes; the command and its reply are far smaller.
constexpr uint32_t kMaxFrameBytes = 64 * 1024;

// --- frames over a stream socket ------------------------------------------------------------

using velk_bench::ReadAll;
using velk_bench::WriteAll;

// A 4-byte little-endian length and the bytes: the IPC library's frame.
std::vector<uint8_t> Framed(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> frame(4 + size);
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::copy_n(bytes, size, frame.begin() + 4);
    return frame;
}

// Reads one frame whole into `frame` (its length first); false at the end or when too long.
bool ReadFrame(int fd, std::vector<uint8_t>& frame) {
    uint8_t header[4];
    if (!ReadAll(fd, header, 4)) {
        return false;
    }
    const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
    if (size > kMaxFrameBytes) {
        return false;
    }
    frame.resize(4 + size);
    std::copy_n(header, 4, frame.begin());
    return ReadAll(fd, frame.data() + 4, size);
}

// The echo process: it is told its answer once, then answers every frame with it until the
// socket closes. Forked before the process has any other thread.
class EchoProcess {
public:
    EchoProcess() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            return;
        }
        m_child = ::fork();
        if (m_child == 0) {
            ::close(fds[0]);
            Serve(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        m_fd = m_child > 0 ? fds[0] : -1;
        if (m_child < 0) {
            ::close(fds[0]);
        }
    }
    ~EchoProcess() {
        if (m_fd >= 0) {
            ::close(m_fd); // the child's read fails and it ends
        }
        if (m_child > 0) {
            int status = 0;
            ::waitpid(m_child, &status, 0);
        }
    }
    EchoProcess(const EchoProcess&) = delete;
    EchoProcess& operator=(const EchoProcess&) = delete;

    int Fd() const { return m_fd; }

private:
    static void Serve(int fd) {
        std::vector<uint8_t> answer;
        std::vector<uint8_t> frame;
        if (!ReadFrame(fd, answer)) {
            return;
        }
        while (ReadFrame(fd, frame) && WriteAll(fd, answer.data(), answer.size())) {
        }
    }

    pid_t m_child = -1;
    int m_fd = -1;
};

// --- the library's side ---------------------------------------------------------------------

// Stands in for the master once, under the master's name, to keep the bytes of a command.
class Capture : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{kCommandId};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer& request, CIPCMsgBuffer&) override {
        bytes.assign(request.Data(), request.Data() + request.Size());
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }

    std::vector<uint8_t> bytes; // written by the one call, read after the server is gone
};

struct Bench {
    std::filesystem::path folder;
    velk_test::ChildProcess simulator;
    CommandRecord command{};
    CIPCMsgBuffer request; // the command's bytes as the IPC library sends them
    std::vector<uint8_t> requestFrame;
    std::vector<uint8_t> replyFrame;
    int echoFd = -1;
    std::string error;

    ~Bench() {
        simulator.Stop(kStopBound);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void SetRuntime(const char* name) {
        velk_test::SetEnv("VELK_RUNTIME_DIR", (folder / name).string().c_str());
    }

    bool StartSimulator() {
        const std::filesystem::path script = folder / "script.txt";
        std::ofstream(script) << kScript;
        error =
            velk_test::StartSimulator(simulator, velk_bench::SimulatorPath(),
                                      {"--script", script.string(), "--quiet"}, folder / "ready");
        return error.empty();
    }

    bool Prepare() {
        folder = std::filesystem::temp_directory_path() /
                 ("velk-command-bench-" + std::to_string(velk_test::ProcessId()));
        for (const char* name : {"runtime", "capture", "registry"}) {
            std::filesystem::create_directories(folder / name);
            std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
        }
        velk_test::SetEnv("VELK_REGISTRY_DIR", (folder / "registry").string().c_str());
        SetRuntime("runtime");
        if (!StartSimulator()) {
            return false;
        }
        if (VELK_FAILED(VELK_CLI_Init(nullptr, 0))) {
            return Fail("VELK_CLI_Init failed");
        }
        ProductInfo product{};
        product.productId = 42;
        RegistrationInfo registration{};
        if (VELK_FAILED(VELK_CLI_RegisterProductInfo(&product, &registration)) ||
            VELK_FAILED(VELK_CLI_CreateContext(&registration, &command.context))) {
            return Fail("registration or context failed");
        }
        command.uiCommandID = kCommandId;
        VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
        VELK_CLI_CreateDataHandle(0x10200, &command.pParameters);
        VELK_Msg_PutUInt32(command.pParameters, 0x30001, 9);

        // The command's bytes, from a stand-in master in a runtime folder of its own.
        SetRuntime("capture");
        Capture capture;
        {
            CRPCServerHelper server(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), 1,
                                    CRPCServerParameter(VELK_WTEXT("ncalrpc")));
            server.RegisterHandler(capture);
            CommandResult reply{};
            VELK_CLI_ExecuteCommand(&command, nullptr, &reply);
            server.UnRegisterHandler(capture);
        }
        SetRuntime("runtime");
        if (capture.bytes.empty()) {
            return Fail("the command's bytes were not captured");
        }
        // The simulator's answer to exactly those bytes.
        request.Assign(capture.bytes.data(), capture.bytes.size());
        CIPCMsgBuffer reply;
        CRPCClientHelper(CComponentID(VELK_WTEXT("ID_VELK_MASTER")), nullptr)
            .SendRequest(request, reply);
        if (reply.Empty()) {
            return Fail("the simulator did not answer the captured command");
        }
        requestFrame = Framed(capture.bytes.data(), capture.bytes.size());
        replyFrame = Framed(reply.Data(), reply.Size());
        return true;
    }

    bool Fail(const char* what) {
        error = what;
        return false;
    }
};

Bench* g_bench = nullptr;

void ExecuteCommand(benchmark::State& state) {
    for (auto _ : state) {
        CommandResult reply{};
        const uint32_t result = VELK_CLI_ExecuteCommand(&g_bench->command, nullptr, &reply);
        VELK_CLI_DestroyDataHandle(&reply.pReport);
        if (result != VELK_RESULT_OK) {
            state.SkipWithError("VELK_CLI_ExecuteCommand failed");
            break;
        }
    }
}

void RpcSameBytes(benchmark::State& state) {
    const CComponentID master(VELK_WTEXT("ID_VELK_MASTER"));
    for (auto _ : state) {
        CIPCMsgBuffer reply;
        CRPCClientHelper(master, nullptr).SendRequest(g_bench->request, reply);
        if (reply.Size() + 4 != g_bench->replyFrame.size()) {
            state.SkipWithError("the simulator stopped answering");
            break;
        }
    }
}

void RawSocket(benchmark::State& state) {
    std::vector<uint8_t> frame;
    for (auto _ : state) {
        if (!WriteAll(g_bench->echoFd, g_bench->requestFrame.data(),
                      g_bench->requestFrame.size()) ||
            !ReadFrame(g_bench->echoFd, frame) || frame.size() != g_bench->replyFrame.size()) {
            state.SkipWithError("the echo process stopped answering");
            break;
        }
    }
}

// The usual table, then each side's mean per round, the medians and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(int rounds) : m_rounds(rounds) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                const std::string name = run.run_name.function_name;
                m_us[name.substr(0, name.find('/'))].push_back(run.real_accumulated_time * 1e6 /
                                                               static_cast<double>(run.iterations));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::vector<double>& library = m_us["ExecuteCommand"];
        const std::vector<double>& rpc = m_us["RpcSameBytes"];
        const std::vector<double>& raw = m_us["RawSocket"];
        std::printf("\npayload: request %zu bytes, reply %zu bytes (each with its 4-byte length)\n",
                    g_bench->requestFrame.size(), g_bench->replyFrame.size());
        std::printf("%-6s %18s %16s %14s\n", "round", "ExecuteCommand us", "IPC library us",
                    "raw socket us");
        const auto at = [](const std::vector<double>& figures, size_t i) {
            return i < figures.size() ? figures[i] : 0.0;
        };
        for (size_t i = 0; i < static_cast<size_t>(m_rounds); ++i) {
            std::printf("%-6zu %18.2f %16.2f %14.2f\n", i + 1, at(library, i), at(rpc, i),
                        at(raw, i));
        }
        const double libraryMedian = velk_bench::Median(library);
        const double rpcMedian = velk_bench::Median(rpc);
        const double rawMedian = velk_bench::Median(raw);
        std::printf("us per round trip, median of %d: ExecuteCommand %.2f, IPC library %.2f, raw "
                    "socket %.2f\n",
                    m_rounds, libraryMedian, rpcMedian, rawMedian);
        const auto complete = [&](const std::vector<double>& figures) {
            return static_cast<int>(figures.size()) == m_rounds;
        };
        if (!complete(library) || !complete(rpc) || !complete(raw) || rawMedian <= 0 ||
            rpcMedian <= 0) {
            std::printf("ratio ExecuteCommand/raw socket: not measured (a case failed)\n");
            return;
        }
        std::printf("ratio ExecuteCommand/raw socket (median of %d): %.2f\n", m_rounds,
                    libraryMedian / rawMedian);
        std::printf("ratio ExecuteCommand/IPC library of the same bytes (median of %d): %.2f\n",
                    m_rounds, libraryMedian / rpcMedian);
        std::printf("ratio IPC library/raw socket (median of %d): %.2f\n", m_rounds,
                    rpcMedian / rawMedian);
        std::printf("%s\n",
                    velk_bench::SummaryLine({{"execute_us", libraryMedian},
                                             {"ipc_us", rpcMedian},
                                             {"raw_us", rawMedian},
                                             {"execute_raw_ratio", libraryMedian / rawMedian},
                                             {"execute_ipc_ratio", libraryMedian / rpcMedian},
                                             {"ipc_raw_ratio", rpcMedian / rawMedian}})
                        .c_str());
    }

private:
    int m_rounds;
    std::map<std::string, std::vector<double>> m_us; // per side, one mean per round
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }

    EchoProcess echo; // before any other thread exists
    if (echo.Fd() < 0) {
        std::fprintf(stderr, "the echo process could not be started\n");
        return EXIT_FAILURE;
    }
    int status = EXIT_SUCCESS;
    {
        Bench bench;
        g_bench = &bench;
        if (!bench.Prepare()) {
            std::fprintf(stderr, "%s\n", bench.error.c_str());
            status = EXIT_FAILURE;
        } else {
            bench.echoFd = echo.Fd();
            WriteAll(echo.Fd(), bench.replyFrame.data(), bench.replyFrame.size());
            using Case = std::pair<const char*, void (*)(benchmark::State&)>;
            std::vector<Case> cases{{"ExecuteCommand", ExecuteCommand},
                                    {"RpcSameBytes", RpcSameBytes},
                                    {"RawSocket", RawSocket}};
            for (int round = 1; round <= rounds; ++round) {
                for (const auto& [name, function] : cases) {
                    const std::string full = std::string(name) + "/round:" + std::to_string(round);
                    benchmark::RegisterBenchmark(full.c_str(), function)
                        ->MinTime(kMinSecondsPerCase)
                        ->UseRealTime();
                }
                std::reverse(cases.begin(), cases.end()); // no case always goes first
            }
            RatioReporter reporter(rounds);
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
        VELK_CLI_DestroyDataHandle(&bench.command.pParameters);
        VELK_CLI_UnInit();
        g_bench = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
