// Round trip of one request and reply through a fresh CRPCClientHelper (as every delivery
// makes one) against a raw ping-pong of the same bytes over one persistent Unix socket, in
// the same run. The ratio rpc/raw says what the library adds to the bare transport.
#include "VELK_IPC.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMsgId = 0x1001;

// A command-sized record: ten values of the kinds a command carries, one nested.
VELK_DataHandle MakeRecord(uint32_t nameId, int32_t marker) {
    VELK_DataHandle record{};
    VELK_Msg_CreateDataHandle(nameId, &record);
    VELK_Msg_PutUInt32(record, 0x01, 0x00010002u);
    VELK_Msg_PutInt32(record, 0x02, marker);
    VELK_Msg_PutUInt32(record, 0x03, 42);
    const char narrow[] = "printer-queue-07";
    VELK_Msg_PutString(record, 0x04, narrow, sizeof narrow - 1);
    const VELK_WCHAR wide[] = u"0f8fad5b-d9cb-469f-a165-70867728950e";
    VELK_Msg_PutWString(record, 0x05, wide, 36);
    const VELK_WCHAR user[] = u"operator";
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

struct Payloads {
    Payloads() {
        VELK_DataHandle requestRecord = MakeRecord(0x100, 1);
        request << kMsgId << requestRecord;
        VELK_Msg_DestroyDataHandle(&requestRecord);
        replyRecord = MakeRecord(0x200, 2);
        CIPCMsgBuffer reply;
        reply << replyRecord;
        replyBytes.assign(reply.Data(), reply.Data() + reply.Size());
    }
    ~Payloads() { VELK_Msg_DestroyDataHandle(&replyRecord); }
    CIPCMsgBuffer request;
    VELK_DataHandle replyRecord{};
    std::vector<uint8_t> replyBytes; // what the handler of (b) writes
};

Payloads& Data() {
    static Payloads payloads;
    return payloads;
}

std::vector<uint8_t> Framed(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> out(4 + size);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::memcpy(out.data() + 4, bytes, size);
    return out;
}

bool ReadExact(int fd, uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Reads one length-prefixed frame; false at the end.
bool ReadFrame(int fd, std::vector<uint8_t>& body) {
    uint8_t header[4];
    if (!ReadExact(fd, header, 4)) {
        return false;
    }
    const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
    body.resize(size);
    return ReadExact(fd, body.data(), size);
}

// Per-iteration round trips. The machine's noise comes in bursts that move the mean a lot;
// the median of single round trips shows the typical cost.
class Samples {
public:
    explicit Samples(const benchmark::State& state) {
        m_us.reserve(static_cast<size_t>(state.max_iterations));
    }
    void Start() { m_start = std::chrono::steady_clock::now(); }
    void Stop() {
        m_us.push_back(
            std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - m_start)
                .count());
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
    std::vector<float> m_us;
    std::chrono::steady_clock::time_point m_start;
};

void BM_RawSocketPingPong(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::vector<uint8_t> request = Framed(Data().request.Data(), Data().request.Size());
    const std::vector<uint8_t> reply = Framed(Data().replyBytes.data(), Data().replyBytes.size());
    std::thread server([fd = pair[1], &reply] {
        std::vector<uint8_t> body;
        while (ReadFrame(fd, body) && WriteAll(fd, reply)) {
        }
    });
    std::vector<uint8_t> body;
    Samples samples(state);
    for (auto _ : state) {
        samples.Start();
        if (!WriteAll(pair[0], request) || !ReadFrame(pair[0], body)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.Stop();
    }
    samples.Report(state);
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size() + reply.size()));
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

void BM_RpcFreshHelper(benchmark::State& state) {
    char dir[] = "/tmp/velk-rpc-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    ::setenv("VELK_RUNTIME_DIR", dir, 1);
    const CComponentID id(u"rpc_bench");
    {
        CRPCServerHelper server(id, 0, CRPCServerParameter(u"local"));
        ReplyHandler handler;
        server.RegisterHandler(handler);
        const CIPCMsgBuffer& request = Data().request;
        CIPCMsgBuffer reply;
        Samples samples(state);
        for (auto _ : state) {
            samples.Start();
            CRPCClientHelper helper(id, nullptr);
            helper.SendRequest(request, reply);
            if (reply.Size() != Data().replyBytes.size()) {
                state.SkipWithError("rpc round trip failed");
                break;
            }
            samples.Stop();
        }
        samples.Report(state);
        server.UnRegisterHandler(handler);
        state.SetBytesProcessed(int64_t(state.iterations()) *
                                int64_t(request.Size() + 4 + reply.Size() + 4));
    }
    ::rmdir(dir);
}

// Collects both round trips of each pass and prints their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const Figures figures{run.GetAdjustedRealTime() * Multiplier(run.time_unit) / 1e3,
                                  MedianOf(run)};
            const std::string name = run.benchmark_name();
            if (name.rfind("BM_RawSocketPingPong", 0) == 0) {
                m_raw.push_back(figures);
            } else if (name.rfind("BM_RpcFreshHelper", 0) == 0) {
                m_rpc.push_back(figures);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<double> meanRatios;
        std::vector<double> medianRatios;
        for (size_t i = 0; i < std::min(m_raw.size(), m_rpc.size()); ++i) {
            const Figures& raw = m_raw[i];
            const Figures& rpc = m_rpc[i];
            meanRatios.push_back(rpc.meanUs / raw.meanUs);
            medianRatios.push_back(rpc.medianUs / raw.medianUs);
            std::printf("pass %zu: mean raw %.2f us, rpc %.2f us, ratio %.3f | median raw %.2f "
                        "us, rpc %.2f us, ratio %.3f\n",
                        i + 1, raw.meanUs, rpc.meanUs, meanRatios.back(), raw.medianUs,
                        rpc.medianUs, medianRatios.back());
        }
        if (!meanRatios.empty()) {
            std::printf("ratio rpc (fresh helper) / raw socket, middle pass of %zu: mean %.3f, "
                        "median %.3f\n",
                        meanRatios.size(), Middle(meanRatios), Middle(medianRatios));
        }
    }

private:
    struct Figures {
        double meanUs;
        double medianUs;
    };

    static double MedianOf(const Run& run) {
        auto it = run.counters.find("median_us");
        return it != run.counters.end() ? it->second.value : 0;
    }
    static double Middle(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    static double Multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }
    std::vector<Figures> m_raw;
    std::vector<Figures> m_rpc;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The two alternate, so that the machine's drift during a run affects both alike.
    constexpr int kPasses = 3;
    for (int pass = 1; pass <= kPasses; ++pass) {
        const std::string suffix = "/pass:" + std::to_string(pass);
        benchmark::RegisterBenchmark(("BM_RawSocketPingPong" + suffix).c_str(),
                                     BM_RawSocketPingPong)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_RpcFreshHelper" + suffix).c_str(), BM_RpcFreshHelper)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
