/*
 * Checks the noise-suppression measures in the order data flows through them: frame levels become
 * category codes, codes pick frames for the band and noise means, and those means become the
 * improvement figures that are printed as one report line. Small builders near the top make code
 * sequences and frame sets, so a test states just the runs and levels it cares about. Many
 * expectations compare doubles with exact equality, so they pin the order of additions and the way
 * a mean is taken as well as the value. A tolerance appears where a level was built by inverting
 * the formula or the expected value was worked out another way.
 */
#include "measures/measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// NaN equals nothing, itself included, so results that should be NaN are checked with std::isnan
// and not with EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Codes = std::vector<nsm::FrameCategory>;

// Returns the codes after pause marking, since classify_frames does both steps. The helper returns
// a value, so it must use EXPECT_TRUE; the ASSERT macros compile only in functions returning void.
Codes classify(const std::vector<double>& levels, double asl, double pause_threshold = -35.0) {
    nsm::CategoryArray categories;
    EXPECT_TRUE(nsm::classify_frames(levels, asl, pause_threshold, &categories));
    return categories;
}

// Takes the codes by value because marking works in place; the caller's sequence stays unchanged
// for the failure trace.
Codes marked(Codes codes) {
    nsm::mark_speech_pauses(codes);
    return codes;
}

Codes repeat(nsm::FrameCategory code, int n) { return Codes(static_cast<std::size_t>(n), code); }
Codes join(std::initializer_list<Codes> parts) {
    Codes all;
    for (const Codes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ClassifyFrames, SortsLevelsByTheThresholdsBelowTheAsl) {
    // The ASL gives the first three bounds by subtracting 1, 10 and 16 dB. The last is the sum of
    // both arguments: -26 + -35 = -61.
    const nsm::ClassThresholds t = nsm::class_thresholds(-26.0, -35.0);
    EXPECT_EQ(t.high_db, -27.0);
    EXPECT_EQ(t.mid_db, -36.0);
    EXPECT_EQ(t.low_db, -42.0);
    EXPECT_EQ(t.weak_db, -61.0);
    // Isolated levels between loud frames, so that pause marking shows too.
    EXPECT_EQ(classify({-20, -27, -30, -36, -40, -42, -50, -61, -70}, -26.0),
              (Codes{7, 6, 6, 5, 5, 4, 4, 0, 0}));
    // The same weak levels that gave 0 above now give 1, because louder frames enclose them. Here
    // -61 also shows that a level equal to a bound falls into the category below it.
    EXPECT_EQ(classify({-20, -61, -20, -70, -20}, -26.0), (Codes{7, 1, 7, 1, 7}));
}

TEST(ClassifyFrames, NotANumberIsNoSpeech) {
    EXPECT_EQ(classify({-20, NaN, -20}, -26.0), (Codes{7, 1, 7}));
    // Comparisons with a NaN threshold are false, so even -20 gets 0, and with no speech frame
    // there is no pause to mark.
    EXPECT_EQ(classify({-20, -30, -90}, NaN), (Codes{0, 0, 0}));
    // An ASL of -100 (no speech found) puts every floored level above high_db.
    EXPECT_EQ(classify({-90, -90, -50}, -100.0), (Codes{7, 7, 7}));
    EXPECT_EQ(classify({-100, -100}, -26.0, -25.0), (Codes{0, 0}));
    EXPECT_TRUE(classify({}, NaN).empty());
}

TEST(ClassifyFrames, PauseThresholdMovesTheWeakBoundary) {
    // The weak bound is now -26 + -30 = -56: -55 lies above it and stays weak speech, while -56 is
    // on it and becomes a pause.
    EXPECT_EQ(classify({-20, -55, -20}, -26.0, -30.0), (Codes{7, 4, 7}));
    EXPECT_EQ(classify({-20, -56, -20}, -26.0, -30.0), (Codes{7, 1, 7}));
}

TEST(MarkSpeechPauses, MarksShortGapsAfterTheFirstSpeechFrame) {
    struct Case {
        Codes before, after;
    };
    // A run of zeros turns into ones only if speech stands on both sides and the run is shorter
    // than 40 frames. The 39 and 40 cases hold that edge; leading and trailing runs keep their
    // zeros.
    const std::vector<Case> cases = {
        {join({{0, 0, 5, 0, 0, 0, 7}, repeat(0, 40), {6, 0, 0}}),
         join({{0, 0, 5, 1, 1, 1, 7}, repeat(0, 40), {6, 0, 0}})},
        {join({{7}, repeat(0, 39), {7}}), join({{7}, repeat(1, 39), {7}})},
        {join({{7}, repeat(0, 40), {7}}), join({{7}, repeat(0, 40), {7}})},
        {{6, 0, 6}, {6, 1, 6}},
        {{4, 0, 0, 4, 0, 5}, {4, 1, 1, 4, 1, 5}},  // weak speech ends runs
        {{0, 0, 0}, {0, 0, 0}},
        {{0, 7, 0, 0}, {0, 7, 0, 0}},  // the run at the end stays noise
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before));
        EXPECT_EQ(marked(c.before), c.after);
    }
}

