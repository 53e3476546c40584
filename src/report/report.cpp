/*
 * Renders one Analysis as aligned plain text or as a JSON object. The text report joins the
 * strings of its section functions and passes the whole through one terminal filter; the JSON
 * report fills nested JsonObjects from the same Measurement. Two questions to the outcome steer
 * both forms: has_statistics() decides whether the measured tables appear at all, and ok() whether
 * values that rest on the noise statistics are shown. The category and band tables feed both
 * forms, so a row added there reaches the text and the JSON together.
 */
#include "report/report.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "report/conversion.h"
#include "report/numbers.h"
#include "report/version.h"
#include "report/delays.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int LEVEL_DECIMALS = 2;
constexpr int FACTOR_DECIMALS = 4;
constexpr int SECONDS_DECIMALS = 2;
constexpr int PERCENT_DECIMALS = 1;
constexpr double PERCENT = 100.0;
// Column widths of the text report.
constexpr std::size_t LABEL_WIDTH = 26;
constexpr std::size_t ROLE_WIDTH = 8;
constexpr std::size_t FRAMES_WIDTH = 8;
constexpr std::size_t CATEGORY_COUNT_WIDTH = 7;
constexpr std::size_t BAND_NAME_WIDTH = 5;
constexpr std::size_t BAND_FRAMES_WIDTH = 8;
// The band widths follow the heading text in bands_section: two spaces plus the title, so "input
// dBov" with 10 letters gives 12. Numbers then end under the last letter of their title; a
// reworded heading needs a new width here.
constexpr std::size_t BAND_INPUT_WIDTH = 12;
constexpr std::size_t BAND_OUTPUT_WIDTH = 13;
constexpr std::size_t BAND_INPUT_SNR_WIDTH = 14;
constexpr std::size_t BAND_OUTPUT_SNR_WIDTH = 15;
constexpr std::size_t BAND_IMPROVEMENT_WIDTH = 16;
constexpr std::size_t FIGURE_NAME_WIDTH = 6;
constexpr std::size_t FIGURE_WIDTH = 12;
constexpr const char* NO_VALUE = "-";

// Ties a category's counter to its wording in both reports, so the two cannot drift apart.
struct CategoryName {
    // Doubles as the index into Measurement::category_counts.
    FrameCategory code;
    const char* text;  // for the report
    Key key;           // for JSON
};
// The row order of the text report. A category without a row here would be counted but shown in
// neither report.
constexpr CategoryName CATEGORIES[] = {
    {CAT_SPEECH_HIGH, "speech, high band", Key::speech_high},
    {CAT_SPEECH_MID, "speech, mid band", Key::speech_mid},
    {CAT_SPEECH_LOW, "speech, low band", Key::speech_low},
    {CAT_SPEECH_WEAK, "weak speech", Key::speech_weak},
    {CAT_PAUSE, "speech pause", Key::pause},
    {CAT_NOISE, "noise only", Key::noise_only},
};

// Borrows its statistics by pointer, so a view is valid only while the Measurement it came from
// lives.
struct BandView {
    Key key;
    const BandStats* stats;
    const BandSnr* snr;
};
// Pairs a band's levels, which sit directly in the Measurement, with its SNR values, which sit
// under `snr`. Calling this on a temporary Measurement would leave the pointers dangling.
std::vector<BandView> bands_of(const Measurement& m) {
    return {{Key::high, &m.high, &m.snr.high},
            {Key::mid, &m.mid, &m.snr.mid},
            {Key::low, &m.low, &m.snr.low}};
}

struct FigureView {
    const char* name;
    const Figure* figure;
};
// Points into `m` as bands_of does, under the same lifetime rule. The names are the row labels of
// the Figures section, printed in this order.
std::vector<FigureView> figures_of(const Measurement& m) {
    return {{"TNLR", &m.figures.tnlr},
            {"NPLR", &m.figures.nplr},
            {"SNRI", &m.figures.snri},
            {"DSN", &m.figures.dsn}};
}

// Text already as wide as the column comes back whole: a long value pushes the rest of its row to
// the right but loses no digits. The same holds for rpad, which puts the spaces in front to align
// numbers on the right.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}
std::string rpad(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}
std::string level(double db) { return fixed(db, LEVEL_DECIMALS); }
std::string count(int64_t n) { return std::to_string(n); }
// The conversion to double comes first, so the division keeps the fraction of a second that
// integer arithmetic would drop.
std::string seconds_of(int64_t frames) {
    return fixed(static_cast<double>(frames) * FRAME_SAMPLES / SAMPLE_RATE, SECONDS_DECIMALS) +
           " s";
}

