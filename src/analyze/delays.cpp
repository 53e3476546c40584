/*
 * Turns delay estimates into words: a readable report, a JSON object on one line, and warnings.
 * find_delays runs the estimation once, turns a file failure into a message, and formats the same
 * estimates in one of the two forms. The helpers share no state; they only build strings from the
 * estimates they are given. delay_failure_words and delay_warnings sit outside the anonymous
 * namespace, so other code can word failures and check given delays in the same way.
 */
#include "analyze/delays.h"

#include <cstdlib>

#include "analyze/options.h"
#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int CONFIDENCE_DECIMALS = 2;
constexpr int SECONDS_DECIMALS = 2;
constexpr int MS_DECIMALS = 3;
// Dividing by 1000.0 keeps this a double. At the 8000 Hz named in the format message below it is
// 8, so a delay of 12 samples prints as 1.500 ms, and three decimals hold any multiple of 1/8 ms
// exactly.
constexpr double SAMPLES_PER_MS = SAMPLE_RATE / 1000.0;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

std::string samples_text(int32_t delay) {
    // 1 and -1 take the singular; 0 takes the plural, "0 samples".
    return std::to_string(delay) + (delay == 1 || delay == -1 ? " sample" : " samples");
}

std::string confidence_text(double confidence) { return fixed(confidence, CONFIDENCE_DECIMALS); }

std::string line_of(const std::string& label, const std::string& value) {
    std::string text = "  " + label;
    constexpr std::size_t WIDTH = 26;
    // Values start at column 28: "  delay" is 7 characters long and gets 21 spaces. The test also
    // keeps the unsigned subtraction from wrapping for a label that is too long, which then gets
    // no padding.
    if (text.size() < WIDTH + 2) text.append(WIDTH + 2 - text.size(), ' ');
    return text + value + "\n";
}

std::string file_problem(SignalStatus status, const std::string& role, const std::string& name) {
    const std::string file = "the " + role + " file " + name;
    switch (status) {
        case SignalStatus::open_failed:
        case SignalStatus::no_size:
            return "cannot open " + file;
        case SignalStatus::too_short:
            return file + " is shorter than its header";
        case SignalStatus::read_failed:
            return "cannot read " + file + " to its end";
        case SignalStatus::bad_wav_format:
            return file + " is not a 16-bit mono 8000 Hz PCM WAV file: its header declares "
                          "another format";
        case SignalStatus::alloc_failed:
            return "out of memory while estimating the delays";
        case SignalStatus::ok:
            break;
    }
    // Reached for ok, which leaves the switch by its break, and for a status the switch does not
    // list.
    return "cannot read " + file;
}

std::string role_of_name(const std::string& name, const std::string names[3]) {
    const char* roles[3] = {"speech", "input", "output"};
    for (int i = 0; i < 3; ++i) {
        // The first match wins: if one file is given for two roles, the problem is reported under
        // the earlier one in the order speech, input, output.
        if (names[i] == name) return roles[i];
    }
    return "";
}

std::string parts_text(const DelayEstimate& e) {
    std::string text;
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i > 0) text += ", ";
        // A part without a clear delay keeps its place in the list, as in "120, not found, 121",
        // so positions still match the parts of the file.
        text += e.parts[i].found ? std::to_string(e.parts[i].delay) : "not found";
    }
    return text;
}

std::string estimate_text(const char* role, const std::string& name, const DelayEstimate& e,
                          int32_t max_delay) {
    constexpr std::size_t ROLE_WIDTH = 10;
    std::string r = role;
    // Pads "input" with 5 spaces and "output" with 4, so both names start in the same column.
    // resize would also cut a role longer than 10 characters.
    r.resize(ROLE_WIDTH, ' ');
    r += name + "\n";
    if (e.found()) {
        r += line_of("delay", samples_text(e.delay) + " (" +
                                  fixed(e.delay / SAMPLES_PER_MS, MS_DECIMALS) + " ms)");
    } else {
        r += line_of("delay", "not found: " + delay_failure_words(e, max_delay));
    }
    // The confidence belongs to a correlation peak, so it is shown only for the three outcomes
    // that have one, including the two where the peak was rejected. estimate_json uses the same
    // three; keep both lists alike when adding a DelayFailure.
    if (e.failure == DelayFailure::none || e.failure == DelayFailure::no_clear_peak ||
        e.failure == DelayFailure::peak_at_edge) {
        r += line_of("confidence", confidence_text(e.confidence) + " (at least " +
                                       fixed(MIN_PEAK_RATIO, 1) + " needed)");
    }
    if (e.found()) r += line_of("polarity", e.inverted ? "inverted" : "normal");
    if (!e.parts.empty()) {
        r += line_of("parts", parts_text(e) + (e.varies ? " (the delay varies)" : ""));
    }
    return r;
}

