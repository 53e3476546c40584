/*
 * Formats one finished Analysis as an aligned text report or as a JSON object on one line, without
 * measuring anything itself. Three conditions decide what appears: has_statistics for levels,
 * categories and bands, outcome.ok() for what depends on noise, and has_figures for the final
 * figures. Without statistics the text report is empty, while the JSON object is still written,
 * with null values or missing keys. The text report cuts its figures from the finished result
 * line, while JSON takes them from the numbers.
 */
#include "analyze/report.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "analyze/options.h"
#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int LEVEL_DECIMALS = 2;
constexpr int FACTOR_DECIMALS = 4;
constexpr double PERCENT = 100.0;

// Ties a frame category to its two names. The table order is the print order in both reports, and
// `code` is the index into category_counts, so a category without an entry here would not be
// reported.
struct CategoryName {
    FrameCategory code;
    const char* text;  // for the report
    const char* key;   // for JSON
};
constexpr CategoryName CATEGORIES[] = {
    {CAT_SPEECH_HIGH, "speech, high band", "speech_high"},
    {CAT_SPEECH_MID, "speech, mid band", "speech_mid"},
    {CAT_SPEECH_LOW, "speech, low band", "speech_low"},
    {CAT_SPEECH_WEAK, "weak speech", "speech_weak"},
    {CAT_PAUSE, "speech pause", "pause"},
    {CAT_NOISE, "noise only", "noise"},
};

struct BandView {
    const char* name;
    const BandStats* stats;
    const BandSnr* snr;
};

std::string pad(std::string text, std::size_t width) {
    // Text already wider than the column is kept whole and pushes the rest of the line to the
    // right. The test also keeps the unsigned subtraction from wrapping.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}
// Puts the spaces in front, so numbers line up at their right end.
std::string rpad(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}
std::string level(double db) { return fixed(db, LEVEL_DECIMALS); }
std::string count(int64_t n) { return std::to_string(n); }
std::string seconds_of(int64_t frames) {
    // The cast comes first, so the whole calculation is in floating point and fractions of a
    // second survive.
    return fixed(static_cast<double>(frames) * FRAME_SAMPLES / SAMPLE_RATE, 2) + " s";
}

// The four figures as ns_measure's line writes them.
std::vector<std::string> line_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // "1, 2" gives "1" from position 0 and then, starting at 3, the rest "2". With <= an empty
    // rest still counts as a field: an empty line gives one empty field, and "1, " gives "1" and
    // an empty one.
    while (start <= line.size()) {
        const std::size_t comma = line.find(", ", start);
        if (comma == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 2;
    }
    return fields;
}

int64_t frames_of_file(const FileFacts& f) {
    // A negative size stands for no usable sample count and is reported as 0 frames.
    return f.sample_bytes < 0 ? 0 : frame_count_of(f.sample_bytes);
}

std::string line_of(const char* label, const std::string& value) {
    return "  " + pad(label, 26) + value + "\n";
}

}  // namespace

