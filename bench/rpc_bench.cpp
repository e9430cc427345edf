// What a caller of the RPC library sees, against the bare transport, measured in one run.
//
//   cmake --preset release && cmake --build --preset release -j 6 --target rpc_bench
//   build/release/bin/rpc_bench                 # 9 rounds, about a minute
//   build/release/bin/rpc_bench --rounds=15     # more rounds, steadier medians
//   build/release/bin/rpc_bench --sizes         # 200 B to 8 MiB echoed, see RunSizes
//   build/release/bin/rpc_bench --sizes --size=8388608 --rounds=1   # 8 MiB only, no summary
//
// Every server runs in its own process, started from this binary (--serve-rpc / --serve-raw):
//   - single call: one request and reply through a fresh CRPCClientHelper per call, against
//     a raw ping-pong of the same bytes over one persistent Unix socket to an echo server; the
//     wall time per call, and the CPU time per call of the client and the server processes
//     together, steadier than the wall time on a busy machine;
//   - in-process single call (labelled "inproc"): the same pair with both servers in this
//     process, which leaves out the cost of waking another process;
//   - throughput: 8 client threads calling in a loop, each through fresh helpers, against 8
//     raw ping-pong threads on 8 persistent connections; RPC servers with 4, 8 and 16 workers.
//
// Raw and RPC alternate within every round, so that the machine's drift during the run affects
// both alike. The figures at the end are medians over the rounds, and every ratio is the RPC
// median over the raw median. The last line, "summary: ...", gives the medians for a script.
#include "BenchRounds.h"
#include "BenchSocket.h"
#include "VELK_IPC.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kMsgId = 0x1001;

// Repetitions of every measurement; medians of fewer say little on a shared machine.
constexpr int kDefaultRounds = 9;
// Client threads of the throughput measurements.
constexpr int kClientThreads = 8;
// Worker counts of the RPC servers; more workers must never come out slower than fewer.
constexpr unsigned kWorkerCounts[] = {4, 8, 16};
// How long each measurement runs: long enough for tens of thousands of calls, short enough
// that the default run stays around a minute.
constexpr double kLatencyMinSeconds = 0.25;
constexpr double kThroughputMinSeconds = 0.4;
constexpr double kWarmUpSeconds = 0.05;
// What the CPU time of a small call may come to against the raw ping-pong's; printed beside
// the ratio for the reader, not checked.
constexpr double kCpuRatioGoal = 1.3;
// A server process that is not listening this long after its start has failed.
constexpr int kServerStartTimeoutMs = 10000;
// A server process is killed when it has not exited this long after being told to.
constexpr auto kServerStopTimeout = std::chrono::seconds(5);
// A raw round trip that takes this long means the echo server is stuck: the run stops.
constexpr int kRawReceiveTimeoutSeconds = 10;
// Largest frame the raw echo server and client accept; the payloads are a few hundred bytes.
constexpr uint32_t kMaxRawFrameBytes = 64 * 1024;
// The first receive of a frame takes up to this much at once, so one call usually brings it.
constexpr size_t kFirstReceiveBytes = 4096;
// A started server process writes this byte to its ready descriptor once it accepts calls.
constexpr char kReadyByte = 'R';
constexpr int kReadyFd = 3;

// --- payloads ---------------------------------------------------------------------------

