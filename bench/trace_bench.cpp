// The cost of a trace statement: with the gate closed (the normal state of a host) it must be
// no more than the two level look-ups; with the gate open, formatting and handing over a line.
#include <VELK_Log.h>
#include <VELK_Trace.h>

#include <benchmark/benchmark.h>

namespace {

void DiscardLine(void*, const Log_Line*) {}

void BM_TraceGateClosed(benchmark::State& state) {
    Log_Configure("0", nullptr);
    int32_t count = 0;
    for (auto _ : state) {
        VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::ExecuteCommand", "count ", ++count);
    }
    benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_TraceGateClosed);

void BM_TraceLineToSink(benchmark::State& state) {
    Log_SetSink(&DiscardLine, nullptr);
    Log_Configure("2", nullptr);
    int32_t count = 0;
    for (auto _ : state) {
        VELK_TRACE_ENTRY("velk_client::CVELK_ClientManager::ExecuteCommand", "count ", ++count);
    }
    Log_Configure("0", nullptr);
    Log_SetSink(nullptr, nullptr);
}
BENCHMARK(BM_TraceLineToSink);

} // namespace

BENCHMARK_MAIN();
