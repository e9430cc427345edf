// BenchRounds.h - what the benchmarks that compare two sides over rounds share: the rounds
// option and the median of the rounds' figures.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

} // namespace velk_bench
