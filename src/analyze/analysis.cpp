/*
 * Runs the measurement of one test and turns its outcome into facts, counts, figures and plain
 * sentences for the rest of the tool. The entry point calls the library once, and everything after
 * that works on the one Analysis it fills step by step. The order of those steps matters: the file
 * facts and pause-frame counts have to be in place before the failure text and the warnings are
 * worded, since both read them. A failed measurement still yields a full Analysis, with an error
 * text in place of the figures.
 */
#include "analyze/analysis.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

// What the library found out about file r of the run, in this tool's terms.
FileFacts file_facts(const std::string& name, const RunOutcome& outcome, int r) {
    // The facts are read from the finished outcome, so the measurement must have run before this
    // is called; r is the file's role number and must fit the name passed with it.
    const SignalFileFacts& read = outcome.measurement.files[r];
    FileFacts facts;
    facts.name = name;
    facts.size = read.size;
    // The mark counts wherever it stands in the name, folders included, not only at the end.
    const bool wav_named = name.find(WAV_NAME_MARK) != std::string::npos;
    // A .wav-named file's layout is known once its header was walked (a
    // RIFF/WAVE layout) or found missing (the fixed 44 bytes); a read error
    // inside the header leaves it unknown.
    facts.layout_known = read.size >= 0 && (!wav_named || read.layout.riff_wave ||
                                            read.layout.header_bytes == WAV_HEADER_BYTES);
    // Zero stands for an unknown length here, so a reader of sample_bytes has to look at
    // layout_known first. A negative length is passed on as it is; plain_failure relies on that.
    facts.sample_bytes = facts.layout_known ? read.byte_length : 0;
    if (wav_named) {
        if (read.layout.riff_wave) {
            // The outcome carries a single failure, so it is matched by name to put the blame on
            // the right file. This comes before the layout_known case, which would otherwise
            // report a foreign format as a missing header. When no case fits, header keeps its
            // default.
            facts.header = WavHeader::matches;
        } else if (outcome.failure.kind == FailureKind::bad_wav_format &&
                   outcome.failure.file_name == name) {
            facts.header = WavHeader::other_format;
        } else if (facts.layout_known) {
            facts.header = WavHeader::not_riff;
        }
    }
    return facts;
}

// Which of the three files a failure names: the first whose name it is.
int role_of(const Analysis& a, const std::string& name) {
    // If one path was given for two roles, the earlier role wins. The result -1 tells the caller
    // to word its message without a role.
    for (int r = 0; r < FILE_ROLES; ++r) {
        if (a.files[static_cast<std::size_t>(r)].name == name) return r;
    }
    return -1;
}

// Why a file could not be opened: the errno of the library's open, or,
// when it opened but had no size, what kind of file it is. Only stat is
// asked (no second open), so a pipe cannot block here.
std::string open_problem(const Failure& f) {
    if (f.error_number != 0) return plain_reason(f.error_number);
    struct stat info {};
    // The file may have changed since the library tried it, so a stat that fails now gives its own
    // reason.
    if (::stat(f.file_name.c_str(), &info) != 0) return plain_reason(errno);
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    // Block devices are let through with regular files, so they end at the last message about the
    // size.
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return "it is not a regular file";
    return "its size cannot be taken";
}

// What would give more usable pause frames.
std::string pause_hint(const Analysis& a) {
    const MeasurementOptions& o = a.outcome.measurement.options;
    std::string hint;
    // Lowering the limit only helps if it shut some pause frames out; with none at or below it,
    // the first half of the hint is left out.
    if (a.pause_frames_quiet > 0) {
        hint += "a lower --comfort-noise would use the " + std::to_string(a.pause_frames_quiet) +
                " pause frames at or below " + fixed(o.comfort_noise_max_db, 1) + " dBov; ";
    }
    return hint + "--pause-threshold (now " + fixed(o.pause_threshold_db, 1) +
           " dB, at most -25) changes which quiet frames count as speech, and so which gaps "
           "are pauses";
}

