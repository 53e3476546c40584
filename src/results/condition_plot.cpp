/*
 * Turns test results into line charts over a numeric tag and writes them as SVG text.
 * condition_plots sorts the rows of a side into cells, one per series and tag value, has the
 * numbers of these cells described in one batch, and deals the descriptions out to one plot per
 * figure. condition_plot_svg takes such a plot, finds one pair of axes that covers its panels, and
 * draws them side by side with a shared legend. round_axis and tick_text also stand on their own,
 * turning a range of doubles into round ticks and labels.
 */
#include "results/condition_plot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "results/tags.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int TARGET_TICKS = 5;
// Round steps come to about TARGET_TICKS of them; far more only where the
// arithmetic lost the values' spread.
constexpr double MAX_TICK_STEPS = 4 * TARGET_TICKS;
// Below 2^52 a tick's index, and its product with the step, stay exact
// enough that consecutive ticks differ.
constexpr double COUNTABLE = 4503599627370496.0;
constexpr double STEP_FACTORS[] = {1.0, 2.0, 5.0, 10.0};
constexpr int PANEL_WIDTH = 520;
constexpr int PANEL_HEIGHT = 320;
constexpr int MARGIN_LEFT = 56;
constexpr int MARGIN_RIGHT = 16;
constexpr int MARGIN_TOP = 44;
constexpr int MARGIN_BOTTOM = 44;
constexpr int LEGEND_WIDTH = 150;
constexpr int LEGEND_LINE = 18;
constexpr int TICK_LENGTH = 4;
constexpr int CAP_HALF_WIDTH = 4;
constexpr double POINT_RADIUS = 3.0;
// Distinct on white and for the common kinds of colour blindness.
constexpr const char* PALETTE[] = {"#1f77b4", "#d95f02", "#1b9e77", "#7570b3",
                                   "#e7298a", "#66a61e", "#a6761d", "#666666"};
constexpr std::size_t PALETTE_SIZE = sizeof PALETTE / sizeof PALETTE[0];

std::optional<std::size_t> key_index(const Results& r, const std::string& key) {
    const auto at = std::find(r.tag_keys.begin(), r.tag_keys.end(), key);
    if (at == r.tag_keys.end()) return std::nullopt;
    return static_cast<std::size_t>(at - r.tag_keys.begin());
}

std::string tag_of(const ResultRow& row, std::optional<std::size_t> key) {
    return key ? std::string(tag_value(row.tags, *key)) : "";
}

// The series of one side: by value (first-seen order, numeric ones by
// number) -> over value -> the figure's numbers of the tests measured there.
struct Cells {
    std::vector<std::string> by_values;
    // The map keeps the tag values ascending, so the points come out from left to right; the pair
    // holds the value as written and the row numbers. Entry b belongs to by_values[b].
    std::vector<std::map<double, std::pair<std::string, std::vector<std::size_t>>>> cells;
};

