// BenchPlatform.h - what a benchmark that starts its own server processes needs from the OS,
// on Linux and on Windows: this program started again as a server, the CPU time of both
// processes, and a raw echo of length-prefixed frames (a Unix socket on Linux, a named pipe
// on Windows) to compare the library's calls with.
//
// The definitions are in BenchPlatform_posix.cpp and BenchPlatform_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk_bench {

// A server process started from this program with `args`; told to stop (its standard input
// closed) and waited for, killed after a few seconds, when this goes. One thread uses it.
class ServerProcess {
public:
    ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Starts this program with `args` and waits until it has called SignalReady(); false when
    // it did not start or did not get ready within a few seconds.
    bool Start(const std::vector<std::string>& args);
    void Stop();
    // The CPU time, user and system of all its threads, the process has used so far, in
    // seconds; 0 when it cannot be read.
    double CpuSeconds() const;

private:
    struct Process;
    std::unique_ptr<Process> m_process;
};

// The CPU time this process has used so far, as ServerProcess::CpuSeconds.
double OwnCpuSeconds();

// In a server process: tells the parent that it accepts calls.
void SignalReady();
// In a server process: returns when the parent closes our standard input, at its end or when
// it died.
void WaitForParent();

// Makes the endpoints of this run private to it where the platform needs a folder for them
// (Linux: a fresh VELK_RUNTIME_DIR, inherited by the servers started later), and removes that
// folder at the end. Ok() is false when it could not be made.
class PrivateEndpoints {
public:
    PrivateEndpoints();
    PrivateEndpoints(const PrivateEndpoints&) = delete;
    PrivateEndpoints& operator=(const PrivateEndpoints&) = delete;
    ~PrivateEndpoints();
    bool Ok() const { return m_ok; }
    // Where a raw echo server of this run listens, named `tag`.
    std::string RawEchoName(const std::string& tag) const;

private:
    bool m_ok = false;
    std::string m_folder;
};

// The raw echo: receives frames (a 4-byte little-endian length, then that many bytes) of up to
// `maxFrameBytes` on blocking connections at `name`, one thread each, and sends each back
// whole. Calls SignalReady() once it listens, returns after WaitForParent(). 0 on success.
int ServeRawEcho(const std::string& name, uint32_t maxFrameBytes);

// A blocking client connection to a raw echo server.
class RawConnection {
public:
    RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool Connect(const std::string& name);
    // All `size` bytes, whatever a single call takes or gives; false when the connection
    // failed or closed (on Linux also when a read waited more than a few seconds).
    bool WriteAll(const uint8_t* bytes, size_t size);
    bool ReadAll(uint8_t* bytes, size_t size);

private:
    struct Channel;
    std::unique_ptr<Channel> m_channel;
};

} // namespace velk_bench
