/*
 * Converts 16-bit samples to floats, takes frame levels in decibels and counts frames, then checks
 * the same steps through whole runs over small files written to a temporary directory. A run turns
 * a file's name, byte length and delay into a start offset and a frame count, reads one level per
 * frame and goes on to the noise check. The speech files written here are silent, so those runs
 * stop at that check or earlier, and the tests read the levels and the failure left in the
 * outcome. The last test uses the example recordings, which measure successfully.
 */
#include "signal/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "apps/ns_measure/command_line.h"
#include "nsmeasure/nsmeasure.h"
#include "support/test_support.h"

namespace {

using nsm_test::TempDir;

// Goes through pcm16_to_float, so the level tests see the very floats a file would give. The
// loudest frame needs -32768, which becomes exactly -1.0; the largest positive sample, 32767,
// stays just below 1.
std::vector<float> constant_frame(int16_t value) {
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES, value);
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    return floats;
}

// Even samples hold value and odd ones -value, so the mean is zero while the mean square is that
// of a constant frame. A level that removed the mean first would still pass here but fail on the
// constant frames.
std::vector<float> alternating_frame(int16_t value) {
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES);
    for (int i = 0; i < nsm::FRAME_SAMPLES; ++i) samples[i] = static_cast<int16_t>(i % 2 ? -value : value);
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    return floats;
}

TEST(Pcm16ToFloat, ScalesExactlyByTwoToTheMinus15) {
    const std::vector<int16_t> samples = {-32768, -1, 0, 1, 16384, 32767};
    std::vector<float> floats(samples.size());
    nsm::pcm16_to_float(static_cast<int>(samples.size()), samples.data(), floats.data());
    EXPECT_EQ(floats[0], -1.0f);
    EXPECT_EQ(floats[1], -std::ldexp(1.0f, -15));
    EXPECT_EQ(floats[2], 0.0f);
    EXPECT_EQ(floats[3], std::ldexp(1.0f, -15));
    EXPECT_EQ(floats[4], 0.5f);
    // 32767 / 32768 needs 15 significant bits, so float and double both hold it exactly and the
    // widened comparison can demand equality.
    EXPECT_EQ(static_cast<double>(floats[5]), 32767.0 / 32768.0);
}

TEST(FrameLevel, FloorsAtMinus90AndReachesZeroAtFullScale) {
    struct Case {
        const char* label;
        std::vector<float> frame;
        double level_db;
    };
    const Case cases[] = {
        {"silence", constant_frame(0), -90.0},
        // Every sample +1 or -1: mean square 2^-30, below 10^-9.
        {"+-1", alternating_frame(1), -90.0},
        {"-1", constant_frame(-1), -90.0},
        {"+-2: 2^-28, above the floor", alternating_frame(2),
         10.0 * std::log10(std::ldexp(1.0, -28))},
        {"full scale", constant_frame(-32768), 0.0},
        {"half scale", constant_frame(16384), 10.0 * std::log10(0.25)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nsm::frame_level_db(c.frame.data()), c.level_db) << c.label;
    }
    // Ties the formula used in the table to a number worked out apart from it: 10 * log10(2^-28) =
    // -280 * 0.30103 = -84.288.
    EXPECT_NEAR(nsm::frame_level_db(alternating_frame(2).data()), -84.288, 0.001);
}

