// BenchPlatform_win32.cpp - BenchPlatform.h on Windows: server processes by CreateProcessW of
// this program, its standard output the ready pipe and its standard input the control pipe,
// CPU time from GetProcessTimes, the raw echo over a named pipe.
#include "BenchPlatform.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace velk_bench {

namespace {

// A started server process writes this byte to its standard output once it accepts calls.
constexpr char kReadyByte = 'R';
// A server process that is not listening this long after its start has failed.
constexpr auto kServerStartTimeout = std::chrono::seconds(10);
// A server process is killed when it has not exited this long after being told to.
constexpr DWORD kServerStopTimeoutMs = 5000;
// The raw echo's pipe buffers, as large as the library's server pipes, so that both sides
// move a large frame in pieces of one size.
constexpr DWORD kRawPipeBufferBytes = 64 * 1024;
// How long a client waits for a free instance of the echo pipe.
constexpr DWORD kRawConnectTimeoutMs = 10000;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Reset(); }
    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle = nullptr) {
        if (Valid()) {
            CloseHandle(m_handle);
        }
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

double ProcessCpuSeconds(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    auto ticks = [](const FILETIME& time) {
        return static_cast<double>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7; // 100 ns ticks
}

// All `size` bytes through `transfer` (WriteFile or ReadFile) on a blocking handle, whatever
// one call moves.
template <typename Transfer, typename Byte>
bool Whole(Transfer transfer, HANDLE handle, Byte* bytes, size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        if (!transfer(handle, bytes, piece, &done, nullptr) || done == 0) {
            return false;
        }
        bytes += done;
        size -= done;
    }
    return true;
}

bool WholeWrite(HANDLE handle, const uint8_t* bytes, size_t size) {
    return Whole(WriteFile, handle, bytes, size);
}

bool WholeRead(HANDLE handle, uint8_t* bytes, size_t size) {
    return Whole(ReadFile, handle, bytes, size);
}

void EchoFrames(HANDLE pipe, uint32_t maxFrameBytes) {
    const Handle owned(pipe);
    std::vector<uint8_t> frame;
    uint8_t prefix[4];
    while (WholeRead(pipe, prefix, sizeof prefix)) {
        const uint32_t size =
            prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24;
        if (size > maxFrameBytes) {
            break;
        }
        frame.resize(4 + size);
        std::memcpy(frame.data(), prefix, sizeof prefix);
        if (!WholeRead(pipe, frame.data() + 4, size) ||
            !WholeWrite(pipe, frame.data(), frame.size())) {
            break;
        }
    }
    DisconnectNamedPipe(pipe);
}

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace

struct ServerProcess::Process {
    Handle control; // write end of the child's standard input
    Handle process;
};

ServerProcess::ServerProcess() : m_process(std::make_unique<Process>()) {}

ServerProcess::~ServerProcess() {
    Stop();
}

bool ServerProcess::Start(const std::vector<std::string>& args) {
    Stop();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readyRead = nullptr;
    HANDLE readyWrite = nullptr;
    if (!CreatePipe(&readyRead, &readyWrite, &inherit, 0)) {
        return false;
    }
    const Handle ownedReadyRead(readyRead);
    const Handle ownedReadyWrite(readyWrite);
    HANDLE controlRead = nullptr;
    HANDLE controlWrite = nullptr;
    if (!CreatePipe(&controlRead, &controlWrite, &inherit, 0)) {
        return false;
    }
    const Handle ownedControlRead(controlRead);
    m_process->control.Reset(controlWrite);
    // Only the child's ends are inherited.
    SetHandleInformation(readyRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(controlWrite, HANDLE_FLAG_INHERIT, 0);

    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return false;
    }
    std::wstring commandLine = L"\"" + std::wstring(self, length) + L"\"";
    for (const std::string& arg : args) {
        commandLine += L" \"" + Widen(arg) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = controlRead;
    startup.hStdOutput = readyWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    m_process->process.Reset(info.hProcess);

    const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        if (!PeekNamedPipe(readyRead, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        if (available > 0) {
            char byte = 0;
            DWORD got = 0;
            return ReadFile(readyRead, &byte, 1, &got, nullptr) && got == 1 && byte == kReadyByte;
        }
        if (WaitForSingleObject(info.hProcess, 5) == WAIT_OBJECT_0) {
            return false; // ended before it got ready
        }
    }
    return false;
}

void ServerProcess::Stop() {
    m_process->control.Reset();
    if (!m_process->process.Valid()) {
        return;
    }
    if (WaitForSingleObject(m_process->process.Get(), kServerStopTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(m_process->process.Get(), 1);
        WaitForSingleObject(m_process->process.Get(), INFINITE);
    }
    m_process->process.Reset();
}

double ServerProcess::CpuSeconds() const {
    return m_process->process.Valid() ? ProcessCpuSeconds(m_process->process.Get()) : 0;
}

double OwnCpuSeconds() {
    return ProcessCpuSeconds(GetCurrentProcess());
}

void SignalReady() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (!WriteFile(out, &kReadyByte, 1, &written, nullptr) || written != 1) {
        std::fprintf(stderr, "bench server: ready signal failed, error %lu\n", GetLastError());
    }
}

void WaitForParent() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(in, &byte, 1, &got, nullptr) && got > 0) {
    }
}

// Pipe names are not files: the process ID in the name keeps two runs apart. Both sides of
// the run are this user's processes, not LocalSystem, so the library is told to take the
// user's own server and clients as it takes the master's (the servers started later inherit
// the setting).
PrivateEndpoints::PrivateEndpoints()
    : m_ok(SetEnvironmentVariableW(L"VELK_MASTER_AS_USER", L"1") != 0) {}

PrivateEndpoints::~PrivateEndpoints() = default;

std::string PrivateEndpoints::RawEchoName(const std::string& tag) const {
    return "\\\\.\\pipe\\velk-bench-" + tag + "-" + std::to_string(GetCurrentProcessId());
}

int ServeRawEcho(const std::string& name, uint32_t maxFrameBytes) {
    const std::wstring pipeName = Widen(name);
    auto makeInstance = [&pipeName] {
        return CreateNamedPipeW(
            pipeName.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kRawPipeBufferBytes, kRawPipeBufferBytes, 0, nullptr);
    };
    HANDLE first = makeInstance();
    if (first == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "raw echo server: cannot make pipe %s, error %lu\n", name.c_str(),
                     GetLastError());
        return 1;
    }
    // Connections are accepted by a thread of their own and served by one thread each; the
    // process ends with them when the parent lets go.
    std::thread([first, makeInstance, maxFrameBytes] {
        HANDLE instance = first;
        while (instance != INVALID_HANDLE_VALUE) {
            if (ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                std::thread(EchoFrames, instance, maxFrameBytes).detach();
            } else {
                CloseHandle(instance);
            }
            instance = makeInstance();
        }
    }).detach();
    SignalReady();
    WaitForParent();
    return 0;
}

struct RawConnection::Channel {
    Handle pipe;
};

RawConnection::RawConnection() : m_channel(std::make_unique<Channel>()) {}

RawConnection::~RawConnection() = default;

bool RawConnection::Connect(const std::string& name) {
    const std::wstring pipeName = Widen(name);
    while (true) {
        const HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            m_channel->pipe.Reset(pipe);
            return true;
        }
        if (GetLastError() != ERROR_PIPE_BUSY ||
            !WaitNamedPipeW(pipeName.c_str(), kRawConnectTimeoutMs)) {
            return false;
        }
    }
}

bool RawConnection::WriteAll(const uint8_t* bytes, size_t size) {
    return WholeWrite(m_channel->pipe.Get(), bytes, size);
}

bool RawConnection::ReadAll(uint8_t* bytes, size_t size) {
    return WholeRead(m_channel->pipe.Get(), bytes, size);
}

} // namespace velk_bench
