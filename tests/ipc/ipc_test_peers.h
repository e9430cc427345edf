// Peers in processes of their own for the tests of hostile peers: honest callers, and a
// hostile peer that holds connections (both run ipc_peer, IPC_PEER).
#pragma once

#include "ipc_test_util.h"

#include "VELK_OS.h"

#include <cstdlib>

namespace ipc_test {

// How long the honest calls of these tests may wait for a reply: short of the 5 s that an
// old server let a slow peer hold a worker for.
inline constexpr const char* kHonestTimeoutMs = "3000";

// `calls` calls of message 1 through fresh helpers, each with its own token; true when every
// reply came back right.
inline bool HonestCalls(const VELK_WCHAR* name, int calls) {
    for (int i = 0; i < calls; ++i) {
        if (Call(name, 1, {i + 1}) != std::vector<int>{i + 1}) {
            return false;
        }
    }
    return true;
}

#if defined(IPC_PEER)
// The same from a peer process of its own; its exit code.
inline int HonestCallsInChild(const VELK_WCHAR* name, int calls) {
    ChildProcess child(IPC_PEER, {"honest", velk::os::Utf16ToUtf8(name), std::to_string(calls)});
    return child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
}

// A hostile peer in a process of its own (ipc_peer hostile): it opens `slow` connections
// that send the first byte of a frame and nothing more, then `idle` connections that send
// nothing, and holds them all until it is destroyed. It can tell how many of them the server
// has closed.
class HostilePeer {
public:
    HostilePeer(const std::string& address, int slow, int idle)
        : m_child(IPC_PEER, {"hostile", address, std::to_string(slow), std::to_string(idle)}) {}

    // True once every connection has been opened.
    bool Ready() {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
        return m_child.ReadLine(int(bound.count())) == std::string("ready");
    }
    // How many of its connections the server has closed by now; -1 when the child is gone.
    int Closed() {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
        if (!m_child.WriteLine("count")) {
            return -1;
        }
        const std::optional<std::string> line = m_child.ReadLine(int(bound.count()));
        return line ? std::atoi(line->c_str()) : -1;
    }
    // Waits until the server has closed at least `n`, for half the idle bound: connections
    // that the server refused, not ones it closed for idleness; the last count.
    int WaitClosed(int n) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(velk::ipc::kIdleConnectionMs / 2);
        int closed = Closed();
        while (closed >= 0 && closed < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            closed = Closed();
        }
        return closed;
    }

private:
    ChildProcess m_child;
};

#endif

// Honest calls of these tests wait kHonestTimeoutMs at most.
class IpcHostile : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        SetTimeoutMs(kHonestTimeoutMs);
    }
};

} // namespace ipc_test
