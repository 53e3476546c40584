/*
 * Measures the level of speech while it is active, leaving pauses out. Each sample updates running
 * sums, a smoothed envelope and one activity count per threshold. The level is then found where
 * the active level stands a set margin above its threshold, by interpolating between two
 * neighbouring thresholds. level_meter_init must come first; level_meter_process may then be
 * called block after block, as the totals stay in the meter and the results are worked out anew
 * from them each time.
 */
#include "meter/level_meter.h"

#include <cmath>

namespace nsm {
namespace {

// Interpolation passes after which the tolerance starts to grow, and the
// growth per pass; together they bound the search.
constexpr int INTERPOLATION_FIXED_PASSES = 20;
constexpr double INTERPOLATION_TOLERANCE_GROWTH = 1.1;

// Rounds to the nearest whole sample. It must agree with the limit level_meter_init uses, since
// the hangover counters start there.
int32_t hangover_limit_for(double rate_hz) {
    return static_cast<int32_t>(std::floor(rate_hz * HANGOVER_SECONDS + 0.5));
}

// Spreads the energy of all samples over those counted active at threshold j, so the count must
// not be 0. The floor keeps the logarithm finite for digital silence.
double active_db(const LevelMeter& meter, int j) {
    return 10.0 * std::log10(meter.square_sum / static_cast<double>(meter.activity_count[j]) +
                             LOG_FLOOR);
}

double threshold_db(const LevelMeter& meter, int j) {
    return 20.0 * std::log10(meter.activity_threshold[j] + LOG_FLOOR);
}

}  // namespace

void level_meter_init(LevelMeter* meter, double rate_hz) {
    meter->sample_rate = static_cast<float>(rate_hz);
    const int32_t hangover_limit =
        static_cast<int32_t>(std::floor(HANGOVER_SECONDS * rate_hz + 0.5));
    meter->activity_threshold[THRESHOLD_COUNT - 1] = TOP_ACTIVITY_THRESHOLD;
    // Each threshold is half the one above it, about 6.02 dB lower, so index 0 is the lowest.
    for (int j = THRESHOLD_COUNT - 2; j >= 0; --j) {
        meter->activity_threshold[j] = meter->activity_threshold[j + 1] / 2.0;
    }
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        meter->activity_count[j] = 0;
        // Starting at the limit means the hangover is already used up; starting at 0 would count
        // leading silence as activity.
        meter->hangover_count[j] = hangover_limit;
    }
    meter->sample_count = 0;
    meter->sample_sum = 0.0;
    meter->square_sum = 0.0;
    meter->envelope_1 = 0.0;
    meter->envelope_2 = 0.0;
    meter->max_abs = 0.0;
    meter->reference_db = 0.0;
    meter->max_sample = MAX_SAMPLE_START;
    meter->min_sample = MIN_SAMPLE_START;
}

