// log_child - a host process for the logging tests that need a library fresh from the
// environment, or a set-up that may hang the process or end it (protocol in LogChildProtocol.h).
#include "LogChildProtocol.h"

#include <VELK_Log.h>

#include <cstdlib>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

namespace {

using velk_test::kChildLevel;

#if !defined(_WIN32)
// Windows has no SIGPIPE: a write to a pipe whose reader has gone just fails.
bool SigpipeIn(const sigset_t& set) {
    return sigismember(&set, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
    sigset_t mask;
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return SigpipeIn(mask);
}

bool SigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return SigpipeIn(pending);
}
#endif

void LogLines(int count) {
    const VELK_WCHAR* const module = VELK_WTEXT("Child");
    void* const log = Log_GetDefaultHandle();
    for (int i = 0; i < count; ++i) {
        const uint32_t configured = Log_GetLogLevel(log, module);
        if (configured == 0 || configured > kChildLevel) {
            continue;
        }
        const std::string narrow = "line " + std::to_string(i);
        const std::basic_string<VELK_WCHAR> text(narrow.begin(), narrow.end());
        Log_Flush(log, module, kChildLevel, VELK_WTEXT("child.cpp"), 1, text.data(),
                  static_cast<uint32_t>(text.size() * sizeof(VELK_WCHAR)));
    }
}

// Logs the lines; with `pending` the host has a SIGPIPE of its own waiting. Returns the exit code.
int Run(int argc, char** argv, bool pending) {
#if !defined(_WIN32)
    // The default action: a write to a pipe without a reader ends the process.
    std::signal(SIGPIPE, SIG_DFL);
    if (pending) {
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        (void)pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
        std::raise(SIGPIPE);
    }
    const bool blockedBefore = SigpipeBlocked();
#endif

    if (argc == 4 && Log_Configure(nullptr, argv[3]) != 0) {
        return velk_test::kChildConfigureFailed;
    }
    LogLines(std::atoi(argv[2]));

#if !defined(_WIN32)
    if (SigpipeBlocked() != blockedBefore) {
        return velk_test::kChildMaskChanged;
    }
    if (pending && !SigpipePending()) {
        return velk_test::kChildPendingLost;
    }
#else
    (void)pending;
#endif
    return velk_test::kChildDone;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        return velk_test::kChildUsage;
    }
    if (std::strcmp(argv[1], "lines") == 0) {
        return Run(argc, argv, false);
    }
#if !defined(_WIN32)
    if (std::strcmp(argv[1], "pending") == 0) {
        return Run(argc, argv, true);
    }
#endif
    return velk_test::kChildUsage;
}
