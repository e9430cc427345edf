// Platform.h - the little of the simulator that differs between POSIX and Windows: how a
// request to stop arrives, watching another process, setting the process's own environment,
// and opening a file that a peer named without following it elsewhere.
#pragma once

#include <cstddef>
#include <string>

namespace velk_sim {

// Turns the requests to stop (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and the
// console closing) into something WaitForStopRequest sees, instead of ending the process.
// Call it before any thread starts, so that every thread leaves them to it. False when it
// cannot.
bool CatchStopRequests() noexcept;

// The name under which another process asks this one to stop, once CatchStopRequests has made
// it: on Windows a named event with a random part, so that no other process can guess it and
// hold it first; empty on POSIX, where the request is a signal.
std::string StopRequestName();

// Waits until a request to stop has come.
void WaitForStopRequest() noexcept;

// Makes a request to stop once the process `pid` has ended, from a thread of its own, so that
// a simulator whose starter died (a crashed test, say) does not live on holding its endpoint
// and its starter's output. Call it after CatchStopRequests. False when the process cannot be
// watched (it may be gone already).
bool StopWhenProcessEnds(unsigned long pid) noexcept;

// Sets an environment variable of this process; false when it cannot.
bool SetEnvironment(const char* name, const char* value) noexcept;

// The files of the configuration store. The name comes from a peer, so neither follows a
// symbolic link (or other reparse point) at the last component, and neither touches anything
// but a regular file: a device, pipe or folder is refused without being read or written, and a
// pipe without a reader cannot make the open wait.
//
// Reads the whole file into content; false when it is missing, not a plain regular file, or
// larger than `limit` bytes.
bool ReadPlainFile(const std::string& path, size_t limit, std::string& content);
// Creates the file or replaces its content; false when it is not a plain regular file, or has
// further hard links (a link that leads to a file elsewhere would be written through).
bool WritePlainFile(const std::string& path, const std::string& content);

} // namespace velk_sim
