// What every transport of the IPC library shares: endpoint names, deadlines, log lines, the
// small value classes, and the table of a server's request handlers.
#include "VELK_IPC_Common.h"

#include "VELK_Log.h"
#include "VELK_OS.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velk::ipc::detail {

void Throw(uint32_t code, const std::string& text) {
    throw OS::CException(code, velk::os::Utf8ToUtf16(text));
}

bool NameAllowed(const std::string& name, std::string* reason) {
    if (name.empty() || name.size() > kMaxEndpointName) {
        *reason = "endpoint name must have 1 to " + std::to_string(kMaxEndpointName) + " bytes";
        return false;
    }
    if (name[0] == '.') {
        *reason = "endpoint name must not start with '.'";
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            *reason = "endpoint name may hold only A-Z a-z 0-9 . _ -";
            return false;
        }
    }
    return true;
}

int MsLeft(Clock::time_point deadline) noexcept {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

namespace {

constexpr VELK_WCHAR kModule[] = VELK_WTEXT("VELK_IPC");

bool LogWants(uint32_t level) noexcept {
    const uint32_t wanted = Log_GetLogLevel(Log_GetDefaultHandle(), kModule);
    // A line of level L is written when the module's level is between 1 and L.
    return wanted != 0 && wanted <= level;
}

// When each cause's line last went out, in milliseconds of the steady clock; 0: never.
std::atomic<int64_t> g_causeLogged[static_cast<size_t>(CallFailure::Count)];

// FNV-1a: tells one unreadable value from the next, nothing more.
uint64_t Fingerprint(const std::string& text) noexcept {
    uint64_t hash = 1469598103934665603ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash | 1; // never 0, which stands for "nothing reported yet"
}

struct SettingReport {
    const char* name;
    std::atomic<uint64_t> last{0}; // Fingerprint of the value last reported
};
SettingReport g_settingReports[] = {{"VELK_RPC_TIMEOUT_MS"}, {"VELK_RUNTIME_DIR"}};

} // namespace

void Log(uint32_t level, const char* file, int line, const std::string& text) noexcept {
    try {
        void* handle = Log_GetDefaultHandle();
        if (!LogWants(level)) {
            return;
        }
        const char* base = std::strrchr(file, '/');
        const velk::os::WString source = velk::os::Utf8ToUtf16(base != nullptr ? base + 1 : file);
        const velk::os::WString wide = velk::os::Utf8ToUtf16(text);
        Log_Flush(handle, kModule, level, source.c_str(), static_cast<uint32_t>(line), wide.data(),
                  static_cast<uint32_t>(wide.size() * sizeof(VELK_WCHAR)));
    } catch (...) {
        // A line that cannot be built (out of memory) is dropped; logging never fails a call.
    }
}

bool CallFailureLineDue(CallFailure cause) noexcept {
    if (!LogWants(kLogWarning)) {
        return false;
    }
    std::atomic<int64_t>& last = g_causeLogged[static_cast<size_t>(cause)];
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    int64_t seen = last.load(std::memory_order_relaxed);
    if (seen != 0 && now - seen < kCallFailureInterval.count()) {
        return false;
    }
    // Of the calls failing at once, the one that moves the stamp writes the line.
    return last.compare_exchange_strong(seen, now == 0 ? 1 : now, std::memory_order_relaxed);
}

namespace {
// Builds and writes the line of `cause` only when it is due; a line that cannot be built (out
// of memory) is dropped, since the call fails anyway.
template <typename Text>
void LogCallFailure(CallFailure cause, Text&& text) noexcept {
    try {
        VELK_IPC_LOG_CALL_FAILURE(cause, text());
    } catch (...) {
    }
}
} // namespace

void LogCallTimedOut(const std::string& endpoint, uint32_t timeoutMs, const char* doing) noexcept {
    LogCallFailure(CallFailure::TimedOut, [&] {
        return "call to " + endpoint + " timed out after " + std::to_string(timeoutMs) + " ms " +
               doing + " (VELK_RPC_TIMEOUT_MS)";
    });
}

void LogCallPeerClosed(const std::string& endpoint, const char* doing) noexcept {
    // A server closes at once the connections its peer check or its limits refuse.
    LogCallFailure(CallFailure::PeerRefused, [&] {
        return "the server of " + endpoint + " closed the connection " + doing +
               ": it refused this process (peer check or connection limits; its own log says "
               "which) or it ended";
    });
}

void LogCallNoEndpoint(const std::string& endpoint, const char* settingHint) noexcept {
    LogCallFailure(CallFailure::NoEndpoint, [&] {
        return "no endpoint " + endpoint + ": no server has opened it (is it running, and with " +
               settingHint + "?)";
    });
}

void LogCallCutShort(const std::string& endpoint, const std::string& what) noexcept {
    LogCallFailure(CallFailure::CutShort, [&] {
        return "the reply from " + endpoint + " was cut short: the connection closed before " +
               what + " had arrived";
    });
}

void LogCallNotOneFrame(const std::string& endpoint, uint32_t size) noexcept {
    LogCallFailure(CallFailure::Malformed, [&] {
        return "the reply from " + endpoint + " is not one frame: " +
               (size > velk::ipc::kMaxFrameBytes
                    ? "it announces " + std::to_string(size) + " bytes, more than a frame may hold"
                    : std::string("bytes follow its end"));
    });
}

void LogCallSystemFailure(const std::string& endpoint, const char* doing,
                          const std::string& why) noexcept {
    LogCallFailure(CallFailure::System,
                   [&] { return "call to " + endpoint + " failed " + doing + ": " + why; });
}

void LogCallIoEnd(IoEnd end, const std::string& endpoint, uint32_t timeoutMs, const char* doing,
                  const std::string& why) noexcept {
    switch (end) {
    case IoEnd::TimedOut:
        LogCallTimedOut(endpoint, timeoutMs, doing);
        return;
    case IoEnd::PeerClosed:
        LogCallPeerClosed(endpoint, doing);
        return;
    case IoEnd::System:
        LogCallSystemFailure(endpoint, doing, why);
        return;
    }
}

void WarnUnreadableSetting(const char* name, const std::string& value,
                           const std::string& instead) noexcept {
    try {
        const uint64_t print = Fingerprint(value);
        for (SettingReport& report : g_settingReports) {
            if (std::strcmp(report.name, name) == 0 &&
                report.last.exchange(print, std::memory_order_relaxed) == print) {
                return; // reported already
            }
        }
        std::string text = std::string(name) + "=\"";
        text += value;
        text += "\" cannot be read; " + instead;
        VELK_IPC_LOG(kLogWarning, text);
    } catch (...) {
        // Out of memory: the warning is lost, the setting's replacement still holds.
    }
}

uint32_t RpcTimeoutMs() {
    const char* text = velk::os::GetSetting("VELK_RPC_TIMEOUT_MS");
    if (text == nullptr) {
        return velk::ipc::kDefaultRpcTimeoutMs;
    }
    uint32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    // Unparsable, zero or beyond what a wait can take: the default rather than a surprise.
    if (error != std::errc() || last != end || value == 0 || value > 0x7fffffffu) {
        WarnUnreadableSetting("VELK_RPC_TIMEOUT_MS", text,
                              "it must be a whole number of milliseconds from 1 to 2147483647; " +
                                  std::to_string(velk::ipc::kDefaultRpcTimeoutMs) +
                                  " is used instead");
        return velk::ipc::kDefaultRpcTimeoutMs;
    }
    return value;
}

thread_local HandlerTable::CurrentCall* HandlerTable::t_call = nullptr;

HandlerTable::Worker::Worker() noexcept {
    // Neither allocates: a buffer made for 0 bytes reserves nothing.
    m_request.emplace(0);
    m_reply.emplace(0);
    t_call = &m_call;
}

HandlerTable::Worker::~Worker() {
    t_call = nullptr;
}

namespace {

// The rule of Worker::Trim for one buffer; `large` says whether it is kept past the bound.
// True when this call needed more than the bound.
bool TrimBuffer(std::optional<CIPCMsgBuffer>& buffer, bool& large) noexcept {
    // A vector's capacity is at most twice the largest size it held, so a buffer that never
    // held more than the bound keeps at most twice the bound.
    const bool needed = buffer->Size() > kKeptBufferBytes;
    if (needed) {
        large = true;
    }
    if (large) {
        buffer->Clear(); // no bytes of the call are left in it meanwhile
    }
    return needed;
}

} // namespace

void HandlerTable::Worker::Trim() noexcept {
    // Both buffers are trimmed, whatever the first one needed.
    const bool requestNeeded = TrimBuffer(m_request, m_requestLarge);
    const bool replyNeeded = TrimBuffer(m_reply, m_replyLarge);
    if (requestNeeded || replyNeeded) {
        m_lastLargeCall = Clock::now();
    } else if (HoldsLarge()) {
        // Small calls that keep a worker busy (one client calling again and again keeps it in
        // its linger) must not keep the large buffers with them.
        ReleaseIfIdle(Clock::now());
    }
}

void HandlerTable::Worker::ReleaseIfIdle(Clock::time_point now) noexcept {
    if (HoldsLarge() && now - m_lastLargeCall >= kLargeBufferIdle) {
        Release();
    }
}

void HandlerTable::Worker::Release() noexcept {
    if (m_requestLarge) {
        m_request.emplace(0);
        m_requestLarge = false;
    }
    if (m_replyLarge) {
        m_reply.emplace(0);
        m_replyLarge = false;
    }
}

void HandlerTable::Dispatch(const uint8_t* body, size_t size, Worker& worker,
                            const std::string& path) {
    worker.m_request->Assign(body, size);
    DispatchReceived(*worker.m_request, worker, path);
}

void HandlerTable::DispatchReceived(const CIPCMsgBuffer& request, Worker& worker,
                                    const std::string& path) {
    CIPCMsgBuffer& reply = *worker.m_reply;
    reply.Clear();
    Run(request, reply, path, worker.m_call);
    Bound(reply, path);
}

void HandlerTable::Bound(CIPCMsgBuffer& reply, const std::string& path) const {
    if (reply.Size() > kMaxFrameBytes) {
        VELK_IPC_LOG(kLogError, "a reply on " + path + " of " + std::to_string(reply.Size()) +
                                    " bytes is too large; sent empty");
        reply.Clear();
    }
}

void HandlerTable::Run(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply, const std::string& path,
                       CurrentCall& call) {
    int id = 0;
    try {
        request >> id;
    } catch (const CIPCMsgBufferException&) {
        return; // no message ID: nobody to ask, the reply stays empty
    }
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t key = static_cast<uint32_t>(id);
        for (const std::shared_ptr<Handler>& candidate : m_handlers) {
            if (std::find(candidate->ids.begin(), candidate->ids.end(), key) !=
                candidate->ids.end()) {
                handler = candidate;
                break;
            }
        }
        if (!handler && !m_handlers.empty()) {
            handler = m_handlers.front();
        }
        if (!handler) {
            return;
        }
        handler->running.fetch_add(1);
    }
    call = CurrentCall{this, handler.get()};
    try {
        (*handler->callback)(id, request, reply);
    } catch (...) {
        VELK_IPC_LOG(kLogError, "a handler on " + path + " threw; the reply is empty");
        reply.Clear();
    }
    call = CurrentCall{};
    handler->running.fetch_sub(1);
    if (handler->retiring.load()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (handler->running.load() == 0) {
                const auto it = std::find(m_retiring.begin(), m_retiring.end(), handler);
                if (it != m_retiring.end()) {
                    m_retiring.erase(it);
                }
            }
        }
        m_idle.notify_all();
    }
}

