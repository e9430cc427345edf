// BenchRounds.h - what the benchmarks that compare two sides over rounds share: the rounds
// option, the median of the rounds' figures, the summary line of a run, a folder for the run's
// endpoints and registry, and where the master simulator is.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velk_bench {

// The median of the figures; 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The run's medians on one line, "summary: name=value ...", which a script comparing the runs
// of two builds reads instead of the prose around it. A name has neither a space nor an '='; a
// figure that was not measured is 0.
inline std::string SummaryLine(const std::vector<std::pair<std::string, double>>& figures) {
    std::string line = "summary:";
    char figure[96];
    for (const auto& [name, value] : figures) {
        std::snprintf(figure, sizeof figure, " %s=%.6g", name.c_str(), value);
        line += figure;
    }
    return line;
}

// Takes --rounds=N out of the arguments Google Benchmark left; `rounds` when there is none.
inline int TakeRounds(int* argc, char** argv, int rounds) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return rounds;
}

// The simulator-driven benchmarks below are built for Linux only.
#ifndef _WIN32

// A folder /tmp/<prefix>-XXXXXX of this run, set as its runtime and registry folders (and so
// those of the simulator it starts), removed at the end. Path() is empty when it could not be
// made.
class RunFolder {
public:
    explicit RunFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            ::setenv("VELK_RUNTIME_DIR", m_path.c_str(), 1);
            const std::string registry = m_path + "/registry";
            std::filesystem::create_directory(registry);
            ::setenv("VELK_REGISTRY_DIR", registry.c_str(), 1);
        }
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The master simulator in this program's own folder. The build puts every program in one
// folder; a copy of that folder (the "before" of a before/after comparison) then runs its own
// simulator and libraries, not those of the build it was copied from.
inline std::string SimulatorPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "velk_master_simulator").string();
}

#endif

} // namespace velk_bench