TEST(BandStats, MeansOfFlooredLevels) {
    const Codes codes = {7, 7, 6, 7, 1, 0, 4};
    const std::vector<double> in = {-20, -30, -10, -40, -5, -5, -5};
    const std::vector<double> out = {-25, -35, -10, -120, -5, -5, -5};
    // Category 7 picks indices 0, 1 and 3. The output -120 is first raised to -90, so the mean is
    // (-25 - 35 - 90) / 3 = -50; without the floor it would be -60.
    const nsm::BandStats high = nsm::compute_band_stats(codes.data(), in.data(), out.data(), 7, 7);
    EXPECT_EQ(high.count, 3);
    EXPECT_EQ(high.mean_input_db, -30.0);
    EXPECT_EQ(high.mean_output_db, -50.0);
    // No frame has code 5, so the count is 0 and the means are NaN. Callers must look at the count
    // before using them.
    const nsm::BandStats low = nsm::compute_band_stats(codes.data(), in.data(), out.data(), 7, 5);
    EXPECT_EQ(low.count, 0);
    EXPECT_TRUE(std::isnan(low.mean_input_db));
    EXPECT_TRUE(std::isnan(low.mean_output_db));
    // Frames at or beyond N never count.
    const nsm::BandStats first = nsm::compute_band_stats(codes.data(), in.data(), out.data(), 2, 7);
    EXPECT_EQ(first.count, 2);
    EXPECT_EQ(first.mean_input_db, -25.0);
    EXPECT_EQ(nsm::compute_band_stats(codes.data(), in.data(), out.data(), 0, 7).count, 0);
}

TEST(BandStats, NotANumberAndTheFloorCountAsMinus90) {
    const Codes codes = {6, 6};
    const std::vector<double> in = {NaN, -90.0};
    const std::vector<double> out = {-91.0, NaN};
    const nsm::BandStats b = nsm::compute_band_stats(codes.data(), in.data(), out.data(), 2, 6);
    EXPECT_EQ(b.mean_input_db, -90.0);
    EXPECT_EQ(b.mean_output_db, -90.0);
}

// Levels whose sum times 1/n differs in the last bit from the sum divided
// by n, so that the two ways to take a mean are told apart.
std::vector<double> levels_where_reciprocal_differs(int n) {
    // Shifts the first level in tiny steps until rounding separates the two results. An empty
    // return means the search failed, so the caller must check for it.
    for (int k = 1; k < 100000; ++k) {
        std::vector<double> levels(static_cast<std::size_t>(n), -30.0);
        levels[0] = -30.0 - k * 1e-7;
        double sum = 0.0;
        for (double v : levels) sum += v;
        if (sum * (1.0 / n) != sum / n) return levels;
    }
    return {};
}

TEST(BandStats, MeanIsSumTimesReciprocal) {
    const std::vector<double> in = levels_where_reciprocal_differs(3);
    ASSERT_FALSE(in.empty());
    // Parentheses make three frames of category 5; braces would make the two-frame list 3, 5.
    const Codes codes(3, 5);
    const nsm::BandStats b = nsm::compute_band_stats(codes.data(), in.data(), in.data(), 3, 5);
    // Adds from left to right as the search did, since another order could round differently and
    // break the exact comparison.
    const double sum = (in[0] + in[1]) + in[2];
    EXPECT_EQ(b.mean_input_db, sum * (1.0 / 3));
}

