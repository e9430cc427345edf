// Platform.h - the little of the simulator that differs between POSIX and Windows: how a
// request to stop arrives, watching another process, and setting the process's own environment.
#pragma once

namespace velk_sim {

// Turns the requests to stop (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and the
// console closing) into something WaitForStopRequest sees, instead of ending the process.
// Call it before any thread starts, so that every thread leaves them to it. False when it
// cannot.
bool CatchStopRequests() noexcept;

// Waits until a request to stop has come.
void WaitForStopRequest() noexcept;

// Makes a request to stop once the process `pid` has ended, from a thread of its own, so that
// a simulator whose starter died (a crashed test, say) does not live on holding its endpoint
// and its starter's output. Call it after CatchStopRequests. False when the process cannot be
// watched (it may be gone already).
bool StopWhenProcessEnds(unsigned long pid) noexcept;

// Sets an environment variable of this process; false when it cannot.
bool SetEnvironment(const char* name, const char* value) noexcept;

} // namespace velk_sim
