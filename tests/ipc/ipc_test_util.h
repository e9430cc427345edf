// Helpers of the IPC tests: a private runtime directory per test, a configurable request
// handler, and raw socket access for feeding the server bytes no client would send.
#pragma once

#include "VELK_IPC.h"
#include "VELK_Log.h"

#include <TestWaits.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ipc_test {

// Waits with a bound, so that a broken server fails a test instead of hanging it.
inline constexpr auto kBound = std::chrono::seconds(20);

using Gate = velk_test::Gate;

// Waits for a child process within `timeout`; its wait status, or nullopt when it had to be
// killed.
inline std::optional<int> WaitChild(pid_t child, std::chrono::milliseconds timeout = kBound) {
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

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value) {
        if (value != nullptr) {
            ::setenv(m_name.c_str(), value, 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    std::string m_name;
    std::optional<std::string> m_old;
};

// Every test gets its own runtime directory (mode 0700 from mkdtemp), so no socket, stale
// file or pooled connection of one test can reach another.
class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velk-ipc-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        m_runtimeDir.emplace("VELK_RUNTIME_DIR", m_dir.c_str());
        m_timeout.emplace("VELK_RPC_TIMEOUT_MS", "10000");
    }
    void TearDown() override {
        m_runtimeDir.reset();
        m_timeout.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    void SetTimeoutMs(const char* ms) { ::setenv("VELK_RPC_TIMEOUT_MS", ms, 1); }
    std::string SocketPath(const std::string& name) const { return m_dir + "/" + name + ".sock"; }

    std::string m_dir;

private:
    std::optional<ScopedEnv> m_runtimeDir;
    std::optional<ScopedEnv> m_timeout;
};

using Fn = std::function<void(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply)>;

// A handler listing `ids` and running `fn`; counts its calls and the arrays it got back.
class TestHandler : public CIPCServerRequestCallback {
public:
    explicit TestHandler(std::vector<uint32_t> ids, Fn fn = {})
        : m_ids(std::move(ids)), m_fn(std::move(fn)) {}

    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        if (failGetMsgID) {
            return false;
        }
        *ids = new uint32_t[m_ids.size() + 1];
        std::copy(m_ids.begin(), m_ids.end(), *ids);
        *count = static_cast<uint32_t>(m_ids.size());
        ++given;
        return true;
    }
    void operator()(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        ++calls;
        if (m_fn) {
            m_fn(id, request, reply);
        }
    }
    void ReleaseMsgID(uint32_t* ids) override {
        delete[] ids;
        ++released;
    }

    bool failGetMsgID = false;
    int given = 0;
    int released = 0;
    std::atomic<int> calls{0};

private:
    std::vector<uint32_t> m_ids;
    Fn m_fn;
};

inline const CRPCServerParameter& Param() {
    static const CRPCServerParameter parameter(VELK_WTEXT("local"));
    return parameter;
}

// A request of message ID `id` followed by `args`.
inline void MakeRequest(CIPCMsgBuffer& buffer, int id, std::initializer_list<int> args = {}) {
    buffer.Clear();
    buffer << id;
    for (int v : args) {
        buffer << v;
    }
}

// The ints of a reply; nullopt when it holds anything else.
inline std::optional<std::vector<int>> Ints(const CIPCMsgBuffer& buffer) {
    std::vector<int> out;
    buffer.SetReadPosition(0);
    try {
        while (buffer.ReadPosition() < buffer.Size()) {
            int v = 0;
            buffer >> v;
            out.push_back(v);
        }
    } catch (const CIPCMsgBufferException&) {
        return std::nullopt;
    }
    return out;
}

// Sends one request through a fresh helper, as every delivery does.
inline std::optional<std::vector<int>> Call(const VELK_WCHAR* name, int id,
                                            std::initializer_list<int> args = {}) {
    CIPCMsgBuffer request;
    MakeRequest(request, id, args);
    CIPCMsgBuffer reply;
    CRPCClientHelper(CComponentID(name), nullptr).SendRequest(request, reply);
    if (reply.Empty()) {
        return std::nullopt;
    }
    return Ints(reply);
}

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

