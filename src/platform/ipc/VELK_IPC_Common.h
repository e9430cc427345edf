// VELK_IPC_Common.h - what every transport of the IPC library shares: the codes of its
// exceptions, the frame's length prefix, deadlines, endpoint names, the library's log lines,
// and the table of a server's request handlers. Nothing here is exported.
#pragma once

#include "VELK_IPC.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::ipc::detail {

// Codes of OS::CException thrown by the server.
inline constexpr uint32_t kErrEndpoint = 1; // name or runtime directory refused
inline constexpr uint32_t kErrInUse = 2;    // a live server holds the name
inline constexpr uint32_t kErrSystem = 3;   // a system call failed
inline constexpr uint32_t kErrHandler = 4;  // a handler could not be registered

// Bytes of partial frames one server holds across all its connections. Peers may announce
// frames of kMaxFrameBytes on many connections and send them slowly; past this budget the
// connection that needs more is closed, rather than the server's memory growing without
// bound. Every byte of the buffer of a connection that holds part of a frame counts, its first
// kMinPartialBuffer included; a read buffer that holds no such part (one per connection at
// most, kMinPartialBuffer each) does not, since the connection cap bounds those.
inline constexpr size_t kMaxPartialBytes = 64u * 1024 * 1024;
// The smallest buffer kept for a partial frame, and the least it grows by.
inline constexpr size_t kMinPartialBuffer = 4096;

// Idle connections kept per endpoint and in all: enough for a burst of parallel calls to
// one endpoint, few enough that endpoints which went away cannot pile up descriptors.
inline constexpr size_t kIdlePerPath = 16;
inline constexpr size_t kIdleTotal = 64;

// What a worker's request or reply buffer keeps between requests: room for any ordinary
// record, and little enough that the buffers of every worker together stay small after a
// large frame has passed.
inline constexpr size_t kKeptBufferBytes = 64 * 1024;
// How long an idle worker keeps a buffer that grew past kKeptBufferBytes: long enough for the
// next call of a burst, short enough that the memory goes back soon after the burst.
inline constexpr std::chrono::milliseconds kLargeBufferIdle{1000};

// How long one call of a client may take: the setting VELK_RPC_TIMEOUT_MS, else
// kDefaultRpcTimeoutMs.
uint32_t RpcTimeoutMs();

// How long a peer may take to finish a frame or take a reply, and to send the next request.
inline constexpr auto kFrameTimeout = std::chrono::milliseconds(kFrameTimeoutMs);
inline constexpr auto kIdleTimeout = std::chrono::milliseconds(kIdleConnectionMs);
// How often a server checks those bounds: a connection is closed at most this much after its
// bound.
inline constexpr auto kSweepInterval = std::chrono::milliseconds(250);

// The address at which a client reaches the endpoint `name`, by the transport's rules: its
// socket path (whose runtime directory is checked when connecting) or its pipe name; empty
// when the name is refused.
std::string ClientAddress(const std::string& name);

// Owns one kernel object of a transport and closes it. `Traits` says what the platform's
// object is: its `Type`, the value `kNone` that holds nothing, `Valid(value)`, and
// `Close(value)`, which is called once for each valid value.
template <typename Traits>
class Owned {
public:
    using Type = typename Traits::Type;

    Owned() noexcept = default;
    explicit Owned(Type value) noexcept : m_value(value) {}
    Owned(Owned&& other) noexcept : m_value(other.Release()) {}
    Owned& operator=(Owned&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Reset(); }

    Type Get() const noexcept { return m_value; }
    bool Valid() const noexcept { return Traits::Valid(m_value); }
    Type Release() noexcept {
        const Type value = m_value;
        m_value = Traits::kNone;
        return value;
    }
    void Reset(Type value = Traits::kNone) noexcept {
        if (Valid()) {
            Traits::Close(m_value);
        }
        m_value = value;
    }

private:
    Type m_value = Traits::kNone;
};

