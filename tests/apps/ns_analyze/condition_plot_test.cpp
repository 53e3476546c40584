// Round axes: the ticks of every plot lie 1, 2 or 5 times a power of ten
// apart, cover the data, and read without stray digits.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nsm::analyze
