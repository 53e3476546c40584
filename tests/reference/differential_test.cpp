// Differential tests: the library against the plain reference reading, on
// several hundred generated test triplets. Everything the tool prints and
// its exit status must agree byte for byte, and the active speech level and
// the meter's activity factor bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "apps/ns_measure/command_line.h"
#include "nsmeasure/nsmeasure.h"
#include "reference_measure.h"
#include "support/test_support.h"

namespace {

using nsm_test::Bytes;
using nsm_test::Samples;

// 80 samples at 8000 Hz are 10 ms, and at two bytes a sample a frame is 160 bytes, the number
// behind many sizes below. The values are written out here and not taken from the library, so the
// generated cases do not change with it.
constexpr int FRAME_SAMPLES = 80;
constexpr double SAMPLE_RATE = 8000.0;
constexpr double PI = 3.14159265358979323846;
constexpr int WAV_HEADER_BYTES = 44;

// ---- deterministic random numbers (own generator, so that the cases are
// the same with every standard library) -----------------------------------

struct Rng {
    // The whole state of the generator. Each draw changes it, so adding, removing or reordering
    // draws gives the later cases of that test other data, and the counts the test asserts may
    // change with them.
    uint64_t state;
};

// Adds a fixed step to the state and mixes a copy of it by shifts and multiplications. Unsigned
// arithmetic wraps modulo 2^64 by the rules of the language, so a seed gives the same sequence of
// numbers on every platform.
uint64_t rng_next(Rng* rng) {
    rng->state += 0x9E3779B97F4A7C15ull;
    uint64_t z = rng->state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1).
double rng_uniform(Rng* rng) { return (double)(rng_next(rng) >> 11) * 0x1p-53; }

double rng_range(Rng* rng, double low, double high) {
    return low + (high - low) * rng_uniform(rng);
}

// The remainder picks one of high - low + 1 values: for -400 to 900 it is 0 to 1300, shifted down
// by 400. high must not be below low, or the divisor could be zero. With low equal to high a
// number is still drawn.
int rng_int(Rng* rng, int low, int high) {  // inclusive bounds
    return low + (int)(rng_next(rng) % (uint64_t)(high - low + 1));
}

// Roughly normal, unit variance: a sum of twelve uniforms.
double rng_gauss(Rng* rng) {
    // Twelve uniforms have a mean of 6 and, at 1/12 each, a variance of 1, so taking off 6 centres
    // the sum on zero. The result stays within -6 and 6, and each call uses twelve draws.
    double sum = 0.0;
    for (int k = 0; k < 12; k++) sum += rng_uniform(rng);
    return sum - 6.0;
}

// ---- byte and sample helpers ---------------------------------------------

using nsm_test::read_file;
using nsm_test::to_bytes;
using nsm_test::to_samples;

int16_t clip16(double v) {
    double r = std::nearbyint(v);
    if (r > 32767.0) return 32767;
    if (r < -32768.0) return -32768;
    return (int16_t)r;
}

Samples scaled(const Samples& s, double gain) {
    Samples out(s.size());
    for (std::size_t i = 0; i < s.size(); i++) out[i] = clip16(s[i] * gain);
    return out;
}

// The result is as long as the longer signal, with the shorter one counted as zeros past its end.
// The weighted sum is rounded once, not each part on its own, so quiet noise is not rounded away
// before the addition.
Samples mixed(const Samples& a, double ga, const Samples& b, double gb) {
    Samples out(std::max(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); i++) {
        double va = i < a.size() ? a[i] : 0.0;
        double vb = i < b.size() ? b[i] : 0.0;
        out[i] = clip16(va * ga + vb * gb);
    }
    return out;
}

// Shifted later by `delay` samples (zeros in front), or earlier when negative.
Samples delayed(const Samples& s, int delay) {
    if (delay >= 0) {
        Samples out((std::size_t)delay, 0);
        out.insert(out.end(), s.begin(), s.end());
        return out;
    }
    std::size_t skip = std::min(s.size(), (std::size_t)(-delay));
    return Samples(s.begin() + (std::ptrdiff_t)skip, s.end());
}

Bytes truncated(const Bytes& b, std::size_t size) {
    return Bytes(b.begin(), b.begin() + (std::ptrdiff_t)std::min(size, b.size()));
}

// The header holds random bytes and no valid fields, so a reader has to skip it by its length
// alone. Where it is read as samples, it is loud noise that shows in the levels.
Bytes with_header(const Bytes& b, Rng* rng) {
    Bytes out;
    out.reserve(WAV_HEADER_BYTES + b.size());
    for (int k = 0; k < WAV_HEADER_BYTES; k++) out.push_back((unsigned char)(rng_next(rng) & 0xFF));
    for (unsigned char byte : b) out.push_back(byte);
    return out;
}

// ---- cases -----------------------------------------------------------------

struct Case {
    std::string label;
    // The names decide whether a file is taken as a WAV file; the contents come from `bytes`, so
    // no file of that name has to exist.
    std::string names[3] = {"speech.raw", "input.raw", "output.raw"};
    Bytes bytes[3];
    // The arguments and `options` describe the same settings, once as text for the tool and once
    // as values for the reference and run_measurement. Whoever changes one must change the other,
    // or the case compares two different measurements.
    std::vector<std::string> option_args;  // argv after the three names
    nsm_ref::RefOptions options;            // the values those arguments store
};

std::string int_text(int64_t v) { return std::to_string(v); }

// 17 significant digits bring any finite double back bit for bit when the text is read, so the
// tool works with the same value as the reference.
std::string double_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void set_delays(Case* c, int32_t input_delay, int32_t output_delay) {
    if (input_delay != 0) {
        c->option_args.push_back("-di");
        c->option_args.push_back(int_text(input_delay));
    }
    if (output_delay != 0) {
        c->option_args.push_back("-do");
        c->option_args.push_back(int_text(output_delay));
    }
    c->options.input_delay = input_delay;
    c->options.output_delay = output_delay;
}

// The argument carries the raw value while the reference gets it as stored by
// ref_store_comfort_noise, so the tool has to apply the same rule on its own.
void set_comfort_noise(Case* c, double value) {
    c->option_args.push_back("-cn");
    c->option_args.push_back(double_text(value));
    c->options.comfort_noise_max_db = nsm_ref::ref_store_comfort_noise(value);
}

void set_pause_threshold(Case* c, double value) {
    c->option_args.push_back("-sp");
    c->option_args.push_back(double_text(value));
    c->options.pause_threshold_db = nsm_ref::ref_store_pause_threshold(value);
}

Case make_case(const std::string& label, const Bytes& speech, const Bytes& input,
               const Bytes& output) {
    Case c;
    c.label = label;
    c.bytes[0] = speech;
    c.bytes[1] = input;
    c.bytes[2] = output;
    return c;
}

std::string hex_bits(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx",
                  (unsigned long long)std::bit_cast<uint64_t>(v));
    return text;
}

