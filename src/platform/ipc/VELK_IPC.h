// VELK_IPC.h - the platform's IPC and RPC library: message buffers, endpoint names, and a
// local RPC client and server over Unix domain sockets (Linux) or named pipes (Windows).
//
// Endpoints on Linux. An endpoint name (CComponentID) maps to the socket "<name>.sock" in a
// private runtime directory: the setting VELK_RUNTIME_DIR, else "$XDG_RUNTIME_DIR/velk", else
// "/tmp/velk-<uid>" ("/run/velk" for root). The directory is created with mode 0700 and
// checked before every use (a directory, not a symlink, owned by this user, no access for
// group or others) through a descriptor, and the socket is bound or reached through that
// same descriptor, so that the directory cannot be swapped between the check and the use. A
// server starting there removes the socket files that no process serves any more (named like
// endpoints, this user's, at least ten seconds old, refusing a connection), as hosts that were
// killed before they destroyed their servers leave them; links and other files stay.
//
// Endpoints on Windows. An endpoint name maps to the named pipe "\\.\pipe\<name>", or
// "\\.\pipe\<prefix><name>" with the setting VELK_PIPE_PREFIX (checked like a name), which
// keeps sets of endpoints apart as separate runtime directories do. The server's instances
// refuse remote clients, the first one fails when another server holds the name, and their
// DACL grants access to this user and LocalSystem only.
//
// Names are 1 to kMaxEndpointName bytes of [A-Za-z0-9._-] not starting with '.', so that no
// name can reach outside the directory or the pipe namespace.
//
// Message IDs. The transport carries bytes only. By convention the first int of a request
// buffer is its message ID: the server reads it to choose the handler and hands the handler
// the buffer positioned after it. The reply buffer is sent back as the handler left it.
//
// Frames. Every request and reply travels as a 4-byte little-endian length and that many
// bytes, at most kMaxFrameBytes. A malformed or oversized frame closes that connection and
// nothing else. A slow peer cannot hold the server: it reads what has arrived and waits for
// more of one peer only a few milliseconds at a time; a partial frame stays with its connection
// until the rest comes (at most kFrameTimeoutMs), and a reply the peer does not take likewise.
//
// Peers. The server accepts only peers running as the same user or as root / LocalSystem
// (peer credentials; the client process's token on Windows); others are logged and closed. A
// client on Windows checks the server's process the same way before it writes a request, so
// that a pipe created first by someone else under a known name learns nothing. The server holds
// at most kMaxConnectionsPerPeer connections of one peer process and kMaxServerConnections (on
// Linux, or a share of the descriptor limit) in all, and closes connections idle for
// kIdleConnectionMs.
//
// Time-outs. A call of a client takes at most VELK_RPC_TIMEOUT_MS milliseconds (default
// kDefaultRpcTimeoutMs; read when the CRPCClientHelper is made), connecting (waiting for a free
// pipe instance included), sending and waiting for the reply together; an unreachable, refusing or
// silent server leaves the reply empty. The client then writes one warning line (level 3,
// module "VELK_IPC") with the cause: no endpoint, a stale endpoint or a refused runtime
// directory (Linux), a connection the server closed (its peer check or limits), the time-out
// with its bound, a reply cut short or oversized; each cause at most once a second. A
// time-out setting that cannot be read, and an empty VELK_RUNTIME_DIR, are reported once with
// what is used.
//
// Connections. Clients keep idle connections per endpoint in a process-wide pool under the
// short-lived CRPCClientHelper, each for at most kPooledConnectionReuseMs. A pooled connection
// that the server has closed refuses the request as a whole (the send fails before anything
// is delivered), and the request goes over another connection; a request is never written
// twice. The client checks the runtime directory (on Windows: the server's identity) whenever
// it opens a connection; a pooled connection is reused without a new check.
//
// Fork (Linux). A child made by fork shares nothing of this library with its parent, and
// nothing it does harms the parent's servers, socket files or connections. A server made
// before the fork serves only its creator (its workers did not come along): in the child,
// RegisterHandler throws OS::CException (code 4, like a refused handler), UnRegisterHandler
// returns at once, and destroying it closes only the child's copies of its descriptors. A
// client helper in the child never writes into a connection the parent pooled (its reply
// could reach the parent): it opens connections of its own, and those the parent pooled are
// closed in the child unused. A server made in the child is the child's own, under a name the
// parent does not serve. The client library above applies the same rule from its side: in a
// child its functions answer not-initialised until the child initialises it afresh, which
// makes servers and connections of the child's own.
#pragma once