// Sorts the rows into cells in one pass, numbering the series in the order their first row
// appears. Failed tests go in too, so a cell can end up without a number; condition_plots leaves
// their figures out later.
Cells cells_of(const Results& r, std::size_t over, std::optional<std::size_t> by) {
    Cells c;
    std::map<std::string, std::size_t> series_of;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ResultRow& row = r.rows[i];
        const std::string over_text = tag_of(row, over);
        double x = 0.0;
        if (!tag_number(over_text, &x)) continue;  // a test without the condition
        // With no such key the empty name puts the tests into one series; with the key, a test
        // that has no value for it is left out instead.
        const std::string by_value = by ? tag_of(row, by) : "";
        if (by && by_value.empty()) continue;
        // The size before the insertion is the number of a new series, so it matches the entry
        // appended to both vectors just below.
        const auto [at, added] = series_of.try_emplace(by_value, c.by_values.size());
        if (added) {
            c.by_values.push_back(by_value);
            c.cells.emplace_back();
        }
        // Keyed by number, not text: two spellings that read as the same number share a cell,
        // which shows the first spelling.
        auto& cell = c.cells[at->second][x];
        if (cell.first.empty()) cell.first = over_text;
        cell.second.push_back(i);
    }
    return c;
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Starts inside out, low at plus and high at minus infinity, so the first finite value sets both
// ends and empty() holds until then.
struct Extent {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void take(double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    [[nodiscard]] bool empty() const { return low > high; }
};

std::string number(double v) { return fixed(v, 1); }

std::string people_text(double value) { return std::isfinite(value) ? fixed(value, 2) : "nan"; }

// The series' names in legend order: a colour per name, the same in every panel.
std::vector<std::string> series_names(const ConditionPlot& plot) {
    std::vector<std::string> names;
    for (const ConditionPanel& panel : plot.panels) {
        for (const ConditionSeries& s : panel.series) {
            if (std::find(names.begin(), names.end(), s.by) == names.end()) names.push_back(s.by);
        }
    }
    return names;
}

// The palette repeats after eight names: the ninth series has the colour of the first. The legend
// picks its colours by the same position and modulo, and the two must stay in step.
const char* colour_of(const std::vector<std::string>& names, const std::string& name) {
    const auto at = std::find(names.begin(), names.end(), name);
    return PALETTE[static_cast<std::size_t>(at - names.begin()) % PALETTE_SIZE];
}

// Appends one panel as an SVG group, shifted right by `left`. The grid lines come before the
// series because SVG paints in document order and the data must lie on top.
void draw_panel(std::string* svg, const ConditionPanel& panel, const Axis& x, const Axis& y,
                int left, const std::string& over, const std::vector<std::string>& names) {
    const double width = PANEL_WIDTH - MARGIN_LEFT - MARGIN_RIGHT;
    const double height = PANEL_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM;
    const double x0 = left + MARGIN_LEFT;
    const double y0 = MARGIN_TOP + height;
    // Linear scales, which need high above low; round_axis gives such axes. On an x axis from -5
    // to 20, 7.5 lies halfway, 224 right of x0. For y the share is subtracted, since y grows
    // downwards in SVG: the high end lands on 276 - 232 = 44, the top of the frame.
    const auto sx = [&](double v) { return x0 + (v - x.low) / (x.high - x.low) * width; };
    const auto sy = [&](double v) { return y0 - (v - y.low) / (y.high - y.low) * height; };
    *svg += "<g class=\"panel\" data-side=\"" + xml_text(panel.side) + "\">";
    if (!panel.side.empty()) {
        *svg += "<text x=\"" + number(x0 + width / 2) + "\" y=\"" + std::to_string(MARGIN_TOP - 8) +
                "\" text-anchor=\"middle\" font-weight=\"bold\">" + xml_text(panel.side) +
                "</text>";
    }
    *svg += "<rect x=\"" + number(x0) + "\" y=\"" + std::to_string(MARGIN_TOP) + "\" width=\"" +
            number(width) + "\" height=\"" + number(height) +
            "\" fill=\"none\" stroke=\"#888\"/>";
    for (double t : x.ticks) {
        *svg += "<line class=\"x-tick\" x1=\"" + number(sx(t)) + "\" x2=\"" + number(sx(t)) +
                "\" y1=\"" + number(y0) + "\" y2=\"" + number(y0 + TICK_LENGTH) +
                "\" stroke=\"#888\"/><text class=\"x-tick-label\" x=\"" + number(sx(t)) + "\" y=\"" +
                number(y0 + TICK_LENGTH + 12) + "\" text-anchor=\"middle\">" +
                tick_text(t, x.step) + "</text>";
    }
    for (double t : y.ticks) {
        *svg += "<line class=\"y-tick\" x1=\"" + number(x0 - TICK_LENGTH) + "\" x2=\"" +
                number(x0 + width) + "\" y1=\"" + number(sy(t)) + "\" y2=\"" + number(sy(t)) +
                "\" stroke=\"#e4e4e4\"/><text class=\"y-tick-label\" x=\"" + number(x0 - TICK_LENGTH - 2) + "\" y=\"" +
                number(sy(t) + 4) + "\" text-anchor=\"end\">" + tick_text(t, y.step) + "</text>";
    }
    *svg += "<text x=\"" + number(x0 + width / 2) + "\" y=\"" +
            std::to_string(PANEL_HEIGHT - 8) + "\" text-anchor=\"middle\">" + xml_text(over) +
            "</text>";
    for (std::size_t s = 0; s < panel.series.size(); ++s) {
        const ConditionSeries& series = panel.series[s];
        const char* colour = colour_of(names, series.by);
        *svg += "<g class=\"series\" data-by=\"" + xml_text(series.by) + "\" stroke=\"" + colour +
                "\" fill=\"" + colour + "\">";
        std::string path;
        for (const ConditionPoint& p : series.points) {
            // A cell without numbers has no mean to draw, and the line joins its neighbours
            // directly: with points at 0, 5 and 10 and none measured at 5, it runs from 0 to 10.
            if (p.values.count == 0) continue;
            path += (path.empty() ? "" : " ") + number(sx(p.over)) + "," + number(sy(p.values.mean));
        }
        if (!path.empty()) *svg += "<polyline fill=\"none\" stroke-width=\"2\" points=\"" + path + "\"/>";
        for (const ConditionPoint& p : series.points) {
            if (p.values.count == 0) continue;
            const double cx = sx(p.over);
            // An end of the interval that is not finite falls back to the mean, so the bar closes
            // on the point at that side, while the tooltip still says nan.
            const double low = sy(finite_or(p.values.interval.low, p.values.mean));
            const double high = sy(finite_or(p.values.interval.high, p.values.mean));
            *svg += "<g class=\"point\"><title>" + xml_text(series.by.empty() ? "all tests" : series.by) +
                    ", " + xml_text(over) + " " + xml_text(p.over_text) + ": mean " +
                    people_text(p.values.mean) + " dB, 95 % interval " +
                    people_text(p.values.interval.low) + " to " +
                    people_text(p.values.interval.high) + ", " + counted(p.values.count, "test") +
                    "</title><line x1=\"" + number(cx) + "\" x2=\"" + number(cx) + "\" y1=\"" +
                    number(low) + "\" y2=\"" + number(high) + "\"/><line x1=\"" +
                    number(cx - CAP_HALF_WIDTH) + "\" x2=\"" + number(cx + CAP_HALF_WIDTH) +
                    "\" y1=\"" + number(low) + "\" y2=\"" + number(low) + "\"/><line x1=\"" +
                    number(cx - CAP_HALF_WIDTH) + "\" x2=\"" + number(cx + CAP_HALF_WIDTH) +
                    "\" y1=\"" + number(high) + "\" y2=\"" + number(high) + "\"/><circle cx=\"" +
                    number(cx) + "\" cy=\"" + number(sy(p.values.mean)) + "\" r=\"" +
                    number(POINT_RADIUS) + "\"/></g>";
        }
        *svg += "</g>";
    }
    *svg += "</g>";
}

}  // namespace