std::string show(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%s)", v, hex_bits(v).c_str());
    return text;
}

nsm::MeasurementOptions library_options(const nsm_ref::RefOptions& o) {
    nsm::MeasurementOptions m;
    m.input_delay = o.input_delay;
    m.output_delay = o.output_delay;
    m.comfort_noise_max_db = o.comfort_noise_max_db;
    m.pause_threshold_db = o.pause_threshold_db;
    return m;
}

// What one comparison saw, for the summary counts.
// How a table's cases came out: each table is meant to reach its mix of
// report lines and failures, and the tests assert that it still does.
struct Tally {
    // Each case is a report, a noise-frame error or another failure, so these three counts add up
    // to `cases`; nan_reports is a part of `reports`. In {68, 63, 0, 3, 2}, 63 + 3 + 2 gives 68.
    int cases = 0;
    int reports = 0;
    int nan_reports = 0;
    int noise_errors = 0;
    int other_errors = 0;
    bool operator==(const Tally&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
    return out << t.cases << " cases: " << t.reports << " reports (" << t.nan_reports
               << " with nan), " << t.noise_errors << " noise-frame errors, " << t.other_errors
               << " other failures";
}

// Equal to the last bit; two values that are not a number count as equal
// whatever their sign and payload, since nothing printed depends on those.
bool same_double(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Comparing the bits tells 0.0 from -0.0, which == would take as equal.
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

#define EXPECT_SAME_DOUBLE(library, reference)                                         \
    EXPECT_TRUE(same_double((library), (reference)))                                   \
        << #library << ": library " << show(library) << ", reference " << show(reference)

// First index where two arrays differ, or -1; a length difference counts.
template <typename Library, typename Value>
int64_t first_difference(const Library& library, const std::vector<Value>& reference) {
    std::size_t n = std::min<std::size_t>(library.size(), reference.size());
    for (std::size_t i = 0; i < n; i++) {
        if (!same_double((double)library[i], (double)reference[i])) return (int64_t)i;
    }
    if (library.size() != reference.size()) return (int64_t)n;
    return -1;
}

// The do-while makes the macro a single statement with its own `at`. The two values are printed
// only where both arrays hold the index: with 100 and 98 otherwise equal entries the index is 98,
// and only the lengths are shown.
#define EXPECT_SAME_ARRAY(library, reference)                                         \
    do {                                                                              \
        int64_t at = first_difference((library), (reference));                        \
        EXPECT_EQ(at, -1) << #library << " differ first at index " << at              \
                          << " (library " << (library).size() << " entries, reference " \
                          << (reference).size() << ")";                               \
        if (at >= 0 && (std::size_t)at < (library).size() &&                          \
            (std::size_t)at < (reference).size()) {                                   \
            ADD_FAILURE() << "  there: library " << show((double)(library)[at])         \
                          << ", reference " << show((double)(reference)[at]);         \
        }                                                                             \
    } while (0)

// Runs one case through the reference, through the tool as a command line and through
// run_measurement. The first two are compared by output and exit status, and the stage the
// reference reached then tells how many intermediate values of the third can be compared. The
// tally is counted from the reference alone, so a deviating library fails the comparisons and
// leaves the counts as they are.
void expect_same(const Case& c, Tally* tally) {
    SCOPED_TRACE("case: " + c.label);
    nsm_ref::RefFile files[3];
    nsm::MemoryRecordings memory;
    for (int k = 0; k < 3; k++) {
        files[k].name = c.names[k].c_str();
        files[k].data = c.bytes[k].data();
        files[k].size = c.bytes[k].size();
        memory.data[k] = c.bytes[k].data();
        memory.size[k] = c.bytes[k].size();
    }
    const nsm_ref::RefResult ref = nsm_ref::ref_measure(files, c.options);

    std::vector<const char*> argv = {"ns_measure", c.names[0].c_str(), c.names[1].c_str(),
                                     c.names[2].c_str()};
    for (const auto& a : c.option_args) argv.push_back(a.c_str());
    const nsm::ToolResult tool = nsm::run_tool((int)argv.size(), argv.data(), &memory);
    EXPECT_EQ(tool.output, ref.output);
    EXPECT_EQ(tool.exit_status, ref.exit_status);

    // Everything that led to the figures, as far as the run got.
    const nsm::RunOutcome outcome = nsm::run_measurement(
        c.names[0], c.names[1], c.names[2], library_options(c.options), &memory);
    const nsm::Measurement& m = outcome.measurement;
    using nsm_ref::RefStage;
    EXPECT_EQ(outcome.ok(), ref.stage == RefStage::reported);
    // These tests rely on RefStage listing its stages in the order of the run. A run that stopped
    // early has no results for the later stages, so comparing them would mean nothing.
    if (ref.stage >= RefStage::speech_read) {
        EXPECT_EQ(m.speech_frames, ref.speech_frames);
        EXPECT_SAME_DOUBLE(m.asl_db, ref.asl_db);
        EXPECT_SAME_DOUBLE(m.activity_factor, ref.activity_factor);
        EXPECT_SAME_ARRAY(m.speech_levels, ref.speech_levels);
        EXPECT_SAME_ARRAY(m.categories, ref.categories);
    }
    if (ref.stage >= RefStage::input_read) {
        EXPECT_SAME_ARRAY(m.input_levels, ref.input_levels);
    }
    if (ref.stage >= RefStage::output_read) {
        // The frame count is final only after the output has been read, because a shorter input or
        // output lowers it; the speech frames were compared on their own above.
        EXPECT_EQ(m.frame_count, ref.frame_count);
        EXPECT_SAME_ARRAY(m.output_levels, ref.output_levels);
        const std::pair<const nsm::BandStats*, const nsm_ref::RefBand*> bands[3] = {
            {&m.high, &ref.high}, {&m.mid, &ref.mid}, {&m.low, &ref.low}};
        for (const auto& [library, reference] : bands) {
            EXPECT_EQ(library->count, reference->count);
            EXPECT_SAME_DOUBLE(library->mean_input_db, reference->mean_input_db);
            EXPECT_SAME_DOUBLE(library->mean_output_db, reference->mean_output_db);
        }
    }
    if (ref.stage >= RefStage::pauses_counted) {
        EXPECT_EQ(m.noise.pause_count, ref.noise.pause_count);
    }
    if (ref.stage >= RefStage::reported) {
        EXPECT_SAME_DOUBLE(m.noise.noise_input_db, ref.noise.noise_input_db);
        EXPECT_SAME_DOUBLE(m.noise.noise_output_db, ref.noise.noise_output_db);
        EXPECT_SAME_DOUBLE(m.noise.nplr_db, ref.noise.nplr_db);
        EXPECT_EQ(m.noise.tnlr_count, ref.noise.tnlr_count);
        EXPECT_SAME_DOUBLE(m.noise.tnlr_db, ref.noise.tnlr_db);
        EXPECT_SAME_DOUBLE(m.figures.tnlr.value, ref.tnlr_db);
        EXPECT_SAME_DOUBLE(m.figures.nplr.value, ref.nplr_db);
        EXPECT_SAME_DOUBLE(m.figures.snri.value, ref.snri_db);
        EXPECT_SAME_DOUBLE(m.figures.dsn.value, ref.dsn_db);
    }

    tally->cases++;
    if (ref.exit_status == 0) {
        tally->reports++;
        if (ref.output.find("nan") != std::string::npos) tally->nan_reports++;
    } else if (ref.stage == RefStage::pauses_counted) {
        // A run that counted its pauses but printed no report stopped for want of noise frames; a
        // failure at an earlier stage is counted below.
        tally->noise_errors++;
    } else {
        tally->other_errors++;
    }
}

Tally expect_all_same(const std::vector<Case>& cases) {
    Tally tally;
    for (const Case& c : cases) expect_same(c, &tally);
    return tally;
}

// ---- the real recordings -----------------------------------------------------

struct Example {
    Bytes speech, input, output;
};

const Example& example() {
    // Read on the first call and shared by all tests in the process. Cases copy the bytes, so
    // cutting or replacing them in a case leaves these alone.
    static const Example e = {read_file(std::string(NSM_EXAMPLES) + "/speech.raw"),
                              read_file(std::string(NSM_EXAMPLES) + "/input.raw"),
                              read_file(std::string(NSM_EXAMPLES) + "/output.raw")};
    return e;
}

Case example_case(const std::string& label) {
    const Example& e = example();
    return make_case(label, e.speech, e.input, e.output);
}

// ---- synthetic speech-like signals -------------------------------------------

struct SynthParams {
    int frames = 600;
    bool frame_aligned = false;     // bursts and gaps on frame boundaries
    double speech_min_db = -40.0;   // burst level range, dBov
    double speech_max_db = -8.0;
    double noise_db = -38.0;        // input noise level, dBov
    bool lowpass_noise = false;
    bool modulated_noise = false;
    double clean_floor_lsb = 0.0;   // background in the clean speech, in LSB
};

// Gap lengths (frames) chosen around the 40-frame pause limit, plus a few
// short and long ones.
constexpr int GAP_FRAMES[] = {1, 2, 3, 5, 9, 20, 37, 38, 39, 39, 40, 40, 41, 42, 60, 90};

// Fills a buffer of doubles with bursts separated by gaps, then adds the background and rounds to
// 16 bits only at the end. The number of samples is fixed by `frames`; what reaches past the end
// is cut off.
Samples synth_speech(const SynthParams& params, Rng* rng) {
    const std::size_t total = (std::size_t)params.frames * FRAME_SAMPLES;
    Samples out(total, 0);
    std::vector<double> x(total, 0.0);
    // The signal starts with 0 to 30 silent frames. Without alignment, up to 79 samples are added
    // here and to each burst and gap, so frames at the edges can hold part speech and part
    // silence.
    std::size_t pos = (std::size_t)rng_int(rng, 0, 30) * FRAME_SAMPLES;
    if (!params.frame_aligned) pos += (std::size_t)rng_int(rng, 0, FRAME_SAMPLES - 1);
    while (pos < total) {
        int burst_frames = rng_int(rng, 2, 70);
        std::size_t burst = (std::size_t)burst_frames * FRAME_SAMPLES;
        if (!params.frame_aligned) burst += (std::size_t)rng_int(rng, 0, FRAME_SAMPLES - 1);
        double level_db = rng_range(rng, params.speech_min_db, params.speech_max_db);
        // Turns a level in dB into a peak: -20 dB gives 0.1 x 32768 = 3276.8 as the RMS value and
        // about 4634 as the peak of a sine with that RMS.
        double amplitude = 32768.0 * std::pow(10.0, level_db / 20.0) * std::sqrt(2.0);
        // All of these are drawn for every burst, including noise bursts that use neither pitch
        // nor phase, so these settings take the same number of draws whatever the kind.
        int kind = rng_int(rng, 0, 2);
        double f0 = rng_range(rng, 90.0, 320.0);
        double phase = rng_range(rng, 0.0, 2.0 * PI);
        double vibrato = rng_range(rng, 0.0, 0.3);
        for (std::size_t k = 0; k < burst && pos + k < total; k++) {
            double t = (double)k / SAMPLE_RATE;
            // Syllable-like envelope: rises and falls within the burst,
            // or a flat gate when frame-aligned.
            double env = params.frame_aligned
                             ? 1.0
                             : std::sin(PI * (double)k / (double)burst) * 0.7 + 0.3;
            double v = 0.0;
            if (kind == 0) {  // voiced: a few harmonics
                double f = f0 * (1.0 + vibrato * std::sin(2.0 * PI * 4.0 * t));
                // Harmonics 1 to 4 weigh 1, 1/2, 1/3 and 1/4, about 2.08 together, so after the
                // factor 0.6 the sum stays within about 1.25.
                for (int h = 1; h <= 4; h++) v += std::sin(phase + 2.0 * PI * f * h * t) / h;
                v *= 0.6;
            } else if (kind == 1) {  // unvoiced: noise
                v = rng_gauss(rng) * 0.5;
            } else {  // mixed, with amplitude flutter
                v = 0.5 * std::sin(phase + 2.0 * PI * f0 * t) + 0.3 * rng_gauss(rng);
                v *= 0.6 + 0.4 * std::sin(2.0 * PI * 7.0 * t);
            }
            x[pos + k] = amplitude * env * v;
        }
        pos += burst;
        // The index is uniform over the 16 entries, so the gaps of 39 and 40 frames, listed twice,
        // come up twice as often as the others.
        std::size_t gap = (std::size_t)GAP_FRAMES[rng_int(rng, 0, (int)std::size(GAP_FRAMES) - 1)] *
                          FRAME_SAMPLES;
        if (!params.frame_aligned) gap += (std::size_t)rng_int(rng, 0, FRAME_SAMPLES - 1);
        pos += gap;
    }
    for (std::size_t i = 0; i < total; i++) {
        // The background covers bursts and gaps alike. It is drawn only when asked for, so turning
        // it on also changes the signals drawn after it.
        double floor_noise = params.clean_floor_lsb > 0.0 ? params.clean_floor_lsb * rng_gauss(rng) : 0.0;
        out[i] = clip16(x[i] + floor_noise);
    }
    return out;
}

Samples synth_noise(const SynthParams& params, std::size_t total, Rng* rng) {
    Samples out(total);
    double rms = 32768.0 * std::pow(10.0, params.noise_db / 20.0);
    double state = 0.0;
    const double a = 0.95;
    // The filter state = 0.95 * state + v raises a variance of 1 to 1 / (1 - 0.9025), about 10.3.
    // Multiplying by the square root of 0.0975, about 0.312, brings it back to 1, so noise_db
    // holds with the filter on or off.
    const double lowpass_gain = std::sqrt(1.0 - a * a);
    // Drawn even without modulation, so switching the modulation on or off leaves the random
    // numbers behind the samples unchanged.
    double mod_rate = rng_range(rng, 0.2, 2.0);
    for (std::size_t i = 0; i < total; i++) {
        double v = rng_gauss(rng);
        if (params.lowpass_noise) {
            state = a * state + v;
            v = state * lowpass_gain;
        }
        if (params.modulated_noise) {
            v *= 0.6 + 0.5 * std::sin(2.0 * PI * mod_rate * (double)i / SAMPLE_RATE);
        }
        out[i] = clip16(v * rms);
    }
    return out;
}

// A crude suppressor: a gain per sample from a smoothed envelope of the
// input, low where the input is near its noise level.
Samples gate(const Samples& input, double noise_db, double floor_gain, Rng* rng) {
    Samples out(input.size());
    double noise_amp = 32768.0 * std::pow(10.0, noise_db / 20.0);
    double env = 0.0;
    // The envelope averages over roughly 1 / (1 - smooth) samples, from 20 samples or 2.5 ms to
    // 1000 samples or 125 ms.
    double smooth = rng_range(rng, 0.95, 0.999);
    for (std::size_t i = 0; i < input.size(); i++) {
        env = smooth * env + (1.0 - smooth) * std::fabs((double)input[i]);
        double snr = env / (noise_amp + 1.0);
        // With a floor of 0.2 the gain is 0.2 up to a ratio of 1, 0.6 at 1.5 and 1.0 at 2, where
        // the two branches meet without a step. The 1 added to the noise amplitude keeps the
        // divisor from coming near zero when the noise is very quiet.
        double g = snr > 2.0 ? 1.0 : floor_gain + (1.0 - floor_gain) * std::max(0.0, snr - 1.0);
        out[i] = clip16(input[i] * g);
    }
    return out;
}

struct Triplet {
    Samples speech, input, output;
};

// Speech, input and output have the same length and line up sample by sample. The noise in the
// input is used again in the first and last kind of output, so there it is lowered or raised and
// not replaced by new noise.
Triplet synth_triplet(const SynthParams& params, Rng* rng) {
    Triplet t;
    t.speech = synth_speech(params, rng);
    Samples noise = synth_noise(params, t.speech.size(), rng);
    t.input = mixed(t.speech, 1.0, noise, 1.0);
    switch (rng_int(rng, 0, 4)) {
        case 0:  // ideal: speech kept, noise lowered
            t.output = mixed(t.speech, rng_range(rng, 0.7, 1.2), noise, rng_range(rng, 0.0, 0.5));
            break;
        case 1:  // plain gain on everything
            t.output = scaled(t.input, rng_range(rng, 0.05, 1.5));
            break;
        case 2:  // gating
            t.output = gate(t.input, params.noise_db, rng_range(rng, 0.0, 0.3), rng);
            break;
        case 3:  // gating plus a little added distortion noise
            t.output = mixed(gate(t.input, params.noise_db, rng_range(rng, 0.01, 0.2), rng), 1.0,
                             synth_noise(params, t.speech.size(), rng), rng_range(rng, 0.0, 0.1));
            break;
        default:  // output louder than input
            t.output = mixed(t.input, 1.0, noise, rng_range(rng, 0.2, 1.0));
            break;
    }
    return t;
}

// ---- the reference itself on hand-derived values -----------------------------

TEST(ReferenceSelfCheck, InterpolationExamples) {
    // The arguments are two levels, their two thresholds, the margin and the tolerance, and the
    // answer is a level about as far above its threshold as the margin. In the first row -20 is
    // already 16 above -36, within 0.5 of 15.9, and is returned unchanged. In the third row the
    // midpoint -17 lies 16 above the midpoint threshold -33.
    struct Row {
        double l1, l2, t1, t2, expected;
    };
    const Row rows[] = {
        {-20, -22, -36, -42, -20},   {-17, -20, -30, -36, -20}, {-16, -18, -30, -36, -17},
        {-17, -19, -30, -36, -18.5}, {-20, -17, -30, -36, -17.75},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(nsm_ref::ref_interpolate(r.l1, r.l2, r.t1, r.t2, 15.9, 0.5), r.expected);
        EXPECT_EQ(nsm_ref::ref_interpolate(r.l1, r.l2, r.t1, r.t2, 15.9, -0.5), r.expected);
    }
}

TEST(ReferenceSelfCheck, FrameLevels) {
    struct Row {
        int16_t a, b;  // alternating sample values
        double expected;
    };
    // Samples of +-1 would give about -90.3 dB, but the lowest level is -90. At -32768 the sample
    // scales to -1.0 and the level is exactly 0.
    const Row rows[] = {{0, 0, -90.0}, {1, -1, -90.0}, {-32768, -32768, 0.0}};
    for (const Row& r : rows) {
        int16_t frame[80];
        for (int k = 0; k < 80; k++) frame[k] = (k % 2) ? r.b : r.a;
        EXPECT_EQ(nsm_ref::ref_frame_level_db(frame), r.expected);
    }
    int16_t twos[80];
    for (int k = 0; k < 80; k++) twos[k] = (k % 2) ? 2 : -2;
    EXPECT_NEAR(nsm_ref::ref_frame_level_db(twos), -84.29, 0.01);
}

// ---- the differential cases --------------------------------------------------

TEST(Differential, RealRecordings) {
    std::vector<Case> cases;
    cases.push_back(example_case("examples as they are"));
    // Input and output swapped, and speech used as output (a perfect
    // suppressor), and output = input.
    const Example& e = example();
    cases.push_back(make_case("examples, input and output swapped", e.speech, e.output, e.input));
    cases.push_back(make_case("examples, output = clean speech", e.speech, e.input, e.speech));
    cases.push_back(make_case("examples, output = input", e.speech, e.input, e.input));
    cases.push_back(make_case("examples, speech = input", e.input, e.input, e.output));
    // The counts are part of the test: if a changed example or rule sent a case to another
    // outcome, library and reference could still agree, and only the tally would show it.
    EXPECT_EQ(expect_all_same(cases), (Tally{5, 4, 0, 1, 0}));
}

TEST(Differential, RealRecordingsWithDelays) {
    const int32_t delays[] = {-100000, -3000, -161, -160, -80, -23, -22, -1, 1,
                              2,       79,    80,   81,   160, 999, 5000, 120000, 113440};
    std::vector<Case> cases;
    for (int32_t d : delays) {
        Case c = example_case("examples, -di " + int_text(d));
        set_delays(&c, d, 0);
        cases.push_back(c);
        Case o = example_case("examples, -do " + int_text(d));
        set_delays(&o, 0, d);
        cases.push_back(o);
    }
    // Both delays, and the files actually shifted by them.
    Rng rng{7};
    const Example& e = example();
    for (int k = 0; k < 16; k++) {
        int32_t di = rng_int(&rng, -400, 900);
        int32_t dout = rng_int(&rng, -400, 900);
        // The first case shifts the files and gives the same delays, which lines the recordings up
        // again; the second gives the delays for the unshifted files and measures them out of
        // line.
        Samples in = delayed(to_samples(e.input), di);
        Samples out = delayed(to_samples(e.output), dout);
        Case c = make_case("examples shifted by " + int_text(di) + "/" + int_text(dout) +
                               ", delays given",
                           e.speech, to_bytes(in), to_bytes(out));
        set_delays(&c, di, dout);
        cases.push_back(c);
        Case u = make_case("examples, -di " + int_text(di) + " -do " + int_text(dout),
                           e.speech, e.input, e.output);
        set_delays(&u, di, dout);
        cases.push_back(u);
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{68, 63, 0, 3, 2}));
}

TEST(Differential, WavNamesAndHeaders) {
    Rng rng{11};
    const Example& e = example();
    std::vector<Case> cases;
    const char* const speech_names[] = {"speech.wav", "a.wav/speech.raw", "speech.wav.raw",
                                        "speech.WAV"};
    const char* const input_names[] = {"input.wav", "dir.wav/in", "in.wav.raw", "x.wav"};
    const char* const output_names[] = {"output.wav", "o.wav", "out.wav.pcm", "a.wav/b.raw"};
    // Bit k of the mask gives file k a header and a name from its table, so masks 1 to 7 cover
    // each choice of at least one file. With four names each that makes 28 cases.
    for (int mask = 1; mask < 8; mask++) {
        for (int v = 0; v < 4; v++) {
            Case c = example_case("");
            std::string label = "wav mask " + int_text(mask) + " names";
            for (int k = 0; k < 3; k++) {
                if (!(mask & (1 << k))) continue;
                const char* name = k == 0 ? speech_names[v] : k == 1 ? input_names[v] : output_names[v];
                c.names[k] = name;
                // The header is added even if the name does not end in `.wav`, such as
                // `in.wav.raw` or `speech.WAV`, so library and reference must agree on when it is
                // skipped and when it is read as samples.
                c.bytes[k] = with_header(c.bytes[k], &rng);
                label += std::string(" ") + name;
            }
            c.label = label;
            cases.push_back(c);
        }
    }
    // Delays that land inside the header, at its start and before it.
    const int32_t delays[] = {-10, -22, -23, -30, -500, 10, 100};
    // A header of 44 bytes is 22 samples long: -10 starts at byte 24, -22 at byte 0 and -23 two
    // bytes before the file. The output gets the opposite delay, so both directions are tried in
    // one case.
    for (int32_t d : delays) {
        Case c = make_case("wav input and output, delays " + int_text(d), e.speech,
                           with_header(e.input, &rng), with_header(e.output, &rng));
        c.names[1] = "input.wav";
        c.names[2] = "output.wav";
        set_delays(&c, d, -d);
        cases.push_back(c);
    }
    // Header-only and shorter-than-header files.
    const std::size_t short_sizes[] = {0, 43, 44, 45, 203, 204, 205};
    // 204 bytes are the header and one frame of 160, so 203 is one byte short of a frame and 205
    // one byte over.
    for (std::size_t size : short_sizes) {
        for (int k = 0; k < 3; k++) {
            Case c = example_case("");
            c.names[k] = "short.wav";
            c.bytes[k] = truncated(with_header(c.bytes[k], &rng), size);
            c.label = "file " + int_text(k) + " wav-named, " + int_text((int64_t)size) + " bytes";
            cases.push_back(c);
        }
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{56, 35, 0, 15, 6}));
}

