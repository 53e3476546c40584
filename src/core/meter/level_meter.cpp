#include "meter/level_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace nsm {
namespace {

// Interpolation passes after which the tolerance starts to grow, and the
// growth per pass; together they bound the search.
constexpr int INTERPOLATION_FIXED_PASSES = 20;
constexpr double INTERPOLATION_TOLERANCE_GROWTH = 1.1;

int32_t hangover_limit_for(double rate_hz) {
    return static_cast<int32_t>(std::floor(rate_hz * HANGOVER_SECONDS + 0.5));
}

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
    for (int j = THRESHOLD_COUNT - 2; j >= 0; --j) {
        meter->activity_threshold[j] = meter->activity_threshold[j + 1] / 2.0;
    }
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        meter->activity_count[j] = 0;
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

namespace {

// Binary exponent field of a non-negative double (with the sign bit on top:
// a negative value, which no envelope of magnitudes takes, gives a negative
// field through the arithmetic shift).
inline int64_t exponent_field(double value) {
    constexpr int FRACTION_BITS = 52;
    return std::bit_cast<int64_t>(value) >> FRACTION_BITS;
}

// How many thresholds an envelope value reaches, from its exponent field.
// The thresholds are 2^(j-15) for j = 0..14, so a positive value v reaches
// threshold j exactly when its binary exponent floor(log2 v) is at least
// j - 15: the count is that exponent plus 16, limited to 0..15. An exact
// power of two carries its own exponent and so reaches its own threshold;
// every value from 0.5 up reaches all 15; zero, subnormals and everything
// below 2^-15 reach none, and so does a negative value.
inline int reached_thresholds(int64_t exponent) {
    constexpr int64_t EXPONENT_BIAS = 1023;
    // Exponent of the lowest threshold, 2^-15, less one.
    constexpr int64_t BELOW_LOWEST_EXPONENT = -16;
    const int64_t reached = exponent - (EXPONENT_BIAS + BELOW_LOWEST_EXPONENT);
    return static_cast<int>(std::clamp<int64_t>(reached, 0, THRESHOLD_COUNT));
}

// The hangover rule, sample by sample: a sample at or above threshold j
// counts and sets hangover_count[j] to 0; a sample below it counts, and
// adds 1 to hangover_count[j], while hangover_count[j] < hangover_limit.
// So a sample t counts at j exactly when the envelope reached j at some
// sample r with t - hangover_limit <= r <= t, and hangover_count[j] after
// sample t is min(hangover_limit, t - r) for the latest such r. The state
// carried in from the previous block, hangover_count[j] = h, acts as a
// reach at sample -1 - h (the block's samples are numbered from 0): with
// h = hangover_limit, as after the initialisation, that reach lies just
// outside every window, so nothing counts before the envelope first reaches
// the threshold.
//
// Thresholds are nested, so the envelope reaches thresholds 0..k-1 for one
// k per sample. Between two changes of k every threshold is either reached
// at every sample or at none, and the counts of such a stretch follow from
// the latest reach alone. The loop therefore only tracks k and settles the
// counts of the thresholds whose state changes, when k changes (rarely: the
// envelope is smooth) and at the end of the block.
struct HangoverTrack {
    int64_t hangover_limit;
    int64_t latest_reach[THRESHOLD_COUNT];  // sample index, may be negative
    int64_t settled[THRESHOLD_COUNT];       // counts include samples up to here
    uint64_t count[THRESHOLD_COUNT];
};

// Samples settled[j]+1 .. last, all below threshold j, count while they lie
// within hangover_limit of the latest reach.
inline void settle_below(HangoverTrack* track, int j, int64_t last) {
    const int64_t window_end = std::min(last, track->latest_reach[j] + track->hangover_limit);
    const int64_t counted = window_end - track->settled[j];
    if (counted > 0) track->count[j] += static_cast<uint64_t>(counted);
    track->settled[j] = last;
}

// Samples settled[j]+1 .. last, all at or above threshold j, all count.
inline void settle_reached(HangoverTrack* track, int j, int64_t last) {
    track->count[j] += static_cast<uint64_t>(last - track->settled[j]);
    track->latest_reach[j] = last;
    track->settled[j] = last;
}

// Sample t reaches reached_now thresholds, sample t-1 reached reached_before.
[[gnu::noinline]] void reached_changed(HangoverTrack* track, int64_t t, int reached_before,
                                       int reached_now) {
    if (reached_now > reached_before) {
        for (int j = reached_before; j < reached_now; ++j) settle_below(track, j, t - 1);
    } else {
        for (int j = reached_now; j < reached_before; ++j) settle_reached(track, j, t - 1);
    }
}

// The block update, inlined into one build per instruction set.
// A sample as the meter's double: a float widens exactly, and a 16-bit
// value v gives v * 2^-15, the same double as its float conversion.
inline double sample_value(float sample) { return static_cast<double>(sample); }
inline double sample_value(int16_t sample) {
    constexpr double PCM16_TO_UNIT = 1.0 / 32768.0;
    return static_cast<double>(sample) * PCM16_TO_UNIT;
}

// The first sample from `from` on that is not zero, or `length`.
inline int64_t end_of_zero_run(const float* samples, int64_t from, int64_t length) {
    int64_t at = from;
    while (at < length && samples[at] == 0.0f) ++at;
    return at;
}

inline int64_t end_of_zero_run(const int16_t* samples, int64_t from, int64_t length) {
    // Groups of 32 samples at a time, read as eight 64-bit words.
    constexpr int64_t GROUP = 32;
    constexpr int64_t WORD_SAMPLES = sizeof(uint64_t) / sizeof(int16_t);
    int64_t at = from;
    while (at + GROUP <= length) {
        uint64_t any = 0;
        for (int64_t i = 0; i < GROUP; i += WORD_SAMPLES) {
            uint64_t word;
            std::memcpy(&word, samples + at + i, sizeof word);
            any |= word;
        }
        if (any != 0) break;
        at += GROUP;
    }
    while (at < length && samples[at] == 0) ++at;
    return at;
}

// A run of zero samples that are not stored anywhere.
struct Zeros {
    int16_t operator[](int64_t) const { return 0; }
};
inline int64_t end_of_zero_run(Zeros, int64_t, int64_t length) { return length; }

// `Samples` is a pointer to floats or 16-bit samples, or Zeros.
template <typename Samples>
[[gnu::always_inline]] inline void feed_block(Samples block_samples, int64_t block_length,
                                              LevelMeter* meter) {
    const double rate = static_cast<double>(meter->sample_rate);
    const int32_t hangover_limit = hangover_limit_for(rate);
    const double g = std::exp(-1.0 / (rate * ENVELOPE_SECONDS));
    const double input_weight = 1.0 - g;

    HangoverTrack track;
    track.hangover_limit = hangover_limit;
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        track.latest_reach[j] = -1 - static_cast<int64_t>(meter->hangover_count[j]);
        track.settled[j] = -1;
        track.count[j] = meter->activity_count[j];
    }

