/*
 * Builds the picture of one measurement as SVG text by joining strings, without a drawing library.
 * svg_picture collects what the sections share in one Picture, and each section function returns
 * its elements as a string. SVG paints in document order, so the order in which svg_picture joins
 * the sections decides what covers what. Levels become heights through level_y. Short tests are
 * drawn frame by frame and long ones by pixel column; the order of the curves and the note in the
 * legend follow that same choice. Words go through text, which escapes them, while attribute
 * values are written unescaped.
 */
#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "report/conversion.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr double PLOT_LEFT = 70.0;
// The 160 units on the right hold the marker labels. The plot is then 1200 - 160 - 70 = 970 units
// wide, which is also the number of pixel columns.
constexpr double PLOT_RIGHT = SVG_WIDTH - 160.0;
constexpr double PLOT_TOP = 72.0;
constexpr double PLOT_BOTTOM = 462.0;
// From here down each position hangs on the one above: strip from 468 to 486, time labels at 502,
// curve legend at 552, category row at 576. Moving PLOT_BOTTOM moves them all, so the last row has
// to be checked against SVG_HEIGHT.
constexpr double STRIP_TOP = PLOT_BOTTOM + 6.0;
constexpr double STRIP_HEIGHT = 18.0;
constexpr double TIME_LABELS_Y = STRIP_TOP + STRIP_HEIGHT + 16.0;
constexpr double LEGEND_Y = TIME_LABELS_Y + 50.0;
constexpr double LEVEL_TOP_DB = 0.0;
// The 90 dB of the axis share the 390 units of the plot height, about 4.33 units per dB.
constexpr double LEVEL_BOTTOM_DB = -90.0;
constexpr double LEVEL_TICK_DB = 10.0;
constexpr double LABEL_SPACING = 13.0;
constexpr double TITLE_Y = 26.0;
constexpr double FILES_Y = 46.0;
constexpr double COUNTS_Y = 62.0;
constexpr double LEVEL_LABEL_X = 18.0;
constexpr double TICK_LABEL_GAP = 6.0;
// Half the height of 12-pixel text: puts a label's middle on its line.
constexpr double TEXT_MIDDLE = 4.0;
// Rough width of one character of 12-pixel text, for laying out the legend.
constexpr double GLYPH_WIDTH = 7.0;
constexpr double SWATCH_WIDTH = 24.0;
constexpr double LEGEND_GAP = 20.0;
constexpr double LEGEND_ROW = 24.0;
constexpr double BOX_WIDTH = 18.0;
constexpr double BOX_HEIGHT = 12.0;
constexpr double PERCENT = 100.0;
constexpr int MAX_TIME_TICKS = 12;
constexpr double SECONDS_PER_MINUTE = 60.0;
constexpr double FRAME_SECONDS = FRAME_SAMPLES / SAMPLE_RATE;
// Must stay in ascending order, because time_step takes the first step that fits. Steps from 60 up
// are whole minutes, so the labels in minutes and seconds are exact.
constexpr double NICE_STEPS_S[] = {0.05, 0.1, 0.2, 0.5, 1,   2,   5,    10,   15,
                                   30,   60,  120, 300, 600, 900, 1800, 3600, 7200};

struct Curve {
    // Points into the Measurement instead of holding a copy, so a Curve must not outlive it.
    const FrameLevels* levels;
    const char* name;
    const char* colour;
    double width;
};

struct Category {
    FrameCategory code;
    const char* name;
    const char* colour;
};
// Both the strip and the legend read this table, so their colours cannot drift apart; its order is
// the order in the legend. A code without a row here is painted white in the strip.
constexpr Category CATEGORY_COLOURS[] = {
    {CAT_SPEECH_HIGH, "high", "#a50f15"}, {CAT_SPEECH_MID, "mid", "#de2d26"},
    {CAT_SPEECH_LOW, "low", "#fb6a4a"},   {CAT_SPEECH_WEAK, "weak", "#fcbba1"},
    {CAT_PAUSE, "pause", "#41ab5d"},      {CAT_NOISE, "noise", "#d9d9d9"},
};

std::string num(double v) { return fixed(v, 1); }

// One attribute of an element, its value written as it is.
struct Attribute {
    const char* name;
    // Must not contain a double quote, an ampersand or a less-than sign, since nothing escapes it.
    // The callers here pass numbers and fixed strings; free words belong in the body of text.
    std::string value;
};
using Attributes = std::initializer_list<Attribute>;

