/*
 * Turns a finished measurement into an Analysis: the run itself, its failure in plain words and a
 * list of warnings. analyze_test measures three files and hands the result to analysis_of, whose
 * overloads each take off one layer: a Measured is split into conversion, run and delays, the
 * delays are set aside, and the innermost overload words the rest before the delay words are added
 * on the way back. analyze_memory leaves out that chain and calls run_measurement directly. The
 * overloads move their arguments along, so text that needs the run's file names is made before the
 * run is moved.
 */
#include "report/analysis.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "report/conversion.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

// "the input file NAME", or "file NAME" for a failure that names no role.
std::string file_words(const Failure& f, const Wording& wording) {
    if (!f.file_role) return "file " + f.file_name;
    return recording_words(wording, *f.file_role, f.file_name);
}

std::string limit_text(double db) { return fixed(db, 1); }

// What would give more usable pause frames.
std::string pause_hint(const Measurement& m, const Wording& wording) {
    // The first half appears only if frames were left out for being too quiet. The advice on the
    // threshold is given in either case, so the hint is never empty.
    std::string hint;
    if (m.noise.pause_frames_quiet > 0) {
        hint += "a lower " + setting_name(wording, Setting::comfort_noise) + " would use the " +
                std::to_string(m.noise.pause_frames_quiet) + " pause frames at or below " +
                limit_text(m.options.comfort_noise_max_db) + " dBov; ";
    }
    return hint + setting_name(wording, Setting::pause_threshold) + " (now " +
           limit_text(m.options.pause_threshold_db) +
           " dB, at most " + shortest(PAUSE_THRESHOLD_LIMIT_DB) +
           ") changes which quiet frames count as speech, and so which gaps are pauses";
}

}  // namespace

