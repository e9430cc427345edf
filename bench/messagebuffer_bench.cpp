// Run:
//   cmake --preset release && cmake --build --preset release -j 6 --target messagebuffer_bench
//   build/release/bin/messagebuffer_bench
//
// One command's trip through the message-buffer library, as a sender and a receiver make it:
// build a record, serialise it, parse it on the other side and read every value back. Handles
// are created and destroyed in every iteration, as real senders and receivers do. Two records:
//   - the light one: ten values, one of them a nested record of three;
//   - the full command ("full ..." below): four uint32, three int32, a 16-character narrow
//     text, an 11-unit UTF-16 text, a 16-byte binary and a nested record of three uint32.
// And one large item ("1 MiB binary"): a record of one 1 MiB binary value put, serialised,
// parsed and read back, against the four plain copies of its bytes that are the least such a
// trip can cost (into the record, onto the wire, out of the wire, out to the reader), printed
// as GB/s of payload as well.
//
// The same work is measured with protobuf (messagebuffer_bench.proto), its messages reused from
// one iteration to the next as a tuned protobuf user keeps them, when the build found protobuf.
// Three kinds of work for each record, each for both: the whole trip, fill+serialise,
// parse+read. They run in passes, ours and the other side's alternating inside each pass so
// that the machine's drift affects both alike; the end of the run prints the median of the
// passes and the ratio ours/other.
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
// The full command's texts: 16 narrow characters, 11 UTF-16 units.
constexpr char kFullSession[] = "7c41d09b-session";
constexpr VELK_WCHAR kProduct[] = VELK_WTEXT("VELK Studio");
constexpr uint32_t kProductUnits = sizeof kProduct / sizeof kProduct[0] - 1;
static_assert(sizeof kFullSession - 1 == 16 && kProductUnits == 11);
constexpr uint32_t kFullCommand = 0x1000c;
constexpr uint32_t kOrigin = 0x10006;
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

// What a receiver reads out of the full command.
struct FullReadout {
    uint32_t u[4];
    int32_t i[3];
    char session[40];
    VELK_WCHAR product[24];
    uint8_t uuid[16];
    uint32_t origin[3];
    uint32_t textLength;
};