// Each attribute brings its own leading space, so the result can follow a tag name or another
// attribute directly, and an empty list adds nothing.
std::string attributes_text(Attributes attributes) {
    std::string out;
    for (const Attribute& a : attributes) out += std::string(" ") + a.name + "=\"" + a.value + "\"";
    return out;
}

// An element without content: <name a="..." .../>, one per line.
std::string element(const char* name, Attributes attributes) {
    return std::string("<") + name + attributes_text(attributes) + "/>\n";
}

// A text element at (x, y) with its words escaped.
std::string text(double x, double y, const std::string& body, Attributes attributes = {}) {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + attributes_text(attributes) + ">" +
           xml_text(body) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const std::string& stroke,
                 Attributes more = {}) {
    std::string out = "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) +
                      "\" y2=\"" + num(y2) + "\" stroke=\"" + stroke + "\"";
    return out + attributes_text(more) + "/>\n";
}

// SVG's y grows downwards, so 0 dB lies at PLOT_TOP and lower levels further down: -30 dB gives 72
// + 30 / 90 * 390 = 202. Levels beyond the axis land on its border. NaN is replaced first, because
// std::clamp would hand it through into the coordinates.
double level_y(double db) {
    const double clamped =
        std::clamp(std::isnan(db) ? LEVEL_BOTTOM_DB : db, LEVEL_BOTTOM_DB, LEVEL_TOP_DB);
    return PLOT_TOP +
           (LEVEL_TOP_DB - clamped) / (LEVEL_TOP_DB - LEVEL_BOTTOM_DB) * (PLOT_BOTTOM - PLOT_TOP);
}

// Frames [first, last) drawn in pixel column c of `columns`.
struct Span {
    std::size_t first;
    std::size_t last;
};
// The end of one column is computed as the start of the next, so no frame is lost or drawn twice,
// and the last column ends exactly at `frames`. With 5000 frames in 970 columns, column 0 takes
// [0, 5) and column 1 takes [5, 10). A span is empty for some columns if there are fewer frames
// than columns.
Span column_span(std::size_t c, std::size_t columns, std::size_t frames) {
    return Span{c * frames / columns, (c + 1) * frames / columns};
}

// Frames are drawn one by one up to this many per pixel column; beyond it
// each column shows the highest and the lowest level of its frames, as two
// lines: the peaks and the floors (the noise floor of input and output).
constexpr std::size_t MAX_FRAMES_PER_COLUMN = 4;

// With 970 columns, 3880 frames are still drawn one by one and 3881 are grouped.
bool aggregated(std::size_t frames, std::size_t columns) {
    return frames > MAX_FRAMES_PER_COLUMN * columns;
}

// Point lists of one curve: every frame, or the column maxima and minima.
std::vector<std::string> curve_points(const FrameLevels& levels, std::size_t frames_on_axis,
                                      std::size_t columns) {
    const double width = PLOT_RIGHT - PLOT_LEFT;
    // A recording with fewer levels than the axis has frames ends early instead of being
    // stretched; surplus levels are cut off.
    const std::size_t n = std::min(levels.size(), frames_on_axis);
    if (!aggregated(frames_on_axis, columns)) {
        std::string points;
        for (std::size_t i = 0; i < n; ++i) {
            // The half puts the point in the middle of the frame's share of the axis: with 970
            // frames the first lies at 70.5.
            const double x = PLOT_LEFT + (static_cast<double>(i) + 0.5) * width /
                                             static_cast<double>(frames_on_axis);
            points += num(x) + "," + num(level_y(levels[i])) + " ";
        }
        return {points};
    }
    std::string highs;
    std::string lows;
    for (std::size_t c = 0; c < columns; ++c) {
        const Span s = column_span(c, columns, frames_on_axis);
        // The curve has ended before this column. The check also keeps the read of the column's
        // first level below within the array.
        if (s.first >= n) break;
        double lo = levels[s.first];
        double hi = lo;
        for (std::size_t i = s.first; i < std::min(s.last, n); ++i) {
            lo = std::min(lo, levels[i]);
            hi = std::max(hi, levels[i]);
        }
        // Adds the column number directly, which is right only while one column is one unit wide,
        // as svg_picture arranges by taking the plot width as the column count.
        const std::string x = num(PLOT_LEFT + (static_cast<double>(c) + 0.5));
        highs += x + "," + num(level_y(hi)) + " ";
        lows += x + "," + num(level_y(lo)) + " ";
    }
    // Two lists mean two polylines, which curves draws in the same colour.
    return {highs, lows};
}

