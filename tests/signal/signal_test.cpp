/*
 * These tests first pin down the building blocks, namely sample scaling, the level of one
 * 80-sample frame and the number of frames in a byte length, and then run whole measurements on
 * small generated files. The files hold silence or constant frames, so a frame can be recognised
 * by its level and a wrong start offset shows up as a wrong number. Many of these runs are
 * expected to end with not_enough_noise_frames; the levels and counts gathered before that point
 * stay in the outcome and are what the tests inspect. Expected levels are mostly computed through
 * the library's own frame functions and compared exactly. The last test uses the example
 * recordings instead of generated ones.
 */
#include "signal/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "driver/command_line.h"
#include "nsmeasure/nsmeasure.h"
#include "test_support.h"

namespace {

using nsm_test::TempDir;

std::vector<float> constant_frame(int16_t value) {
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES, value);
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    return floats;
}

// Even positions get the value and odd ones its negative, so the mean square equals that of a
// constant frame while the samples themselves sum to zero.
std::vector<float> alternating_frame(int16_t value) {
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES);
    for (int i = 0; i < nsm::FRAME_SAMPLES; ++i) samples[i] = static_cast<int16_t>(i % 2 ? -value : value);
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    return floats;
}

// A float has 24 significant bits, so every 16-bit sample times 2^-15 is represented without
// rounding and the comparisons can be exact. The range is lopsided: -32768 becomes -1, but 32767
// stays just below 1.
TEST(Pcm16ToFloat, ScalesExactlyByTwoToTheMinus15) {
    const std::vector<int16_t> samples = {-32768, -1, 0, 1, 16384, 32767};
    std::vector<float> floats(samples.size());
    nsm::pcm16_to_float(static_cast<int>(samples.size()), samples.data(), floats.data());
    EXPECT_EQ(floats[0], -1.0f);
    EXPECT_EQ(floats[1], -std::ldexp(1.0f, -15));
    EXPECT_EQ(floats[2], 0.0f);
    EXPECT_EQ(floats[3], std::ldexp(1.0f, -15));
    EXPECT_EQ(floats[4], 0.5f);
    EXPECT_EQ(static_cast<double>(floats[5]), 32767.0 / 32768.0);
}

// The floor of -90 dB corresponds to a mean square of 10^-9. Samples of size 1 give 2^-30, about
// 0.93 * 10^-9, and are floored; samples of size 2 give 2^-28, about 3.7 * 10^-9, and come out at
// -84.288 dB.
TEST(FrameLevel, FloorsAtMinus90AndReachesZeroAtFullScale) {
    EXPECT_EQ(nsm::frame_level_db(constant_frame(0).data()), -90.0);
    // Every sample +1 or -1: mean square 2^-30, below 10^-9.
    EXPECT_EQ(nsm::frame_level_db(alternating_frame(1).data()), -90.0);
    EXPECT_EQ(nsm::frame_level_db(constant_frame(-1).data()), -90.0);
    EXPECT_EQ(nsm::frame_level_db(alternating_frame(2).data()), 10.0 * std::log10(std::ldexp(1.0, -28)));
    EXPECT_NEAR(nsm::frame_level_db(alternating_frame(2).data()), -84.288, 0.001);
    EXPECT_EQ(nsm::frame_level_db(constant_frame(-32768).data()), 0.0);
    // 16384 scales to 0.5, so the mean square is 0.25, about -6.02 dB.
    EXPECT_EQ(nsm::frame_level_db(constant_frame(16384).data()), 10.0 * std::log10(0.25));
}

TEST(FrameLevel, MeanIsSumTimesOneEightieth) {
    // One loud sample in a silent frame: the mean square is its square * 0.0125.
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES, 0);
    samples[17] = 12345;
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    const double x = 12345.0 / 32768.0;
    // The expression repeats the order of operations: square first, then multiply by 0.0125. That
    // constant has no exact double, so dividing by 80 instead could differ in the last bit and
    // fail the exact comparison.
    EXPECT_EQ(nsm::frame_level_db(floats.data()), 10.0 * std::log10(x * x * 0.0125));
}

TEST(FrameCount, CountsWholeFramesOfAByteLength) {
    // A frame is 160 bytes and a partial one does not count, so 159 gives 0 and 319 gives 1.
    // Negative lengths round down, not toward zero: -1 gives -1 and -161 gives -2, where plain C++
    // integer division would give 0 and -1. The 2^40 row needs 64-bit arithmetic.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 0}, {159, 0}, {160, 1}, {319, 1}, {320, 2}, {226880, 1418},
        {int64_t{1} << 40, (int64_t{1} << 40) / 160}, {-1, -1}, {-160, -1}, {-161, -2}};
    for (const auto& [length, frames] : cases) {
        SCOPED_TRACE(length);
        EXPECT_EQ(nsm::frame_count_of(length), frames);
    }
}

