/*
 * Updates a LevelMeter one sample at a time and can then ask for its level. Each sample goes into
 * the extremes and sums, then through two smoothing stages in series, whose result is compared
 * with every threshold. The running state stays in the meter, so a signal can be fed as
 * consecutive blocks.
 */
#include "literal/level_meter_literal.h"

#include <cmath>

namespace nsm {

void level_meter_feed_literal(const float* block_samples, int64_t block_length,
                              LevelMeter* meter) {
    const double rate = static_cast<double>(meter->sample_rate);
    // Rounds to whole samples, halves upward: a product of 10.5 gives 11.
    const int32_t hangover_limit =
        static_cast<int32_t>(std::floor(rate * HANGOVER_SECONDS + 0.5));
    const double g = std::exp(-1.0 / (rate * ENVELOPE_SECONDS));

    for (int64_t i = 0; i < block_length; ++i) {
        const double x = static_cast<double>(block_samples[i]);
        const double magnitude = std::fabs(x);
        if (magnitude > meter->max_abs) meter->max_abs = magnitude;
        if (x > meter->max_sample) meter->max_sample = x;
        if (x < meter->min_sample) meter->min_sample = x;
        meter->sample_count += 1;
        meter->square_sum = meter->square_sum + x * x;
        meter->sample_sum = meter->sample_sum + x;
        meter->envelope_1 = g * meter->envelope_1 + (1.0 - g) * magnitude;
        // Takes the envelope_1 just updated for this sample, so the two lines cannot be swapped.
        meter->envelope_2 = g * meter->envelope_2 + (1.0 - g) * meter->envelope_1;
        for (int j = 0; j < THRESHOLD_COUNT; ++j) {
            if (meter->envelope_2 >= meter->activity_threshold[j]) {
                meter->activity_count[j] += 1;
                meter->hangover_count[j] = 0;
            } else if (meter->hangover_count[j] < hangover_limit) {
                // With a limit of 3, five quiet samples after an active one add 3 to the count,
                // not 5.
                meter->activity_count[j] += 1;
                meter->hangover_count[j] += 1;
            }
        }
    }
}

double level_meter_process_literal(const float* block_samples, int32_t block_length,
                                   LevelMeter* meter) {
    level_meter_feed_literal(block_samples, block_length, meter);
    return level_meter_level(meter);
}

}  // namespace nsm