// A raw listening socket at a socket path; -1 on failure.
inline int RawListen(const std::string& path, int backlog) {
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

inline bool RawSend(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// A frame of `body` with its little-endian length, or with `length` in its place.
inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& body,
                                  std::optional<uint32_t> length = std::nullopt) {
    const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> out(4 + body.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

inline std::vector<uint8_t> Bytes(const CIPCMsgBuffer& buffer) {
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// The buffer bytes of a sequence of ints.
inline std::vector<uint8_t> IntBytes(std::initializer_list<int> values) {
    CIPCMsgBuffer buffer;
    for (int v : values) {
        buffer << v;
    }
    return Bytes(buffer);
}

// Reads one frame body within `timeoutMs`; nullopt when the peer closed, failed or stayed
// silent.
inline std::optional<std::vector<uint8_t>> RawRecvFrame(int fd, int timeoutMs = 10000) {
    auto readExact = [&](uint8_t* out, size_t size) {
        size_t got = 0;
        while (got < size) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(fd, out + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[4];
    if (!readExact(header, 4)) {
        return std::nullopt;
    }
    const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
    std::vector<uint8_t> body(size);
    if (!readExact(body.data(), size)) {
        return std::nullopt;
    }
    return body;
}

// A server without the library at `path`, on a thread of its own: it answers every request
// with {1}, and counts the connections it accepted. With `oneRequest` it closes each
// connection after its first reply, so that a client's next call has to connect again.
class RawServer {
public:
    RawServer(const std::string& path, bool oneRequest)
        : m_listener(RawListen(path, 64)), m_oneRequest(oneRequest) {
        if (m_listener >= 0) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~RawServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (const pollfd& p : m_polled) {
            ::close(p.fd);
        }
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool Ok() const { return m_listener >= 0; }
    std::atomic<int> accepted{0};

private:
    void Run() {
        m_polled.push_back({m_listener, POLLIN, 0});
        while (!m_stop) {
            if (::poll(m_polled.data(), m_polled.size(), 20) <= 0) {
                continue;
            }
            for (size_t i = m_polled.size(); i-- > 0;) {
                if (m_polled[i].revents == 0) {
                    continue;
                }
                if (i == 0) {
                    m_polled.push_back(
                        {::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                    ++accepted;
                    continue;
                }
                const int fd = m_polled[i].fd;
                if (!RawRecvFrame(fd, 1000) || !RawSend(fd, Frame(IntBytes({1}))) || m_oneRequest) {
                    ::close(fd);
                    m_polled.erase(m_polled.begin() + std::ptrdiff_t(i));
                }
            }
        }
    }

    const int m_listener; // the first of m_polled
    const bool m_oneRequest;
    std::atomic<bool> m_stop{false};
    std::vector<pollfd> m_polled; // only the thread touches it, then the destructor
    std::thread m_thread;
};

// True when the peer closes `fd` (end of file or reset) within `timeoutMs`, draining
// anything sent before.
inline bool ClosedByPeer(int fd, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char scratch[4096];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) {
            return true;
        }
    }
}

// Captures the library's log lines.
struct LogCapture {
    LogCapture() {
        Log_Configure("0,VELK_IPC=3", nullptr);
        Log_SetSink(&LogCapture::Sink, this);
    }
    ~LogCapture() {
        Log_SetSink(nullptr, nullptr);
        Log_Configure("0", nullptr);
    }
    static void Sink(void* context, const Log_Line* line) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(std::to_string(line->level) + " " + line->module + " " + line->text);
    }
    bool Has(const std::string& part) { return Count(part) > 0; }
    // Lines that hold `part`.
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        for (const std::string& l : lines) {
            count += l.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    std::mutex mutex;
    std::vector<std::string> lines; // guarded by mutex
};

} // namespace ipc_test
