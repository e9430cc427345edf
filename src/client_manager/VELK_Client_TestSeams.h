// VELK_Client_TestSeams.h - failure injection for the tests of the client library.
//
// The shipped library is built without VELK_CLIENT_TEST_SEAMS: every seam is then a constant
// false or nothing at all, and the optimiser removes it. The test build (velk_client_seams)
// sets the flags and hooks.
#pragma once

#if defined(VELK_CLIENT_TEST_SEAMS)
#include <atomic>
#include <cstdint>
#endif

namespace velk_client {
class CVELK_ClientManager;
} // namespace velk_client

namespace velk_client::test_seams {

#if defined(VELK_CLIENT_TEST_SEAMS)
// Each flag makes the next matching operation fail as if the platform had refused it.
extern std::atomic<bool> g_bFailManagerAllocation;
extern std::atomic<bool> g_bFailServerAllocation;
extern std::atomic<bool> g_bFailMsgIdAllocation;
extern std::atomic<bool> g_bFailUuid;
// While set, building a command's request throws std::bad_alloc, as running out of memory
// there would, after the command's tracking entry was made.
extern std::atomic<bool> g_bFailCommandAllocation;

inline bool Fail(std::atomic<bool>& flag) {
    return flag.load();
}
#define VELK_SEAM_FAILS(name) ::velk_client::test_seams::Fail(::velk_client::test_seams::name)

// Each hook, when set, runs with the manager at the place it names: where a host callback
// would run, so that a test can do there what a host callback may do.
using Hook = void (*)(CVELK_ClientManager& manager);
// Inside every forwarding export, once it holds the manager and before the operation runs.
extern std::atomic<Hook> g_fnInsideExport;
// Inside the manager's request dispatcher, between its entry and exit traces.
extern std::atomic<Hook> g_fnInsideRequest;

inline void Run(std::atomic<Hook>& hook, CVELK_ClientManager& manager) {
    if (Hook function = hook.load()) {
        function(manager);
    }
}
#define VELK_SEAM_RUN(name, manager)                                                               \
    ::velk_client::test_seams::Run(::velk_client::test_seams::name, manager)

// Each value, when not 0, replaces a bound of the shipped library, so that a test can reach
// the bound's end without waiting as long as a host would.
// The longest wait of VELK_CLI_ClientWaitEnding, in milliseconds.
extern std::atomic<uint32_t> g_uiClientWaitBoundMs;

inline uint32_t Value(std::atomic<uint32_t>& seam, uint32_t shipped) {
    const uint32_t value = seam.load();
    return value != 0 ? value : shipped;
}
#define VELK_SEAM_VALUE(name, shipped)                                                             \
    ::velk_client::test_seams::Value(::velk_client::test_seams::name, shipped)
#else
#define VELK_SEAM_FAILS(name) false
#define VELK_SEAM_RUN(name, manager) ((void)0)
#define VELK_SEAM_VALUE(name, shipped) (shipped)
#endif

} // namespace velk_client::test_seams
