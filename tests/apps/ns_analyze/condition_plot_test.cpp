// Round axes: the ticks of every plot lie 1, 2 or 5 times a power of ten
// apart, cover the data, and read without stray digits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "results/condition_plot.h"

namespace nsm::analyze {
namespace {

struct AxisCase {
    double low, high;
    std::vector<std::string> labels;
};

TEST(RoundAxis, CoversTheDataWithRoundTicks) {
    const AxisCase cases[] = {
        {-4.08, 10.49, {"-5", "0", "5", "10", "15"}},
        {0.0, 18.0, {"0", "5", "10", "15", "20"}},
        {3.21, 3.29, {"3.20", "3.22", "3.24", "3.26", "3.28", "3.30"}},
        {-0.3, 0.2, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2"}},
        {5.0, 5.0, {"4.0", "4.5", "5.0", "5.5", "6.0"}},  // one value: a unit either side
        {-120.0, 40.0, {"-150", "-100", "-50", "0", "50"}},
        {1e-5, 3e-5, {"0.000010", "0.000015", "0.000020", "0.000025", "0.000030"}},
    };
    for (const AxisCase& c : cases) {
        const Axis a = round_axis(c.low, c.high);
        std::vector<std::string> labels;
        for (double t : a.ticks) labels.push_back(tick_text(t, a.step));
        EXPECT_EQ(labels, c.labels) << c.low << " to " << c.high;
        EXPECT_LE(a.low, c.low);
        EXPECT_GE(a.high, c.high);
    }
}

TEST(RoundAxis, NoValuesOrNonFiniteGiveAUnitAxis) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
        const Axis a = round_axis(bad, 1.0);
        EXPECT_EQ(a.low, 0.0);
        EXPECT_EQ(a.high, 1.0);
    }
}

// Values so large that a unit, or a round step, is lost in their rounding
// (a results file may hold any figure) once made the tick loop run for ever.
TEST(RoundAxis, HugeValuesGiveAFewFiniteTicks) {
    constexpr double MAX = std::numeric_limits<double>::max();
    const double cases[][2] = {
        {3e32, 3e32},        {4.6e15, 4.6e15}, {1e16, 1e16 + 2.0}, {-1e300, 1e300},
        {-MAX, MAX},         {MAX, MAX},       {-MAX, -MAX},       {1e308, 1.1e308},
        {5e-324, 1e-323},
    };
    for (const auto& c : cases) {
        const Axis a = round_axis(c[0], c[1]);
        EXPECT_LE(a.low, c[0]) << c[0] << " to " << c[1];
        EXPECT_GE(a.high, c[1]) << c[0] << " to " << c[1];
        EXPECT_TRUE(std::isfinite(a.low) && std::isfinite(a.high) && a.low < a.high)
            << a.low << " to " << a.high;
        EXPECT_TRUE(std::isfinite(a.step) && a.step > 0.0) << a.step;
        ASSERT_FALSE(a.ticks.empty()) << c[0] << " to " << c[1];
        EXPECT_LE(a.ticks.size(), 21u) << c[0] << " to " << c[1];
        for (std::size_t i = 0; i < a.ticks.size(); ++i) {
            EXPECT_TRUE(std::isfinite(a.ticks[i])) << c[0] << " to " << c[1];
            if (i > 0) EXPECT_LT(a.ticks[i - 1], a.ticks[i]) << c[0] << " to " << c[1];
            EXPECT_FALSE(tick_text(a.ticks[i], a.step).empty());
        }
    }
}

}  // namespace
}  // namespace nsm::analyze