double level_meter_process(const float* block_samples, int32_t block_length,
                           LevelMeter* meter) {
    const double rate = static_cast<double>(meter->sample_rate);
    const int32_t hangover_limit = hangover_limit_for(rate);
    // Smoothing factor per sample: after rate * ENVELOPE_SECONDS samples, one stage has covered
    // about 63 % of a step. The second stage below takes the first stage's new value, so their
    // order matters.
    const double g = std::exp(-1.0 / (rate * ENVELOPE_SECONDS));

    for (int32_t i = 0; i < block_length; ++i) {
        const double x = static_cast<double>(block_samples[i]);
        const double magnitude = std::fabs(x);
        if (magnitude > meter->max_abs) meter->max_abs = magnitude;
        if (x > meter->max_sample) meter->max_sample = x;
        if (x < meter->min_sample) meter->min_sample = x;
        meter->sample_count += 1;
        meter->square_sum = meter->square_sum + x * x;
        meter->sample_sum = meter->sample_sum + x;
        meter->envelope_1 = g * meter->envelope_1 + (1.0 - g) * magnitude;
        meter->envelope_2 = g * meter->envelope_2 + (1.0 - g) * meter->envelope_1;
        // A threshold stays active for hangover_limit samples after the envelope drops below it,
        // which bridges short gaps. With a limit of 3, five samples above and ten below count as
        // 8.
        for (int j = 0; j < THRESHOLD_COUNT; ++j) {
            if (meter->envelope_2 >= meter->activity_threshold[j]) {
                meter->activity_count[j] += 1;
                meter->hangover_count[j] = 0;
            } else if (meter->hangover_count[j] < hangover_limit) {
                meter->activity_count[j] += 1;
                meter->hangover_count[j] += 1;
            }
        }
    }

    const double count = static_cast<double>(meter->sample_count);
    const double long_term_db =
        10.0 * std::log10(meter->square_sum * (1.0 / count) + LOG_FLOOR);
    meter->dc_level = meter->sample_sum * (1.0 / count);
    meter->rms_db = long_term_db - meter->reference_db;
    meter->activity_factor = 0.0;

    // The lowest threshold is reached whenever a higher one is, so a zero count here means no
    // activity at all. The early returns leave activity_factor at 0, with dc_level and rms_db
    // already updated.
    if (meter->activity_count[0] == 0) return NO_SPEECH_DB;
    const double margin_0 =
        active_db(*meter, 0) - 20.0 * std::log10(meter->activity_threshold[0]);
    if (margin_0 < ACTIVITY_MARGIN_DB) return NO_SPEECH_DB;

    // Index 0 stands for no crossing, as the search starts at 1. For a margin of 16 dB and
    // differences of 30, 24, 18 and 13 dB, it stops at 3 and the level lies between thresholds 2
    // and 3.
    int crossing = 0;
    for (int j = 1; j < THRESHOLD_COUNT; ++j) {
        if (meter->activity_count[j] == 0) continue;
        if (active_db(*meter, j) - threshold_db(*meter, j) <= ACTIVITY_MARGIN_DB) {
            crossing = j;
            break;
        }
    }
    if (crossing == 0) return NO_SPEECH_DB;

    const double level = level_meter_interpolate(
        active_db(*meter, crossing), active_db(*meter, crossing - 1),
        threshold_db(*meter, crossing), threshold_db(*meter, crossing - 1),
        ACTIVITY_MARGIN_DB, INTERPOLATION_TOLERANCE_DB);
    // The ratio of long-term to active power is the share of active time: -30 dB overall and -27
    // dB active give about 0.5.
    meter->activity_factor = std::pow(10.0, (long_term_db - level) / 10.0);
    return level - meter->reference_db;
}

// Searches by halving between point 1, at or below the margin, and point 2, above it. Level and
// threshold move together, so every trial lies on the line joining them. With offsets of -1 and 7
// and a tolerance of 0.5, the trials are 3, 1 and 0, and the last is returned.
double level_meter_interpolate(double level_1, double level_2,
                               double threshold_db_1, double threshold_db_2,
                               double margin_db, double tolerance_db) {
    if (tolerance_db < 0) tolerance_db = -tolerance_db;
    const auto offset = [margin_db](double level, double threshold) {
        return level - threshold - margin_db;
    };
    if (std::fabs(offset(level_1, threshold_db_1)) < tolerance_db) return level_1;
    if (std::fabs(offset(level_2, threshold_db_2)) < tolerance_db) return level_2;

    double point_level = (level_1 + level_2) / 2.0;
    double point_threshold = (threshold_db_1 + threshold_db_2) / 2.0;
    int passes = 1;
    while (std::fabs(offset(point_level, point_threshold)) > tolerance_db) {
        const double d = offset(point_level, point_threshold);
        passes += 1;
        // The first midpoint counts as pass 1, so the tolerance first grows in the twentieth turn
        // of the loop. If it then covers d, neither branch runs and the loop ends.
        if (passes > INTERPOLATION_FIXED_PASSES) {
            tolerance_db = tolerance_db * INTERPOLATION_TOLERANCE_GROWTH;
        }
        if (d > tolerance_db) {
            point_level = (point_level + level_1) / 2.0;
            point_threshold = (point_threshold + threshold_db_1) / 2.0;
            level_2 = point_level;
            threshold_db_2 = point_threshold;
        } else if (d < -tolerance_db) {
            point_level = (point_level + level_2) / 2.0;
            point_threshold = (point_threshold + threshold_db_2) / 2.0;
            level_1 = point_level;
            threshold_db_1 = point_threshold;
        }
    }
    return point_level;
}

}  // namespace nsm