// Turns the failure into one sentence without a line end. Success gives an empty string, which is
// how the error field shows that the run went well.
std::string plain_failure(const Analysis& a) {
    const Failure& f = a.outcome.failure;
    const int role = role_of(a, f.file_name);
    const std::string file =
        role >= 0
            ? std::string("the ") + role_name(static_cast<FileRole>(role)) + " file " + f.file_name
            : "file " + f.file_name;
    switch (f.kind) {
        case FailureKind::none:
            return "";
        case FailureKind::open_failed:
            return "cannot open " + file + ": " + open_problem(f);
        case FailureKind::alloc_failed:
            // One failure kind covers three cases, told apart in this order: no file name means
            // the memory was wanted for the frames, a negative sample length means the header and
            // delay take up more than the file holds, and what is left is a real shortage while
            // reading.
            if (f.file_name.empty()) return "out of memory while classifying the frames";
            if (role >= 0 && a.files[static_cast<std::size_t>(role)].sample_bytes < 0) {
                return file + " is shorter than its header and delay (" +
                       std::to_string(a.files[static_cast<std::size_t>(role)].size) + " bytes)";
            }
            return "out of memory while reading " + file;
        case FailureKind::bad_wav_format:
            return file + " is not a 16-bit mono 8000 Hz PCM WAV file: its header declares "
                          "another format";
        case FailureKind::read_failed:
            // Without an error number the read itself did not fail; the data just ended early.
            if (f.error_number != 0) return "cannot read " + file + ": " + plain_reason(f.error_number);
            return "cannot read " + file +
                   " to its end: it holds fewer bytes than its size promised";
        case FailureKind::not_enough_noise_frames:
            return "not enough noise: " + std::to_string(a.outcome.measurement.noise.pause_count) +
                   " usable speech-pause frames, 10 needed (" + std::to_string(a.pause_frames_all) +
                   " pause frames, " + std::to_string(a.pause_frames_quiet) +
                   " of them at or below the comfort-noise limit of " +
                   fixed(a.outcome.measurement.options.comfort_noise_max_db, 1) + " dBov)";
        default: {
            // A failure this tool has no words of its own for: the library's
            // line, without its prefix and line end.
            std::string line = failure_line(f);
            const std::string prefix = "ERROR: ";
            // Searching backwards from position 0 can match only at the very start, so this is a
            // plain prefix test. As an example, "ERROR: no luck!" followed by a line end becomes
            // "no luck".
            if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '!')) line.pop_back();
            return line.empty() ? "the measurement failed" : line;
        }
    }
}

void add_warnings(Analysis* a) {
    const Measurement& m = a->outcome.measurement;
    // The level is compared exactly because NO_SPEECH_DB is a fixed marker value, not a computed
    // level. The check on speech_frames keeps a run that got no frames from being reported as
    // silent speech.
    if (m.speech_frames > 0 && m.asl_db == NO_SPEECH_DB) {
        a->warnings.push_back("no speech found in the clean speech " + a->files[0].name +
                              ": its ASL is -100 dB, and every frame counts as loud speech");
    }
    // The frame count is looked at only when statistics exist; after another kind of failure a low
    // count would say nothing about the recordings.
    if (a->outcome.failure.kind == FailureKind::not_enough_noise_frames ||
        (a->has_statistics && m.noise.pause_count < MIN_PAUSE_FRAMES)) {
        a->warnings.push_back("only " + std::to_string(m.noise.pause_count) +
                              " usable speech-pause frames (10 needed): " + pause_hint(*a));
    }
    int64_t shortest_bytes = 0;
    int64_t longest_bytes = 0;
    bool known = true;
    for (std::size_t r = 0; r < a->files.size(); ++r) {
        const FileFacts& f = a->files[r];
        if (!f.layout_known) known = false;
        // The first file sets both bounds, so the starting zeros do not take part in the
        // comparison.
        if (r == 0 || f.sample_bytes < shortest_bytes) shortest_bytes = f.sample_bytes;
        if (r == 0 || f.sample_bytes > longest_bytes) longest_bytes = f.sample_bytes;
        const std::string file =
            std::string("the ") + role_name(static_cast<FileRole>(r)) + " file " + f.name;
        if (f.header == WavHeader::not_riff) {
            a->warnings.push_back(file +
                                  " is named .wav but has no RIFF/WAVE header; its "
                                  "first 44 bytes were skipped all the same");
        }
    }
    // One unknown layout turns the comparison off, because its length of 0 would look like a large
    // difference. A difference of exactly LENGTH_WARNING_BYTES gives no warning.
    if (known && longest_bytes - shortest_bytes > LENGTH_WARNING_BYTES) {
        std::string lengths;
        for (std::size_t r = 0; r < a->files.size(); ++r) {
            lengths += std::string(r == 0 ? "" : ", ") + role_name(static_cast<FileRole>(r)) + " " +
                       fixed(static_cast<double>(a->files[r].sample_bytes) / BYTES_PER_SECOND, 2) +
                       " s";
        }
        a->warnings.push_back("the files' lengths differ by more than a second (" + lengths +
                              ", after header and delay); only the first " +
                              std::to_string(m.frame_count) + " frames are measured");
    }
    // One negative value of the two is enough, and both are printed so the reader can see which it
    // was.
    if (a->outcome.ok() && (m.noise.nplr_db < 0.0 || m.noise.tnlr_db < 0.0)) {
        a->warnings.push_back("the output is louder than the input in the noise frames (NPLR " +
                              fixed(m.noise.nplr_db, 2) + " dB, TNLR " + fixed(m.noise.tnlr_db, 2) +
                              " dB)");
    }
}

}  // namespace

