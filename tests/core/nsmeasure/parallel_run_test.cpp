// The run on several threads against the run on one: the same outcome,
// record for record and failure for failure, for long recordings of every
// kind, and the failures of several files reported in the one-thread order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/parallel_read.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"

namespace {

using Samples = std::vector<int16_t>;
using nsm_test::TempDir;

constexpr int THREAD_COUNTS[] = {1, 2, 3, 8, 15};
// Long enough for the parallel reading and its eight chunks of the meter.
constexpr int64_t LONG_SAMPLES = nsm::PARALLEL_RUN_MIN_SPEECH_SAMPLES + 1234;
// Full-scale square wave samples whose square sum passes 2^53 steps.
constexpr int64_t SQUARE_SUM_PAST_LIMIT = 8600000;

const std::string EXAMPLES = NSM_EXAMPLES;

Samples example(const std::string& name, int64_t length) {
    const Samples once = nsm_test::read_samples(EXAMPLES + "/" + name);
    Samples s(static_cast<std::size_t>(length));
    // Repeats the recording until `length` is reached: a recording of 5 samples and a length of 12
    // give samples 0 to 4 twice, then 0 and 1. The file must not be empty, or the remainder would
    // divide by zero.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = once[i % once.size()];
    return s;
}

// Limits first, then rounds. A value outside the range would otherwise wrap in the cast: 33000
// would become -32536 instead of 32767.
int16_t clipped(double v) {
    return static_cast<int16_t>(std::lround(std::fmin(32767.0, std::fmax(-32768.0, v))));
}

struct Triplet {
    std::string name;
    Samples speech, input, output;
};

// A suppressor's input and output around a given clean speech signal.
Triplet around(const std::string& name, const Samples& speech, std::mt19937* rng) {
    std::uniform_int_distribution<int> noise(-300, 300);
    Triplet t{name, speech, {}, {}};
    // Input and output carry the same noise value at each sample, at full strength in the input
    // and at a tenth in the output. Speech 1000 with noise 200 gives 1200 and 920. The generator
    // moves on with each sample, so the order of the signals in triplets() fixes their noise.
    for (const int16_t v : speech) {
        const int n = noise(*rng);
        t.input.push_back(clipped(v + n));
        t.output.push_back(clipped(0.9 * v + 0.1 * n));
    }
    return t;
}

std::vector<Triplet> triplets() {
    std::vector<Triplet> out;
    std::mt19937 rng(1616);
    out.push_back({"speech", example("speech.raw", LONG_SAMPLES),
                   example("input.raw", LONG_SAMPLES), example("output.raw", LONG_SAMPLES)});
    {
        Samples s;
        std::uniform_int_distribution<int> v(-3000, 3000);
        for (int64_t i = 0; i < LONG_SAMPLES; ++i) s.push_back(static_cast<int16_t>(v(rng)));
        out.push_back(around("noise", s, &rng));
    }
    out.push_back(around("constant", Samples(LONG_SAMPLES, 1000), &rng));
    {
        Samples s;
        for (int64_t i = 0; i < LONG_SAMPLES; ++i) {
            s.push_back(clipped(8000.0 * std::sin(2.0 * std::numbers::pi * (i % 8) / 8.0)));
        }
        out.push_back(around("tone of period 8", s, &rng));
    }
    {
        Samples s = example("speech.raw", 8000);
        // resize keeps the 8000 samples of speech and fills up with zeros. Only the speech signal
        // is silent there: around() still adds noise to the input and output.
        s.resize(LONG_SAMPLES, 0);
        out.push_back(around("a second of speech, then digital silence", s, &rng));
    }
    {
        Samples s(LONG_SAMPLES / 2, 0);
        s.resize(LONG_SAMPLES, 5000);
        out.push_back(around("silence then a constant", s, &rng));
    }
    {
        Samples s;
        // Each sample adds about 2^30 steps, so the sum passes 2^53 after about 2^23 = 8388608
        // samples, within the 8600000 here. Past that point, adding in another order can give
        // another last bit.
        for (int64_t i = 0; i < SQUARE_SUM_PAST_LIMIT; ++i) {
            s.push_back((i / 40) % 2 == 0 ? int16_t{32767} : int16_t{-32768});
        }
        out.push_back(around("loud square wave", s, &rng));
    }
    out.push_back({"shorter than one chunk", example("speech.raw", 5000),
                   example("input.raw", 5000), example("output.raw", 5000)});
    return out;
}

bool same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    // Bytes are compared rather than values, so identical NaNs agree and 0.0 differs from -0.0.
    // The empty case is kept away from memcmp, because data() may be null for an empty vector and
    // memcmp must not get a null pointer.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// EXPECT_EQ on doubles would reject two identical NaNs and accept 0.0 for -0.0; on their bits it
// does neither.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Everything the tools show of an outcome.
void expect_same_outcome(const nsm::RunOutcome& a, const nsm::RunOutcome& b,
                         const std::string& what) {
    // The failure and the measurement are both compared whatever the outcome, so after a failure
    // the parallel run also has to leave the same partial results: file facts, frame counts and
    // levels.
    EXPECT_EQ(a.failure.kind, b.failure.kind) << what;
    EXPECT_EQ(a.failure.file_role, b.failure.file_role) << what;
    EXPECT_EQ(a.failure.file_name, b.failure.file_name) << what;
    EXPECT_EQ(a.failure.error_number, b.failure.error_number) << what;
    EXPECT_EQ(nsm::failure_line(a.failure), nsm::failure_line(b.failure)) << what;
    EXPECT_EQ(a.stage, b.stage) << what;
    const nsm::Measurement& x = a.measurement;
    const nsm::Measurement& y = b.measurement;
    for (std::size_t r = 0; r < x.files.size(); ++r) {
        const std::string file = what + ", file " + std::to_string(r);
        EXPECT_EQ(x.files[r].name, y.files[r].name) << file;
        EXPECT_EQ(x.files[r].facts.size, y.files[r].facts.size) << file;
        EXPECT_EQ(x.files[r].facts.start_offset, y.files[r].facts.start_offset) << file;
        EXPECT_EQ(x.files[r].facts.byte_length, y.files[r].facts.byte_length) << file;
        EXPECT_EQ(x.files[r].facts.error_number, y.files[r].facts.error_number) << file;
        EXPECT_EQ(x.files[r].facts.layout.header_bytes, y.files[r].facts.layout.header_bytes)
            << file;
        EXPECT_EQ(x.files[r].frames, y.files[r].frames) << file;
        EXPECT_EQ(x.files[r].frames_cut, y.files[r].frames_cut) << file;
    }
    EXPECT_EQ(x.speech_frames, y.speech_frames) << what;
    EXPECT_EQ(x.frame_count, y.frame_count) << what;
    EXPECT_EQ(x.frame_count_set_by, y.frame_count_set_by) << what;
    EXPECT_EQ(bits(x.asl_db), bits(y.asl_db)) << what;
    EXPECT_EQ(bits(x.activity_factor), bits(y.activity_factor)) << what;
    EXPECT_TRUE(same_doubles(x.speech_levels, y.speech_levels)) << what;
    EXPECT_TRUE(same_doubles(x.input_levels, y.input_levels)) << what;
    EXPECT_TRUE(same_doubles(x.output_levels, y.output_levels)) << what;
    EXPECT_EQ(x.categories, y.categories) << what;
    EXPECT_EQ(x.figures.report_line, y.figures.report_line) << what;
    EXPECT_EQ(bits(x.noise.tnlr_db), bits(y.noise.tnlr_db)) << what;
    EXPECT_EQ(bits(x.noise.nplr_db), bits(y.noise.nplr_db)) << what;
}

nsm::RunOutcome run_in_memory(const Triplet& t, int threads) {
    std::vector<unsigned char> bytes[3] = {nsm_test::to_bytes(t.speech),
                                           nsm_test::to_bytes(t.input),
                                           nsm_test::to_bytes(t.output)};
    nsm::MemoryRecordings memory;
    // The recordings are handed over as pointers into `bytes`, which therefore has to live until
    // run_measurement returns.
    for (int i = 0; i < 3; ++i) {
        memory.data[i] = bytes[i].data();
        memory.size[i] = bytes[i].size();
    }
    return nsm::run_measurement("speech.raw", "input.raw", "output.raw", nsm::MeasurementOptions{},
                                &memory, nsm::SpeechLevels::keep, threads);
}

TEST(ParallelRun, ThreadsOnlyWhereTheyPay) {
    using nsm::PARALLEL_MIN_CHUNK_SAMPLES;
    using nsm::PARALLEL_RUN_MIN_SPEECH_SAMPLES;
    // Below the minimum length one thread is used, even with 15 allowed. From there on the length
    // limits the count to the number of full chunks: 11 chunks and 5 samples give 11 threads. A
    // long recording gets as many as are allowed, 15, 4 or 1.
    EXPECT_EQ(nsm::run_threads(15, PARALLEL_RUN_MIN_SPEECH_SAMPLES - 1), 1);
    EXPECT_EQ(nsm::run_threads(15, PARALLEL_RUN_MIN_SPEECH_SAMPLES), 8);
    EXPECT_EQ(nsm::run_threads(15, 360000 * 80), 15);
    EXPECT_EQ(nsm::run_threads(4, 360000 * 80), 4);
    EXPECT_EQ(nsm::run_threads(1, 360000 * 80), 1);
    EXPECT_EQ(nsm::run_threads(15, 11 * PARALLEL_MIN_CHUNK_SAMPLES + 5), 11);
}

TEST(ParallelRun, SameOutcomeForEveryThreadCount) {
    for (const Triplet& t : triplets()) {
        // The one-thread run is the reference for the others. The list of thread counts includes 1
        // as well, which checks that a repeated run gives the same outcome.
        const nsm::RunOutcome one = run_in_memory(t, 1);
        for (const int threads : THREAD_COUNTS) {
            expect_same_outcome(run_in_memory(t, threads), one,
                                t.name + ", " + std::to_string(threads) + " threads");
        }
    }
}

TEST(ParallelRun, SameOutcomeFromFilesWithDelaysAndHeaders) {
    const TempDir dir;
    // The output file is 5000 samples shorter than the other two, so the files end at different
    // places.
    const Triplet t{"speech", example("speech.raw", LONG_SAMPLES),
                    example("input.raw", LONG_SAMPLES), example("output.raw", LONG_SAMPLES - 5000)};
    const std::string speech = dir.write_samples("speech.raw", t.speech);
    const std::string input = dir.write_samples("input.raw", t.input);
    const std::string output = dir.write_samples("output.raw", t.output);
    // After a pair without delays, the other two give input and output delays of opposite sign,
    // from a few samples up to a whole second (8000), so the files no longer line up sample for
    // sample.
    for (const auto& [input_delay, output_delay] :
         std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {37, -120}, {-8000, 400}}) {
        nsm::MeasurementOptions o;
        o.input_delay = input_delay;
        o.output_delay = output_delay;
        const nsm::RunOutcome one =
            nsm::run_measurement(speech, input, output, o, nullptr, nsm::SpeechLevels::keep, 1);
        for (const int threads : THREAD_COUNTS) {
            expect_same_outcome(
                nsm::run_measurement(speech, input, output, o, nullptr, nsm::SpeechLevels::keep,
                                     threads),
                one, std::to_string(input_delay) + "/" + std::to_string(output_delay) + ", " +
                         std::to_string(threads) + " threads");
        }
    }
}