// 0.00625 is 1/160 but is not exact as a double, so a product at a multiple of 160 could land just
// under the whole number. The test takes every 997th boundary and compares the length one byte
// below, on and above it.
TEST(FrameCount, EqualsTheDoubleProductRuleOverTheSigned32BitRange) {
    // Lengths on both sides of every frame boundary, spread over the range.
    for (int64_t k = 0; k < (int64_t{1} << 31) / 160; k += 997) {
        for (int64_t length = 160 * k - 1; length <= 160 * k + 1; ++length) {
            // Only k = 0 reaches this, with length -1.
            if (length < 0) continue;
            const auto literal =
                static_cast<int64_t>(std::floor(static_cast<double>(length) * 0.00625));
            ASSERT_EQ(nsm::frame_count_of(length), literal) << length;
        }
    }
}

// A recording of `frames` frames whose frame f holds the constant sample
// value base + f, so that every frame is recognisable by its level.
std::vector<int16_t> numbered_frames(int frames, int16_t base) {
    std::vector<int16_t> samples;
    for (int f = 0; f < frames; ++f) samples.insert(samples.end(), nsm::FRAME_SAMPLES, static_cast<int16_t>(base + f));
    return samples;
}

// Takes the same conversion and level path as the library, so the result can be compared exactly.
// Neighbouring values are easy to tell apart: 100 gives about -50.31 dB and 101 about -50.22 dB.
double level_of_constant(int16_t value) { return nsm::frame_level_db(constant_frame(value).data()); }

nsm::RunOutcome measure(const std::string& speech, const std::string& input,
                        const std::string& output, nsm::MeasurementOptions options = {}) {
    return nsm::run_measurement(speech, input, output, options);
}

// 960 bytes are 6 frames, 1000 bytes are also 6 with 40 bytes left over, and 480 bytes are 3. The
// files are read in the order speech, input, output, so the input still yields 6 levels; only the
// output lowers the count to 3, and the longer vectors are not cut back afterwards.
TEST(ReadFrameLevels, FrameCountFollowsTheShortestFile) {
    TempDir dir;
    const std::string s = dir.write("s.raw", std::vector<unsigned char>(960, 0));
    const std::string i = dir.write("i.raw", std::vector<unsigned char>(1000, 0));
    const std::string o = dir.write("o.raw", std::vector<unsigned char>(480, 0));
    const nsm::RunOutcome r = measure(s, i, o);
    EXPECT_EQ(r.measurement.speech_frames, 6);
    EXPECT_EQ(r.measurement.frame_count, 3);
    EXPECT_EQ(r.measurement.frame_count_set_by, nsm::FileRole::output);
    EXPECT_EQ(r.measurement.speech_levels.size(), 6u);
    EXPECT_EQ(r.measurement.input_levels.size(), 6u);
    EXPECT_EQ(r.measurement.output_levels.size(), 3u);
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
}

// A name ending in exactly .wav loses 44 bytes before frames are counted: 204 bytes leave 160, one
// frame, while 203 leave 159, none. The 160-byte x.WAV keeps its frame only because the upper-case
// ending is not treated as a header name; without the 44 bytes it would have 116 left.
TEST(ReadFrameLevels, HeaderRuleFollowsTheNameCaseSensitively) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a.wav");
    struct Case {
        std::string name;
        std::size_t bytes;
        int64_t frames;
    };
    const std::vector<Case> cases = {
        {"x.WAV", 160, 1},      {"x.wav", 204, 1},        {"x.wav", 203, 0},
        {"x.wav.raw", 204, 1},  {"a.wav/b.raw", 204, 1},  {"x.wav", 44, 0},
        {"x.raw", 159, 0},      {"x.raw", 319, 1},        {"x.raw", 320, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.bytes));
        const std::string path = dir.write(c.name, std::vector<unsigned char>(c.bytes, 0));
        // One file plays all three roles, so no other length can limit the count.
        const nsm::RunOutcome r = measure(path, path, path);
        EXPECT_EQ(r.measurement.speech_frames, c.frames);
        EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
    }
}