template <typename Out>
void KeepReadout(Out& out) {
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

uint32_t OursFullFillSerialize(uint8_t* wire, int32_t& failures) {
    VELK_DataHandle command{};
    VELK_DataHandle origin{};
    failures |= VELK_Msg_CreateDataHandle(kFullCommand, &command);
    failures |= VELK_Msg_CreateDataHandle(kOrigin, &origin);
    failures |= VELK_Msg_PutUInt32(origin, 0x20711, 4242);
    failures |= VELK_Msg_PutUInt32(origin, 0x20712, 17);
    failures |= VELK_Msg_PutUInt32(origin, 0x20713, 90001);

    failures |= VELK_Msg_PutUInt32(command, 0x20721, 0x30001);
    failures |= VELK_Msg_PutInt32(command, 0x20722, -5);
    failures |= VELK_Msg_PutString(command, 0x20723, kFullSession, sizeof kFullSession - 1);
    failures |= VELK_Msg_PutUInt32(command, 0x20724, 1);
    failures |= VELK_Msg_PutWString(command, 0x20725, kProduct, kProductUnits);
    failures |= VELK_Msg_PutInt32(command, 0x20726, 0);
    failures |= VELK_Msg_PutUInt32(command, 0x20727, 30000);
    failures |= VELK_Msg_PutBinary(command, 0x20728, kUuid, sizeof kUuid);
    failures |= VELK_Msg_PutInt32(command, 0x20729, -70000);
    failures |= VELK_Msg_PutUInt32(command, 0x2072a, 0xFFFFFFFF);
    failures |= VELK_Msg_PutData(command, origin);
    failures |= VELK_Msg_DestroyDataHandle(&origin);

    uint32_t length = 0;
    failures |= VELK_Msg_Serialize(command, wire, kWireSize, &length);
    failures |= VELK_Msg_DestroyDataHandle(&command);
    return length;
}

void OursFullParseRead(const uint8_t* wire, uint32_t length, FullReadout& out, int32_t& failures) {
    VELK_DataHandle received{};
    failures |= VELK_Msg_Parse(wire, length, &received);
    failures |= VELK_Msg_GetUInt32At(received, 0x20721, 0, &out.u[0]);
    failures |= VELK_Msg_GetInt32At(received, 0x20722, 0, &out.i[0]);
    failures |= VELK_Msg_GetStringAt(received, 0x20723, 0, out.session, sizeof out.session,
                                     &out.textLength);
    failures |= VELK_Msg_GetUInt32At(received, 0x20724, 0, &out.u[1]);
    failures |= VELK_Msg_GetWStringAt(received, 0x20725, 0, out.product,
                                      sizeof out.product / sizeof out.product[0], &out.textLength);
    failures |= VELK_Msg_GetInt32At(received, 0x20726, 0, &out.i[1]);
    failures |= VELK_Msg_GetUInt32At(received, 0x20727, 0, &out.u[2]);
    failures |=
        VELK_Msg_GetBinaryAt(received, 0x20728, 0, out.uuid, sizeof out.uuid, &out.textLength);
    failures |= VELK_Msg_GetInt32At(received, 0x20729, 0, &out.i[2]);
    failures |= VELK_Msg_GetUInt32At(received, 0x2072a, 0, &out.u[3]);
    VELK_DataHandle origin{};
    failures |= VELK_Msg_GetDataAt(received, kOrigin, 0, &origin);
    failures |= VELK_Msg_GetUInt32At(origin, 0x20711, 0, &out.origin[0]);
    failures |= VELK_Msg_GetUInt32At(origin, 0x20712, 0, &out.origin[1]);
    failures |= VELK_Msg_GetUInt32At(origin, 0x20713, 0, &out.origin[2]);
    failures |= VELK_Msg_DestroyDataHandle(&origin);
    failures |= VELK_Msg_DestroyDataHandle(&received);
}

void CheckOurs(benchmark::State& state, int32_t failures, const uint8_t* wire) {
    if (failures < 0 || std::memcmp(wire, "VMB", 3) != 0) {
        state.SkipWithError("a message-buffer call failed");
    }
}

// The three kinds of work for a record, from its fill+serialise and its parse+read.
template <uint32_t (*Fill)(uint8_t*, int32_t&), typename Out,
          void (*ParseRead)(const uint8_t*, uint32_t, Out&, int32_t&)>
struct Ours {
    static void Trip(benchmark::State& state) {
        uint8_t wire[kWireSize];
        int32_t failures = 0;
        Out out{};
        for (auto _ : state) {
            const uint32_t length = Fill(wire, failures);
            ParseRead(wire, length, out, failures);
            KeepReadout(out);
        }
        CheckOurs(state, failures, wire);
    }

    static void FillOnly(benchmark::State& state) {
        uint8_t wire[kWireSize];
        int32_t failures = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(Fill(wire, failures));
            benchmark::ClobberMemory();
        }
        CheckOurs(state, failures, wire);
    }

    static void ParseOnly(benchmark::State& state) {
        uint8_t wire[kWireSize];
        int32_t failures = 0;
        const uint32_t length = Fill(wire, failures);
        Out out{};
        for (auto _ : state) {
            ParseRead(wire, length, out, failures);
            KeepReadout(out);
        }
        CheckOurs(state, failures, wire);
    }
};

// ---------------------------------------------------------------------------------------------
// One large binary item. The buffers are made once: a sender serialises into a buffer of the
// size that Serialize reports, and a reader reads into its own.

constexpr uint32_t kLargeBytes = 1u << 20;
constexpr uint32_t kLargeId = 0x20730;

struct LargeBuffers {
    std::vector<uint8_t> payload = std::vector<uint8_t>(kLargeBytes, 0x5a);
    std::vector<uint8_t> wire = std::vector<uint8_t>(kLargeBytes + 64);
    std::vector<uint8_t> back = std::vector<uint8_t>(kLargeBytes);
};

