// Descriptive statistics of a set of figures and a bootstrap confidence
// interval of their mean, as plain functions. Every step is specified (the
// order of the sums, the generator, how an index is drawn, which order
// statistics bound the interval), so that the same values give the same
// digits on every machine and can be recomputed independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nsm::stats {

// splitmix64: one 64-bit state, advanced by a constant and mixed.
struct SplitMix64 {
    uint64_t state = 0;
};
uint64_t next(SplitMix64* rng);
// A uniform index below n: the high 64 bits of next() * n.
uint64_t below(SplitMix64* rng, uint64_t n);

inline constexpr int BOOTSTRAP_RESAMPLES = 2000;
inline constexpr uint64_t BOOTSTRAP_SEED = 0x6e736d5f626f6f74;  // "nsm_boot"
inline constexpr double CONFIDENCE = 0.95;
// The interval's bounds are the resample means at these zero-based ranks of
// the BOOTSTRAP_RESAMPLES sorted means: (1 - CONFIDENCE) / 2 of them lie
// below the lower bound and as many above the upper.
inline constexpr int BOOTSTRAP_LOW_RANK = 50;
inline constexpr int BOOTSTRAP_HIGH_RANK = BOOTSTRAP_RESAMPLES - 1 - BOOTSTRAP_LOW_RANK;
static_assert(BOOTSTRAP_LOW_RANK * 2 * 20 == BOOTSTRAP_RESAMPLES, "2.5 % in each tail");

// Sum in the given order, divided by the count; NaN for no values.
double mean(std::span<const double> values);
// The middle value, or the mean of the two middle ones; NaN for no values.
double median(std::span<const double> values);
// Sample standard deviation (divisor n - 1) about mean(); NaN below two values.
double standard_deviation(std::span<const double> values);

struct Interval {
    double low = 0.0;
    double high = 0.0;
};
// Percentile bootstrap of the mean: `resamples` times, draw values.size()
// indices with below() from a generator started at `seed`, add the values
// drawn in draw order and divide by the count; sort the means and take
// those at ranks `low_rank` and `resamples - 1 - low_rank`. NaN bounds for
// no values.
Interval bootstrap_mean_interval(std::span<const double> values, int resamples, uint64_t seed,
                                 int low_rank);
// The same with the constants above.
Interval bootstrap_mean_interval(std::span<const double> values);

struct Description {
    std::size_t count = 0;
    double mean = 0.0;
    double median = 0.0;
    double standard_deviation = 0.0;
    Interval interval;
};
Description describe(std::span<const double> values);
// describe() of every set, on up to `threads` threads; the same results
// whatever the number of threads.
std::vector<Description> describe_all(const std::vector<std::vector<double>>& sets, int threads);

}  // namespace nsm::stats