TEST(ReadFrameLevels, FileShorterThanItsHeaderIsTooShort) {
    TempDir dir;
    // 43 bytes is one less than the header. The 44-byte file in the test above is accepted with
    // zero frames, so the two together fix the limit between a failure and an empty recording.
    const std::string speech = dir.write("s.wav", std::vector<unsigned char>(43, 0));
    const nsm::RunOutcome r = measure(speech, speech, speech);
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::too_short);
    EXPECT_EQ(nsm::failure_line(r.failure), "ERROR: Fail to allocate memory!\n");
}

// Which frame of the numbered input the first input frame holds, by level.
struct DelayCase {
    std::string input_name;
    // In samples of two bytes each, so 80 moves the start by one whole frame of 160 bytes.
    int32_t delay;
    std::size_t prefix_bytes;  // header bytes written before the numbered frames
    int16_t first_value;       // sample value expected in the first frame read; 0: mixed
    int64_t input_frames;      // frames after the delay
};

// The start offset is the header length plus twice the delay. For i.wav with delay 80 that is 44 +
// 160 = 204, and (1644 - 204) / 160 gives 9 frames beginning with value 101. With delay -22 it is
// 44 - 44 = 0, so the first frame mixes 22 zero header samples with 58 samples of 100. Speech and
// output have 20 frames, which leaves the input as the shortest.
TEST(ReadFrameLevels, DelaysMoveTheStartOffset) {
    TempDir dir;
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(160 * 20, 0));
    const std::vector<DelayCase> cases = {
        {"i.raw", 0, 0, 100, 10},
        {"i.raw", 80, 0, 101, 9},
        {"i.wav", 0, 44, 100, 10},
        {"i.wav", 80, 44, 101, 9},
        {"i.wav", -22, 44, 0, 10},  // reads the header as samples from byte 0
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.input_name + " " + std::to_string(c.delay));
        std::vector<unsigned char> bytes(c.prefix_bytes, 0);
        const std::vector<unsigned char> frames = nsm_test::to_bytes(numbered_frames(10, 100));
        bytes.insert(bytes.end(), frames.begin(), frames.end());
        const std::string input = dir.write(c.input_name, bytes);
        nsm::MeasurementOptions options;
        options.input_delay = c.delay;
        const nsm::RunOutcome r = measure(speech, input, speech, options);
        EXPECT_EQ(r.measurement.frame_count, c.input_frames);
        ASSERT_GE(r.measurement.input_levels.size(), 1u);
        // A mixed first frame matches no constant level, so for that row only the frame count is
        // checked.
        if (c.first_value != 0) {
            EXPECT_EQ(r.measurement.input_levels[0], level_of_constant(c.first_value));
        }
    }
}

// 200 bytes is not a multiple of the 160-byte frame, so this shows that the delay counts samples
// and is not rounded to frames. A single leaked sample of 30000 would lift the first level far
// above that of value 7.
TEST(ReadFrameLevels, DelayOf100SamplesStartsAtByte200) {
    TempDir dir;
    // Bytes 0..199 loud, from byte 200 on one frame of value 7, then zeros.
    std::vector<int16_t> samples(100, 30000);
    samples.insert(samples.end(), nsm::FRAME_SAMPLES, 7);
    samples.insert(samples.end(), nsm::FRAME_SAMPLES, 0);
    const std::string input = dir.write_samples("i.raw", samples);
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(160 * 10, 0));
    nsm::MeasurementOptions options;
    options.input_delay = 100;
    const nsm::RunOutcome r = measure(speech, input, speech, options);
    EXPECT_EQ(r.measurement.frame_count, 2);  // (520 - 200) / 160
    ASSERT_EQ(r.measurement.input_levels.size(), 2u);
    EXPECT_EQ(r.measurement.input_levels[0], level_of_constant(7));
    EXPECT_EQ(r.measurement.input_levels[1], -90.0);
}

TEST(ReadFrameLevels, NegativeStartOffsetReadsSilenceBeforeTheFile) {
    TempDir dir;
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(160 * 20, 0));
    const std::string input = dir.write_samples("i.raw", numbered_frames(5, 100));
    nsm::MeasurementOptions options;
    // Minus 160 samples is minus 320 bytes, and the 800-byte file then counts as 800 + 320 = 1120
    // bytes.
    options.input_delay = -2 * nsm::FRAME_SAMPLES;  // two frames before the first byte
    const nsm::RunOutcome r = measure(speech, input, speech, options);
    // The byte length is the size less the (negative) offset: 7 frames.
    EXPECT_EQ(r.measurement.frame_count, 7);
    const std::vector<double> expected = {-90.0,
                                          -90.0,
                                          level_of_constant(100),
                                          level_of_constant(101),
                                          level_of_constant(102),
                                          level_of_constant(103),
                                          level_of_constant(104)};
    EXPECT_EQ(r.measurement.input_levels, expected);
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
}

