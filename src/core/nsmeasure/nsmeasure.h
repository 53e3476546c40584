// The measurement library: start here.
//
// Three recordings of one noise-suppressor test (the clean speech, the
// suppressor's input and its output: 16-bit mono 8000 Hz PCM, raw or WAV)
// go in; the four figures TNLR, NPLR, SNRI and DSN come out, with
// everything that led to them, or the failure that ended the run. Nothing
// here prints or exits; the tools turn the records into text.
//
//     #include "nsmeasure/nsmeasure.h"
//
//     nsm::MeasurementOptions options;          // the defaults of ns_measure
//     options.output_delay = 40;                // samples
//     const nsm::RunOutcome run =
//         nsm::run_measurement("speech.raw", "input.raw", "output.raw", options);
//     if (!run.ok()) {
//         std::fputs(nsm::failure_line(run.failure).c_str(), stderr);  // ns_measure's line
//     } else {
//         const nsm::Figures& f = run.measurement.figures;
//         std::printf("%s", f.report_line.c_str());  // "29.573303, 16.293541, ..."
//         double snri = f.snri.value;                // full precision
//     }
//
// The names of every reported quantity, shared by CSV, JSON and the Python
// module, are in nsmeasure/keys.h; measuring with estimated delays is in
// nsmeasure/delayed_run.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "measures/measures.h"
#include "meter/level_meter.h"  // NO_SPEECH_DB
#include "signal/signal.h"