std::string plain_failure(const RunOutcome& outcome, const Wording& wording) {
    const Failure& f = outcome.failure;
    const Measurement& m = outcome.measurement;
    const FailureKindText& text = failure_text(f.kind);
    // Some texts need a detail that the failure may lack. An error number of 0 counts as lacking,
    // and so does an unset role; the bare text is then used in place of the full one.
    const bool has_detail = text.needs == FailureDetail::none ||
                            (text.needs == FailureDetail::error_number && f.error_number != 0) ||
                            (text.needs == FailureDetail::file && f.file_role.has_value());
    const std::string_view words = has_detail ? text.plain : text.plain_bare;
    // Each field is filled in only where the words name it: a failure
    // without a file has no size to look up.
    const auto field = [&](std::string_view name) -> std::string {
        if (name == "file") return file_words(f, wording);
        if (name == "reason") return plain_reason(f.error_number);
        // The role is dereferenced without a test, so a text may name this field only where the
        // failure is sure to have a role.
        if (name == "size") {
            return std::to_string(m.files[static_cast<std::size_t>(*f.file_role)].facts.size);
        }
        if (name == "usable") return std::to_string(m.noise.pause_count);
        if (name == "needed") return std::to_string(MIN_PAUSE_FRAMES);
        if (name == "pauses") return std::to_string(m.noise.pause_frames_all);
        if (name == "quiet") return std::to_string(m.noise.pause_frames_quiet);
        if (name == "limit") return limit_text(m.options.comfort_noise_max_db);
        // A name not listed above comes back in its braces, so a misspelt field shows up in the
        // message instead of vanishing.
        return "{" + std::string(name) + "}";
    };
    std::string plain;
    std::size_t at = 0;
    // Copies the text up to a pair of braces, then puts the field's value in their place. For "a
    // {usable} b", open is 2 and close is 9: "a " is copied, field("usable") gives the count, and
    // at becomes 10, from where " b" is copied as the tail. Filled-in values are not scanned
    // again, so a file name that holds braces stays as it is.
    while (at < words.size()) {
        const std::size_t open = words.find('{', at);
        // Handing npos on as close lets the one test below cover both ends of the search: no brace
        // left, and a brace that is never closed. The rest is then copied as plain text.
        const std::size_t close = open == std::string_view::npos ? open : words.find('}', open);
        if (close == std::string_view::npos) {
            plain += words.substr(at);
            break;
        }
        plain += words.substr(at, open - at);
        plain += field(words.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return plain;
}

namespace {

// Each phrase is a predicate without a subject; add_warnings puts the recording's name and a space
// in front of it.
std::string oddity_words(Oddity oddity) {
    switch (oddity) {
        case Oddity::wav_name_without_riff:
            return "is named .wav but has no RIFF/WAVE header; its first " +
                   std::to_string(WAV_HEADER_BYTES) + " bytes were skipped all the same";
        case Oddity::data_size_streaming:
            return "has a data chunk of unknown size (" + std::to_string(WAV_SIZE_UNKNOWN_ZERO) +
                   " or 0xFFFFFFFF, as streaming writers leave it); its samples were read to the "
                   "end of the file";
        case Oddity::data_size_beyond_file:
            return "has a data chunk that claims more bytes than the file holds; its samples "
                   "were read to the end of the file";
        case Oddity::odd_trailing_byte:
            return "holds an odd number of sample bytes; the last byte was not used";
    }
    return "is odd";
}

// Reads the outcome, the wording and the conversions from the Analysis, so these have to be set
// before the call. It appends to the warnings and changes nothing else.
void add_warnings(Analysis* a) {
    const RunOutcome& outcome = a->outcome;
    const Measurement& m = outcome.measurement;
    // Without the frame count, a run that failed before it had speech frames could be taken for
    // one whose speech is silent.
    if (m.speech_frames > 0 && m.asl_db == NO_SPEECH_DB) {
        a->warnings.push_back("no speech found in " +
                              (a->wording.array[0] ? std::string("the clean speech array")
                                                   : "the clean speech " + m.files[0].name) +
                              ": its ASL is " + shortest(NO_SPEECH_DB) +
                              " dB, and every frame counts as loud speech");
    }
    // Too few pause frames may have ended the run, or may show in a run that still has statistics;
    // both get the same hint. A count equal to MIN_PAUSE_FRAMES is enough.
    if (outcome.failure.kind == FailureKind::not_enough_noise_frames ||
        (outcome.has_statistics() && m.noise.pause_count < MIN_PAUSE_FRAMES)) {
        a->warnings.push_back("only " + std::to_string(m.noise.pause_count) +
                              " usable speech-pause frames (" + std::to_string(MIN_PAUSE_FRAMES) +
                              " needed): " + pause_hint(m, a->wording));
    }
    int64_t shortest_bytes = 0;
    int64_t longest_bytes = 0;
    bool known = true;
    for (std::size_t r = 0; r < m.files.size(); ++r) {
        const FileReport& f = m.files[r];
        // A negative size means that the file's size is not known. It counts as 0 bytes here and
        // clears known below, so the 0 never reaches the comparison of lengths.
        const int64_t bytes = f.facts.size < 0 ? 0 : f.facts.byte_length;
        // A file that failed may not have got as far as its layout.
        const bool failed_here = outcome.failure.file_role &&
                                 static_cast<std::size_t>(*outcome.failure.file_role) == r;
        if (f.facts.size < 0 || failed_here) known = false;
        // The first file sets both bounds; compared with the starting zero instead, shortest_bytes
        // would stay at 0.
        if (r == 0 || bytes < shortest_bytes) shortest_bytes = bytes;
        if (r == 0 || bytes > longest_bytes) longest_bytes = bytes;
        for (const Oddity oddity : f.facts.layout.oddities) {
            a->warnings.push_back(recording_words(a->wording, static_cast<FileRole>(r), f.name) +
                                  " " + oddity_words(oddity));
        }
        // A converted file's container, as the reader's own layout would say.
        if (r < a->conversions.size()) {
            for (const Oddity oddity : a->conversions[r].facts.oddities) {
                a->warnings.push_back(std::string("the ") +
                                      role_name(static_cast<FileRole>(r)) + " file " + f.name +
                                      " " + oddity_words(oddity));
            }
        }
    }
    // The difference has to be more than one second of samples. At 8000 Hz and 2 bytes a sample
    // the limit is 16000 bytes: 160000 against 144000 bytes gives no warning, 160000 against
    // 143998 does.
    if (known && longest_bytes - shortest_bytes > LENGTH_WARNING_BYTES) {
        std::string lengths;
        for (std::size_t r = 0; r < m.files.size(); ++r) {
            lengths += std::string(r == 0 ? "" : ", ") + role_name(static_cast<FileRole>(r)) +
                       " " +
                       fixed(static_cast<double>(m.files[r].facts.byte_length) / BYTES_PER_SECOND,
                             2) +
                       " s";
        }
        a->warnings.push_back("the files' lengths differ by more than a second (" + lengths +
                              ", after header and delay); only the first " +
                              std::to_string(m.frame_count) + " frames are measured");
    }
    // Asked of successful runs only, since a failed one may not have got as far as its noise
    // figures. One negative value is enough, and the message shows both.
    if (outcome.ok() && (m.noise.nplr_db < 0.0 || m.noise.tnlr_db < 0.0)) {
        a->warnings.push_back("the output is louder than the input in the noise frames (NPLR " +
                              fixed(m.noise.nplr_db, 2) + " dB, TNLR " + fixed(m.noise.tnlr_db, 2) +
                              " dB)");
    }
}

}  // namespace

Analysis analyze_test(const std::string& speech, const std::string& input,
                      const std::string& output, const MeasurementOptions& options,
                      const ConversionOptions& conversion, int threads,
                      const DelayRequest& delays, DelayWorkspace* workspace) {
    // What is not set here, such as the speech levels, keeps its default from Settings. The
    // workspace is handed on as a pointer, so it has to stay in place until measure() returns.
    Settings settings;
    settings.measurement = options;
    settings.automatic = delays.automatic;
    settings.search.max_delay = delays.max_delay;
    settings.search.workspace = workspace;
    settings.check_delays = delays.check;
    settings.conversion = conversion;
    settings.threads = threads;
    return analysis_of(measure(triplet_of_files(speech, input, output), settings), conversion);
}

Analysis analysis_of(Measured measured, const ConversionOptions& conversion,
                     const Wording& wording) {
    ConvertedOutcome converted;
    converted.files = std::move(measured.conversions);
    converted.problem = measured.conversion_problem;
    converted.problem_file = measured.problem_file;
    converted.detail = std::move(measured.conversion_detail);
    // If the estimator did not run there is nothing to attach, and the shorter overload leaves
    // delays_checked false.
    if (!measured.delays_checked) {
        converted.run = std::move(measured.outcome);
        return analysis_of(std::move(converted), conversion, wording);
    }
    DelayedRun delays;
    delays.estimates = std::move(measured.delays);
    delays.estimated = measured.delays_estimated;
    delays.outcome = std::move(measured.outcome);
    return analysis_of(std::move(converted), conversion, std::move(delays), wording);
}

Analysis analysis_of(ConvertedOutcome converted, const ConversionOptions& conversion,
                     DelayedRun delays, const Wording& wording) {
    // The run comes with the delays here; whatever converted.run held before is replaced.
    converted.run = std::move(delays.outcome);
    Analysis a = analysis_of(std::move(converted), conversion, wording);
    a.delays = std::move(delays.estimates);
    a.delays_estimated = delays.estimated;
    a.delays_checked = true;
    // Replaces the general wording, because the estimates tell why no delay was found. The words
    // are made from a.delays, which therefore has to be filled by now.
    if (a.outcome.failure.kind == FailureKind::delay_not_found) {
        a.error = delay_not_found_words(a.outcome.failure, a.delays, wording);
    }
    if (a.delays.file_status == SignalStatus::ok) {
        const Measurement& m = a.outcome.measurement;
        // These come after the warnings of the run and the conversion. The returned vector lives
        // as long as the loop, so its strings can be moved out.
        for (std::string& w : delay_warnings(a.delays, m.files[1].name, m.files[2].name,
                                             m.options, a.delays_estimated, wording)) {
            a.warnings.push_back(std::move(w));
        }
    }
    return a;
}

Analysis analysis_of(ConvertedOutcome converted, const ConversionOptions& conversion,
                     const Wording& wording) {
    Analysis a;
    a.wording = wording;
    // This text and the conversion warnings take the file names from converted.run, so both are
    // made before the run is moved out below.
    const std::string conversion_problem = conversion_error(converted, conversion, wording);
    std::vector<std::string> conversion_warnings;
    add_conversion_warnings(converted, &conversion_warnings, wording);
    a.outcome = std::move(converted.run);
    a.conversions = converted.files;
    a.convert = conversion.convert;
    // A conversion problem says more than the reader's failure it caused.
    if (converted.problem == ConversionProblem::write_failed && a.outcome.ok()) {
        a.write_error = conversion_problem;
    } else if (!conversion_problem.empty()) {
        a.error = conversion_problem;
    } else {
        a.error = plain_failure(a.outcome, wording);
    }
    add_warnings(&a);
    a.warnings.insert(a.warnings.end(), conversion_warnings.begin(), conversion_warnings.end());
    return a;
}

Analysis analyze_memory(const std::string& speech, const std::string& input,
                        const std::string& output, const MeasurementOptions& options,
                        const MemoryRecordings& memory) {
    // Nothing is converted or estimated on this path: conversions keep their defaults,
    // delays_checked stays false and the words come from the default Wording.
    Analysis a;
    a.outcome = run_measurement(speech, input, output, options, &memory);
    a.error = plain_failure(a.outcome, a.wording);
    add_warnings(&a);
    return a;
}

}  // namespace nsm::analyze