void HandlerTable::Register(CIPCServerRequestCallback& handler) {
    uint32_t* ids = nullptr;
    uint32_t count = 0;
    if (!handler.GetMsgID(&ids, &count)) {
        Throw(kErrHandler, "the handler could not give its message IDs");
    }
    std::vector<uint32_t> copy;
    try {
        if (count != 0 && ids == nullptr) {
            Throw(kErrHandler, "the handler gave message IDs without an array");
        }
        copy.assign(ids, ids + count);
    } catch (...) {
        handler.ReleaseMsgID(ids);
        throw;
    }
    handler.ReleaseMsgID(ids);

    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<Handler>& existing : m_handlers) {
        if (existing->callback == &handler) {
            existing->ids = std::move(copy); // registered again: its new IDs count
            return;
        }
    }
    auto entry = std::make_shared<Handler>();
    entry->callback = &handler;
    entry->ids = std::move(copy);
    m_handlers.push_back(std::move(entry));
}

void HandlerTable::Unregister(CIPCServerRequestCallback& handler) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handlers.begin(), m_handlers.end(),
                     [&](const std::shared_ptr<Handler>& h) { return h->callback == &handler; });
    if (it != m_handlers.end()) {
        (*it)->retiring.store(true);
        if ((*it)->running.load() != 0) {
            m_retiring.push_back(*it);
        }
        m_handlers.erase(it);
    }
    const WaitingCall self(this);
    if (self.Counted()) {
        m_idle.notify_all(); // someone may have been waiting for this call
    }
    m_idle.wait(lock, [&] {
        return std::none_of(m_retiring.begin(), m_retiring.end(),
                            [&](const std::shared_ptr<Handler>& h) {
                                return h->callback == &handler && h->running > h->waiting;
                            });
    });
}