TEST(Differential, TruncatedFiles) {
    const Example& e = example();
    std::vector<Case> cases;
    const std::size_t sizes[] = {0,     1,      159,    160,    161,    319,
                                 320,   1000,   16000,  64001,  100001, 150000,
                                 200000, 226719, 226720, 226879};
    for (std::size_t size : sizes) {
        for (int k = 0; k < 3; k++) {
            Case c = example_case("");
            c.bytes[k] = truncated(c.bytes[k], size);
            c.label = "file " + int_text(k) + " cut to " + int_text((int64_t)size) + " bytes";
            cases.push_back(c);
        }
    }
    // All three cut differently; shortest decides.
    Rng rng{13};
    for (int k = 0; k < 10; k++) {
        std::size_t a = (std::size_t)rng_int(&rng, 10000, 226880);
        std::size_t b = (std::size_t)rng_int(&rng, 10000, 226880);
        std::size_t c3 = (std::size_t)rng_int(&rng, 10000, 226880);
        Case c = make_case("cut to " + int_text((int64_t)a) + "/" + int_text((int64_t)b) + "/" +
                               int_text((int64_t)c3),
                           truncated(e.speech, a), truncated(e.input, b), truncated(e.output, c3));
        if (k % 2) set_delays(&c, rng_int(&rng, -300, 300), rng_int(&rng, -300, 300));
        cases.push_back(c);
    }
    // A short input with a negative delay: its zero-filled start sets N.
    for (int32_t d : {-1, -80, -1000, -20000}) {
        // A delay of -20000 puts 40000 zero bytes in front of the 100000, which makes 875 frames
        // where the cut file alone has 625.
        Case c = make_case("input cut to 100000 with -di " + int_text(d), e.speech,
                           truncated(e.input, 100000), e.output);
        set_delays(&c, d, 0);
        cases.push_back(c);
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{62, 17, 0, 45, 0}));
}

