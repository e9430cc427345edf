// Handles across threads: each thread keeps a stock of free slots and released records, which
// goes back to the table when the thread ends. A handle's slot index is the low 24 bits of its
// first word (VELK_MsgHandles.cpp); this test reads it to see which slots are reused.
#include <VELK_Msg.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

uint32_t SlotOf(const VELK_DataHandle& h) {
    return static_cast<uint32_t>(h.opaque[0] & 0xFFFFFF);
}

// Threads that come and go one after the other each take slots; the slots of one that ended are
// the next one's, so the slots in use stay few however many threads there were.
TEST(MsgStock, SlotsOfEndedThreadsAreTakenAgain) {
    constexpr int kThreads = 300;
    uint32_t highest = 0;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&highest] {
            VELK_DataHandle h{};
            ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &h), VELK_MSG_OK);
            highest = std::max(highest, SlotOf(h));
            ASSERT_EQ(VELK_Msg_DestroyDataHandle(&h), VELK_MSG_OK);
        }).join();
    }
    // A thread takes a batch of a few dozen slots; were they kept by ended threads, the
    // indexes would reach thousands.
    EXPECT_LT(highest, 1000u);
}

// What a thread does with the library as it ends: ends the handle it made, then makes and ends
// another. results get the four result codes.
void UseWhileEnding(VELK_DataHandle& handle, std::atomic<int32_t> (&results)[4]) {
    results[0] = VELK_Msg_PutUInt32(handle, 2, 2);
    results[1] = VELK_Msg_DestroyDataHandle(&handle);
    VELK_DataHandle late{};
    results[2] = VELK_Msg_CreateDataHandle(3, &late);
    results[3] = VELK_Msg_DestroyDataHandle(&late);
}

void ExpectAllOk(const std::atomic<int32_t> (&results)[4]) {
    for (const std::atomic<int32_t>& rc : results) {
        EXPECT_EQ(rc.load(), VELK_MSG_OK);
    }
}

// A thread-local object destroyed as its thread ends still creates and ends handles; nothing
// leaks (LeakSanitizer checks). On Linux it is destroyed after the thread's stock has gone back
// to the table (it was made before the thread's first call), so its calls go straight to the
// table; on Windows the stock goes back later, when the thread leaves the library's image.
TEST(MsgStock, HandlesEndedByAThreadLocalAsTheThreadEnds) {
    struct Holder {
        VELK_DataHandle handle{};
        std::atomic<int32_t> (*results)[4] = nullptr;
        ~Holder() { UseWhileEnding(handle, *results); }
    };
    std::atomic<int32_t> results[4] = {0, 0, 0, 0};
    VELK_DataHandle kept{};
    std::thread([&] {
        // Made before the thread's first call to the library, so destroyed after its stock.
        thread_local Holder holder;
        holder.results = &results;
        ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &holder.handle), VELK_MSG_OK);
        ASSERT_EQ(VELK_Msg_PutUInt32(holder.handle, 1, 1), VELK_MSG_OK);
        kept = holder.handle;
    }).join();
    ExpectAllOk(results);
    uint32_t nameId = 0;
    EXPECT_EQ(VELK_Msg_GetNameID(kept, &nameId), VELK_MSG_E_HANDLE);
}

#if defined(_WIN32)
// The thread whose end LateCallback handles, and where it puts its results.
std::atomic<DWORD> g_lateThread{0};
VELK_DataHandle g_lateHandle{};
std::atomic<int32_t> g_lateResults[4] = {0, 0, 0, 0};

// Windows ends a thread's part in each image through the image's TLS callbacks. Wine calls this
// program's after the library's, which has given the thread's stock back by then; where it runs
// first, its calls find the stock as usual.
void NTAPI LateCallback(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH && GetCurrentThreadId() == g_lateThread.load()) {
        UseWhileEnding(g_lateHandle, g_lateResults);
    }
}
[[gnu::section(".CRT$XLM"), gnu::used]] const PIMAGE_TLS_CALLBACK g_lateCallback = LateCallback;
#endif

// Calls from another image's end of a thread, which may come after the library's stock went
// back: they work, and end the handles they made.
TEST(MsgStock, HandlesEndedAsAnotherImageLeavesTheThread) {
#if defined(_WIN32)
    std::thread([] {
        ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &g_lateHandle), VELK_MSG_OK);
        ASSERT_EQ(VELK_Msg_PutUInt32(g_lateHandle, 1, 1), VELK_MSG_OK);
        g_lateThread = GetCurrentThreadId();
    }).join();
    g_lateThread = 0;
    ExpectAllOk(g_lateResults);
    EXPECT_EQ(g_lateHandle.opaque[0], 0u) << "the handle was not ended";
#else
    GTEST_SKIP() << "images end their part of a thread through TLS callbacks on Windows only";
#endif
}

// Handles made on one thread and ended on another: the ending thread's stock fills and gives
// slots back, the making thread's empties and takes them; every handle stays right.
TEST(MsgStock, HandlesMadeOnOneThreadAndEndedOnAnother) {
    constexpr uint32_t kHandles = 20000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<VELK_DataHandle> queue; // guarded by mutex
    bool done = false;                 // guarded by mutex
    // Ends the consumer's wait however the producer's loop ends.
    struct Finish {
        std::mutex& mutex;
        std::condition_variable& ready;
        bool& done;
        ~Finish() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
            }
            ready.notify_one();
        }
    };

    std::thread consumer([&] {
        uint32_t ended = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) {
                break;
            }
            VELK_DataHandle h = queue.front();
            queue.pop_front();
            lock.unlock();
            uint32_t value = 0;
            EXPECT_EQ(VELK_Msg_GetUInt32At(h, 1, 0, &value), VELK_MSG_OK);
            EXPECT_EQ(value, ended);
            EXPECT_EQ(VELK_Msg_DestroyDataHandle(&h), VELK_MSG_OK);
            ++ended;
        }
        EXPECT_EQ(ended, kHandles);
    });
    {
        const Finish finish{mutex, ready, done};
        for (uint32_t i = 0; i < kHandles; ++i) {
            VELK_DataHandle h{};
            ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &h), VELK_MSG_OK);
            ASSERT_EQ(VELK_Msg_PutUInt32(h, 1, i), VELK_MSG_OK);
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(h);
            }
            ready.notify_one();
        }
    }
    consumer.join();
}

// Two threads ending the same handle at once: exactly one succeeds, and the record is released
// once (AddressSanitizer would see a second release).
TEST(MsgStock, OfTwoThreadsEndingOneHandleOneSucceeds) {
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        VELK_DataHandle h{};
        ASSERT_EQ(VELK_Msg_CreateDataHandle(1, &h), VELK_MSG_OK);
        ASSERT_EQ(VELK_Msg_PutUInt32(h, 1, 1), VELK_MSG_OK);
        std::atomic<int> waiting{2};
        std::atomic<int> succeeded{0};
        const auto end = [&] {
            VELK_DataHandle copy = h;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            if (VELK_Msg_DestroyDataHandle(&copy) == VELK_MSG_OK) {
                succeeded.fetch_add(1);
            }
        };
        std::thread first(end);
        std::thread second(end);
        first.join();
        second.join();
        ASSERT_EQ(succeeded.load(), 1) << "round " << round;
    }
}

} // namespace