// Values start in one column across the sections: "input delay" has 11 letters and gets 15 spaces
// to reach 26. A label of 26 letters or more would run into its value.
std::string line_of(const std::string& label, const std::string& value) {
    return "  " + pad(label, LABEL_WIDTH) + value + "\n";
}

std::string files_section(const Measurement& m) {
    std::string r = "Files\n";
    // The position in `files` is the file's role, so the index can be cast to FileRole for the
    // name.
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const FileReport& f = m.files[i];
        r += "  " + pad(role_name(static_cast<FileRole>(i)), ROLE_WIDTH) +
             rpad(count(f.frames), FRAMES_WIDTH) + " frames  " + f.name + "\n";
    }
    return r + "  S = " + count(m.speech_frames) + " frames classified (" +
           seconds_of(m.speech_frames) + "), N = " + count(m.frame_count) +
           " frames measured, set by the " + role_name(m.frame_count_set_by) + " file\n";
}

std::string settings_section(const MeasurementOptions& o, const Analysis& a) {
    // An estimated delay is worded from the estimate, with its confidence; a given one is the bare
    // number the measurement used. The choice is made for input and output separately, so one may
    // be given and the other estimated.
    const auto delay = [](int32_t used, bool estimated, const DelayEstimate& e) {
        return estimated ? estimated_delay_text(e) : count(used) + " samples";
    };
    return "\nSettings\n" +
           line_of("input delay", delay(o.input_delay, a.delays_estimated.input, a.delays.input)) +
           line_of("output delay",
                   delay(o.output_delay, a.delays_estimated.output, a.delays.output)) +
           line_of("comfort-noise limit", shortest(o.comfort_noise_max_db) + " dBov") +
           line_of("pause threshold", shortest(o.pause_threshold_db) + " dB");
}

std::string level_section(const Measurement& m) {
    return "\nActive speech level\n" + line_of("ASL", level(m.asl_db) + " dBov") +
           line_of("activity factor", fixed(m.activity_factor, FACTOR_DECIMALS) + " (" +
                                          fixed(m.activity_factor * PERCENT, PERCENT_DECIMALS) +
                                          " %)");
}

// "high (ASL - 1)": each class's distance below the ASL, from the rule itself.
std::string below_asl(const char* name, double below_db) {
    return std::string(name) + " (ASL - " + shortest(below_db) + ")";
}

// The rule's constants only word the labels. The levels are the thresholds stored in the
// measurement, not recomputed here.
std::string thresholds_section(const ClassThresholds& t) {
    return "\nClass thresholds\n" +
           line_of(below_asl("high", HIGH_BELOW_ASL_DB), level(t.high_db) + " dBov") +
           line_of(below_asl("mid", MID_BELOW_ASL_DB), level(t.mid_db) + " dBov") +
           line_of(below_asl("low", LOW_BELOW_ASL_DB), level(t.low_db) + " dBov") +
           line_of("weak (ASL + pause thr.)", level(t.weak_db) + " dBov");
}

std::string categories_section(const Measurement& m) {
    std::string r = "\nFrame categories (of the N frames measured)\n";
    for (const CategoryName& c : CATEGORIES) {
        r += line_of(c.text, rpad(count(m.category_counts[static_cast<std::size_t>(c.code)]),
                                  CATEGORY_COUNT_WIDTH));
    }
    return r;
}