void OursLargeTrip(benchmark::State& state) {
    LargeBuffers buffers;
    int32_t failures = 0;
    for (auto _ : state) {
        VELK_DataHandle sent{};
        failures |= VELK_Msg_CreateDataHandle(kCommand, &sent);
        failures |= VELK_Msg_PutBinary(sent, kLargeId, buffers.payload.data(), kLargeBytes);
        uint32_t length = 0;
        failures |= VELK_Msg_Serialize(sent, buffers.wire.data(),
                                       static_cast<uint32_t>(buffers.wire.size()), &length);
        failures |= VELK_Msg_DestroyDataHandle(&sent);
        VELK_DataHandle received{};
        failures |= VELK_Msg_Parse(buffers.wire.data(), length, &received);
        uint32_t size = 0;
        failures |=
            VELK_Msg_GetBinaryAt(received, kLargeId, 0, buffers.back.data(), kLargeBytes, &size);
        failures |= VELK_Msg_DestroyDataHandle(&received);
        benchmark::DoNotOptimize(buffers.back.data());
        benchmark::ClobberMemory();
    }
    CheckOurs(state, failures, buffers.wire.data());
    if (buffers.back != buffers.payload) {
        state.SkipWithError("the item came back changed");
    }
}

// The four copies of the payload that a trip cannot do without, into buffers kept across
// iterations.
void CopiesLargeTrip(benchmark::State& state) {
    LargeBuffers buffers;
    std::vector<uint8_t> record(kLargeBytes);
    std::vector<uint8_t> parsed(kLargeBytes);
    for (auto _ : state) {
        std::memcpy(record.data(), buffers.payload.data(), kLargeBytes);
        benchmark::ClobberMemory();
        std::memcpy(buffers.wire.data(), record.data(), kLargeBytes);
        benchmark::ClobberMemory();
        std::memcpy(parsed.data(), buffers.wire.data(), kLargeBytes);
        benchmark::ClobberMemory();
        std::memcpy(buffers.back.data(), parsed.data(), kLargeBytes);
        benchmark::DoNotOptimize(buffers.back.data());
        benchmark::ClobberMemory();
    }
}

using OursLight = Ours<OursFillSerialize, Readout, OursParseRead>;
using OursFull = Ours<OursFullFillSerialize, FullReadout, OursFullParseRead>;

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

// The wide text's UTF-16 units with a terminator, cut to the buffer, as the wide getter does.
void CopyWideText(const std::string& bytes, VELK_WCHAR* buffer, size_t size, uint32_t& length) {
    const size_t units = bytes.size() / sizeof(VELK_WCHAR);
    const size_t copied = std::min(units, size - 1);
    std::memcpy(buffer, bytes.data(), copied * sizeof(VELK_WCHAR));
    buffer[copied] = 0;
    length = static_cast<uint32_t>(units);
}

uint32_t ProtoFullFillSerialize(velk::bench::FullCommand& command, uint8_t* wire, bool& ok) {
    command.Clear();
    velk::bench::Origin* origin = command.mutable_origin();
    origin->set_process(4242);
    origin->set_thread(17);
    origin->set_sequence(90001);

    command.set_command_id(0x30001);
    command.set_priority(-5);
    command.set_session(kFullSession, sizeof kFullSession - 1);
    command.set_flags(1);
    command.set_product(reinterpret_cast<const char*>(kProduct),
                        kProductUnits * sizeof(VELK_WCHAR));
    command.set_offset(0);
    command.set_timeout_ms(30000);
    command.set_uuid(kUuid, sizeof kUuid);
    command.set_delta(-70000);
    command.set_mask(0xFFFFFFFF);

    ok &= command.SerializeToArray(wire, static_cast<int>(kWireSize));
    return static_cast<uint32_t>(command.GetCachedSize());
}

void ProtoFullParseRead(velk::bench::FullCommand& command, const uint8_t* wire, uint32_t length,
                        FullReadout& out, bool& ok) {
    ok &= command.ParseFromArray(wire, static_cast<int>(length));
    out.u[0] = command.command_id();
    out.i[0] = command.priority();
    CopyText(command.session(), out.session, sizeof out.session, out.textLength);
    out.u[1] = command.flags();
    CopyWideText(command.product(), out.product, sizeof out.product / sizeof out.product[0],
                 out.textLength);
    out.i[1] = command.offset();
    out.u[2] = command.timeout_ms();
    const std::string& uuid = command.uuid();
    std::memcpy(out.uuid, uuid.data(), std::min(uuid.size(), sizeof out.uuid));
    out.textLength = static_cast<uint32_t>(uuid.size());
    out.i[2] = command.delta();
    out.u[3] = command.mask();
    ok &= command.has_origin();
    const velk::bench::Origin& origin = command.origin();
    out.origin[0] = origin.process();
    out.origin[1] = origin.thread();
    out.origin[2] = origin.sequence();
}

