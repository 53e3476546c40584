// The one table of names for every quantity the tools write: the CSV
// header and rows, the JSON object and JSON lines of ns_analyze, and the
// Python module all take their names from here, so that a quantity is
// called the same everywhere ("tnlr_db" in every format).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nsmeasure/nsmeasure.h"

namespace nsm {

enum class Key {
    // one test
    speech, input, output,  // file names (also the roles in "files")
    input_delay, output_delay, comfort_noise_max_db, pause_threshold_db,
    tnlr_db, nplr_db, snri_db, dsn_db,  // the figures as published
    report_line,
    asl_db, activity_factor,
    pause_frames,  // pause frames used for the noise statistics
    status, error, warnings,
    // the JSON object of one analysed test
    version, build, settings, files, name, bytes, frames,
    speech_frames, frame_count, frame_count_set_by,
    thresholds, high_db, mid_db, low_db, weak_db,
    categories, speech_high, speech_mid, speech_low, speech_weak, pause, noise_only,
    bands, high, mid, low, mean_input_db, mean_output_db, input_snr_db, output_snr_db,
    improvement_db,
    noise, pause_frames_all, pause_frames_at_or_below_limit, input_noise_db, output_noise_db,
    tnlr_frames,
    // a batch test's conditions, key=value from its manifest line
    tags,
    // how each file was read: as it is, or converted (convert/convert.h)
    format, container, encoding, sample_rate, channels, converted, channel,
    converted_samples, clipped_samples, written, conversion,
    // the delays: which were used, and what the estimator found
    input_delay_source, output_delay_source,  // "given" or "estimated"
    delays, max_delay, speech_compared_s, whole_file,
    used, source, found, estimate, failure, reason, confidence, peak_delay, phat_peak_delay,
    inverted, varies, parts, first_sample, samples,
    // --hash: each recording's SHA-256, "<role>_sha256" in CSV
    sha256,
    search,  // "full", "around_given" or "none" (nsm::DelayMode)
    // the end of a batch's JSON lines: how many rows, how many failed
    batch_ends, rows, failed,
};

[[nodiscard]] std::string_view key_name(Key key);

// The columns of a batch's CSV, and the fields of its JSON lines, in order.
inline constexpr Key BATCH_CSV_COLUMNS[] = {
    Key::speech,  Key::input,  Key::output,       Key::tnlr_db, Key::nplr_db, Key::snri_db,
    Key::dsn_db,  Key::asl_db, Key::pause_frames, Key::status,  Key::error,
    // after the figures' columns, so that those keep their places
    Key::input_delay, Key::output_delay, Key::input_delay_source, Key::output_delay_source,
    Key::warnings,
};
inline constexpr Key BATCH_JSON_FIELDS[] = {
    Key::speech,  Key::input,   Key::output, Key::input_delay,  Key::output_delay,
    Key::input_delay_source, Key::output_delay_source,
    Key::tnlr_db, Key::nplr_db, Key::snri_db, Key::dsn_db,      Key::asl_db,
    Key::pause_frames, Key::status, Key::error, Key::warnings,
};

// A value of one key: nothing (JSON null, an empty CSV field), a whole
// number, a double, a text, a list of texts or a yes/no.
struct Value {
    enum class Type { null, integer, number, text, texts, boolean };
    Type type = Type::null;
    bool yes = false;
    int64_t integer = 0;
    double number = 0.0;
    std::string text;
    std::vector<std::string> texts;
};
[[nodiscard]] Value integer_value(int64_t v);
[[nodiscard]] Value number_value(double v);
[[nodiscard]] Value text_value(std::string v);
[[nodiscard]] Value texts_value(std::vector<std::string> v);
[[nodiscard]] Value boolean_value(bool v);

// The value of a key that the run itself gives (settings, figures, ASL,
// pause frames, status, frame counts); null for a key the run has no value
// for, or has none for yet (a figure of a failed run, the ASL before the
// statistics). File names, errors and warnings are the tools' words.
[[nodiscard]] Value measurement_value(const RunOutcome& outcome, Key key);
// A figure's value as ns_measure prints it ("50.000000", "-0.000087") for
// the CSV, where a figure is text; measurement_value() for other keys.
[[nodiscard]] Value measurement_text(const RunOutcome& outcome, Key key);

// With conversion, each file's row fields: "<role>_<key>" columns after
// the others in CSV, a "conversion" object of the roles in JSON lines.
inline constexpr Key CONVERSION_FIELDS[] = {Key::format, Key::sample_rate, Key::converted,
                                            Key::clipped_samples};
struct FileConversion;
// A file's conversion record as values: the format as libsndfile told it
// (null for a raw file), whether and how it was converted.
[[nodiscard]] Value conversion_value(const FileConversion& file, Key key);
// "input_sample_rate"
[[nodiscard]] std::string role_key_name(FileRole role, Key key);
// True for the name of one of those columns.
[[nodiscard]] bool is_conversion_column(std::string_view name);
// With --hash, "speech_sha256", "input_sha256" and "output_sha256" after
// the conversion columns; true for one of those names.
[[nodiscard]] bool is_hash_column(std::string_view name);

// The CSV header line of `columns`: their names, comma-separated, with a line end.
[[nodiscard]] std::string csv_header(std::span<const Key> columns);

}  // namespace nsm
