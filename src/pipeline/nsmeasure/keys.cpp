/*
 * Gives quantities their names and turns the results of a run, or of one file's conversion, into
 * typed values for CSV or JSON. Names come from one constant table indexed by the number of the
 * Key, and a compile-time check holds the table to the enum's order. The value functions choose a
 * field by key and wrap it with the small makers below, or return a default Value, which means
 * null, when the run or file has nothing for that key. Column names and the CSV header are built
 * from the same table, so a renamed key changes in all of them together.
 */
#include "nsmeasure/keys.h"

#include <utility>

#include "convert/convert.h"

namespace nsm {
namespace {

// `key` is there for the order check; lookup goes by position alone. Names need not be unique:
// noise_only and noise both read "noise", so a name cannot always be turned back into its Key.
struct KeyName {
    Key key;
    std::string_view name;
};

// In the order of Key, checked below.
constexpr KeyName KEY_NAMES[] = {
    {Key::speech, ROLE_NAMES[0]},
    {Key::input, ROLE_NAMES[1]},
    {Key::output, ROLE_NAMES[2]},
    {Key::input_delay, "input_delay"},
    {Key::output_delay, "output_delay"},
    {Key::comfort_noise_max_db, "comfort_noise_max_db"},
    {Key::pause_threshold_db, "pause_threshold_db"},
    {Key::tnlr_db, "tnlr_db"},
    {Key::nplr_db, "nplr_db"},
    {Key::snri_db, "snri_db"},
    {Key::dsn_db, "dsn_db"},
    {Key::report_line, "report_line"},
    {Key::asl_db, "asl_db"},
    {Key::activity_factor, "activity_factor"},
    {Key::pause_frames, "pause_frames"},
    {Key::status, "status"},
    {Key::error, "error"},
    {Key::warnings, "warnings"},
    {Key::version, "version"},
    {Key::build, "build"},
    {Key::settings, "settings"},
    {Key::files, "files"},
    {Key::name, "name"},
    {Key::bytes, "bytes"},
    {Key::frames, "frames"},
    {Key::speech_frames, "speech_frames"},
    {Key::frame_count, "frame_count"},
    {Key::frame_count_set_by, "frame_count_set_by"},
    {Key::thresholds, "thresholds"},
    {Key::high_db, "high_db"},
    {Key::mid_db, "mid_db"},
    {Key::low_db, "low_db"},
    {Key::weak_db, "weak_db"},
    {Key::categories, "categories"},
    {Key::speech_high, "speech_high"},
    {Key::speech_mid, "speech_mid"},
    {Key::speech_low, "speech_low"},
    {Key::speech_weak, "speech_weak"},
    {Key::pause, "pause"},
    {Key::noise_only, "noise"},
    {Key::bands, "bands"},
    {Key::high, "high"},
    {Key::mid, "mid"},
    {Key::low, "low"},
    {Key::mean_input_db, "mean_input_db"},
    {Key::mean_output_db, "mean_output_db"},
    {Key::input_snr_db, "input_snr_db"},
    {Key::output_snr_db, "output_snr_db"},
    {Key::improvement_db, "improvement_db"},
    {Key::noise, "noise"},
    {Key::pause_frames_all, "pause_frames_all"},
    {Key::pause_frames_at_or_below_limit, "pause_frames_at_or_below_limit"},
    {Key::input_noise_db, "input_noise_db"},
    {Key::output_noise_db, "output_noise_db"},
    {Key::tnlr_frames, "tnlr_frames"},
    {Key::tags, "tags"},
    {Key::format, "format"},
    {Key::container, "container"},
    {Key::encoding, "encoding"},
    {Key::sample_rate, "sample_rate"},
    {Key::channels, "channels"},
    {Key::converted, "converted"},
    {Key::channel, "channel"},
    {Key::converted_samples, "converted_samples"},
    {Key::clipped_samples, "clipped_samples"},
    {Key::written, "written"},
    {Key::conversion, "conversion"},
    {Key::input_delay_source, "input_delay_source"},
    {Key::output_delay_source, "output_delay_source"},
    {Key::delays, "delays"},
    {Key::max_delay, "max_delay"},
    {Key::speech_compared_s, "speech_compared_s"},
    {Key::whole_file, "whole_file"},
    {Key::used, "used"},
    {Key::source, "source"},
    {Key::found, "found"},
    {Key::estimate, "estimate"},
    {Key::failure, "failure"},
    {Key::reason, "reason"},
    {Key::confidence, "confidence"},
    {Key::peak_delay, "peak_delay"},
    {Key::phat_peak_delay, "phat_peak_delay"},
    {Key::inverted, "inverted"},
    {Key::varies, "varies"},
    {Key::parts, "parts"},
    {Key::first_sample, "first_sample"},
    {Key::samples, "samples"},
    {Key::sha256, "sha256"},
    {Key::search, "search"},
    {Key::batch_ends, "batch_ends"},
    {Key::rows, "rows"},
    {Key::failed, "failed"},
};

// Compares each row's Key with its index. If a row in the middle is left out, the next one holds a
// Key one higher than its place and the check fails. Key::failed has to stay the last enumerator,
// or the final comparison must name the new last one.
constexpr bool in_key_order() {
    for (std::size_t i = 0; i < std::size(KEY_NAMES); ++i) {
        if (static_cast<std::size_t>(KEY_NAMES[i].key) != i) return false;
    }
    // The loop alone would accept a table cut short at the end, since the rows that remain still
    // sit at their own index.
    return static_cast<std::size_t>(Key::failed) + 1 == std::size(KEY_NAMES);  // the last key
}
static_assert(in_key_order(), "KEY_NAMES must list every Key in its order");

// Null for a failed run, so that a number left in the figure is not taken for a result.
Value figure_value(const RunOutcome& outcome, const Figure& figure) {
    return outcome.ok() ? number_value(figure.printed) : Value{};
}

}  // namespace

// Indexes without a bounds check, so `key` must be a real enumerator. The view points at constant
// data and stays valid after the call.
std::string_view key_name(Key key) { return KEY_NAMES[static_cast<std::size_t>(key)].name; }

// Like the other makers, sets the type and the one member that belongs to it; the rest keep their
// defaults. Readers must look at `type` first, because a null Value also holds integer 0.
Value integer_value(int64_t v) {
    Value value;
    value.type = Value::Type::integer;
    value.integer = v;
    return value;
}

// Nothing is rounded or checked: a NaN or an infinity passes through as a number.
Value number_value(double v) {
    Value value;
    value.type = Value::Type::number;
    value.number = v;
    return value;
}

Value text_value(std::string v) {
    Value value;
    value.type = Value::Type::text;
    value.text = std::move(v);
    return value;
}

// An empty list stays a list of type texts and does not become null.
Value texts_value(std::vector<std::string> v) {
    Value value;
    value.type = Value::Type::texts;
    value.texts = std::move(v);
    return value;
}

Value boolean_value(bool v) {
    Value value;
    value.type = Value::Type::boolean;
    value.yes = v;
    return value;
}

// Two separate conditions decide what is null: the format keys need a known format, the conversion
// counts need a converted file. A file read as it is, with no known format, gives null for
// sample_rate, false for converted and null, not 0, for clipped_samples.
Value conversion_value(const FileConversion& file, Key key) {
    const AudioFormat& f = file.check.format;
    // Filled fields alone do not make a format known: convert_samples in measure.cpp writes some
    // of them even for samples it refuses, and sets has_format only on success.
    const bool known = file.check.has_format;
    switch (key) {
        case Key::format:
            return known ? text_value(describe_audio_format(f)) : Value{};
        case Key::container:
            return known ? text_value(f.container) : Value{};
        case Key::encoding:
            return known ? text_value(f.encoding) : Value{};
        case Key::sample_rate:
            return known ? integer_value(f.sample_rate) : Value{};
        case Key::channels:
            return known ? integer_value(f.channels) : Value{};
        case Key::converted:
            return boolean_value(file.converted);
        case Key::channel:
            return file.converted ? integer_value(file.facts.channel) : Value{};
        case Key::converted_samples:
            return file.converted ? integer_value(file.facts.samples) : Value{};
        case Key::clipped_samples:
            return file.converted ? integer_value(file.facts.clipped) : Value{};
        case Key::written:
            return file.written.empty() ? Value{} : text_value(file.written);
        default:
            return Value{};
    }
}

std::string role_key_name(FileRole role, Key key) {
    return std::string(role_name(role)) + "_" + std::string(key_name(key));
}

// Rebuilds the 3 x 4 names of roles and CONVERSION_FIELDS and compares whole names, so a field
// added to that list is recognised here too. "input_channels" is not, although conversion_value()
// has a value for channels.
bool is_conversion_column(std::string_view name) {
    for (int r = 0; r < FILE_ROLES; ++r) {
        for (const Key key : CONVERSION_FIELDS) {
            if (name == role_key_name(static_cast<FileRole>(r), key)) return true;
        }
    }
    return false;
}

bool is_hash_column(std::string_view name) {
    for (int r = 0; r < FILE_ROLES; ++r) {
        if (name == role_key_name(static_cast<FileRole>(r), Key::sha256)) return true;
    }
    return false;
}

// Values come in three stages: settings and status are given for any run, counts and levels once
// there are statistics, figures and the report line only when the run is ok. A run with statistics
// that still failed gives asl_db but null for tnlr_db. Keys such as speech or error end in the
// default, and the caller has to supply them.
Value measurement_value(const RunOutcome& outcome, Key key) {
    const Measurement& m = outcome.measurement;
    const Figures& f = m.figures;
    const bool statistics = outcome.has_statistics();
    switch (key) {
        case Key::input_delay:
            return integer_value(m.options.input_delay);
        case Key::output_delay:
            return integer_value(m.options.output_delay);
        case Key::comfort_noise_max_db:
            return number_value(m.options.comfort_noise_max_db);
        case Key::pause_threshold_db:
            return number_value(m.options.pause_threshold_db);
        case Key::tnlr_db:
            return figure_value(outcome, f.tnlr);
        case Key::nplr_db:
            return figure_value(outcome, f.nplr);
        case Key::snri_db:
            return figure_value(outcome, f.snri);
        case Key::dsn_db:
            return figure_value(outcome, f.dsn);
        case Key::report_line: {
            if (!outcome.ok()) return Value{};
            std::string line = f.report_line;
            // Removes one line end at most, so the line can stand as a field's value. The test for
            // empty comes first because back() on an empty string is undefined.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            return text_value(line);
        }
        case Key::asl_db:
            return statistics ? number_value(m.asl_db) : Value{};
        case Key::activity_factor:
            return statistics ? number_value(m.activity_factor) : Value{};
        case Key::pause_frames:
            return statistics ? integer_value(m.noise.pause_count) : Value{};
        case Key::status:
            return text_value(outcome.ok() ? "ok" : "error");
        case Key::speech_frames:
            return statistics ? integer_value(m.speech_frames) : Value{};
        case Key::frame_count:
            return statistics ? integer_value(m.frame_count) : Value{};
        case Key::frame_count_set_by:
            return statistics ? text_value(role_name(m.frame_count_set_by)) : Value{};
        default:
            return Value{};
    }
}

Value measurement_text(const RunOutcome& outcome, Key key) {
    Value value = measurement_value(outcome, key);
    // Must come before the switch: the figures of a failed run are null here and return at once,
    // so their text is never read. Whole numbers such as pause_frames leave here too.
    if (value.type != Value::Type::number) return value;
    const Figures& f = outcome.measurement.figures;
    switch (key) {
        case Key::tnlr_db: return text_value(f.tnlr.text);
        case Key::nplr_db: return text_value(f.nplr.text);
        case Key::snri_db: return text_value(f.snri.text);
        case Key::dsn_db: return text_value(f.dsn.text);
        // Numbers without a printed text, such as asl_db, stay numbers.
        default: return value;
    }
}

// Two columns, speech and input, give "speech,input" and a line end; no columns give the line end
// alone. Names are joined without quoting, so a name in KEY_NAMES must hold no comma, quote or
// line end. Names made by role_key_name() are not Keys and cannot be written from here.
std::string csv_header(std::span<const Key> columns) {
    std::string header;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) header += ',';
        header += key_name(columns[i]);
    }
    return header + "\n";
}

}  // namespace nsm