std::string text_report(const Analysis& a) {
    // An empty string tells the caller there is no report; run_single then prints the warnings on
    // stderr instead.
    if (!a.has_statistics) return "";
    const Measurement& m = a.outcome.measurement;
    const MeasurementOptions& o = m.options;
    std::string r;
    r += "Files\n";
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const FileFacts& f = a.files[i];
        // The position in `files` is the role, so the array must stay in FileRole order.
        r += "  " + pad(role_name(static_cast<FileRole>(i)), 8) +
             rpad(count(frames_of_file(f)), 8) + " frames  " + f.name + "\n";
    }
    r += "  S = " + count(m.speech_frames) + " frames classified (" + seconds_of(m.speech_frames) +
         "), N = " + count(m.frame_count) + " frames measured, set by the " +
         role_name(m.frame_count_set_by) + " file\n";
    r += "\nSettings\n";
    r += line_of("input delay", count(o.input_delay) + " samples");
    r += line_of("output delay", count(o.output_delay) + " samples");
    r += line_of("comfort-noise limit", shortest(o.comfort_noise_max_db) + " dBov");
    r += line_of("pause threshold", shortest(o.pause_threshold_db) + " dB");

    r += "\nActive speech level\n";
    r += line_of("ASL", level(m.asl_db) + " dBov");
    r += line_of("activity factor", fixed(m.activity_factor, FACTOR_DECIMALS) + " (" +
                                        fixed(m.activity_factor * PERCENT, 1) + " %)");
    r += "\nClass thresholds\n";
    r += line_of("high (ASL - 1)", level(m.thresholds.high_db) + " dBov");
    r += line_of("mid (ASL - 10)", level(m.thresholds.mid_db) + " dBov");
    r += line_of("low (ASL - 16)", level(m.thresholds.low_db) + " dBov");
    r += line_of("weak (ASL + pause thr.)", level(m.thresholds.weak_db) + " dBov");

    r += "\nFrame categories (of the N frames measured)\n";
    for (const CategoryName& c : CATEGORIES) {
        r += line_of(c.text, rpad(count(a.category_counts[static_cast<std::size_t>(c.code)]), 7));
    }

    r += "\nSpeech bands";
    // Statistics can exist although the noise part failed. The band levels are still worth showing
    // then, and only the SNR columns go blank.
    if (!a.outcome.ok()) r += " (no SNR without noise statistics)";
    r +=
        "\n  band   frames  input dBov  output dBov  input SNR dB  output SNR dB  improvement dB\n";
    // The views point into the Analysis, so nothing is copied and they are valid only while it
    // lives.
    const BandView bands[] = {
        {"high", &m.high, &m.high_snr}, {"mid", &m.mid, &m.mid_snr}, {"low", &m.low, &m.low_snr}};
    for (const BandView& b : bands) {
        const bool empty = b.stats->count == 0;
        const auto cell = [&](double v, std::size_t width, bool needs_noise) {
            // A band with no frames has no mean, so all five of its cells show "-". With frames
            // but no noise result, the two levels are printed and the three SNR cells show "-".
            if (empty || (needs_noise && !a.outcome.ok())) return rpad("-", width);
            return rpad(level(v), width);
        };
        r += "  " + pad(b.name, 5) + rpad(count(b.stats->count), 8) +
             cell(b.stats->mean_input_db, 12, false) + cell(b.stats->mean_output_db, 13, false) +
             cell(b.snr->input_snr_db, 14, true) + cell(b.snr->output_snr_db, 15, true) +
             cell(b.snr->improvement_db, 16, true) + "\n";
    }

    r += "\nNoise\n";
    // Gives three counts, so a reader can see how many pause frames there were, how many were
    // quiet enough to fall under the limit, and how many were used.
    r += line_of("pause frames used", count(m.noise.pause_count) + " (of " +
                                          count(a.pause_frames_all) + " pause frames; " +
                                          count(a.pause_frames_quiet) +
                                          " at or below the comfort-noise limit)");
    if (a.outcome.ok()) {
        // The line must hold at least two fields here: TNLR first and NPLR second, the order of
        // the names in the Figures section.
        const std::vector<std::string> figures = line_fields(a.figures.line);
        r += line_of("input noise level", level(m.noise.noise_input_db) + " dBov");
        r += line_of("output noise level", level(m.noise.noise_output_db) + " dBov");
        r += line_of("NPLR", figures[1] + " dB");
        r += line_of("frames used for TNLR", count(m.noise.tnlr_count));
        r += line_of("TNLR", figures[0] + " dB");
    }

    r += "\nFigures\n";
    if (a.has_figures) {
        // Cut from ns_measure's own line, so the digits are the published ones.
        const std::vector<std::string> figures = line_fields(a.figures.line);
        const char* names[] = {"TNLR", "NPLR", "SNRI", "DSN"};
        // Stops at the shorter of the two lists, so a line with fewer or more than four fields
        // reads past neither.
        for (std::size_t k = 0; k < figures.size() && k < std::size(names); ++k) {
            r += "  " + pad(names[k], 6) + rpad(figures[k], 12) + " dB\n";
        }
    } else {
        r += "  none: " + a.error + "\n";
    }
    if (!a.warnings.empty()) {
        r += "\nWarnings\n";
        for (const std::string& w : a.warnings) r += "  warning: " + w + "\n";
    }
    return r;
}