void CheckProto(benchmark::State& state, bool ok) {
    if (!ok) {
        state.SkipWithError("a protobuf call failed");
    }
}

// The three kinds of work for a message type, one message to fill and one to parse into, both
// kept across iterations.
template <typename Message, uint32_t (*Fill)(Message&, uint8_t*, bool&), typename Out,
          void (*ParseRead)(Message&, const uint8_t*, uint32_t, Out&, bool&)>
struct Proto {
    static void Trip(benchmark::State& state) {
        uint8_t wire[kWireSize];
        Message sent;
        Message received;
        bool ok = true;
        Out out{};
        for (auto _ : state) {
            const uint32_t length = Fill(sent, wire, ok);
            ParseRead(received, wire, length, out, ok);
            KeepReadout(out);
        }
        CheckProto(state, ok);
    }

    static void FillOnly(benchmark::State& state) {
        uint8_t wire[kWireSize];
        Message sent;
        bool ok = true;
        for (auto _ : state) {
            benchmark::DoNotOptimize(Fill(sent, wire, ok));
            benchmark::ClobberMemory();
        }
        CheckProto(state, ok);
    }

    static void ParseOnly(benchmark::State& state) {
        uint8_t wire[kWireSize];
        Message sent;
        Message received;
        bool ok = true;
        const uint32_t length = Fill(sent, wire, ok);
        Out out{};
        for (auto _ : state) {
            ParseRead(received, wire, length, out, ok);
            KeepReadout(out);
        }
        CheckProto(state, ok);
    }
};

using ProtoLight = Proto<velk::bench::Command, ProtoFillSerialize, Readout, ProtoParseRead>;
using ProtoFull =
    Proto<velk::bench::FullCommand, ProtoFullFillSerialize, FullReadout, ProtoFullParseRead>;

// The protobuf side of a kind of work.
#define VELK_BENCH_PROTO(work) work

#else

// Without protobuf only our side runs.
#define VELK_BENCH_PROTO(work) nullptr

#endif

// ---------------------------------------------------------------------------------------------
// Passes and the ratio

struct Work {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*other)(benchmark::State&); // null without protobuf
    const char* otherName = "protobuf";
    uint32_t payloadBytes = 0; // for a throughput beside the time; 0: none printed
};

constexpr Work kWork[] = {
    {"trip", OursLight::Trip, VELK_BENCH_PROTO(ProtoLight::Trip)},
    {"fill+serialise", OursLight::FillOnly, VELK_BENCH_PROTO(ProtoLight::FillOnly)},
    {"parse+read", OursLight::ParseOnly, VELK_BENCH_PROTO(ProtoLight::ParseOnly)},
    {"full trip", OursFull::Trip, VELK_BENCH_PROTO(ProtoFull::Trip)},
    {"full fill+ser.", OursFull::FillOnly, VELK_BENCH_PROTO(ProtoFull::FillOnly)},
    {"full parse+read", OursFull::ParseOnly, VELK_BENCH_PROTO(ProtoFull::ParseOnly)},
    {"1 MiB binary", OursLargeTrip, CopiesLargeTrip, "copies", kLargeBytes},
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
            const std::vector<double>& other = m_ns[std::string(work.name) + "/" + work.otherName];
            if (other.empty()) {
                std::printf("%-15s median of %zu passes: ours %.1f ns (no %s in this build)\n",
                            work.name, ours.size(), oursNs, work.otherName);
                continue;
            }
            const double otherNs = velk_bench::Median(other);
            std::printf("%-15s median of %zu passes: ours %.1f ns, %s %.1f ns, ours/%s %.3f",
                        work.name, std::min(ours.size(), other.size()), oursNs, work.otherName,
                        otherNs, work.otherName, oursNs / otherNs);
            if (work.payloadBytes > 0) {
                // Bytes per nanosecond are GB/s.
                std::printf(" (ours %.2f GB/s, %s %.2f GB/s)", work.payloadBytes / oursNs,
                            work.otherName, work.payloadBytes / otherNs);
            }
            std::printf("\n");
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
            if (work.other != nullptr) {
                benchmark::RegisterBenchmark(BenchmarkName(work, work.otherName, pass).c_str(),
                                             work.other)
                    ->UseRealTime();
            }
        }
    }
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
