// Raw access to named pipes for the IPC tests (Windows): connections and fake servers without
// the library, for feeding a server bytes no client would send. A connection is a C runtime
// file descriptor over the pipe handle, so that tests hold it as an int on both platforms.
#pragma once

#include <gtest/gtest.h>

#include "TestSystem.h" // <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ipc_test {

// What the system buffers in each direction of a fake server's pipe.
inline constexpr DWORD kRawPipeBuffer = 4096;

inline HANDLE RawHandle(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A descriptor that owns `handle`; -1 (the handle closed) when none is free.
inline int RawWrap(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
    }
    return fd;
}

inline void RawClose(int fd) {
    if (fd >= 0) {
        _close(fd);
    }
}

// How one overlapped read or write ended.
struct RawIoResult {
    bool ok = false;       // it completed
    DWORD done = 0;        // the bytes moved
    bool timedOut = false; // cancelled at the time-out
};

// One overlapped read or write of `fd` within `timeoutMs` (-1: no bound); cancelled and waited
// for when the time is up.
inline RawIoResult RawIo(int fd, bool write, void* data, DWORD size, int timeoutMs) {
    HANDLE handle = RawHandle(fd);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RawIoResult result;
    const BOOL started = write ? WriteFile(handle, data, size, nullptr, &overlapped)
                               : ReadFile(handle, data, size, nullptr, &overlapped);
    if (started || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs)) !=
            WAIT_OBJECT_0) {
            CancelIoEx(handle, &overlapped);
            result.timedOut = true;
        }
        result.ok = GetOverlappedResult(handle, &overlapped, &result.done, TRUE) != FALSE;
        result.timedOut =
            result.timedOut && !result.ok && GetLastError() == ERROR_OPERATION_ABORTED;
    }
    CloseHandle(overlapped.hEvent);
    return result;
}

// Reads what has come, at most `size` bytes, waiting up to `timeoutMs`: the bytes read, 0 when
// the peer has closed, -1 when nothing came in time.
inline long RawReadSome(int fd, uint8_t* out, size_t size, int timeoutMs) {
    const RawIoResult read = RawIo(fd, false, out, DWORD(size), timeoutMs);
    if (read.ok) {
        return long(read.done);
    }
    return read.timedOut ? -1 : 0;
}

// A raw connection to a pipe name; -1 on failure.
inline int RawConnect(const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        HANDLE handle = CreateFileA(address.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return RawWrap(handle);
        }
        if (GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        WaitNamedPipeA(address.c_str(), 100);
    }
}

inline bool RawSend(int fd, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return true;
    }
    std::vector<uint8_t> copy(bytes);
    const RawIoResult sent = RawIo(fd, true, copy.data(), DWORD(copy.size()), 20000);
    return sent.ok && sent.done == copy.size();
}

enum class SendOutcome { Sent, Stalled, Failed };

// Sends all of `bytes` within `timeoutMs`: Stalled when the peer stopped taking them.
inline SendOutcome RawSendWithin(int fd, const std::vector<uint8_t>& bytes, int timeoutMs) {
    std::vector<uint8_t> copy(bytes);
    const RawIoResult sent = RawIo(fd, true, copy.data(), DWORD(copy.size()), timeoutMs);
    if (sent.ok && sent.done == copy.size()) {
        return SendOutcome::Sent;
    }
    return sent.timedOut ? SendOutcome::Stalled : SendOutcome::Failed;
}

// A pipe has no half-close: a peer that stops sending leaves it to the frame bound.
inline void RawEndWriting(int) {}

// True when the server has closed `fd` within `timeoutMs`, without reading what it sent: the
// pipe is broken once the server has disconnected it.
inline bool HungUpByPeer(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!PeekNamedPipe(RawHandle(fd), nullptr, 0, nullptr, nullptr, nullptr)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(10);
    }
}

