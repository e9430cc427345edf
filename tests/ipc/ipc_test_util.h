// Helpers of the IPC tests: a private set of endpoints per test, a configurable request
// handler, raw connections for feeding the server bytes no client would send (from
// ipc_test_raw_posix.h or ipc_test_raw_win32.h), and peers in processes of their own.
#pragma once

#include "TestSystem.h"
#include "VELK_IPC.h"
#include "VELK_Log.h"

#if defined(_WIN32)
#include "ipc_test_raw_win32.h"
#else
#include "ipc_test_raw_posix.h"
#endif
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
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {

// Waits with a bound, so that a broken server fails a test instead of hanging it.
inline constexpr auto kBound = std::chrono::seconds(20);

using Gate = velk_test::Gate;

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
            velk_test::SetEnv(m_name.c_str(), value);
        } else {
            velk_test::UnsetEnv(m_name.c_str());
        }
    }
    std::string m_name;
    std::optional<std::string> m_old;
};

#if defined(_WIN32)
// Every test gets its own pipe names (a prefix of this process and test), so no pipe or
// pooled connection of one test can reach another, in this process or in another test's.
class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> tests{0};
        m_prefix = "velk-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(tests++) + "-";
        m_runtimeDir.emplace("VELK_PIPE_PREFIX", m_prefix.c_str());
        m_timeout.emplace("VELK_RPC_TIMEOUT_MS", "10000");
    }
    void TearDown() override {
        m_runtimeDir.reset();
        m_timeout.reset();
    }
    void SetTimeoutMs(const char* ms) { velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", ms); }
    // The pipe of an endpoint name.
    std::string SocketPath(const std::string& name) const {
        return "\\\\.\\pipe\\" + m_prefix + name;
    }
    static std::string EndpointAddress(const std::string& name, std::string* error) {
        return velk::ipc::EndpointPipeName(name, error);
    }

    std::string m_prefix;

private:
    std::optional<ScopedEnv> m_runtimeDir;
    std::optional<ScopedEnv> m_timeout;
};
#else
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
    void SetTimeoutMs(const char* ms) { velk_test::SetEnv("VELK_RPC_TIMEOUT_MS", ms); }
    std::string SocketPath(const std::string& name) const { return m_dir + "/" + name + ".sock"; }
    static std::string EndpointAddress(const std::string& name, std::string* error) {
        return velk::ipc::EndpointSocketPath(name, error);
    }

    std::string m_dir;

private:
    std::optional<ScopedEnv> m_runtimeDir;
    std::optional<ScopedEnv> m_timeout;
};

#endif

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

// Replies {value}.
inline Fn ReplyWith(int value) {
    return [value](int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) { reply << value; };
}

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

// Reads exactly `size` bytes, waiting up to `timeoutMs` for each part; false when the peer
// closed, failed or stayed silent.
inline bool RawReadExact(int fd, uint8_t* out, size_t size, int timeoutMs) {
    size_t got = 0;
    while (got < size) {
        const long n = RawReadSome(fd, out + got, size - got, timeoutMs);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// True when the peer closes `fd` within `timeoutMs`, draining anything sent before.
inline bool ClosedByPeer(int fd, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        uint8_t scratch[4096];
        const long n = left > 0 ? RawReadSome(fd, scratch, sizeof scratch, int(left)) : -1;
        if (n <= 0) {
            return n == 0;
        }
    }
}

// Reads one frame body within `timeoutMs`; nullopt when the peer closed, failed or stayed
// silent.
inline std::optional<std::vector<uint8_t>> RawRecvFrame(int fd, int timeoutMs = 10000) {
    uint8_t header[4];
    if (!RawReadExact(fd, header, 4, timeoutMs)) {
        return std::nullopt;
    }
    const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
    std::vector<uint8_t> body(size);
    if (size != 0 && !RawReadExact(fd, body.data(), size, timeoutMs)) {
        return std::nullopt;
    }
    return body;
}

// A server without the library at `path`: it answers every request with {1}, and counts the
// connections it accepted; each connection on a thread of its own, closed after a second of
// silence. With `oneRequest` it closes each connection after its first reply, so that a
// client's next call has to connect again.
class RawServer {
public:
    RawServer(const std::string& path, bool oneRequest)
        : m_listener(path, 64), m_oneRequest(oneRequest) {
        if (m_listener.Ok()) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~RawServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (std::thread& connection : m_connections) {
            connection.join();
        }
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool Ok() const { return m_listener.Ok(); }
    std::atomic<int> accepted{0};

private:
    void Run() {
        while (!m_stop) {
            const int fd = m_listener.Accept(20);
            if (fd < 0) {
                continue;
            }
            ++accepted;
            m_connections.emplace_back([this, fd] {
                while (!m_stop && RawRecvFrame(fd, 1000) && RawSend(fd, Frame(IntBytes({1}))) &&
                       !m_oneRequest) {
                }
                RawClose(fd);
            });
        }
    }

    RawListener m_listener;
    const bool m_oneRequest;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_connections; // only the thread touches it, then the destructor
    std::thread m_thread;
};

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
    // The client's lines that name the endpoint `path` (not those of a server in this process).
    // The log writes a backslash as two, so that a line reads back as it was meant; a pipe name
    // has some.
    std::vector<std::string> LinesNaming(const std::string& path) {
        std::string needle;
        for (const char ch : path) {
            needle += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        }
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.find(needle) != std::string::npos &&
                line.find(" VELK_IPC refused a ") == std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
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
