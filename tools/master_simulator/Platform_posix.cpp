#include "Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>

namespace velk_sim {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

// The signals are blocked in every thread (threads inherit the mask of the thread that starts
// them) and taken by sigwait in the main thread: no handler runs in the middle of anything.
bool CatchStopRequests() noexcept {
    const sigset_t set = StopSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void WaitForStopRequest() noexcept {
    const sigset_t set = StopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
}

bool SetEnvironment(const char* name, const char* value) noexcept {
    return setenv(name, value, 1) == 0;
}

} // namespace velk_sim
