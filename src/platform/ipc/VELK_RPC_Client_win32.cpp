// CRPCClientHelper over named pipes (Windows).
//
// What it supplies to the pool of VELK_RPC_ClientPool.h: the connection (a pipe whose server
// passed the identity check), overlapped byte I/O with the call's deadline and the pool's
// clock. Any host thread calls it, many at once.
//
// A helper lives for one delivery; the pool keeps connections across helpers, each for at most
// kPooledConnectionReuseMs after its last reply, and a connection goes back only after a
// complete, well-formed reply, so that a late reply can never be read as the answer to the next
// request. A pooled connection whose server has gone refuses the write as a whole (the pipe is
// broken before anything goes out), and only then does the request go over another one.
//
// Before a new connection carries anything, the pipe's owner and label must be the master's
// (VELK_IPC_Win32.h): a pipe of that name created first by someone else gets no request.
// Every wait of a call (for a free pipe instance, the write, the reply) shares one deadline;
// an operation still pending at the deadline is cancelled.
#include "VELK_IPC.h"

#include "VELK_IPC_Win32.h"
#include "VELK_OS.h"
#include "VELK_RPC_ClientPool.h"

#include <algorithm>
#include <cstring>

using velk::ipc::detail::Clock;
using velk::ipc::detail::Handle;
using velk::ipc::detail::Overlapped;
namespace detail = velk::ipc::detail;

velk::ipc::detail::PoolTime velk::ipc::detail::PoolNow() noexcept {
    return Clock::now().time_since_epoch();
}

namespace {

// WaitNamedPipe waits at most this long at a time, so that a server that closes its instances
// meanwhile (and the name goes away) is noticed soon.
constexpr DWORD kPipeBusyWaitMs = 50;

struct Connection {
    Handle pipe;
    detail::PoolTime returned{}; // when it last went back to the pool
    bool Valid() const noexcept { return pipe.Valid(); }
};

// The one pool, left alive at exit for helpers that other threads still run then.
detail::ConnectionPool<Connection>& Pool() {
    static detail::ConnectionPool<Connection>& pool = *new detail::ConnectionPool<Connection>;
    return pool;
}

// Opens a new connection to `pipe` by `deadline`, waiting for a free instance while all are
// busy, and checks who serves it; invalid when the pipe does not exist, stays busy, or its
// server is not to be trusted.
Handle Connect(const velk::ipc::WString& pipe, Clock::time_point deadline, uint32_t timeoutMs) {
    for (;;) {
        // SECURITY_IDENTIFICATION: the server may learn who calls, not act as the caller.
        Handle handle(CreateFileW(
            pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (handle.Valid()) {
            // Judged by the pipe itself: a process ID may name a process that has ended.
            if (const char* refusal = detail::PipeServerRefusal(handle.Get())) {
                VELK_IPC_LOG(detail::kLogPeer, "refused the server of " +
                                                   velk::os::Utf16ToUtf8(pipe) + ": " + refusal);
                return Handle();
            }
            return handle;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            detail::LogCallNoEndpoint(velk::os::Utf16ToUtf8(pipe), "the same VELK_PIPE_PREFIX");
            return Handle();
        }
        if (error != ERROR_PIPE_BUSY) {
            detail::LogCallSystemFailure(velk::os::Utf16ToUtf8(pipe), "connecting",
                                         detail::ErrorText(error));
            return Handle();
        }
        const int left = detail::MsLeft(deadline);
        if (left == 0) {
            detail::LogCallTimedOut(velk::os::Utf16ToUtf8(pipe), timeoutMs,
                                    "waiting for a free instance of the pipe");
            return Handle();
        }
        // Whether an instance came free or the wait ran out, CreateFileW tells next.
        (void)WaitNamedPipeW(pipe.c_str(),
                             std::min<DWORD>(static_cast<DWORD>(left), kPipeBusyWaitMs));
    }
}

enum class WriteResult { Ok, PeerGone, Failed };

WriteResult WriteRequest(HANDLE pipe, const CIPCMsgBuffer& request, Clock::time_point deadline,
                         Overlapped& io, DWORD* error) {
    // One write of the whole frame: a pipe whose server has gone takes none of it. A copy of
    // the request, wiped when freed as the request's own bytes are.
    std::vector<uint8_t, velk::os::WipingAllocator<uint8_t>> frame(4 + request.Size());
    detail::PutU32(frame.data(), static_cast<uint32_t>(request.Size()));
    if (!request.Empty()) {
        std::memcpy(frame.data() + 4, request.Data(), request.Size());
    }
    DWORD written = 0;
    const BOOL started =
        WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, io.Fresh());
    if (!io.Finish(pipe, started, deadline, &written, error)) {
        return *error == ERROR_NO_DATA || *error == ERROR_BROKEN_PIPE ||
                       *error == ERROR_PIPE_NOT_CONNECTED
                   ? WriteResult::PeerGone
                   : WriteResult::Failed;
    }
    return written == frame.size() ? WriteResult::Ok : WriteResult::Failed;
}

// How a read of a known length ended.
enum class ReadResult { Ok, TimedOut, Closed, Failed };

// Reads exactly `size` bytes by `deadline`; *error is the system's code of a failure.
ReadResult ReadExact(HANDLE pipe, uint8_t* out, size_t size, Clock::time_point deadline,
                     Overlapped& io, DWORD* error) {
    size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
        const BOOL started = ReadFile(pipe, out + got, chunk, nullptr, io.Fresh());
        if (!io.Finish(pipe, started, deadline, &n, error) || n == 0) {
            if (*error == ERROR_OPERATION_ABORTED) {
                return ReadResult::TimedOut; // cancelled when the deadline came
            }
            return *error == ERROR_BROKEN_PIPE || *error == ERROR_PIPE_NOT_CONNECTED ||
                           *error == ERROR_SUCCESS
                       ? ReadResult::Closed
                       : ReadResult::Failed;
        }
        got += n;
    }
    return ReadResult::Ok;
}

// The line of a read of the reply that ended with `result` (not Ok) while `doing`.
void ExplainRead(ReadResult result, DWORD error, const std::string& path, uint32_t timeoutMs,
                 const char* doing) {
    const detail::IoEnd end = result == ReadResult::TimedOut ? detail::IoEnd::TimedOut
                              : result == ReadResult::Closed ? detail::IoEnd::PeerClosed
                                                             : detail::IoEnd::System;
    detail::LogCallIoEnd(end, path, timeoutMs, doing,
                         end == detail::IoEnd::System ? detail::ErrorText(error) : std::string());
}

// Reads the reply frame into `reply` by `deadline`: its length, then as many bytes; false when
// the server closed, stayed silent or announced more than a frame may hold.
bool ReadReply(HANDLE pipe, const velk::ipc::WString& name, Clock::time_point deadline,
               uint32_t timeoutMs, Overlapped& io, CIPCMsgBuffer& reply) {
    static constexpr const char* kWaiting = "waiting for the reply";
    // Made only for a line: a call that succeeds converts nothing.
    const auto path = [&] { return velk::os::Utf16ToUtf8(name); };
    uint8_t header[4];
    DWORD error = 0;
    if (const ReadResult read = ReadExact(pipe, header, sizeof header, deadline, io, &error);
        read != ReadResult::Ok) {
        ExplainRead(read, error, path(), timeoutMs, kWaiting);
        return false;
    }
    const uint32_t size = detail::GetU32(header);
    if (size > velk::ipc::kMaxFrameBytes) {
        detail::LogCallNotOneFrame(path(), size);
        return false;
    }
    // Straight into the reply: the caller empties it again when the call fails.
    uint8_t* const body = reply.Prepare(size);
    if (const ReadResult read = ReadExact(pipe, body, size, deadline, io, &error);
        read != ReadResult::Ok) {
        if (read == ReadResult::Closed) {
            detail::LogCallCutShort(path(), "the " + std::to_string(size) + " bytes it announced");
        } else {
            ExplainRead(read, error, path(), timeoutMs, kWaiting);
        }
        return false;
    }
    // Bytes beyond the one reply the server may send would be read as the next reply on this
    // connection: they are looked for without waiting. (A pipe that the server has closed
    // since fails the look and holds nothing more.)
    DWORD waiting = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting != 0) {
        detail::LogCallNotOneFrame(path(), size);
        return false;
    }
    return true;
}

