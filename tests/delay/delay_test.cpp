// The delay estimator on synthetic tests made from the example recordings:
// known delays of both signs, noises of several colours down to -20 dB
// SNR, babble of the same talker, inversion, gain, band-pass filtering,
// silence padding, drift and a jump, and the refusals.
#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/delayed_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "synth.h"
#include "support/random.h"
#include "support/test_support.h"

namespace {

using Samples = std::vector<int16_t>;

// The first call loads all three recordings, whatever name it asks for, and later calls return
// references to the same vectors, which live until the program ends. A name other than speech or
// input gives the output.
const Samples& example(const std::string& name) {
    static const Samples speech = nsm_test::read_samples(std::string(NSM_EXAMPLES) + "/speech.raw");
    static const Samples input = nsm_test::read_samples(std::string(NSM_EXAMPLES) + "/input.raw");
    static const Samples output = nsm_test::read_samples(std::string(NSM_EXAMPLES) + "/output.raw");
    return name == "speech" ? speech : name == "input" ? input : output;
}

int16_t clip(double v) {
    // Clamping comes before rounding, so the cast cannot overflow: loud sums saturate as they
    // would in a recording instead of wrapping to the opposite sign.
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

std::vector<double> as_doubles(const Samples& s) { return std::vector<double>(s.begin(), s.end()); }

Samples as_samples(const std::vector<double>& x) {
    Samples s;
    s.reserve(x.size());
    for (const double v : x) s.push_back(clip(v));
    return s;
}

// signal[n] = x[n - d]: d samples of zeros in front, or the first -d dropped.
std::vector<double> delayed(const std::vector<double>& x, int32_t d) {
    if (d >= 0) {
        std::vector<double> y(static_cast<std::size_t>(d), 0.0);
        y.insert(y.end(), x.begin(), x.end());
        return y;
    }
    // The minimum keeps the start inside x: dropping more samples than there are gives an empty
    // vector.
    return std::vector<double>(x.begin() + std::min<std::ptrdiff_t>(-d, static_cast<std::ptrdiff_t>(x.size())), x.end());
}

double mean_square(const std::vector<double>& x) {
    double sum = 0.0;
    for (const double v : x) sum += v * v;
    // An empty signal gives 0 instead of a division by zero. plus_noise divides by this value for
    // its noise, so the noise must be neither empty nor silent.
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

using Random = nsm::test::SplitMix64;

enum class Colour { white, pink, brown };

std::vector<double> noise(Colour colour, std::size_t n, uint64_t seed) {
    Random r{seed};
    std::vector<double> x(n);
    double b0 = 0, b1 = 0, b2 = 0, level = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // One draw is taken per sample whatever the colour, so the same seed always gives the same
        // noise and each case can be repeated exactly.
        const double w = r.between(-1.0, 1.0);
        switch (colour) {
            case Colour::white:
                x[i] = w;
                break;
            case Colour::pink:  // three first-order sections: about -3 dB per octave
                // The three states carry over from sample to sample; the slowest, with factor
                // 0.99765, remembers about 425 samples and supplies the low frequencies.
                b0 = 0.99765 * b0 + w * 0.0990460;
                b1 = 0.96300 * b1 + w * 0.2965164;
                b2 = 0.57000 * b2 + w * 1.0526913;
                x[i] = b0 + b1 + b2 + w * 0.1848;
                break;
            case Colour::brown:  // leaky integration: -6 dB per octave
                // Without the leak this would be a random walk that wanders off without bound. The
                // factor 0.995 forgets over about 200 samples and keeps the level bounded.
                level = 0.995 * level + w;
                x[i] = level;
                break;
        }
    }
    return x;
}

// x plus `n` scaled to `snr_db` below x's mean square.
std::vector<double> plus_noise(const std::vector<double>& x, const std::vector<double>& n,
                               double snr_db) {
    // Solves gain^2 * mean_square(n) = mean_square(x) * 10^(-snr_db / 10). At -20 dB the noise has
    // 100 times the power of x. Both means run over the complete signals, silence included, so the
    // ratio during speech itself is better than the figure given.
    const double gain = std::sqrt(mean_square(x) / mean_square(n) * std::pow(10.0, -snr_db / 10.0));
    std::vector<double> y(x);
    // The result keeps the length of x: extra noise is ignored, and noise that is too short leaves
    // the tail clean.
    for (std::size_t i = 0; i < y.size() && i < n.size(); ++i) y[i] += gain * n[i];
    return y;
}

// Linear-phase band-pass FIR (windowed sinc), 300-3400 Hz: delays by half its length.
constexpr int BANDPASS_TAPS = 31;
std::vector<double> band_passed(const std::vector<double>& x) {
    constexpr double RATE = 8000.0;
    const int m = BANDPASS_TAPS / 2;
    std::vector<double> h(BANDPASS_TAPS);
    const auto sinc_lp = [&](double fc, int k) {
        // At k = 0 the sine quotient would be 0 / 0, so its limit 2 * fc / RATE is used.
        return k == 0 ? 2 * fc / RATE : std::sin(2 * std::numbers::pi * fc / RATE * k) / (std::numbers::pi * k);
    };
    for (int i = 0; i < BANDPASS_TAPS; ++i) {
        // Counting from the middle tap makes the filter symmetric, so it delays all frequencies
        // alike by 15 samples. The expected delays of filtered cases add exactly that.
        const int k = i - m;
        const double hamming = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (BANDPASS_TAPS - 1));
        // The difference of two low-passes keeps what lies between 300 and 3400 Hz.
        h[static_cast<std::size_t>(i)] = (sinc_lp(3400.0, k) - sinc_lp(300.0, k)) * hamming;
    }
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        // Input before the first sample counts as zero, and the bound on i keeps the index from
        // running below it. The output has the length of the input, so the last 15 samples' worth
        // of filter tail is cut off.
        for (int i = 0; i < BANDPASS_TAPS && static_cast<std::size_t>(i) <= n; ++i) {
            y[n] += h[static_cast<std::size_t>(i)] * x[n - static_cast<std::size_t>(i)];
        }
    }
    return y;
}

