// Raw access to Unix sockets for the IPC tests (POSIX): connections and fake servers without
// the library, for feeding a server bytes no client would send.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ipc_test {

// A raw connection to a socket path; -1 on failure.
inline int RawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

inline void RawClose(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

inline bool RawSend(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

enum class SendOutcome { Sent, Stalled, Failed };

// Sends all of `bytes` within `timeoutMs`: Stalled when the peer stopped taking them.
inline SendOutcome RawSendWithin(int fd, const std::vector<uint8_t>& bytes, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? SendOutcome::Stalled
                                                                      : SendOutcome::Failed;
        }
        sent += size_t(n);
    }
    return SendOutcome::Sent;
}

// The peer's side of the stream ends: it sends nothing more.
inline void RawEndWriting(int fd) {
    ::shutdown(fd, SHUT_WR);
}

// Reads what has come, at most `size` bytes, waiting up to `timeoutMs`: the bytes read, 0 when
// the peer has closed (or reset the connection), -1 when nothing came in time.
inline long RawReadSome(int fd, uint8_t* out, size_t size, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return -1;
    }
    const ssize_t n = ::recv(fd, out, size, 0);
    return n < 0 ? 0 : long(n);
}

// True when the server has closed `fd` within `timeoutMs`, without reading what it sent
// (taking a reply off the socket is what a slow peer refuses to do).
inline bool HungUpByPeer(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// A fake server at a socket path, without the library, listening with `backlog`.
class RawListener {
public:
    RawListener(const std::string& path, int backlog) : m_fd(Listen(path, backlog)) {}
    ~RawListener() { RawClose(m_fd); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return m_fd >= 0; }
    // The next client within `timeoutMs` (-1: no bound); -1 when none came.
    int Accept(int timeoutMs = -1) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return -1;
        }
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    static int Listen(const std::string& path, int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        return fd;
    }
    const int m_fd;
};

// Success when the socket file at `path` is a socket that only its owner can reach.
inline ::testing::AssertionResult PrivateEndpoint(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return ::testing::AssertionFailure() << "no socket file at " << path;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return ::testing::AssertionFailure() << path << " is not a socket";
    }
    if ((st.st_mode & 0777) != 0600) {
        return ::testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 0777);
    }
    return ::testing::AssertionSuccess();
}

// True while a socket file of that path exists.
inline bool EndpointExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The socket file goes before a server destroyed from inside a call sends that call's reply.
constexpr bool kEndpointOutlivesLastReply = false;

// Worker threads of servers in this process (they are named so), to see them end.
inline int ServerThreads() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char name[32] = {};
            const std::string comm = std::string("/proc/self/task/") + entry->d_name + "/comm";
            if (std::FILE* file = std::fopen(comm.c_str(), "r")) {
                count += std::fgets(name, sizeof name, file) != nullptr &&
                                 std::string(name) == "velk-rpc\n"
                             ? 1
                             : 0;
                std::fclose(file);
            }
        }
        ::closedir(tasks);
    }
    return count;
}

// Waits for a forked child within `timeout`; its wait status, or nullopt when it had to be
// killed.
inline std::optional<int> WaitChild(pid_t child,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            return status;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        ::usleep(2000);
    }
}

// The exit code of a child that exited, or -1 (killed, signalled, or hung past the bound).
inline int ExitCode(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A program in a process of its own, with a pipe to its standard input and one from its
// standard output.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~ChildProcess() {
        CloseInput();
        Wait(std::chrono::milliseconds(20000));
        RawClose(m_stdout);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        return m_pid > 0 && ::write(m_stdin, text.data(), text.size()) == ssize_t(text.size());
    }
    // The next line of its output, without the line end, within `timeoutMs`.
    std::optional<std::string> ReadLine(int timeoutMs) {
        std::string line;
        char c = 0;
        while (m_pid > 0) {
            pollfd p{m_stdout, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1 || ::read(m_stdout, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }
    void CloseInput() {
        RawClose(m_stdin);
        m_stdin = -1;
    }
    // Ends it at once, as a crash would: nothing of it runs to clean up.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
        }
    }
    // Its exit code within `timeout`, or -1 (killed, signalled, or hung past the bound).
    int Wait(std::chrono::milliseconds timeout) {
        if (m_pid <= 0) {
            return m_exit;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            ::usleep(2000);
        }
        m_pid = -1;
        return m_exit;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_exit = -1;
};

// A socket file nobody listens on any more, as a process killed before it could remove it
// leaves.
inline void LeaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

} // namespace ipc_test