// Builds the object by hand, so the commas matter: fixed keys carry a leading comma, and loops
// leave it out for their first entry.
std::string json_report(const Analysis& a) {
    const Measurement& m = a.outcome.measurement;
    const MeasurementOptions& o = m.options;
    const auto num = [](double v) { return json_number(v); };
    // Without figures the keys stay in the object with null, so a reader finds them in every
    // report.
    const auto figure = [&](double v) { return a.has_figures ? num(v) : std::string("null"); };
    std::string j = "{";
    j += "\"version\":" + json_string(version_number());
    j += ",\"build\":" + json_string(build_description());
    j += ",\"settings\":{\"input_delay\":" + count(o.input_delay) +
         ",\"output_delay\":" + count(o.output_delay) +
         ",\"comfort_noise_max_db\":" + num(o.comfort_noise_max_db) +
         ",\"pause_threshold_db\":" + num(o.pause_threshold_db) + "}";
    j += ",\"files\":{";
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const FileFacts& f = a.files[i];
        j += std::string(i == 0 ? "" : ",") + json_string(role_name(static_cast<FileRole>(i))) +
             ":{\"name\":" + json_string(f.name) + lossless_json_field("name", f.name) + ",\"bytes\":" + count(f.size) +
             ",\"frames\":" + count(frames_of_file(f)) + "}";
    }
    j += "}";
    j += std::string(",\"status\":") + (a.outcome.ok() ? "\"ok\"" : "\"error\"");
    j += ",\"error\":" + (a.error.empty() ? std::string("null") : json_string(a.error));
    j += ",\"tnlr_db\":" + figure(a.figures.tnlr_db) + ",\"nplr_db\":" + figure(a.figures.nplr_db) +
         ",\"snri_db\":" + figure(a.figures.snri_db) + ",\"dsn_db\":" + figure(a.figures.dsn_db);
    j += ",\"report_line\":" + (a.has_figures ? json_string(a.figures.line) : "null");
    // Unlike the figures, this whole group of keys is absent without statistics, so a reader must
    // test for the keys and not only for null.
    if (a.has_statistics) {
        j += ",\"speech_frames\":" + count(m.speech_frames) +
             ",\"frame_count\":" + count(m.frame_count) +
             ",\"frame_count_set_by\":" + json_string(role_name(m.frame_count_set_by));
        j += ",\"asl_db\":" + num(m.asl_db) + ",\"activity_factor\":" + num(m.activity_factor);
        j += ",\"thresholds\":{\"high_db\":" + num(m.thresholds.high_db) +
             ",\"mid_db\":" + num(m.thresholds.mid_db) + ",\"low_db\":" + num(m.thresholds.low_db) +
             ",\"weak_db\":" + num(m.thresholds.weak_db) + "}";
        j += ",\"categories\":{";
        bool first = true;
        for (const CategoryName& c : CATEGORIES) {
            j += std::string(first ? "" : ",") + json_string(c.key) + ":" +
                 count(a.category_counts[static_cast<std::size_t>(c.code)]);
            first = false;
        }
        j += "}";
        const BandView bands[] = {{"high", &m.high, &m.high_snr},
                                  {"mid", &m.mid, &m.mid_snr},
                                  {"low", &m.low, &m.low_snr}};
        j += ",\"bands\":{";
        // The same flag serves both loops and must be set again, or the first band would start
        // with a comma.
        first = true;
        for (const BandView& b : bands) {
            // Only the SNR values depend on the noise result; the two means are written in any
            // case. An empty band is not singled out as in the text report: "frames":0 is what
            // tells it.
            const auto snr = [&](double v) {
                return a.outcome.ok() ? num(v) : std::string("null");
            };
            j += std::string(first ? "" : ",") + json_string(b.name) +
                 ":{\"frames\":" + count(b.stats->count) +
                 ",\"mean_input_db\":" + num(b.stats->mean_input_db) +
                 ",\"mean_output_db\":" + num(b.stats->mean_output_db) +
                 ",\"input_snr_db\":" + snr(b.snr->input_snr_db) +
                 ",\"output_snr_db\":" + snr(b.snr->output_snr_db) +
                 ",\"improvement_db\":" + snr(b.snr->improvement_db) + "}";
            first = false;
        }
        j += "}";
        j += ",\"noise\":{\"pause_frames\":" + count(m.noise.pause_count) +
             ",\"pause_frames_all\":" + count(a.pause_frames_all) +
             ",\"pause_frames_at_or_below_limit\":" + count(a.pause_frames_quiet);
        // The noise levels and the TNLR count are left out, not null, when the noise part failed;
        // the pause counts before them remain and help to explain why.
        if (a.outcome.ok()) {
            j += ",\"input_noise_db\":" + num(m.noise.noise_input_db) +
                 ",\"output_noise_db\":" + num(m.noise.noise_output_db) +
                 ",\"tnlr_frames\":" + count(m.noise.tnlr_count);
        }
        j += "}";
    }
    j += ",\"warnings\":[";
    for (std::size_t i = 0; i < a.warnings.size(); ++i) {
        j += std::string(i == 0 ? "" : ",") + json_string(a.warnings[i]);
    }
    // The closing line end makes the object one complete JSON line.
    j += "]}\n";
    return j;
}

}  // namespace nsm::analyze