// Picks the smallest of 1, 2, 5 or 10 times a power of ten that is not below a fifth of the range,
// then widens both ends to multiples of it. For -5 to 20 a fifth is 5, so the ticks run -5, 0, 5,
// 10, 15, 20. For 0.3 to 9.1 it is 1.76, the step becomes 2 and the ticks run from 0 to 10. A
// range that is not finite becomes 0 to 1.
Axis round_axis(double low, double high) {
    Axis a;
    if (!std::isfinite(low) || !std::isfinite(high)) low = 0.0, high = 1.0;
    if (high < low) std::swap(low, high);
    // A single value gets room on both sides: 3 becomes 2 to 4, with a step of 0.5. For a huge
    // value adding 1 may change nothing; the check below catches that.
    if (high == low) low -= 1.0, high += 1.0;
    const double raw = (high - low) / TARGET_TICKS;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = STEP_FACTORS[3] * magnitude;
    for (double f : STEP_FACTORS) {
        if (raw <= f * magnitude) {
            step = f * magnitude;
            break;
        }
    }
    // A value on a tick stays on it, whatever the last bit of the division says.
    constexpr double ON_TICK = 1e-9;
    const double first = std::floor(low / step + ON_TICK);
    const double last = std::ceil(high / step - ON_TICK);
    const double count = last - first;
    // Written as a negated condition so that NaN, which fails these comparisons, also takes this
    // branch. So do a step of 0 and an infinite one from a range whose width overflows.
    if (!(step > 0.0 && std::isfinite(step) && count >= 0.0 && count <= MAX_TICK_STEPS &&
          std::abs(first) + count < COUNTABLE)) {
        // Values too large for their spread (a unit or a round step lost in
        // their rounding): the ends alone, so that no loop counts past what
        // a double can tell apart.
        constexpr double INF = std::numeric_limits<double>::infinity();
        a.low = low;
        a.high = high;
        if (a.high <= a.low) {
            // One value: the next doubles beside it, above unless that is infinite.
            a.high = std::nextafter(low, INF);
            if (!std::isfinite(a.high)) a.low = std::nextafter(low, -INF), a.high = low;
        }
        const double span = a.high - a.low;
        a.step = std::isfinite(span) ? span : std::numeric_limits<double>::max();
        a.ticks = {a.low, a.high};
        return a;
    }
    a.step = step;
    // ON_TICK and the multiplication can leave the outer tick a hair inside the data; taking the
    // further of the two keeps the data within the axis.
    a.low = std::min(first * step, low);
    a.high = std::max(last * step, high);
    for (int i = 0; i <= static_cast<int>(count); ++i) {
        // Computed from the whole index instead of by adding steps, so rounding errors do not pile
        // up along the axis; a tick next to zero becomes exactly 0.
        const double t = (first + i) * step;
        a.ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
    }
    return a;
}