TEST(LimitFramePair, FloorsAndLimitsTheReduction) {
    struct Case {
        double in, out, limited_in, limited_out;
    };
    // Both levels are raised to at least -90, with NaN treated as -90, and then the output is kept
    // no more than 50 dB below the input. For -30 and -95 the output goes to -90 and then to -80;
    // for -40 and -90 the gap is exactly 50 and nothing changes.
    const std::vector<Case> cases = {
        {-30, -90, -30, -80}, {-30, -75, -30, -75}, {-30, -95, -30, -80}, {-40, -90, -40, -90},
        {-50, -40, -50, -40}, {NaN, -20, -90, -20}, {-30, NaN, -30, -80}, {-100, -100, -90, -90},
        {-30, -80, -30, -80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " " + std::to_string(c.out));
        const nsm::FramePair p = nsm::limit_frame_pair(c.in, c.out);
        EXPECT_EQ(p.input_db, c.limited_in);
        EXPECT_EQ(p.output_db, c.limited_out);
    }
}

struct NoiseCase {
    Codes codes;
    std::vector<double> in, out;
};

NoiseCase pauses_and_noise(int pauses, double pause_in, double pause_out, int noise,
                           double noise_in, double noise_out) {
    NoiseCase c;
    // Index 0 is speech, the pauses start at index 1, a second speech frame closes them, and the
    // noise run comes last. Tests that change a frame or cut the count rely on this layout.
    c.codes = join({{7}, repeat(1, pauses), {7}, repeat(0, noise)});
    // Speech frames get equal input and output, a reduction of 0 dB, so counting one by mistake
    // would pull the mean reduction down.
    c.in = std::vector<double>(c.codes.size(), -20.0);
    c.out = c.in;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
        if (c.codes[i] == 1) c.in[i] = pause_in, c.out[i] = pause_out;
        if (c.codes[i] == 0) c.in[i] = noise_in, c.out[i] = noise_out;
    }
    return c;
}

bool noise_stats(const NoiseCase& c, nsm::NoiseStats* stats, double cn = -48.0) {
    return nsm::compute_noise_stats(c.codes.data(), c.in.data(), c.out.data(),
                                    static_cast<int64_t>(c.codes.size()), cn, stats);
}

TEST(NoiseStats, NeedsTenUsablePauseFrames) {
    nsm::NoiseStats stats{};
    // The 500 noise frames are loud enough to be usable but carry code 0, so they cannot make up
    // for the missing tenth pause.
    EXPECT_FALSE(noise_stats(pauses_and_noise(9, -30, -40, 500, -30, -40), &stats));
    EXPECT_EQ(stats.pause_count, 9);
    EXPECT_TRUE(noise_stats(pauses_and_noise(10, -30, -40, 0, -30, -40), &stats));
    EXPECT_EQ(stats.pause_count, 10);
    // Exactly at the comfort-noise limit does not count; just above does.
    EXPECT_FALSE(noise_stats(pauses_and_noise(10, -48.0, -60, 0, 0, 0), &stats));
    EXPECT_TRUE(noise_stats(pauses_and_noise(10, -47.9, -60, 0, 0, 0), &stats));
    EXPECT_FALSE(noise_stats(pauses_and_noise(10, -50.0, -60, 0, 0, 0), &stats, -50.0));
    EXPECT_TRUE(noise_stats(pauses_and_noise(10, -50.0, -60, 0, 0, 0), &stats, -50.5));
    // A NaN input counts as -90, which is below the limit, so none of the ten pauses is usable.
    EXPECT_FALSE(noise_stats(pauses_and_noise(10, NaN, -60, 0, 0, 0), &stats));
    EXPECT_FALSE(nsm::compute_noise_stats(nullptr, nullptr, nullptr, 0, -48.0, &stats));
}

TEST(NoiseStats, PausesGiveNplrAndAllNoiseFramesGiveTnlr) {
    nsm::NoiseStats stats{};
    // Ten pauses reduced by 10 dB and ten noise frames reduced by 20 dB give a total mean of (100
    // + 200) / 20 = 15, while the pause mean stays 10.
    ASSERT_TRUE(noise_stats(pauses_and_noise(10, -30, -40, 10, -30, -50), &stats));
    EXPECT_EQ(stats.noise_input_db, -30.0);
    EXPECT_EQ(stats.noise_output_db, -40.0);
    EXPECT_EQ(stats.nplr_db, 10.0);
    EXPECT_EQ(stats.tnlr_count, 20);
    EXPECT_EQ(stats.tnlr_db, 15.0);
    // Quiet noise frames and speech frames count in neither pass.
    ASSERT_TRUE(noise_stats(pauses_and_noise(10, -30, -40, 10, -48, -98), &stats));
    EXPECT_EQ(stats.tnlr_count, 10);
    EXPECT_EQ(stats.tnlr_db, 10.0);
    // The limited output level is what the output mean holds.
    ASSERT_TRUE(noise_stats(pauses_and_noise(10, -30, -90, 0, 0, 0), &stats));
    EXPECT_EQ(stats.noise_output_db, -80.0);
    EXPECT_EQ(stats.nplr_db, 50.0);
    // Louder output gives a negative reduction.
    ASSERT_TRUE(noise_stats(pauses_and_noise(10, -45, -35, 0, 0, 0), &stats));
    EXPECT_EQ(stats.nplr_db, -10.0);
}

