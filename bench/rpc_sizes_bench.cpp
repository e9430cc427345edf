// Large and small requests through the RPC library against a raw echo of the same bytes, on
// Linux and on Windows, measured in one run.
//
//   build/release/bin/rpc_sizes_bench                          # 9 rounds, 200 B to 8 MiB
//   build/release/bin/rpc_sizes_bench --rounds=15
//   build/release/bin/rpc_sizes_bench --size=8388608 --rounds=1   # 8 MiB only, no table
//   build/release/bin/rpc_sizes_bench --mixed     # each call followed by a 200 B call
//   wine64 build/windows/bin/rpc_sizes_bench.exe               # the same under Wine
//
// Each call sends kEchoMsgId and a record holding one binary item of the size, through a
// fresh CRPCClientHelper; the handler answers with a status int and the same record. The raw
// side sends the same bytes behind a 4-byte length to a blocking echo server on one persistent
// connection (a Unix socket on Linux, a named pipe on Windows), which returns them. Both
// servers run in processes of their own, started from this program. Every round measures
// every size, raw and RPC alternating which goes first, each for at least kSizeMinSeconds;
// the table gives medians over the rounds of the wall time per call, the ratio, the throughput
// of both sides and the CPU time per call of the client and the server process.
#include "BenchPlatform.h"
#include "BenchRounds.h"
#include "VELK_IPC.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kEchoMsgId = 0x1002;
constexpr size_t kSizes[] = {200, 4 * 1024, 64 * 1024, 1024 * 1024, 8 * 1024 * 1024};
constexpr size_t kSizeCount = std::size(kSizes);
// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
// Long enough for a few dozen 8 MiB calls and thousands of small ones.
constexpr double kSizeMinSeconds = 0.2;
constexpr int kSizeMinCalls = 5;
// The raw echo takes frames up to a little above the largest payload.
constexpr uint32_t kMaxEchoFrameBytes = 9 * 1024 * 1024;

velk::ipc::WString Wide(const std::string& ascii) {
    return velk::ipc::WString(ascii.begin(), ascii.end());
}

// The request of one size (message ID and record) and the reply's bytes framed for the raw
// side.
struct SizedPayload {
    explicit SizedPayload(size_t size) {
        std::vector<uint8_t> blob(size);
        for (size_t i = 0; i < size; ++i) {
            blob[i] = static_cast<uint8_t>(i * 131u + 7u);
        }
        VELK_DataHandle record{};
        VELK_Msg_CreateDataHandle(0x300, &record);
        VELK_Msg_PutBinary(record, 0x01, blob.data(), static_cast<uint32_t>(size));
        request << kEchoMsgId << record;
        CIPCMsgBuffer reply;
        reply << 0 << record;
        replySize = reply.Size();
        VELK_Msg_DestroyDataHandle(&record);
        rawFrame.resize(4 + reply.Size());
        for (int i = 0; i < 4; ++i) {
            rawFrame[i] = static_cast<uint8_t>(reply.Size() >> (8 * i));
        }
        std::memcpy(rawFrame.data() + 4, reply.Data(), reply.Size());
    }
    CIPCMsgBuffer request;
    size_t replySize = 0;
    std::vector<uint8_t> rawFrame;
};

// Answers kEchoMsgId with a status int and the record it was sent.
class EchoHandler : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{kEchoMsgId};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        VELK_DataHandle record{};
        request >> record;
        reply << 0 << record;
        VELK_Msg_DestroyDataHandle(&record);
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

int ServeEchoRpc(const std::string& name) {
    try {
        EchoHandler handler;
        CRPCServerHelper server(CComponentID(Wide(name).c_str()), velk::ipc::kDefaultServerThreads,
                                CRPCServerParameter(VELK_WTEXT("local")));
        server.RegisterHandler(handler);
        velk_bench::SignalReady();
        velk_bench::WaitForParent();
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "rpc_sizes_bench echo server: set-up failed, code %u\n", e.GetCode());
        return 1;
    }
    return 0;
}

struct SizeFigure {
    double us = 0;          // wall time per call
    double clientCpuUs = 0; // this process's CPU time per call
    double serverCpuUs = 0; // the server process's CPU time per call
};

