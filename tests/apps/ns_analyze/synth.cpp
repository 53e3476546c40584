/*
 * Makes noisy speech-like recordings from a seed and stores them as raw 16-bit samples with a
 * manifest. For each test, write_test_set uses the test number as the seed, has settings_for_seed
 * draw the levels and delays, and passes both on to make_recordings. The three sample vectors then
 * go through write_raw, and the manifest is written last, once every recording is on disk. Both
 * drawing functions depend on the order of their random draws, so adding or moving a draw changes
 * what a given seed produces.
 */
#include "synth.h"

#include "support/random.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace nsm::analyze::synth {
namespace {

constexpr double RATE = 8000.0;
constexpr double FULL_SCALE = 32768.0;
constexpr double SQRT3 = 1.7320508075688772;

using Random = nsm::test::SplitMix64;

// Rounds to the nearest integer and saturates, so a peak beyond full scale stays at the limit
// instead of wrapping: 40000.0 becomes 32767.
int16_t clip(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// A level of 0 dB is full scale; -20 dB gives 3276.8.
double amplitude_of_db(double db) { return FULL_SCALE * std::pow(10.0, db / 20.0); }

}  // namespace

Settings settings_for_seed(uint64_t seed, double seconds) {
    // Seed 1 becomes 7936 here, while make_recordings starts from the plain seed, so the settings
    // and the samples come from different random sequences.
    Random r{seed * 7919 + 17};
    Settings s;
    s.seconds = seconds;
    s.noise_db = r.between(-42.0, -28.0);
    // About one test in ten has output noise 3 dB louder than the input's; in the others it is 5
    // to 25 dB quieter.
    s.output_noise_gain_db = r.uniform() < 0.1 ? 3.0 : r.between(-25.0, -5.0);
    s.input_delay = r.uniform() < 0.5 ? 0 : static_cast<int32_t>(r.between(1, 400));
    s.output_delay = r.uniform() < 0.5 ? 0 : static_cast<int32_t>(r.between(1, 400));
    s.output_shortfall_s = r.uniform() < 0.15 ? r.between(0.5, 2.0) : 0.0;
    return s;
}

Recordings make_recordings(uint64_t seed, const Settings& s) {
    Random r{seed};
    const auto length = static_cast<std::size_t>(s.seconds * RATE);
    std::vector<double> speech(length, 0.0);
    std::size_t at = static_cast<std::size_t>(r.between(0.3, 1.0) * RATE);
    while (at < length) {
        const auto burst = static_cast<std::size_t>(r.between(0.12, 0.45) * RATE);
        const double f0 = r.between(100.0, 250.0);
        const double amp = amplitude_of_db(r.between(-30.0, -10.0));
        for (std::size_t i = 0; i < burst && at + i < length; ++i) {
            const double t = static_cast<double>(i) / RATE;
            // The half sine rises from zero and falls back to it, so a burst starts and ends
            // without a jump.
            const double window =
                std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(burst));
            const double w = 2.0 * std::numbers::pi * f0 * t;
            // The three harmonics add up to less than 1.75 times amp. At the loudest level, -10
            // dB, that is about 10362 * 1.75 = 18134, which leaves room for noise below full
            // scale.
            speech[at + i] =
                amp * window * (std::sin(w) + 0.5 * std::sin(2 * w) + 0.25 * std::sin(3 * w));
        }
        at += burst;
        const double gap = r.uniform() < 0.85 ? r.between(0.08, 0.35) : r.between(0.5, 1.2);
        at += static_cast<std::size_t>(gap * RATE);
    }
    // Uniform noise between -A and A has an RMS of A / sqrt(3), so the peak is raised by sqrt(3)
    // to make noise_db the RMS level.
    const double noise_amp = amplitude_of_db(s.noise_db) * SQRT3;
    const double out_gain = std::pow(10.0, s.output_noise_gain_db / 20.0);
    const double speech_gain = r.between(0.7, 1.0);
    Recordings rec;
    rec.speech.reserve(length);
    for (const double v : speech) rec.speech.push_back(clip(v));
    const auto noise = [&] { return noise_amp * (2.0 * r.uniform() - 1.0); };
    for (int32_t i = 0; i < s.input_delay; ++i) rec.input.push_back(clip(noise()));
    for (int32_t i = 0; i < s.output_delay; ++i) rec.output.push_back(clip(out_gain * noise()));
    // The min keeps the unsigned subtraction from wrapping when the shortfall exceeds the
    // recording: 1 s cut by 2 s gives 8000 - 8000 = 0.
    const auto out_length =
        length - std::min(length, static_cast<std::size_t>(s.output_shortfall_s * RATE));
    for (std::size_t i = 0; i < length; ++i) {
        // One draw serves both recordings, so the output holds the input's own noise scaled by
        // out_gain, not a second independent noise.
        const double n = noise();
        rec.input.push_back(clip(speech[i] + n));
        if (i < out_length) rec.output.push_back(clip(speech_gain * speech[i] + out_gain * n));
    }
    return rec;
}

bool write_raw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream file(path, std::ios::binary);
    for (const int16_t v : samples) {
        // Bytes go out low first whatever the host's byte order: -2 is 0xFFFE and is stored as FE
        // FF.
        const auto u = static_cast<uint16_t>(v);
        const char bytes[2] = {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
        file.write(bytes, 2);
    }
    return static_cast<bool>(file);
}

bool write_test_set(const std::string& dir, int count, double seconds, int repeat) {
    std::filesystem::create_directories(dir);
    std::string manifest = "# speech\tinput\toutput\tinput_delay\toutput_delay\n";
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "t%03d_", i);
        const Settings s = settings_for_seed(static_cast<uint64_t>(i), seconds);
        const Recordings rec = make_recordings(static_cast<uint64_t>(i), s);
        const std::string base = std::string(stem);
        if (!write_raw(dir + "/" + base + "speech.raw", rec.speech) ||
            !write_raw(dir + "/" + base + "input.raw", rec.input) ||
            !write_raw(dir + "/" + base + "output.raw", rec.output)) {
            return false;
        }
        lines.push_back(base + "speech.raw\t" + base + "input.raw\t" + base + "output.raw\t" +
                        std::to_string(s.input_delay) + "\t" + std::to_string(s.output_delay) +
                        "\n");
    }
    // Repeats go round the whole list, so two tests with repeat 2 are listed as 0, 1, 0, 1 and
    // share the same files.
    for (int k = 0; k < repeat; ++k) {
        for (const std::string& line : lines) manifest += line;
    }
    std::ofstream file(dir + "/manifest.tsv", std::ios::binary);
    file << manifest;
    return static_cast<bool>(file);
}

}  // namespace nsm::analyze::synth
