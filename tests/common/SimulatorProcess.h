// SimulatorProcess.h - the master simulator started as a child process and waited for until
// it serves, for the test fixture, the benchmarks and the demo host.
#pragma once

#include <TestProcess.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk_test {

// A simulator starting under Wine can take seconds.
inline constexpr std::chrono::milliseconds kSimulatorServeBound{30000};

// Starts `program` with `args` and "--ready-file <ready>", and waits until the file appears:
// an empty text, or what went wrong (a simulator that did not serve in time is killed).
inline std::string StartSimulator(ChildProcess& process, const std::string& program,
                                  std::vector<std::string> args, const std::filesystem::path& ready,
                                  std::chrono::milliseconds bound = kSimulatorServeBound) {
    // A test that crashes takes its simulator with it (unless the caller names another
    // process to outlive).
    if (std::find(args.begin(), args.end(), "--exit-with") == args.end()) {
        args.push_back("--exit-with");
        args.push_back(std::to_string(ProcessId()));
    }
    args.push_back("--ready-file");
    args.push_back(ready.string());
    if (!process.Start(program, args)) {
        return "the simulator could not be started";
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!std::filesystem::exists(ready)) {
        if (const std::optional<int> code = process.WaitExit(std::chrono::milliseconds(0))) {
            return "the simulator ended with status " + std::to_string(*code) + " before serving";
        }
        if (std::chrono::steady_clock::now() > deadline) {
            process.Kill();
            return "the simulator did not serve in time";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // "ready <pid>", then on Windows "stop <name of its stop event>".
    std::ifstream lines(ready);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("stop ", 0) == 0) {
            process.SetStopEvent(line.substr(5));
        }
    }
    return {};
}

} // namespace velk_test
