// The tracking table and the client-wait table of the client manager, and command execution
// where no master answers.
#include "client_library/VELK_ClientLibraryState.h"

#include "ClientTestUtil.h"
#include "ManagerTestAccess.h"

#include <VELK_ClientLibrary.h>

#include "LogCapture.h"
#include "TestSystem.h"
#include "ThreadAllocations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using velk_client::ClientWaitInfo;
using velk_client::CVELK_ClientManager;
using velk_client::CVELK_ClientManagerTestAccess;
using velk_client::TrackingInfo;

constexpr const char* kClient = "client-session-key-0000000000000001";

// Serves as an address to store and compare; no test here relies on it being called.
uint32_t TestCallback(const char*, CommandResult*, CommandResult*) {
    return VELK_RESULT_OK;
}

CommandRecord MakeCommand(const char* trackingId, const char* client = kClient) {
    CommandRecord command;
    // Zeroing first, then copying at most VELK_KEY_SIZE - 1 characters, leaves a terminating zero
    // in each key even when the source is too long.
    std::memset(&command, 0, sizeof command);
    std::strncpy(command.context.contextKey, "context-key", VELK_KEY_SIZE - 1);
    std::strncpy(command.context.registration.clientSessionKey, client, VELK_KEY_SIZE - 1);
    std::strncpy(command.szTrackingID, trackingId, VELK_KEY_SIZE - 1);
    command.uiCommandID = 0x3001;
    // Fills all 64 bits, so a user value cut to 32 bits on its way into the table would not
    // compare equal.
    command.pUserData = 0x1122334455667788ull;
    return command;
}

// A manager whose requests reach no master: its runtime folder holds no master endpoint.
class Tracking : public ::testing::Test {
protected:
    // The folder and variable must be ready before VELK_CLI_Init. A failed ASSERT here also keeps
    // the test body from running with a null manager_.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velk-tracking-" + std::to_string(velk_test::ProcessId()));
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        velk_test::SetEnv("VELK_RUNTIME_DIR", dir_.string().c_str());
        ASSERT_EQ(VELK_RESULT_OK, VELK_CLI_Init(nullptr, 0));
        manager_ = g_pClientManager.load();
        ASSERT_NE(nullptr, manager_);
        access_.emplace(*manager_);
    }
    void TearDown() override {
        // Dropped before the library shuts down, since it was built on the manager that
        // VELK_CLI_Init set up.
        access_.reset();
        VELK_CLI_UnInit();
        velk_test::UnsetEnv("VELK_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    bool Traced(const std::string& text, uint32_t level = 2) const {
        for (const auto& line : log_.Lines()) {
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }
    int CountStartingWith(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : log_.Lines()) {
            // Adds 1 for each line that has the prefix at position 0; a match further inside a
            // line does not count.
            n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    std::filesystem::path dir_;
    velk_test::LogCapture log_{"2"};
    CVELK_ClientManager* manager_ = nullptr;
    // Optional because it needs a manager, which exists only once SetUp has initialised the
    // library.
    std::optional<CVELK_ClientManagerTestAccess> access_;
};

TEST_F(Tracking, AddEntersTheCommandUnderItsClient) {
    CommandRecord command = MakeCommand("tracking-1");
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&command, &TestCallback));

    TrackingInfo info;
    ASSERT_TRUE(access_->Tracking("tracking-1", info));
    EXPECT_EQ(&TestCallback, info.pfnCommandCallback);
    EXPECT_EQ(0x1122334455667788ull, info.pUserData);
    EXPECT_EQ(0u, info.uiRefCount);
    EXPECT_FALSE(info.bDelete);
    EXPECT_EQ(kClient, info.strClientSessionKey);
    ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(kClient, client));
    EXPECT_EQ((std::set<std::string, std::less<>>{"tracking-1"}), client.setTrackingID);
    EXPECT_EQ(nullptr, client.hWaitEvent);

    // The same tracking ID again, also for another client: refused, the first entry unchanged.
    CommandRecord again = MakeCommand("tracking-1", "another-client");
    EXPECT_EQ(VELK_RESULT_TRACKING_IN_USE, manager_->AddTrackingInfo(&again, &TestCallback));
    ASSERT_TRUE(access_->Tracking("tracking-1", info));
    EXPECT_EQ(kClient, info.strClientSessionKey);
    EXPECT_FALSE(access_->Client("another-client", client));
}

