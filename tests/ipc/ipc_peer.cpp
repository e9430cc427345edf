// A peer of a server in a process of its own, for the tests that need one: the server counts
// connections per peer process, and a hostile peer must be another process than the honest
// ones.
//
// ipc_peer hostile <address> <slow> <idle>
//     Opens `slow` connections that send the first byte of a frame and nothing more, then
//     `idle` connections that send nothing, and holds them all. Writes "ready" once every
//     connection is open; then, for every line it reads, the number of its connections that
//     the server has closed by then. Ends when its standard input closes.
// ipc_peer honest <endpoint name> <calls>
//     Makes `calls` calls of message 1 through fresh helpers, each with its own token; exits
//     with 0 when every reply came back right, 1 else.
// ipc_peer serve <endpoint name>
//     Serves message 1 by replying the int after the ID; writes "ready" once it serves, and
//     stops when its standard input closes.
// ipc_peer roundtrip [rounds]
//     Prints what one call through a fresh helper takes, as a caller sees it, against a server
//     of `ipc_peer serve` in a process of its own: the median over `rounds` (default 9) rounds
//     of 2000 calls each, for the record of a platform rather than as a test.
#include "ipc_test_peers.h"

#include "VELK_OS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Hostile(const std::string& address, int slow, int idle) {
    std::vector<int> fds;
    for (int i = 0; i < slow + idle; ++i) {
        fds.push_back(ipc_test::RawConnect(address));
        if (fds.back() >= 0 && i < slow) {
            ipc_test::RawSend(fds.back(), {8});
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        int closed = 0;
        for (const int fd : fds) {
            closed += fd >= 0 && ipc_test::HungUpByPeer(fd, 0) ? 1 : 0;
        }
        std::printf("%d\n", closed);
        std::fflush(stdout);
    }
    for (const int fd : fds) {
        ipc_test::RawClose(fd);
    }
    return 0;
}

class Echo : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[1]{1};
        *count = 1;
        return true;
    }
    void operator()(int, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        int value = 0;
        request >> value;
        reply << value;
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

int Serve(const std::string& name) {
    try {
        CRPCServerHelper server(CComponentID(velk::os::Utf8ToUtf16(name).c_str()), 0,
                                CRPCServerParameter(VELK_WTEXT("ncalrpc")));
        Echo echo;
        server.RegisterHandler(echo);
        std::printf("ready\n");
        std::fflush(stdout);
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
        }
        server.UnRegisterHandler(echo);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "server failed: %s\n", velk::os::Utf16ToUtf8(e.GetMessage()).c_str());
        return 1;
    }
    return 0;
}

int RoundTrip(const char* self, int rounds) {
    constexpr int kCalls = 2000;
    const std::string name = "roundtrip-" + std::to_string(velk_test::ProcessId());
    ipc_test::ChildProcess server(self, {"serve", name});
    if (server.ReadLine(20000) != std::string("ready")) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const velk::os::WString wide = velk::os::Utf8ToUtf16(name);
    std::vector<double> perCallUs;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!ipc_test::HonestCalls(wide.c_str(), kCalls)) {
            std::fprintf(stderr, "a call failed\n");
            return 1;
        }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        perCallUs.push_back(took.count() / kCalls);
    }
    std::sort(perCallUs.begin(), perCallUs.end());
    std::printf("rpc round trip, fresh helper per call, server in another process: median %.1f us "
                "per call over %d rounds of %d calls (min %.1f, max %.1f)\n",
                perCallUs[perCallUs.size() / 2], rounds, kCalls, perCallUs.front(),
                perCallUs.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hostile" && argc == 5) {
        return Hostile(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "honest" && argc == 4) {
        const velk::os::WString name = velk::os::Utf8ToUtf16(argv[2]);
        return ipc_test::HonestCalls(name.c_str(), std::atoi(argv[3])) ? 0 : 1;
    }
    if (mode == "serve" && argc == 3) {
        return Serve(argv[2]);
    }
    if (mode == "roundtrip" && argc <= 3) {
        return RoundTrip(argv[0], argc == 3 ? std::max(1, std::atoi(argv[2])) : 9);
    }
    std::fprintf(stderr,
                 "usage: %s hostile <address> <slow> <idle> | honest <name> <calls> | serve "
                 "<name> | roundtrip [rounds]\n",
                 argv[0]);
    return 2;
}