void HandlerTable::EndWorkers(std::vector<std::thread>& workers, bool onWorker) {
    WhileWaitingForWorkers(onWorker, [&] {
        const std::thread::id current = std::this_thread::get_id();
        for (std::thread& worker : workers) {
            if (worker.get_id() == current) {
                // Destroyed from inside one of this server's calls: that call must unwind
                // first. The worker holds its own reference to the server and ends after the
                // call.
                worker.detach();
            } else {
                worker.join();
            }
        }
        workers.clear();
    });
}

void HandlerTable::WhileWaitingForWorkers(bool onWorker, const std::function<void()>& wait) {
    std::optional<WaitingCall> self;
    if (onWorker) {
        std::lock_guard<std::mutex> lock(m_mutex);
        self.emplace(this);
        m_idle.notify_all(); // someone may have been waiting for this call
    }
    wait();
    if (self) {
        std::lock_guard<std::mutex> lock(m_mutex);
        self.reset();
    }
}

} // namespace velk::ipc::detail

namespace OS {

CException::CException(uint32_t code, velk::ipc::WString message)
    : m_code(code), m_message(std::move(message)) {}

CException::~CException() = default;

uint32_t CException::GetCode() const noexcept {
    return m_code;
}

const char* CException::GetSourceName() const noexcept {
    return "VELK_IPC";
}

velk::ipc::WString CException::GetMessage() const {
    return m_message;
}

} // namespace OS

CComponentID::CComponentID(const VELK_WCHAR* name) {
    if (name != nullptr) {
        m_name = name;
        m_nameUtf8 = velk::os::Utf16ToUtf8(m_name);
    }
}

CComponentID::~CComponentID() = default;

CRPCClientHelper::CRPCClientHelper(const CComponentID& target, const VELK_WCHAR* /*reserved*/)
    : m_timeoutMs(velk::ipc::detail::RpcTimeoutMs()) {
    try {
        m_socketPath = velk::ipc::detail::ClientAddress(target.NameUtf8());
    } catch (...) {
        // Out of memory: the helper stays unusable, and every request gets an empty reply.
        m_socketPath.clear();
    }
}

CRPCClientHelper::~CRPCClientHelper() = default;

CIPCParameter::~CIPCParameter() = default;

CRPCServerParameter::CRPCServerParameter(const VELK_WCHAR* protocolSequence) {
    if (protocolSequence != nullptr) {
        m_strProtocolSequence = protocolSequence;
    }
}

CRPCServerParameter::~CRPCServerParameter() = default;

CIPCServerRequestCallback::~CIPCServerRequestCallback() = default;