// Separates the accepted delay from the peak that was seen. For a rejected peak at 240 samples the
// object holds "delay":null and "peak_delay":240, so a reader cannot take the rejected value for a
// result. The keys are written in every case, with null where there is no value.
std::string estimate_json(const std::string& name, const DelayEstimate& e, int32_t max_delay) {
    const bool correlated = e.failure == DelayFailure::none ||
                            e.failure == DelayFailure::no_clear_peak ||
                            e.failure == DelayFailure::peak_at_edge;
    std::string j = "{\"name\":" + json_string(name);
    j += std::string(",\"found\":") + (e.found() ? "true" : "false");
    j += ",\"delay\":" + (e.found() ? std::to_string(e.delay) : std::string("null"));
    j += ",\"failure\":" + (e.found() ? std::string("null") : json_string(delay_failure_key(e.failure)));
    j += ",\"reason\":" + (e.found() ? std::string("null") : json_string(delay_failure_words(e, max_delay)));
    j += ",\"confidence\":" + (correlated ? json_number(e.confidence) : std::string("null"));
    j += ",\"peak_delay\":" + (correlated ? std::to_string(e.delay) : std::string("null"));
    j += ",\"phat_peak_delay\":" + (correlated ? std::to_string(e.phat_delay) : std::string("null"));
    // Polarity counts only for an accepted delay; without one this is false, not null.
    j += std::string(",\"inverted\":") + (e.found() && e.inverted ? "true" : "false");
    j += std::string(",\"varies\":") + (e.varies ? "true" : "false");
    j += ",\"parts\":[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        const DelayPart& p = e.parts[i];
        // first_sample and samples place the part in the file, so a reader can see where a varying
        // delay changes.
        j += std::string(i == 0 ? "" : ",") + "{\"first_sample\":" + std::to_string(p.first_sample) +
             ",\"samples\":" + std::to_string(p.samples) +
             ",\"found\":" + (p.found ? "true" : "false") +
             ",\"delay\":" + (p.found ? std::to_string(p.delay) : std::string("null")) + "}";
    }
    return j + "]}";
}

std::string json_texts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += (i == 0 ? "" : ",") + json_string(texts[i]);
    }
    return out + "]";
}

}  // namespace

// Starts with the fixed text for the failure and adds the numbers behind it for the two cases
// where a peak exists. Other failures keep the fixed text alone.
std::string delay_failure_words(const DelayEstimate& e, int32_t max_delay) {
    std::string words = delay_failure_text(e.failure);
    switch (e.failure) {
        case DelayFailure::no_clear_peak:
            // A peak can be unclear for two reasons. Disagreement between the two weightings is
            // tested first, so when the confidence is low as well, only the two peak positions are
            // reported.
            if (std::abs(e.delay - e.phat_delay) > MAX_WEIGHTING_DISAGREEMENT) {
                words += " (the plain correlation peaks at " + std::to_string(e.delay) +
                         " samples, the PHAT-weighted one at " + std::to_string(e.phat_delay) + ")";
            } else {
                words += " (confidence " + confidence_text(e.confidence) + ", at least " +
                         fixed(MIN_PEAK_RATIO, 1) + " needed)";
            }
            break;
        case DelayFailure::peak_at_edge:
            // The range is symmetric: a max_delay of 800 reads "-800 to 800".
            words += " (a peak at " + std::to_string(e.delay) + " samples, the range is -" +
                     std::to_string(max_delay) + " to " + std::to_string(max_delay) +
                     "; a larger --max-delay may find it)";
            break;
        default:
            break;
    }
    return words;
}

