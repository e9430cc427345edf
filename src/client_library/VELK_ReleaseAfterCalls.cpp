// VELK_ReleaseAfterCalls.cpp - the release of a published object after the calls that may use
// it (contract in VELK_ReleaseAfterCalls.h).
//
// Counting calls. Each CExportCall reads the current slot (the low bit of g_uiExportSlot),
// increments its thread's counter of that slot, and only then does its caller load the
// published pointer; it decrements the same counter when it ends. All of these and the
// unpublishing store are sequentially consistent, so a call that loaded the object incremented
// a counter before the store, and a releasing thread that afterwards sees that counter at zero
// knows the call has ended. Seeing every counter at zero, each at some moment after the store,
// therefore covers every call that found the object. A call entering later may count itself
// too; it finds null or a newer object, so the releasing thread need not wait for it, and the
// two slots make sure it does not: new calls go to one slot while the releasing thread waits
// for the other one to drain, then it moves new calls over and waits for the first. Only calls
// that were already inside when the wait began (or had read the slot just before it moved) are
// waited for.
//
// Calls on the releasing thread's own stack. A host callback may release the object inside an
// export or inside a request on a callback server thread. Waiting there would wait for its own
// call, and deleting there would destroy the object under its running method. While a
// CLibraryCall is on the thread's stack, a release only chains the object to the thread's
// list; the end of the outermost call, after that call has left the count, waits as above and
// deletes the listed objects as its last act.
//
// Why nothing deadlocks:
// - The wait is only ever done by a thread that is inside no call (depth 0), so it never waits
//   for itself, and a call never waits for a release (inside the library a release is put
//   off, never waited for). The calls it waits for were inside when it began and end by their
//   own bounds.
// - Deleting a client manager waits, through its callback server, for its requests on other
//   threads. Such a request may end by deleting a manager that was released inside it; that
//   manager is the younger one (it was released while the request's manager existed, and
//   managers are published one at a time in the order they are made), so these waits lead
//   from older to younger objects and never close a cycle.
// - This unit holds no lock, so nothing that a waited-for call does can block on it.
#include "client_library/VELK_ReleaseAfterCalls.h"

#include <VELK_OS.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

namespace velk_client {

namespace {

// Every counter, and the slot selector, on a cache line of its own: the selector is read by
// every call and changes only when an object is released, and threads spread over the stripes
// of a slot so that calls on different threads do not contend for one line (one shared counter
// made a trivial export some fifty times slower with eight calling threads).
constexpr size_t kCacheLineBytes = 64;
constexpr unsigned kExportSlots = 2;
constexpr unsigned kExportStripes = 16; // a bit each in the masks of WaitForCallsInside
constexpr uint32_t kAllStripes = (1u << kExportStripes) - 1;

struct alignas(kCacheLineBytes) ExportCounter {
    std::atomic<uint64_t> inside{0}; // calls counted here and not yet ended
};
alignas(kCacheLineBytes) std::atomic<uint32_t> g_uiExportSlot{0}; // slot of new calls: bit 0
ExportCounter g_exportsInside[kExportSlots][kExportStripes];
std::atomic<uint32_t> g_uiNextStripe{0}; // hands threads their stripes in turn

// A releasing thread yields first, for calls that are about to end, then sleeps between
// looks: the calls it waits for may take as long as a delivery to the master.
constexpr int kYieldsBeforeSleeping = 64;
constexpr auto kSleepWhileWaiting = std::chrono::milliseconds(1);

// The library's calls on the current thread. Only the thread itself touches it.
struct ThreadCalls {
    uint32_t depth = 0;                            // CLibraryCall objects alive
    uint32_t stripe = kExportStripes;              // of its counters; none chosen yet
    uint32_t exportsBySlot[kExportSlots] = {0, 0}; // this thread's calls in its counters
    CReleasable* released = nullptr;               // to delete when depth returns to 0
};
thread_local ThreadCalls t_calls;

ExportCounter& ThreadCounter(uint32_t slot) noexcept {
    if (t_calls.stripe == kExportStripes) {
        t_calls.stripe = g_uiNextStripe.fetch_add(1, std::memory_order_relaxed) % kExportStripes;
    }
    return g_exportsInside[slot][t_calls.stripe];
}

// Returns once every call that could have found an object unpublished before this call has
// ended: each counter has been seen at zero, the slot new calls use moved out of the way. A
// counter seen at zero needs no second look: what counts itself there later finds no object
// or a newer one.
void WaitForCallsInside() noexcept {
    uint32_t drained[kExportSlots] = {0, 0}; // a bit per stripe seen at zero
    int looks = 0;
    while (drained[0] != kAllStripes || drained[1] != kAllStripes) {
        const uint32_t slot = g_uiExportSlot.load();
        const unsigned idle = (slot & 1u) ^ 1u; // new calls do not come here
        if (drained[idle] == kAllStripes) {
            // Send new calls to the drained slot, so that the other one drains. Another
            // releasing thread may have moved it already; then the next look sees that.
            uint32_t expected = slot;
            (void)g_uiExportSlot.compare_exchange_strong(expected, slot + 1);
            continue;
        }
        for (unsigned stripe = 0; stripe < kExportStripes; ++stripe) {
            if (g_exportsInside[idle][stripe].inside.load() == 0) {
                drained[idle] |= 1u << stripe;
            }
        }
        if (drained[idle] == kAllStripes) {
            continue;
        }
        if (++looks <= kYieldsBeforeSleeping) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kSleepWhileWaiting);
        }
    }
}

