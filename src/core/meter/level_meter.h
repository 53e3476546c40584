// Active speech level meter.
//
// The caller owns a LevelMeter record, sets it up with level_meter_init and
// feeds it blocks of float samples (16-bit values scaled by 2^-15) with
// level_meter_process. Every call returns the active speech level, in dB,
// of all samples fed since the initialisation, or NO_SPEECH_DB when the
// samples hold no speech. The meter allocates nothing and keeps no state
// outside the record, so the result does not depend on how the samples are
// cut into blocks.
#pragma once

#include <cstdint>

namespace nsm {

inline constexpr int THRESHOLD_COUNT = 15;
inline constexpr double ACTIVITY_MARGIN_DB = 15.9;
inline constexpr double INTERPOLATION_TOLERANCE_DB = 0.5;
inline constexpr double NO_SPEECH_DB = -100.0;
inline constexpr double HANGOVER_SECONDS = 0.2;
inline constexpr double ENVELOPE_SECONDS = 0.03;
// Highest amplitude threshold; each lower one is half the one above it.
inline constexpr double TOP_ACTIVITY_THRESHOLD = 0.5;
// Added inside the logarithms so that an empty sum gives a finite level.
inline constexpr double LOG_FLOOR = 1e-20;
// Start values of the running extremes, on the 16-bit scale on purpose:
// the first sample fed replaces both.
inline constexpr double MAX_SAMPLE_START = -32768.0;
inline constexpr double MIN_SAMPLE_START = 32767.0;

struct LevelMeter {
    float sample_rate;
    // Counts are 64-bit so that recordings beyond 2^32 samples (149 hours
    // at 8 kHz) do not wrap; below that they equal 32-bit counts.
    uint64_t activity_count[THRESHOLD_COUNT];
    double activity_threshold[THRESHOLD_COUNT];
    int32_t hangover_count[THRESHOLD_COUNT];
    uint64_t sample_count;
    double sample_sum;
    double square_sum;
    double envelope_1;
    double envelope_2;
    double max_abs;
    double reference_db;
    double rms_db;
    double max_sample;
    double min_sample;
    double dc_level;
    double activity_factor;
};

void level_meter_init(LevelMeter* meter, double rate_hz);

// Feeds block_length samples (none when block_length <= 0) and returns the
// active speech level of everything fed so far, relative to reference_db.
// Equal to level_meter_feed followed by level_meter_level.
double level_meter_process(const float* block_samples, int32_t block_length,
                           LevelMeter* meter);

// The block update alone: updates the counts, sums, extremes and envelopes
// as level_meter_process does, but writes neither dc_level, rms_db nor
// activity_factor and finds no level. The record after a run of samples is
// the same however they are cut into blocks, so a caller that only needs the
// level after the last sample feeds large blocks and asks once at the end.
// Relies on activity_threshold holding the powers of two that
// level_meter_init sets, and on finite samples.
void level_meter_feed(const float* block_samples, int64_t block_length, LevelMeter* meter);
// The same for 16-bit samples v, taken as the floats v * 2^-15 without
// converting them first.
void level_meter_feed_pcm16(const int16_t* block_samples, int64_t block_length,
                            LevelMeter* meter);
// The same for `count` zero samples, not stored anywhere: once the
// envelopes reach their fixed point (digital silence) the rest costs
// nothing.
void level_meter_feed_zeros(int64_t count, LevelMeter* meter);
// level_meter_feed takes a build of the loop for AVX2 where the processor
// has it; this is the build for the base instruction set, which it takes
// elsewhere, callable anywhere so that the tests check both.
void level_meter_feed_portable(const float* block_samples, int64_t block_length,
                               LevelMeter* meter);

// The block summary and level decision of everything fed so far: what
// level_meter_process returns (and writes) for an empty block.
double level_meter_level(LevelMeter* meter);

// Finds, on the straight line between (level_1, threshold_db_1) and
// (level_2, threshold_db_2), a point whose level lies margin_db above its
// threshold level to within tolerance_db, and returns that point's level.
double level_meter_interpolate(double level_1, double level_2,
                               double threshold_db_1, double threshold_db_2,
                               double margin_db, double tolerance_db);

}  // namespace nsm