// Sources given in place of files: memory by position, and a stream that
// only its own reader can read forward (a conversion's), with which the
// run reads on one thread.
TEST(ParallelRun, SameOutcomeWithGivenSourcesAndStreams) {
    const Triplet t{"speech", example("speech.raw", LONG_SAMPLES),
                    example("input.raw", LONG_SAMPLES), example("output.raw", LONG_SAMPLES)};
    const std::vector<unsigned char> bytes[3] = {nsm_test::to_bytes(t.speech),
                                                 nsm_test::to_bytes(t.input),
                                                 nsm_test::to_bytes(t.output)};
    // Holds a position that each pull moves on, so the bytes come just once and in order. The pull
    // copies what is asked for without looking at the end; the size given to pull_signal_source
    // tells the run how much there is.
    struct Stream {
        const std::vector<unsigned char>* bytes;
        int64_t at = 0;
    };
    const nsm::SignalPull pull = [](void* context, unsigned char* out, int64_t count) -> int64_t {
        auto* s = static_cast<Stream*>(context);
        std::memcpy(out, s->bytes->data() + s->at, static_cast<std::size_t>(count));
        s->at += count;
        return count;
    };
    for (const bool stream_input : {false, true}) {
        const auto run = [&](int threads) {
            // The stream and the sources are local to one run. Each run thus starts at the first
            // byte, and everything the sources point to lives until the outcome has been returned.
            Stream stream{&bytes[1]};
            nsm::SignalSource given[3];
            nsm::RecordingSources sources;
            for (int r = 0; r < 3; ++r) {
                given[r] = r == 1 && stream_input
                               ? nsm::pull_signal_source(pull, &stream,
                                                         static_cast<int64_t>(bytes[r].size()))
                               : nsm::memory_signal_source(bytes[r].data(), bytes[r].size());
                sources.source[r] = &given[r];
            }
            return nsm::run_measurement_from("speech.raw", "input.raw", "output.raw",
                                             nsm::MeasurementOptions{}, sources,
                                             nsm::SpeechLevels::keep, threads);
        };
        const nsm::RunOutcome one = run(1);
        // Without this check two runs that failed alike would pass as equal.
        ASSERT_TRUE(one.ok());
        for (const int threads : {2, 15}) {
            expect_same_outcome(run(threads), one,
                                std::string(stream_input ? "stream" : "memory") + ", " +
                                    std::to_string(threads) + " threads");
        }
    }
}