// Here silence and file data meet inside one frame: the offset is -80 bytes, so the first frame is
// 40 zero samples followed by 40 of value 100. The expected level is therefore built from such a
// frame by hand.
TEST(ReadFrameLevels, HalfFrameOfSilenceBeforeTheFile) {
    TempDir dir;
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(160 * 20, 0));
    const std::string input = dir.write_samples("i.raw", numbered_frames(2, 100));
    nsm::MeasurementOptions options;
    options.input_delay = -40;
    const nsm::RunOutcome r = measure(speech, input, speech, options);
    EXPECT_EQ(r.measurement.frame_count, 2);  // (320 + 80) / 160
    std::vector<int16_t> first(40, 0);
    first.insert(first.end(), 40, 100);
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, first.data(), floats.data());
    ASSERT_EQ(r.measurement.input_levels.size(), 2u);
    EXPECT_EQ(r.measurement.input_levels[0], nsm::frame_level_db(floats.data()));
}

// 100 bytes hold no complete frame. That is not a read failure: the run carries on, the 10 frames
// of the other file yield no output levels, and the run stops only when noise frames are needed.
TEST(ReadFrameLevels, SpeechWithoutFramesEndsAtTheNoiseCheck) {
    TempDir dir;
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(100, 0));
    const std::string other = dir.write("o.raw", std::vector<unsigned char>(1600, 0));
    const nsm::RunOutcome r = measure(speech, other, other);
    EXPECT_EQ(r.measurement.speech_frames, 0);
    EXPECT_TRUE(r.measurement.categories.empty());
    EXPECT_TRUE(r.measurement.output_levels.empty());
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
}

// Each file is handled completely before the next one is opened. With a too-short speech file and
// a missing input the short file is reported, and the same holds for a short input before a
// missing output. A directory given as a recording counts as a file that cannot be opened.
TEST(ReadFrameLevels, FailuresNameTheirFileInRunOrder) {
    TempDir dir;
    const std::string good = dir.write("good.raw", std::vector<unsigned char>(1600, 0));
    const std::string shorty = dir.write("short.wav", std::vector<unsigned char>(10, 0));
    const std::string missing = dir.path() + "/missing.raw";
    struct Case {
        std::string speech, input, output, line;
    };
    const std::vector<Case> cases = {
        {missing, missing, missing, "ERROR: Fail to open file, " + missing + "!\n"},
        {good, missing, missing, "ERROR: Fail to open file, " + missing + "!\n"},
        {good, good, missing, "ERROR: Fail to open file, " + missing + "!\n"},
        {shorty, missing, missing, "ERROR: Fail to allocate memory!\n"},
        {good, shorty, missing, "ERROR: Fail to allocate memory!\n"},
        {good, good, shorty, "ERROR: Fail to allocate memory!\n"},
        {good, good, dir.path(), "ERROR: Fail to open file, " + dir.path() + "!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speech + " " + c.input + " " + c.output);
        // argv[0] stands for the program name, so the count passed to run_tool is 4. The pointers
        // refer to strings owned by the case, which outlives the call.
        const char* argv[] = {"ns_measure", c.speech.c_str(), c.input.c_str(), c.output.c_str()};
        const nsm::ToolResult r = nsm::run_tool(4, argv);
        EXPECT_EQ(r.output, c.line);
        EXPECT_EQ(r.exit_status, 1);
    }
}

}  // namespace

namespace {

// Speech levels may be dropped to save memory, but only once everything derived from them is
// complete, so the report line and the categories must match a run that kept them.
TEST(RunMeasurement, ReleasingTheSpeechLevelsChangesNoFigure) {
    const std::string e = NSM_EXAMPLES;
    const nsm::RunOutcome kept = nsm::run_measurement(e + "/speech.raw", e + "/input.raw",
                                                      e + "/output.raw", {});
    const nsm::RunOutcome released =
        nsm::run_measurement(e + "/speech.raw", e + "/input.raw", e + "/output.raw", {}, nullptr,
                             nsm::SpeechLevels::release);
    // Both runs must succeed first, because two failed runs could agree without proving anything
    // about the figures.
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(released.ok());
    EXPECT_EQ(kept.measurement.speech_levels.size(), 1418u);
    EXPECT_TRUE(released.measurement.speech_levels.empty());
    EXPECT_EQ(kept.measurement.figures.report_line, released.measurement.figures.report_line);
    EXPECT_EQ(kept.measurement.categories, released.measurement.categories);
}

}  // namespace
