#include "Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace velk_sim {
namespace {

// A descriptor closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// O_NOFOLLOW refuses a link at the last component; O_NONBLOCK keeps a pipe from holding the
// open until a peer comes, and is irrelevant for the regular files that are accepted.
constexpr int kPlainOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool IsPlainFile(int fd, struct stat& info) {
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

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

std::string StopRequestName() {
    return {};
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

bool ReadPlainFile(const std::string& path, size_t limit, std::string& content) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | kPlainOpenFlags));
    struct stat info {};
    if (file.Get() < 0 || !IsPlainFile(file.Get(), info) ||
        static_cast<unsigned long long>(info.st_size) > limit) {
        return false;
    }
    content.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        // The file may have grown since it was measured.
        if (content.size() + static_cast<size_t>(got) > limit) {
            return false;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

bool WritePlainFile(const std::string& path, const std::string& content) {
    // Not truncated by the open: what it opened is checked first.
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | kPlainOpenFlags, 0600));
    struct stat info {};
    if (file.Get() < 0 || !IsPlainFile(file.Get(), info) || info.st_nlink != 1 ||
        ::ftruncate(file.Get(), 0) != 0) {
        return false;
    }
    for (size_t written = 0; written < content.size();) {
        const ssize_t put = ::write(file.Get(), content.data() + written, content.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return true;
}

} // namespace velk_sim
