// Noise-suppression measures: frame classification, the speech-band and
// noise-frame statistics, and the four result figures with their report line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nsm {

// What a frame of the clean speech is. The codes rise with the frame's
// level, so "above CAT_PAUSE" means speech and "at most CAT_PAUSE" a frame
// for the noise statistics. The speech classes keep the numbers 4 to 7 of
// the measurement's definition, in which the bands of SNRI are classes 5, 6
// and 7; codes 2 and 3 are unused. A frame's category is kept as its code
// (FrameCategory), two bytes a frame.
using FrameCategory = int16_t;
enum FrameCategoryCode : FrameCategory {
    CAT_NOISE = 0,        // at or below the pause threshold, in a long run: noise only
    CAT_PAUSE = 1,        // the same in a short run between speech frames: a speech pause
    CAT_SPEECH_WEAK = 4,  // above the pause threshold (ASL + pause threshold)
    CAT_SPEECH_LOW = 5,   // above ASL - 16 dB
    CAT_SPEECH_MID = 6,   // above ASL - 10 dB
    CAT_SPEECH_HIGH = 7,  // above ASL - 1 dB
};

// Class thresholds below the ASL.
inline constexpr double HIGH_BELOW_ASL_DB = 1.0;
inline constexpr double MID_BELOW_ASL_DB = 10.0;
inline constexpr double LOW_BELOW_ASL_DB = 16.0;
// A run of noise frames between speech frames shorter than this is a pause.
inline constexpr int64_t PAUSE_RUN_LIMIT = 40;

inline constexpr double STATS_LEVEL_FLOOR_DB = -90.0;
inline constexpr double MAX_FRAME_REDUCTION_DB = 50.0;
inline constexpr int64_t MIN_PAUSE_FRAMES = 10;

inline constexpr double SNR_LIMIT_DB = -12.0;
// Lowest linear ratio taken into the logarithm: 10^-9.
inline constexpr double SNR_RATIO_EXPONENT = -9.0;
// A level L in dB stands for the power 10^(DB_TO_POWER_EXPONENT * L).
inline constexpr double DB_TO_POWER_EXPONENT = 0.1;

using CategoryArray = std::vector<FrameCategory>;
// Frames of each category code, indexed by the code (codes 2 and 3 unused).
inline constexpr int CATEGORY_CODES = CAT_SPEECH_HIGH + 1;
using CategoryCounts = std::array<int64_t, CATEGORY_CODES>;
[[nodiscard]] CategoryCounts count_categories(std::span<const FrameCategory> categories);

struct ClassThresholds {
    double high_db;
    double mid_db;
    double low_db;
    double weak_db;
};

ClassThresholds class_thresholds(double asl_db, double pause_threshold_db);

// Classifies the levels, one category per frame, and marks the speech
// pauses. Returns false when the category array cannot be had.
[[nodiscard]] bool classify_frames(std::span<const double> speech_levels, double asl_db,
                                   double pause_threshold_db, CategoryArray* categories);
void mark_speech_pauses(std::span<FrameCategory> categories);

struct BandStats {
    int64_t count;
    double mean_input_db;
    double mean_output_db;
};

BandStats compute_band_stats(const FrameCategory* categories, const double* input_levels,
                             const double* output_levels, int64_t frame_count,
                             FrameCategory band);

struct NoiseStats {
    int64_t pause_count;  // pause frames used: input above the comfort-noise limit
    double noise_input_db;
    double noise_output_db;
    double nplr_db;
    int64_t tnlr_count;
    double tnlr_db;
    int64_t pause_frames_all = 0;    // every pause frame
    int64_t pause_frames_quiet = 0;  // pause frames at or below the comfort-noise limit
};

// The comfort-noise rule: a noise or pause frame is used only when its
// input level lies above the limit.
[[nodiscard]] inline bool above_comfort_noise(double input_db, double comfort_noise_max_db) {
    return input_db > comfort_noise_max_db;
}

struct FramePair {
    double input_db;   // floored input level
    double output_db;  // limited output level
};
FramePair limit_frame_pair(double input_db, double output_db);

// Returns false, with the pause counts filled in and the rest left unset,
// when fewer than MIN_PAUSE_FRAMES pause frames are usable.
[[nodiscard]] bool compute_noise_stats(const FrameCategory* categories, const double* input_levels,
                         const double* output_levels, int64_t frame_count,
                         double comfort_noise_max_db, NoiseStats* stats);

struct ResultMeasures {
    double tnlr_db;
    double nplr_db;
    double snri_db;
    double dsn_db;
};

double band_snr_db(double level_db, double noise_power);

// One band's SNR in the input and in the output, each against its own
// file's pause noise, and the improvement that SNRI weights by the count.
struct BandSnr {
    double input_snr_db = 0.0;
    double output_snr_db = 0.0;
    double improvement_db = 0.0;
};
BandSnr compute_band_snr(const BandStats& band, const NoiseStats& noise);
struct BandSnrs {
    BandSnr high, mid, low;
};
BandSnrs compute_band_snrs(const BandStats& high, const BandStats& mid, const BandStats& low,
                           const NoiseStats& noise);
// Bands in the order CAT_SPEECH_HIGH, CAT_SPEECH_MID, CAT_SPEECH_LOW.
ResultMeasures compute_result_measures(const BandStats& high, const BandStats& mid,
                                       const BandStats& low, const BandSnrs& snrs,
                                       const NoiseStats& noise);
ResultMeasures compute_result_measures(const BandStats& high, const BandStats& mid,
                                       const BandStats& low, const NoiseStats& noise);

// One figure as computed and as published: ns_measure prints `text`
// ("%f", or "nan" for a figure without a value), and `printed` is that text
// read back, the value a reader of the report line has.
struct Figure {
    double value = 0.0;
    double printed = 0.0;
    std::string text;
};
struct Figures {
    Figure tnlr, nplr, snri, dsn;
    std::string report_line;  // "TNLR, NPLR, SNRI, DSN\n"
};
[[nodiscard]] Figures figures_of(const ResultMeasures& result);

// The report line, "TNLR, NPLR, SNRI, DSN\n" in fixed point with six digits.
std::string format_report(const ResultMeasures& result);

}  // namespace nsm
