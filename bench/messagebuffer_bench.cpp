// Run:
//   cmake --preset release && cmake --build --preset release -j 6 --target messagebuffer_bench
//   build/release/bin/messagebuffer_bench
//
// One command's trip through the message-buffer library, as a sender and a receiver make it:
// build a command-sized record (ten values, one of them a nested record of three), serialise
// it, parse it on the other side and read every value back. Handles are created and destroyed
// in every iteration, as real senders and receivers do.
//
// The same work is measured with protobuf (messagebuffer_bench.proto), its messages reused from
// one iteration to the next as a tuned protobuf user keeps them, when the build found protobuf.
// Three kinds of work, each for both: the whole trip, fill+serialise, parse+read. They run in
// passes, ours and protobuf's alternating inside each pass so that the machine's drift affects
// both alike; the end of the run prints the median of the passes and the ratio ours/protobuf.
#include "BenchRounds.h"

#include <VELK_Msg.h>

#include <benchmark/benchmark.h>

#if defined(VELK_BENCH_PROTOBUF)
#include "messagebuffer_bench.pb.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kCommand = 0x1000b;
constexpr uint32_t kTarget = 0x10005;
constexpr char kSession[] = "3f2a9c1e-session";
constexpr char kVerb[] = "open";
constexpr uint8_t kUuid[16] = {0x3f, 0x2a, 0x9c, 0x1e, 0x55, 0x10, 0x4b, 0x7d,
                               0x81, 0x02, 0xaa, 0x5c, 0x19, 0xe0, 0x44, 0x6b};
constexpr int kPasses = 9;
constexpr size_t kWireSize = 512;

// What a receiver reads out of the record.
struct Readout {
    uint32_t u[4];
    int32_t i[2];
    char session[40];
    char verb[16];
    uint8_t uuid[16];
    uint32_t n[2];
    int32_t m;
    uint32_t textLength;
};

void KeepReadout(Readout& out) {
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
}

// ---------------------------------------------------------------------------------------------
// The message-buffer library. Result codes are OK (0x20FF0000) or failures (negative): OR-ing
// a failure into `failures` sets its sign bit.

uint32_t OursFillSerialize(uint8_t* wire, int32_t& failures) {
    VELK_DataHandle command{};
    VELK_DataHandle target{};
    failures |= VELK_Msg_CreateDataHandle(kCommand, &command);
    failures |= VELK_Msg_CreateDataHandle(kTarget, &target);
    failures |= VELK_Msg_PutUInt32(target, 0x20701, 7);
    failures |= VELK_Msg_PutInt32(target, 0x20702, -1);
    failures |= VELK_Msg_PutUInt32(target, 0x20703, 0x8000);

    failures |= VELK_Msg_PutUInt32(command, 0x20709, 0x10005);
    failures |= VELK_Msg_PutUInt32(command, 0x2070a, 1);
    failures |= VELK_Msg_PutString(command, 0x20643, kSession, sizeof kSession - 1);
    failures |= VELK_Msg_PutInt32(command, 0x20708, -5);
    failures |= VELK_Msg_PutString(command, 0x20644, kVerb, sizeof kVerb - 1);
    failures |= VELK_Msg_PutUInt32(command, 0x2070b, 30000);
    failures |= VELK_Msg_PutBinary(command, 0x20645, kUuid, sizeof kUuid);
    failures |= VELK_Msg_PutInt32(command, 0x2070c, 0);
    failures |= VELK_Msg_PutUInt32(command, 0x2070d, 0xFFFFFFFF);
    failures |= VELK_Msg_PutData(command, target);
    failures |= VELK_Msg_DestroyDataHandle(&target);

    uint32_t length = 0;
    failures |= VELK_Msg_Serialize(command, wire, kWireSize, &length);
    failures |= VELK_Msg_DestroyDataHandle(&command);
    return length;
}

