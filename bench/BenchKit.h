#pragma once

// What the backend benchmarks share.

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bench_kit {

// The orlune-backend to measure: ORLUNE_BENCH_BACKEND, else the one built beside the bench.
inline const char* backend_bin() {
    const char* other = std::getenv("ORLUNE_BENCH_BACKEND");
    return other && *other ? other : ORLUNE_BACKEND_BIN;
}

// The p-th percentile (0..100) of `v`, 0 when empty.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
    return v[i];
}

}  // namespace bench_kit