#include <VELK_Msg.h>
#include <VELK_OS.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
// A static library on Windows: nothing to export or import.
#define VELK_IPC_API
#else
#define VELK_IPC_API __attribute__((visibility("default")))
#endif

namespace velk::ipc {
using WString = std::basic_string<VELK_WCHAR>;

// Longest endpoint name: the socket path must fit a sockaddr_un with the runtime directory.
inline constexpr size_t kMaxEndpointName = 64;
// Largest frame: generous for any record the platform sends, small enough that a hostile
// length prefix cannot make the reader allocate without bound.
inline constexpr uint32_t kMaxFrameBytes = 16u * 1024u * 1024u;
inline constexpr uint32_t kDefaultRpcTimeoutMs = 60000;
// Server threads when the host passes 0, and the most it may ask for.
inline constexpr unsigned kDefaultServerThreads = 4;
inline constexpr unsigned kMaxServerThreads = 64;

// How long a peer may take to deliver the rest of a frame once its first byte has arrived, or
// to take a reply off the socket; then the server closes that connection. No worker waits
// for a slow peer meanwhile: this bounds how long one holds a descriptor and its buffers.
inline constexpr uint32_t kFrameTimeoutMs = 5000;
// How long a connection may stay idle (no frame under way, no reply waiting) before the
// server closes it, so that connections a peer opens and forgets cannot pile up. Clients
// replace a pooled connection that the server has closed.
inline constexpr uint32_t kIdleConnectionMs = 15000;
// How long after its last reply a client still reuses a pooled connection: well inside
// kIdleConnectionMs, so that a client never writes a request into a connection that the
// server is just closing for idleness (the request would be lost unanswered).
inline constexpr uint32_t kPooledConnectionReuseMs = 10000;
// Connections one server holds at once. Each costs a descriptor and a little memory; beyond
// the cap the connection idle longest is closed to make room for a new one.
inline constexpr unsigned kMaxServerConnections = 1024;
// ... and never more than this fraction (1/n) of the process's descriptor limit
// (RLIMIT_NOFILE, on Linux), so that however many peers connect, a host whose limit is low keeps
// most of its descriptors for itself.
inline constexpr unsigned kServerDescriptorShare = 4;
// Connections one peer process may hold on one server, and never more than half the server's
// cap, so that one process cannot take every connection. Generous for an honest client: its
// pool keeps at most 16 idle connections per endpoint, plus one per thread calling at once.
inline constexpr unsigned kMaxConnectionsPerPeer = 64;

#if defined(_WIN32)
// The pipe name (UTF-8) of an endpoint name after checking the name and VELK_PIPE_PREFIX;
// empty (with a reason in `error`) when either is refused.
VELK_IPC_API std::string EndpointPipeName(const std::string& name, std::string* error);
#else
// The socket path of an endpoint name after checking the name and the runtime directory;
// empty (with a reason in `error`) when either is refused.
VELK_IPC_API std::string EndpointSocketPath(const std::string& name, std::string* error);
#endif
} // namespace velk::ipc

namespace OS {
// Failure of server set-up and registration.
class VELK_IPC_API CException {
public:
    CException(uint32_t code, velk::ipc::WString message);
    virtual ~CException();
    virtual uint32_t GetCode() const noexcept;
    virtual const char* GetSourceName() const noexcept;
    // The message as a wide string.
    virtual velk::ipc::WString GetMessage() const;

private:
    uint32_t m_code;
    velk::ipc::WString m_message;
};
} // namespace OS

