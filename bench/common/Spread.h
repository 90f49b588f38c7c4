#pragma once
// Minimum, median and maximum of a benchmark's repeated measurements. One run
// of a measurement is a sample: the benchmarks repeat theirs in interleaved
// rounds and print the spread next to the median they report.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The middle sample (the upper of the two middle ones for an even count).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline Spread spreadOf(const std::vector<double>& values) {
    Spread s;
    if (values.empty()) return s;
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    s.median = median(values);
    return s;
}

// "name min/median/max a/b/c over N rounds" with the given precision.
inline std::string describe(const char* name, const std::vector<double>& values, int digits = 3) {
    Spread s = spreadOf(values);
    char text[160];
    snprintf(text, sizeof(text), "%s min/median/max %.*f/%.*f/%.*f over %zu rounds", name, digits, s.min, digits,
             s.median, digits, s.max, values.size());
    return text;
}

}  // namespace bench
