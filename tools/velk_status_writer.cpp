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

// A whole 32-bit number of digits in `base` (10 or 16): no sign, no blanks, no prefix.
bool ParseNumber(const char* text, uint32_t base, uint32_t& value) {
    if (*text == '\0') {
        return false;
    }
    uint64_t parsed = 0;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        uint32_t digit = base;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        }
        if (digit >= base) {
            return false;
        }
        parsed = parsed * base + digit;
        if (parsed > UINT32_MAX) {
            return false;
        }
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseCode(const char* text, uint32_t& value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return ParseNumber(text + 2, 16, value);
    }
    return ParseNumber(text, 10, value);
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
    if (!ParseNumber(argv[2], 10, pid)) {
        return Usage();
    }
    if (std::strcmp(argv[1], "set") == 0 && argc == 4) {
        uint32_t code = 0;
        if (!ParseCode(argv[3], code)) {
            return Usage();
        }
        return Report("set", velk_client::WriteMasterStatus(pid, code));
    }
    if (std::strcmp(argv[1], "remove") == 0 && argc == 3) {
        return Report("remove", velk_client::RemoveMasterStatus(pid));
    }
    return Usage();
}