// A fake server at a pipe name, without the library. Backlog 0: one instance only, so that a
// client it has not accepted yet keeps every other one waiting (the pipe is busy).
class RawListener {
public:
    // `label`: the SDDL of the level its pipe is labelled at (such as "LW"); null: this
    // process's own.
    RawListener(const std::string& address, int backlog, const char* label = nullptr)
        : m_address(address), m_single(backlog == 0), m_label(label) {
        m_pending = Create();
    }
    ~RawListener() {
        if (m_pending != INVALID_HANDLE_VALUE) {
            CloseHandle(m_pending);
        }
        LocalFree(m_descriptor);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return m_pending != INVALID_HANDLE_VALUE; }
    // The next client within `timeoutMs` (-1: no bound); -1 when none came.
    int Accept(int timeoutMs = -1) {
        if (m_pending == INVALID_HANDLE_VALUE) {
            m_pending = Create();
            if (m_pending == INVALID_HANDLE_VALUE) {
                return -1;
            }
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool connected = ConnectNamedPipe(m_pending, &overlapped) != FALSE;
        const DWORD error = GetLastError();
        // ERROR_NO_DATA: a client came and has closed again, as an accepted socket would have.
        if (!connected && (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) {
            connected = true;
        } else if (!connected && error == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent,
                                    timeoutMs < 0 ? INFINITE : DWORD(timeoutMs)) != WAIT_OBJECT_0) {
                CancelIoEx(m_pending, &overlapped);
            }
            DWORD ignored = 0;
            connected = GetOverlappedResult(m_pending, &overlapped, &ignored, TRUE) != FALSE;
        }
        CloseHandle(overlapped.hEvent);
        if (!connected) {
            return -1;
        }
        const int fd = RawWrap(m_pending);
        m_pending = m_single ? INVALID_HANDLE_VALUE : Create();
        return fd;
    }

private:
    HANDLE Create() {
        // Owned by this user and labelled at this process's level, as the library's servers
        // make their pipes (Wine names a group as the owner of what it creates by default).
        if (m_descriptor == nullptr) {
            const std::string sddl =
                "O:" + SidText(TokenUser) + "S:(ML;;NW;;;" +
                (m_label != nullptr ? std::string(m_label) : SidText(TokenIntegrityLevel)) + ")";
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                 &m_descriptor, nullptr);
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, m_descriptor, FALSE};
        return CreateNamedPipeA(m_address.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                m_single ? 1 : PIPE_UNLIMITED_INSTANCES, kRawPipeBuffer,
                                kRawPipeBuffer, 0, &attributes);
    }

    // The SID of this process's user (TokenUser) or integrity level (TokenIntegrityLevel) in
    // its text form; both information classes begin with a SID_AND_ATTRIBUTES.
    static std::string SidText(TOKEN_INFORMATION_CLASS type) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return {};
        }
        alignas(8) unsigned char info[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
        DWORD size = 0;
        std::string text;
        char* raw = nullptr;
        if (GetTokenInformation(token, type, info, sizeof info, &size) &&
            ConvertSidToStringSidA(reinterpret_cast<SID_AND_ATTRIBUTES*>(info)->Sid, &raw)) {
            text = raw;
            LocalFree(raw);
        }
        CloseHandle(token);
        return text;
    }

    const std::string m_address;
    const bool m_single;
    const char* const m_label;
    HANDLE m_pending = INVALID_HANDLE_VALUE;     // the instance that waits for the next client
    PSECURITY_DESCRIPTOR m_descriptor = nullptr; // an owner, and no DACL
};

// The SID a process runs as, as bytes; empty when it cannot be read.
inline std::vector<unsigned char> UserSidOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool read = size >= sizeof(TOKEN_USER) &&
                      GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!read) {
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

inline std::vector<unsigned char> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = DWORD(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

// The integrity level of this process (a SECURITY_MANDATORY_*_RID).
inline DWORD OwnIntegrity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return 0;
    }
    alignas(8) unsigned char info[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_MANDATORY_LABEL)];
    DWORD size = 0;
    DWORD level = 0;
    if (GetTokenInformation(token, TokenIntegrityLevel, info, sizeof info, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(info)->Label.Sid;
        level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
    }
    CloseHandle(token);
    return level;
}