// The decimals follow from the step's power of ten: 0.5 has floor(-0.30) = -1 and so one decimal,
// 20 has 1 and so none. The 1e-9 keeps a step such as 0.1 at one decimal when its logarithm comes
// out just under -1.
std::string tick_text(double value, double step) {
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::string text = fixed(value, decimals);
    // A small negative value can round to zeros with a minus sign, as -0.0; it is written again
    // without the sign.
    if (text == "-0" || text.find_first_not_of("-0.") == std::string::npos) {
        text = fixed(0.0, decimals);
    }
    return text;
}

// Works in three passes: check the tag and sort the rows per side, collect the numbers per cell
// and figure, then build the plots from the descriptions. An error on either side returns at once
// with ok false and no plots.
ConditionPlots condition_plots(const std::vector<const Results*>& sides, const std::string& over,
                               const std::string& by, int threads) {
    ConditionPlots out;
    std::vector<Cells> cells;
    for (const Results* r : sides) {
        const std::optional<std::size_t> over_key = key_index(*r, over);
        if (!over_key) {
            out.error = "no test of " + r->name + " has the tag " + over + " to plot over";
            return out;
        }
        bool numeric = true;
        for (const ResultRow& row : r->rows) {
            double v = 0.0;
            const std::string t = tag_of(row, over_key);
            // An empty value is a test without the condition and passes; one text value refuses
            // the plots, since cells_of would drop that test silently.
            numeric = numeric && (t.empty() || tag_number(t, &v));
        }
        if (!numeric) {
            out.error = "the tag " + over + " of " + r->name + " is not numeric, so figures cannot be plotted over it";
            return out;
        }
        cells.push_back(cells_of(*r, *over_key, key_index(*r, by)));
    }
    // Every cell of every figure described at once, on the threads given.
    std::vector<std::vector<double>> sets;
    // The nesting of these loops fixes the place of a set: side, series, tag value, figure. A cell
    // without numbers still pushes its empty set, so the numbering has no gaps.
    for (std::size_t s = 0; s < sides.size(); ++s) {
        for (const auto& series : cells[s].cells) {
            for (const auto& [x, cell] : series) {
                for (int f = 0; f < FIGURE_COUNT; ++f) {
                    std::vector<double> values;
                    for (std::size_t i : cell.second) {
                        const ResultRow& row = sides[s]->rows[i];
                        if (row.ok && !std::isnan(row.figures[f])) values.push_back(row.figures[f]);
                    }
                    sets.push_back(std::move(values));
                }
            }
        }
    }
    const std::vector<stats::Description> described = stats::describe_all(sets, threads);
    for (int f = 0; f < FIGURE_COUNT; ++f) {
        ConditionPlot plot;
        plot.figure = f;
        plot.over = over;
        plot.by = by;
        out.plots.push_back(std::move(plot));
    }
    // Counts through `described`, which is taken to answer `sets` one for one, so the loops below
    // must nest as those above. With the figure innermost, cell n and figure f are at n *
    // FIGURE_COUNT + f.
    std::size_t next = 0;
    for (std::size_t s = 0; s < sides.size(); ++s) {
        const std::string side = sides.size() == 1 ? "" : s == 0 ? "baseline" : "candidate";
        for (ConditionPlot& plot : out.plots) plot.panels.push_back(ConditionPanel{side, {}});
        for (std::size_t b = 0; b < cells[s].cells.size(); ++b) {
            for (ConditionPlot& plot : out.plots) {
                plot.panels.back().series.push_back(ConditionSeries{cells[s].by_values[b], {}});
            }
            for (const auto& [x, cell] : cells[s].cells[b]) {
                for (int f = 0; f < FIGURE_COUNT; ++f) {
                    out.plots[f].panels.back().series.back().points.push_back(
                        ConditionPoint{x, cell.first, described[next++]});
                }
            }
        }
    }
    out.ok = true;
    return out;
}