// A missing or malformed value while reading a CIPCMsgBuffer.
class VELK_IPC_API CIPCMsgBufferException : public std::exception {
public:
    explicit CIPCMsgBufferException(const char* what) noexcept : m_what(what) {}
    const char* what() const noexcept override;

private:
    const char* m_what; // a string literal
};

// A sequence of typed values: ints and data handles (a record with everything nested in it),
// read back in the order written. One buffer belongs to one thread at a time.
class VELK_IPC_API CIPCMsgBuffer {
public:
    // initialSize is the capacity reserved up front; the flag is unused.
    explicit CIPCMsgBuffer(unsigned long initialSize = 1024, bool flag = false);
    CIPCMsgBuffer(const CIPCMsgBuffer&) = delete;
    CIPCMsgBuffer& operator=(const CIPCMsgBuffer&) = delete;
    virtual ~CIPCMsgBuffer();

    CIPCMsgBuffer& operator<<(int value);
    // Appends the record of `handle`. A handle that is not live appends a value that fails
    // to read, so the reader sees a malformed buffer rather than a wrong record.
    CIPCMsgBuffer& operator<<(const VELK_DataHandle& handle);

    // Read the next value; throw CIPCMsgBufferException when it is missing or malformed
    // (the read position then stays before it).
    const CIPCMsgBuffer& operator>>(int& value) const;
    // `handle` receives the record: a live handle has its record replaced, anything else is
    // made a new handle that the caller owns.
    const CIPCMsgBuffer& operator>>(VELK_DataHandle& handle) const;

    // Raw access for the transport and for tests.
    const uint8_t* Data() const noexcept { return m_bytes.data(); }
    size_t Size() const noexcept { return m_bytes.size(); }
    bool Empty() const noexcept { return m_bytes.empty(); }
    // Both wipe the bytes the buffer held.
    void Assign(const uint8_t* bytes, size_t size);
    void Clear() noexcept;
    // Makes the buffer `size` bytes, read from the front, for the caller to fill in place
    // (the transport receives into it); returns where they begin. Their values are whatever
    // the memory held: the caller writes every one, or clears the buffer. Throws
    // std::bad_alloc like Assign.
    uint8_t* Prepare(size_t size);
    // Makes the buffer `size` bytes (no fewer than it holds), keeping those it holds, so that
    // the transport can receive a large frame into it piece by piece; the new bytes are the
    // caller's to fill as with Prepare. Returns where the buffer begins. Throws
    // std::bad_alloc like Assign.
    uint8_t* Extend(size_t size);
    size_t ReadPosition() const noexcept { return m_readPos; }
    void SetReadPosition(size_t position) const noexcept;

private:
    // A request may carry a secret (a session token): no copy of its bytes is left in freed
    // memory, whether the vector grows, the buffer is emptied or refilled, or it ends. Bytes
    // beyond the size are wiped before the vector shrinks, so none lie there.
    std::vector<uint8_t, velk::os::WipingAllocator<uint8_t>> m_bytes;
    mutable size_t m_readPos = 0;
};

// Name of an endpoint: "ID_VELK_MASTER", or the UUID name of a callback endpoint.
class VELK_IPC_API CComponentID {
public:
    explicit CComponentID(const VELK_WCHAR* name);
    virtual ~CComponentID();
    const velk::ipc::WString& Name() const noexcept { return m_name; }
    // The name as UTF-8, the form it takes in the socket path.
    const std::string& NameUtf8() const noexcept { return m_nameUtf8; }

private:
    velk::ipc::WString m_name;
    std::string m_nameUtf8;
};

// A short-lived client of one endpoint.
class VELK_IPC_API CRPCClientHelper {
public:
    // `reserved` is unused (always null).
    CRPCClientHelper(const CComponentID& target, const VELK_WCHAR* reserved);
    CRPCClientHelper(const CRPCClientHelper&) = delete;
    CRPCClientHelper& operator=(const CRPCClientHelper&) = delete;
    virtual ~CRPCClientHelper();

