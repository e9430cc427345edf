// BenchMedian.h - the median of a benchmark's figures over its rounds.
#pragma once

#include <algorithm>
#include <vector>

namespace velk_bench {

// 0 for no figures; the mean of the middle two for an even count.
inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace velk_bench