// Takes x by value, so the caller's signal is left as it was.
std::vector<double> scaled(std::vector<double> x, double gain) {
    for (double& v : x) v *= gain;
    return x;
}

// Babble of the same talker: copies of the speech shifted far beyond the
// search range, summed.
std::vector<double> babble(const std::vector<double>& speech) {
    const std::size_t shifts[] = {9000, 23000, 41000, 67000};
    std::vector<double> b(speech.size(), 0.0);
    for (const std::size_t s : shifts) {
        // The index wraps round the end, so all of the copies cover the full length and the babble
        // stays equally dense from the first sample to the last.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] += speech[(i + s) % speech.size()];
    }
    return b;
}

// x read at a clock `ppm` parts per million fast, by linear interpolation.
std::vector<double> drifted(const std::vector<double>& x, double ppm) {
    // A positive ppm steps through x faster, so the result is shorter and its content comes ever
    // earlier: at 100 ppm one sample early after 10,000. A negative value makes it ever later.
    const double step = 1.0 + ppm * 1e-6;
    std::vector<double> y;
    // The bound ensures that x[i + 1] exists for the interpolation; an empty x gives an empty
    // result.
    for (double t = 0.0; t + 1.0 < static_cast<double>(x.size()); t += step) {
        const auto i = static_cast<std::size_t>(t);
        const double f = t - static_cast<double>(i);
        y.push_back(x[i] * (1.0 - f) + x[i + 1] * f);
    }
    return y;
}

// The copies lie one whole recording apart, about 14 s, far more than any delay searched here, so
// the repetition adds no second match inside the range.
std::vector<double> repeated(const std::vector<double>& x, int times) {
    std::vector<double> y;
    for (int k = 0; k < times; ++k) y.insert(y.end(), x.begin(), x.end());
    return y;
}

// expected is in samples and positive when the signal comes later than the speech, the same sign
// as in delayed.
struct Case {
    std::string name;
    Samples speech;
    Samples signal;
    int32_t expected;
    bool inverted = false;
    bool parts_hold_speech = true;  // false: a part may fall on silence alone
    // A file compared whole gives two parts; a longer one a part per window.
    std::size_t parts = 2;
};