TEST(Differential, OutputScaledByGains) {
    const Example& e = example();
    const Samples input = to_samples(e.input);
    const double gains[] = {0.0,  1e-4, 0.003, 0.01, 0.0316, 0.1, 0.25, 0.5,
                            0.71, 0.9,  0.999, 1.0,  1.001,  1.5, 4.0,  100.0, -1.0};
    std::vector<Case> cases;
    for (double g : gains) {
        cases.push_back(make_case("examples, output = input x " + double_text(g), e.speech,
                                  e.input, to_bytes(scaled(input, g))));
    }
    // The same on a few synthetic triplets.
    Rng rng{17};
    for (int k = 0; k < 4; k++) {
        SynthParams params;
        params.frames = 500;
        Triplet t = synth_triplet(params, &rng);
        for (double g : {0.0, 0.05, 0.5, 1.0, 3.0}) {
            cases.push_back(make_case("synthetic " + int_text(k) + ", output = input x " +
                                          double_text(g),
                                      to_bytes(t.speech), to_bytes(t.input),
                                      to_bytes(scaled(t.input, g))));
        }
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{37, 37, 0, 0, 0}));
}

TEST(Differential, SyntheticSpeech) {
    Rng rng{20261231};
    std::vector<Case> cases;
    for (int k = 0; k < 160; k++) {
        SynthParams params;
        params.frames = rng_int(&rng, 150, 1200);
        params.frame_aligned = (k % 3) == 0;
        params.speech_min_db = rng_range(&rng, -55.0, -25.0);
        params.speech_max_db = rng_range(&rng, params.speech_min_db + 2.0, -3.0);
        params.noise_db = rng_range(&rng, -54.0, -20.0);
        params.lowpass_noise = (k % 2) == 1;
        params.modulated_noise = (k % 5) == 2;
        params.clean_floor_lsb = (k % 7) == 3 ? rng_range(&rng, 0.5, 6.0) : 0.0;
        Triplet t = synth_triplet(params, &rng);
        Case c = make_case("synthetic " + int_text(k) + " (" + int_text(params.frames) + " frames)",
                           to_bytes(t.speech), to_bytes(t.input), to_bytes(t.output));
        // Every few cases, options and uneven lengths.
        if (k % 4 == 1) set_comfort_noise(&c, rng_range(&rng, -70.0, -40.0));
        if (k % 4 == 2) set_pause_threshold(&c, rng_range(&rng, -50.0, -20.0));
        if (k % 6 == 5) {
            int32_t d = rng_int(&rng, -200, 400);
            // The output is shifted by the delay that is then given, so the recordings line up
            // again. This has to come before the resize below, whose result it could otherwise
            // overwrite when both apply, as at k = 23.
            c.bytes[2] = to_bytes(delayed(t.output, d));
            set_delays(&c, 0, d);
        }
        if (k % 8 == 7) {
            // The new length ranges from nothing to just under one frame more than `frames`, so a
            // file is cut with an uneven rest or, at the upper end, extended by zero bytes.
            c.bytes[rng_int(&rng, 0, 2)].resize((std::size_t)rng_int(&rng, 0, params.frames) * 160 +
                                                (std::size_t)rng_int(&rng, 0, 159));
        }
        cases.push_back(c);
    }
    // The generator must reach both the report and the noise-frame error.
    EXPECT_EQ(expect_all_same(cases), (Tally{160, 112, 0, 48, 0}));
}