// What EndpointSocketPath and EndpointPipeName share: the address that `make(&reason)` returns,
// empty with the reason when the name is refused, and that reason in `error` (null: not
// wanted; empty on success). Lack of memory refuses the name too.
template <typename Make>
std::string AddressOrReason(Make&& make, std::string* error) {
    std::string reason;
    std::string address;
    try {
        address = make(&reason);
    } catch (...) {
        reason = "out of memory";
        address.clear();
    }
    if (error != nullptr) {
        *error = address.empty() ? reason : std::string();
    }
    return address;
}

// Throws OS::CException with `code` and `text`.
[[noreturn]] void Throw(uint32_t code, const std::string& text);

// True when `name` may name an endpoint: 1 to kMaxEndpointName bytes of [A-Za-z0-9._-], not
// starting with '.'; else false with the reason.
bool NameAllowed(const std::string& name, std::string* reason);

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once it
// has passed.
int MsLeft(Clock::time_point deadline) noexcept;

inline void PutU32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Log levels of this library's lines.
inline constexpr uint32_t kLogPeer = 3;    // refused peers, dropped connections
inline constexpr uint32_t kLogWarning = 3; // failed calls of a client, unreadable settings
inline constexpr uint32_t kLogError = 5;   // failures of the server itself, refused directories

// Writes one line under the module name "VELK_IPC" when the log wants that level.
void Log(uint32_t level, const char* file, int line, const std::string& text) noexcept;

// Why a call of a client got no reply. A host sees only an empty reply (one result code for
// all of them), so each cause has a line of its own that says which.
enum class CallFailure : unsigned {
    NoEndpoint,       // nothing by that name: no server has opened it
    NotServing,       // the name exists, nobody accepts on it (stale, or not a server's)
    DirectoryRefused, // the runtime directory failed its checks
    PeerRefused,      // the server closed the connection without a reply
    TimedOut,         // VELK_RPC_TIMEOUT_MS ran out
    CutShort,         // the reply ended in the middle
    Malformed,        // the reply is not one frame
    System,           // a system call failed
    Count
};

// A failing call may repeat thousands of times a second: a cause's line is written at most
// once in this interval, and the calls in between write nothing.
inline constexpr std::chrono::milliseconds kCallFailureInterval{1000};

// True when the line of `cause` is wanted now: the log wants kLogWarning of this module and no
// line of that cause went out within kCallFailureInterval. Costs nothing on a call that
// succeeds, and a failing call only a relaxed atomic read while the cause is quiet.
bool CallFailureLineDue(CallFailure cause) noexcept;

// The lines of the causes that both transports meet, each written as CallFailureLineDue lets
// it. `doing` says what the call was at ("waiting for the reply", ...); `endpoint` is the
// path or pipe name the caller knows the endpoint by.
void LogCallTimedOut(const std::string& endpoint, uint32_t timeoutMs, const char* doing) noexcept;
void LogCallPeerClosed(const std::string& endpoint, const char* doing) noexcept;
void LogCallNoEndpoint(const std::string& endpoint, const char* settingHint) noexcept;
void LogCallCutShort(const std::string& endpoint, const std::string& what) noexcept;
// A reply that announced `size` bytes, more than a frame may hold, or (size within the bound)
// had bytes after its end.
void LogCallNotOneFrame(const std::string& endpoint, uint32_t size) noexcept;
void LogCallSystemFailure(const std::string& endpoint, const char* doing,
                          const std::string& why) noexcept;

// How a frame read or write of a call ended when it did not end well, as both transports
// meet it, and its line: one of the three above. `why` (the system's words) is for System.
enum class IoEnd { TimedOut, PeerClosed, System };
void LogCallIoEnd(IoEnd end, const std::string& endpoint, uint32_t timeoutMs, const char* doing,
                  const std::string& why) noexcept;

