// Synthetic noise-suppressor tests: speech-like bursts with short and long
// gaps, noise added for the input, a quieter (or louder) noise in the
// output, optional delays and length differences. Deterministic per seed,
// with its own generator so the files are the same on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsm::analyze::synth {

struct Settings {
    double seconds = 10.0;
    double noise_db = -35.0;              // input noise level, dBov
    double output_noise_gain_db = -15.0;  // output noise relative to the input's
    int32_t input_delay = 0;              // samples of noise in front of the input
    int32_t output_delay = 0;
    double output_shortfall_s = 0.0;  // output cut this much shorter
};

struct Recordings {
    std::vector<int16_t> speech, input, output;
};

// Settings drawn from the seed: levels, gains, delays and lengths vary.
Settings settings_for_seed(uint64_t seed, double seconds);
Recordings make_recordings(uint64_t seed, const Settings& settings);
bool write_raw(const std::string& path, const std::vector<int16_t>& samples);

// Writes DIR/tNNN_{speech,input,output}.raw for `count` tests (test i from
// seed i) and DIR/manifest.tsv listing them with their delays, every test
// listed `repeat` times.
bool write_test_set(const std::string& dir, int count, double seconds, int repeat = 1);

}  // namespace nsm::analyze::synth
