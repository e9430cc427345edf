// Log_GetLogLevel runs for every trace statement, also when nothing is written, so it must not
// allocate. This binary counts the calls of operator new per thread to check that.
#include <VELK_Log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#if defined(_WIN32)

namespace {

TEST(LogLevelCostTest, AskingForALevelDoesNotAllocate) {
    GTEST_SKIP() << "the DLL carries its own C++ runtime (linked in statically), so an operator "
                    "new of this binary would not see the library's allocations";
}

} // namespace

#else

namespace {
thread_local size_t t_allocations = 0;
} // namespace

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

// The replacements allocate with malloc and release with free, as a pair. GCC at -Os inlines
// them into their callers and then takes the free for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

TEST(LogLevelCostTest, AskingForALevelDoesNotAllocate) {
    void* const log = Log_GetDefaultHandle();
    const size_t beforeConfigure = t_allocations;
    ASSERT_EQ(Log_Configure("1,Some Module=2", nullptr), 0);
    ASSERT_GT(t_allocations, beforeConfigure) << "the library's allocations are not counted";

    struct Case {
        const char* levels;
        uint32_t expectedSum; // of the three modules below
    };
    const Case cases[] = {{"3", 9}, {"3,Mod A=4,VELK_Client Library=5", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        ASSERT_EQ(Log_Configure(c.levels, nullptr), 0);

        const size_t before = t_allocations;
        uint32_t sum = 0;
        for (const VELK_WCHAR* module :
             {VELK_WTEXT("VELK_Client Library"), VELK_WTEXT("Mod A"), VELK_WTEXT("Other")}) {
            sum += Log_GetLogLevel(log, module);
        }
        EXPECT_EQ(t_allocations, before);
        EXPECT_EQ(sum, c.expectedSum);
    }
    Log_Configure("0", nullptr);
}

} // namespace

#endif
