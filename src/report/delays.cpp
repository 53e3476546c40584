/*
 * Puts the delay estimator's results into words, as terminal text, JSON and warnings, and runs the
 * estimator for a search on its own. For a measured test, delay_warnings, delay_not_found_words
 * and delays_json set the estimates beside the delays the run used. For a search alone,
 * find_delays estimates on three files and find_delays_report makes an exit status, an error and
 * the output from the result. Both paths share estimate_json and delay_failure_words, so a failure
 * reads the same in each. Delays are counted in samples and may be negative.
 */
#include "report/delays.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "report/conversion.h"
#include "report/numbers.h"
#include "report/version.h"
#include "report/text_format.h"
#include "report/wording.h"
#include "nsmeasure/keys.h"
#include "nsmeasure/measure.h"

namespace nsm::analyze {
namespace {

constexpr int CONFIDENCE_DECIMALS = 2;
constexpr int SECONDS_DECIMALS = 2;
constexpr int MS_DECIMALS = 3;
// At 8000 Hz this is 8, so a delay of 84 samples is shown as 10.500 ms. The 1000.0 keeps the
// division from dropping a fraction at other rates.
constexpr double SAMPLES_PER_MS = SAMPLE_RATE / 1000.0;
constexpr int EXIT_OK = 0;
// Also the status of a search that ran to its end but found no clear delay for one of the two
// files.
constexpr int EXIT_FAILED = 1;

// Takes the singular for 1 and -1 alone, so a delay of 0 reads "0 samples".
std::string samples_text(int32_t delay) {
    return std::to_string(delay) + (delay == 1 || delay == -1 ? " sample" : " samples");
}

std::string confidence_text(double confidence) { return fixed(confidence, CONFIDENCE_DECIMALS); }

// The value starts 28 characters into the line: "delay" takes 7 with its indent and gets 21
// spaces. A label of 26 characters or more gets no padding and would run into its value, so labels
// have to stay shorter.
std::string line_of(const std::string& label, const std::string& value) {
    std::string text = "  " + label;
    constexpr std::size_t WIDTH = 26;
    if (text.size() < WIDTH + 2) text.append(WIDTH + 2 - text.size(), ' ');
    return text + value + "\n";
}

std::string file_problem(SignalStatus status, int role, const std::string& name,
                         int error_number, const Wording& wording) {
    // A role below 0 means that the name matched none of the three recordings, so the file is
    // named without a role.
    const std::string file = role < 0 ? "the file " + name
                                      : recording_words(wording, static_cast<FileRole>(role), name);
    const std::string reason = error_number != 0 ? ": " + plain_reason(error_number) : "";
    switch (status) {
        case SignalStatus::open_failed:
            return "cannot open " + file + reason;
        case SignalStatus::no_size:
            // The error number serves here only to tell a directory from other things that are not
            // regular files; the reason made from it above is not used.
            return "cannot open " + file + ": " +
                   (error_number == EISDIR ? "it is a directory" : "it is not a regular file");
        case SignalStatus::too_short:
            return file + " is shorter than its header";
        case SignalStatus::read_failed:
            return "cannot read " + file + " to its end" + reason;
        case SignalStatus::bad_wav_format:
            return file + " is not a 16-bit mono 8000 Hz PCM WAV file: its header declares "
                          "another format";
        case SignalStatus::alloc_failed:
            return "out of memory while estimating the delays";
        // Not a problem, so it has no words of its own. If it is passed all the same, the general
        // sentence after the switch answers.
        case SignalStatus::ok:
            break;
    }
    return "cannot read " + file;
}

// The first match wins: if input and output are the same path, a failure in either is reported as
// role 1, the input. With no match the result is -1, which file_problem understands.
int role_of_name(const std::string& name, const std::string names[3]) {
    for (int i = 0; i < 3; ++i) {
        if (names[i] == name) return i;
    }
    return -1;
}

// "the delay of FILE varies: parts of it give 0 to 80 samples (...)", with
// the whole file's estimate where it lies apart from them and the parts
// that gave no clear delay.
std::string varies_text(const std::string& file, const DelayEstimate& e) {
    std::string text = "the delay of " + file + " varies: ";
    // The smallest and largest part delay are read only if at least one part was found, since
    // without one there is no range to give.
    const bool any_found = std::any_of(e.parts.begin(), e.parts.end(),
                                       [](const DelayPart& p) { return p.found; });
    if (any_found) {
        text += "parts of it give " +
                (e.part_delay_min == e.part_delay_max
                     ? samples_text(e.part_delay_min)
                     : std::to_string(e.part_delay_min) + " to " + samples_text(e.part_delay_max));
        // The whole file's delay is named only where it lies outside the parts' range by more than
        // MAX_PART_SPREAD. With parts from 0 to 80 samples, a whole-file delay of 40 agrees with
        // them and is left out.
        if (e.found() && (e.delay < e.part_delay_min - MAX_PART_SPREAD ||
                          e.delay > e.part_delay_max + MAX_PART_SPREAD)) {
            text += ", the whole file " + samples_text(e.delay);
        }
    }
    if (e.parts_not_found > 0) {
        // The joining words are needed only if a range of found delays stands before this part of
        // the sentence.
        text += std::string(any_found ? ", and " : "") + std::to_string(e.parts_not_found) +
                " of its " + std::to_string(e.parts.size()) + " parts no clear delay";
    }
    return text + " (clock drift or a jump); no one delay aligns the whole file";
}

// Keeps the parts in file order, with a gap shown in its place: "12, not found, 14" for three
// parts of which the second gave no delay.
std::string parts_text(const DelayEstimate& e) {
    std::string text;
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i > 0) text += ", ";
        text += e.parts[i].found ? std::to_string(e.parts[i].delay) : "not found";
    }
    return text;
}