// Calls `call` for at least kSizeMinSeconds and kSizeMinCalls; false when a call failed.
template <typename Call>
bool Measure(const velk_bench::ServerProcess& server, SizeFigure* figure, Call call) {
    const double clientStart = velk_bench::OwnCpuSeconds();
    const double serverStart = server.CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    double elapsed = 0;
    while (calls < kSizeMinCalls || elapsed < kSizeMinSeconds) {
        if (!call()) {
            return false;
        }
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    figure->us = elapsed * 1e6 / calls;
    figure->clientCpuUs = (velk_bench::OwnCpuSeconds() - clientStart) * 1e6 / calls;
    figure->serverCpuUs = (server.CpuSeconds() - serverStart) * 1e6 / calls;
    return true;
}

std::string SizeLabel(size_t size) {
    if (size >= 1024 * 1024) {
        return std::to_string(size / (1024 * 1024)) + " MiB";
    }
    if (size >= 1024) {
        return std::to_string(size / 1024) + " KiB";
    }
    return std::to_string(size) + " B";
}

// `from`: the smallest size to measure (8388608 alone for a system-call count), or 0 for all.
// `mixed`: each call is followed by a call of the smallest size, both counted as one.
int RunSizes(int rounds, size_t from, bool mixed) {
    const velk_bench::PrivateEndpoints endpoints;
    if (!endpoints.Ok()) {
        std::fprintf(stderr, "rpc_sizes_bench: cannot make a folder for the endpoints\n");
        return 1;
    }
    std::vector<std::unique_ptr<SizedPayload>> payloads;
    for (size_t size : kSizes) {
        payloads.push_back(std::make_unique<SizedPayload>(size));
    }
    const std::string rawName = endpoints.RawEchoName("raw-echo");
    const std::string rpcName = "rpc_sizes_bench_echo";
    velk_bench::ServerProcess rawServer;
    velk_bench::ServerProcess rpcServer;
    if (!rawServer.Start({"--serve-echo-raw", rawName}) ||
        !rpcServer.Start({"--serve-echo-rpc", rpcName})) {
        std::fprintf(stderr, "rpc_sizes_bench: an echo server did not start\n");
        return 1;
    }
    velk_bench::RawConnection raw;
    if (!raw.Connect(rawName)) {
        std::fprintf(stderr, "rpc_sizes_bench: cannot connect to the raw echo server\n");
        return 1;
    }
    const CComponentID target(Wide(rpcName).c_str());
    std::vector<SizeFigure> rawFigures[kSizeCount];
    std::vector<SizeFigure> rpcFigures[kSizeCount];
    std::vector<uint8_t> rawReply;
    CIPCMsgBuffer reply;
    for (int round = 0; round < rounds; ++round) {
        for (size_t s = 0; s < kSizeCount; ++s) {
            if (from != 0 && kSizes[s] < from) {
                continue;
            }
            auto rawCallOf = [&](const SizedPayload& payload) {
                rawReply.resize(payload.rawFrame.size());
                return raw.WriteAll(payload.rawFrame.data(), payload.rawFrame.size()) &&
                       raw.ReadAll(rawReply.data(), rawReply.size());
            };
            auto rpcCallOf = [&](const SizedPayload& payload) {
                CRPCClientHelper helper(target, nullptr);
                helper.SendRequest(payload.request, reply);
                return reply.Size() == payload.replySize;
            };
            // Mixed: each call of the size is followed by one of the smallest, as a host's
            // exports come between its small calls.
            const SizedPayload& payload = *payloads[s];
            const SizedPayload& smallest = *payloads[0];
            auto rawCall = [&] { return rawCallOf(payload) && (!mixed || rawCallOf(smallest)); };
            auto rpcCall = [&] { return rpcCallOf(payload) && (!mixed || rpcCallOf(smallest)); };
            SizeFigure rawFigure;
            SizeFigure rpcFigure;
            // Which side goes first alternates with the round.
            const bool rawFirst = round % 2 == 0;
            bool ok = rawFirst ? Measure(rawServer, &rawFigure, rawCall) &&
                                     Measure(rpcServer, &rpcFigure, rpcCall)
                               : Measure(rpcServer, &rpcFigure, rpcCall) &&
                                     Measure(rawServer, &rawFigure, rawCall);
            if (!ok) {
                std::fprintf(stderr, "rpc_sizes_bench: a %s call failed\n",
                             SizeLabel(kSizes[s]).c_str());
                return 1;
            }
            rawFigures[s].push_back(rawFigure);
            rpcFigures[s].push_back(rpcFigure);
            std::printf("round %d %-7s raw %10.1f us  rpc %10.1f us\n", round + 1,
                        SizeLabel(kSizes[s]).c_str(), rawFigure.us, rpcFigure.us);
            std::fflush(stdout);
        }
    }
    if (from != 0) {
        return 0;
    }
    auto median = [](const std::vector<SizeFigure>& figures, double SizeFigure::*field) {
        std::vector<double> values;
        for (const SizeFigure& figure : figures) {
            values.push_back(figure.*field);
        }
        return velk_bench::Median(values);
    };
    std::printf("\nmedians of %d rounds; throughput counts the payload both ways%s\n", rounds,
                mixed ? "; each call followed by a 200 B call, timed together" : "");
    std::printf("%-8s %11s %11s %6s %9s %9s %21s %21s\n", "payload", "raw us", "rpc us", "ratio",
                "raw GB/s", "rpc GB/s", "raw cpu us cli/srv", "rpc cpu us cli/srv");
    for (size_t s = 0; s < kSizeCount; ++s) {
        const double rawUs = median(rawFigures[s], &SizeFigure::us);
        const double rpcUs = median(rpcFigures[s], &SizeFigure::us);
        const double bytes = 2.0 * static_cast<double>(kSizes[s]);
        std::printf("%-8s %11.1f %11.1f %6.2f %9.2f %9.2f %10.1f/%-10.1f %10.1f/%-10.1f\n",
                    SizeLabel(kSizes[s]).c_str(), rawUs, rpcUs, rpcUs / rawUs, bytes / rawUs / 1e3,
                    bytes / rpcUs / 1e3, median(rawFigures[s], &SizeFigure::clientCpuUs),
                    median(rawFigures[s], &SizeFigure::serverCpuUs),
                    median(rpcFigures[s], &SizeFigure::clientCpuUs),
                    median(rpcFigures[s], &SizeFigure::serverCpuUs));
    }
    for (size_t s = 0; s < kSizeCount; ++s) {
        std::printf("ratio %s rpc/raw (median of %d): %.2f\n", SizeLabel(kSizes[s]).c_str(), rounds,
                    median(rpcFigures[s], &SizeFigure::us) /
                        median(rawFigures[s], &SizeFigure::us));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve-echo-rpc") == 0) {
        return ServeEchoRpc(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-echo-raw") == 0) {
        return velk_bench::ServeRawEcho(argv[2], kMaxEchoFrameBytes);
    }
    // --size=BYTES measures the sizes from BYTES up, and prints no table; --mixed follows each
    // call with a 200 B call.
    size_t from = 0;
    bool mixed = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: rpc_sizes_bench [--rounds=N] [--size=BYTES] [--mixed]\n"
                "  Echoes one record of 200 B to 8 MiB through the RPC library and a raw echo\n"
                "  of the same bytes, each server in a process of its own, and prints per size\n"
                "  the medians of the time per call, their ratio, the throughput and the CPU\n"
                "  time per call of client and server.\n"
                "  --rounds=N     rounds, alternating which side goes first (default %d)\n"
                "  --size=BYTES   only the sizes from BYTES up, and no table\n"
                "  --mixed        each call followed by a 200 B call\n",
                kDefaultRounds);
            return 0;
        }
        if (std::strncmp(argv[i], "--size=", 7) == 0) {
            from = std::strtoull(argv[i] + 7, nullptr, 10);
        } else if (std::strcmp(argv[i], "--mixed") == 0) {
            mixed = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (argc > 1) {
        std::fprintf(stderr, "rpc_sizes_bench: unknown argument %s\n", argv[1]);
        return 1;
    }
    return RunSizes(rounds, from, mixed);
}