// A command-sized record: ten values of the kinds a command carries, one nested.
VELK_DataHandle MakeRecord(uint32_t nameId, int32_t marker) {
    VELK_DataHandle record{};
    VELK_Msg_CreateDataHandle(nameId, &record);
    VELK_Msg_PutUInt32(record, 0x01, 0x00010002u);
    VELK_Msg_PutInt32(record, 0x02, marker);
    VELK_Msg_PutUInt32(record, 0x03, 42);
    const char narrow[] = "printer-queue-07";
    VELK_Msg_PutString(record, 0x04, narrow, sizeof narrow - 1);
    const VELK_WCHAR wide[] = VELK_WTEXT("0f8fad5b-d9cb-469f-a165-70867728950e");
    VELK_Msg_PutWString(record, 0x05, wide, 36);
    const VELK_WCHAR user[] = VELK_WTEXT("operator");
    VELK_Msg_PutWString(record, 0x06, user, 8);
    const uint8_t blob[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    VELK_Msg_PutBinary(record, 0x07, blob, sizeof blob);
    VELK_Msg_PutInt32(record, 0x08, -1);
    VELK_DataHandle child{};
    VELK_Msg_CreateDataHandle(0x09, &child);
    VELK_Msg_PutUInt32(child, 0x0a, 7);
    VELK_Msg_PutData(record, child);
    VELK_Msg_DestroyDataHandle(&child);
    return record;
}

std::vector<uint8_t> Framed(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> out(4 + size);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::memcpy(out.data() + 4, bytes, size);
    return out;
}

// The request an RPC client sends (message ID and record), the record its handler answers
// with, and the same bytes framed as the raw ping-pong sends them.
struct Payloads {
    Payloads() {
        VELK_DataHandle requestRecord = MakeRecord(0x100, 1);
        request << kMsgId << requestRecord;
        VELK_Msg_DestroyDataHandle(&requestRecord);
        replyRecord = MakeRecord(0x200, 2);
        CIPCMsgBuffer reply;
        reply << replyRecord;
        requestFrame = Framed(request.Data(), request.Size());
        replyFrame = Framed(reply.Data(), reply.Size());
    }
    ~Payloads() { VELK_Msg_DestroyDataHandle(&replyRecord); }
    Payloads(const Payloads&) = delete;
    Payloads& operator=(const Payloads&) = delete;

    CIPCMsgBuffer request;
    VELK_DataHandle replyRecord{};
    std::vector<uint8_t> requestFrame;
    std::vector<uint8_t> replyFrame;
    size_t ReplyBodySize() const { return replyFrame.size() - 4; }
};

const Payloads& Data() {
    static const Payloads payloads;
    return payloads;
}

// --- raw socket I/O ---------------------------------------------------------------------

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    void Reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Receives one length-prefixed frame (header included) into `frame`, usually in one call.
// Both ends of a ping-pong wait for the answer before they send again, so a receive never
// takes bytes of a following frame.
bool ReceiveFrame(int fd, std::vector<uint8_t>& frame) {
    frame.resize(kFirstReceiveBytes);
    size_t got = 0;
    size_t need = 4;
    bool sized = false;
    while (got < need) {
        const ssize_t n = ::recv(fd, frame.data() + got, frame.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
        if (!sized && got >= 4) {
            const uint32_t size =
                frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
            if (size > kMaxRawFrameBytes) {
                return false;
            }
            need = 4 + size;
            sized = true;
            if (frame.size() < need) {
                frame.resize(need);
            }
        }
    }
    frame.resize(got);
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd ConnectRaw(const std::string& path) {
    sockaddr_un address{};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || !FillAddress(path, &address) ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    const timeval timeout{kRawReceiveTimeoutSeconds, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// One raw round trip on a connection to an echo server; false when it failed or the reply
// was not the expected one.
bool RawRoundTrip(int fd, std::vector<uint8_t>& frame) {
    return SendAll(fd, Data().requestFrame) && ReceiveFrame(fd, frame) &&
           frame.size() == Data().replyFrame.size();
}

// --- server processes (this binary started with --serve-rpc or --serve-raw) -------------

velk::ipc::WString Wide(const std::string& ascii) {
    return velk::ipc::WString(ascii.begin(), ascii.end());
}

// Tells the parent that the server accepts calls.
void SignalReady() {
    const char ready = kReadyByte;
    if (::write(kReadyFd, &ready, 1) != 1) {
        std::perror("rpc_bench server: ready signal");
    }
    ::close(kReadyFd);
}

// Returns when the parent closes our standard input: at its end, or when it died.
void WaitForParent() {
    char byte = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return;
        }
    }
}

class ReplyHandler : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{kMsgId};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer&, CIPCMsgBuffer& reply) override {
        reply << Data().replyRecord;
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

int ServeRpc(const std::string& name, unsigned workers) {
    try {
        ReplyHandler handler;
        CRPCServerHelper server(CComponentID(Wide(name).c_str()), workers,
                                CRPCServerParameter(VELK_WTEXT("local")));
        server.RegisterHandler(handler);
        Data();
        SignalReady();
        WaitForParent();
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "rpc_bench server %s: set-up failed, code %u\n", name.c_str(),
                     e.GetCode());
        return 1;
    }
    return 0;
}

// The echo server's connections, one thread each: a blocking thread per client is the
// fastest a server can answer one client at a time, which makes it the baseline.
class EchoConnections {
public:
    EchoConnections() = default;
    EchoConnections(const EchoConnections&) = delete;
    EchoConnections& operator=(const EchoConnections&) = delete;
    ~EchoConnections() { StopAll(); }

    void Start(UniqueFd fd) {
        std::list<Connection> finished; // joined outside the lock
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_live.begin(); it != m_live.end();) {
                auto next = std::next(it);
                if (it->done) {
                    finished.splice(finished.end(), m_live, it);
                }
                it = next;
            }
            Connection& connection = m_live.emplace_back();
            connection.fd = std::move(fd);
            connection.thread = std::thread([this, &connection] { Echo(connection); });
        }
        Join(finished);
    }

    void StopAll() {
        std::list<Connection> all;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Connection& connection : m_live) {
                ::shutdown(connection.fd.Get(), SHUT_RDWR);
            }
            all.splice(all.end(), m_live);
        }
        Join(all);
    }

private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
        bool done = false; // m_mutex
    };

    void Echo(Connection& connection) {
        std::vector<uint8_t> frame;
        while (ReceiveFrame(connection.fd.Get(), frame) &&
               SendAll(connection.fd.Get(), Data().replyFrame)) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        connection.done = true;
    }

    static void Join(std::list<Connection>& connections) {
        for (Connection& connection : connections) {
            connection.thread.join();
        }
    }

    std::mutex m_mutex;
    std::list<Connection> m_live; // m_mutex; list: each thread holds a reference to its entry
};

