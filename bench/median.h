// The median of a benchmark's rounds.
#pragma once

#include <algorithm>
#include <vector>

namespace kvbench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace kvbench
