// One test analysed: the library's measurement of the three recordings,
// what the files themselves show (sizes, WAV headers), the figures as
// ns_measure prints them, the failure in plain words and the warnings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.h"

namespace nsm::analyze {

inline constexpr int FILE_ROLES = 3;
inline constexpr int64_t BYTES_PER_SECOND = 16000;  // 8000 samples of 2 bytes
// Lengths that differ by more than this many bytes earn a warning.
inline constexpr int64_t LENGTH_WARNING_BYTES = BYTES_PER_SECOND;
inline constexpr int MAX_CATEGORY = 7;

enum class WavHeader {
    not_wav_named,  // raw samples from the first byte
    matches,        // RIFF/WAVE, 16-bit PCM, one channel, 8000 Hz
    not_riff,       // named .wav without a RIFF/WAVE header: 44 bytes skipped
    other_format,   // a RIFF/WAVE header declaring another format (refused)
};

struct FileFacts {
    std::string name;
    int64_t size = -1;  // bytes, -1 when unknown
    WavHeader header = WavHeader::not_wav_named;
    int64_t sample_bytes = 0;  // size less header and delay
    bool layout_known = false;  // where the samples are (false: not opened, or header unread)
};

// The four figures of ns_measure's report line, read back from it.
struct Figures {
    double tnlr_db = 0.0;
    double nplr_db = 0.0;
    double snri_db = 0.0;
    double dsn_db = 0.0;
    std::string line;  // the report line without its line end
};

struct Analysis {
    std::array<FileFacts, FILE_ROLES> files;
    RunOutcome outcome;
    bool has_figures = false;
    Figures figures;
    bool has_statistics = false;  // the run got as far as the noise statistics
    std::array<int64_t, MAX_CATEGORY + 1> category_counts{};  // over the first N frames
    int64_t pause_frames_all = 0;                             // CAT_PAUSE frames among the first N
    int64_t pause_frames_quiet = 0;  // of those, input at or below the comfort-noise limit
    std::string error;               // plain words; empty when the run succeeded
    std::vector<std::string> warnings;
};

// `memory`, when given, stands in for the three files (tests and fuzzing).
Analysis analyze_test(const std::string& speech, const std::string& input,
                      const std::string& output, const MeasurementOptions& options,
                      const MemoryRecordings* memory = nullptr);

const char* role_name(FileRole role);
Figures figures_of(const ResultMeasures& result);

}  // namespace nsm::analyze