// Reports once that the setting `name` holds `value`, which cannot be read, and what is used
// instead. A value that keeps being read (the time-out, for every client helper) is reported
// again only when it changes; this holds for the settings listed in VELK_IPC_Common.cpp
// (g_settingReports), any other name is reported every time.
void WarnUnreadableSetting(const char* name, const std::string& value,
                           const std::string& instead) noexcept;

// The request handlers of one server: which handler a request goes to, and the rules by which
// UnRegisterHandler and the server's destruction wait for the calls that run.
class HandlerTable {
    struct Handler {
        CIPCServerRequestCallback* callback; // set at creation, then only read
        std::vector<uint32_t> ids;           // guarded by m_mutex
        // Calls that run: raised under m_mutex as a call is found, lowered without it as the
        // call ends, so that the end of a call costs no lock unless someone waits for it.
        std::atomic<unsigned> running{0};
        // Of the running calls, those now waiting inside UnRegisterHandler or inside the
        // server's destruction: nobody waits for them, since they may be waiting for the very
        // caller (two calls of one handler that both unregister it, or two handlers that
        // unregister each other).
        unsigned waiting = 0; // guarded by m_mutex
        // Set (under m_mutex) once the handler is unregistered; from then on the end of each
        // call takes m_mutex and wakes the waiters. Stored before, and read after, `running`
        // changes, both sequentially consistent: either UnRegisterHandler sees a call's end
        // in `running`, or that call sees `retiring`.
        std::atomic<bool> retiring{false};
    };

    // The call a thread is running, so that a call that waits inside UnRegisterHandler or
    // the server's destruction can be counted as waiting.
    struct CurrentCall {
        const HandlerTable* table = nullptr;
        Handler* handler = nullptr; // kept alive by the call's own reference
    };
    // Counts the current thread's call, if it is one of this table's, as waiting while it
    // lives. Caller holds m_mutex on construction and on destruction.
    class WaitingCall {
    public:
        explicit WaitingCall(const HandlerTable* table) noexcept
            : m_handler(t_call != nullptr && t_call->table == table ? t_call->handler : nullptr) {
            if (m_handler != nullptr) {
                ++m_handler->waiting;
            }
        }
        ~WaitingCall() {
            if (m_handler != nullptr) {
                --m_handler->waiting;
            }
        }
        WaitingCall(const WaitingCall&) = delete;
        WaitingCall& operator=(const WaitingCall&) = delete;
        bool Counted() const noexcept { return m_handler != nullptr; }

    private:
        Handler* m_handler;
    };

public:
    // What one worker thread keeps from request to request: the buffers a request and its
    // reply are made in, so that a steady stream of requests allocates nothing, and the call
    // it runs, found there without a lookup of thread-local state. Made on the worker thread
    // before its first request and used on that thread only, while it lives.
    class Worker {
    public:
        Worker() noexcept;
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        // The reply of the last Dispatch, until the next.
        const CIPCMsgBuffer& Reply() const noexcept { return *m_reply; }
        // The buffer the next request is made in: a transport that receives a large frame
        // straight into it (CIPCMsgBuffer::Extend) then passes it to DispatchReceived, sparing
        // the copy of Dispatch. Clear it when the frame does not come whole.
        CIPCMsgBuffer& Request() noexcept { return *m_request; }
        // Once the reply has gone. A buffer that grew past kKeptBufferBytes is wiped but kept
        // for the next calls, small ones included, rather than grown again from nothing: a
        // burst of exports or reports often has small calls between its large ones, and
        // growing an 8 MiB buffer afresh cost several times the call's own work. It is freed
        // once no large call has ended on this worker for kLargeBufferIdle (ReleaseIfIdle),
        // small calls or none. So a large call pins its memory while large calls keep coming,
        // not while a host's ordinary traffic goes on, nor for the worker's life.
        void Trim() noexcept;
        // True while a buffer is kept past the bound.
        bool HoldsLarge() const noexcept { return m_requestLarge || m_replyLarge; }
        // Frees the buffers kept past the bound.
        void Release() noexcept;
        // Release, when no large call has ended for kLargeBufferIdle by `now`: for a worker that
        // wakes (or whose wait for work times out) while it holds a large buffer.
        void ReleaseIfIdle(Clock::time_point now) noexcept;