TEST_F(Tracking, ReleaseFollowsCountAndMark) {
    CommandRecord command = MakeCommand("tracking-2");
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&command, &TestCallback));

    // Unmarked, no delivery: a decrement does not wrap below 0 and the entry stays.
    EXPECT_EQ(VELK_RESULT_TRACKING_BUSY, manager_->ReleaseTrackingInfo("tracking-2", true));
    TrackingInfo info;
    ASSERT_TRUE(access_->Tracking("tracking-2", info));
    EXPECT_EQ(0u, info.uiRefCount);
    EXPECT_TRUE(Traced("Tracking ID still use, szTrackingID: tracking-2, bDelete =  0, "
                       "uiRefCount =  0"));

    // Two deliveries under way, then the host destroys the ID: it stays until both ended.
    ASSERT_TRUE(access_->ChangeTracking("tracking-2", [](TrackingInfo& i) { i.uiRefCount = 2; }));
    // Destroying marks the entry and reports success even though the entry stays. It takes nothing
    // off the count: the next release brings 2 down to 1, as the trace line shows.
    EXPECT_EQ(VELK_RESULT_OK, VELK_CLI_DestroyTrackingID("tracking-2"));
    ASSERT_TRUE(access_->Tracking("tracking-2", info));
    EXPECT_TRUE(info.bDelete);
    EXPECT_EQ(VELK_RESULT_TRACKING_BUSY, manager_->ReleaseTrackingInfo("tracking-2", true));
    EXPECT_TRUE(Traced("Tracking ID still use, szTrackingID: tracking-2, bDelete =  1, "
                       "uiRefCount =  0x1"));
    // The second release takes the count from 1 to 0, and with the mark set the entry is erased.
    EXPECT_EQ(VELK_RESULT_OK, manager_->ReleaseTrackingInfo("tracking-2", true));
    EXPECT_FALSE(access_->Tracking("tracking-2", info));
    ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(kClient, client)); // the client entry outlives its last ID
    EXPECT_TRUE(client.setTrackingID.empty());

    // Gone: the ID is unknown now and may be used again.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, manager_->ReleaseTrackingInfo("tracking-2", true));
    EXPECT_TRUE(Traced("Tracking ID not exist, szTrackingID: tracking-2"));
    // Adding works again because the erase also freed the ID; a leftover entry would give
    // VELK_RESULT_TRACKING_IN_USE.
    EXPECT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&command, &TestCallback));
}

TEST_F(Tracking, ReleaseOfTheLastIdWakesTheWaitingClient) {
    std::unique_ptr<velk::os::ManualResetEvent> event = velk::os::ManualResetEvent::Create();
    ASSERT_NE(nullptr, event);
    CommandRecord first = MakeCommand("tracking-a");
    CommandRecord second = MakeCommand("tracking-b");
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&first, &TestCallback));
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&second, &TestCallback));
    // Set after both adds, because a client with a wait event accepts no new commands.
    access_->SetWaitEvent(kClient, event.get());

    EXPECT_EQ(VELK_RESULT_OK, manager_->DestroyTrackingID("tracking-a"));
    // A timeout of 0 only polls the event, so the test never blocks. The client's set still holds
    // tracking-b.
    EXPECT_FALSE(event->Wait(0)); // one ID is left
    EXPECT_EQ(VELK_RESULT_OK, manager_->DestroyTrackingID("tracking-b"));
    // Removing tracking-b empties the set, and that raises the event within the same call, without
    // another thread.
    EXPECT_TRUE(event->Wait(0));
    // The client entry outlives its last ID, so the pointer is taken out before the local event is
    // destroyed.
    access_->SetWaitEvent(kClient, nullptr);
}