TEST(Differential, SilenceClippingAndExtremes) {
    Rng rng{23};
    std::vector<Case> cases;
    const std::size_t n = 600 * FRAME_SAMPLES;
    Samples zeros(n, 0);
    SynthParams params;
    params.frames = 600;
    Triplet t = synth_triplet(params, &rng);

    cases.push_back(make_case("all silent", to_bytes(zeros), to_bytes(zeros), to_bytes(zeros)));
    cases.push_back(make_case("silent speech, noisy input", to_bytes(zeros), to_bytes(t.input),
                              to_bytes(t.output)));
    cases.push_back(make_case("speech, silent input and output", to_bytes(t.speech),
                              to_bytes(zeros), to_bytes(zeros)));
    cases.push_back(make_case("speech, silent output", to_bytes(t.speech), to_bytes(t.input),
                              to_bytes(zeros)));
    cases.push_back(make_case("empty files", Bytes{}, Bytes{}, Bytes{}));

    // Full-scale square waves and clipped speech.
    Samples square(n), lsb(n), dc(n);
    for (std::size_t i = 0; i < n; i++) {
        // The sign changes every 40 samples, so a period is 80 samples, exactly one frame, and
        // each frame has the same level.
        square[i] = ((i / 40) % 2) ? 32767 : -32768;
        lsb[i] = (rng_next(&rng) & 1) ? 1 : -1;
        dc[i] = 1000;
    }
    cases.push_back(make_case("full-scale square speech", to_bytes(square), to_bytes(t.input),
                              to_bytes(t.output)));
    cases.push_back(make_case("speech of +-1 LSB", to_bytes(lsb), to_bytes(t.input),
                              to_bytes(t.output)));
    cases.push_back(make_case("DC speech", to_bytes(dc), to_bytes(t.input), to_bytes(t.output)));
    for (double g : {3.0, 10.0, 1000.0}) {
        Samples clipped_speech = scaled(t.speech, g);
        Samples clipped_input = mixed(clipped_speech, 1.0, t.input, 1.0);
        cases.push_back(make_case("speech clipped by x " + double_text(g),
                                  to_bytes(clipped_speech), to_bytes(clipped_input),
                                  to_bytes(scaled(clipped_input, 0.5))));
    }
    // Very quiet speech, whose level the meter finds between its lowest
    // thresholds.
    for (int k = 0; k < 12; k++) {
        SynthParams quiet;
        quiet.frames = 700;
        // The loudest bursts go from -58 dB at k = 0 to -80 at k = 11, with the lower limit 6 dB
        // beneath, down to -86. The input noise at -44 is louder than the speech throughout.
        quiet.speech_max_db = -58.0 - 2.0 * k;
        quiet.speech_min_db = quiet.speech_max_db - 6.0;
        quiet.noise_db = -44.0;
        Triplet q = synth_triplet(quiet, &rng);
        cases.push_back(make_case("quiet speech up to " + double_text(quiet.speech_max_db) + " dBov",
                                  to_bytes(q.speech), to_bytes(q.input), to_bytes(q.output)));
    }
    // Bursts of full-scale square wave separated by silent gaps of
    // exactly 1, 38, 39, 40 and 41 frames, with loud input noise in the gaps.
    for (int gap : {1, 38, 39, 40, 41}) {
        Samples s;
        for (int b = 0; b < 12; b++) {
            // A burst is ten whole frames and a gap a whole number of frames, so the edges fall on
            // frame boundaries and each frame is either all burst or all zeros.
            for (int k = 0; k < 10 * FRAME_SAMPLES; k++) s.push_back((k / 4) % 2 ? 20000 : -20000);
            s.insert(s.end(), (std::size_t)gap * FRAME_SAMPLES, 0);
        }
        SynthParams ns;
        ns.noise_db = -30.0;
        Samples noise = synth_noise(ns, s.size(), &rng);
        Samples in = mixed(s, 1.0, noise, 1.0);
        Samples out = mixed(s, 1.0, noise, 0.1);
        cases.push_back(make_case("square bursts, gaps of " + int_text(gap) + " frames",
                                  to_bytes(s), to_bytes(in), to_bytes(out)));
    }
    // Ten and nine usable pause frames: a single-frame gap after each of
    // ten (nine) bursts, noise in the input only there.
    for (int pauses : {9, 10, 11}) {
        Samples s, in;
        for (int b = 0; b <= pauses; b++) {
            for (int k = 0; k < 5 * FRAME_SAMPLES; k++) {
                int16_t v = (k / 3) % 2 ? 8000 : -8000;
                s.push_back(v);
                in.push_back(v);
            }
            // Leaves out the gap after the last burst: for 9 pauses the loop makes ten bursts with
            // nine gaps between them, so the number of pause frames is exact on both sides of ten.
            if (b == pauses) break;
            for (int k = 0; k < FRAME_SAMPLES; k++) {
                s.push_back(0);
                in.push_back((k % 2) ? 600 : -600);  // about -34.7 dBov
            }
        }
        cases.push_back(make_case(int_text(pauses) + " usable pause frames", to_bytes(s),
                                  to_bytes(in), to_bytes(scaled(in, 0.1))));
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{31, 9, 0, 22, 0}));
}

