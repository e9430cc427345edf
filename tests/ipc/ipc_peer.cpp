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
#include "ipc_test_peers.h"

#include "VELK_OS.h"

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
    std::fprintf(stderr, "usage: %s hostile <address> <slow> <idle> | honest <name> <calls>\n",
                 argv[0]);
    return 2;
}
