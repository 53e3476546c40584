// measure() on each kind of recording against the core's run on the files:
// the same figures bit for bit, the delays estimated where asked for, and
// the failures of what cannot be measured.
#include "nsmeasure/measure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nsm {
namespace {

const std::string EXAMPLES = NSM_EXAMPLES;
const char* const ROLES[] = {"speech", "input", "output"};

std::string example(int role) { return EXAMPLES + "/" + ROLES[role] + ".raw"; }

// Reads pairs of bytes, low byte first; an odd last byte is dropped by the division. The casts to
// unsigned char stop a byte such as 0xFF from being widened to -1 and setting the upper bits.
std::vector<int16_t> samples_of(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i])) |
                                    static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    }
    return s;
}

// An ASSERT here leaves only this function, so the calling test goes on with its next checks.
// memcmp compares the bits of the SNRI value, which tells 0.0 from -0.0 and lets identical
// not-a-number values match, unlike ==.
void expect_same_figures(const RunOutcome& a, const RunOutcome& b) {
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.measurement.figures.report_line, b.measurement.figures.report_line);
    EXPECT_EQ(std::memcmp(&a.measurement.figures.snri.value, &b.measurement.figures.snri.value,
                          sizeof(double)),
              0);
    EXPECT_EQ(a.measurement.asl_db, b.measurement.asl_db);
    EXPECT_EQ(a.measurement.frame_count, b.measurement.frame_count);
}

TEST(Measure, EveryKindOfRecordingMeasuresAsTheFiles) {
    MeasurementOptions options;
    // A delay other than zero shows that the setting reaches the run for every kind of recording.
    options.output_delay = 3;
    const RunOutcome files = run_measurement(example(0), example(1), example(2), options);
    std::string bytes[FILE_ROLES];
    std::vector<int16_t> samples[FILE_ROLES];
    std::vector<double> doubles[FILE_ROLES];
    for (int r = 0; r < FILE_ROLES; ++r) {
        bytes[r] = nsm_test::read_text(example(r));
        samples[r] = samples_of(bytes[r]);
        for (int16_t x : samples[r]) doubles[r].push_back(x / 32768.0);
    }
    // The recordings are built from bare pointers, so the strings and sample vectors are declared
    // outside the loops and stay alive until the last measure() call.
    const auto of = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    for (const RecordingKind kind : {RecordingKind::file, RecordingKind::bytes, RecordingKind::samples}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Triplet t;
        for (int r = 0; r < FILE_ROLES; ++r) {
            Recording& rec = t.recordings[static_cast<std::size_t>(r)];
            if (kind == RecordingKind::file) rec = recording_file(example(r));
            if (kind == RecordingKind::bytes) rec = recording_bytes(ROLES[r], of(bytes[r]), bytes[r].size());
            if (kind == RecordingKind::samples) {
                rec = recording_samples(ROLES[r], samples[r].data(), samples[r].size());
            }
        }
        // Checking the delays may only add information: with the check on or off, the figures must
        // equal those of the plain run on the files.
        for (const bool check : {true, false}) {
            Settings settings;
            settings.measurement = options;
            settings.check_delays = check;
            const Measured m = measure(t, settings);
            expect_same_figures(m.outcome, files);
            EXPECT_TRUE(m.delays_checked);
            EXPECT_EQ(delay_search_of(settings).input_mode, check ? DelayMode::check : DelayMode::skip);
            // The output delay of 3 given in the options must be passed on to the search, whether
            // or not the delays are checked.
            EXPECT_EQ(delay_search_of(settings).output_given, 3);
            if (check) {
                EXPECT_TRUE(m.delays.input.found());
                EXPECT_EQ(m.delays.input.delay, 0);
            }
            EXPECT_EQ(m.outcome.measurement.files[2].name, t.recordings[2].name);
        }
    }
    // Samples as doubles at the measuring rate convert to the same 16-bit
    // samples (x / 32768 is exact), so the figures are the same too.
    Triplet converted;
    for (int r = 0; r < FILE_ROLES; ++r) {
        SampleArray a;
        a.data = doubles[r].data();
        // The channel count is left at its default here, while the stereo array in the next test
        // sets it.
        a.type = SampleType::float64;
        a.frames = static_cast<int64_t>(doubles[r].size());
        converted.recordings[static_cast<std::size_t>(r)] = recording_to_convert(ROLES[r], a);
    }
    Settings settings;
    settings.measurement = options;
    settings.conversion.convert = true;
    const Measured m = measure(converted, settings);
    expect_same_figures(m.outcome, files);
    for (const FileConversion& c : m.conversions) {
        EXPECT_TRUE(c.converted);
        EXPECT_EQ(c.check.format.container, "array");
        EXPECT_EQ(c.check.format.encoding, "64-bit float");
    }
}