void OursParseRead(const uint8_t* wire, uint32_t length, Readout& out, int32_t& failures) {
    VELK_DataHandle received{};
    failures |= VELK_Msg_Parse(wire, length, &received);
    failures |= VELK_Msg_GetUInt32At(received, 0x20709, 0, &out.u[0]);
    failures |= VELK_Msg_GetUInt32At(received, 0x2070a, 0, &out.u[1]);
    failures |= VELK_Msg_GetStringAt(received, 0x20643, 0, out.session, sizeof out.session,
                                     &out.textLength);
    failures |= VELK_Msg_GetInt32At(received, 0x20708, 0, &out.i[0]);
    failures |=
        VELK_Msg_GetStringAt(received, 0x20644, 0, out.verb, sizeof out.verb, &out.textLength);
    failures |= VELK_Msg_GetUInt32At(received, 0x2070b, 0, &out.u[2]);
    failures |=
        VELK_Msg_GetBinaryAt(received, 0x20645, 0, out.uuid, sizeof out.uuid, &out.textLength);
    failures |= VELK_Msg_GetInt32At(received, 0x2070c, 0, &out.i[1]);
    failures |= VELK_Msg_GetUInt32At(received, 0x2070d, 0, &out.u[3]);
    VELK_DataHandle nested{};
    failures |= VELK_Msg_GetDataAt(received, kTarget, 0, &nested);
    failures |= VELK_Msg_GetUInt32At(nested, 0x20701, 0, &out.n[0]);
    failures |= VELK_Msg_GetInt32At(nested, 0x20702, 0, &out.m);
    failures |= VELK_Msg_GetUInt32At(nested, 0x20703, 0, &out.n[1]);
    failures |= VELK_Msg_DestroyDataHandle(&nested);
    failures |= VELK_Msg_DestroyDataHandle(&received);
}

void CheckOurs(benchmark::State& state, int32_t failures, const uint8_t* wire) {
    if (failures < 0 || std::memcmp(wire, "VMB", 3) != 0) {
        state.SkipWithError("a message-buffer call failed");
    }
}

void OursTrip(benchmark::State& state) {
    uint8_t wire[kWireSize];
    int32_t failures = 0;
    Readout out{};
    for (auto _ : state) {
        const uint32_t length = OursFillSerialize(wire, failures);
        OursParseRead(wire, length, out, failures);
        KeepReadout(out);
    }
    CheckOurs(state, failures, wire);
}

void OursFill(benchmark::State& state) {
    uint8_t wire[kWireSize];
    int32_t failures = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OursFillSerialize(wire, failures));
        benchmark::ClobberMemory();
    }
    CheckOurs(state, failures, wire);
}

void OursParse(benchmark::State& state) {
    uint8_t wire[kWireSize];
    int32_t failures = 0;
    const uint32_t length = OursFillSerialize(wire, failures);
    Readout out{};
    for (auto _ : state) {
        OursParseRead(wire, length, out, failures);
        KeepReadout(out);
    }
    CheckOurs(state, failures, wire);
}

// ---------------------------------------------------------------------------------------------
// protobuf, with one message to fill and one to parse into, both kept across iterations.

#if defined(VELK_BENCH_PROTOBUF)

// Copies text with a terminator, cut to the buffer, as the message-buffer text getters do.
void CopyText(const std::string& text, char* buffer, size_t size, uint32_t& length) {
    const size_t copied = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    length = static_cast<uint32_t>(text.size());
}

uint32_t ProtoFillSerialize(velk::bench::Command& command, uint8_t* wire, bool& ok) {
    command.Clear();
    velk::bench::Target* target = command.mutable_target();
    target->set_kind(7);
    target->set_delta(-1);
    target->set_mode(0x8000);

    command.set_target_id(0x10005);
    command.set_flags(1);
    command.set_session(kSession, sizeof kSession - 1);
    command.set_priority(-5);
    command.set_verb(kVerb, sizeof kVerb - 1);
    command.set_timeout_ms(30000);
    command.set_uuid(kUuid, sizeof kUuid);
    command.set_offset(0);
    command.set_mask(0xFFFFFFFF);

    ok &= command.SerializeToArray(wire, static_cast<int>(kWireSize));
    return static_cast<uint32_t>(command.GetCachedSize());
}

void ProtoParseRead(velk::bench::Command& command, const uint8_t* wire, uint32_t length,
                    Readout& out, bool& ok) {
    ok &= command.ParseFromArray(wire, static_cast<int>(length));
    out.u[0] = command.target_id();
    out.u[1] = command.flags();
    CopyText(command.session(), out.session, sizeof out.session, out.textLength);
    out.i[0] = command.priority();
    CopyText(command.verb(), out.verb, sizeof out.verb, out.textLength);
    out.u[2] = command.timeout_ms();
    const std::string& uuid = command.uuid();
    std::memcpy(out.uuid, uuid.data(), std::min(uuid.size(), sizeof out.uuid));
    out.textLength = static_cast<uint32_t>(uuid.size());
    out.i[1] = command.offset();
    out.u[3] = command.mask();
    ok &= command.has_target();
    const velk::bench::Target& target = command.target();
    out.n[0] = target.kind();
    out.m = target.delta();
    out.n[1] = target.mode();
}