    // The same operations in the same order as the sample-by-sample rule;
    // only the threshold tests are replaced by the exponent of envelope_2.
    double max_abs = meter->max_abs;
    double max_sample = meter->max_sample;
    double min_sample = meter->min_sample;
    double square_sum = meter->square_sum;
    double sample_sum = meter->sample_sum;
    double envelope_1 = meter->envelope_1;
    double envelope_2 = meter->envelope_2;
    // Only a change of the exponent can change the thresholds reached.
    int64_t exponent_before = exponent_field(envelope_2);
    int reached_before = reached_thresholds(exponent_before);
    for (int64_t t = 0; t < block_length; ++t) {
        const double x = sample_value(block_samples[t]);
        const double magnitude = std::fabs(x);
        max_abs = magnitude > max_abs ? magnitude : max_abs;
        max_sample = x > max_sample ? x : max_sample;
        min_sample = x < min_sample ? x : min_sample;
        square_sum = square_sum + x * x;
        sample_sum = sample_sum + x;
        envelope_1 = g * envelope_1 + input_weight * magnitude;
        envelope_2 = g * envelope_2 + input_weight * envelope_1;
        // Once a zero sample has left the envelopes where the next zero
        // leaves them too, they are at a fixed point: every further zero
        // leaves them, the exponent, the sums and the extremes as they are
        // (this zero already took its part in each), so a run of zeros
        // changes only the counts, which the hangover track settles by
        // sample index in closed form. Skipping the run matters for digital
        // silence, where the envelopes decay into subnormal numbers that are
        // slow to multiply. Such a fixed point needs envelope_2 below the
        // normal numbers (a normal value moves by more than half its unit in
        // the last place), so the test runs only there, off the path that
        // speech takes, and keeps no copies on the envelopes' chain.
        if (exponent_before == 0) [[unlikely]] {
            if (magnitude == 0.0) {
                const double next_1 = g * envelope_1 + input_weight * 0.0;
                const double next_2 = g * envelope_2 + input_weight * next_1;
                if (next_1 == envelope_1 && next_2 == envelope_2) {
                    t = end_of_zero_run(block_samples, t + 1, block_length) - 1;
                    continue;
                }
            }
        }
        const int64_t exponent = exponent_field(envelope_2);
        if (exponent != exponent_before) [[unlikely]] {
            exponent_before = exponent;
            const int reached = reached_thresholds(exponent);
            if (reached != reached_before) {
                reached_changed(&track, t, reached_before, reached);
                reached_before = reached;
            }
        }
    }