std::vector<Case> found_cases() {
    const std::vector<double> speech = as_doubles(example("speech"));
    const std::vector<double> input = as_doubles(example("input"));
    const std::vector<double> output = as_doubles(example("output"));
    const Samples s = example("speech");
    std::vector<Case> cases;
    // Takes in no delay, the smallest step, exactly one frame of 80 samples, values that are no
    // whole frames, a large delay and a signal that starts early.
    for (const int32_t d : {0, 1, 48, 80, 257, 1999, -320}) {
        cases.push_back({"input_" + std::to_string(d), s, as_samples(delayed(input, d)), d});
        cases.push_back({"output_" + std::to_string(d), s, as_samples(delayed(output, d)), d});
    }
    const Colour colours[] = {Colour::white, Colour::pink, Colour::brown};
    const char* colour_names[] = {"white", "pink", "brown"};
    for (int c = 0; c < 3; ++c) {
        for (const double snr : {0.0, -10.0, -20.0}) {
            // The extra 300 samples cover the 123 the signal gains from its delay, so the noise
            // reaches its end. The seed depends on the colour alone: the three levels of one
            // colour differ in gain, not in noise.
            const std::vector<double> n = noise(colours[c], speech.size() + 300, 11 + c);
            cases.push_back({std::string(colour_names[c]) + "_" + std::to_string(static_cast<int>(snr)) + "dB",
                             s, as_samples(plus_noise(delayed(speech, 123), n, snr)), 123});
        }
    }
    // The babble is delayed together with the speech, so the interfering copies keep their full
    // distance from the true match.
    cases.push_back({"babble_-5dB", s, as_samples(plus_noise(delayed(speech, 80), delayed(babble(speech), 80), -5.0)), 80});
    cases.push_back({"inverted", s, as_samples(scaled(delayed(input, 48), -1.0)), 48, true});
    cases.push_back({"gain_-20dB", s, as_samples(scaled(delayed(output, 257), 0.1)), 257});
    // The expected delay is the 80 put in plus the filter's own 15, thus 95.
    cases.push_back({"band_pass", s, as_samples(band_passed(delayed(input, 80))), 80 + BANDPASS_TAPS / 2});
    // The noise is set against the signal after filtering and attenuation, so -5 dB holds for the
    // quiet result and not for the original. The expected delay is 48 + 15 = 63.
    cases.push_back({"band_pass_gain_-20dB_noise_-5dB", s,
                     as_samples(plus_noise(scaled(band_passed(delayed(speech, 48)), 0.1), noise(Colour::pink, speech.size() + 48, 5), -5.0)),
                     48 + BANDPASS_TAPS / 2});
    // 30 s of silence before and 20 s after: the windows with the most speech are used.
    {
        // At 8000 samples per second, 240000 zeros are 30 s and the 160000 below are 20 s. The
        // delay of -320 then removes nothing but leading silence. The file is too long to be
        // compared whole, so seven parts are expected, and some of them may hold no speech.
        const std::vector<double> front(240000, 0.0);
        const std::vector<double> back(160000, 0.0);
        std::vector<double> padded_speech = front;
        padded_speech.insert(padded_speech.end(), speech.begin(), speech.end());
        padded_speech.insert(padded_speech.end(), back.begin(), back.end());
        std::vector<double> padded_input = front;
        padded_input.insert(padded_input.end(), input.begin(), input.end());
        padded_input.insert(padded_input.end(), back.begin(), back.end());
        cases.push_back({"silence_padded", as_samples(padded_speech),
                         as_samples(delayed(padded_input, -320)), -320, false, false, 7});
    }
    return cases;
}

TEST(DelayEstimate, FindsKnownDelaysExactly) {
    for (const Case& c : found_cases()) {
        SCOPED_TRACE(c.name);
        const nsm::DelayEstimate e = nsm::estimate_delay(c.speech, c.signal, nsm::DelayOptions{});
        EXPECT_EQ(e.failure, nsm::DelayFailure::none) << nsm::delay_failure_text(e.failure);
        EXPECT_EQ(e.delay, c.expected);
        EXPECT_EQ(e.inverted, c.inverted);
        EXPECT_FALSE(e.varies);
        EXPECT_GE(e.confidence, nsm::MIN_PEAK_RATIO);
        // Asserted, not just expected, because the loop below has to run over the right parts to
        // prove anything.
        ASSERT_EQ(e.parts.size(), c.parts);
        // A part that falls on silence may be unfound without counting here: the figure has to
        // stay 0 even for the silence-padded case, where found is not demanded of the parts.
        EXPECT_EQ(e.parts_not_found, 0);
        for (const nsm::DelayPart& p : e.parts) {
            if (c.parts_hold_speech) {
                EXPECT_TRUE(p.found);
            }
            // The delay of a part is compared only where one was found.
            if (p.found) {
                EXPECT_EQ(p.delay, c.expected);
            }
        }
    }
}

// The project's synthetic tests (speech-like bursts, noise also in front
// of the delayed files, output gains and shortfalls): every delay exact.
TEST(DelayEstimate, FindsTheDelaysOfTheSyntheticTests) {
    constexpr int SEEDS = 12;
    constexpr double SECONDS = 8.0;
    for (int seed = 0; seed < SEEDS; ++seed) {
        SCOPED_TRACE(seed);
        // The seed decides the settings, and the same seed then drives the recordings. The delays
        // in the settings are the truth against which the estimates are compared, so no expected
        // numbers are written here.
        const auto settings = nsm::analyze::synth::settings_for_seed(static_cast<uint64_t>(seed), SECONDS);
        const auto rec = nsm::analyze::synth::make_recordings(static_cast<uint64_t>(seed), settings);
        const nsm::DelayEstimate in = nsm::estimate_delay(rec.speech, rec.input, nsm::DelayOptions{});
        const nsm::DelayEstimate out = nsm::estimate_delay(rec.speech, rec.output, nsm::DelayOptions{});
        EXPECT_TRUE(in.found()) << nsm::delay_failure_text(in.failure);
        EXPECT_TRUE(out.found()) << nsm::delay_failure_text(out.failure);
        EXPECT_EQ(in.delay, settings.input_delay);
        EXPECT_EQ(out.delay, settings.output_delay);
    }
}

