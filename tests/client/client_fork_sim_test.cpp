// A child made by fork while the parent's library is busy, the master simulator as the peer
// of both processes: in the child the parent's library answers as not initialised without
// waiting for anything, the child initialises its own and works with the master, and the
// parent's callback server goes on serving. Linux only: Windows has no fork.
#include "client_library/VELK_ClientLibraryState.h"

#include "ClientTestSupport.h"

#include <MasterSimulator.h>
#include <SimulatorControl.h>
#include <TestWaits.h>

#include <VELK_ClientLibrary.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using velk_test::Gate;
using velk_test::SimulatorControl;

// This AddressSanitizer takes none of its allocator's locks around fork: a child forked while
// a thread of the parent was inside the allocator waits for ever at its first allocation there
// (seen: the child's new threads all waiting for one of the allocator's locks). The parent's
// library threads run at every fork below, so under it these tests would fail now and then
// and say nothing of the library; the other builds run them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkedChildMayHangInTheAllocator = true;
#else
constexpr bool kForkedChildMayHangInTheAllocator = false;
#endif
constexpr char kWhySkipped[] = "this AddressSanitizer's allocator is not safe across a fork of "
                               "a process whose threads run";

// The simulator's script and control lines name the same IDs.
constexpr uint32_t kParentEvent = 0x100;
constexpr uint32_t kChildEvent = 0x200;
constexpr uint32_t kParentCommand = 0x3001;
constexpr uint32_t kChildCommand = 0x3002;
// The whole life of a child: an export that waited for a lock the parent's threads hold would
// keep it far longer, and the alarm then ends it, so that a fault fails instead of hanging.
constexpr unsigned kChildAlarmSeconds = 20;
// What the parent allows the child beyond its alarm before killing it.
constexpr auto kChildBound = std::chrono::seconds(kChildAlarmSeconds + 10);

ClientContext MakeContext(const char* contextKey) {
    ClientContext context{};
    strncpy(context.contextKey, contextKey, VELK_KEY_SIZE - 1);
    strncpy(context.registration.clientSessionKey, "session-1", VELK_KEY_SIZE - 1);
    return context;
}

// What the host callbacks do, set by each test before anything is delivered.
std::function<void()> g_onParentCallback;
std::atomic<int> g_parentCallbacks{0};
std::atomic<int> g_childCallbacks{0};

void ParentEvent(const ClientContext*, const EventRecord*, uint64_t, uint32_t,
                 const EventEndpoint*) {
    if (g_parentCallbacks.fetch_add(1) == 0 && g_onParentCallback) {
        g_onParentCallback();
    }
}
uint32_t ParentResult(const char*, CommandResult*, CommandResult*) {
    if (g_parentCallbacks.fetch_add(1) == 0 && g_onParentCallback) {
        g_onParentCallback();
    }
    return 0;
}
void ChildEvent(const ClientContext*, const EventRecord*, uint64_t, uint32_t,
                const EventEndpoint*) {
    ++g_childCallbacks;
}
uint32_t ChildResult(const char*, CommandResult*, CommandResult*) {
    ++g_childCallbacks;
    return 0;
}

// A tracked command of context `context`; its tracking ID is in the record.
CommandRecord TrackedCommand(const ClientContext& context, uint32_t commandId) {
    CommandRecord command{};
    command.context = context;
    command.uiCommandID = commandId;
    VELK_CLI_GenerateTrackingID(command.szTrackingID, sizeof command.szTrackingID);
    return command;
}

// Runs `body` in a child made by fork, under its alarm; its exit code, or -1 when it did not
// exit by itself (the alarm or the parent's bound ended it).
int RunInChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -2;
    }
    if (child == 0) {
        ::alarm(kChildAlarmSeconds);
        ::_exit(body());
    }
    const int status = velk_test::WaitForChild(child, kChildBound);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's exit codes: which step failed.
