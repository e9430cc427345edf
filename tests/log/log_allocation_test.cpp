// Log_GetLogLevel runs for every trace statement, also when nothing is written, so it must not
// allocate. This binary counts the calls of operator new per thread to check that.
#include <VELK_Log.h>

#include <ThreadAllocations.h>

#include <gtest/gtest.h>

#if defined(_WIN32)

namespace {

TEST(LogLevelCostTest, AskingForALevelDoesNotAllocate) {
    GTEST_SKIP() << "the DLL carries its own C++ runtime (linked in statically), so an operator "
                    "new of this binary would not see the library's allocations";
}

} // namespace

#else

namespace {

TEST(LogLevelCostTest, AskingForALevelDoesNotAllocate) {
    void* const log = Log_GetDefaultHandle();
    const size_t beforeConfigure = velk_test::ThreadAllocations();
    ASSERT_EQ(Log_Configure("1,Some Module=2", nullptr), 0);
    ASSERT_GT(velk_test::ThreadAllocations(), beforeConfigure)
        << "the library's allocations are not counted";

    struct Case {
        const char* levels;
        uint32_t expectedSum; // of the three modules below
    };
    const Case cases[] = {{"3", 9}, {"3,Mod A=4,VELK_Client Library=5", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        ASSERT_EQ(Log_Configure(c.levels, nullptr), 0);

        const size_t before = velk_test::ThreadAllocations();
        uint32_t sum = 0;
        for (const VELK_WCHAR* module :
             {VELK_WTEXT("VELK_Client Library"), VELK_WTEXT("Mod A"), VELK_WTEXT("Other")}) {
            sum += Log_GetLogLevel(log, module);
        }
        EXPECT_EQ(velk_test::ThreadAllocations(), before);
        EXPECT_EQ(sum, c.expectedSum);
    }
    Log_Configure("0", nullptr);
}

} // namespace

#endif
