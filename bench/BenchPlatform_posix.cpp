// BenchPlatform_posix.cpp - BenchPlatform.h on Linux: server processes by fork and exec of
// /proc/self/exe with a ready pipe on descriptor 3, CPU time from the process CPU clocks, the
// raw echo over a Unix socket.
#include "BenchPlatform.h"
#include "BenchSocket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velk_bench {

namespace {

// A started server process writes this byte to its ready descriptor once it accepts calls.
constexpr char kReadyByte = 'R';
constexpr int kReadyFd = 3;
// A server process that is not listening this long after its start has failed.
constexpr int kServerStartTimeoutMs = 10000;
// A server process is killed when it has not exited this long after being told to.
constexpr auto kServerStopTimeout = std::chrono::seconds(5);

// CPU time (user and system, of all its threads, those that ended included) that process `pid`
// has used so far, in seconds, to the nanosecond; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Makes `fd` available as `target` across exec (runs in the child between fork and exec).
bool MoveTo(int fd, int target) {
    if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
}

// Receives one frame of up to `maxFrameBytes` and sends it back, until the peer goes.
void EchoFrames(int fd, uint32_t maxFrameBytes) {
    std::vector<uint8_t> frame;
    uint8_t prefix[4];
    while (ReadAll(fd, prefix, sizeof prefix)) {
        const uint32_t size =
            prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24;
        if (size > maxFrameBytes) {
            return;
        }
        frame.resize(4 + size);
        std::memcpy(frame.data(), prefix, sizeof prefix);
        if (!ReadAll(fd, frame.data() + 4, size) || !WriteAll(fd, frame.data(), frame.size())) {
            return;
        }
    }
}

} // namespace

struct ServerProcess::Process {
    UniqueFd control; // write end of the child's standard input
    pid_t pid = -1;
};

ServerProcess::ServerProcess() : m_process(std::make_unique<Process>()) {}

ServerProcess::~ServerProcess() {
    Stop();
}

bool ServerProcess::Start(const std::vector<std::string>& args) {
    Stop();
    int ready[2];
    int control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    if (::pipe2(control, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd controlRead(control[0]);
    m_process->control.Reset(control[1]);

    // Everything the child needs is prepared before fork: after it only async-signal-safe
    // calls are allowed until exec.
    std::vector<std::string> argStrings{"bench-server"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        if (!MoveTo(readyWrite.Get(), kReadyFd) || !MoveTo(controlRead.Get(), STDIN_FILENO)) {
            ::_exit(127);
        }
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    m_process->pid = pid;
    readyWrite.Reset();
    controlRead.Reset();
    pollfd pfd{readyRead.Get(), POLLIN, 0};
    char byte = 0;
    return ::poll(&pfd, 1, kServerStartTimeoutMs) == 1 && ::read(readyRead.Get(), &byte, 1) == 1 &&
           byte == kReadyByte;
}

void ServerProcess::Stop() {
    m_process->control.Reset();
    const pid_t pid = m_process->pid;
    if (pid <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kServerStopTimeout;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_process->pid = -1;
}

double ServerProcess::CpuSeconds() const {
    return m_process->pid > 0 ? ProcessCpuSeconds(m_process->pid) : 0;
}

double OwnCpuSeconds() {
    return ProcessCpuSeconds(::getpid());
}

void SignalReady() {
    const char ready = kReadyByte;
    if (::write(kReadyFd, &ready, 1) != 1) {
        std::perror("bench server: ready signal");
    }
    ::close(kReadyFd);
}

void WaitForParent() {
    char byte = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return;
        }
    }
}

PrivateEndpoints::PrivateEndpoints() {
    char folder[] = "/tmp/velk-bench-XXXXXX";
    if (::mkdtemp(folder) != nullptr) {
        m_folder = folder;
        m_ok = ::setenv("VELK_RUNTIME_DIR", folder, 1) == 0;
    }
}

PrivateEndpoints::~PrivateEndpoints() {
    if (!m_folder.empty()) {
        ::rmdir(m_folder.c_str());
    }
}

std::string PrivateEndpoints::RawEchoName(const std::string& tag) const {
    return m_folder + "/" + tag + ".sock";
}

int ServeRawEcho(const std::string& name, uint32_t maxFrameBytes) {
    const UniqueFd listener = ListenRaw(name, "raw echo server");
    if (!listener.Valid()) {
        return 1;
    }
    SignalReady();
    std::vector<std::thread> threads;
    std::vector<int> fds; // closed after the threads are joined
    pollfd pfds[2] = {{listener.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (::poll(pfds, 2, -1) >= 0 || errno == EINTR) {
        if (pfds[1].revents != 0) {
            break;
        }
        if ((pfds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                fds.push_back(fd);
                threads.emplace_back(EchoFrames, fd, maxFrameBytes);
            }
        }
    }
    for (int fd : fds) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int fd : fds) {
        ::close(fd);
    }
    ::unlink(name.c_str());
    return 0;
}

struct RawConnection::Channel {
    UniqueFd fd;
};

RawConnection::RawConnection() : m_channel(std::make_unique<Channel>()) {}

RawConnection::~RawConnection() = default;

bool RawConnection::Connect(const std::string& name) {
    m_channel->fd = ConnectRaw(name);
    return m_channel->fd.Valid();
}

bool RawConnection::WriteAll(const uint8_t* bytes, size_t size) {
    return velk_bench::WriteAll(m_channel->fd.Get(), bytes, size);
}

bool RawConnection::ReadAll(uint8_t* bytes, size_t size) {
    return velk_bench::ReadAll(m_channel->fd.Get(), bytes, size);
}

} // namespace velk_bench