TEST(DelayEstimate, DriftAndJumpVary) {
    const std::vector<double> speech = repeated(as_doubles(example("speech")), 2);
    const std::vector<double> input = repeated(as_doubles(example("input")), 2);
    const Samples s = as_samples(speech);
    {
        // At -100 ppm the input falls behind by one sample in every 10,000, starting from a delay
        // of 40, so no single delay fits the whole file.
        const nsm::DelayEstimate e = nsm::estimate_delay(s, as_samples(delayed(drifted(input, -100.0), 40)), nsm::DelayOptions{});
        EXPECT_TRUE(e.varies);
        // 100 ppm of 28 s is 28 samples: the parts' estimates spread over most of it.
        EXPECT_GT(e.part_delay_max - e.part_delay_min, 10);
    }
    {
        std::vector<double> jumped = delayed(input, 40);
        const std::size_t half = jumped.size() / 2;
        std::vector<double> y(jumped.begin(), jumped.begin() + static_cast<std::ptrdiff_t>(half));
        // 80 zeros pushed into the middle leave the first half at a delay of 40 and move the
        // second to 40 + 80 = 120. The parts must report exactly these two values as their
        // extremes.
        y.insert(y.end(), 80, 0.0);
        y.insert(y.end(), jumped.begin() + static_cast<std::ptrdiff_t>(half), jumped.end());
        const nsm::DelayEstimate e = nsm::estimate_delay(s, as_samples(y), nsm::DelayOptions{});
        EXPECT_TRUE(e.varies);
        EXPECT_EQ(e.part_delay_min, 40);
        EXPECT_EQ(e.part_delay_max, 120);
    }
}

struct Refusal {
    std::string name;
    Samples speech;
    Samples signal;
    int32_t max_delay;
    nsm::DelayFailure failure;
};

TEST(DelayEstimate, RefusesWhatItCannotAnswer) {
    const Samples s = example("speech");
    const Samples in = example("input");
    // Samples 16000 to 20000 are half a second, from 2.0 s to 2.5 s. It is used both as speech and
    // as signal, so even a perfect match is refused when there is too little speech to rely on.
    const Samples half_second(s.begin() + 16000, s.begin() + 20000);
    // The order of the checks shows in the rows: empty speech counts as too little speech, an
    // empty signal as silent. Samples of 1 lie on the -90 dB level floor and so count as silence.
    // The noise is scaled by 3000 so that it fails for lack of a peak and not for being silent.
    // The last two rows put the true delay outside the range on either side: 257 with a limit of
    // 200, and -600 with a limit of 500.
    const Refusal cases[] = {
        {"silent speech", Samples(s.size(), 0), in, 2000, nsm::DelayFailure::speech_silent},
        {"speech of +-1 only", Samples(s.size(), 1), in, 2000, nsm::DelayFailure::speech_silent},
        {"silent input", s, Samples(s.size(), 0), 2000, nsm::DelayFailure::silent},
        {"empty input", s, Samples(), 2000, nsm::DelayFailure::silent},
        {"empty speech", Samples(), in, 2000, nsm::DelayFailure::too_little_speech},
        {"half a second of speech", half_second, half_second, 2000,
         nsm::DelayFailure::too_little_speech},
        {"white noise only", s, as_samples(scaled(noise(Colour::white, s.size(), 3), 3000.0)), 2000,
         nsm::DelayFailure::no_clear_peak},
        {"delay beyond the range", s, as_samples(delayed(as_doubles(in), 257)), 200,
         nsm::DelayFailure::peak_at_edge},
        {"negative delay beyond the range", s, as_samples(delayed(as_doubles(in), -600)), 500,
         nsm::DelayFailure::peak_at_edge},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        nsm::DelayOptions options;
        options.max_delay = c.max_delay;
        const nsm::DelayEstimate e = nsm::estimate_delay(c.speech, c.signal, options);
        EXPECT_EQ(e.failure, c.failure) << nsm::delay_failure_text(e.failure);
        EXPECT_FALSE(e.found());
    }
}

TEST(DelayEstimate, FindsADelayAtTheEndOfTheRange) {
    const Samples s = example("speech");
    nsm::DelayOptions options;
    // The range includes its end. A true peak on the last delay searched must be accepted, whereas
    // one still rising at the edge, as with 257 under a limit of 200, is refused.
    options.max_delay = 257;
    const nsm::DelayEstimate e =
        nsm::estimate_delay(s, as_samples(delayed(as_doubles(example("input")), 257)), options);
    EXPECT_EQ(e.failure, nsm::DelayFailure::none);
    EXPECT_EQ(e.delay, 257);
}

TEST(DelayEstimate, EveryFailureHasWordsAndAKey) {
    using nsm::DelayFailure;
    // The list is written by hand, so a failure added to the enum is not covered until it is added
    // here too.
    const DelayFailure all[] = {DelayFailure::file_error,    DelayFailure::speech_silent,
                                DelayFailure::too_little_speech, DelayFailure::silent,
                                DelayFailure::no_clear_peak, DelayFailure::peak_at_edge};
    for (const DelayFailure f : all) {
        EXPECT_STRNE(nsm::delay_failure_text(f), "");
        EXPECT_STRNE(nsm::delay_failure_key(f), "");
    }
    // Success has an empty key, so that the key alone tells whether an estimate failed.
    EXPECT_STREQ(nsm::delay_failure_key(DelayFailure::none), "");
}