TEST(FrameLevel, MeanIsSumTimesOneEightieth) {
    // One loud sample in a silent frame: the mean square is its square * 0.0125.
    std::vector<int16_t> samples(nsm::FRAME_SAMPLES, 0);
    // 12345 squared is 152399025, an odd number of 28 bits, more than a float's 24 can hold. The
    // exact comparison below therefore needs the square taken in double, and it can also tell a
    // product with 0.0125 from a division by 80 when they round apart. The level is about -27.5
    // dB.
    samples[17] = 12345;
    std::vector<float> floats(nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
    const double x = 12345.0 / 32768.0;
    EXPECT_EQ(nsm::frame_level_db(floats.data()), 10.0 * std::log10(x * x * 0.0125));
}

TEST(FrameCount, CountsWholeFramesOfAByteLength) {
    // The count rounds down, not towards zero: -1 gives -1 and -161 gives -2, where plain integer
    // division would give 0 and -1. A length below zero must stay below zero, because a negative
    // count is how a file shorter than its skipped header is told from one that merely holds no
    // whole frame. The 2^40 row needs 64-bit arithmetic.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {0, 0}, {159, 0}, {160, 1}, {319, 1}, {320, 2}, {226880, 1418},
        {int64_t{1} << 40, (int64_t{1} << 40) / 160}, {-1, -1}, {-160, -1}, {-161, -2}};
    for (const auto& [length, frames] : cases) {
        SCOPED_TRACE(length);
        EXPECT_EQ(nsm::frame_count_of(length), frames);
    }
}

