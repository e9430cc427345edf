// VELK_TestSeams.h - failure injection for the tests of the client library.
//
// The shipped library is built without VELK_CLIENT_TEST_SEAMS: every seam is then a constant
// false and the optimiser removes it. The test build (velk_client_testable) sets the flags.
#pragma once

#if VELK_CLIENT_TEST_SEAMS
#include <atomic>
#endif

namespace velk_client::test_seams {

#if VELK_CLIENT_TEST_SEAMS
// Each flag makes the next matching operation fail as if the platform had refused it.
extern std::atomic<bool> g_bFailManagerAllocation;
extern std::atomic<bool> g_bFailServerAllocation;
extern std::atomic<bool> g_bFailMsgIdAllocation;
extern std::atomic<bool> g_bFailUuid;

inline bool Fail(std::atomic<bool>& flag) {
    return flag.load();
}
#define VELK_SEAM_FAILS(name) ::velk_client::test_seams::Fail(::velk_client::test_seams::name)
#else
#define VELK_SEAM_FAILS(name) false
#endif

} // namespace velk_client::test_seams
