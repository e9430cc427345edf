// VELK_Msg_TestSeams.h - what the tests of the message buffers can see, in the build of the
// library with test seams only (VELK_MSG_TEST_SEAMS); the shipped library has none of it.
#pragma once

#if defined(VELK_MSG_TEST_SEAMS)
#include <atomic>
#include <cstdint>
#endif

namespace velk::msg::test_seams {

// Counts the items that lookups examine: how the cost of reading grows is a property worth a
// test, and the shipped library leaves the counter out.
#if defined(VELK_MSG_TEST_SEAMS)
inline std::atomic<uint64_t> g_itemsExamined{0};
inline void Examined() noexcept {
    g_itemsExamined.fetch_add(1, std::memory_order_relaxed);
}
#else
inline void Examined() noexcept {}
#endif

} // namespace velk::msg::test_seams