enum ChildStep : int {
    kChildOk = 0,
    kInheritedAnswered = 10, // an export of the parent's library answered other than refused
    kUnInitFailed,
    kInitFailed,
    kRequestFailed, // a request of the child's own library failed
    kNoCallback,    // the master's delivery never reached the child's callback
    kFinalUnInitFailed,
};

// The exports that take the locks of the manager that the parent's callback may hold: each
// is refused at once in the child.
int RefusedInChild(const ClientContext& context, const CommandRecord& command) {
    const uint32_t refused = VELK_RESULT_NOT_INITIALIZED;
    CommandRecord again = command;
    CommandResult reply{};
    const uint32_t results[] = {
        VELK_CLI_RegisterInterestedEvent(&context, kParentEvent, 0, 0, &ParentEvent),
        VELK_CLI_UnregisterInterestedEvent(&context, kParentEvent, &ParentEvent),
        VELK_CLI_ExecuteCommand(&again, &ParentResult, &reply),
        VELK_CLI_DestroyTrackingID(command.szTrackingID),
        VELK_CLI_ClientWaitEnding(context.registration.clientSessionKey),
        VELK_CLI_IsCancel(),
    };
    for (uint32_t result : results) {
        if (result != refused) {
            return kInheritedAnswered;
        }
    }
    return kChildOk;
}

// The child's own library, from its initialisation to its release, with one round trip
// through the master that comes back to the child's callback server.
int ChildOwnLibrary(bool byEvent) {
    if (VELK_CLI_Init(nullptr, 0) != VELK_RESULT_OK) {
        return kInitFailed;
    }
    const ClientContext context = MakeContext("child");
    if (byEvent) {
        if (VELK_CLI_RegisterInterestedEvent(&context, kChildEvent, 0, 0, &ChildEvent) !=
            VELK_RESULT_OK) {
            return kRequestFailed;
        }
        EventRecord event{};
        event.uiEventID = kChildEvent;
        if (VELK_CLI_SendEvent(&context, nullptr, &event) != VELK_RESULT_OK) {
            return kRequestFailed;
        }
    } else {
        CommandRecord command = TrackedCommand(context, kChildCommand);
        CommandResult reply{};
        if (VELK_CLI_ExecuteCommand(&command, &ChildResult, &reply) != VELK_RESULT_OK) {
            return kRequestFailed;
        }
        VELK_CLI_DestroyDataHandle(&reply.pReport);
    }
    if (!velk_test::WaitUntil([] { return g_childCallbacks.load() > 0; })) {
        return kNoCallback;
    }
    return VELK_CLI_UnInit() == VELK_RESULT_OK ? kChildOk : kFinalUnInitFailed;
}

struct ForkCase {
    const char* name;
    bool byEvent; // the parent's callback is an event callback, else a command's result
};

std::ostream& operator<<(std::ostream& os, const ForkCase& c) {
    return os << c.name;
}

class ForkWhileACallbackRuns : public ::testing::TestWithParam<ForkCase> {
protected:
    void TearDown() override {
        gate_.Open();
        if (g_pClientManager.load() != nullptr) {
            EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
        }
        g_onParentCallback = nullptr;
        g_parentCallbacks = 0;
        g_childCallbacks = 0;
    }

    // Has the master call the parent's callback once (which then waits at the gate).
    void DeliverToParent(const ClientContext& context) {
        if (GetParam().byEvent) {
            ASSERT_TRUE(SimulatorControl(std::string("event 0x100 to ") +
                                         g_pClientManager.load()->RPCName()));
        } else {
            CommandRecord command = TrackedCommand(context, kParentCommand);
            CommandResult reply{};
            ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_ExecuteCommand(&command, &ParentResult, &reply));
            VELK_CLI_DestroyDataHandle(&reply.pReport);
        }
    }

    velk_test::MasterSimulator sim_;
    Gate gate_;
};