// Also serves a run that has statistics but did not end well: frame counts and levels are still
// printed, and the heading says why the SNR columns hold dashes.
std::string bands_section(const RunOutcome& outcome) {
    const Measurement& m = outcome.measurement;
    std::string r = "\nSpeech bands";
    if (!outcome.ok()) r += " (no SNR without noise statistics)";
    r +=
        "\n  band   frames  input dBov  output dBov  input SNR dB  output SNR dB  improvement dB\n";
    for (const BandView& b : bands_of(m)) {
        const bool empty = b.stats->count == 0;
        // A dash replaces a number that has nothing behind it: in an empty band for all five
        // values, and without noise statistics for the three SNR ones. A failed run with 12 frames
        // in a band thus shows 12, two levels and three dashes.
        const auto cell = [&](double v, std::size_t width, bool needs_noise) {
            if (empty || (needs_noise && !outcome.ok())) return rpad(NO_VALUE, width);
            return rpad(level(v), width);
        };
        r += "  " + pad(std::string(key_name(b.key)), BAND_NAME_WIDTH) +
             rpad(count(b.stats->count), BAND_FRAMES_WIDTH) +
             cell(b.stats->mean_input_db, BAND_INPUT_WIDTH, false) +
             cell(b.stats->mean_output_db, BAND_OUTPUT_WIDTH, false) +
             cell(b.snr->input_snr_db, BAND_INPUT_SNR_WIDTH, true) +
             cell(b.snr->output_snr_db, BAND_OUTPUT_SNR_WIDTH, true) +
             cell(b.snr->improvement_db, BAND_IMPROVEMENT_WIDTH, true) + "\n";
    }
    return r;
}

// The pause counts are printed even when the run is not ok, since they help to explain a lack of
// noise frames. Levels and ratios follow only for an ok run.
std::string noise_section(const RunOutcome& outcome) {
    const Measurement& m = outcome.measurement;
    std::string r = "\nNoise\n";
    r += line_of("pause frames used", count(m.noise.pause_count) + " (of " +
                                          count(m.noise.pause_frames_all) + " pause frames; " +
                                          count(m.noise.pause_frames_quiet) +
                                          " at or below the comfort-noise limit)");
    if (outcome.ok()) {
        r += line_of("input noise level", level(m.noise.noise_input_db) + " dBov");
        r += line_of("output noise level", level(m.noise.noise_output_db) + " dBov");
        // Taken from the same Figure text as the Figures section, as is TNLR below, so the two
        // places show identical digits.
        r += line_of("NPLR", m.figures.nplr.text + " dB");
        r += line_of("frames used for TNLR", count(m.noise.tnlr_count));
        r += line_of("TNLR", m.figures.tnlr.text + " dB");
    }
    return r;
}

std::string figures_section(const Analysis& a) {
    std::string r = "\nFigures\n";
    // The error takes the place of the four rows, so the section is present in either case.
    if (!a.outcome.ok()) return r + "  none: " + a.error + "\n";
    // ns_measure's own texts, so the digits are the published ones.
    for (const FigureView& f : figures_of(a.outcome.measurement)) {
        r += "  " + pad(f.name, FIGURE_NAME_WIDTH) + rpad(f.figure->text, FIGURE_WIDTH) + " dB\n";
    }
    return r;
}

std::string warnings_section(const std::vector<std::string>& warnings) {
    // Without warnings the heading disappears too.
    if (warnings.empty()) return "";
    std::string r = "\nWarnings\n";
    for (const std::string& w : warnings) r += "  warning: " + w + "\n";
    return r;
}


// Keyed by role name rather than listed, so a reader looks a file up by its role and not by
// position.
JsonObject files_json(const Measurement& m) {
    JsonObject j;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const FileReport& f = m.files[i];
        JsonObject file;
        add_name(&file, Key::name, f.name);
        file.add(Key::bytes, integer_value(f.facts.size))
            .add(Key::frames, integer_value(f.frames));
        j.add_json(role_name(static_cast<FileRole>(i)), file.text());
    }
    return j;
}

