// A server in a process of its own, for tests that need the server's process to have limits
// of its own (a low descriptor limit).
//
// ipc_server_peer <endpoint name> <worker threads> <RLIMIT_NOFILE soft limit>
//
// Serves message ID 1 by replying the int after the ID (1 when there is none), and message
// ID 2 with the number of files (of the int after the ID) that the process could still open
// at once: what a host running the server has left. Message ID 3 replies that many ints (a
// large reply), and ID 4 the process's resident memory in KiB. Large blocks are always mapped
// and unmapped on their own, so that the resident memory shows what the server still holds.
// Writes "ready\n" to standard output once it serves, and stops when its standard input
// closes.
#include "VELK_IPC.h"

#include "VELK_OS.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int ResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    int kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %d kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

class Handler : public CIPCServerRequestCallback {
public:
    bool GetMsgID(uint32_t** ids, uint32_t* count) override {
        *ids = new uint32_t[4]{1, 2, 3, 4};
        *count = 4;
        return true;
    }
    void operator()(int id, const CIPCMsgBuffer& request, CIPCMsgBuffer& reply) override {
        int value = 1;
        try {
            request >> value;
        } catch (const CIPCMsgBufferException&) {
        }
        if (id == 3) {
            for (int i = 0; i < value; ++i) {
                reply << i;
            }
            return;
        }
        if (id == 4) {
            reply << ResidentKiB();
            return;
        }
        if (id != 2) {
            reply << value;
            return;
        }
        const int wanted = value;
        std::vector<int> files;
        for (int i = 0; i < wanted; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            files.push_back(fd);
        }
        reply << static_cast<int>(files.size());
        for (const int fd : files) {
            ::close(fd);
        }
    }
    void ReleaseMsgID(uint32_t* ids) override { delete[] ids; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <name> <threads> <nofile>\n", argv[0]);
        return 2;
    }
    // A fixed threshold: the allocator would otherwise raise it after the first large block
    // and keep later ones in its heap after they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(argv[3], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    try {
        CRPCServerHelper server(CComponentID(velk::os::Utf8ToUtf16(argv[1]).c_str()),
                                static_cast<unsigned>(std::atoi(argv[2])),
                                CRPCServerParameter(VELK_WTEXT("ncalrpc")));
        Handler handler;
        server.RegisterHandler(handler);
        std::printf("ready\n");
        std::fflush(stdout);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        server.UnRegisterHandler(handler);
    } catch (const OS::CException& e) {
        std::fprintf(stderr, "server failed: %s\n", velk::os::Utf16ToUtf8(e.GetMessage()).c_str());
        return 1;
    }
    return 0;
}
