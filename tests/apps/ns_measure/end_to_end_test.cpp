// The built binary on real and synthetic tests, whole output compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using nsm_test::run_program;
using nsm_test::TempDir;
using Samples = std::vector<int16_t>;

const std::string BINARY = NSM_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
constexpr int FRAME = 80;
const std::string EXAMPLE_LINE = "29.573303, 16.293541, 13.904433, -2.389108\n";
const std::string ZERO_LINE = "0.000000, 0.000000, 0.000000, 0.000000\n";
const std::string NOISE_ERROR = "ERROR: Not enough noise frames or noise levels are too low!\n";

struct Triplet {
    Samples speech, input, output;
};

nsm_test::ProcessResult measure(const TempDir& dir, const Triplet& t,
                                std::vector<std::string> options = {},
                                const std::string& extension = ".raw") {
    std::vector<std::string> args = {dir.write_samples("speech" + extension, t.speech),
                                     dir.write_samples("input" + extension, t.input),
                                     dir.write_samples("output" + extension, t.output)};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(BINARY, args);
}

Triplet examples() {
    return Triplet{nsm_test::read_samples(EXAMPLES + "/speech.raw"),
                   nsm_test::read_samples(EXAMPLES + "/input.raw"),
                   nsm_test::read_samples(EXAMPLES + "/output.raw")};
}

Samples prepend(Samples s, std::size_t n, int16_t value = 1234) {
    s.insert(s.begin(), n, value);
    return s;
}

TEST(EndToEnd, ExampleRecordings) {
    const auto r = run_program(BINARY, {EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw",
                                        EXAMPLES + "/output.raw"});
    EXPECT_EQ(r.output, EXAMPLE_LINE);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_status, 0);
}

// Shifting a file by d samples and giving the delay d restores the test;
// a 44-byte header in front of ".wav"-named files changes nothing.
TEST(EndToEnd, DelaysAndHeadersRestoreTheAlignment) {
    TempDir dir;
    const Triplet e = examples();
    const auto delayed_input = measure(dir, {e.speech, prepend(e.input, 100), e.output}, {"-di", "100"});
    EXPECT_EQ(delayed_input.output, EXAMPLE_LINE);
    const auto delayed_output = measure(dir, {e.speech, e.input, prepend(e.output, 333)}, {"-do", "333"});
    EXPECT_EQ(delayed_output.output, EXAMPLE_LINE);
    const auto headers = measure(dir, {prepend(e.speech, 22), prepend(e.input, 22), prepend(e.output, 22)}, {}, ".wav");
    EXPECT_EQ(headers.output, EXAMPLE_LINE);
    // Without the delay the same files measure differently.
    EXPECT_NE(measure(dir, {e.speech, prepend(e.input, 100), e.output}).output, EXAMPLE_LINE);
}

TEST(EndToEnd, OutputEqualToInputChangesNothing) {
    TempDir dir;
    const Triplet e = examples();
    const auto r = measure(dir, {e.speech, e.input, e.input});
    EXPECT_EQ(r.output, ZERO_LINE);
    EXPECT_EQ(r.exit_status, 0);
}

// Clean speech of tone frames with silent gaps; the input adds noise at
// about -30 dBov, in multiples of 4 so that halving it stays exact.
struct Synthetic {
    Triplet t;
    std::vector<bool> speech_frame;
};

Synthetic synthetic(const std::vector<std::pair<bool, int>>& segments, uint32_t seed = 7) {
    Synthetic s;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-250, 250);
    for (const auto& [speech, frames] : segments) {
        for (int f = 0; f < frames; ++f) {
            s.speech_frame.push_back(speech);
            for (int i = 0; i < FRAME; ++i) {
                const double phase = 2.0 * M_PI * 440.0 * static_cast<double>(s.t.speech.size()) / 8000.0;
                const int16_t clean = speech ? static_cast<int16_t>(4 * std::lround(1500.0 * std::sin(phase))) : 0;
                s.t.speech.push_back(clean);
                s.t.input.push_back(static_cast<int16_t>(clean + 4 * noise(random)));
            }
        }
    }
    s.t.output = s.t.input;
    return s;
}

Synthetic with_gap(int gap_frames) {
    return synthetic({{false, 60}, {true, 40}, {false, gap_frames}, {true, 40}, {false, 60}});
}

TEST(EndToEnd, NeedsTenPauseFrames) {
    TempDir dir;
    const auto nine = measure(dir, with_gap(9).t);
    EXPECT_EQ(nine.output, NOISE_ERROR);
    EXPECT_EQ(nine.exit_status, 1);
    const auto ten = measure(dir, with_gap(10).t);
    EXPECT_EQ(ten.output, ZERO_LINE);
    EXPECT_EQ(ten.exit_status, 0);
    // A gap of 40 frames is noise, not a pause: no pause frame at all.
    EXPECT_EQ(measure(dir, with_gap(40).t).output, NOISE_ERROR);
    // A comfort-noise limit above -48 is taken as -48.
    EXPECT_EQ(measure(dir, with_gap(10).t, {"-cn", "-20"}).output, ZERO_LINE);
    EXPECT_EQ(measure(dir, with_gap(10).t, {"-cn", "-60"}).output, ZERO_LINE);
}

TEST(EndToEnd, SpeechWithoutSpeechFails) {
    TempDir dir;
    Synthetic s = with_gap(10);
    std::fill(s.t.speech.begin(), s.t.speech.end(), 0);
    const auto r = measure(dir, s.t);
    EXPECT_EQ(r.output, NOISE_ERROR);
    EXPECT_EQ(r.exit_status, 1);
}

// Output = input halved outside speech: every noise frame is 6.0206 dB down.
TEST(EndToEnd, ConstantGainInNoiseFramesIsTheNplr) {
    TempDir dir;
    Synthetic s = synthetic({{false, 60}, {true, 30}, {false, 20}, {true, 30}, {false, 25}, {true, 30}, {false, 60}});
    for (std::size_t i = 0; i < s.t.output.size(); ++i) {
        if (!s.speech_frame[i / FRAME]) s.t.output[i] = static_cast<int16_t>(s.t.input[i] / 2);
    }
    const auto r = measure(dir, s.t);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output.substr(0, 20), "6.020600, 6.020600, ");
    // Silencing the noise frames entirely reaches the 50 dB limit.
    for (std::size_t i = 0; i < s.t.output.size(); ++i) {
        if (!s.speech_frame[i / FRAME]) s.t.output[i] = 0;
    }
    const auto silenced = measure(dir, s.t);
    EXPECT_EQ(silenced.exit_status, 0);
    EXPECT_EQ(silenced.output.substr(0, 22), "50.000000, 50.000000, ");
}

}  // namespace
