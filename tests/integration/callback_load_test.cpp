// Many host threads execute tracked commands while the master simulator delivers two results
// for each: every result reaches its callback exactly once and no tracking entry is left.
#include "client_library/VELK_ClientLibraryState.h"

#include <MasterSimulator.h>

#include <VELK_ClientLibrary.h>
#include <VELK_Msg.h>

#include "ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kThreads = 16;
// Fewer under ThreadSanitizer and under Wine, where every call costs many times more.
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr int kCommandsPerThread = 100;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kCommandsPerThread = 100;
#else
constexpr int kCommandsPerThread = 1000;
#endif
#else
constexpr int kCommandsPerThread = 1000;
#endif
constexpr int kResultsPerCommand = 2;
constexpr uint32_t kCommandId = 0x3100;
// Wide: the whole run takes seconds; this only keeps a lost result from hanging the test.
constexpr auto kLoadBound = std::chrono::seconds(240);

struct Tracked {
    uint64_t userData = 0;
    int calls = 0;
    bool wrongUserData = false;
};

std::mutex g_mutex;
std::unordered_map<std::string, Tracked> g_tracked; // guarded by g_mutex
std::atomic<int> g_calls{0};

uint32_t OnResult(const char* trackingId, CommandResult* result, CommandResult* reply) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Tracked& t = g_tracked[trackingId];
        ++t.calls;
        t.wrongUserData |= t.userData != result->pUserData;
    }
    reply->iResultCode = result->iResultCode;
    ++g_calls;
    return 0;
}

TEST(CallbackLoad, EveryResultOfEveryCommandReachesItsCallbackOnce) {
    velk_test::MasterSimulator sim;
    ASSERT_TRUE(sim.Start("results 0x3100 2\ndeliver threads 8\n", {"--quiet", "--threads", "8"}));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 8));

    std::vector<std::vector<std::string>> ids(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string session = "load-session-" + std::to_string(t);
            for (int i = 0; i < kCommandsPerThread; ++i) {
                CommandRecord command{};
                strcpy(command.context.contextKey, "load-context");
                strcpy(command.context.registration.clientSessionKey, session.c_str());
                command.uiCommandID = kCommandId;
                VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
                command.pUserData = (static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(i);
                {
                    // Entered before the command goes: its results may come before the reply.
                    std::lock_guard<std::mutex> lock(g_mutex);
                    g_tracked[command.szTrackingID].userData = command.pUserData;
                }
                CommandResult reply{};
                if (VELK_CLI_ExecuteCommand(&command, &OnResult, &reply) != VELK_RESULT_OK) {
                    ++failures;
                }
                VELK_Msg_DestroyDataHandle(&reply.pReport);
                ids[t].push_back(command.szTrackingID);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    const int expected = kThreads * kCommandsPerThread * kResultsPerCommand;
    EXPECT_TRUE(velk_test::WaitUntil([&] { return g_calls.load() >= expected; }, kLoadBound))
        << g_calls.load() << " of " << expected << " results arrived";

    // Each client ends its commands; afterwards no tracking entry is left.
    for (int t = 0; t < kThreads; ++t) {
        const std::string session = "load-session-" + std::to_string(t);
        EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_ClientWaitEnding(session.c_str()));
    }
    int left = 0;
    for (const auto& perThread : ids) {
        for (const std::string& id : perThread) {
            left += VELK_CLI_DestroyTrackingID(id.c_str()) != VELK_RESULT_NOT_FOUND ? 1 : 0;
        }
    }
    EXPECT_EQ(0, left) << "tracking entries left";
    EXPECT_EQ(expected, g_calls.load());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(static_cast<size_t>(kThreads * kCommandsPerThread), g_tracked.size());
        int wrongCount = 0;
        int wrongUserData = 0;
        for (const auto& [id, t] : g_tracked) {
            wrongCount += t.calls != kResultsPerCommand ? 1 : 0;
            wrongUserData += t.wrongUserData ? 1 : 0;
        }
        EXPECT_EQ(0, wrongCount) << "commands whose results did not arrive exactly twice";
        EXPECT_EQ(0, wrongUserData);
    }
    // The master saw every reply: 202 and the code the callback gave back.
    size_t answered = 0;
    for (const velk_test::SimulatorRecord& r : sim.Records()) {
        if (r.Has("delivery") && r.Text("delivery") == "result" && r.Has("reply_lead") &&
            r.Number("reply_lead") == 202 && r.Number("reply_code") == VELK_RESULT_OK) {
            ++answered;
        }
    }
    EXPECT_EQ(static_cast<size_t>(expected), answered);
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

} // namespace
