// The measurement run: the three recordings in, the figures and everything
// that led to them out, or the failure that ended the run. Nothing here
// prints or exits, so that the run is testable and other tools reuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/command_line.h"
#include "measures/measures.h"
#include "signal/signal.h"

namespace nsm {

enum class FailureKind {
    none,
    open_failed,
    alloc_failed,
    read_failed,
    not_enough_noise_frames,
    bad_wav_format,  // names the WAV file whose header declares another format
};

struct Failure {
    FailureKind kind = FailureKind::none;
    std::string file_name;  // the file named by the line, where it names one
    int error_number = 0;   // errno of the failed open or read, 0 when none applies
};

// The line that ns_measure prints for a failure.
std::string failure_line(const Failure& failure);
inline constexpr const char* ALLOCATION_FAILURE_LINE = "ERROR: Fail to allocate memory!\n";

enum class FileRole { speech, input, output };

struct Measurement {
    MeasurementOptions options;
    int64_t speech_frames = 0;  // S
    int64_t frame_count = 0;    // N, the final count
    FileRole frame_count_set_by = FileRole::speech;
    double asl_db = NO_SPEECH_DB;  // NO_SPEECH_DB also when the speech has no frames
    double activity_factor = 0.0;
    ClassThresholds thresholds{};
    FrameLevels speech_levels;
    FrameLevels input_levels;
    FrameLevels output_levels;
    CategoryArray categories;
    BandStats high{}, mid{}, low{};
    NoiseStats noise{};
    ResultMeasures result{};
    SignalFileFacts files[3];  // speech, input, output, as far as they were read
    BandSnr high_snr{}, mid_snr{}, low_snr{};  // set with `result`
};

struct RunOutcome {
    Failure failure;          // kind none when the run succeeded
    Measurement measurement;  // filled as far as the run got
    bool ok() const { return failure.kind == FailureKind::none; }
};

// Bytes that stand in for the three files (speech, input, output), for tests
// and fuzzing; the names still decide the header rule and the error lines.
struct MemoryRecordings {
    const unsigned char* data[3] = {nullptr, nullptr, nullptr};
    std::size_t size[3] = {0, 0, 0};
};

// Whether the speech file's frame levels stay in the Measurement. Released
// after the classification they take a third less memory at the peak,
// which matters for recordings of many hours.
enum class SpeechLevels { keep, release };

RunOutcome run_measurement(const std::string& speech_name, const std::string& input_name,
                           const std::string& output_name, const MeasurementOptions& options,
                           const MemoryRecordings* memory = nullptr,
                           SpeechLevels speech_levels = SpeechLevels::keep);

// The whole of ns_measure between argument vector and exit: what it prints
// on standard output and its exit status.
struct ToolResult {
    std::string output;
    int exit_status = 0;
};
ToolResult run_tool(int argc, const char* const* argv, const MemoryRecordings* memory = nullptr);

}  // namespace nsm
