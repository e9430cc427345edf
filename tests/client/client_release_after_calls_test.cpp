// The release of a published object after the calls that may use it: calls on other threads,
// a release from inside a call on the releasing thread's own stack, several releases at once,
// and a child made by fork.
#include "client_library/VELK_ReleaseAfterCalls.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using velk_client::CExportCall;
using velk_client::CLibraryCall;
using velk_client::ReleaseAfterCalls;
using velk_test::WaitUntil;

// Counts deletions; its storage outlives the deletion, marked, so that a call that uses an
// object deleted too early sees the mark rather than reading freed memory, in every build.
class Watched final : public velk_client::CReleasable {
public:
    ~Watched() override {
        m_state.store(kDeleted);
        s_deletions.fetch_add(1);
    }
    bool Alive() const { return m_state.load() == kAlive; }
    void NoteFound() { m_timesFound.fetch_add(1); }
    int TimesFound() const { return m_timesFound.load(); }

    static void* operator new(size_t size) {
        std::lock_guard<std::mutex> lock(s_storageLock);
        s_storage.emplace_back(::operator new(size));
        return s_storage.back().get();
    }
    static void operator delete(void*) noexcept {} // freed by FreeStorage

    static void FreeStorage() {
        std::lock_guard<std::mutex> lock(s_storageLock);
        s_storage.clear();
    }
    static int Deletions() { return s_deletions.load(); }

private:
    static constexpr uint32_t kAlive = 0xA11FE;
    static constexpr uint32_t kDeleted = 0xDEAD;
    std::atomic<uint32_t> m_state{kAlive};
    std::atomic<int> m_timesFound{0}; // by calls

    struct FreeBytes {
        void operator()(void* bytes) const noexcept { ::operator delete(bytes); }
    };
    static inline std::mutex s_storageLock;
    static inline std::vector<std::unique_ptr<void, FreeBytes>> s_storage; // under s_storageLock
    static inline std::atomic<int> s_deletions{0};
};

class ReleaseAfterCallsTest : public ::testing::Test {
protected:
    void TearDown() override { Watched::FreeStorage(); }
};

// A call that loads the published object and holds it until told to end.
class HeldCall {
public:
    explicit HeldCall(const std::atomic<Watched*>& published)
        : m_thread([this, &published] {
              CExportCall call;
              m_found = published.load();
              m_inside = true;
              WaitUntil([this] { return m_end.load(); });
              m_aliveAtEnd = m_found != nullptr && m_found->Alive();
          }) {
        WaitUntil([this] { return m_inside.load(); });
    }
    ~HeldCall() { End(); }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    // Ends the call; true when the object it found was still alive then.
    bool End() {
        m_end = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_aliveAtEnd;
    }

private:
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_end{false};
    Watched* m_found = nullptr;
    bool m_aliveAtEnd = false;
    std::thread m_thread;
};

TEST_F(ReleaseAfterCallsTest, DeletesOnlyOnceTheCallThatFoundTheObjectHasEnded) {
    std::atomic<Watched*> published{new Watched};
    const int deletionsBefore = Watched::Deletions();
    HeldCall held(published);
    Watched* object = published.exchange(nullptr);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        ReleaseAfterCalls(object);
        released = true;
    });
    // A call that begins now finds nothing and is not waited for.
    {
        CExportCall later;
        EXPECT_EQ(nullptr, published.load());
    }
    // A successor published while the release waits, as by an initialisation racing it, is
    // found by the calls that begin now and is no part of the release.
    Watched* successor = new Watched;
    published = successor;
    {
        CExportCall later;
        EXPECT_EQ(successor, published.load());
    }
    EXPECT_FALSE(WaitUntil([&] { return released.load(); }, std::chrono::milliseconds(100)))
        << "the release did not wait for the call inside";
    EXPECT_EQ(deletionsBefore, Watched::Deletions());
    EXPECT_TRUE(held.End()) << "the object was deleted under the call";
    releaser.join();
    EXPECT_EQ(deletionsBefore + 1, Watched::Deletions());
    EXPECT_TRUE(successor->Alive());
    ReleaseAfterCalls(published.exchange(nullptr));
    EXPECT_EQ(deletionsBefore + 2, Watched::Deletions());
}

