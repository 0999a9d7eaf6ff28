// The median of a benchmark's rounds: the middle one, or the mean of the two
// middle ones; 0 for none.
#pragma once

#include <algorithm>
#include <vector>

namespace kvbench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace kvbench