TEST(FrameCount, EqualsTheDoubleProductRuleOverTheSigned32BitRange) {
    // Lengths on both sides of every frame boundary, spread over the range.
    for (int64_t k = 0; k < (int64_t{1} << 31) / 160; k += 997) {
        for (int64_t length = 160 * k - 1; length <= 160 * k + 1; ++length) {
            // For k = 0 the first length is -1, which lies outside the range compared here.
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
    // Callers use a base of 100, well above the -90 dB floor. With a base of 0 the first two
    // frames would both sit on the floor and could not be told apart.
    for (int f = 0; f < frames; ++f) samples.insert(samples.end(), nsm::FRAME_SAMPLES, static_cast<int16_t>(base + f));
    return samples;
}

// The temporary frame lives until the whole expression has been evaluated, so the pointer stays
// valid during the call.
double level_of_constant(int16_t value) { return nsm::frame_level_db(constant_frame(value).data()); }

nsm::RunOutcome measure(const std::string& speech, const std::string& input,
                        const std::string& output, nsm::MeasurementOptions options = {}) {
    return nsm::run_measurement(speech, input, output, options);
}

TEST(ReadFrameLevels, FrameCountFollowsTheShortestFile) {
    TempDir dir;
    // The byte lengths give 960 / 160 = 6, 1000 / 160 = 6 with 40 bytes left over, and 480 / 160 =
    // 3 frames. The output is the shortest and so sets the shared count of 3, while the level
    // vectors keep their own lengths of 6, 6 and 3.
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
    // The run fails on silence, yet the levels read before the failure remain in the outcome.
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
}

TEST(ReadFrameLevels, HeaderRuleFollowsTheNameCaseSensitively) {
    TempDir dir;
    // The rule searches the whole path, so a directory named a.wav makes the b.raw inside it lose
    // 44 bytes too. The temporary directory's own path must therefore not contain ".wav", or the
    // raw cases would change.
    std::filesystem::create_directories(dir.path() + "/a.wav");
    using K = nsm::FailureKind;
    struct Case {
        std::string name;
        std::size_t bytes;
        int64_t frames;
        K kind;  // silent files: at best the noise check ends the run
    };
    // With ".wav" in the name 44 bytes are taken off first: 204 leaves 160 and one frame, 203
    // leaves 159 and none, 44 leaves 0. At 43 bytes the length is -1, which counts as -1 frames
    // and is refused as too short, unlike a count of 0.
    const std::vector<Case> cases = {
        {"x.WAV", 160, 1, K::not_enough_noise_frames},
        {"x.wav", 204, 1, K::not_enough_noise_frames},
        {"x.wav", 203, 0, K::not_enough_noise_frames},
        {"x.wav.raw", 204, 1, K::not_enough_noise_frames},
        {"a.wav/b.raw", 204, 1, K::not_enough_noise_frames},
        {"x.wav", 44, 0, K::not_enough_noise_frames},
        {"x.wav", 43, 0, K::too_short},  // shorter than the header it is taken to have
        {"x.raw", 159, 0, K::not_enough_noise_frames},
        {"x.raw", 319, 1, K::not_enough_noise_frames},
        {"x.raw", 320, 2, K::not_enough_noise_frames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.bytes));
        const std::string path = dir.write(c.name, std::vector<unsigned char>(c.bytes, 0));
        // One file plays all three roles, so no other file can set the frame count.
        const nsm::RunOutcome r = measure(path, path, path);
        EXPECT_EQ(r.measurement.speech_frames, c.frames);
        EXPECT_EQ(r.failure.kind, c.kind);
        if (c.kind == K::too_short) {
            EXPECT_EQ(nsm::failure_line(r.failure), "ERROR: Fail to allocate memory!\n");
        }
    }
}

// The levels a delayed file must give, read plainly: frame f holds the 160
// bytes from first_byte + 160 f, a byte before the file's start being zero.
std::vector<double> plain_levels(const std::vector<unsigned char>& file, int64_t first_byte,
                                 int64_t frames) {
    std::vector<double> levels;
    for (int64_t f = 0; f < frames; ++f) {
        std::vector<unsigned char> bytes(nsm::FRAME_BYTES, 0);
        for (int64_t b = 0; b < nsm::FRAME_BYTES; ++b) {
            const int64_t at = first_byte + f * nsm::FRAME_BYTES + b;
            // Bytes before the file's start stay zero. Past its end, at() throws, so an expected
            // frame count that is too high breaks the test instead of comparing made-up levels.
            if (at >= 0) bytes[static_cast<std::size_t>(b)] = file.at(static_cast<std::size_t>(at));
        }
        const std::vector<int16_t> samples = nsm_test::to_samples(bytes);
        std::vector<float> floats(nsm::FRAME_SAMPLES);
        nsm::pcm16_to_float(nsm::FRAME_SAMPLES, samples.data(), floats.data());
        levels.push_back(nsm::frame_level_db(floats.data()));
    }
    return levels;
}

// Delays move the first sample of the input: on by whole frames or not,
// behind a skipped header, back into the header, or before the first byte
// (silence).
TEST(ReadFrameLevels, DelaysPlaceTheFirstSample) {
    TempDir dir;
    // Twenty frames are more than any input below holds, so the frame count checked is the input's
    // own. The same file serves as the output.
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(160 * 20, 0));
    // 100 loud samples, one frame of value 7, one silent frame.
    std::vector<int16_t> loud_then_seven(100, 30000);
    loud_then_seven.insert(loud_then_seven.end(), nsm::FRAME_SAMPLES, 7);
    loud_then_seven.insert(loud_then_seven.end(), nsm::FRAME_SAMPLES, 0);
    struct Case {
        const char* label;
        std::string name;
        std::size_t header_bytes;  // zero bytes before the samples
        std::vector<int16_t> samples;
        int32_t delay;
        int64_t first_byte;  // header (skipped for a .wav name) plus twice the delay
        int64_t frames;
    };
    // For example, five frames are 800 bytes; a delay of -160 samples starts at byte -320, so 1120
    // bytes give 7 frames. With -22 the start is 44 - 44 = 0 and the header's zeros are read as
    // samples: 1644 bytes, 10 frames.
    const Case cases[] = {
        {"no delay", "i.raw", 0, numbered_frames(10, 100), 0, 0, 10},
        {"one frame on", "i.raw", 0, numbered_frames(10, 100), 80, 160, 9},
        {"behind the skipped header", "i.wav", 44, numbered_frames(10, 100), 0, 44, 10},
        {"one frame behind the header", "i.wav", 44, numbered_frames(10, 100), 80, 204, 9},
        {"back into the header", "i.wav", 44, numbered_frames(10, 100), -22, 0, 10},
        {"100 samples on, not a frame", "i.raw", 0, loud_then_seven, 100, 200, 2},
        {"two frames before the file", "i.raw", 0, numbered_frames(5, 100), -160, -320, 7},
        {"half a frame before the file", "i.raw", 0, numbered_frames(2, 100), -40, -80, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> bytes(c.header_bytes, 0);
        const std::vector<unsigned char> samples = nsm_test::to_bytes(c.samples);
        bytes.insert(bytes.end(), samples.begin(), samples.end());
        const std::string input = dir.write(c.name, bytes);
        nsm::MeasurementOptions options;
        options.input_delay = c.delay;
        const nsm::RunOutcome r = measure(speech, input, speech, options);
        const nsm::Measurement& m = r.measurement;
        // Index 1 is the input, the one file given a delay.
        EXPECT_EQ(m.files[1].facts.start_offset, c.first_byte);
        EXPECT_EQ(m.frame_count, c.frames);
        EXPECT_EQ(m.input_levels, plain_levels(bytes, c.first_byte, c.frames));
        EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
    }
    // The plain reading itself, on two cases worked out by hand.
    EXPECT_EQ(plain_levels(nsm_test::to_bytes(loud_then_seven), 200, 2),
              (std::vector<double>{level_of_constant(7), -90.0}));
    EXPECT_EQ(plain_levels(nsm_test::to_bytes(numbered_frames(2, 100)), -320, 3),
              (std::vector<double>{-90.0, -90.0, level_of_constant(100)}));
}

TEST(ReadFrameLevels, SpeechWithoutFramesEndsAtTheNoiseCheck) {
    TempDir dir;
    // Fewer than 160 bytes make zero frames, which is not an error in itself. The output has ten
    // frames, yet it gets no levels because the speech has none to compare with.
    const std::string speech = dir.write("s.raw", std::vector<unsigned char>(100, 0));
    const std::string other = dir.write("o.raw", std::vector<unsigned char>(1600, 0));
    const nsm::RunOutcome r = measure(speech, other, other);
    EXPECT_EQ(r.measurement.speech_frames, 0);
    EXPECT_TRUE(r.measurement.categories.empty());
    EXPECT_TRUE(r.measurement.output_levels.empty());
    EXPECT_EQ(r.failure.kind, nsm::FailureKind::not_enough_noise_frames);
}

TEST(ReadFrameLevels, FailuresNameTheirFileInRunOrder) {
    TempDir dir;
    const std::string good = dir.write("good.raw", std::vector<unsigned char>(1600, 0));
    // 10 - 44 = -34 bytes rounds down to -1 frame, so this file exists and opens but is too short.
    const std::string shorty = dir.write("short.wav", std::vector<unsigned char>(10, 0));
    const std::string missing = dir.path() + "/missing.raw";
    struct Case {
        std::string speech, input, output, line;
    };
    // The files are handled one after the other: a short speech file is reported even when the
    // input and output are missing, so its length is judged before the input is opened. A
    // directory gives the message of a file that cannot be opened.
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
        const char* argv[] = {"ns_measure", c.speech.c_str(), c.input.c_str(), c.output.c_str()};
        const nsm::ToolResult r = nsm::run_tool(4, argv);
        EXPECT_EQ(r.output, c.line);
        EXPECT_EQ(r.exit_status, 1);
    }
}

}  // namespace

namespace {

TEST(RunMeasurement, ReleasingTheSpeechLevelsChangesNoFigure) {
    const std::string e = NSM_EXAMPLES;
    const nsm::RunOutcome kept = nsm::run_measurement(e + "/speech.raw", e + "/input.raw",
                                                      e + "/output.raw", {});
    // The null pointer means that no recordings are handed over in memory, so both runs read the
    // same files and differ only in what happens to the speech levels.
    const nsm::RunOutcome released =
        nsm::run_measurement(e + "/speech.raw", e + "/input.raw", e + "/output.raw", {}, nullptr,
                             nsm::SpeechLevels::release);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(released.ok());
    // 226880 bytes / 160 = 1418 frames. The first run names no choice, so keeping the levels is
    // the default.
    EXPECT_EQ(kept.measurement.speech_levels.size(), 1418u);
    EXPECT_TRUE(released.measurement.speech_levels.empty());
    EXPECT_EQ(kept.measurement.figures.report_line, released.measurement.figures.report_line);
    EXPECT_EQ(kept.measurement.categories, released.measurement.categories);
}

}  // namespace