TEST(Measure, DelaysTakenFromTheEstimatesAndFailures) {
    const std::string speech = nsm_test::read_text(example(0));
    const std::string input = nsm_test::read_text(example(1));
    // The output starts 40 samples late.
    const std::string output = std::string(80, '\0') + nsm_test::read_text(example(2));
    const auto of = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    Triplet t{{recording_bytes("s.raw", of(speech), speech.size()),
               recording_bytes("i.raw", of(input), input.size()),
               recording_bytes("o.raw", of(output), output.size())}};
    Settings settings;
    // Only the output delay is to be estimated, so its mode becomes search while that of the input
    // stays at check.
    settings.automatic.output = true;
    EXPECT_EQ(delay_search_of(settings).output_mode, DelayMode::search);
    EXPECT_EQ(delay_search_of(settings).input_mode, DelayMode::check);
    const Measured m = measure(t, settings);
    ASSERT_TRUE(m.ok());
    // The 80 zero bytes in front of the output are 40 samples of two bytes, and the estimate must
    // end up in the options the run used.
    EXPECT_EQ(m.outcome.measurement.options.output_delay, 40);
    EXPECT_TRUE(m.delays_estimated.output);
    EXPECT_FALSE(m.delays_estimated.input);
    // The same recordings with the delay of 40 given by hand must give the same figures, so an
    // estimated delay and a given one lead to the same result.
    MeasurementOptions given;
    given.output_delay = 40;
    MemoryRecordings memory;
    const std::string* all[FILE_ROLES] = {&speech, &input, &output};
    for (int r = 0; r < FILE_ROLES; ++r) {
        memory.data[r] = of(*all[r]);
        memory.size[r] = all[r]->size();
    }
    expect_same_figures(m.outcome, run_measurement("s.raw", "i.raw", "o.raw", given, &memory));

    // A missing file fails as the run fails on it; samples that cannot be
    // converted (two channels, none chosen) fail before anything is read.
    const Measured missing = measure(triplet_of_files(example(0), example(1), "/nonexistent/o.raw"), {});
    // The failure has to name the path as it was given in the triplet.
    EXPECT_EQ(missing.outcome.failure.kind, FailureKind::open_failed);
    EXPECT_EQ(missing.outcome.failure.file_name, "/nonexistent/o.raw");
    // 16000 floats are 8000 frames of two channels. With no channel chosen in the settings, the
    // conversion has to stop.
    std::vector<float> stereo(16000, 0.0f);
    SampleArray a;
    a.data = stereo.data();
    a.type = SampleType::float32;
    a.frames = 8000;
    a.channels = 2;
    Triplet bad = triplet_of_files(example(0), example(1), example(2));
    bad.recordings[1] = recording_to_convert("input", a);
    Settings convert;
    convert.conversion.convert = true;
    const Measured refused = measure(bad, convert);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.outcome.failure.kind, FailureKind::conversion_failed);
    EXPECT_EQ(refused.outcome.failure.file_role, FileRole::input);
    // The problem file is an index into the triplet, where 1 is the input, in agreement with the
    // file role above.
    EXPECT_EQ(refused.problem_file, 1);
    EXPECT_EQ(refused.conversion_problem, ConversionProblem::channel_needed);
}

}  // namespace
}  // namespace nsm