// No band frame among the first N frames, yet enough pause frames: weak
// bursts with short gaps where the input is cut off, loud speech after it.
TEST(Differential, NoBandFramesBeforeTheFinalCount) {
    Rng rng{29};
    std::vector<Case> cases;
    for (int variant = 0; variant < 4; variant++) {
        Samples s;
        // Weak part: bursts about 20 dB below the loud part, one-frame gaps.
        for (int b = 0; b < 30; b++) {
            for (int k = 0; k < 4 * FRAME_SAMPLES; k++) s.push_back((k / 5) % 2 ? 1500 : -1500);
            s.insert(s.end(), (std::size_t)(1 + variant) * FRAME_SAMPLES, 0);
        }
        // Where the input ends. In variant 0 this is 30 x 5 = 150 frames, which sets N, while the
        // speech goes on for 60 x 23 = 1380 more frames that lie past N but still go into the
        // active speech level.
        const std::size_t weak_end = s.size();
        // Loud part, long enough to dominate the active speech level.
        for (int b = 0; b < 60; b++) {
            for (int k = 0; k < 20 * FRAME_SAMPLES; k++) s.push_back((k / 5) % 2 ? 16000 : -16000);
            s.insert(s.end(), 3 * FRAME_SAMPLES, 0);
        }
        SynthParams ns;
        ns.noise_db = -35.0;
        Samples noise = synth_noise(ns, weak_end, &rng);
        Samples in = mixed(Samples(s.begin(), s.begin() + (std::ptrdiff_t)weak_end), 1.0, noise, 1.0);
        Case c = make_case("weak bursts only before N, variant " + int_text(variant), to_bytes(s),
                           to_bytes(in), to_bytes(scaled(in, 0.3)));
        // The weak bursts lie about 20.6 dB below the loud ones (1500 against 16000), so a
        // threshold 30 dB below the speech level stays under them. With N ending before the loud
        // part the bands stay empty, and each of the four reports contains nan, as the tally
        // asserts.
        set_pause_threshold(&c, -30.0);
        cases.push_back(c);
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{4, 4, 4, 0, 0}));
}