TEST_P(ForkWhileACallbackRuns, TheChildStartsAfreshAndTheParentServesOn) {
    if (kForkedChildMayHangInTheAllocator) {
        GTEST_SKIP() << kWhySkipped;
    }
    const ForkCase& c = GetParam();
    ASSERT_TRUE(sim_.Start("results 0x3001 1\nresults 0x3002 1\n"));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    const std::string parentEndpoint = g_pClientManager.load()->RPCName();
    const ClientContext context = MakeContext("parent");
    ASSERT_EQ(VELK_RESULT_OK,
              VELK_CLI_RegisterInterestedEvent(&context, kParentEvent, 0, 0, &ParentEvent));
    g_onParentCallback = [this] {
        gate_.Arrive();
        gate_.WaitOpen();
    };
    DeliverToParent(context);
    ASSERT_TRUE(gate_.WaitArrived(1)) << "the parent's callback did not run";
    const CommandRecord someCommand = TrackedCommand(context, kParentCommand);

    const int child = RunInChild([&] {
        const int refused = RefusedInChild(context, someCommand);
        if (refused != kChildOk) {
            return refused;
        }
        if (VELK_CLI_UnInit() != VELK_RESULT_OK || g_pClientManager.load() != nullptr) {
            return static_cast<int>(kUnInitFailed);
        }
        return ChildOwnLibrary(c.byEvent);
    });
    EXPECT_EQ(kChildOk, child) << "-1: the child hung (its alarm or the bound ended it); "
                                  "10: refused no export; 11: UnInit; 12: Init; 13: a request "
                                  "of its own; 14: no callback of its own; 15: its last UnInit";

    // The parent's callback returns, and the parent's server takes the next delivery.
    gate_.Open();
    ASSERT_EQ(parentEndpoint, g_pClientManager.load()->RPCName());
    DeliverToParent(context);
    EXPECT_TRUE(velk_test::WaitUntil([] { return g_parentCallbacks.load() >= 2; }))
        << "the parent's callback server stopped serving after the child";
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkWhileACallbackRuns,
                         ::testing::Values(ForkCase{"EventCallback", true},
                                           ForkCase{"CommandResultCallback", false}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) {
                             return info.param.name;
                         });

// The library's own lock, held by a parent thread across the fork: the child's lifecycle
// calls do not wait for it.
TEST(ForkWhileTheLibraryLockIsHeld, TheChildInitialisesAndReleases) {
    if (kForkedChildMayHangInTheAllocator) {
        GTEST_SKIP() << kWhySkipped;
    }
    velk_test::MasterSimulator sim;
    ASSERT_TRUE(sim.Start(""));
    ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
    ASSERT_EQ(VELK_RESULT_ALREADY_INITIALIZED, VELK_CLI_Init(nullptr, 0)); // a count of 2
    Gate held;
    std::thread holder([&] {
        velk_client::CCriticalSectionGuard guard(g_csClientLibrary);
        held.Arrive();
        held.WaitOpen();
    });
    ASSERT_TRUE(held.WaitArrived(1));

    const int child = RunInChild([] {
        if (VELK_CLI_IsCancel() != VELK_RESULT_NOT_INITIALIZED) {
            return static_cast<int>(kInheritedAnswered);
        }
        // Init first this time: the parent's copy and count are forgotten all the same.
        if (VELK_CLI_Init(nullptr, 0) != VELK_RESULT_OK) {
            return static_cast<int>(kInitFailed);
        }
        if (VELK_CLI_IsCancel() != VELK_RESULT_NOT_FOUND) {
            return static_cast<int>(kRequestFailed);
        }
        return VELK_CLI_UnInit() == VELK_RESULT_OK && g_pClientManager.load() == nullptr
                   ? static_cast<int>(kChildOk)
                   : static_cast<int>(kFinalUnInitFailed);
    });
    held.Open();
    holder.join();
    EXPECT_EQ(kChildOk, child) << "-1: the child hung on the library's lock";

    EXPECT_EQ(VELK_RESULT_STILL_REFERENCED, VELK_CLI_UnInit());
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_UnInit());
}

} // namespace
