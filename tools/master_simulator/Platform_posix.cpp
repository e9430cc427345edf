#include "Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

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

bool StopWhenProcessEnds(unsigned long pid) noexcept {
    const auto target = static_cast<pid_t>(pid);
    if (target <= 0 || static_cast<unsigned long>(target) != pid || ::kill(target, 0) != 0) {
        return false;
    }
    // A process descriptor becomes readable when the process ends, even if it is not our
    // parent. Kernels without one are watched by asking every so often whether it still exists.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
    try {
        std::thread([fd, target] {
            if (fd >= 0) {
                pollfd watched{fd, POLLIN, 0};
                while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
                }
                ::close(fd);
            } else {
                while (::kill(target, 0) == 0 || errno == EPERM) {
                    ::usleep(100 * 1000);
                }
            }
            ::kill(::getpid(), SIGTERM); // taken by WaitForStopRequest, as any SIGTERM
        }).detach();
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    return true;
}

bool SetEnvironment(const char* name, const char* value) noexcept {
    return setenv(name, value, 1) == 0;
}

} // namespace velk_sim