TEST(Differential, OptionValues) {
    std::vector<Case> cases;
    // The values crowd around -48 and, for -sp below, around -25, with steps of 0.1 to either
    // side; the others lie further out, to try how each value is stored.
    for (double cn : {-48.0, -47.0, -47.9, -48.1, -50.0, -55.5, -60.0, -100.0, -30.0, 0.0}) {
        Case c = example_case("examples, -cn " + double_text(cn));
        set_comfort_noise(&c, cn);
        cases.push_back(c);
    }
    for (double sp : {-35.0, -25.0, -24.9, -20.0, 0.0, -25.1, -30.0, -40.0, -45.0, -50.0, -60.0,
                      -80.0}) {
        Case c = example_case("examples, -sp " + double_text(sp));
        set_pause_threshold(&c, sp);
        cases.push_back(c);
    }
    // Texts whose values the reader takes in the documented way.
    struct TextOption {
        const char* option;
        const char* value;
        int32_t delay;    // stored delay for -di/-do
        double number;    // number read for -cn/-sp
    };
    const TextOption texts[] = {
        {"-di", "12abc", 12, 0},     {"-di", "  +7", 7, 0},     {"-do", "-3x", -3, 0},
        {"-do", "abc", 0, 0},        {"-cn", "abc", 0, 0.0},    {"-cn", "-6e1", 0, -60.0},
        {"-cn", "-55.5dB", 0, -55.5}, {"-sp", "-3.0e1", 0, -30.0}, {"-sp", "-inf", 0, 0.0},
        {"-sp", " -40.", 0, -40.0},  {"-cn", "-0x40", 0, 0.0},  {"-sp", "-.5e2", 0, -50.0},
    };
    // The arguments and values are set by hand because the helpers would print a plain number in
    // place of texts such as `12abc`. The numbers still go through the storing rules, so `abc`,
    // read as 0, ends up as whatever the rule makes of 0.
    for (const TextOption& t : texts) {
        Case c = example_case(std::string("examples, ") + t.option + " '" + t.value + "'");
        c.option_args = {t.option, t.value};
        std::string option = t.option;
        if (option == "-di") c.options.input_delay = t.delay;
        if (option == "-do") c.options.output_delay = t.delay;
        if (option == "-cn") c.options.comfort_noise_max_db = nsm_ref::ref_store_comfort_noise(t.number);
        if (option == "-sp") c.options.pause_threshold_db = nsm_ref::ref_store_pause_threshold(t.number);
        cases.push_back(c);
    }
    // Repeated options: the last one counts.
    Case rep = example_case("examples, -di 10 -di 20 -sp -30 -sp -45 -cn -60 -cn -50");
    rep.option_args = {"-di", "10", "-di", "20", "-sp", "-30", "-sp", "-45", "-cn", "-60", "-cn", "-50"};
    rep.options.input_delay = 20;
    rep.options.pause_threshold_db = -45.0;
    rep.options.comfort_noise_max_db = -50.0;
    cases.push_back(rep);
    EXPECT_EQ(expect_all_same(cases), (Tally{35, 34, 0, 1, 0}));
}

}  // namespace