const char* category_colour(FrameCategory code) {
    for (const Category& c : CATEGORY_COLOURS) {
        if (c.code == code) return c.colour;
    }
    return "#ffffff";
}

// The category a pixel column shows: the one most of its frames have.
FrameCategory column_category(const CategoryArray& categories, Span s) {
    int counts[CATEGORY_CODES] = {};
    // Stays the answer for a span in which no frame has a usable code.
    FrameCategory best = CAT_NOISE;
    for (std::size_t i = s.first; i < s.last && i < categories.size(); ++i) {
        const FrameCategory c = categories[i];
        // A code outside the range would index past the counts, so such a frame has no vote.
        if (c < 0 || c >= CATEGORY_CODES) continue;
        if (++counts[c] > counts[best]) best = c;
    }
    return best;
}

// Neighbouring cells of the same category are merged into one rectangle, which keeps the file
// small. The strip fills the whole plot width with its own frame count, so it lines up with the
// curves only if there are as many categories as speech levels.
std::string category_strip(const CategoryArray& categories, std::size_t columns) {
    const std::size_t frames = categories.size();
    if (frames == 0) return "";
    const double width = PLOT_RIGHT - PLOT_LEFT;
    // Never more cells than frames, so that each cell's span holds at least one frame. A test of
    // 100 frames gets 100 cells of 9.7 units each.
    const std::size_t cells = std::min(frames, columns);
    std::string out;
    std::size_t run_start = 0;
    FrameCategory run_code = column_category(categories, column_span(0, cells, frames));
    // Runs one past the last cell, because a rectangle is written only when its run ends. For the
    // cells A A B B B, c = 2 writes A from 0 to 2, and the extra turn at c = 5 writes B from 2 to
    // 5.
    for (std::size_t c = 1; c <= cells; ++c) {
        const FrameCategory code =
            c < cells ? column_category(categories, column_span(c, cells, frames)) : run_code;
        if (c < cells && code == run_code) continue;
        const double x0 =
            PLOT_LEFT + static_cast<double>(run_start) * width / static_cast<double>(cells);
        const double x1 = PLOT_LEFT + static_cast<double>(c) * width / static_cast<double>(cells);
        out += element("rect", {{"x", num(x0)},
                                {"y", num(STRIP_TOP)},
                                {"width", fixed(x1 - x0, 2)},
                                {"height", num(STRIP_HEIGHT)},
                                {"fill", category_colour(run_code)}});
        run_start = c;
        run_code = code;
    }
    return out;
}

// Picks the finest step that divides the test into at most 12 parts. For 95 s, a step of 5 gives
// 19 parts and is too fine, while 10 gives 9.5 and is taken. Above 86400 s even the last step
// gives more than 12 parts and is used all the same.
double time_step(double seconds) {
    for (const double step : NICE_STEPS_S) {
        if (seconds / step <= MAX_TIME_TICKS) return step;
    }
    return NICE_STEPS_S[std::size(NICE_STEPS_S) - 1];
}

std::string time_label(double t, bool minutes, double step) {
    // Rounds to whole seconds first, so that the seconds part stays below 60; 120 s becomes 2:00.
    if (minutes) {
        const long total = std::lround(t);
        const long m = total / static_cast<long>(SECONDS_PER_MINUTE);
        const long s = total % static_cast<long>(SECONDS_PER_MINUTE);
        return std::to_string(m) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
    }
    // As many decimals as the step needs to tell neighbouring ticks apart: two for 0.05, one from
    // 0.1 to 0.5, none from 1 up.
    return fixed(t, step < 1.0 ? (step < 0.1 ? 2 : 1) : 0);
}

struct Marker {
    double db;
    std::string label;
    const char* colour;
    // An empty string asks for a solid line; it must not be null, because markers reads its first
    // character.
    const char* dash;
};

// What every section draws from.
struct Picture {
    // Both references borrow from the caller's Analysis, so a Picture is for use only during the
    // call that made it.
    const Analysis& analysis;
    const Measurement& m;
    std::size_t frames;   // on the time axis: the speech frames
    std::size_t columns;  // pixel columns of the plot
    double seconds;
    bool columns_only;  // peaks and floors per column rather than every frame
};

