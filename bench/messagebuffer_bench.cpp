// One command's trip through the message-buffer library, as a sender and a receiver make it:
// build a command-sized record (ten values, one of them a nested record of three), serialise
// it, parse it on the other side and read every value back. Handles are created and destroyed
// in every iteration, as real senders and receivers do.
#include <VELK_Msg.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kCommand = 0x1000b;
constexpr uint32_t kTarget = 0x10005;
constexpr char kSession[] = "3f2a9c1e-session";
constexpr char kVerb[] = "open";
constexpr uint8_t kUuid[16] = {0x3f, 0x2a, 0x9c, 0x1e, 0x55, 0x10, 0x4b, 0x7d,
                               0x81, 0x02, 0xaa, 0x5c, 0x19, 0xe0, 0x44, 0x6b};

void CommandRoundTrip(benchmark::State& state) {
    uint8_t wire[512];
    int32_t failures = 0;
    for (auto _ : state) {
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
        failures |= VELK_Msg_Serialize(command, wire, sizeof wire, &length);
        failures |= VELK_Msg_DestroyDataHandle(&command);

        VELK_DataHandle received{};
        failures |= VELK_Msg_Parse(wire, length, &received);
        uint32_t u[4];
        int32_t i[2];
        char session[40];
        char verb[16];
        uint8_t uuid[16];
        uint32_t textLength = 0;
        failures |= VELK_Msg_GetUInt32At(received, 0x20709, 0, &u[0]);
        failures |= VELK_Msg_GetUInt32At(received, 0x2070a, 0, &u[1]);
        failures |=
            VELK_Msg_GetStringAt(received, 0x20643, 0, session, sizeof session, &textLength);
        failures |= VELK_Msg_GetInt32At(received, 0x20708, 0, &i[0]);
        failures |= VELK_Msg_GetStringAt(received, 0x20644, 0, verb, sizeof verb, &textLength);
        failures |= VELK_Msg_GetUInt32At(received, 0x2070b, 0, &u[2]);
        failures |= VELK_Msg_GetBinaryAt(received, 0x20645, 0, uuid, sizeof uuid, &textLength);
        failures |= VELK_Msg_GetInt32At(received, 0x2070c, 0, &i[1]);
        failures |= VELK_Msg_GetUInt32At(received, 0x2070d, 0, &u[3]);
        VELK_DataHandle nested{};
        failures |= VELK_Msg_GetDataAt(received, kTarget, 0, &nested);
        uint32_t n[2];
        int32_t m = 0;
        failures |= VELK_Msg_GetUInt32At(nested, 0x20701, 0, &n[0]);
        failures |= VELK_Msg_GetInt32At(nested, 0x20702, 0, &m);
        failures |= VELK_Msg_GetUInt32At(nested, 0x20703, 0, &n[1]);
        failures |= VELK_Msg_DestroyDataHandle(&nested);
        failures |= VELK_Msg_DestroyDataHandle(&received);

        benchmark::DoNotOptimize(u);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(verb);
        benchmark::DoNotOptimize(uuid);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(m);
        benchmark::ClobberMemory();
    }
    // Every result code is OK (0x20FF0000) or a failure (negative): OR-ing a failure sets the
    // sign bit.
    if (failures < 0 || std::memcmp(wire, "VMB", 3) != 0) {
        state.SkipWithError("a message-buffer call failed");
    }
}
BENCHMARK(CommandRoundTrip);

} // namespace

BENCHMARK_MAIN();
