// The statistics against hand-computed values, the generator against its
// published first outputs, and the bootstrap's determinism.
#include "results/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nsm::stats {
namespace {

TEST(SplitMix64, FirstOutputsFromSeedZero) {
    SplitMix64 rng{0};
    EXPECT_EQ(next(&rng), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(next(&rng), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(next(&rng), 0x06c45d188009454fULL);
}

// With 7000 draws over 7 indices each one is expected about 1000 times with a standard deviation
// near 29, so the bound of 800 below leaves wide room while still catching an index that is
// skipped or clearly rare.
TEST(SplitMix64, IndicesStayBelowTheCountAndCoverIt) {
    SplitMix64 rng{BOOTSTRAP_SEED};
    std::vector<int> seen(7, 0);
    for (int i = 0; i < 7000; ++i) {
        const uint64_t k = below(&rng, 7);
        // This has to be an ASSERT: it leaves the test before an index of 7 or more could write
        // past the end of seen.
        ASSERT_LT(k, 7u);
        ++seen[k];
    }
    for (const int s : seen) EXPECT_GT(s, 800);
}

TEST(Statistics, HandComputedValues) {
    struct Case {
        std::vector<double> values;
        double mean, median, sd;
    };
    const double nan = std::nan("");
    // The deviation divides by n - 1, which is why one value gives NaN. For 5, 1, 4, 2 the sorted
    // middle pair is 2 and 4, so the median is 3; the squared distances from the mean 3 sum to 4 +
    // 4 + 1 + 1 = 10, divided by 3.
    const Case cases[] = {
        {{}, nan, nan, nan},
        {{4.0}, 4.0, 4.0, nan},
        {{1.0, 3.0}, 2.0, 2.0, std::sqrt(2.0)},
        {{2.0, 2.0, 2.0}, 2.0, 2.0, 0.0},  // ties
        {{5.0, 1.0, 4.0, 2.0}, 3.0, 3.0, std::sqrt(10.0 / 3.0)},
        {{-1.5, 0.5, 7.0, 0.5, 2.5}, 1.8, 0.5, std::sqrt(41.8 / 4.0)},
    };
    // NaN never equals itself, so a pair of NaNs is accepted explicitly. The tolerance scales with
    // the expected value b, so an expected 0.0, as in the ties row, must be met exactly.
    const auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-12 * std::fabs(b);
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same(mean(c.values), c.mean)) << c.values.size();
        EXPECT_TRUE(same(median(c.values), c.median)) << c.values.size();
        EXPECT_TRUE(same(standard_deviation(c.values), c.sd)) << c.values.size();
    }
}

TEST(Bootstrap, DeterministicContainsTheMeanAndDegeneratesSensibly) {
    const std::vector<double> values = {13.9, 12.1, 15.3, 9.8, 14.4, 13.0, 11.7, 16.2, 10.5};
    const Interval a = bootstrap_mean_interval(values);
    const Interval b = bootstrap_mean_interval(values);
    // The two runs are compared for exact equality, since the same values and default seed must
    // repeat the same resamples.
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
    EXPECT_LT(a.low, mean(values));
    EXPECT_GT(a.high, mean(values));
    // Within the values' range, and narrower than it.
    EXPECT_GT(a.low, 9.8);
    EXPECT_LT(a.high, 16.2);
    // Another seed gives another, similar interval.
    const Interval c = bootstrap_mean_interval(values, BOOTSTRAP_RESAMPLES, 1, BOOTSTRAP_LOW_RANK);
    EXPECT_NE(a.low, c.low);
    EXPECT_NEAR(a.low, c.low, 0.3);

    // Resampling a single value, or five equal ones, can only draw that value again, so every
    // resampled mean is the same and both ends fall on it.
    const std::vector<double> one = {-2.389108};
    EXPECT_EQ(bootstrap_mean_interval(one).low, -2.389108);
    EXPECT_EQ(bootstrap_mean_interval(one).high, -2.389108);
    const std::vector<double> ties(5, 3.25);
    EXPECT_EQ(bootstrap_mean_interval(ties).low, 3.25);
    EXPECT_EQ(bootstrap_mean_interval(ties).high, 3.25);
    EXPECT_TRUE(std::isnan(bootstrap_mean_interval(std::vector<double>{}).low));
    EXPECT_TRUE(std::isnan(bootstrap_mean_interval(values, 10, 1, 5).low));  // ranks overlap
}

// The sets hold 1, 4, 7 and so on up to 25 values, so the work per set is uneven. Exact equality
// between one thread and four means no result may depend on which thread handles a set or in which
// order sets finish.
TEST(Bootstrap, TheSameWhateverTheThreads) {
    std::vector<std::vector<double>> sets;
    for (int s = 0; s < 9; ++s) {
        std::vector<double> v;
        for (int i = 0; i <= s * 3; ++i) v.push_back(std::sin(s * 7.0 + i));
        sets.push_back(v);
    }
    const std::vector<Description> one = describe_all(sets, 1);
    const std::vector<Description> many = describe_all(sets, 4);
    ASSERT_EQ(one.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(one[i].interval.low, many[i].interval.low);
        EXPECT_EQ(one[i].interval.high, many[i].interval.high);
        EXPECT_EQ(one[i].mean, mean(sets[i]));
        EXPECT_EQ(one[i].count, sets[i].size());
    }
}

}  // namespace
}  // namespace nsm::stats