    const int64_t last = block_length - 1;
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        if (j < reached_before) {
            settle_reached(&track, j, last);
        } else {
            settle_below(&track, j, last);
        }
        const int64_t carried = meter->hangover_count[j];
        int64_t hangover;
        if (track.latest_reach[j] >= 0) {
            // Reached in this block: 0 at the reach, then up to the limit
            // (and 0 for good when the limit is not positive).
            hangover = std::max<int64_t>(
                0, std::min<int64_t>(hangover_limit, last - track.latest_reach[j]));
        } else if (carried >= hangover_limit) {
            hangover = carried;  // nothing counted, nothing changed
        } else {
            hangover = std::min<int64_t>(hangover_limit, carried + block_length);
        }
        meter->hangover_count[j] = static_cast<int32_t>(hangover);
        meter->activity_count[j] = track.count[j];
    }
    meter->sample_count += static_cast<uint64_t>(block_length);
    meter->max_abs = max_abs;
    meter->max_sample = max_sample;
    meter->min_sample = min_sample;
    meter->square_sum = square_sum;
    meter->sample_sum = sample_sum;
    meter->envelope_1 = envelope_1;
    meter->envelope_2 = envelope_2;
}

#if defined(__x86_64__)
// The same operations with three-operand instructions; the scalar double
// arithmetic is the same, and without fused multiply-adds.
template <typename Samples>
[[gnu::target("avx2")]] void feed_block_avx2(Samples block_samples, int64_t block_length,
                                             LevelMeter* meter) {
    feed_block(block_samples, block_length, meter);
}
#endif

template <typename Samples>
void feed(Samples block_samples, int64_t block_length, LevelMeter* meter) {
    if (block_length <= 0) return;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        feed_block_avx2(block_samples, block_length, meter);
        return;
    }
#endif
    feed_block(block_samples, block_length, meter);
}

}  // namespace

void level_meter_feed_portable(const float* block_samples, int64_t block_length,
                               LevelMeter* meter) {
    if (block_length <= 0) return;
    feed_block(block_samples, block_length, meter);
}

void level_meter_feed(const float* block_samples, int64_t block_length, LevelMeter* meter) {
    feed(block_samples, block_length, meter);
}

void level_meter_feed_pcm16(const int16_t* block_samples, int64_t block_length,
                            LevelMeter* meter) {
    feed(block_samples, block_length, meter);
}

void level_meter_feed_zeros(int64_t count, LevelMeter* meter) { feed(Zeros{}, count, meter); }

double level_meter_level(LevelMeter* meter) {
    const double count = static_cast<double>(meter->sample_count);
    const double long_term_db =
        10.0 * std::log10(meter->square_sum * (1.0 / count) + LOG_FLOOR);
    meter->dc_level = meter->sample_sum * (1.0 / count);
    meter->rms_db = long_term_db - meter->reference_db;
    meter->activity_factor = 0.0;

    if (meter->activity_count[0] == 0) return NO_SPEECH_DB;
    const double margin_0 =
        active_db(*meter, 0) - 20.0 * std::log10(meter->activity_threshold[0]);
    if (margin_0 < ACTIVITY_MARGIN_DB) return NO_SPEECH_DB;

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
    meter->activity_factor = std::pow(10.0, (long_term_db - level) / 10.0);
    return level - meter->reference_db;
}

double level_meter_process(const float* block_samples, int32_t block_length,
                           LevelMeter* meter) {
    level_meter_feed(block_samples, block_length, meter);
    return level_meter_level(meter);
}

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