// A socket listening at `path` (a stale file there removed first); invalid, with the reason
// on standard error, when it cannot be made.
UniqueFd ListenRaw(const std::string& path, const char* who) {
    sockaddr_un address{};
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.Valid() || !FillAddress(path, &address)) {
        std::fprintf(stderr, "%s: bad socket path %s\n", who, path.c_str());
        return UniqueFd();
    }
    ::unlink(path.c_str());
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), SOMAXCONN) != 0) {
        std::perror(who);
        return UniqueFd();
    }
    return listener;
}

int ServeRaw(const std::string& path) {
    const UniqueFd listener = ListenRaw(path, "rpc_bench raw server");
    if (!listener.Valid()) {
        return 1;
    }
    EchoConnections connections;
    Data();
    SignalReady();
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break; // the parent closed our standard input
        }
        if ((fds[0].revents & POLLIN) != 0) {
            UniqueFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Valid()) {
                connections.Start(std::move(client));
            }
        }
    }
    connections.StopAll();
    ::unlink(path.c_str());
    return 0;
}

// A server process started from this binary; told to stop (its standard input closed) and
// waited for when this goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }

    // Starts `/proc/self/exe args...` and waits until it accepts calls; false when it failed.
    bool Start(const std::vector<std::string>& args) {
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
        m_control.Reset(control[1]);

        // Everything the child needs is prepared before fork: after it only async-signal-
        // safe calls are allowed until exec.
        std::vector<std::string> argStrings{"rpc_bench"};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argStrings) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        m_pid = ::fork();
        if (m_pid < 0) {
            return false;
        }
        if (m_pid == 0) {
            if (!MoveTo(readyWrite.Get(), kReadyFd) || !MoveTo(controlRead.Get(), STDIN_FILENO)) {
                ::_exit(127);
            }
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        readyWrite.Reset();
        controlRead.Reset();
        pollfd pfd{readyRead.Get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&pfd, 1, kServerStartTimeoutMs) == 1 &&
               ::read(readyRead.Get(), &byte, 1) == 1 && byte == kReadyByte;
    }

    void Stop() {
        m_control.Reset();
        if (m_pid <= 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kServerStopTimeout;
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

private:
    // Makes `fd` available as `target` across exec (runs in the child between fork and exec).
    static bool MoveTo(int fd, int target) {
        if (fd == target) {
            return ::fcntl(fd, F_SETFD, 0) == 0;
        }
        return ::dup2(fd, target) == target;
    }

public:
    pid_t Pid() const noexcept { return m_pid; }

private:
    UniqueFd m_control; // write end of the child's standard input
    pid_t m_pid = -1;
};

// --- CPU time ---------------------------------------------------------------------------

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

// The CPU time per call of this process and of a server process over a stretch of calls: the
// wall time of a small call swings with the machine's wake-ups, its CPU time much less.
class CpuPerCall {
public:
    explicit CpuPerCall(pid_t server)
        : m_server(server), m_clientStart(ProcessCpuSeconds(::getpid())),
          m_serverStart(ProcessCpuSeconds(server)) {}

    double ClientUs(double calls) const {
        return (ProcessCpuSeconds(::getpid()) - m_clientStart) * 1e6 / calls;
    }
    double ServerUs(double calls) const {
        return (ProcessCpuSeconds(m_server) - m_serverStart) * 1e6 / calls;
    }

private:
    pid_t m_server;
    double m_clientStart;
    double m_serverStart;
};

// --- measurements -----------------------------------------------------------------------

// Per-call round trips of a latency measurement. The machine's noise comes in bursts that
// move the mean a lot; the median of single calls shows the typical cost next to it.
class Samples {
public:
    Samples(const benchmark::State& state, bool enabled) : m_enabled(enabled) {
        if (enabled) {
            m_us.reserve(static_cast<size_t>(state.max_iterations));
        }
    }
    void Start() {
        if (m_enabled) {
            m_start = std::chrono::steady_clock::now();
        }
    }
    void Stop() {
        if (m_enabled) {
            m_us.push_back(
                std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - m_start)
                    .count());
        }
    }
    void Report(benchmark::State& state) {
        if (m_us.empty()) {
            return;
        }
        auto middle = m_us.begin() + static_cast<std::ptrdiff_t>(m_us.size() / 2);
        std::nth_element(m_us.begin(), middle, m_us.end());
        state.counters["median_us"] = *middle;
    }

private:
    bool m_enabled;
    std::vector<float> m_us;
    std::chrono::steady_clock::time_point m_start;
};

