/*
 * Computes descriptive statistics of number sets and a resampled interval for their mean, using a
 * small generator whose state the caller holds. describe() runs the separate calculations over one
 * set, and describe_all() spreads that work over a task pool, one task per set. The tasks share
 * the input and one out-of-memory flag, and each fills its own slot of the output. Too little
 * input gives NaN instead of an error.
 */
#include "results/statistics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "parallel/task_pool.h"

namespace nsm::stats {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t SPLITMIX_INCREMENT = 0x9e3779b97f4a7c15;
constexpr uint64_t SPLITMIX_MUL1 = 0xbf58476d1ce4e5b9;
constexpr uint64_t SPLITMIX_MUL2 = 0x94d049bb133111eb;
constexpr int SPLITMIX_SHIFT1 = 30;
constexpr int SPLITMIX_SHIFT2 = 27;
constexpr int SPLITMIX_SHIFT3 = 31;
constexpr int HIGH_HALF = 64;

}  // namespace

uint64_t next(SplitMix64* rng) {
    uint64_t z = (rng->state += SPLITMIX_INCREMENT);
    z = (z ^ (z >> SPLITMIX_SHIFT1)) * SPLITMIX_MUL1;
    z = (z ^ (z >> SPLITMIX_SHIFT2)) * SPLITMIX_MUL2;
    return z ^ (z >> SPLITMIX_SHIFT3);
}

uint64_t below(SplitMix64* rng, uint64_t n) {
    // The draw is below 2^64, so the product is below n * 2^64 and its high half is below n. A
    // draw of 2^63 with n = 10 gives index 5.
    const unsigned __int128 product = static_cast<unsigned __int128>(next(rng)) * n;
    return static_cast<uint64_t>(product >> HIGH_HALF);
}

double mean(std::span<const double> values) {
    if (values.empty()) return NOT_A_NUMBER;
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

double median(std::span<const double> values) {
    if (values.empty()) return NOT_A_NUMBER;
    std::vector<double> sorted(values.begin(), values.end());
    // The sort works on a copy, as the span is read-only, and needs values without NaN, which has
    // no place in the order; summarize() drops them beforehand.
    std::sort(sorted.begin(), sorted.end());
    const std::size_t half = sorted.size() / 2;
    if (sorted.size() % 2 == 1) return sorted[half];
    return (sorted[half - 1] + sorted[half]) / 2.0;
}

double standard_deviation(std::span<const double> values) {
    if (values.size() < 2) return NOT_A_NUMBER;
    const double m = mean(values);
    double squares = 0.0;
    for (const double v : values) squares += (v - m) * (v - m);
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

Interval bootstrap_mean_interval(std::span<const double> values, int resamples, uint64_t seed,
                                 int low_rank) {
    // Keeps both ranks inside the array and the low one no higher than the high one: 2000
    // resamples with rank 50 read places 50 and 1949, while rank 1000 is refused.
    if (values.empty() || resamples < 1 || low_rank < 0 || 2 * low_rank >= resamples) {
        return Interval{NOT_A_NUMBER, NOT_A_NUMBER};
    }
    // One generator runs on through every resample, so the digits depend on the order of the
    // draws; a fresh generator per resample would give the same mean each time.
    SplitMix64 rng{seed};
    const uint64_t n = values.size();
    std::vector<double> means(static_cast<std::size_t>(resamples));
    for (double& m : means) {
        double sum = 0.0;
        for (uint64_t i = 0; i < n; ++i) sum += values[below(&rng, n)];
        m = sum / static_cast<double>(n);
    }
    std::sort(means.begin(), means.end());
    return Interval{means[static_cast<std::size_t>(low_rank)],
                    means[static_cast<std::size_t>(resamples - 1 - low_rank)]};
}

Interval bootstrap_mean_interval(std::span<const double> values) {
    return bootstrap_mean_interval(values, BOOTSTRAP_RESAMPLES, BOOTSTRAP_SEED, BOOTSTRAP_LOW_RANK);
}

Description describe(std::span<const double> values) {
    return Description{values.size(), mean(values), median(values), standard_deviation(values),
                       bootstrap_mean_interval(values)};
}

std::vector<Description> describe_all(const std::vector<std::vector<double>>& sets, int threads) {
    std::vector<Description> out(sets.size());
    // The task pool does without the threads it cannot start (a process or
    // memory limit): the descriptions are the same on any number of them.
    // A task must not throw, so running out of memory on a worker is
    // carried back and thrown here.
    std::atomic<bool> out_of_memory{false};
    // No lock is needed: out has its full size already and task i writes element i alone.
    run_tasks(threads, static_cast<int64_t>(sets.size()), [&](int64_t i, int) {
        const auto k = static_cast<std::size_t>(i);
        try {
            out[k] = describe(sets[k]);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    if (out_of_memory) throw std::bad_alloc();
    return out;
}

}  // namespace nsm::stats
