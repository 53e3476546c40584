// Figures over a condition: for each figure, the mean and its 95 % interval
// at each value of a numeric tag (by default snr), one line per value of
// another tag (by default noise); for a comparison the baseline's and the
// candidate's side by side on one scale. Drawn as standalone SVG, for the
// page and for --plots. Axes carry round tick values.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "results/results.h"
#include "results/statistics.h"

namespace nsm::analyze {

inline constexpr const char* DEFAULT_OVER_TAG = "snr";
inline constexpr const char* DEFAULT_BY_TAG = "noise";

// An axis from `low` to `high` with ticks at round values (1, 2 or 5 times
// a power of ten apart) that cover the data.
struct Axis {
    double low = 0.0;
    double high = 1.0;
    double step = 1.0;
    std::vector<double> ticks;
};
[[nodiscard]] Axis round_axis(double low, double high);
// A tick's text with as many decimals as the step needs ("-5", "2.5", "0.25").
[[nodiscard]] std::string tick_text(double value, double step);

struct ConditionPoint {
    double over = 0.0;         // the numeric tag's value
    std::string over_text;     // as the results hold it
    stats::Description values;  // of the figure's numbers there
};
struct ConditionSeries {
    std::string by;  // the other tag's value; empty: all tests
    std::vector<ConditionPoint> points;  // by over, ascending
};
// One figure on one side: a line per series.
struct ConditionPanel {
    std::string side;  // "", "baseline" or "candidate"
    std::vector<ConditionSeries> series;
};
struct ConditionPlot {
    int figure = 0;
    std::string over, by;
    std::vector<ConditionPanel> panels;  // one, or baseline and candidate
};

struct ConditionPlots {
    bool ok = false;
    std::string error;  // why the plots cannot be drawn
    std::vector<ConditionPlot> plots;  // one per figure
};

// `sides` holds one results (a summary or batch) or two (baseline,
// candidate). An `over` tag that the results lack or that is not numeric
// is an error; a missing `by` tag gives one line of all tests.
[[nodiscard]] ConditionPlots condition_plots(const std::vector<const Results*>& sides,
                                             const std::string& over, const std::string& by,
                                             int threads);

[[nodiscard]] std::string condition_plot_svg(const ConditionPlot& plot);
// "snri_db_over_snr.svg"
[[nodiscard]] std::string condition_plot_file(const ConditionPlot& plot);

}  // namespace nsm::analyze
