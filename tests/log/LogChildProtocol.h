// LogChildProtocol.h - what the tests and log_child agree on.
//
//     log_child MODE LINES [PATH]
//
// MODE "lines" logs LINES lines; "pending" (POSIX only) first blocks SIGPIPE and raises one, as a
// host may have one waiting, and checks afterwards that it is still waiting. With PATH the child
// calls Log_Configure(nullptr, PATH) first; otherwise the target comes from the environment.
// Each line is "line N" of level kChildLevel from module "Child", written only when the
// configured level lets it through, as a real caller does.
#pragma once

namespace velk_test {

constexpr unsigned kChildLevel = 2;

// Exit codes. kChildDone is unusual on purpose: a child that died or was cut short cannot end
// with it by accident.
constexpr int kChildDone = 42;
constexpr int kChildUsage = 2;
constexpr int kChildMaskChanged = 43; // logging left the thread's signal mask changed
constexpr int kChildPendingLost = 44; // the host's own pending SIGPIPE was taken away
constexpr int kChildConfigureFailed = 45;

} // namespace velk_test