// One recording's block in the text report: a heading with role and name, then the lines that make
// sense for how far its search got.
std::string estimate_text(const char* role, const std::string& name, const DelayEstimate& e,
                          int32_t max_delay, const Wording& wording) {
    constexpr std::size_t ROLE_WIDTH = 10;
    std::string r = role;
    r.resize(ROLE_WIDTH, ' ');
    r += name + "\n";
    if (e.found()) {
        r += line_of("delay", samples_text(e.delay) + " (" +
                                  fixed(e.delay / SAMPLES_PER_MS, MS_DECIMALS) + " ms)");
    } else {
        r += line_of("delay", "not found: " + delay_failure_words(e, max_delay, wording));
    }
    // For these three outcomes there is a correlation peak, and so a confidence to show.
    // estimate_json tests the same three for its correlated flag, so a new failure of this kind
    // has to be added in both places.
    if (e.failure == DelayFailure::none || e.failure == DelayFailure::no_clear_peak ||
        e.failure == DelayFailure::peak_at_edge) {
        r += line_of("confidence", confidence_text(e.confidence) + " (at least " +
                                       fixed(MIN_PEAK_RATIO, 1) + " needed)");
    }
    // Polarity belongs to the delay that was found; without one there is nothing to call normal or
    // inverted.
    if (e.found()) r += line_of("polarity", e.inverted ? "inverted" : "normal");
    if (!e.parts.empty()) {
        r += line_of("parts", parts_text(e) + (e.varies ? " (the delay varies)" : ""));
    }
    return r;
}

}  // namespace

