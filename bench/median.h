// The median of a benchmark's rounds: the middle one, or the mean of the two
// middle ones; 0 for none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kvbench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The value `q` (0 to 1) of the way through the sorted rounds, the nearest
// round below: quantile(v, 0.1) and quantile(v, 0.9) bound the spread.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

}  // namespace kvbench