TEST_F(ReleaseAfterCallsTest, ManyThreadsEnteringAndLeavingNeverMeetADeletedObject) {
    constexpr int kCallers = 8;
    constexpr int kRounds = 200;
    std::atomic<Watched*> published{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> foundDeleted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                CExportCall call;
                Watched* object = published.load();
                if (object == nullptr) {
                    continue;
                }
                object->NoteFound();
                std::this_thread::yield(); // widens the window between finding and using
                if (!object->Alive()) {
                    ++foundDeleted;
                }
            }
        });
    }
    const int deletionsBefore = Watched::Deletions();
    int roundsFound = 0;
    for (int round = 0; round < kRounds; ++round) {
        Watched* fresh = new Watched;
        if (round % 2 == 0) {
            // Through null: for a moment calls find nothing.
            ReleaseAfterCalls(published.exchange(nullptr));
            published = fresh;
        } else {
            ReleaseAfterCalls(published.exchange(fresh)); // handed over at once
        }
        // Each object is released only once calls have found it.
        roundsFound += WaitUntil([&] { return fresh->TimesFound() > 0; }) ? 1 : 0;
    }
    ReleaseAfterCalls(published.exchange(nullptr));
    stop = true;
    for (auto& thread : callers) {
        thread.join();
    }
    EXPECT_EQ(kRounds, roundsFound);
    EXPECT_EQ(0, foundDeleted.load());
    EXPECT_EQ(deletionsBefore + kRounds, Watched::Deletions());
}

TEST_F(ReleaseAfterCallsTest, CallsThatNeverAllEndAtOnceDoNotHoldTheReleaseBack) {
    // Each thread keeps a call open at every moment, two overlapping ones taking turns, so no
    // counter is ever seen at zero unless new calls are sent elsewhere.
    constexpr int kChurners = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    std::atomic<int> churning{0};
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&] {
            std::optional<CExportCall> first;
            std::optional<CExportCall> second;
            first.emplace();
            ++churning;
            while (!stop) {
                second.emplace();
                first.reset();
                first.emplace();
                second.reset();
            }
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return churning.load() == kChurners; }));
    std::atomic<Watched*> published{new Watched};
    const int deletionsBefore = Watched::Deletions();
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        ReleaseAfterCalls(published.exchange(nullptr));
        released = true;
    });
    const bool releasedWhileCalling = WaitUntil([&] { return released.load(); });
    stop = true; // lets a release that was held back end too, so that the test ends
    for (auto& thread : churners) {
        thread.join();
    }
    releaser.join();
    EXPECT_TRUE(releasedWhileCalling) << "new calls held the release back";
    EXPECT_EQ(deletionsBefore + 1, Watched::Deletions());
}

TEST_F(ReleaseAfterCallsTest, SeveralThreadsReleaseAtOnceWhileCallsRun) {
    constexpr int kReleasers = 4;
    constexpr int kCallers = 4;
    constexpr int kRounds = 100;
    std::atomic<Watched*> published[kReleasers];
    for (auto& slot : published) {
        slot = nullptr;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> foundDeleted{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (unsigned i = static_cast<unsigned>(t); !stop; ++i) {
                CExportCall call;
                Watched* object = published[i % kReleasers].load();
                std::this_thread::yield();
                if (object != nullptr && !object->Alive()) {
                    ++foundDeleted;
                }
            }
        });
    }
    const int deletionsBefore = Watched::Deletions();
    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&, r] {
            for (int round = 0; round < kRounds; ++round) {
                ReleaseAfterCalls(published[r].exchange(new Watched));
            }
            ReleaseAfterCalls(published[r].exchange(nullptr));
        });
    }
    for (auto& thread : releasers) {
        thread.join();
    }
    stop = true;
    for (auto& thread : callers) {
        thread.join();
    }
    EXPECT_EQ(0, foundDeleted.load());
    EXPECT_EQ(deletionsBefore + kReleasers * kRounds, Watched::Deletions());
}

// A release from a host callback, on a thread that is inside calls of the library: inside an
// export, or inside an export that a callback server's request called.
struct InsideCase {
    const char* name;
    bool inRequest;     // the export runs inside a request
    bool otherCallOpen; // a call on another thread found the object too
};

void PrintTo(const InsideCase& c, std::ostream* os) {
    *os << c.name;
}

class ReleaseInsideACall : public ReleaseAfterCallsTest,
                           public ::testing::WithParamInterface<InsideCase> {};