std::string estimate_json(const std::string& name, const DelayEstimate& e, int32_t max_delay,
                          const Wording& wording) {
    const bool correlated = e.failure == DelayFailure::none ||
                            e.failure == DelayFailure::no_clear_peak ||
                            e.failure == DelayFailure::peak_at_edge;
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // Gives the value, or an empty Value if the flag is false. The arguments are worked out before
    // the call whatever the flag says, so delay_failure_key and delay_failure_words also run for a
    // delay that was found and have to accept DelayFailure::none.
    const auto when = [](bool has, Value v) { return has ? v : Value{}; };
    const bool skipped = e.how == DelayMode::skip;
    JsonObject j;
    j.add(Key::name, text_value(name));
    j.add(Key::search, text_value(delay_mode_key(e.how)));
    // Nothing was searched, so the object ends after the name and the search mode. Readers of the
    // JSON have to look at the mode before they expect the other members.
    if (skipped) return j.text();
    j.add_json(key_name(Key::found), flag(e.found()));
    j.add(Key::estimate, when(e.found(), integer_value(e.delay)));
    j.add(Key::failure, when(!e.found(), text_value(delay_failure_key(e.failure))));
    j.add(Key::reason, when(!e.found(), text_value(delay_failure_words(e, max_delay, wording))));
    j.add(Key::confidence, when(correlated, number_value(e.confidence)));
    // The peak is given even if it was rejected: an unclear peak at 700 samples leaves the
    // estimate empty but peak_delay at 700, so a reader can see what the search came up with.
    j.add(Key::peak_delay, when(correlated, integer_value(e.delay)));
    j.add(Key::phat_peak_delay, when(correlated, integer_value(e.phat_delay)));
    j.add_json(key_name(Key::inverted), flag(e.found() && e.inverted));
    j.add_json(key_name(Key::varies), flag(e.varies));
    // The array is put together as text, because add_json takes finished JSON. A file without
    // parts gives "[]", and a part without a delay keeps its position and length but has an empty
    // estimate.
    std::string parts = "[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        const DelayPart& p = e.parts[i];
        JsonObject part;
        part.add(Key::first_sample, integer_value(p.first_sample))
            .add(Key::samples, integer_value(p.samples))
            .add_json(key_name(Key::found), flag(p.found))
            .add(Key::estimate, when(p.found, integer_value(p.delay)));
        if (i > 0) parts += ',';
        parts += part.text();
    }
    j.add_json(key_name(Key::parts), parts + "]");
    return j.text();
}

std::string delays_json(const DelayEstimates& d, const AutoDelays& estimated,
                        const MeasurementOptions& used, const std::string& input_name,
                        const std::string& output_name, const Wording& wording) {
    // If a recording could not be read there are no estimates to show, so the whole object gives
    // way to a JSON null.
    if (d.file_status != SignalStatus::ok) return "null";
    JsonObject j;
    j.add(Key::max_delay, integer_value(d.max_delay))
        .add(Key::speech_compared_s,
             number_value(static_cast<double>(d.samples_compared) / SAMPLE_RATE))
        .add_json(key_name(Key::whole_file), d.whole_file ? "true" : "false");
    // Lets input and output run through the same loop. Names and estimates are references to the
    // arguments, which is enough because the table does not outlive the call.
    const struct {
        Key role;
        const std::string& name;
        const DelayEstimate& estimate;
        bool estimated;
        int32_t used;
    } sides[] = {{Key::input, input_name, d.input, estimated.input, used.input_delay},
                 {Key::output, output_name, d.output, estimated.output, used.output_delay}};
    for (const auto& s : sides) {
        // The estimate's members after the delay used and where it came from.
        const std::string estimate = estimate_json(s.name, s.estimate, d.max_delay, wording);
        JsonObject side;
        // If the delay was to be estimated and was not found, the number in the options is not one
        // the run was measured on, so the member is left empty. A given delay is shown whatever
        // the estimator found.
        side.add(Key::used, s.estimated && !s.estimate.found() ? Value{} : integer_value(s.used))
            .add(Key::source, text_value(s.estimated ? "estimated" : "given"));
        const std::string head = side.text();
        // Joins two objects into one by dropping the closing brace of the first and the opening
        // brace of the second: {"used":12} and {"name":"a"} become {"used":12,"name":"a"}. Neither
        // may be empty, or a stray comma would be left; both have members that are added without a
        // condition.
        j.add_json(key_name(s.role),
                   head.substr(0, head.size() - 1) + "," + estimate.substr(1));
    }
    return j.text();
}

// Does not test found(), so it is meant for estimates already known to have a delay; for others
// the number would be the rejected peak.
std::string estimated_delay_text(const DelayEstimate& e) {
    return samples_text(e.delay) + ", estimated (confidence " + confidence_text(e.confidence) + ")";
}

std::string delay_not_found_words(const Failure& failure, const DelayEstimates& estimates,
                                  const Wording& wording) {
    // An unset role compares unequal to the input, so such a failure is worded as the output's.
    const bool input = failure.file_role == FileRole::input;
    const DelayEstimate& e = input ? estimates.input : estimates.output;
    return "cannot estimate the delay of " +
           recording_words(wording, input ? FileRole::input : FileRole::output,
                           failure.file_name) +
           ": " + delay_failure_words(e, estimates.max_delay, wording) + "; give the delay with " +
           setting_name(wording, input ? Setting::input_delay : Setting::output_delay) +
           " to measure";
}