// The files are read as the measurement reads them: a WAV header is skipped,
// and the two estimates of estimate_delays equal those of estimate_delay.
TEST(DelayEstimates, ReadFromFilesAsFromMemory) {
    nsm_test::TempDir dir;
    const Samples s = example("speech");
    const Samples in = as_samples(delayed(as_doubles(example("input")), 80));
    // The output comes early and negated while the input comes late, so a mix-up of the two files
    // or their signs would show.
    const Samples out = as_samples(scaled(delayed(as_doubles(example("output")), -48), -1.0));
    const std::string speech = dir.write_samples("speech.raw", s);
    std::vector<unsigned char> wav(44, 0);  // a .wav name without RIFF: 44 bytes skipped
    const std::vector<unsigned char> in_bytes = nsm_test::to_bytes(in);
    wav.insert(wav.end(), in_bytes.begin(), in_bytes.end());
    const std::string input = dir.write("input.wav", wav);
    const std::string output = dir.write_samples("output.raw", out);
    const nsm::DelayEstimates d = nsm::estimate_delays(speech, input, output, nsm::DelayOptions{});
    EXPECT_EQ(d.file_status, nsm::SignalStatus::ok);
    EXPECT_TRUE(d.whole_file);
    // The count is the speech's, although the input is 80 samples longer and the output 48
    // shorter.
    EXPECT_EQ(d.samples_compared, static_cast<int64_t>(s.size()));
    EXPECT_EQ(d.input.failure, nsm::DelayFailure::none);
    EXPECT_EQ(d.input.delay, 80);
    EXPECT_FALSE(d.input.inverted);
    EXPECT_EQ(d.output.failure, nsm::DelayFailure::none);
    EXPECT_EQ(d.output.delay, -48);
    EXPECT_TRUE(d.output.inverted);
    const nsm::DelayEstimate alone = nsm::estimate_delay(s, in, nsm::DelayOptions{});
    EXPECT_EQ(alone.delay, d.input.delay);
    // The doubles must be equal to the last bit: reading from files and skipping the header may
    // not alter what is compared.
    EXPECT_EQ(alone.confidence, d.input.confidence);

    const nsm::DelayEstimates missing =
        nsm::estimate_delays(speech, dir.path() + "/missing.raw", output, nsm::DelayOptions{});
    // One unreadable file ends the estimate for both signals, even though the output exists, and
    // the status carries the name of the file at fault.
    EXPECT_EQ(missing.file_status, nsm::SignalStatus::open_failed);
    EXPECT_EQ(missing.file_name, dir.path() + "/missing.raw");
    EXPECT_EQ(missing.input.failure, nsm::DelayFailure::file_error);
    EXPECT_EQ(missing.output.failure, nsm::DelayFailure::file_error);
}