TEST_P(ReleaseInsideACall, DeletesAtTheEndOfTheOutermostCallAfterTheOthers) {
    const InsideCase& c = GetParam();
    std::atomic<Watched*> published{new Watched};
    Watched* object = published.load();
    const int deletionsBefore = Watched::Deletions();
    std::optional<HeldCall> other;
    if (c.otherCallOpen) {
        other.emplace(published);
    }
    std::atomic<bool> outermostEnded{false};
    std::thread inside([&] {
        std::optional<CLibraryCall> request;
        if (c.inRequest) {
            request.emplace();
        }
        {
            CExportCall call; // its own count ends before its end deletes anything
            EXPECT_EQ(object, published.load());
            ReleaseAfterCalls(published.exchange(nullptr)); // returns at once
            EXPECT_TRUE(object->Alive()) << "deleted under the running call";
        }
        if (c.inRequest) {
            EXPECT_TRUE(object->Alive()) << "deleted before the outermost call ended";
            request.reset();
        }
        outermostEnded = true;
    });
    if (c.otherCallOpen) {
        EXPECT_FALSE(
            WaitUntil([&] { return outermostEnded.load(); }, std::chrono::milliseconds(100)))
            << "the end of the outermost call did not wait for the other call";
        EXPECT_EQ(deletionsBefore, Watched::Deletions());
        EXPECT_TRUE(other->End()) << "the object was deleted under the other call";
    }
    inside.join();
    EXPECT_TRUE(outermostEnded.load());
    EXPECT_EQ(deletionsBefore + 1, Watched::Deletions());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInsideACall,
    ::testing::Values(InsideCase{"InsideAnExport", false, false},
                      InsideCase{"InsideARequest", true, false},
                      InsideCase{"InsideAnExportWhileAnotherCallRuns", false, true},
                      InsideCase{"InsideARequestWhileAnotherCallRuns", true, true}),
    [](const ::testing::TestParamInfo<InsideCase>& info) { return info.param.name; });

// Fork: Linux only.
#if !defined(_WIN32)
// The child's exit codes.
constexpr int kChildOk = 0;
constexpr int kChildDeletedTheParentsObject = 1;
constexpr int kChildDidNotDeleteItsOwn = 2;

// A call of another thread of the parent is open while the parent forks; in one case the
// forking thread is inside a call too, and has released an object there whose deletion waits
// for the end of that call. That thread waits without allocating, and the child allocates
// nothing, so no lock of the allocator held across the fork can stop the child.
class ForkedChild : public ReleaseAfterCallsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForkedChild, WaitsOnlyForItsOwnCallsAndKeepsWhatTheParentReleased) {
    const bool insideACall = GetParam();
    std::atomic<Watched*> published{new Watched};
    HeldCall held(published);
    std::optional<CExportCall> call;
    Watched* pending = nullptr; // released inside the forking thread's call
    if (insideACall) {
        call.emplace();
        pending = new Watched;
        ReleaseAfterCalls(pending);
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's other thread did not come along; its call never ends here.
        const int before = Watched::Deletions();
        call.reset(); // the parent's pending release is not the child's to run
        if (Watched::Deletions() != before) {
            ::_exit(kChildDeletedTheParentsObject);
        }
        ReleaseAfterCalls(published.exchange(nullptr));
        ::_exit(Watched::Deletions() == before + 1 ? kChildOk : kChildDidNotDeleteItsOwn);
    }
    const int status = velk_test::WaitForChild(child, std::chrono::seconds(20));
    // The child touched nothing of the parent's: its call found the object alive, and the
    // parent's pending release runs at the end of its own call, once that other call ended.
    EXPECT_TRUE(held.End());
    const int deletionsBefore = Watched::Deletions();
    call.reset();
    EXPECT_EQ(deletionsBefore + (insideACall ? 1 : 0), Watched::Deletions());
    ReleaseAfterCalls(published.exchange(nullptr));
    EXPECT_EQ(deletionsBefore + (insideACall ? 2 : 1), Watched::Deletions());
    ASSERT_NE(-1, status) << "the child's release waited for a call of the parent";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kChildOk, WEXITSTATUS(status))
        << "1: deleted the parent's pending object; 2: did not delete its own";
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InsideACall" : "OutsideAnyCall";
                         });
#endif

} // namespace