TEST(NoiseStats, FramesAtOrBeyondTheCountAreNotLookedAt) {
    NoiseCase c = pauses_and_noise(12, -30, -40, 5, -30, -60);
    nsm::NoiseStats stats{};
    // A count of 11 covers indices 0 to 10: one speech frame and ten of the twelve pauses. The
    // noise run lies beyond it, so both counts are 10.
    ASSERT_TRUE(nsm::compute_noise_stats(c.codes.data(), c.in.data(), c.out.data(), 11, -48.0, &stats));
    EXPECT_EQ(stats.pause_count, 10);
    EXPECT_EQ(stats.tnlr_count, 10);
}

TEST(NoiseStats, NplrMultipliesByTheReciprocalAndTnlrDivides) {
    // Find reductions where the two ways to take a mean differ.
    for (int k = 1; k < 100000; ++k) {
        // With no noise frames, both means run over the same eleven reductions, so only the final
        // step can make them differ.
        NoiseCase c = pauses_and_noise(11, -30, -40, 0, 0, 0);
        c.out[1] = -40.0 - k * 1e-7;
        double sum = 0.0;
        // Sums the per-frame differences in index order; subtracting two separate sums could round
        // differently.
        for (std::size_t i = 1; i <= 11; ++i) sum += c.in[i] - c.out[i];
        if (sum * (1.0 / 11) == sum / 11) continue;
        nsm::NoiseStats stats{};
        ASSERT_TRUE(noise_stats(c, &stats));
        EXPECT_EQ(stats.nplr_db, sum * (1.0 / 11));
        EXPECT_EQ(stats.tnlr_db, sum / 11);
        return;
    }
    FAIL() << "no distinguishing case found";
}

TEST(BandSnr, LimitsAtMinus12) {
    // The noise is passed as linear power, while the band level is in dB. At -30 dB over -40 dB
    // noise the power ratio is 10, and taking off the noise share leaves 9, about 9.54 dB.
    const double p = std::pow(10.0, 0.1 * -40.0);
    EXPECT_EQ(nsm::band_snr_db(-30.0, p), 10.0 * std::log10(std::pow(10.0, 0.1 * -30.0) / p - 1.0));
    EXPECT_NEAR(nsm::band_snr_db(-30.0, p), 10.0 * std::log10(9.0), 1e-12);
    // At equal power the ratio minus one is 0, and below the noise it is negative, so the
    // logarithm has no finite value and the limit stands in for it.
    EXPECT_EQ(nsm::band_snr_db(-40.0, p), -12.0);  // equal to the noise
    EXPECT_EQ(nsm::band_snr_db(-50.0, p), -12.0);  // below it
    EXPECT_EQ(nsm::band_snr_db(NaN, p), -12.0);
    // -12.5 dB is limited; -11.5 dB stays.
    const double ratio = std::pow(10.0, -1.25);
    // Inverts the SNR formula to get the band level that yields a chosen SNR, here -12.5 dB.
    const double level = 10.0 * std::log10((1.0 + ratio) * p);
    EXPECT_EQ(nsm::band_snr_db(level, p), -12.0);
    const double above = 10.0 * std::log10((1.0 + std::pow(10.0, -1.15)) * p);
    EXPECT_NEAR(nsm::band_snr_db(above, p), -11.5, 1e-9);
}

nsm::NoiseStats noise_levels(double in, double out, double nplr = 5.0, double tnlr = 7.0) {
    // The braces fill the fields by position, so this line depends on their order in NoiseStats.
    return nsm::NoiseStats{10, in, out, nplr, 10, tnlr};
}