// Collects up to three warnings for each side, input before output: a given delay that contradicts
// the estimate, a delay that varies within the file, and reversed polarity. The checks are
// independent, so one file can cause all three.
std::vector<std::string> delay_warnings(const DelayEstimates& estimates,
                                        const std::string& input_name,
                                        const std::string& output_name,
                                        const MeasurementOptions& used,
                                        const DelayRequest& request) {
    struct Side {
        const char* role;
        // The references point at the caller's arguments, so a Side must not outlive this call.
        const std::string& name;
        const DelayEstimate& estimate;
        int32_t used;
        bool automatic;
    };
    const Side sides[] = {
        {"input", input_name, estimates.input, used.input_delay, request.auto_input},
        {"output", output_name, estimates.output, used.output_delay, request.auto_output},
    };
    std::vector<std::string> warnings;
    for (const Side& s : sides) {
        const DelayEstimate& e = s.estimate;
        const std::string file = std::string("the ") + s.role + " file " + s.name;
        // Only a delay given by the user is checked. An automatic one has no given value to
        // contradict, so whatever `used` holds for that side is ignored.
        if (!s.automatic && delay_contradicts(e, s.used)) {
            warnings.push_back(std::string("the ") + s.role + " delay given is " +
                               samples_text(s.used) + ", but " + file + " is estimated at " +
                               samples_text(e.delay) + " (confidence " +
                               confidence_text(e.confidence) +
                               "): the figures may be wrong; --auto-delays measures with the estimate");
        }
        if (e.varies) {
            warnings.push_back("the delay of " + file + " varies: parts of it give " +
                               std::to_string(e.part_delay_min) + " to " +
                               samples_text(e.part_delay_max) +
                               " (clock drift or a jump); no one delay aligns the whole file");
        }
        // The polarity is reported only with an accepted delay, as in estimate_text and
        // estimate_json.
        if (e.found() && e.inverted) {
            warnings.push_back(file + " is inverted: its polarity is reversed against the clean speech");
        }
    }
    return warnings;
}

FindDelaysResult find_delays(const std::string& speech, const std::string& input,
                             const std::string& output, int32_t max_delay, bool json) {
    DelayOptions options;
    options.max_delay = max_delay;
    const DelayEstimates d = estimate_delays(speech, input, output, options);
    const std::string names[3] = {speech, input, output};
    FindDelaysResult result;
    const bool both = d.input.found() && d.output.found();
    // One missing delay is enough to fail: the exit status is 0 only when both the input and the
    // output were found. The JSON "status" follows the same flag.
    result.status = both ? EXIT_OK : EXIT_FAILED;
    if (d.file_status != SignalStatus::ok) {
        result.error = file_problem(d.file_status, role_of_name(d.file_name, names), d.file_name);
    }
    DelayRequest request;
    request.auto_input = true;  // nothing given to check
    request.auto_output = true;
    request.max_delay = max_delay;
    const std::vector<std::string> warnings =
        delay_warnings(d, input, output, MeasurementOptions{}, request);
    const std::string compared = fixed(static_cast<double>(d.samples_compared) / SAMPLE_RATE,
                                       SECONDS_DECIMALS) + " s";
    if (json) {
        std::string j = "{\"version\":" + json_string(version_number());
        j += ",\"build\":" + json_string(build_description());
        j += ",\"speech\":" + json_string(speech);
        // The range comes from the estimates, here and in the text report, not from the argument.
        j += ",\"max_delay\":" + std::to_string(d.max_delay);
        // After a file problem the estimates are left out altogether, while status, error and
        // warnings are still written, so JSON output exists even for a failed run.
        if (result.error.empty()) {
            j += ",\"speech_compared_s\":" + json_number(static_cast<double>(d.samples_compared) / SAMPLE_RATE);
            j += std::string(",\"whole_file\":") + (d.whole_file ? "true" : "false");
            j += ",\"input\":" + estimate_json(input, d.input, d.max_delay);
            j += ",\"output\":" + estimate_json(output, d.output, d.max_delay);
        }
        j += std::string(",\"status\":") + (both ? "\"ok\"" : "\"error\"");
        j += ",\"error\":" + (result.error.empty() ? std::string("null") : json_string(result.error));
        j += ",\"warnings\":" + json_texts(warnings) + "}\n";
        result.out = j;
        return result;
    }
    // In text mode a file problem leaves `out` empty; the caller has only the error and the status
    // to show.
    if (!result.error.empty()) return result;
    std::string r = "Delays against the clean speech " + speech + "\n";
    r += line_of("search range", "-" + std::to_string(d.max_delay) + " to " +
                                     std::to_string(d.max_delay) + " samples");
    r += line_of("speech compared", compared + (d.whole_file ? " (the whole file)"
                                                             : " (the windows with the most speech)"));
    r += "\n" + estimate_text("input", input, d.input, d.max_delay);
    r += "\n" + estimate_text("output", output, d.output, d.max_delay);
    if (!warnings.empty()) {
        r += "\nWarnings\n";
        for (const std::string& w : warnings) r += "  warning: " + w + "\n";
    }
    result.out = r;
    return result;
}

}  // namespace nsm::analyze