// Measuring with the estimates equals measuring with those delays given;
// a delay that cannot be estimated fails the run, with nothing measured.
TEST(DelayedRun, MeasuresWithTheEstimatesOrFails) {
    const Samples s = example("speech");
    const std::vector<unsigned char> speech = nsm_test::to_bytes(s);
    const std::vector<unsigned char> input =
        nsm_test::to_bytes(as_samples(delayed(as_doubles(example("input")), 80)));
    const std::vector<unsigned char> output =
        nsm_test::to_bytes(as_samples(delayed(as_doubles(example("output")), 257)));
    const std::vector<unsigned char> silent(speech.size(), 0);
    nsm::MemoryRecordings memory;
    const std::vector<unsigned char>* files[3] = {&speech, &input, &output};
    // The order is speech, input, output. The recordings are handed over as pointers and sizes, so
    // the vectors must outlive the runs below.
    for (int r = 0; r < 3; ++r) {
        memory.data[r] = files[r]->data();
        memory.size[r] = files[r]->size();
    }
    nsm::MeasurementOptions given;
    given.input_delay = 80;
    given.output_delay = 257;
    // These names belong to no files. They still matter, because the header rule and the failure
    // text go by the name.
    const nsm::RunOutcome expected = nsm::run_measurement("s.raw", "i.raw", "o.raw", given, &memory);
    ASSERT_TRUE(expected.ok());

    nsm::MeasurementOptions options;  // delays 0, replaced by the estimates
    options.output_delay = 257;
    // Only the input's delay is to be estimated; the output keeps the given 257. The options start
    // with an input delay of 0, so a run that skipped the estimate would measure with the wrong
    // delay and fail the comparison below.
    const nsm::DelayedRun run = nsm::run_measurement_with_delays(
        "s.raw", "i.raw", "o.raw", options, nsm::AutoDelays{true, false}, nsm::DelayOptions{},
        &memory);
    ASSERT_TRUE(run.outcome.ok());
    EXPECT_TRUE(run.estimated.input);
    EXPECT_FALSE(run.estimated.output);
    // The delays really used are written back into the options of the outcome, where a report can
    // find them.
    EXPECT_EQ(run.outcome.measurement.options.input_delay, 80);
    EXPECT_EQ(run.outcome.measurement.options.output_delay, 257);
    EXPECT_EQ(run.estimates.output.delay, 257);
    EXPECT_EQ(run.outcome.measurement.figures.report_line, expected.measurement.figures.report_line);

    // Puts silence in the output's place, while the input can still be estimated, so the failure
    // has to name the output.
    memory.data[2] = silent.data();
    memory.size[2] = silent.size();
    const nsm::DelayedRun failed = nsm::run_measurement_with_delays(
        "s.raw", "i.raw", "o.raw", options, nsm::AutoDelays{true, true}, nsm::DelayOptions{},
        &memory);
    EXPECT_EQ(failed.outcome.failure.kind, nsm::FailureKind::delay_not_found);
    EXPECT_EQ(failed.outcome.failure.file_role, nsm::FileRole::output);
    EXPECT_EQ(failed.outcome.failure.file_name, "o.raw");
    EXPECT_EQ(failed.estimates.output.failure, nsm::DelayFailure::silent);
    EXPECT_FALSE(failed.outcome.has_statistics());
    EXPECT_EQ(nsm::failure_line(failed.outcome.failure), "ERROR: Fail to find the delay of o.raw!\n");

    // A file the estimator cannot read fails as the measurement fails on it.
    const nsm::DelayedRun missing = nsm::run_measurement_with_delays(
        "s.raw", "/nonexistent/i.raw", "o.raw", options, nsm::AutoDelays{true, true},
        nsm::DelayOptions{});
    EXPECT_EQ(missing.outcome.failure.kind, nsm::FailureKind::open_failed);
    EXPECT_EQ(missing.outcome.failure.file_name, "s.raw");
}

}  // namespace

namespace {

// estimate_delay takes one signal and goes by the input's mode and given delay, so nothing has to
// be set for the output.
nsm::DelayOptions checking(int32_t given) {
    nsm::DelayOptions o;
    o.input_mode = nsm::DelayMode::check;
    o.input_given = given;
    return o;
}

// A file whose delay steps between two values every `period` samples.
std::vector<double> stepping(const std::vector<double>& x, int32_t a, int32_t b, std::size_t period) {
    const std::vector<double> at_a = delayed(x, a);
    const std::vector<double> at_b = delayed(x, b);
    std::vector<double> y(x.size());
    // Both delays must be zero or more, because delayed shortens x for a negative one and the
    // index would run past its end. At a step from 0 to 320 the last 320 samples are heard again,
    // and at a step back 320 are skipped.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = (i / period) % 2 == 0 ? at_a[i] : at_b[i];
    return y;
}

}  // namespace

// A delay that changes inside the file never passes as one constant
// estimate, whether the delay is searched for or a given one checked.
TEST(DelayEstimate, AChangingDelayIsNeverOneConstantEstimate) {
    const std::vector<double> speech = as_doubles(example("speech"));
    const std::vector<double> input = as_doubles(example("input"));
    // Ten minutes drifting by 50 ppm, 160 samples late at the start and 80
    // early at the end.
    const std::vector<double> long_speech = repeated(speech, 43);
    const Samples ten_minutes = as_samples(long_speech);
    // The rate is chosen so that 240 samples are gained over the whole length, about 49 ppm. With
    // the 160 put in front, the delay runs from 160 at the start to 160 - 240 = -80 at the end.
    const Samples drifting = as_samples(delayed(drifted(repeated(input, 43), 240.0 / static_cast<double>(long_speech.size()) * 1e6), 160));
    struct Changing {
        const char* name;
        // A pointer saves copying ten minutes of speech into each row. The vectors it points to
        // are declared before the table and outlive it.
        const Samples* speech;
        Samples signal;
        int32_t given;
    };
    const Samples short_speech = example("speech");
    // The given delay is right for some of each file: at the start of the drift, or in every other
    // 2 s step for both 0 and 320. A check that was content with a partial match would therefore
    // accept it.
    const Changing cases[] = {
        {"ten minutes of drift", &ten_minutes, drifting, 160},
        {"jitter buffer 0 and 320, 2 s steps", &short_speech, as_samples(stepping(input, 0, 320, 16000)), 0},
        {"jitter buffer 0 and 320, 2 s steps, checked at 320", &short_speech,
         as_samples(stepping(input, 0, 320, 16000)), 320},
        {"ten minutes, 0 then 320 from the middle", &ten_minutes,
         as_samples(stepping(repeated(input, 43), 0, 320, long_speech.size() / 2)), 0},
    };
    for (const Changing& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool check : {false, true}) {
            SCOPED_TRACE(check ? "checked" : "searched");
            // Both ways have to end in a full search. For the checked one this means that the look
            // around the given delay was tried and not accepted.
            const nsm::DelayEstimate e =
                nsm::estimate_delay(*c.speech, c.signal, check ? checking(c.given) : nsm::DelayOptions{});
            EXPECT_EQ(e.how, nsm::DelayMode::search);  // the look never settles it
            EXPECT_TRUE(e.varies) << "delay " << e.delay << ", " << e.parts.size() << " parts, "
                                  << e.parts_not_found << " not found";
        }
    }
    // The long file is cut into more than two parts.
    const nsm::DelayEstimate e = nsm::estimate_delay(ten_minutes, drifting, nsm::DelayOptions{});
    EXPECT_GT(e.parts.size(), 2u);
}