const char* role_name(FileRole role) {
    switch (role) {
        case FileRole::speech:
            return "speech";
        case FileRole::input:
            return "input";
        case FileRole::output:
            return "output";
    }
    // Reached only by a value outside the three enumerators.
    return "speech";
}

Figures figures_of(const ResultMeasures& result) {
    Figures f;
    f.line = format_report(result);
    // The line is kept without its line end so that it can be placed inside other output.
    if (!f.line.empty() && f.line.back() == '\n') f.line.pop_back();
    // Read the four fields back from ns_measure's own line, so that every
    // output of this tool carries exactly the published figures.
    double* fields[] = {&f.tnlr_db, &f.nplr_db, &f.snri_db, &f.dsn_db};
    // The pointer walks through the buffer of f.line, so the line must not change during the loop.
    // The order of the field pointers has to follow the order of the values in the report.
    const char* p = f.line.c_str();
    for (double* field : fields) {
        char* end = nullptr;
        *field = std::strtod(p, &end);
        // strtod stops at the first character that is not part of the number; stepping over the
        // comma puts the pointer on the next value. For "1.5,2.5" it reads 1.5, stops at the
        // comma, then reads 2.5.
        p = end;
        if (*p == ',') ++p;
    }
    return f;
}

Analysis analyze_test(const std::string& speech, const std::string& input,
                      const std::string& output, const MeasurementOptions& options,
                      const MemoryRecordings* memory) {
    Analysis a;
    a.outcome = run_measurement(speech, input, output, options, memory);
    const std::string names[FILE_ROLES] = {speech, input, output};
    for (int r = 0; r < FILE_ROLES; ++r) a.files[static_cast<std::size_t>(r)] = file_facts(names[r], a.outcome, r);
    const Measurement& m = a.outcome.measurement;
    // Too few noise frames is found only after the frames were classified, so the categories can
    // still be counted for that failure.
    a.has_statistics =
        a.outcome.ok() || a.outcome.failure.kind == FailureKind::not_enough_noise_frames;
    if (a.has_statistics) {
        // The smaller of the two counts bounds the loop, so categories is not read past its end if
        // it holds fewer entries than frame_count.
        const int64_t n =
            std::min<int64_t>(m.frame_count, static_cast<int64_t>(m.categories.size()));
        for (int64_t i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const FrameCategory c = m.categories[k];
            if (c >= 0 && c <= MAX_CATEGORY) ++a.category_counts[static_cast<std::size_t>(c)];
            if (c == CAT_PAUSE) {
                ++a.pause_frames_all;
                // A level equal to the limit counts as quiet, and so would one that is not a
                // number, since the test asks for "not greater".
                if (!(m.input_levels[k] > options.comfort_noise_max_db)) ++a.pause_frames_quiet;
            }
        }
    }
    if (a.outcome.ok()) {
        a.has_figures = true;
        a.figures = figures_of(m.result);
    }
    // Both texts use the counts made above, so they have to stay behind the counting loop.
    a.error = plain_failure(a);
    add_warnings(&a);
    return a;
}

}  // namespace nsm::analyze