std::string delay_failure_words(const DelayEstimate& e, int32_t max_delay,
                                const Wording& wording) {
    std::string words = delay_failure_text(e.failure);
    switch (e.failure) {
        case DelayFailure::no_clear_peak:
            // An unclear peak has one of two explanations. If the plain and the PHAT-weighted
            // correlation peak too far apart, both positions are shown, even where the confidence
            // is low as well; otherwise the confidence is set against the ratio it has to reach.
            if (std::abs(e.delay - e.phat_delay) > MAX_WEIGHTING_DISAGREEMENT) {
                words += " (the plain correlation peaks at " + std::to_string(e.delay) +
                         " samples, the PHAT-weighted one at " + std::to_string(e.phat_delay) + ")";
            } else {
                words += " (confidence " + confidence_text(e.confidence) + ", at least " +
                         fixed(MIN_PEAK_RATIO, 1) + " needed)";
            }
            break;
        case DelayFailure::peak_at_edge:
            // A peak at the end of the range may be the flank of a larger one outside it, which is
            // why a wider range is suggested. The range is symmetric: a max_delay of 800 reads
            // "-800 to 800".
            words += " (a peak at " + std::to_string(e.delay) + " samples, the range is -" +
                     std::to_string(max_delay) + " to " + std::to_string(max_delay) +
                     "; a larger " + setting_name(wording, Setting::max_delay) + " may find it)";
            break;
        // The other failures are complete in the table's own words. DelayFailure::none also passes
        // through here when estimate_json asks before it knows whether the words are needed.
        default:
            break;
    }
    return words;
}

DelayOptions delay_search(const DelayRequest& request, const MeasurementOptions& given) {
    // Fills the same delay fields of Settings as analyze_test does and leaves it to
    // delay_search_of to decide which delays are searched, checked or skipped, so that rule stays
    // in one place. The estimator's workspace is not set here.
    Settings settings;
    settings.measurement = given;
    settings.automatic = request.automatic;
    settings.search.max_delay = request.max_delay;
    settings.check_delays = request.check;
    return delay_search_of(settings);
}

std::vector<std::string> delay_warnings(const DelayEstimates& estimates,
                                        const std::string& input_name,
                                        const std::string& output_name,
                                        const MeasurementOptions& used,
                                        const AutoDelays& estimated,
                                        const Wording& wording) {
    struct Side {
        FileRole role;
        const std::string& name;
        const DelayEstimate& estimate;
        int32_t used;
        bool automatic;
    };
    // Input comes before output, which also sets the order of the warnings below.
    const Side sides[] = {
        {FileRole::input, input_name, estimates.input, used.input_delay, estimated.input},
        {FileRole::output, output_name, estimates.output, used.output_delay, estimated.output},
    };
    std::vector<std::string> warnings;
    const bool input_skipped = estimates.input.how == DelayMode::skip;
    const bool output_skipped = estimates.output.how == DelayMode::skip;
    // Said once for the pair: if both checks were skipped, one sentence covers them instead of two
    // that differ in a word.
    if (input_skipped || output_skipped) {
        warnings.push_back(std::string(input_skipped && output_skipped ? "the delays given were"
                                       : input_skipped                 ? "the input delay given was"
                                                                       : "the output delay given was") +
                           " not checked against the clean speech (" +
                           setting_off(wording, Setting::delay_check) + ")");
    }
    for (const Side& s : sides) {
        const DelayEstimate& e = s.estimate;
        // A skipped side has no estimate, so none of the warnings below can be judged for it.
        if (e.how == DelayMode::skip) continue;
        const std::string file = recording_words(wording, s.role, s.name);
        // A delay taken from the estimate cannot disagree with it, so only given delays are
        // compared. The warning shows both numbers and the confidence, so the user can judge which
        // to believe.
        if (!s.automatic && delay_contradicts(e, s.used)) {
            warnings.push_back(std::string("the ") + role_name(s.role) + " delay given is " +
                               samples_text(s.used) + ", but " + file + " is estimated at " +
                               samples_text(e.delay) + " (confidence " +
                               confidence_text(e.confidence) +
                               "): the figures may be wrong; " +
                               setting_on(wording, Setting::auto_delays) +
                               " measures with the estimate");
        }
        if (e.varies) warnings.push_back(varies_text(file, e));
        // The flag counts only together with a delay that was found, as in estimate_json.
        if (e.found() && e.inverted) {
            warnings.push_back(file + " is inverted: its polarity is reversed against the clean speech");
        }
    }
    return warnings;
}