    private:
        friend class HandlerTable;
        // Engaged throughout; optional only so that Trim can make a buffer anew.
        std::optional<CIPCMsgBuffer> m_request;
        std::optional<CIPCMsgBuffer> m_reply;
        bool m_requestLarge = false; // capacity past kKeptBufferBytes
        bool m_replyLarge = false;
        Clock::time_point m_lastLargeCall; // when the last call past kKeptBufferBytes ended
        CurrentCall m_call;
    };

    HandlerTable() = default;
    HandlerTable(const HandlerTable&) = delete;
    HandlerTable& operator=(const HandlerTable&) = delete;

    // RegisterHandler: throws OS::CException when the handler's GetMsgID fails.
    void Register(CIPCServerRequestCallback& handler);
    // UnRegisterHandler, with its exemptions for calls that wait themselves.
    void Unregister(CIPCServerRequestCallback& handler);
    // Reads the message ID from the request frame's `body` and runs the handler it goes to;
    // the reply stays empty without an ID, without a handler, when the handler throws, or when
    // what it wrote is too large for a frame. `path` names the endpoint in log lines. Throws
    // std::bad_alloc. Runs in `worker`'s buffers, the reply left in worker.Reply(); on the
    // worker's thread.
    void Dispatch(const uint8_t* body, size_t size, Worker& worker, const std::string& path);
    // Dispatch of a request body that the transport has received whole into `request`:
    // worker.Request(), or a buffer of its own (one that an overlapped read filled while no
    // worker held the connection).
    void DispatchReceived(const CIPCMsgBuffer& request, Worker& worker, const std::string& path);

    // Ends the workers of a server that is being destroyed: joins each, except the current
    // thread when it is one of them (`onWorker`: a call destroying its own server), which is
    // detached, to end after its call; that call counts as waiting meanwhile, since the other
    // workers may be waiting in UnRegisterHandler for it.
    void EndWorkers(std::vector<std::thread>& workers, bool onWorker);
    // Runs `wait`, a wait for the other workers of a server being destroyed to end, with the
    // call destroying it (`onWorker`) counted as waiting meanwhile, as EndWorkers does.
    void WhileWaitingForWorkers(bool onWorker, const std::function<void()>& wait);

private:
    // Dispatch once the request is a buffer; `call` is the current thread's record.
    void Run(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply, const std::string& path,
             CurrentCall& call);
    // What a reply of `reply.Size()` bytes leaves to send: nothing when it is too large.
    void Bound(CIPCMsgBuffer& reply, const std::string& path) const;

    // Where the current thread records the call it runs: its Worker's; null on a thread that
    // is no worker.
    static thread_local CurrentCall* t_call;

    std::mutex m_mutex;
    std::condition_variable m_idle;                   // with m_mutex
    std::vector<std::shared_ptr<Handler>> m_handlers; // guarded by m_mutex, in order of
                                                      // registration
    // Unregistered handlers whose calls still ran when they were unregistered, so that every
    // UnRegisterHandler of one waits for them, not only the first; the end of the last call
    // takes the handler out.
    std::vector<std::shared_ptr<Handler>> m_retiring; // guarded by m_mutex
};

} // namespace velk::ipc::detail

#define VELK_IPC_LOG(level, text) ::velk::ipc::detail::Log((level), __FILE__, __LINE__, (text))

// Writes the line of a failed call when CallFailureLineDue lets it; `text` is built only then.
#define VELK_IPC_LOG_CALL_FAILURE(cause, text)                                                     \
    do {                                                                                           \
        if (::velk::ipc::detail::CallFailureLineDue(cause)) {                                      \
            VELK_IPC_LOG(::velk::ipc::detail::kLogWarning, (text));                                \
        }                                                                                          \
    } while (false)