TEST(ResultMeasures, WeightsBandImprovementsByTheirCounts) {
    const nsm::NoiseStats noise = noise_levels(-40, -60, 20.0, 25.0);
    const nsm::BandStats band{1, -20, -30};
    const nsm::ResultMeasures one = nsm::compute_result_measures(band, {0, NaN, NaN}, {0, NaN, NaN}, noise);
    // The input band is 20 dB above its noise, a ratio of 100 - 1 = 99; the output is 30 dB above,
    // giving 999. The improvement is about 30.00 - 19.96 = 10.04 dB.
    const double in_snr = 10.0 * std::log10(std::pow(10.0, 0.1 * -20.0) / std::pow(10.0, 0.1 * -40.0) - 1.0);
    const double out_snr = 10.0 * std::log10(std::pow(10.0, 0.1 * -30.0) / std::pow(10.0, 0.1 * -60.0) - 1.0);
    EXPECT_EQ(one.snri_db, out_snr - in_snr);
    EXPECT_NEAR(one.snri_db, 10.0 * std::log10(999.0) - 10.0 * std::log10(99.0), 1e-9);
    EXPECT_EQ(one.dsn_db, one.snri_db - 20.0);
    EXPECT_EQ(one.tnlr_db, 25.0);
    EXPECT_EQ(one.nplr_db, 20.0);

    // Counts 3, 0 and 1 for the high, mid and low bands.
    const nsm::BandStats high{3, -20, -30};
    const nsm::BandStats low{1, -35, -50};
    const nsm::ResultMeasures r = nsm::compute_result_measures(high, {0, NaN, NaN}, low, noise);
    const double p_in = std::pow(10.0, 0.1 * -40.0), p_out = std::pow(10.0, 0.1 * -60.0);
    const double snri_7 = nsm::band_snr_db(-30, p_out) - nsm::band_snr_db(-20, p_in);
    const double snri_5 = nsm::band_snr_db(-50, p_out) - nsm::band_snr_db(-35, p_in);
    // The low band is added first, then the empty mid band as 0 in place of its NaN means, then
    // the high band. That is about (6.19 + 3 * 10.04) / 4 = 9.08 dB.
    EXPECT_EQ(r.snri_db, ((1.0 * snri_5 + 0.0 * 0.0) + 3.0 * snri_7) / 4.0);
}

TEST(ResultMeasures, LimitedInputSnrGivesTheFullImprovement) {
    const nsm::NoiseStats noise = noise_levels(-30, -60);
    // Input band below its noise (-12 by the limit), output 3 dB above noise.
    const double p_out = std::pow(10.0, 0.1 * -60.0);
    const double out_level = 10.0 * std::log10((1.0 + std::pow(10.0, 0.3)) * p_out);
    // The improvement is 3 - (-12) = 15 dB, so the limit on the input side bounds how much a
    // buried band can gain.
    const nsm::ResultMeasures r =
        nsm::compute_result_measures({2, -45, out_level}, {0, NaN, NaN}, {0, NaN, NaN}, noise);
    EXPECT_NEAR(r.snri_db, 15.0, 1e-9);
}

TEST(ResultMeasures, NoBandWithFramesPrintsNan) {
    const nsm::ResultMeasures r = nsm::compute_result_measures(
        {0, NaN, NaN}, {0, NaN, NaN}, {0, NaN, NaN}, noise_levels(-40, -60, 20.0, 25.0));
    EXPECT_TRUE(std::isnan(r.snri_db));
    EXPECT_TRUE(std::isnan(r.dsn_db));
    // The two noise reductions are still printed when no band has frames; only the values that
    // depend on band SNR become nan.
    EXPECT_EQ(nsm::format_report(r), "25.000000, 20.000000, nan, nan\n");
}

TEST(Report, FixedPointWithSixDigits) {
    EXPECT_EQ(nsm::format_report({1.5, -0.25, 13.9044334, -2.3891086}),
              "1.500000, -0.250000, 13.904433, -2.389109\n");
    // A NaN with its sign bit set must print without a minus, which plain printf formatting may
    // add on some platforms.
    EXPECT_EQ(nsm::format_report({0.0, 0.0, -NaN, NaN}), "0.000000, 0.000000, nan, nan\n");
    // Rounding -1e-7 to six digits gives zero but keeps the sign, so the text is -0.000000.
    EXPECT_EQ(nsm::format_report({123456.0, 1e-7, -1e-7, 50.0}),
              "123456.000000, 0.000000, -0.000000, 50.000000\n");
}

}  // namespace