TEST_F(Tracking, ReleaseWithItsClientGoneStillErasesTheEntry) {
    CommandRecord command = MakeCommand("tracking-3");
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&command, &TestCallback));
    access_->EraseClient(kClient); // as the end of a wait does
    // Marked by hand with the count still at 0, so the release below may erase at once without a
    // decrement.
    ASSERT_TRUE(access_->ChangeTracking("tracking-3", [](TrackingInfo& i) { i.bDelete = true; }));

    // The result speaks of the missing client, not of the tracking entry, which is erased all the
    // same. A caller must not read it as a sign that nothing was removed.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, manager_->ReleaseTrackingInfo("tracking-3", false));
    EXPECT_TRUE(Traced(std::string("Client ID not exist, strClientSessionKey: ") + kClient));
    TrackingInfo info;
    EXPECT_FALSE(access_->Tracking("tracking-3", info));
}

TEST_F(Tracking, UnknownEmptyAndNullIds) {
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID("never-tracked"));
    // The two calls differ on an empty ID: destroying looks it up and finds nothing, while
    // releasing rejects it as an argument.
    EXPECT_EQ(VELK_RESULT_NOT_FOUND, VELK_CLI_DestroyTrackingID(""));
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, VELK_CLI_DestroyTrackingID(nullptr));
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, manager_->ReleaseTrackingInfo("", true));
    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT, manager_->ReleaseTrackingInfo(nullptr, false));
}

// An entry under an empty tracking ID could never be released: refused, nothing sent.
TEST_F(Tracking, TrackedCommandWithoutTrackingIdIsRefusedAndNotSent) {
    CommandRecord command = MakeCommand("");
    CommandResult reply = client_test::Filled<CommandResult>();
    // Drops the lines written during initialisation, so the count of send lines below covers this
    // command alone.
    log_.Clear();

    EXPECT_EQ(VELK_RESULT_INVALID_ARGUMENT,
              VELK_CLI_ExecuteCommand(&command, &TestCallback, &reply));
    // Refused before either table is touched: there is no tracking entry and no client entry
    // either.
    EXPECT_EQ(0u, access_->TrackingCount());
    ClientWaitInfo client;
    EXPECT_FALSE(access_->Client(kClient, client));
    EXPECT_EQ(0, CountStartingWith("==> SendRequestWithData"));
    EXPECT_TRUE(client_test::Untouched(reply));
}

TEST_F(Tracking, CommandForAnEndingClientIsRefusedAndNotSent) {
    std::unique_ptr<velk::os::ManualResetEvent> event = velk::os::ManualResetEvent::Create();
    ASSERT_NE(nullptr, event);
    // Setting the event also makes the client entry, although no command was added for it; the
    // lookup below relies on that.
    access_->SetWaitEvent(kClient, event.get());
    CommandRecord command = MakeCommand("tracking-4");
    CommandResult reply = client_test::Filled<CommandResult>();
    log_.Clear();

    // The wait event marks the client as ending. Accepting the command would add an ID to a set
    // that the waiting side expects to run empty.
    EXPECT_EQ(VELK_RESULT_CLIENT_ENDING, VELK_CLI_ExecuteCommand(&command, &TestCallback, &reply));
    TrackingInfo info;
    EXPECT_FALSE(access_->Tracking("tracking-4", info));
    ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(kClient, client));
    EXPECT_TRUE(client.setTrackingID.empty());
    EXPECT_EQ(0, CountStartingWith("==> SendRequestWithData"));
    // Returned at once, without an exit line.
    EXPECT_EQ(0, CountStartingWith("<== velk_client::CVELK_ClientManager::ExecuteCommand"));
    EXPECT_TRUE(client_test::Untouched(reply));
    // Detached before the event goes out of scope, as the client entry would otherwise keep a
    // dangling pointer.
    access_->SetWaitEvent(kClient, nullptr);
}

TEST_F(Tracking, FailedDeliveryLeavesNoEntry) {
    CommandRecord command = MakeCommand("tracking-5");
    CommandResult reply = client_test::Filled<CommandResult>();
    // The second round uses the same ID: had the first left its entry behind, it would end with
    // VELK_RESULT_TRACKING_IN_USE instead of the delivery error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No master: the delivery fails, and the entry made for it goes again at once.
        EXPECT_EQ(VELK_RESULT_MASTER_UNREACHABLE,
                  VELK_CLI_ExecuteCommand(&command, &TestCallback, &reply));
        TrackingInfo info;
        EXPECT_FALSE(access_->Tracking("tracking-5", info));
        ClientWaitInfo client;
        // The clean-up removes the ID but keeps the client entry, just as an ordinary release
        // does.
        ASSERT_TRUE(access_->Client(kClient, client));
        EXPECT_TRUE(client.setTrackingID.empty());
    }
    EXPECT_TRUE(client_test::Untouched(reply));
    // The 1 tells that a callback was given; the untracked command further down traces 0.
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::ExecuteCommand, 1"));
    EXPECT_TRUE(Traced("<== velk_client::CVELK_ClientManager::ExecuteCommand, 0xe0ff0009"));
}