// Sends `request` over a pooled or a new connection and reads its reply by `deadline`; the
// connection goes back to the pool after a complete reply. False when no reply came.
// `address` is the pipe name in UTF-8, by which the pool knows it.
bool Exchange(const std::string& address, const velk::ipc::WString& pipe,
              const CIPCMsgBuffer& request, Clock::time_point deadline, uint32_t timeoutMs,
              CIPCMsgBuffer& reply) {
    Overlapped io;
    if (!io.Valid()) {
        return false;
    }
    Connection connection;
    for (;;) {
        connection = Pool().Take(address);
        const bool pooled = connection.pipe.Valid();
        if (!pooled) {
            connection.pipe = Connect(pipe, deadline, timeoutMs);
            if (!connection.pipe.Valid()) {
                return false;
            }
        }
        DWORD error = 0;
        const WriteResult sent = WriteRequest(connection.pipe.Get(), request, deadline, io, &error);
        if (sent == WriteResult::Ok) {
            break;
        }
        // Only a pooled connection whose server had gone before anything went out may be
        // replaced: then the server saw nothing of this request.
        if (sent != WriteResult::PeerGone || !pooled) {
            static constexpr const char* kSending = "sending the request";
            if (sent == WriteResult::PeerGone) {
                detail::LogCallPeerClosed(velk::os::Utf16ToUtf8(pipe), kSending);
            } else if (error == ERROR_OPERATION_ABORTED) {
                detail::LogCallTimedOut(velk::os::Utf16ToUtf8(pipe), timeoutMs, kSending);
            } else {
                detail::LogCallSystemFailure(velk::os::Utf16ToUtf8(pipe), kSending,
                                             detail::ErrorText(error));
            }
            return false;
        }
    }
    if (!ReadReply(connection.pipe.Get(), pipe, deadline, timeoutMs, io, reply)) {
        return false;
    }
    connection.returned = detail::PoolNow();
    Pool().Give(address, std::move(connection));
    return true;
}

} // namespace

void CRPCClientHelper::SendRequest(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) noexcept {
    reply.Clear();
    try {
        // One deadline for the whole call: waiting for an instance, writing and reading.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
        if (m_socketPath.empty() || request.Size() > velk::ipc::kMaxFrameBytes ||
            !Exchange(m_socketPath, velk::os::Utf8ToUtf16(m_socketPath), request, deadline,
                      m_timeoutMs, reply)) {
            reply.Clear();
        }
    } catch (...) {
        // Out of memory: the promise is an empty reply, never an exception.
        reply.Clear();
    }
}