void CheckProto(benchmark::State& state, bool ok) {
    if (!ok) {
        state.SkipWithError("a protobuf call failed");
    }
}

void ProtoTrip(benchmark::State& state) {
    uint8_t wire[kWireSize];
    velk::bench::Command sent;
    velk::bench::Command received;
    bool ok = true;
    Readout out{};
    for (auto _ : state) {
        const uint32_t length = ProtoFillSerialize(sent, wire, ok);
        ProtoParseRead(received, wire, length, out, ok);
        KeepReadout(out);
    }
    CheckProto(state, ok);
}

void ProtoFill(benchmark::State& state) {
    uint8_t wire[kWireSize];
    velk::bench::Command sent;
    bool ok = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProtoFillSerialize(sent, wire, ok));
        benchmark::ClobberMemory();
    }
    CheckProto(state, ok);
}

void ProtoParse(benchmark::State& state) {
    uint8_t wire[kWireSize];
    velk::bench::Command sent;
    velk::bench::Command received;
    bool ok = true;
    const uint32_t length = ProtoFillSerialize(sent, wire, ok);
    Readout out{};
    for (auto _ : state) {
        ProtoParseRead(received, wire, length, out, ok);
        KeepReadout(out);
    }
    CheckProto(state, ok);
}

#else

// Without protobuf only our side runs.
constexpr void (*ProtoTrip)(benchmark::State&) = nullptr;
constexpr void (*ProtoFill)(benchmark::State&) = nullptr;
constexpr void (*ProtoParse)(benchmark::State&) = nullptr;

#endif

// ---------------------------------------------------------------------------------------------
// Passes and the ratio

struct Work {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*proto)(benchmark::State&); // null without protobuf
};

constexpr Work kWork[] = {
    {"trip", OursTrip, ProtoTrip},
    {"fill+serialise", OursFill, ProtoFill},
    {"parse+read", OursParse, ProtoParse},
};

// Benchmark names are "<work>/<side>/pass:<n>".
std::string BenchmarkName(const Work& work, const char* side, int pass) {
    return std::string(work.name) + "/" + side + "/pass:" + std::to_string(pass);
}

// Prints every run as the console does, and at the end the median of the passes of each side
// and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool measured =
                !run.error_occurred && run.iterations > 0 && run.run_type == Run::RT_Iteration;
            // Keyed by the name without its pass: "<work>/<side>".
            const std::string& name = run.run_name.function_name;
            if (measured) {
                m_ns[name.substr(0, name.find("/pass:"))].push_back(
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                    1e9);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Work& work : kWork) {
            const std::vector<double>& ours = m_ns[std::string(work.name) + "/ours"];
            if (ours.empty()) {
                continue;
            }
            const double oursNs = velk_bench::Median(ours);
            const std::vector<double>& proto = m_ns[std::string(work.name) + "/protobuf"];
            if (proto.empty()) {
                std::printf("%-15s median of %zu passes: ours %.1f ns (no protobuf in this "
                            "build)\n",
                            work.name, ours.size(), oursNs);
                continue;
            }
            const double protoNs = velk_bench::Median(proto);
            std::printf("%-15s median of %zu passes: ours %.1f ns, protobuf %.1f ns, "
                        "ours/protobuf %.3f\n",
                        work.name, std::min(ours.size(), proto.size()), oursNs, protoNs,
                        oursNs / protoNs);
        }
    }

private:
    std::map<std::string, std::vector<double>> m_ns; // real time per iteration, by work/side
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    for (int pass = 1; pass <= kPasses; ++pass) {
        for (const Work& work : kWork) {
            benchmark::RegisterBenchmark(BenchmarkName(work, "ours", pass).c_str(), work.ours)
                ->UseRealTime();
            if (work.proto != nullptr) {
                benchmark::RegisterBenchmark(BenchmarkName(work, "protobuf", pass).c_str(),
                                             work.proto)
                    ->UseRealTime();
            }
        }
    }
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
