/*
 * Checks the sequential speech level meter against values worked out by hand or by a second, plain
 * computation. The helpers turn 16-bit samples into floats, feed them in blocks to a cleared and
 * initialised record, and return the level after the last block. The tests then look at that level
 * and at the record's fields, for silence, empty blocks, different block lengths, a burst with its
 * hangover, and signals of known level. Records are compared byte for byte, which works because
 * each is cleared before it is initialised.
 */
#include "meter/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "signal/signal.h"
#include "support/test_support.h"

namespace {

constexpr int32_t HANGOVER = 1600;  // 0.2 s at 8000 Hz

std::vector<float> to_floats(const std::vector<int16_t>& samples) {
    std::vector<float> floats(samples.size());
    nsm::pcm16_to_float(static_cast<int>(samples.size()), samples.data(), floats.data());
    return floats;
}

// Feeds `samples` in blocks of `block` and returns the last level.
double feed(nsm::LevelMeter* meter, const std::vector<float>& samples, std::size_t block) {
    double level = nsm::NO_SPEECH_DB;
    for (std::size_t first = 0; first < samples.size(); first += block) {
        // The last block may be shorter: 200 samples in blocks of 80 go in as 80, 80 and 40. The
        // level covers the samples fed so far, so the last one returned stands for the whole
        // signal; without samples it stays at NO_SPEECH_DB.
        const std::size_t n = std::min(block, samples.size() - first);
        level = nsm::level_meter_process(samples.data() + first, static_cast<int32_t>(n), meter);
    }
    return level;
}

bool same_record(const nsm::LevelMeter& a, const nsm::LevelMeter& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

nsm::LevelMeter fresh_meter() {
    nsm::LevelMeter meter;
    std::memset(&meter, 0, sizeof meter);  // so that records compare bytewise
    nsm::level_meter_init(&meter, 8000.0);
    return meter;
}

TEST(LevelMeterInterpolate, FindsThePointWithTheMargin) {
    struct Case {
        double level_1, level_2, threshold_1, threshold_2, expected;
    };
    // The point sought is where level minus threshold is 15.9, to within 0.5. In the fourth row
    // the midpoint is -18 over -33, a margin of 15, too small; halfway on to end 2 lies -18.5 over
    // -34.5, a margin of 16, which is accepted. The last row gives 14.5, then 16.75, which is 0.85
    // off and passes only with a wider tolerance.
    const std::vector<Case> cases = {
        {-20, -22, -36, -42, -20},   // end 1 within the tolerance
        {-17, -20, -30, -36, -20},   // end 2 within the tolerance
        {-16, -18, -30, -36, -17},   // the first midpoint, no pass
        {-17, -19, -30, -36, -18.5}, // one pass toward end 2
        {-20, -17, -30, -36, -17.75},  // stuck after one pass until the tolerance grows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level_1);
        EXPECT_EQ(nsm::level_meter_interpolate(c.level_1, c.level_2, c.threshold_1,
                                               c.threshold_2, 15.9, 0.5),
                  c.expected);
        // A negative tolerance must act like its magnitude.
        EXPECT_EQ(nsm::level_meter_interpolate(c.level_1, c.level_2, c.threshold_1,
                                               c.threshold_2, 15.9, -0.5),
                  c.expected);
    }
}

TEST(LevelMeter, InitialisesForTheSampleRate) {
    const nsm::LevelMeter meter = fresh_meter();
    EXPECT_EQ(meter.sample_rate, 8000.0f);
    EXPECT_EQ(meter.activity_threshold[0], std::ldexp(1.0, -15));
    EXPECT_EQ(meter.activity_threshold[14], 0.5);
    for (int j = 0; j < nsm::THRESHOLD_COUNT; ++j) {
        // The count starts at the full 1600, not at 0. The silence test below shows that no
        // activity is counted before the envelope has reached a threshold.
        EXPECT_EQ(meter.hangover_count[j], HANGOVER);
        EXPECT_EQ(meter.activity_count[j], 0u);
    }
    // The extremes start at the opposite ends of the 16-bit range, so the first sample replaces
    // both.
    EXPECT_EQ(meter.max_sample, -32768.0);
    EXPECT_EQ(meter.min_sample, 32767.0);
}

TEST(LevelMeter, SilenceHasNoSpeech) {
    nsm::LevelMeter meter = fresh_meter();
    const std::vector<float> zeros(80, 0.0f);
    EXPECT_EQ(nsm::level_meter_process(zeros.data(), 80, &meter), nsm::NO_SPEECH_DB);
    for (int j = 0; j < nsm::THRESHOLD_COUNT; ++j) EXPECT_EQ(meter.activity_count[j], 0u);
    EXPECT_EQ(meter.dc_level, 0.0);
    EXPECT_EQ(meter.rms_db, -200.0);
    EXPECT_EQ(meter.activity_factor, 0.0);
    EXPECT_EQ(meter.max_sample, 0.0);
    EXPECT_EQ(meter.min_sample, 0.0);
}

TEST(LevelMeter, EmptyBlockChangesNothing) {
    nsm::LevelMeter meter = fresh_meter();
    EXPECT_EQ(nsm::level_meter_process(nullptr, 0, &meter), nsm::NO_SPEECH_DB);
    const std::vector<float> speech = to_floats(nsm_test::read_samples(NSM_EXAMPLES "/speech.raw"));
    nsm::LevelMeter fed = fresh_meter();
    const double level = feed(&fed, speech, 80);
    const nsm::LevelMeter before = fed;
    // Zero and negative lengths read nothing, and the level of the earlier samples comes back.
    EXPECT_EQ(nsm::level_meter_process(speech.data(), 0, &fed), level);
    EXPECT_EQ(nsm::level_meter_process(speech.data(), -5, &fed), level);
    EXPECT_TRUE(same_record(before, fed));
}

TEST(LevelMeter, BlockCuttingChangesNothing) {
    std::vector<float> signal = to_floats(nsm_test::read_samples(NSM_EXAMPLES "/speech.raw"));
    signal.resize(80000);
    std::vector<nsm::LevelMeter> meters;
    std::vector<double> levels;
    for (const std::size_t block : {std::size_t{1}, std::size_t{80}, std::size_t{8000}}) {
        meters.push_back(fresh_meter());
        levels.push_back(feed(&meters.back(), signal, block));
    }
    EXPECT_GT(levels[0], nsm::NO_SPEECH_DB);
    for (std::size_t k = 1; k < meters.size(); ++k) {
        EXPECT_EQ(levels[k], levels[0]);
        EXPECT_TRUE(same_record(meters[k], meters[0]));
    }
}

// The two smoothing stages, written out, to see where the envelope stands.
std::vector<double> envelope_2_of(const std::vector<float>& x) {
    // The factor is exp(-1/240), about 0.99584. The second stage takes the first one's new value,
    // not the one before. Keep the order of operations: the result is compared with the thresholds
    // sample by sample, and the test expects exact counts.
    const double g = std::exp(-1.0 / (static_cast<double>(8000.0f) * 0.03));
    double e1 = 0.0, e2 = 0.0;
    std::vector<double> out;
    for (const float v : x) {
        e1 = g * e1 + (1.0 - g) * std::fabs(static_cast<double>(v));
        e2 = g * e2 + (1.0 - g) * e1;
        out.push_back(e2);
    }
    return out;
}

TEST(LevelMeter, HangoverCountsExactlyPointTwoSecondsAfterTheEnvelopeFalls) {
    // A burst at 0.3 of full scale between long silences.
    std::vector<int16_t> samples(4000, 0);
    samples.insert(samples.end(), 3000, 9830);
    // The 20000 zeros leave time for the envelope to fall below the lowest threshold and for the
    // 1600 samples of hangover to run out before the signal ends.
    samples.insert(samples.end(), 20000, 0);
    const std::vector<float> x = to_floats(samples);
    const std::vector<double> envelope = envelope_2_of(x);
    nsm::LevelMeter meter = fresh_meter();
    feed(&meter, x, 80);
    for (int j = 0; j < nsm::THRESHOLD_COUNT; ++j) {
        SCOPED_TRACE(j);
        const double threshold = meter.activity_threshold[j];
        std::size_t first = envelope.size(), last = 0;
        for (std::size_t n = 0; n < envelope.size(); ++n) {
            if (envelope[n] >= threshold) {
                first = std::min(first, n);
                last = n;
            }
        }
        if (first == envelope.size()) {
            EXPECT_EQ(meter.activity_count[j], 0u);  // never reached: never counted
            continue;
        }
        // A single burst makes one unbroken stretch over a threshold. If it lasted from sample
        // 4100 to 7300, the count would be 7300 - 4100 + 1 + 1600 = 4801.
        EXPECT_EQ(meter.activity_count[j], last - first + 1 + HANGOVER);
    }
    EXPECT_EQ(meter.activity_count[14], 0u);
    EXPECT_GT(meter.activity_count[12], 0u);
}

TEST(LevelMeter, QuietSignalBelowTheLowestThresholdHasNoSpeech) {
    // |x| averages 2^-16: the envelope settles below 2^-15.
    std::vector<int16_t> samples(80000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 2);
    nsm::LevelMeter meter = fresh_meter();
    EXPECT_EQ(feed(&meter, to_floats(samples), 80), nsm::NO_SPEECH_DB);
    EXPECT_EQ(meter.activity_count[0], 0u);
}

TEST(LevelMeter, SteadyToneMeasuresItsOwnLevel) {
    // A square wave of amplitude A, active throughout: the active level is
    // the wave's level within the interpolation tolerance.
    for (const int16_t amplitude : {int16_t{1000}, int16_t{8192}, int16_t{30000}}) {
        SCOPED_TRACE(amplitude);
        std::vector<int16_t> samples(16000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>((i / 4) % 2 ? -amplitude : amplitude);
        }
        nsm::LevelMeter meter = fresh_meter();
        const double level = feed(&meter, to_floats(samples), 80);
        const double a = amplitude / 32768.0;
        // Amplitude 8192 is a quarter of full scale, -12.04 dB. The margin of 0.6 is a little more
        // than the 0.5 of tolerance used for the interpolation above.
        EXPECT_NEAR(level, 20.0 * std::log10(a), 0.6);
        EXPECT_NEAR(meter.activity_factor, 1.0, 0.15);
    }
}

TEST(LevelMeter, TrailingSilenceBeyondTheHangoverLeavesTheLevel) {
    std::vector<int16_t> samples = nsm_test::read_samples(NSM_EXAMPLES "/speech.raw");
    nsm::LevelMeter a = fresh_meter();
    nsm::LevelMeter b = fresh_meter();
    std::vector<int16_t> longer = samples;
    longer.insert(longer.end(), 24000, 0);
    const double level_a = feed(&a, to_floats(samples), 80);
    const double level_b = feed(&b, to_floats(longer), 80);
    // The example already ends in 0.5 s of silence: nothing more is active.
    for (int j = 0; j < nsm::THRESHOLD_COUNT; ++j) EXPECT_EQ(a.activity_count[j], b.activity_count[j]);
    EXPECT_EQ(level_a, level_b);
    // The extra 3 s lengthen the total time but add no active samples, so the factor falls while
    // the level stays the same.
    EXPECT_LT(b.activity_factor, a.activity_factor);
    EXPECT_NEAR(level_a, -26.0, 1.5);
}

}  // namespace