FindDelaysResult find_delays(const std::string& speech, const std::string& input,
                             const std::string& output, int32_t max_delay, bool json,
                             const ConversionOptions& conversion) {
    // Only the range is set; the search modes keep their defaults. If the conversion refused a
    // file, refusal holds the reason and its words are passed on. If not, conversion_error gives
    // an empty string and the report words the file status itself.
    DelayOptions options;
    options.max_delay = max_delay;
    ConvertedOutcome refusal;
    const DelayEstimates estimates =
        estimate_converted_delays(speech, input, output, options, conversion, {}, &refusal);
    return find_delays_report(estimates, speech, input, output, json,
                              conversion_error(refusal, conversion));
}

FindDelaysResult find_delays_report(const DelayEstimates& d, const std::string& speech,
                                    const std::string& input, const std::string& output,
                                    bool json, const std::string& file_error,
                                    const Wording& wording) {
    const std::string names[3] = {speech, input, output};
    FindDelaysResult result;
    // Both delays are needed for a successful status. If one is found and the other is not, the
    // status is a failure, yet the report still shows both blocks.
    const bool both = d.input.found() && d.output.found();
    result.status = both ? EXIT_OK : EXIT_FAILED;
    if (d.file_status != SignalStatus::ok) {
        // Words from the conversion come first, as they can say why a file was refused. Without
        // them the status is worded here, with the role looked up from the file's name.
        result.error = !file_error.empty() ? file_error
                                           : file_problem(d.file_status,
                                                          role_of_name(d.file_name, names),
                                                          d.file_name, d.file_error_number,
                                                          wording);
    }
    // Nothing given to check: only the varies and inverted warnings.
    const std::vector<std::string> warnings =
        delay_warnings(d, input, output, MeasurementOptions{}, AutoDelays{true, true}, wording);
    // Two decimals of a second: at 8000 Hz, 100000 compared samples are shown as "12.50 s".
    const std::string compared = fixed(static_cast<double>(d.samples_compared) / SAMPLE_RATE,
                                       SECONDS_DECIMALS) + " s";
    // In JSON the error is a member of the object, so out is filled on failure too. The compared
    // length and the two estimates are then left out, while version, range, status and warnings
    // stay.
    if (json) {
        JsonObject j;
        j.add(Key::version, text_value(version_number()));
        j.add(Key::build, text_value(build_description()));
        j.add(Key::speech, text_value(speech));
        j.add(Key::max_delay, integer_value(d.max_delay));
        if (result.error.empty()) {
            j.add(Key::speech_compared_s,
                  number_value(static_cast<double>(d.samples_compared) / SAMPLE_RATE));
            j.add_json(key_name(Key::whole_file), d.whole_file ? "true" : "false");
            j.add_json(key_name(Key::input),
                       estimate_json(input, d.input, d.max_delay, wording));
            j.add_json(key_name(Key::output),
                       estimate_json(output, d.output, d.max_delay, wording));
        }
        j.add(Key::status, text_value(both ? "ok" : "error"));
        j.add(Key::error, result.error.empty() ? Value{} : text_value(result.error));
        j.add(Key::warnings, texts_value(warnings));
        const std::string text = j.text() + "\n";
        result.out = text;
        return result;
    }
    // The text form has no report for a file that failed: out stays empty, and error and status
    // carry the result.
    if (!result.error.empty()) return result;
    std::string r = "Delays against the clean speech " + speech + "\n";
    r += line_of("search range", std::string("-") + std::to_string(d.max_delay) + " to " +
                                     std::to_string(d.max_delay) + " samples");
    r += line_of("speech compared", compared + (d.whole_file ? " (the whole file)"
                                                             : " (the windows with the most speech)"));
    r += '\n';
    r += estimate_text("input", input, d.input, d.max_delay, wording);
    r += '\n';
    r += estimate_text("output", output, d.output, d.max_delay, wording);
    if (!warnings.empty()) {
        r += "\nWarnings\n";
        for (const std::string& w : warnings) r += "  warning: " + w + "\n";
    }
    result.out = terminal_text(r);  // names are the user's bytes
    return result;
}

}  // namespace nsm::analyze