// A given delay that is right is settled by the look around it, with the
// full search's delay; one that is wrong, even by two samples, never is:
// the full search answers it as it answers a delay to be estimated.
TEST(DelayEstimate, ALookAroundAGivenDelaySettlesOnlyARightOne) {
    for (const Case& c : found_cases()) {
        SCOPED_TRACE(c.name);
        // This is the reference: whenever the look does not settle a case, the result has to be
        // this one.
        const nsm::DelayEstimate searched = nsm::estimate_delay(c.speech, c.signal, nsm::DelayOptions{});
        const nsm::DelayEstimate right = nsm::estimate_delay(c.speech, c.signal, checking(c.expected));
        EXPECT_TRUE(right.found());
        EXPECT_EQ(right.delay, c.expected);
        EXPECT_FALSE(right.varies);
        EXPECT_EQ(right.inverted, c.inverted);
        // A right delay may be settled by the look or still go on to the full search, and both are
        // accepted. The look may not settle an inverted signal, and it has its own limit for the
        // peak. After a fallback the confidence must equal the search's exactly.
        if (right.how == nsm::DelayMode::check) {
            EXPECT_FALSE(c.inverted);
            EXPECT_GE(right.confidence, nsm::LOOK_MIN_PEAK_RATIO);
        } else {
            EXPECT_EQ(right.confidence, searched.confidence);
        }
        // 2 and -3 lie close to the peak, 40 and 500 farther off. An error of a single sample is
        // not covered, so nothing here says how the look treats it.
        for (const int32_t off : {2, -3, 40, 500}) {
            SCOPED_TRACE(off);
            const nsm::DelayEstimate wrong = nsm::estimate_delay(c.speech, c.signal, checking(c.expected + off));
            EXPECT_EQ(wrong.how, nsm::DelayMode::search);
            EXPECT_EQ(wrong.failure, searched.failure);
            EXPECT_EQ(wrong.delay, searched.delay);
            EXPECT_EQ(wrong.confidence, searched.confidence);
            // An estimate that differs from the given delay must also be reported as a
            // contradiction, which is how a caller learns that its delay is wrong.
            EXPECT_EQ(nsm::delay_contradicts(wrong, c.expected + off), true);
        }
    }
    // Real speech at its given delays: the look settles it.
    const nsm::DelayEstimate plain = nsm::estimate_delay(example("speech"), example("input"), checking(0));
    EXPECT_EQ(plain.how, nsm::DelayMode::check);
    // A skipped file is not looked at.
    nsm::DelayOptions skip;
    skip.input_mode = nsm::DelayMode::skip;
    const nsm::DelayEstimate skipped = nsm::estimate_delay(example("speech"), example("input"), skip);
    EXPECT_EQ(skipped.how, nsm::DelayMode::skip);
    // Without a look there is no evidence, so even a given delay as far off as 1000 samples is not
    // contradicted.
    EXPECT_FALSE(nsm::delay_contradicts(skipped, 1000));
}