// Deletes a chain of unpublished objects once no call can be using them. Called only at
// depth 0; nothing touches an object after its deletion.
void DeleteAfterCalls(CReleasable* chain) noexcept {
    WaitForCallsInside();
    while (chain != nullptr) {
        CReleasable* next = chain->m_pNextReleased;
        delete chain;
        chain = next;
    }
}

// Objects never deleted, chained and reachable. Written only while the process has one
// thread: by the fork hook in a child, and by a release while the process ends.
CReleasable* g_pKept = nullptr;

void KeepChain(CReleasable* chain) noexcept {
    while (chain != nullptr) {
        CReleasable* next = chain->m_pNextReleased;
        chain->m_pNextReleased = g_pKept;
        g_pKept = chain;
        chain = next;
    }
}

// In a child made by fork only the forking thread lives on. The calls other threads of the
// parent had open never end here, so they are no longer counted, and a later release in the
// child waits only for the calls of this thread. What this thread had released and not yet
// deleted belongs to the parent's library, and is kept.
void ForgetTheParentsCalls() noexcept {
    KeepChain(std::exchange(t_calls.released, nullptr));
    for (unsigned slot = 0; slot < kExportSlots; ++slot) {
        for (unsigned stripe = 0; stripe < kExportStripes; ++stripe) {
            g_exportsInside[slot][stripe].inside.store(
                stripe == t_calls.stripe ? t_calls.exportsBySlot[slot] : 0);
        }
    }
}
// Registered at load, before any call can count itself.
[[maybe_unused]] const bool g_bForkWatched =
    velk::os::RunAroundForks({.child = &ForgetTheParentsCalls});

} // namespace

CLibraryCall::CLibraryCall() noexcept {
    ++t_calls.depth;
}

CLibraryCall::~CLibraryCall() {
    if (--t_calls.depth == 0 && t_calls.released != nullptr) {
        DeleteAfterCalls(std::exchange(t_calls.released, nullptr));
    }
}

CExportCall::CExportCall() noexcept : m_uiSlot(g_uiExportSlot.load() & 1u) {
    ThreadCounter(m_uiSlot).inside.fetch_add(1);
    ++t_calls.exportsBySlot[m_uiSlot];
}

CExportCall::~CExportCall() {
    --t_calls.exportsBySlot[m_uiSlot];
    ThreadCounter(m_uiSlot).inside.fetch_sub(1);
}

void ReleaseAfterCalls(CReleasable* object) noexcept {
    if (object == nullptr) {
        return;
    }
    object->m_pNextReleased = nullptr;
    if (velk::os::OtherThreadsEnded()) {
        // Called while the process ends (from a host's DllMain, say): the threads that the
        // deletion would wait for are gone, or cannot begin, and would never be done with it.
        KeepChain(object);
        return;
    }
    if (t_calls.depth > 0) {
        object->m_pNextReleased = t_calls.released;
        t_calls.released = object;
        return;
    }
    DeleteAfterCalls(object);
}

void KeepForever(CReleasable* object) noexcept {
    if (object != nullptr) {
        object->m_pNextReleased = nullptr;
        KeepChain(object);
    }
}

} // namespace velk_client
