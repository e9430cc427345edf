// velk_status_writer - puts or removes the master service's status record of a process in the
// registry, where the client library looks when a request gets no readable reply.
//
//     velk_status_writer set <process ID> <code>
//     velk_status_writer remove <process ID>
//
// The process ID is decimal; the code is a 32-bit number, decimal or hexadecimal with "0x".
// Exit status: 0 done, 1 the registry refused (its status is printed), 2 wrong arguments.
#include "messaging/VELK_MasterStatusWriter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

int Usage() {
    std::fprintf(stderr, "usage: velk_status_writer set <process ID> <code>\n"
                         "       velk_status_writer remove <process ID>\n");
    return kExitUsage;
}

int Report(const char* what, velk::registry::Status status) {
    if (status == velk::registry::kSuccess) {
        return kExitDone;
    }
    std::fprintf(stderr, "velk_status_writer: %s failed with registry status %ld\n", what,
                 static_cast<long>(status));
    return kExitRefused;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    uint32_t pid = 0;
    if (!velk_client::ParseWrittenNumber(argv[2], false, pid)) {
        return Usage();
    }
    if (std::strcmp(argv[1], "set") == 0 && argc == 4) {
        uint32_t code = 0;
        if (!velk_client::ParseWrittenNumber(argv[3], true, code)) {
            return Usage();
        }
        return Report("set", velk_client::WriteMasterStatus(pid, code));
    }
    if (std::strcmp(argv[1], "remove") == 0 && argc == 3) {
        return Report("remove", velk_client::RemoveMasterStatus(pid));
    }
    return Usage();
}