// Success when the descriptor of the pipe at `address`, read back from an instance, is a
// private one: owned by this process's user; a DACL that grants this user and LocalSystem and
// nobody else, each no more than reading and writing (this user also adding instances, which
// its server needs, LocalSystem not); a mandatory label at this process's level that refuses
// reading and writing to lower ones.
inline ::testing::AssertionResult PrivateEndpoint(const std::string& address) {
    const int fd = RawConnect(address);
    if (fd < 0) {
        return ::testing::AssertionFailure() << "cannot open " << address;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(RawHandle(fd), SE_KERNEL_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                            LABEL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, &sacl, &descriptor);
    RawClose(fd);
    if (error != ERROR_SUCCESS) {
        return ::testing::AssertionFailure() << "GetSecurityInfo failed: " << error;
    }
    const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    const std::vector<unsigned char> user = UserSidOf(GetCurrentProcess());
    const std::vector<unsigned char> system = WellKnownSid(WinLocalSystemSid);
    const auto bytesOf = [](PSID sid) {
        const auto* bytes = static_cast<const unsigned char*>(sid);
        return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
    };
    if (owner == nullptr || bytesOf(owner) != user) {
        return ::testing::AssertionFailure() << "not owned by this user";
    }
    if (dacl == nullptr) {
        return ::testing::AssertionFailure() << "no DACL: everyone has access";
    }
    constexpr DWORD kClientRights =
        (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD{FILE_CREATE_PIPE_INSTANCE};
    std::set<std::vector<unsigned char>> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            return ::testing::AssertionFailure() << "ACE " << i << " unreadable";
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return ::testing::AssertionFailure()
                   << "ACE " << i << " of type " << int(header->AceType);
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const std::vector<unsigned char> sid = bytesOf(&allowed->SidStart);
        const DWORD expected =
            sid == user ? kClientRights | FILE_CREATE_PIPE_INSTANCE : kClientRights;
        if (allowed->Mask != expected) {
            return ::testing::AssertionFailure() << "ACE " << i << " grants 0x" << std::hex
                                                 << allowed->Mask << ", not 0x" << expected;
        }
        granted.insert(sid);
    }
    if (granted != std::set<std::vector<unsigned char>>{user, system} || dacl->AceCount != 2) {
        return ::testing::AssertionFailure()
               << dacl->AceCount << " ACEs, not exactly this user and LocalSystem";
    }
    const SYSTEM_MANDATORY_LABEL_ACE* label = nullptr;
    for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(sacl, i, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        }
    }
    if (label == nullptr) {
        return ::testing::AssertionFailure() << "no integrity label";
    }
    const PSID level = const_cast<DWORD*>(&label->SidStart);
    if (*GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1u) != OwnIntegrity() ||
        label->Mask != (SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP)) {
        return ::testing::AssertionFailure()
               << "the label is not this process's level with no-read-up and no-write-up";
    }
    return ::testing::AssertionSuccess();
}

// True while a pipe of that name exists.
inline bool EndpointExists(const std::string& address) {
    return WaitNamedPipeA(address.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

// A pipe name lasts while any instance of it is open. A server destroyed from inside a call
// closes every other instance first, but the instance that carries that call's reply can close
// only once the reply is written: a client that has read the reply may find the name a moment
// longer.
constexpr bool kEndpointOutlivesLastReply = true;

// Threads of this process: the server's workers and sweeper come and go with it.
inline int ServerThreads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

// A program in a process of its own, with a pipe to its standard input and one from its
// standard output.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr;
        HANDLE childOut = nullptr;
        if (!CreatePipe(&childIn, &m_stdin, &inherit, 0)) {
            return;
        }
        if (!CreatePipe(&m_stdout, &childOut, &inherit, 0)) {
            CloseHandle(childIn);
            return;
        }
        // Only the child's ends are inherited.
        SetHandleInformation(m_stdin, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_stdout, HANDLE_FLAG_INHERIT, 0);
        std::wstring commandLine = velk_test::Quoted(velk_test::NarrowToWide(program));
        for (const std::string& arg : args) {
            commandLine += L" " + velk_test::Quoted(velk_test::NarrowToWide(arg));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (velk_test::StartProcess(velk_test::NarrowToWide(program).c_str(), commandLine.data(),
                                    TRUE, DETACHED_PROCESS, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            m_process = process.hProcess;
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~ChildProcess() {
        CloseInput();
        Wait(std::chrono::milliseconds(20000));
        if (m_stdout != nullptr) {
            CloseHandle(m_stdout);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        DWORD written = 0;
        return m_process != nullptr && m_stdin != nullptr &&
               WriteFile(m_stdin, text.data(), DWORD(text.size()), &written, nullptr) &&
               written == text.size();
    }
    // The next line of its output, without the line end, within `timeoutMs`.
    std::optional<std::string> ReadLine(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (m_process != nullptr) {
            DWORD available = 0;
            if (!PeekNamedPipe(m_stdout, nullptr, 0, nullptr, &available, nullptr)) {
                return std::nullopt;
            }
            if (available == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return std::nullopt;
                }
                Sleep(5);
                continue;
            }
            char c = 0;
            DWORD got = 0;
            if (!ReadFile(m_stdout, &c, 1, &got, nullptr) || got != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            if (c != '\r') {
                line += c;
            }
        }
        return std::nullopt;
    }
    void CloseInput() {
        if (m_stdin != nullptr) {
            CloseHandle(m_stdin);
            m_stdin = nullptr;
        }
    }
    // Its exit code within `timeout`, or -1 (killed, or hung past the bound).
    int Wait(std::chrono::milliseconds timeout) {
        if (m_process == nullptr) {
            return m_exit;
        }
        DWORD code = 0;
        if (WaitForSingleObject(m_process, DWORD(timeout.count())) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(m_process, &code)) {
            m_exit = int(code);
        } else {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 20000);
        }
        CloseHandle(m_process);
        m_process = nullptr;
        return m_exit;
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_stdin = nullptr;
    HANDLE m_stdout = nullptr;
    int m_exit = -1;
};

} // namespace ipc_test
