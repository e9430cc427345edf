// VELK_OS_posix.h - helpers for the POSIX backends only (os, log, registry, IPC); the Windows
// build never includes it.
#pragma once

#include <cerrno>

namespace velk::os {

// Calls `call` again for as long as it fails with EINTR, and returns its first other result.
// For calls that report failure as a negative result with errno set (read, write, send,
// pread, poll, getrandom, sigtimedwait, ...): a signal that arrived before the call did any work
// is no failure of the caller. A partial transfer is returned as it is; resuming it is the
// caller's part. Not for close(): Linux releases the descriptor even when close reports EINTR,
// and a second close could release one that another thread has opened meanwhile.
template <typename Call>
auto RetryOnEintr(Call&& call) noexcept(noexcept(call())) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

} // namespace velk::os