namespace {

// Levels that fall exactly on a threshold: the strict tests must agree.
TEST(Differential, LevelsExactlyOnThresholds) {
    std::vector<Case> cases;
    // Bursts with one-frame gaps; in the gaps the input holds one fixed
    // quiet frame, so every pause frame has the same input level.
    Samples s, in;
    // Each round is six burst frames and one gap frame. The amplitude falls by 300 a round, from
    // 9000 to 4500, which spreads the bursts over about 6 dB.
    for (int b = 0; b < 16; b++) {
        for (int k = 0; k < 6 * FRAME_SAMPLES; k++) {
            int16_t v = (int16_t)((k / 3) % 2 ? 9000 - 300 * b : -9000 + 300 * b);
            s.push_back(v);
            in.push_back(v);
        }
        for (int k = 0; k < FRAME_SAMPLES; k++) {
            s.push_back(0);
            in.push_back((k % 2) ? 90 : -90);  // about -51.2 dBov
        }
    }
    // The same pattern as the gap frames above; the two must be changed together, or pause_level
    // is no longer the level those frames have.
    int16_t quiet[FRAME_SAMPLES];
    for (int k = 0; k < FRAME_SAMPLES; k++) quiet[k] = (k % 2) ? 90 : -90;
    // Computed by the reference, so it has the exact bits that the comparison with -cn meets; a
    // typed decimal could miss the tie.
    const double pause_level = nsm_ref::ref_frame_level_db(quiet);
    const Bytes speech = to_bytes(s), input = to_bytes(in), output = to_bytes(scaled(in, 0.2));
    // -cn exactly at the pause frames' input level: none of them counts;
    // one step below it: all count.
    for (double cn : {pause_level, std::nextafter(pause_level, -1000.0),
                      std::nextafter(pause_level, 0.0)}) {
        Case c = make_case("pause frames' input level vs -cn " + double_text(cn), speech, input,
                           output);
        // The third value, one step above the level, must act like the tie: no pause frame counts.
        // These two cases are the noise-frame errors in the tally.
        set_comfort_noise(&c, cn);
        cases.push_back(c);
    }
    // Noise-only frames (before the first speech) exactly at -cn while the
    // pause frames lie above it: only the second pass meets the tie.
    {
        Samples s3, in3, out3;
        for (int k = 0; k < 50 * FRAME_SAMPLES; k++) {
            s3.push_back(0);
            in3.push_back(quiet[k % FRAME_SAMPLES]);
            out3.push_back((int16_t)(quiet[k % FRAME_SAMPLES] / 2));
        }
        for (std::size_t i = 0; i < s.size(); i++) {
            s3.push_back(s[i]);
            // Burst samples are at least 4500 in size, so a zero in `s` marks a gap. There the
            // input is tripled to +-270, about 9.5 dB up to -41.7 dBov, which lifts the pause
            // frames clearly above -cn.
            int16_t v = s[i] != 0 ? in[i] : (int16_t)(in[i] * 3);
            in3.push_back(v);
            out3.push_back((int16_t)(v / 5));
        }
        for (double cn : {pause_level, std::nextafter(pause_level, -1000.0)}) {
            Case c = make_case("noise-only frames' input level vs -cn " + double_text(cn),
                               to_bytes(s3), to_bytes(in3), to_bytes(out3));
            set_comfort_noise(&c, cn);
            cases.push_back(c);
        }
    }
    // -sp that puts the weak-speech threshold exactly on a clean frame's
    // level: a quiet frame inside a burst of the clean speech. Not every
    // pair of ASL and level has such a value, so try a few quiet frames.
    Bytes speech2;
    double sp = 0.0;
    bool found = false;
    // Amplitudes 60 to 139 give frames of about -54.8 to -47.5 dBov. The search stops at the first
    // one with an exact match.
    for (int amplitude = 60; amplitude < 140 && !found; amplitude++) {
        Samples s2 = s;
        int16_t frame[FRAME_SAMPLES];
        for (int k = 0; k < FRAME_SAMPLES; k++) {
            frame[k] = (int16_t)((k % 2) ? amplitude : -amplitude);
            s2[2 * FRAME_SAMPLES + (std::size_t)k] = frame[k];
        }
        const double level = nsm_ref::ref_frame_level_db(frame);
        speech2 = to_bytes(s2);
        nsm_ref::RefFile files[3] = {{"speech.raw", speech2.data(), speech2.size()},
                                     {"input.raw", input.data(), input.size()},
                                     {"output.raw", output.data(), output.size()}};
        // The replaced frame is part of the speech and can shift the active speech level, so that
        // is measured anew for each amplitude.
        const double asl = nsm_ref::ref_measure(files, nsm_ref::RefOptions{}).asl_db;
        // The difference is rounded, so adding it back to the speech level may miss the level of
        // the frame. Three neighbouring values are tried: one step below the difference, the
        // difference itself and one step above.
        double candidate = std::nextafter(level - asl, -1000.0);
        for (int step = 0; step < 3 && !found; step++) {
            found = asl + candidate == level;
            if (!found) candidate = std::nextafter(candidate, 0.0);
        }
        sp = candidate;
    }
    ASSERT_TRUE(found) << "no -sp value puts the threshold on a level";
    ASSERT_LE(sp, -25.0);
    for (double v : {sp, std::nextafter(sp, -1000.0), std::nextafter(sp, 0.0)}) {
        Case c = make_case("weak threshold vs a frame level, -sp " + double_text(v), speech2, input,
                           output);
        set_pause_threshold(&c, v);
        // -60 lies below the input level of the gaps, about -51.2, so the pause frames count and
        // the tie at the speech threshold is what these cases test.
        set_comfort_noise(&c, -60.0);
        cases.push_back(c);
    }
    EXPECT_EQ(expect_all_same(cases), (Tally{8, 6, 0, 2, 0}));
}

// Delays at and beyond the 32-bit range: offsets and lengths are 64-bit.
TEST(Differential, ExtremeDelays) {
    std::vector<Case> cases;
    struct Row {
        const char* text;
        int32_t stored;
    };
    // Texts beyond 32 bits must be stored as the nearest limit. A delay of 1073741824 samples is
    // 2^31 bytes, one more than the largest 32-bit integer, so byte offsets computed in 32 bits
    // would overflow.
    const Row rows[] = {{"2147483647", 2147483647},   {"-2147483648", INT32_MIN},
                        {"99999999999", 2147483647},  {"-99999999999", INT32_MIN},
                        {"1073741824", 1073741824},   {"-1073741824", -1073741824},
                        {"-1073741801", -1073741801}, {"113440", 113440}};
    for (const Row& r : rows) {
        for (const char* option : {"-di", "-do"}) {
            Case c = example_case(std::string("examples, ") + option + " " + r.text);
            c.option_args = {option, r.text};
            if (std::string(option) == "-di") c.options.input_delay = r.stored;
            else c.options.output_delay = r.stored;
            cases.push_back(c);
        }
    }
    // A short input far before its own first byte sets N; its frames are
    // all zeros.
    const Example& e = example();
    Case c = make_case("short wav input, -di -2147483648", e.speech,
                       truncated(e.input, 5000), e.output);
    c.names[1] = "input.wav";
    c.option_args = {"-di", "-2147483648"};
    // 2^31 samples of two bytes put 4294967296 zero bytes before the file, far more than the
    // frames of the speech need, so its own 5000 bytes are not reached.
    c.options.input_delay = INT32_MIN;
    cases.push_back(c);
    EXPECT_EQ(expect_all_same(cases), (Tally{17, 4, 0, 7, 6}));
}

}  // namespace