// A WAV file whose header declares two channels.
std::vector<unsigned char> stereo_wav(const Samples& samples) {
    const std::vector<unsigned char> data = nsm_test::to_bytes(samples);
    // The strings carry binary data: building one from a pair of iterators keeps the zero bytes,
    // at which a C string would end.
    const std::string text = nsm::test::riff(
        nsm::test::chunk("fmt ", nsm::test::fmt_body(nsm::test::TAG_PCM, 2)) +
        nsm::test::chunk("data", std::string(data.begin(), data.end())));
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Several failing files: the one reported, and everything the run keeps, is
// what the one-thread run reports and keeps, whichever read ended first.
TEST(ParallelRun, FailuresOfSeveralFilesInTheOneThreadOrder) {
    const TempDir dir;
    const Samples long_speech = example("speech.raw", LONG_SAMPLES);
    const std::string speech = dir.write_samples("speech.raw", long_speech);
    const std::string input = dir.write_samples("input.raw", example("input.raw", LONG_SAMPLES));
    const std::string shorter =
        dir.write_samples("shorter.raw", example("input.raw", LONG_SAMPLES / 2));
    const std::string output = dir.write_samples("output.raw", example("output.raw", LONG_SAMPLES));
    const std::string stereo = dir.write("stereo.wav", stereo_wav(long_speech));
    const std::string missing = dir.path() + "/missing.raw";
    const std::string folder = dir.path() + "/folder.raw";
    // The directory is a path that exists but is no ordinary file; the cases below expect no_size
    // for it, not open_failed.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Ten samples with an input delay of 100, as in one case below, leave nothing to measure,
    // hence too_short.
    const std::string tiny = dir.write_samples("tiny.raw", Samples(10, 1));

    struct Case {
        std::string speech, input, output;
        int32_t input_delay;
        nsm::FailureKind kind;
        nsm::FileRole role;
    };
    // Where several files fail, the first in the order speech, input, output is the one reported.
    // In the fourth row the missing output could show up before the header of the stereo input has
    // been read, and must still not be the one named. In the sixth row the short input is no
    // failure by itself.
    const Case cases[] = {
        {missing, missing, missing, 0, nsm::FailureKind::open_failed, nsm::FileRole::speech},
        {speech, missing, missing, 0, nsm::FailureKind::open_failed, nsm::FileRole::input},
        {speech, folder, stereo, 0, nsm::FailureKind::no_size, nsm::FileRole::input},
        {speech, stereo, missing, 0, nsm::FailureKind::bad_wav_format, nsm::FileRole::input},
        {speech, input, missing, 0, nsm::FailureKind::open_failed, nsm::FileRole::output},
        {speech, shorter, folder, 0, nsm::FailureKind::no_size, nsm::FileRole::output},
        {speech, tiny, missing, 100, nsm::FailureKind::too_short, nsm::FileRole::input},
        {speech, input, stereo, 0, nsm::FailureKind::bad_wav_format, nsm::FileRole::output},
    };
    for (const Case& c : cases) {
        nsm::MeasurementOptions o;
        o.input_delay = c.input_delay;
        const std::string what = c.speech + " " + c.input + " " + c.output;
        // The reference run is checked against the table first; agreeing with a wrong reference
        // would prove little.
        const nsm::RunOutcome one = nsm::run_measurement(c.speech, c.input, c.output, o, nullptr,
                                                         nsm::SpeechLevels::keep, 1);
        ASSERT_EQ(one.failure.kind, c.kind) << what;
        ASSERT_EQ(one.failure.file_role, c.role) << what;
        for (const int threads : THREAD_COUNTS) {
            expect_same_outcome(nsm::run_measurement(c.speech, c.input, c.output, o, nullptr,
                                                     nsm::SpeechLevels::keep, threads),
                                one, what + ", " + std::to_string(threads) + " threads");
        }
    }
}

// ns_measure as a whole: the thread count from NSM_THREADS changes nothing
// it prints.
TEST(ParallelRun, NsMeasurePrintsTheSameForEveryThreadCap) {
    const TempDir dir;
    const std::string speech = dir.write_samples("speech.raw", example("speech.raw", LONG_SAMPLES));
    const std::string input = dir.write_samples("input.raw", example("input.raw", LONG_SAMPLES));
    const std::string output = dir.write_samples("output.raw", example("output.raw", LONG_SAMPLES));
    const std::string missing = dir.path() + "/missing.raw";
    // One run that succeeds, one with a failing output and one where input and output both fail.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {speech, input, output}, {speech, input, missing}, {speech, missing, missing}}) {
        ::setenv("NSM_THREADS", "1", 1);
        // The program takes its environment from the test process, so the cap is set before each
        // start. unsetenv at the end of the loop body keeps the last cap from reaching tests that
        // run later in this process.
        const nsm_test::ProcessResult one = nsm_test::run_program(NSM_BINARY, args);
        for (const char* cap : {"2", "8", "15"}) {
            ::setenv("NSM_THREADS", cap, 1);
            const nsm_test::ProcessResult many = nsm_test::run_program(NSM_BINARY, args);
            EXPECT_EQ(many.output, one.output) << cap;
            EXPECT_EQ(many.exit_status, one.exit_status) << cap;
        }
        ::unsetenv("NSM_THREADS");
    }
}

}  // namespace