void CountBytes(benchmark::State& state) {
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations()) *
        static_cast<int64_t>(Data().requestFrame.size() + Data().replyFrame.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Counts the CPU time per call of this process and of the server process `server` (0: none,
// in the threaded and in-process cases) into the state's counters.
class CpuCounters {
public:
    explicit CpuCounters(pid_t server) : m_server(server), m_cpu(server) {}
    void Report(benchmark::State& state) const {
        if (m_server == 0 || state.iterations() == 0) {
            return;
        }
        const auto calls = static_cast<double>(state.iterations());
        state.counters["cli_cpu_us"] = m_cpu.ClientUs(calls);
        state.counters["srv_cpu_us"] = m_cpu.ServerUs(calls);
    }

private:
    pid_t m_server;
    CpuPerCall m_cpu;
};

// Raw ping-pong over one connection to the echo server process at `path`, whose pid is
// `server` when its CPU time is measured.
void RawCalls(benchmark::State& state, const std::string& path, bool sampled, pid_t server) {
    UniqueFd fd = ConnectRaw(path);
    if (!fd.Valid()) {
        state.SkipWithError("cannot connect to the raw echo server");
        return;
    }
    std::vector<uint8_t> frame;
    Samples samples(state, sampled);
    const CpuCounters cpu(server);
    for (auto _ : state) {
        samples.Start();
        if (!RawRoundTrip(fd.Get(), frame)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.Stop();
    }
    cpu.Report(state);
    samples.Report(state);
    CountBytes(state);
}

// Calls through a fresh CRPCClientHelper each, as every delivery makes one; `server` as for
// RawCalls.
void RpcCalls(benchmark::State& state, const CComponentID& target, bool sampled, pid_t server) {
    // A buffer belongs to one thread at a time: every client thread sends its own copy.
    CIPCMsgBuffer request;
    request.Assign(Data().request.Data(), Data().request.Size());
    CIPCMsgBuffer reply;
    const size_t expected = Data().ReplyBodySize();
    Samples samples(state, sampled);
    const CpuCounters cpu(server);
    for (auto _ : state) {
        samples.Start();
        CRPCClientHelper helper(target, nullptr);
        helper.SendRequest(request, reply);
        if (reply.Size() != expected) {
            state.SkipWithError("rpc round trip failed");
            break;
        }
        samples.Stop();
    }
    cpu.Report(state);
    samples.Report(state);
    CountBytes(state);
}

// Raw ping-pong with the echo server a thread of this process, over a socket pair.
void InprocRawCalls(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd client(pair[0]);
    UniqueFd server(pair[1]);
    std::thread echo([fd = server.Get()] {
        std::vector<uint8_t> frame;
        while (ReceiveFrame(fd, frame) && SendAll(fd, Data().replyFrame)) {
        }
    });
    std::vector<uint8_t> frame;
    Samples samples(state, true);
    for (auto _ : state) {
        samples.Start();
        if (!RawRoundTrip(client.Get(), frame)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        samples.Stop();
    }
    samples.Report(state);
    ::shutdown(client.Get(), SHUT_RDWR);
    echo.join();
    CountBytes(state);
}

// --- what is measured, and the summary --------------------------------------------------

enum class Case {
    SingleRaw,
    SingleRpc,
    InprocRaw,
    InprocRpc,
    ThreadsRaw,
    ThreadsRpc4,
    ThreadsRpc8,
    ThreadsRpc16,
};
constexpr size_t kCaseCount = 8;

Case ThreadsRpcCase(unsigned workers) {
    return workers == 4 ? Case::ThreadsRpc4 : workers == 8 ? Case::ThreadsRpc8 : Case::ThreadsRpc16;
}

struct Figure {
    double meanUs = 0;      // wall time per call (for the threaded cases: per call of all)
    double medianUs = 0;    // median single call (latency cases only)
    double callsPerSec = 0; // all threads together
    double clientCpuUs = 0; // this process's CPU time per call (single-call cases only)
    double serverCpuUs = 0; // the server process's CPU time per call (likewise)
    double cpuUs = 0;       // both together
};

// Prints the usual table, collects every case's figure per round and ends on the medians
// and their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(OutputOptions options, std::map<std::string, std::pair<Case, int>> names,
                  int rounds)
        : ConsoleReporter(options), m_names(std::move(names)), m_rounds(rounds) {
        for (auto& perCase : m_figures) {
            perCase.resize(static_cast<size_t>(rounds));
        }
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            Figure& figure = m_figures[static_cast<size_t>(it->second.first)]
                                      [static_cast<size_t>(it->second.second)];
            figure.meanUs = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
            figure.medianUs = Counter(run, "median_us");
            figure.callsPerSec = Counter(run, "items_per_second");
            figure.clientCpuUs = Counter(run, "cli_cpu_us");
            figure.serverCpuUs = Counter(run, "srv_cpu_us");
            figure.cpuUs = figure.clientCpuUs + figure.serverCpuUs;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[256];
        auto print = [&](const char* format, auto... values) {
            std::snprintf(line, sizeof line, format, values...);
            out << line << '\n';
        };
        out << '\n';
        print("payload: request %zu bytes, reply %zu bytes (each with its 4-byte length)",
              Data().requestFrame.size(), Data().replyFrame.size());
        print("%-6s %28s %28s %38s", "round", "single call us raw / rpc", "inproc us raw / rpc",
              "8 threads kcalls/s raw / rpc w4 w8 w16");
        for (int round = 0; round < m_rounds; ++round) {
            auto at = [&](Case c) { return m_figures[static_cast<size_t>(c)][round]; };
            print("%-6d %13.2f / %-12.2f %13.2f / %-12.2f %12.1f / %7.1f %7.1f %7.1f", round + 1,
                  at(Case::SingleRaw).meanUs, at(Case::SingleRpc).meanUs,
                  at(Case::InprocRaw).meanUs, at(Case::InprocRpc).meanUs,
                  at(Case::ThreadsRaw).callsPerSec / 1e3, at(Case::ThreadsRpc4).callsPerSec / 1e3,
                  at(Case::ThreadsRpc8).callsPerSec / 1e3,
                  at(Case::ThreadsRpc16).callsPerSec / 1e3);
        }
        out << '\n';

        const int n = m_rounds;
        std::vector<std::pair<std::string, double>> summary;
        auto latency = [&](const char* label, const std::string& key, Case raw, Case rpc) {
            const double rawMean = MedianOf(raw, &Figure::meanUs);
            const double rpcMean = MedianOf(rpc, &Figure::meanUs);
            const double rawMedian = MedianOf(raw, &Figure::medianUs);
            const double rpcMedian = MedianOf(rpc, &Figure::medianUs);
            summary.insert(summary.end(), {{key + "_raw_us", rawMean},
                                           {key + "_rpc_us", rpcMean},
                                           {key + "_ratio", rawMean > 0 ? rpcMean / rawMean : 0}});
            if (rawMean <= 0 || rpcMean <= 0) {
                return;
            }
            print("%s us per call, median of %d: raw %.2f, rpc %.2f (per-call medians: raw "
                  "%.2f, rpc %.2f)",
                  label, n, rawMean, rpcMean, rawMedian, rpcMedian);
            print("ratio %s rpc/raw (median of %d): %.2f", label, n, rpcMean / rawMean);
            if (rawMedian > 0 && rpcMedian > 0) {
                print("ratio %s rpc/raw of per-call medians (median of %d): %.2f", label, n,
                      rpcMedian / rawMedian);
            }
        };
        latency("single-call", "single", Case::SingleRaw, Case::SingleRpc);

        // Client and server process together, each the median over the rounds.
        const double rawCpu = MedianOf(Case::SingleRaw, &Figure::cpuUs);
        const double rpcCpu = MedianOf(Case::SingleRpc, &Figure::cpuUs);
        summary.insert(summary.end(), {{"single_raw_cpu_us", rawCpu},
                                       {"single_rpc_cpu_us", rpcCpu},
                                       {"single_cpu_ratio", rawCpu > 0 ? rpcCpu / rawCpu : 0}});
        if (rawCpu > 0 && rpcCpu > 0) {
            print("single-call cpu us per call (client + server processes), median of %d: raw "
                  "%.2f (%.2f + %.2f), rpc %.2f (%.2f + %.2f)",
                  n, rawCpu, MedianOf(Case::SingleRaw, &Figure::clientCpuUs),
                  MedianOf(Case::SingleRaw, &Figure::serverCpuUs), rpcCpu,
                  MedianOf(Case::SingleRpc, &Figure::clientCpuUs),
                  MedianOf(Case::SingleRpc, &Figure::serverCpuUs));
            print("ratio single-call cpu rpc/raw (median of %d): %.2f (goal %.1f)", n,
                  rpcCpu / rawCpu, kCpuRatioGoal);
        }
        latency("inproc single-call", "inproc", Case::InprocRaw, Case::InprocRpc);

        const double raw = MedianOf(Case::ThreadsRaw, &Figure::callsPerSec);
        summary.emplace_back("threads8_raw_calls_s", raw);
        if (raw > 0) {
            print("%d-thread throughput calls/s, median of %d: raw %.0f", kClientThreads, n, raw);
        }
        double fewer = 0;
        unsigned fewerWorkers = 0;
        for (unsigned workers : kWorkerCounts) {
            const double rpc = MedianOf(ThreadsRpcCase(workers), &Figure::callsPerSec);
            summary.emplace_back("threads8_rpc_w" + std::to_string(workers) + "_calls_s", rpc);
            if (raw <= 0 || rpc <= 0) {
                continue;
            }
            print("%d-thread throughput calls/s, median of %d: rpc %u workers %.0f", kClientThreads,
                  n, workers, rpc);
            print("ratio %d-thread throughput rpc(%u workers)/raw (median of %d): %.2f",
                  kClientThreads, workers, n, rpc / raw);
            if (fewer > 0) {
                print("ratio %d-thread throughput rpc %u/%u workers (median of %d): %.2f",
                      kClientThreads, workers, fewerWorkers, n, rpc / fewer);
            }
            fewer = rpc;
            fewerWorkers = workers;
        }
        out << velk_bench::SummaryLine(summary) << '\n';
    }

private:
    static double Counter(const Run& run, const char* name) {
        auto it = run.counters.find(name);
        return it != run.counters.end() ? it->second.value : 0;
    }
    double MedianOf(Case c, double Figure::*field) const {
        std::vector<double> values;
        for (const Figure& figure : m_figures[static_cast<size_t>(c)]) {
            if (figure.*field > 0) {
                values.push_back(figure.*field);
            }
        }
        return velk_bench::Median(values);
    }

    std::map<std::string, std::pair<Case, int>> m_names; // benchmark name -> case, round
    int m_rounds;
    std::vector<Figure> m_figures[kCaseCount]; // [case][round]
};

// A private runtime directory for this run's endpoints, removed at the end (the servers
// remove their sockets first).
class RuntimeDir {
public:
    RuntimeDir() {
        char dir[] = "/tmp/velk-rpc-bench-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            m_path = dir;
            ::setenv("VELK_RUNTIME_DIR", dir, 1);
        }
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    ~RuntimeDir() {
        if (!m_path.empty()) {
            ::rmdir(m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::string RpcEndpoint(unsigned workers) {
    return "rpc_bench_w" + std::to_string(workers);
}

int RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int rounds = velk_bench::TakeRounds(&argc, argv, kDefaultRounds);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RuntimeDir runtimeDir;
    if (runtimeDir.Path().empty()) {
        std::perror("rpc_bench: mkdtemp");
        return 1;
    }
    Data(); // built before any server starts, so that every process encodes the same bytes

    // Server processes first, while this process has no threads to fork with.
    const std::string rawPath = runtimeDir.Path() + "/raw-echo.sock";
    ServerProcess rawServer;
    std::list<ServerProcess> rpcServers;
    if (!rawServer.Start({"--serve-raw", rawPath})) {
        std::fprintf(stderr, "rpc_bench: the raw echo server did not start\n");
        return 1;
    }
    for (unsigned workers : kWorkerCounts) {
        if (!rpcServers.emplace_back().Start(
                {"--serve-rpc", RpcEndpoint(workers), std::to_string(workers)})) {
            std::fprintf(stderr, "rpc_bench: the RPC server with %u workers did not start\n",
                         workers);
            return 1;
        }
    }
    std::map<unsigned, CComponentID> targets;
    pid_t singleServer = 0;
    auto server = rpcServers.begin();
    for (unsigned workers : kWorkerCounts) {
        targets.try_emplace(workers, Wide(RpcEndpoint(workers)).c_str());
        if (workers == velk::ipc::kDefaultServerThreads) {
            singleServer = server->Pid();
        }
        ++server;
    }
    // The single call goes to the server with the default worker count.
    const CComponentID& singleTarget = targets.at(velk::ipc::kDefaultServerThreads);

    const CComponentID inprocTarget(VELK_WTEXT("rpc_bench_inproc"));
    ReplyHandler inprocHandler;
    CRPCServerHelper inprocServer(inprocTarget, 0, CRPCServerParameter(VELK_WTEXT("local")));
    inprocServer.RegisterHandler(inprocHandler);

    std::map<std::string, std::pair<Case, int>> names;
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round + 1);
        auto add = [&](const char* base, Case c, auto&& fn) {
            const std::string name = base + suffix;
            names.emplace(name, std::make_pair(c, round));
            return benchmark::RegisterBenchmark(name.c_str(), fn)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond)
                ->MinWarmUpTime(kWarmUpSeconds);
        };
        add("single/raw", Case::SingleRaw, [&](benchmark::State& s) {
            RawCalls(s, rawPath, true, rawServer.Pid());
        })->MinTime(kLatencyMinSeconds);
        add("single/rpc_fresh_helper", Case::SingleRpc, [&](benchmark::State& s) {
            RpcCalls(s, singleTarget, true, singleServer);
        })->MinTime(kLatencyMinSeconds);
        add("inproc/raw", Case::InprocRaw, &InprocRawCalls)->MinTime(kLatencyMinSeconds);
        add("inproc/rpc_fresh_helper", Case::InprocRpc, [&](benchmark::State& s) {
            RpcCalls(s, inprocTarget, true, 0);
        })->MinTime(kLatencyMinSeconds);
        add("threads8/raw", Case::ThreadsRaw,
            [&](benchmark::State& s) { RawCalls(s, rawPath, false, 0); })
            ->MinTime(kThroughputMinSeconds)
            ->Threads(kClientThreads);
        // The worker counts take turns at following the raw pass.
        const size_t workerCases = std::size(kWorkerCounts);
        for (size_t k = 0; k < workerCases; ++k) {
            const unsigned workers = kWorkerCounts[(k + static_cast<size_t>(round)) % workerCases];
            const std::string base = "threads8/rpc_workers:" + std::to_string(workers);
            const CComponentID& target = targets.at(workers);
            add(base.c_str(), ThreadsRpcCase(workers),
                [&target](benchmark::State& s) { RpcCalls(s, target, false, 0); })
                ->MinTime(kThroughputMinSeconds)
                ->Threads(kClientThreads);
        }
    }

    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular,
                           std::move(names), rounds);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    inprocServer.UnRegisterHandler(inprocHandler);
    return 0;
}

// --- sizes: one record with one binary item, echoed, from 200 bytes to 8 MiB -------------
//
// build/release/bin/rpc_bench --sizes [--rounds=N]
//
// Each call sends kEchoMsgId and a record holding one binary item of the size; the handler
// answers with a status int and the same record. The raw side sends the same bytes behind a
// 4-byte length to a blocking echo server on one persistent connection, which returns them.
// Every round measures every size, raw and RPC alternating, each for at least
// kSizeMinSeconds; the summary gives medians over the rounds.

constexpr int kEchoMsgId = 0x1002;
constexpr size_t kSizes[] = {200, 4 * 1024, 64 * 1024, 1024 * 1024, 8 * 1024 * 1024};
constexpr size_t kSizeCount = std::size(kSizes);
// Long enough for a few dozen 8 MiB calls and thousands of small ones.
constexpr double kSizeMinSeconds = 0.2;
constexpr int kSizeMinCalls = 5;
// The raw echo of the sizes mode takes frames up to a little above the largest payload.
constexpr uint32_t kMaxEchoFrameBytes = 9 * 1024 * 1024;

// The request of one size (message ID and record) and the same record framed for the raw side.
struct SizedPayload {
    explicit SizedPayload(size_t size) {
        std::vector<uint8_t> blob(size);
        for (size_t i = 0; i < size; ++i) {
            blob[i] = static_cast<uint8_t>(i * 131u + 7u);
        }
        VELK_DataHandle record{};
        VELK_Msg_CreateDataHandle(0x300, &record);
        VELK_Msg_PutBinary(record, 0x01, blob.data(), static_cast<uint32_t>(size));
        request << kEchoMsgId << record;
        CIPCMsgBuffer reply;
        reply << 0 << record;
        replySize = reply.Size();
        VELK_Msg_DestroyDataHandle(&record);
        rawFrame = Framed(reply.Data(), reply.Size());
    }
    CIPCMsgBuffer request;
    size_t replySize = 0;
    std::vector<uint8_t> rawFrame;
};

// Answers kEchoMsgId with a status int and the record it was sent.
class EchoHandler : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{kEchoMsgId};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        VELK_DataHandle record{};
        request >> record;
        reply << 0 << record;
        VELK_Msg_DestroyDataHandle(&record);
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

int ServeEchoRpc(const std::string& name) {
    try {
        EchoHandler handler;
        CRPCServerHelper server(CComponentID(Wide(name).c_str()), velk::ipc::kDefaultServerThreads,
                                CRPCServerParameter(VELK_WTEXT("local")));
        server.RegisterHandler(handler);
        SignalReady();
        WaitForParent();
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "rpc_bench echo server: set-up failed, code %u\n", e.GetCode());
        return 1;
    }
    return 0;
}