// The statistics that exist once the run reached the noise-frame check.
void add_statistics_json(const RunOutcome& outcome, JsonObject* j) {
    const Measurement& m = outcome.measurement;
    for (const Key key : {Key::speech_frames, Key::frame_count, Key::frame_count_set_by,
                          Key::asl_db, Key::activity_factor}) {
        j->add(key, measurement_value(outcome, key));
    }
    JsonObject thresholds;
    thresholds.add(Key::high_db, number_value(m.thresholds.high_db))
        .add(Key::mid_db, number_value(m.thresholds.mid_db))
        .add(Key::low_db, number_value(m.thresholds.low_db))
        .add(Key::weak_db, number_value(m.thresholds.weak_db));
    j->add(Key::thresholds, thresholds);

    JsonObject categories;
    for (const CategoryName& c : CATEGORIES) {
        categories.add(c.key, integer_value(m.category_counts[static_cast<std::size_t>(c.code)]));
    }
    j->add(Key::categories, categories);

    // Without noise statistics the three SNR keys stay in the band object with an empty Value, so
    // a band has the same keys in either case.
    const auto snr = [&](double v) { return outcome.ok() ? number_value(v) : Value{}; };
    JsonObject bands;
    for (const BandView& b : bands_of(m)) {
        JsonObject band;
        band.add(Key::frames, integer_value(b.stats->count))
            .add(Key::mean_input_db, number_value(b.stats->mean_input_db))
            .add(Key::mean_output_db, number_value(b.stats->mean_output_db))
            .add(Key::input_snr_db, snr(b.snr->input_snr_db))
            .add(Key::output_snr_db, snr(b.snr->output_snr_db))
            .add(Key::improvement_db, snr(b.snr->improvement_db));
        bands.add(b.key, band);
    }
    j->add(Key::bands, bands);

    JsonObject noise;
    noise.add(Key::pause_frames, integer_value(m.noise.pause_count))
        .add(Key::pause_frames_all, integer_value(m.noise.pause_frames_all))
        .add(Key::pause_frames_at_or_below_limit, integer_value(m.noise.pause_frames_quiet));
    // Unlike the SNR values of the bands, these keys are left out altogether when the run is not
    // ok; a reader of the JSON has to test for them.
    if (outcome.ok()) {
        noise.add(Key::input_noise_db, number_value(m.noise.noise_input_db))
            .add(Key::output_noise_db, number_value(m.noise.noise_output_db))
            .add(Key::tnlr_frames, integer_value(m.noise.tnlr_count));
    }
    j->add(Key::noise, noise);
}

}  // namespace

// The delays are plain numbers here, whether given or estimated; the "delays" object of
// json_report tells where they came from.
JsonObject settings_json(const MeasurementOptions& o) {
    JsonObject j;
    j.add(Key::input_delay, integer_value(o.input_delay))
        .add(Key::output_delay, integer_value(o.output_delay))
        .add(Key::comfort_noise_max_db, number_value(o.comfort_noise_max_db))
        .add(Key::pause_threshold_db, number_value(o.pause_threshold_db));
    return j;
}

// Empty when the run stopped before it had statistics. Settings and warnings are then dropped as
// well, so the caller has to report the error by itself.
std::string text_report(const Analysis& a) {
    const RunOutcome& outcome = a.outcome;
    if (!outcome.has_statistics()) return "";
    const Measurement& m = outcome.measurement;
    // Names and warnings quote file names: no control character reaches the terminal.
    return terminal_text(files_section(m) + conversion_section(a) + settings_section(m.options, a) +
                         level_section(m) + thresholds_section(m.thresholds) +
                         categories_section(m) + bands_section(outcome) + noise_section(outcome) +
                         figures_section(a) + warnings_section(a.warnings));
}

// Unlike text_report, gives an object for a run without statistics too, with the settings, status,
// error and warnings in it.
std::string json_report(const Analysis& a) {
    const RunOutcome& outcome = a.outcome;
    const Measurement& m = outcome.measurement;
    JsonObject j;
    // `files` is indexed by role: 1 and 2 are the input and output recordings, whose names
    // delays_json expects. Delays that were not checked become a bare JSON null, which is why
    // add_json is used.
    j.add(Key::version, text_value(version_number()))
        .add(Key::build, text_value(build_description()))
        .add(Key::settings, settings_json(m.options))
        .add_json(key_name(Key::delays),
                  a.delays_checked ? delays_json(a.delays, a.delays_estimated, m.options,
                                                 m.files[1].name, m.files[2].name, a.wording)
                                   : std::string("null"))
        .add(Key::files, files_json(m));
    // The key is absent when conversion was not asked for.
    if (a.convert) j.add(Key::conversion, conversion_json(a));
    j
        .add(Key::status, measurement_value(outcome, Key::status))
        .add(Key::error, a.error.empty() ? Value{} : text_value(a.error));
    // Added whatever the outcome; measurement_value is handed the outcome along with the key, so
    // no test is needed here.
    for (const Key key : {Key::tnlr_db, Key::nplr_db, Key::snri_db, Key::dsn_db, Key::report_line}) {
        j.add(key, measurement_value(outcome, key));
    }
    // Guards the tables just as text_report does; without statistics their keys are missing rather
    // than filled with zeros that could pass for results.
    if (outcome.has_statistics()) add_statistics_json(outcome, &j);
    j.add(Key::warnings, texts_value(a.warnings));
    return j.text() + "\n";
}

}  // namespace nsm::analyze