    // Sends `request` and waits for the reply. Never throws: when the target is unreachable,
    // refuses, times out or answers malformed, `reply` is left empty, so reading it throws.
    void SendRequest(const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) noexcept;

private:
    std::string m_socketPath; // or pipe name; empty when the endpoint name was refused
    uint32_t m_timeoutMs;     // VELK_RPC_TIMEOUT_MS as it was when the helper was made
};

class VELK_IPC_API CIPCParameter {
public:
    virtual ~CIPCParameter();
};

class VELK_IPC_API CRPCServerParameter : public CIPCParameter {
public:
    explicit CRPCServerParameter(const VELK_WCHAR* protocolSequence);
    ~CRPCServerParameter() override;
    velk::ipc::WString m_strProtocolSequence;
};

// A request handler of a server.
class VELK_IPC_API CIPCServerRequestCallback {
public:
    // Fills *ids with an array (the handler's own allocation) of the message IDs it accepts
    // and *count with their number; false when it cannot. The server copies the array and
    // hands it back through ReleaseMsgID.
    virtual bool GetMsgID(uint32_t** ids, uint32_t* count) = 0;
    // Called on a server thread per request, several at once for overlapping requests.
    // `request` is positioned after the message ID; what the handler writes into `reply` is
    // what the sender receives.
    virtual void operator()(int iMsgID, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) = 0;
    virtual void ReleaseMsgID(uint32_t* ids) = 0;
    virtual ~CIPCServerRequestCallback();
};

// A server of one endpoint with its own worker threads. The thread that reads a request runs
// its handler and writes the reply, so a request costs no hand-off between threads. Requests
// on different connections run at once on different workers: a handler call that blocks
// (for seconds, say) holds up no other connection while another worker is idle, and no
// worker ever waits for a slow peer.
class VELK_IPC_API CRPCServerHelper {
public:
    // Opens the endpoint and starts `threads` workers (0: kDefaultServerThreads, at most
    // kMaxServerThreads). Throws OS::CException when the name or the runtime directory is
    // refused, another live server holds the name, or the socket cannot be opened.
    CRPCServerHelper(const CComponentID& id, unsigned int threads,
                     const CRPCServerParameter& parameter);
    CRPCServerHelper(const CRPCServerHelper&) = delete;
    CRPCServerHelper& operator=(const CRPCServerHelper&) = delete;
    // Removes the socket, stops the workers (waiting for the calls they run) and closes every
    // connection.
    //
    // It may run inside a handler call of this very server, as when a handler destroys the
    // server it is registered with (and itself): then the other workers are stopped and
    // joined and the other connections closed as above, while the calling worker goes back
    // to its call. When that call returns, its reply is sent if the socket takes it at once,
    // its connection closes and the worker ends on its own; the server's state lives until
    // then. While it waits for the other workers, that call counts as waiting for
    // UnRegisterHandler's sake.
    //
    // After a handler call has returned the server touches only its own bookkeeping, never
    // the handler object: a handler that is no longer registered may be deleted at the end of
    // its own call. In a forked child: see Fork above.
    virtual ~CRPCServerHelper();

    // Requests whose message ID the handler lists reach it from now on. A request whose ID no
    // handler lists goes to the handler registered first. Throws OS::CException when the
    // handler's GetMsgID fails, or in a forked child of the server's creator (see Fork above).
    void RegisterHandler(CIPCServerRequestCallback& handler);
    // On return no call of the handler runs or will start, except calls that are themselves
    // waiting inside UnRegisterHandler or inside the server's destruction (the caller's own
    // among them): those are not waited for, since they may be waiting for the caller, as
    // when two calls of one handler both unregister it. Unknown handlers are ignored. In a
    // forked child of the server's creator it returns at once (see Fork above).
    void UnRegisterHandler(CIPCServerRequestCallback& handler);

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
