// VELK_ReleaseAfterCalls.h - deletes an object that calls of the library on other threads may
// still be using, once none of them can be: the counting of those calls, the wait for them,
// the deletion put off to the end of the outermost call when the release runs inside one (a
// host callback), and what a child made by fork forgets of its parent's calls.
//
// The protocol. The object is published in a std::atomic pointer that calls read without a
// lock. A call constructs a CExportCall first and loads the pointer afterwards; the releasing
// thread unpublishes the object (stores null or a newer object, sequentially consistent) and
// then hands it to ReleaseAfterCalls, which deletes it once every call that could have loaded
// it has ended. Calls that begin after the store find null or the newer object and are not
// waited for, so a steady stream of new calls cannot starve a release.
#pragma once

#include <cstdint>

namespace velk_client {

// An object whose deletion ReleaseAfterCalls may put off. It carries the link of the chains of
// such objects, so that putting a deletion off needs no memory.
class CReleasable {
public:
    CReleasable() = default;
    virtual ~CReleasable() = default;
    CReleasable(const CReleasable&) = delete;
    CReleasable& operator=(const CReleasable&) = delete;

    // Touched only by VELK_ReleaseAfterCalls.cpp, and only once the object is unpublished.
    CReleasable* m_pNextReleased = nullptr;
};

// One call of the library on the current thread's stack: an export, or a request that the
// callback server hands to a manager. While one is on the thread's stack, a release on that
// thread (a host callback calling VELK_CLI_UnInit) can neither wait for the calls inside the
// library, its own being one of them, nor delete an object under a running method: the
// deletion waits until the thread's outermost call ends, and that end runs it as its last act.
// Not copyable; constructed and destroyed on one thread.
class CLibraryCall {
public:
    CLibraryCall() noexcept;
    // May wait for calls on other threads and delete objects released on this thread: declare
    // the object first in its scope, and touch no released object after the scope.
    ~CLibraryCall();
    CLibraryCall(const CLibraryCall&) = delete;
    CLibraryCall& operator=(const CLibraryCall&) = delete;
};

// A call that uses the published object: counted from its construction until its end, so that
// an object it loads after its construction outlives it. Costs an atomic increment and
// decrement of a counter that its thread seldom shares; takes no lock. The count ends before
// the CLibraryCall part, which may then delete objects released on this thread.
class CExportCall : public CLibraryCall {
public:
    CExportCall() noexcept;
    ~CExportCall();
    CExportCall(const CExportCall&) = delete;
    CExportCall& operator=(const CExportCall&) = delete;

private:
    const uint32_t m_uiSlot;
};

// Deletes `object`, already unpublished, once no CExportCall that could have loaded it is
// still running; null is ignored. Outside any CLibraryCall of this thread it waits for them
// and deletes the object before it returns. Inside one, it returns at once and the end of the
// thread's outermost call does both. While the process ends with its other threads gone
// (velk::os::OtherThreadsEnded), the calls it would wait for never end: the object is kept
// instead, never deleted, and the end of the process takes its memory and handles.
// The waits end when the calls waited for end; no lock may be held that such a call needs.
void ReleaseAfterCalls(CReleasable* object) noexcept;

// Keeps `object` reachable and never deletes it, so that a leak check does not report what is
// left alone on purpose: what a child made by fork inherited from its parent. Only while the
// process has one thread (a fork hook in the child).
void KeepForever(CReleasable* object) noexcept;

} // namespace velk_client