// A 4th-order 300 Hz high-pass (sox's 2-pole highpass twice) and sox's
// windowed-sinc high-pass turn the correlation's lobes but not the
// polarity: no file is called inverted; the same files negated are.
TEST(DelayEstimate, AHighPassIsNotAnInversion) {
    if (!nsm_test::have_program("sox")) GTEST_SKIP() << "sox filters the files";
    nsm_test::TempDir dir;
    const Samples s = example("speech");
    const char* filters[] = {"highpass 300 highpass 300", "sinc 300"};
    int files = 0;
    for (const char* filter : filters) {
        for (const char* role : {"input", "output"}) {
            for (const int32_t d : {0, 48, 257}) {
                SCOPED_TRACE(std::string(filter) + " " + role + " " + std::to_string(d));
                const std::string in = dir.write_samples("in.raw", as_samples(delayed(as_doubles(example(role)), d)));
                const std::string out = dir.path() + "/out.raw";
                // Raw files carry no description of themselves, so sox has to be told the format
                // on both sides: 8000 Hz, signed, 16 bits, one channel. The quotes keep the paths
                // whole in the shell.
                const std::string raw = "-t raw -r 8000 -e signed -b 16 -c 1 ";
                ASSERT_EQ(std::system(("sox " + raw + "'" + in + "' " + raw + "'" + out + "' " + filter).c_str()), 0);
                const Samples filtered = nsm_test::read_samples(out);
                const nsm::DelayEstimate e = nsm::estimate_delay(s, filtered, nsm::DelayOptions{});
                // The suppressed output, high-passed, may give no clear peak.
                if (std::string(role) == "input") ASSERT_TRUE(e.found()) << nsm::delay_failure_text(e.failure);
                // The filters shift the phase and can move the highest point of the correlation,
                // so a few samples of error are allowed here, unlike for the linear-phase
                // band-pass above.
                if (e.found()) EXPECT_LE(std::abs(e.delay - d), 4);
                // The inversion flag is judged only together with a found delay; a refused
                // estimate makes no claim about polarity.
                EXPECT_FALSE(e.found() && e.inverted);
                const nsm::DelayEstimate checked = nsm::estimate_delay(s, filtered, checking(d));
                EXPECT_FALSE(checked.found() && checked.inverted);
                const nsm::DelayEstimate negated =
                    nsm::estimate_delay(s, as_samples(scaled(as_doubles(filtered), -1.0)), nsm::DelayOptions{});
                // The negated file must be recognised after the windowed sinc. For the two
                // cascaded filters no result is demanded.
                if (std::string(filter) == "sinc 300") {
                    EXPECT_TRUE(negated.inverted);
                }
                ++files;
            }
        }
    }
    // 2 filters, 2 roles and 3 delays make 12 files. The count fails if a list is changed or a
    // round is left early.
    EXPECT_EQ(files, 12);
}

namespace {

void expect_same(const nsm::DelayEstimate& a, const nsm::DelayEstimate& b) {
    EXPECT_EQ(a.failure, b.failure);
    EXPECT_EQ(a.delay, b.delay);
    EXPECT_EQ(a.inverted, b.inverted);
    EXPECT_EQ(a.confidence, b.confidence);  // the same double, not a near one
    EXPECT_EQ(a.phat_delay, b.phat_delay);
    EXPECT_EQ(a.varies, b.varies);
    EXPECT_EQ(a.part_delay_min, b.part_delay_min);
    EXPECT_EQ(a.part_delay_max, b.part_delay_max);
    EXPECT_EQ(a.parts_not_found, b.parts_not_found);
    EXPECT_EQ(a.how, b.how);
    // An assertion, because the loop indexes both lists. It leaves only this helper, which works
    // because the function returns void; the calling test goes on with its next variant.
    ASSERT_EQ(a.parts.size(), b.parts.size());
    for (std::size_t p = 0; p < a.parts.size(); ++p) {
        EXPECT_EQ(a.parts[p].first_sample, b.parts[p].first_sample);
        EXPECT_EQ(a.parts[p].samples, b.parts[p].samples);
        EXPECT_EQ(a.parts[p].found, b.parts[p].found);
        EXPECT_EQ(a.parts[p].delay, b.parts[p].delay);
    }
}

}  // namespace

// Plans kept in a workspace from one estimate to the next (a batch's
// worker) give every answer of plans made for each estimate alone: over
// the synthetic cases, searched in two ranges (two sizes of transform) and
// checked at the right delay and at a wrong one, in turns on one workspace.
TEST(DelayEstimate, PlansKeptFromTestToTestGiveTheSameAnswers) {
    // Declared outside the loop, so plans made for one case are still there for the next. The
    // options hold only a pointer to it, so it has to outlive every estimate that uses it.
    nsm::DelayWorkspace workspace;
    for (const Case& c : found_cases()) {
        nsm::DelayOptions narrow;
        // Some cases have delays beyond 500, such as 1999. There the refusal, too, must be the
        // same with kept plans as without.
        narrow.max_delay = 500;
        // The four variants follow one another on the same workspace, so the transform size
        // changes back and forth. A plan reused for the wrong size, or state left over from the
        // last estimate, would show as a difference.
        const nsm::DelayOptions variants[] = {nsm::DelayOptions{}, narrow, checking(c.expected),
                                              checking(c.expected + 3)};
        for (std::size_t v = 0; v < std::size(variants); ++v) {
            SCOPED_TRACE(c.name + " variant " + std::to_string(v));
            const nsm::DelayEstimate alone = nsm::estimate_delay(c.speech, c.signal, variants[v]);
            // The copy leaves variants[v] without the workspace, so the reference estimate above
            // is made on its own.
            nsm::DelayOptions kept = variants[v];
            kept.workspace = &workspace;
            expect_same(nsm::estimate_delay(c.speech, c.signal, kept), alone);
        }
    }
    // Guards the test itself: if the workspace were ignored, every comparison would hold trivially
    // and prove nothing about kept plans.
    EXPECT_NE(workspace.plans, nullptr);  // they were kept there
}