namespace nsm {

// ---- settings ----------------------------------------------------------

inline constexpr int32_t DEFAULT_DELAY = 0;
// -cn and -sp: a value above its limit is taken as the limit.
inline constexpr double COMFORT_NOISE_LIMIT_DB = -48.0;
inline constexpr double PAUSE_THRESHOLD_LIMIT_DB = -25.0;
inline constexpr double DEFAULT_COMFORT_NOISE_MAX_DB = COMFORT_NOISE_LIMIT_DB;
inline constexpr double DEFAULT_PAUSE_THRESHOLD_DB = -35.0;

struct MeasurementOptions {
    // The input (output) starts this many samples later than the speech; a
    // negative delay reads silence before the file's first byte.
    int32_t input_delay = DEFAULT_DELAY;
    int32_t output_delay = DEFAULT_DELAY;
    // Noise frames whose input level in dBov is at or below this are not used.
    double comfort_noise_max_db = DEFAULT_COMFORT_NOISE_MAX_DB;
    // Speech-pause threshold in dB relative to the active speech level.
    double pause_threshold_db = DEFAULT_PAUSE_THRESHOLD_DB;
};

// The settings with -cn and -sp held to their limits. run_measurement
// applies it to what it is given, so every caller measures as ns_measure.
[[nodiscard]] MeasurementOptions within_limits(const MeasurementOptions& options);

// ---- failures ----------------------------------------------------------

enum class FileRole { speech, input, output };
inline constexpr int FILE_ROLES = 3;
// Their names, in FileRole's order: the key table's as well.
inline constexpr const char* ROLE_NAMES[FILE_ROLES] = {"speech", "input", "output"};
// "speech", "input", "output".
[[nodiscard]] const char* role_name(FileRole role);

enum class FailureKind {
    none,
    open_failed,      // the file cannot be opened; error_number says why
    no_size,          // a directory (error_number EISDIR), pipe or other file without a size
    too_short,        // the file is shorter than its header and delay
    alloc_failed,     // memory ran out (file_role empty: while classifying the frames)
    read_failed,      // the file holds fewer bytes than its size promised
    bad_wav_format,   // a RIFF/WAVE header that declares another format
    // a file in another format that was not, or could not be, converted to
    // 16-bit mono 8000 Hz (run_converted_measurement in convert/convert.h)
    conversion_failed,
    not_enough_noise_frames,  // fewer than MIN_PAUSE_FRAMES usable pause frames
    delay_not_found,  // a delay to be estimated was not found (nsmeasure/delayed_run.h)
};

struct Failure {
    FailureKind kind = FailureKind::none;
    std::optional<FileRole> file_role;  // the file the failure concerns, if one
    std::string file_name;              // its name, as given
    int error_number = 0;               // errno where the system gave one, else 0
};

// The failure a reading status stands for.
[[nodiscard]] FailureKind failure_kind_of(SignalStatus status);

// The line of FailureKind::alloc_failed as fixed text, for a caller that
// is out of memory even for building a string.
inline constexpr const char* ALLOCATION_FAILURE_LINE = "ERROR: Fail to allocate memory!\n";

// Every failure kind once: its key (the Python module's and the tools'),
// the class the Python module raises, and ns_measure's line, which is
// `line` alone or, where it names the file, `line`, the file's name and
// `line_end`.
struct FailureKindText {
    FailureKind kind;
    const char* key;
    const char* python_class;
    const char* line;
    const char* line_end;  // null: the line names no file
};
inline constexpr FailureKindText FAILURE_KINDS[] = {
    {FailureKind::none, "none", "", "", nullptr},
    {FailureKind::open_failed, "open", "OpenError", "ERROR: Fail to open file, ", "!\n"},
    {FailureKind::no_size, "no_size", "NoSizeError", "ERROR: Fail to open file, ", "!\n"},
    {FailureKind::too_short, "too_short", "TooShortError", ALLOCATION_FAILURE_LINE, nullptr},
    {FailureKind::alloc_failed, "memory", "OutOfMemoryError", ALLOCATION_FAILURE_LINE, nullptr},
    {FailureKind::read_failed, "read", "ReadError", "ERROR: Fail to read file, ", "!\n"},
    {FailureKind::bad_wav_format, "format", "FormatError", "ERROR: ",
     " is not a 16-bit mono 8000 Hz PCM WAV file!\n"},
    // Only ns_analyze converts; never silent.
    {FailureKind::conversion_failed, "conversion", "ConversionError", "ERROR: Fail to read file, ",
     "!\n"},
    {FailureKind::not_enough_noise_frames, "not_enough_noise", "NotEnoughNoiseError",
     "ERROR: Not enough noise frames or noise levels are too low!\n", nullptr},
    // Never from ns_measure, which takes delays as given.
    {FailureKind::delay_not_found, "delay_not_found", "DelayNotFoundError",
     "ERROR: Fail to find the delay of ", "!\n"},
};
[[nodiscard]] const FailureKindText& failure_text(FailureKind kind);

// The line that ns_measure prints for a failure ("ERROR: ...!\n"); empty
// for FailureKind::none.
[[nodiscard]] std::string failure_line(const Failure& failure);

// ---- the measurement ---------------------------------------------------

// One recording as the run found it.
struct FileReport {
    std::string name;
    // Size, header kind and place of the samples, start offset (header plus
    // twice the delay), byte length after it, and the forgiven oddities
    // (SignalFileFacts in signal/signal.h); size -1 when never opened.
    SignalFileFacts facts;
    int64_t frames = 0;      // whole frames after header and delay (0 when fewer)
    int64_t frames_cut = 0;  // how far this file lowered the run's frame count N
};

struct Measurement {
    MeasurementOptions options;  // as applied (within_limits)
    std::array<FileReport, FILE_ROLES> files;  // speech, input, output
    int64_t speech_frames = 0;  // S: frames of the clean speech, all classified
    int64_t frame_count = 0;    // N: frames measured, the shortest file's
    FileRole frame_count_set_by = FileRole::speech;
    double asl_db = NO_SPEECH_DB;  // NO_SPEECH_DB also when the speech has no frames
    double activity_factor = 0.0;
    ClassThresholds thresholds{};
    // Frame levels in dBov: S of the speech (none when the run released
    // them), and of the input and output as many as N was when each was
    // read; the statistics take the first N of each.
    FrameLevels speech_levels;
    FrameLevels input_levels;
    FrameLevels output_levels;
    CategoryArray categories;         // one per speech frame: CAT_NOISE ... CAT_SPEECH_HIGH
    CategoryCounts category_counts{}; // over the first N frames
    BandStats high{}, mid{}, low{};
    // Pause counts (used, all, at or below the comfort-noise limit) once the
    // noise check ran; the levels and TNLR only when it passed.
    NoiseStats noise{};
    BandSnrs snr{};   // with the figures
    Figures figures;  // when the run succeeded
};

// How far the run got.
enum class RunStage {
    reading,        // stopped while reading a file or classifying the frames
    noise_checked,  // stopped at the noise-frame check: counts and bands are there
    measured,       // the figures are there
};

struct RunOutcome {
    Failure failure;          // kind none when the run succeeded
    Measurement measurement;  // filled as far as the run got
    RunStage stage = RunStage::reading;
    [[nodiscard]] bool ok() const { return failure.kind == FailureKind::none; }
    // The categories, bands and pause counts are complete.
    [[nodiscard]] bool has_statistics() const { return stage != RunStage::reading; }
};

// Bytes that stand in for the three files (speech, input, output), for tests
// and fuzzing; the names still decide the header rule and the error lines.
struct MemoryRecordings {
    const unsigned char* data[FILE_ROLES] = {nullptr, nullptr, nullptr};
    std::size_t size[FILE_ROLES] = {0, 0, 0};
};

// Whether the speech file's frame levels stay in the Measurement. Released
// after the classification they take a third less memory at the peak,
// which matters for recordings of many hours.
enum class SpeechLevels { keep, release };

// Reads the three files in the order speech, input, output and measures.
// Up to `threads` threads (the caller's included) read a recording of some
// minutes at once and meter its speech in chunks; the outcome is the same,
// bit for bit and failure for failure, whatever the count.
[[nodiscard]] RunOutcome run_measurement(const std::string& speech_name,
                                         const std::string& input_name,
                                         const std::string& output_name,
                                         const MeasurementOptions& options,
                                         const MemoryRecordings* memory = nullptr,
                                         SpeechLevels speech_levels = SpeechLevels::keep,
                                         int threads = 1);

// The threads a run may use on this machine: one per processor, capped by
// the environment variable NSM_THREADS where it holds a positive whole
// number.
[[nodiscard]] int available_threads();

// Sources that stand in for some of the files (a conversion, say); null
// where the file is read by its name, which also names it in failures.
struct RecordingSources {
    SignalSource* source[FILE_ROLES] = {nullptr, nullptr, nullptr};
};
[[nodiscard]] RunOutcome run_measurement_from(const std::string& speech_name,
                                              const std::string& input_name,
                                              const std::string& output_name,
                                              const MeasurementOptions& options,
                                              const RecordingSources& sources,
                                              SpeechLevels speech_levels = SpeechLevels::keep,
                                              int threads = 1);

}  // namespace nsm