// Receives one frame of up to kMaxEchoFrameBytes and sends it back, until the peer goes.
void EchoFrames(int fd) {
    std::vector<uint8_t> frame;
    uint8_t prefix[4];
    while (velk_bench::ReadAll(fd, prefix, sizeof prefix)) {
        const uint32_t size =
            prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24;
        if (size > kMaxEchoFrameBytes) {
            return;
        }
        frame.resize(4 + size);
        std::memcpy(frame.data(), prefix, sizeof prefix);
        if (!velk_bench::ReadAll(fd, frame.data() + 4, size) ||
            !velk_bench::WriteAll(fd, frame.data(), frame.size())) {
            return;
        }
    }
}

// One blocking thread per connection: the fastest answer one client can have.
int ServeEchoRaw(const std::string& path) {
    const UniqueFd listener = ListenRaw(path, "rpc_bench raw echo");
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
                threads.emplace_back(EchoFrames, fd);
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
    ::unlink(path.c_str());
    return 0;
}

struct SizeFigure {
    double us = 0;          // wall time per call
    double clientCpuUs = 0; // this process's CPU time per call
    double serverCpuUs = 0; // the server process's CPU time per call
};

// Calls `call` for at least kSizeMinSeconds and kSizeMinCalls; false when a call failed.
template <typename Call>
bool Measure(pid_t server, SizeFigure* figure, Call call) {
    const CpuPerCall cpu(server);
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    double elapsed = 0;
    while (calls < kSizeMinCalls || elapsed < kSizeMinSeconds) {
        if (!call()) {
            return false;
        }
        ++calls;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    figure->us = elapsed * 1e6 / calls;
    figure->clientCpuUs = cpu.ClientUs(calls);
    figure->serverCpuUs = cpu.ServerUs(calls);
    return true;
}

std::string SizeLabel(size_t size) {
    if (size >= 1024 * 1024) {
        return std::to_string(size / (1024 * 1024)) + " MiB";
    }
    if (size >= 1024) {
        return std::to_string(size / 1024) + " KiB";
    }
    return std::to_string(size) + " B";
}

// `from`: the smallest size to measure (8388608 alone for a system-call count), or 0 for all.
int RunSizes(int rounds, size_t from) {
    RuntimeDir runtimeDir;
    if (runtimeDir.Path().empty()) {
        std::perror("rpc_bench: mkdtemp");
        return 1;
    }
    std::vector<std::unique_ptr<SizedPayload>> payloads;
    for (size_t size : kSizes) {
        payloads.push_back(std::make_unique<SizedPayload>(size));
    }
    const std::string rawPath = runtimeDir.Path() + "/raw-echo.sock";
    const std::string rpcName = "rpc_bench_echo";
    ServerProcess rawServer;
    ServerProcess rpcServer;
    if (!rawServer.Start({"--serve-echo-raw", rawPath}) ||
        !rpcServer.Start({"--serve-echo-rpc", rpcName})) {
        std::fprintf(stderr, "rpc_bench: an echo server did not start\n");
        return 1;
    }
    UniqueFd raw = ConnectRaw(rawPath);
    if (!raw.Valid()) {
        std::fprintf(stderr, "rpc_bench: cannot connect to the raw echo server\n");
        return 1;
    }
    const CComponentID target(Wide(rpcName).c_str());
    std::vector<SizeFigure> rawFigures[kSizeCount];
    std::vector<SizeFigure> rpcFigures[kSizeCount];
    std::vector<uint8_t> rawReply;
    CIPCMsgBuffer reply;
    for (int round = 0; round < rounds; ++round) {
        for (size_t s = 0; s < kSizeCount; ++s) {
            if (from != 0 && kSizes[s] < from) {
                continue;
            }
            const SizedPayload& payload = *payloads[s];
            auto rawCall = [&] {
                rawReply.resize(payload.rawFrame.size());
                return velk_bench::WriteAll(raw.Get(), payload.rawFrame.data(),
                                            payload.rawFrame.size()) &&
                       velk_bench::ReadAll(raw.Get(), rawReply.data(), rawReply.size());
            };
            auto rpcCall = [&] {
                CRPCClientHelper helper(target, nullptr);
                helper.SendRequest(payload.request, reply);
                return reply.Size() == payload.replySize;
            };
            SizeFigure rawFigure;
            SizeFigure rpcFigure;
            // Which side goes first alternates with the round.
            const bool rawFirst = round % 2 == 0;
            bool ok = rawFirst ? Measure(rawServer.Pid(), &rawFigure, rawCall) &&
                                     Measure(rpcServer.Pid(), &rpcFigure, rpcCall)
                               : Measure(rpcServer.Pid(), &rpcFigure, rpcCall) &&
                                     Measure(rawServer.Pid(), &rawFigure, rawCall);
            if (!ok) {
                std::fprintf(stderr, "rpc_bench: a %s call failed\n", SizeLabel(kSizes[s]).c_str());
                return 1;
            }
            rawFigures[s].push_back(rawFigure);
            rpcFigures[s].push_back(rpcFigure);
            std::printf("round %d %-7s raw %10.1f us  rpc %10.1f us\n", round + 1,
                        SizeLabel(kSizes[s]).c_str(), rawFigure.us, rpcFigure.us);
            std::fflush(stdout);
        }
    }
    if (from != 0) {
        return 0;
    }
    auto median = [](const std::vector<SizeFigure>& figures, double SizeFigure::*field) {
        std::vector<double> values;
        for (const SizeFigure& figure : figures) {
            values.push_back(figure.*field);
        }
        return velk_bench::Median(values);
    };
    std::printf("\nmedians of %d rounds; throughput counts the payload both ways\n", rounds);
    std::printf("%-8s %11s %11s %6s %9s %9s %21s %21s\n", "payload", "raw us", "rpc us", "ratio",
                "raw GB/s", "rpc GB/s", "raw cpu us cli/srv", "rpc cpu us cli/srv");
    for (size_t s = 0; s < kSizeCount; ++s) {
        const double rawUs = median(rawFigures[s], &SizeFigure::us);
        const double rpcUs = median(rpcFigures[s], &SizeFigure::us);
        const double bytes = 2.0 * static_cast<double>(kSizes[s]);
        std::printf("%-8s %11.1f %11.1f %6.2f %9.2f %9.2f %10.1f/%-10.1f %10.1f/%-10.1f\n",
                    SizeLabel(kSizes[s]).c_str(), rawUs, rpcUs, rpcUs / rawUs, bytes / rawUs / 1e3,
                    bytes / rpcUs / 1e3, median(rawFigures[s], &SizeFigure::clientCpuUs),
                    median(rawFigures[s], &SizeFigure::serverCpuUs),
                    median(rpcFigures[s], &SizeFigure::clientCpuUs),
                    median(rpcFigures[s], &SizeFigure::serverCpuUs));
    }
    for (size_t s = 0; s < kSizeCount; ++s) {
        std::printf("ratio %s rpc/raw (median of %d): %.2f\n", SizeLabel(kSizes[s]).c_str(), rounds,
                    median(rpcFigures[s], &SizeFigure::us) /
                        median(rawFigures[s], &SizeFigure::us));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve-rpc") == 0) {
        return ServeRpc(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-raw") == 0) {
        return ServeRaw(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-echo-rpc") == 0) {
        return ServeEchoRpc(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-echo-raw") == 0) {
        return ServeEchoRaw(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--sizes") == 0) {
        // --size=BYTES measures the sizes from BYTES up, and prints no summary.
        size_t from = 0;
        if (argc >= 3 && std::strncmp(argv[2], "--size=", 7) == 0) {
            from = std::strtoull(argv[2] + 7, nullptr, 10);
            argv[2] = argv[1];
            ++argv;
            --argc;
        }
        argv[1] = argv[0];
        --argc;
        return RunSizes(velk_bench::TakeRounds(&argc, argv + 1, kDefaultRounds), from);
    }
    return RunBenchmarks(argc, argv);
}
