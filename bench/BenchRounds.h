// BenchRounds.h - what the benchmarks that compare two sides in one run share: rounds in which
// the sides alternate, the medians over the rounds and their ratio, and a folder for the run's
// endpoints and registry.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velk_bench {

// Repetitions of every measurement; medians of fewer say little on a shared machine.
inline constexpr int kDefaultRounds = 9;

inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Takes --rounds=N out of the arguments Google Benchmark left.
inline int TakeRounds(int* argc, char** argv) {
    int rounds = kDefaultRounds;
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

// How the two sides are shown: their column labels, the unit of one item, and the ratio line.
struct RoundsLabels {
    const char* base;     // the side compared against ("raw IPC")
    const char* measured; // the side measured ("SendRequestWithData")
    const char* unit;     // what one item is ("call", "result")
    // The ratio line, with %d for the rounds and %.3f for the ratio.
    const char* ratioFormat;
    // true: the ratio is the measured side's throughput over the base's (base time / measured
    // time); false: its cost (measured time / base time).
    bool throughput;
};

// Prints the usual table, and at the end each round's figures, the medians and their ratio.
// Each registered name maps to (measured side?, round, items per iteration).
class RoundsReporter : public benchmark::ConsoleReporter {
public:
    struct Entry {
        bool measured;
        int round;
        double itemsPerIteration;
    };

    RoundsReporter(std::map<std::string, Entry> names, int rounds, RoundsLabels labels)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          m_names(std::move(names)), m_rounds(rounds),
          m_labels(labels), m_us{std::vector<double>(static_cast<size_t>(rounds)),
                                 std::vector<double>(static_cast<size_t>(rounds))} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = m_names.find(run.run_name.function_name);
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration ||
                it == m_names.end()) {
                continue;
            }
            m_us[it->second.measured ? 1 : 0][static_cast<size_t>(it->second.round)] =
                run.real_accumulated_time * 1e6 /
                (static_cast<double>(run.iterations) * it->second.itemsPerIteration);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[240];
        std::snprintf(line, sizeof line, "\nround   %s us   %s us   (per %s)\n", m_labels.base,
                      m_labels.measured, m_labels.unit);
        out << line;
        for (int round = 0; round < m_rounds; ++round) {
            std::snprintf(line, sizeof line, "%-7d %10.2f   %10.2f\n", round + 1,
                          m_us[0][static_cast<size_t>(round)], m_us[1][static_cast<size_t>(round)]);
            out << line;
        }
        const double base = Median(m_us[0]);
        const double measured = Median(m_us[1]);
        std::snprintf(line, sizeof line, "us per %s, median of %d: %s %.2f, %s %.2f\n",
                      m_labels.unit, m_rounds, m_labels.base, base, m_labels.measured, measured);
        out << '\n' << line;
        if (base > 0 && measured > 0) {
            std::snprintf(line, sizeof line, m_labels.ratioFormat, m_rounds,
                          m_labels.throughput ? base / measured : measured / base);
            out << line << '\n';
        }
    }

private:
    std::map<std::string, Entry> m_names;
    int m_rounds;
    RoundsLabels m_labels;
    std::vector<double> m_us[2]; // [base, measured][round]: real time per item
};

// A folder of this run with the simulator's runtime and registry folders, removed at the end.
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

} // namespace velk_bench