TEST_F(Tracking, UntrackedCommandTouchesNoTable) {
    CommandRecord command = MakeCommand("tracking-6");
    CommandResult reply{};
    // A null callback makes the command untracked. It takes the same path to the master and fails
    // the same way, but adds neither a tracking entry nor a client entry.
    EXPECT_EQ(VELK_RESULT_MASTER_UNREACHABLE, VELK_CLI_ExecuteCommand(&command, nullptr, &reply));
    EXPECT_EQ(0u, access_->TrackingCount());
    ClientWaitInfo client;
    EXPECT_FALSE(access_->Client(kClient, client));
    EXPECT_TRUE(Traced("==> velk_client::CVELK_ClientManager::ExecuteCommand, 0"));
}

// Many threads add, mark and release their own IDs of shared clients while others look on:
// every entry made is gone at the end and every client's set is empty.
TEST_F(Tracking, ThreadsShareTheTables) {
    constexpr int kThreads = 16;
    constexpr int kIdsPerThread = 200;
    log_.Clear();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string client = "client-" + std::to_string(t % 4);
            for (int i = 0; i < kIdsPerThread; ++i) {
                const std::string id = 't' + std::to_string(t) + '-' + std::to_string(i);
                CommandRecord command = MakeCommand(id.c_str(), client.c_str());
                failures += manager_->AddTrackingInfo(&command, &TestCallback) != VELK_RESULT_OK;
                access_->ChangeTracking(id, [](TrackingInfo& info) { ++info.uiRefCount; });
                failures += manager_->DestroyTrackingID(id.c_str()) != VELK_RESULT_OK;
                failures += manager_->ReleaseTrackingInfo(id.c_str(), true) != VELK_RESULT_OK;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, access_->TrackingCount());
    for (int c = 0; c < 4; ++c) {
        ClientWaitInfo client;
        ASSERT_TRUE(access_->Client("client-" + std::to_string(c), client));
        EXPECT_TRUE(client.setTrackingID.empty());
    }
}

// The end of a delivery and a destruction run where memory may have run out: neither needs
// any, so the entry of a full-length tracking ID still goes.
TEST_F(Tracking, TheEndOfADeliveryNeedsNoMemory) {
#if defined(_WIN32)
    GTEST_SKIP() << "allocations of the libraries are not seen here";
#else
    const std::string id(VELK_KEY_SIZE - 1, 'r'); // longer than any string kept in place
    CommandRecord command = MakeCommand(id.c_str());
    ASSERT_EQ(VELK_RESULT_OK, manager_->AddTrackingInfo(&command, &TestCallback));
    ASSERT_TRUE(access_->ChangeTracking(id, [](TrackingInfo& info) { ++info.uiRefCount; }));
    uint32_t destroyed = 0;
    uint32_t released = 0;
    bool threw = false;
    velk_test::RefuseThreadAllocations(true);
    try {
        destroyed = manager_->DestroyTrackingID(id.c_str());
        released = manager_->ReleaseTrackingInfo(id.c_str(), true);
    } catch (...) {
        threw = true;
    }
    velk_test::RefuseThreadAllocations(false);
    EXPECT_FALSE(threw);
    EXPECT_EQ(VELK_RESULT_OK, destroyed);
    EXPECT_EQ(VELK_RESULT_OK, released);
    TrackingInfo info;
    EXPECT_FALSE(access_->Tracking(id, info));
    ClientWaitInfo client;
    ASSERT_TRUE(access_->Client(kClient, client));
    EXPECT_TRUE(client.setTrackingID.empty());
#endif
}

} // namespace