constexpr const char* GREY_TEXT = "#444444";
constexpr const char* FRAME_COLOUR = "#444444";
constexpr const char* GRID_COLOUR = "#eeeeee";
constexpr const char* TICK_COLOUR = "#888888";
constexpr const char* NOTE_COLOUR = "#666666";
constexpr const char* CURVE_OPACITY = "0.9";
constexpr const char* MARKER_DASH = "6,3";
constexpr const char* LIMIT_DASH = "2,3";
constexpr double MARKER_WIDTH = 1.2;
constexpr double SWATCH_STROKE = 2.0;
constexpr double TICK_BELOW_STRIP = 4.0;
constexpr double AXIS_TITLE_BELOW = 18.0;
// A tick at the end of the test is drawn although rounding put it past it.
constexpr double TIME_EPSILON_S = 1e-9;

// The white rectangle has to come first, since it would cover anything written before it. The svg
// element stays open here; svg_picture closes it at the end.
std::string opening() {
    const std::string w = std::to_string(SVG_WIDTH);
    const std::string h = std::to_string(SVG_HEIGHT);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
           "\" viewBox=\"0 0 " + w + " " + h +
           "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"12\">\n" +
           element("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
}

// The figures (or why there are none), the files, and the counts.
std::string titles(const Picture& p) {
    const Analysis& a = p.analysis;
    const Measurement& m = p.m;
    const Figures& f = m.figures;
    // Which delays were used, and which of them were estimated.
    const auto delays_caption = [](const Analysis& an) {
        const MeasurementOptions& o = an.outcome.measurement.options;
        const auto one = [](int32_t d, bool estimated) {
            return std::to_string(d) + (estimated ? " estimated" : "");
        };
        return std::string(" \u00b7 delays: input ") + one(o.input_delay, an.delays_estimated.input) +
               ", output " + one(o.output_delay, an.delays_estimated.output) + " samples";
    };
    // A run can have levels to draw and still no figures, so the error text takes the title's
    // place instead of suppressing the picture.
    const std::string title =
        a.outcome.ok() ? "TNLR " + f.tnlr.text + " dB \u00b7 NPLR " + f.nplr.text +
                             " dB \u00b7 SNRI " + f.snri.text + " dB \u00b7 DSN " + f.dsn.text +
                             " dB"
                       : "No figures: " + a.error;
    std::string s = text(PLOT_LEFT, TITLE_Y, title, {{"font-size", "17"}, {"font-weight", "bold"}});
    s += text(PLOT_LEFT, FILES_Y,
              "speech: " + m.files[0].name + conversion_note(a.conversions[0]) +
                  " \u00b7 input: " + m.files[1].name + conversion_note(a.conversions[1]) +
                  " \u00b7 output: " + m.files[2].name + conversion_note(a.conversions[2]),
              {{"fill", GREY_TEXT}});
    // The seconds come from the number of speech levels, as on the time axis, and not from the S
    // printed beside them. The activity factor is a fraction, so 0.45 is shown as 45.0 %.
    s += text(PLOT_LEFT, COUNTS_Y,
              "S = " + std::to_string(m.speech_frames) + " frames (" + fixed(p.seconds, 2) +
                  " s), N = " + std::to_string(m.frame_count) + ", ASL " + fixed(m.asl_db, 2) +
                  " dBov, activity " + fixed(m.activity_factor * PERCENT, 1) + " %" +
                  delays_caption(a) +
                  (a.warnings.empty() ? ""
                                      : " \u00b7 " + std::to_string(a.warnings.size()) +
                                            " warning(s), see the report"),
              {{"fill", GREY_TEXT}});
    return s;
}

std::string level_axis() {
    std::string s;
    // Every value on the way from 0 to -90 is a whole number and exact in a double, so the last
    // line at -90 is reliably reached.
    for (double db = LEVEL_TOP_DB; db >= LEVEL_BOTTOM_DB; db -= LEVEL_TICK_DB) {
        const double y = level_y(db);
        s += line(PLOT_LEFT, y, PLOT_RIGHT, y, GRID_COLOUR);
        s += text(PLOT_LEFT - TICK_LABEL_GAP, y + TEXT_MIDDLE, fixed(db, 0),
                  {{"text-anchor", "end"}});
    }
    const double middle = (PLOT_TOP + PLOT_BOTTOM) / 2;
    // Turned by -90 degrees about its own anchor point; another centre would move the label away
    // from the axis as well as turn it.
    return s + text(LEVEL_LABEL_X, middle, "level (dBov)",
                    {{"text-anchor", "middle"},
                     {"transform", "rotate(-90 " + num(LEVEL_LABEL_X) + " " + num(middle) + ")"}});
}

std::string time_axis(const Picture& p) {
    // Without frames the duration is zero, and the tick positions below would divide by it.
    if (p.frames == 0) return "";
    std::string s;
    const double step = time_step(p.seconds);
    // Steps of a minute or more are chosen for tests longer than 360 s, the most that 12 steps of
    // 30 s can cover.
    const bool minutes = step >= SECONDS_PER_MINUTE;
    for (int k = 0;; ++k) {
        // Multiplied afresh for each tick, so that rounding errors do not add up along the axis as
        // repeated adding would let them.
        const double t = k * step;
        if (t > p.seconds + TIME_EPSILON_S) break;
        const double x = PLOT_LEFT + t / p.seconds * (PLOT_RIGHT - PLOT_LEFT);
        // The tick runs from the plot through the strip to just below it. The strip is painted
        // later and hides the middle part.
        s += line(x, PLOT_BOTTOM, x, STRIP_TOP + STRIP_HEIGHT + TICK_BELOW_STRIP, TICK_COLOUR);
        s += text(x, TIME_LABELS_Y, time_label(t, minutes, step), {{"text-anchor", "middle"}});
    }
    return s + text((PLOT_LEFT + PLOT_RIGHT) / 2, TIME_LABELS_Y + AXIS_TITLE_BELOW,
                    minutes ? "time (min:s)" : "time (s)", {{"text-anchor", "middle"}});
}

// Frame by frame the clean speech is drawn last, on top; as peaks and
// floors it goes first, so that the input and output floors stay visible.
std::vector<Curve> curves_of(const Picture& p) {
    const Curve speech{&p.m.speech_levels, "clean speech", "#222222", 1.0};
    const Curve input{&p.m.input_levels, "input", "#f28e2b", 1.0};
    const Curve output{&p.m.output_levels, "output", "#2b7bba", 1.0};
    if (p.columns_only) return {speech, input, output};
    return {input, output, speech};
}

std::string curves(const Picture& p) {
    std::string s;
    for (const Curve& c : curves_of(p)) {
        // Leaves out a curve without levels, which would otherwise become a polyline without
        // points.
        if (c.levels->empty() || p.frames == 0) continue;
        for (const std::string& points : curve_points(*c.levels, p.frames, p.columns)) {
            s += element("polyline", {{"fill", "none"},
                                      {"stroke", c.colour},
                                      {"stroke-width", num(c.width)},
                                      {"stroke-opacity", CURVE_OPACITY},
                                      {"stroke-linejoin", "round"},
                                      {"points", points}});
        }
    }
    return s;
}

// The ASL and the thresholds, labelled in the right margin; labels that
// would overlap are pushed apart.
std::string markers(const Picture& p) {
    const Measurement& m = p.m;
    std::vector<Marker> markers = {
        {m.asl_db, "ASL " + fixed(m.asl_db, 1), "#000000", ""},
        {m.thresholds.high_db, "high " + fixed(m.thresholds.high_db, 1), "#a50f15", MARKER_DASH},
        {m.thresholds.mid_db, "mid " + fixed(m.thresholds.mid_db, 1), "#de2d26", MARKER_DASH},
        {m.thresholds.low_db, "low " + fixed(m.thresholds.low_db, 1), "#fb6a4a", MARKER_DASH},
        {m.thresholds.weak_db, "weak/pause " + fixed(m.thresholds.weak_db, 1), "#41ab5d",
         MARKER_DASH},
        {m.options.comfort_noise_max_db,
         "comfort noise " + fixed(m.options.comfort_noise_max_db, 1), TICK_COLOUR, LIMIT_DASH},
    };
    // From the highest level to the lowest, so from top to bottom of the plot. The spacing of the
    // labels depends on this order, as it only ever pushes a label down.
    std::sort(markers.begin(), markers.end(),
              [](const Marker& x, const Marker& y) { return x.db > y.db; });
    std::string s;
    // One spacing above zero, so that the first label is not pushed.
    double last_label_y = -LABEL_SPACING;
    for (const Marker& mk : markers) {
        // level_y would clamp a marker outside the axis onto its border and show a false level, so
        // it is left out. Written as a negation, the test also leaves out NaN, which fails both
        // comparisons.
        if (!(mk.db >= LEVEL_BOTTOM_DB && mk.db <= LEVEL_TOP_DB)) continue;
        const double y = level_y(mk.db);
        const std::string width = fixed(MARKER_WIDTH, 1);
        s += mk.dash[0] != '\0'
                 ? line(PLOT_LEFT, y, PLOT_RIGHT, y, mk.colour,
                        {{"stroke-width", width}, {"stroke-dasharray", mk.dash}})
                 : line(PLOT_LEFT, y, PLOT_RIGHT, y, mk.colour, {{"stroke-width", width}});
        // The line stays at its true level and only the label moves. Markers at -20 and -21 dB lie
        // at y = 158.7 and 163.0; the first label goes to 162.7, and the second to 175.7 instead
        // of 167.0.
        const double label_y = std::max(y + TEXT_MIDDLE, last_label_y + LABEL_SPACING);
        last_label_y = label_y;
        // A short connecting line, slanted if the label was pushed, shows which level the label
        // belongs to.
        s += line(PLOT_RIGHT, y, PLOT_RIGHT + TICK_LABEL_GAP, label_y - TEXT_MIDDLE, mk.colour);
        s += text(PLOT_RIGHT + TICK_LABEL_GAP + 2, label_y, mk.label, {{"fill", mk.colour}});
    }
    return s;
}

std::string plot_frame() {
    return element("rect", {{"x", num(PLOT_LEFT)},
                            {"y", num(PLOT_TOP)},
                            {"width", num(PLOT_RIGHT - PLOT_LEFT)},
                            {"height", num(PLOT_BOTTOM - PLOT_TOP)},
                            {"fill", "none"},
                            {"stroke", FRAME_COLOUR}});
}

// Counts bytes, so the estimate holds only for ASCII words, which the names in the legend are.
double text_width(const char* words) {
    return GLYPH_WIDTH * static_cast<double>(std::string(words).size());
}

// The curves, then the categories of the strip.
std::string legend(const Picture& p) {
    std::string s;
    double x = PLOT_LEFT;
    for (const Curve& c : curves_of(p)) {
        s += line(x, LEGEND_Y, x + SWATCH_WIDTH, LEGEND_Y, c.colour,
                  {{"stroke-width", fixed(SWATCH_STROKE, 0)}});
        s += text(x + SWATCH_WIDTH + TICK_LABEL_GAP, LEGEND_Y + TEXT_MIDDLE, c.name);
        // Swatch, words and two gaps: "clean speech" has 12 characters, so the next entry starts
        // 24 + 84 + 40 = 148 units further right.
        x += SWATCH_WIDTH + text_width(c.name) + 2 * LEGEND_GAP;
    }
    x = PLOT_LEFT;
    const double row = LEGEND_Y + LEGEND_ROW;
    const char* heading = "frame category:";
    s += text(x, row + TEXT_MIDDLE, heading);
    x += text_width(heading) + LEGEND_GAP / 2;
    for (const Category& c : CATEGORY_COLOURS) {
        s += element("rect", {{"x", num(x)},
                              {"y", num(row - BOX_HEIGHT / 2)},
                              {"width", num(BOX_WIDTH)},
                              {"height", num(BOX_HEIGHT)},
                              {"fill", c.colour}});
        s += text(x + BOX_WIDTH + TICK_LABEL_GAP, row + TEXT_MIDDLE, c.name);
        x += BOX_WIDTH + text_width(c.name) + 1.5 * LEGEND_GAP;
    }
    if (p.columns_only) {
        s += text(PLOT_RIGHT, row + TEXT_MIDDLE,
                  std::to_string(p.frames / p.columns) +
                      "+ frames per pixel: each curve's peaks and floors",
                  {{"text-anchor", "end"}, {"fill", NOTE_COLOUR}});
    }
    return s;
}

}  // namespace

std::string svg_picture(const Analysis& a) {
    // Asks for statistics, not for success: a run that failed after its levels were computed still
    // gets a picture.
    if (!a.outcome.has_statistics()) return "";
    const Measurement& m = a.outcome.measurement;
    const std::size_t frames = m.speech_levels.size();
    // One column per unit of plot width; curve_points relies on this for its x positions.
    const auto columns = static_cast<std::size_t>(PLOT_RIGHT - PLOT_LEFT);
    const Picture p{a, m, frames, columns, static_cast<double>(frames) * FRAME_SECONDS,
                    aggregated(frames, columns)};
    // Grid and ticks come first so that the data covers them, then the strip, the curves, and the
    // marker lines above the curves. The frame follows, so that its border is not overdrawn by
    // grid or curves.
    return opening() + titles(p) + level_axis() + time_axis(p) +
           category_strip(m.categories, columns) + curves(p) + markers(p) + plot_frame() +
           legend(p) + "</svg>\n";
}

}  // namespace nsm::analyze