// One x and one y axis serve all panels, so heights can be compared across them. A tag value whose
// tests gave no number still widens the x axis but adds nothing to y.
std::string condition_plot_svg(const ConditionPlot& plot) {
    Extent xs, ys;
    for (const ConditionPanel& panel : plot.panels) {
        for (const ConditionSeries& series : panel.series) {
            for (const ConditionPoint& p : series.points) {
                xs.take(p.over);
                if (p.values.count == 0) continue;
                ys.take(p.values.mean);
                ys.take(p.values.interval.low);
                ys.take(p.values.interval.high);
            }
        }
    }
    const Axis x = xs.empty() ? round_axis(0.0, 1.0) : round_axis(xs.low, xs.high);
    const Axis y = ys.empty() ? round_axis(0.0, 1.0) : round_axis(ys.low, ys.high);
    const int panels = static_cast<int>(plot.panels.size());
    const int width = PANEL_WIDTH * panels + LEGEND_WIDTH;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"condition-plot\" data-figure=\"" +
                      figure_key(plot.figure) + "\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(PANEL_HEIGHT) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(PANEL_HEIGHT) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
    svg += "<text x=\"8\" y=\"16\" font-weight=\"bold\" font-size=\"13\">" +
           std::string(FIGURES[plot.figure].label) + " (dB) over " + xml_text(plot.over) +
           ": mean and 95 % interval" + "</text>";
    const std::vector<std::string> names = series_names(plot);
    for (int p = 0; p < panels; ++p) {
        draw_panel(&svg, plot.panels[p], x, y, PANEL_WIDTH * p, plot.over, names);
    }
    // The legend: the series of the first panel name the colours of all.
    const int legend_x = PANEL_WIDTH * panels + 4;
    svg += "<g class=\"legend\"><text x=\"" + std::to_string(legend_x) + "\" y=\"" +
           std::to_string(MARGIN_TOP) + "\" font-weight=\"bold\">" + xml_text(plot.by) + "</text>";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int y_line = MARGIN_TOP + LEGEND_LINE * static_cast<int>(i + 1);
        svg += "<line x1=\"" + std::to_string(legend_x) + "\" x2=\"" + std::to_string(legend_x + 18) +
               "\" y1=\"" + std::to_string(y_line - 4) + "\" y2=\"" + std::to_string(y_line - 4) +
               "\" stroke=\"" + PALETTE[i % PALETTE_SIZE] + "\" stroke-width=\"2\"/><text x=\"" +
               std::to_string(legend_x + 24) + "\" y=\"" + std::to_string(y_line) + "\">" +
               xml_text(names[i].empty() ? "all tests" : names[i]) + "</text>";
    }
    svg += "</g></svg>\n";
    return svg;
}

std::string condition_plot_file(const ConditionPlot& plot) {
    // A tag key may hold any byte but '=' and white space: keep the file name plain.
    std::string over = plot.over;
    // Compared byte by byte with plain ASCII ranges, so the result does not depend on the locale:
    // a/b becomes a_b, and a letter of two UTF-8 bytes becomes two underscores.
    for (char& c : over) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return figure_key(plot.figure) + "_over_" + over + ".svg";
}

}  // namespace nsm::analyze
