// The public face of the library: the failure record of every way a run
// can end, the per-file report, the counts the tools show, the settings'
// limits and the key table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "nsmeasure/keys.h"
#include "nsmeasure/nsmeasure.h"
#include "support/test_support.h"

namespace {

using nsm_test::TempDir;

// NSM_EXAMPLES must expand to a string that names the folder of example recordings; the tests join
// file names to it with a slash.
const std::string EXAMPLES = NSM_EXAMPLES;

std::vector<unsigned char> example(const std::string& name) {
    return nsm_test::read_file(EXAMPLES + "/" + name);
}

// Both settings have an upper bound: -48 dB for the comfort noise and -25 dB for the pause
// threshold. A value above its bound is lowered to it, so -47.9 becomes -48, while -48.1 passes
// unchanged. The delays must come through as given, a negative one too.
TEST(WithinLimits, HoldsOnlyTheComfortNoiseAndPauseSettings) {
    struct Case {
        double cn, sp;
        double held_cn, held_sp;
    };
    const Case cases[] = {
        {-48.0, -35.0, -48.0, -35.0}, {-20.0, -10.0, -48.0, -25.0}, {-60.0, -40.0, -60.0, -40.0},
        {-47.9, -24.9, -48.0, -25.0}, {-48.1, -25.1, -48.1, -25.1},
    };
    for (const Case& c : cases) {
        nsm::MeasurementOptions o;
        o.input_delay = 7;
        o.output_delay = -9;
        o.comfort_noise_max_db = c.cn;
        o.pause_threshold_db = c.sp;
        const nsm::MeasurementOptions held = nsm::within_limits(o);
        EXPECT_EQ(held.comfort_noise_max_db, c.held_cn);
        EXPECT_EQ(held.pause_threshold_db, c.held_sp);
        EXPECT_EQ(held.input_delay, 7);
        EXPECT_EQ(held.output_delay, -9);
    }
}

// A run given settings above the bounds must print the same figures as one whose settings went
// through within_limits first. The measurement also has to carry the settings in force, not the
// ones it was handed.
TEST(RunMeasurement, AppliesTheLimitsItself) {
    nsm::MeasurementOptions o;
    o.comfort_noise_max_db = -20.0;
    o.pause_threshold_db = -10.0;
    const nsm::RunOutcome loose = nsm::run_measurement(
        EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw", EXAMPLES + "/output.raw", o);
    const nsm::RunOutcome held = nsm::run_measurement(
        EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw", EXAMPLES + "/output.raw",
        nsm::within_limits(o));
    ASSERT_TRUE(loose.ok());
    EXPECT_EQ(loose.measurement.options.comfort_noise_max_db, -48.0);
    EXPECT_EQ(loose.measurement.options.pause_threshold_db, -25.0);
    EXPECT_EQ(loose.measurement.figures.report_line, held.measurement.figures.report_line);
}

// Every way a run ends, with the file it names and the system's reason.
TEST(RunMeasurement, FailureRecords) {
    TempDir dir;
    const std::string speech = EXAMPLES + "/speech.raw";
    const std::string input = EXAMPLES + "/input.raw";
    const std::string output = EXAMPLES + "/output.raw";
    const std::string missing = dir.path() + "/missing.raw";
    const std::string folder = dir.path() + "/folder.raw";
    // On Linux a directory can be opened for reading, so this case is expected to get past the
    // open and fail at the size step, with EISDIR.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.path() + "/fifo.raw";
    // Nothing writes to this pipe. A plain blocking open for reading would wait forever, so this
    // case also checks that the run returns at all.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Twenty bytes are fewer than the 44 of a plain PCM WAV header, so the file ends before any
    // samples could begin.
    const std::string tiny = dir.write("tiny.wav", std::vector<unsigned char>(20, 0));
    // These are 24000 zero samples, or 300 frames of 80. With silence as the speech, the run gets
    // as far as its statistics before it ends for want of noise frames.
    const std::string silent = dir.write("silent.raw", std::vector<unsigned char>(16000 * 3, 0));
    // A complete 44-byte header with an empty data chunk. It is mono at 8000 Hz (0x40, 0x1f is
    // 0x1f40), but has format tag 3, IEEE float, and 32 bits per sample, so neither rate nor
    // channel count can cause the rejection.
    std::vector<unsigned char> float_wav = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E',
                                            'f', 'm', 't', ' ', 16, 0, 0, 0, 3, 0, 1, 0,
                                            0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 32, 0,
                                            'd', 'a', 't', 'a', 0, 0, 0, 0};
    const std::string bad = dir.write("float.wav", float_wav);
    nsm::MeasurementOptions far_delay;
    // 2^30 samples are 2 GiB of 16-bit audio, far past the end of the output, yet the number still
    // fits a 32-bit int.
    far_delay.output_delay = 1 << 30;

    // One run and the full record expected of it. The role is empty when no single file is to
    // blame. Kind and role are checked beside the line because different failures share a text: a
    // missing file and a folder both give the open line, and both too-short cases give the
    // allocation line.
    struct Case {
        const char* label;
        std::string speech, input, output;
        nsm::MeasurementOptions options;
        nsm::FailureKind kind;
        std::optional<nsm::FileRole> role;
        int error_number;
        std::string line;
    };
    using K = nsm::FailureKind;
    using R = nsm::FileRole;
    const Case cases[] = {
        {"ok", speech, input, output, {}, K::none, std::nullopt, 0, ""},
        {"missing input", speech, missing, output, {}, K::open_failed, R::input, ENOENT,
         "ERROR: Fail to open file, " + missing + "!\n"},
        {"folder as speech", folder, input, output, {}, K::no_size, R::speech, EISDIR,
         "ERROR: Fail to open file, " + folder + "!\n"},
        {"pipe as output", speech, input, fifo, {}, K::no_size, R::output, 0,
         "ERROR: Fail to open file, " + fifo + "!\n"},
        {"shorter than its header", speech, input, tiny, {}, K::too_short, R::output, 0,
         "ERROR: Fail to allocate memory!\n"},
        {"shorter than its delay", speech, input, output, far_delay, K::too_short, R::output, 0,
         "ERROR: Fail to allocate memory!\n"},
        {"other WAV format", speech, bad, output, {}, K::bad_wav_format, R::input, 0,
         "ERROR: " + bad + " is not a 16-bit mono 8000 Hz PCM WAV file!\n"},
        {"no noise", silent, input, output, {}, K::not_enough_noise_frames, std::nullopt, 0,
         "ERROR: Not enough noise frames or noise levels are too low!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const nsm::RunOutcome r = nsm::run_measurement(c.speech, c.input, c.output, c.options);
        EXPECT_EQ(r.failure.kind, c.kind);
        EXPECT_EQ(r.failure.file_role, c.role);
        EXPECT_EQ(r.failure.error_number, c.error_number);
        EXPECT_EQ(nsm::failure_line(r.failure), c.line);
        EXPECT_EQ(r.ok(), c.kind == K::none);
        // Too few noise frames is the one failure in this table that still leaves statistics, so a
        // false ok() does not mean that the measurement is empty.
        EXPECT_EQ(r.has_statistics(), c.kind == K::none || c.kind == K::not_enough_noise_frames);
    }
}

TEST(RunMeasurement, ReportsEachFileAndWhoSetTheFrameCount) {
    const std::vector<unsigned char> speech = example("speech.raw");
    const std::vector<unsigned char> input = example("input.raw");
    std::vector<unsigned char> output = example("output.raw");
    // A frame is 80 samples of 16 bits, or 160 bytes. Ten whole frames go, and the 3 extra bytes
    // break an eleventh and leave an odd size. The cut has to come before the loop below, which
    // takes the pointer and the size.
    output.erase(output.end() - (10 * 160 + 3), output.end());  // 11 frames fewer, 3 odd bytes
    // This receives bare pointers and sizes, so the vectors must stay alive and unchanged until
    // the run is over.
    nsm::MemoryRecordings memory;
    const std::vector<unsigned char>* bytes[] = {&speech, &input, &output};
    for (int k = 0; k < 3; ++k) {
        memory.data[k] = bytes[k]->data();
        memory.size[k] = bytes[k]->size();
    }
    nsm::MeasurementOptions o;
    o.input_delay = 80;  // one frame less from the input
    const nsm::RunOutcome r = nsm::run_measurement("s.raw", "i.raw", "o.raw", o, &memory);
    ASSERT_TRUE(r.ok());
    const nsm::Measurement& m = r.measurement;
    EXPECT_EQ(m.files[0].name, "s.raw");
    // frames_cut is what a file takes off the count left by the files before it, not its distance
    // from the longest. The speech starts at 1418, the input takes off 1 to give 1417, and the
    // output takes off 10 to give 1407.
    EXPECT_EQ(m.files[0].frames, 1418);
    EXPECT_EQ(m.files[0].frames_cut, 0);
    EXPECT_EQ(m.files[1].frames, 1417);
    EXPECT_EQ(m.files[1].frames_cut, 1);
    EXPECT_EQ(m.files[2].frames, 1407);
    EXPECT_EQ(m.files[2].frames_cut, 10);
    EXPECT_EQ(m.files[2].facts.size, static_cast<int64_t>(output.size()));
    EXPECT_EQ(m.files[2].facts.layout.oddities,
              std::vector<nsm::Oddity>{nsm::Oddity::odd_trailing_byte});
    // The common count is that of the shortest file, while speech_frames keeps the speech file's
    // full length.
    EXPECT_EQ(m.frame_count, 1407);
    EXPECT_EQ(m.speech_frames, 1418);
    EXPECT_EQ(m.frame_count_set_by, nsm::FileRole::output);

    // The categories of the first N frames, and the pause frames among them.
    const int64_t counted = std::accumulate(m.category_counts.begin(), m.category_counts.end(),
                                            int64_t{0});
    EXPECT_EQ(counted, m.frame_count);
    EXPECT_EQ(m.category_counts[nsm::CAT_PAUSE], m.noise.pause_frames_all);
    // pause_count leaves out the quiet pause frames, so the two parts add up to all pauses with no
    // frame in both.
    EXPECT_EQ(m.noise.pause_count + m.noise.pause_frames_quiet, m.noise.pause_frames_all);
}

TEST(RunMeasurement, PauseFramesAtOrBelowTheComfortNoiseLimit) {
    // The example's input 12 dB quieter: some of its pauses fall below -48 dBov.
    const std::vector<unsigned char> speech = example("speech.raw");
    std::vector<int16_t> quieter = nsm_test::read_samples(EXAMPLES + "/input.raw");
    // Dividing by 4 lowers the level by 20*log10(4), about 12.04 dB. It cannot overflow, and the
    // fraction is dropped toward zero.
    for (int16_t& v : quieter) v = static_cast<int16_t>(v / 4);
    const std::vector<unsigned char> input = nsm_test::to_bytes(quieter);
    const std::vector<unsigned char> output = example("output.raw");
    nsm::MemoryRecordings memory;
    const std::vector<unsigned char>* bytes[] = {&speech, &input, &output};
    for (int k = 0; k < 3; ++k) {
        memory.data[k] = bytes[k]->data();
        memory.size[k] = bytes[k]->size();
    }
    const nsm::RunOutcome r = nsm::run_measurement("s.raw", "i.raw", "o.raw", {}, &memory);
    // The counts are filled in even when too few noise frames are left, so the test asks for
    // statistics and not for ok().
    ASSERT_TRUE(r.has_statistics());
    const nsm::Measurement& m = r.measurement;
    int64_t quiet = 0;
    for (int64_t i = 0; i < m.frame_count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // The limit is inclusive: a pause at exactly -48.0 is quiet. The run uses default options,
        // so this number has to agree with their comfort noise limit.
        if (m.categories[k] == nsm::CAT_PAUSE && m.input_levels[k] <= -48.0) ++quiet;
    }
    // Without at least one quiet frame, the checks below would also pass for a run that ignored
    // the limit.
    EXPECT_GT(quiet, 0);
    EXPECT_EQ(m.noise.pause_frames_quiet, quiet);
    EXPECT_EQ(m.noise.pause_frames_all, 63);
    EXPECT_EQ(m.noise.pause_count, 63 - quiet);
}

TEST(Keys, OneNamePerKeyAndTheBatchHeader) {
    std::set<std::string_view> names;
    // The loop relies on samples being the last key and on the values running from 0 without gaps;
    // a key placed after it would go unchecked.
    for (int k = 0; k <= static_cast<int>(nsm::Key::samples); ++k) {
        const std::string_view name = nsm::key_name(static_cast<nsm::Key>(k));
        EXPECT_FALSE(name.empty());
        // "noise" names both the noise section and the noise-only category.
        if (name != "noise") {
            EXPECT_TRUE(names.insert(name).second) << name;
        }
    }
    // The whole text is compared, so a moved, renamed or added column fails here, as does a
    // missing final newline.
    EXPECT_EQ(nsm::csv_header(nsm::BATCH_CSV_COLUMNS),
              "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,"
              "error,input_delay,output_delay,input_delay_source,output_delay_source,warnings\n");
    EXPECT_STREQ(nsm::role_name(nsm::FileRole::input), "input");
}

TEST(Keys, MeasurementValuesAreThePublishedFigures) {
    const nsm::RunOutcome r = nsm::run_measurement(
        EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw", EXAMPLES + "/output.raw", {});
    ASSERT_TRUE(r.ok());
    const nsm::Value tnlr = nsm::measurement_value(r, nsm::Key::tnlr_db);
    ASSERT_EQ(tnlr.type, nsm::Value::Type::number);
    // Exact comparison works because both sides are the double nearest to the same six-decimal
    // text. The next check shows that the measurement itself keeps more digits.
    EXPECT_EQ(tnlr.number, 29.573303);  // the printed text read back, not the full double
    EXPECT_NE(r.measurement.figures.tnlr.value, 29.573303);
    EXPECT_EQ(nsm::measurement_value(r, nsm::Key::pause_frames).integer, 63);
    EXPECT_EQ(nsm::measurement_value(r, nsm::Key::status).text, "ok");
    EXPECT_EQ(nsm::measurement_value(r, nsm::Key::report_line).text,
              "29.573303, 16.293541, 13.904433, -2.389108");

    const nsm::RunOutcome failed = nsm::run_measurement(
        EXAMPLES + "/speech.raw", EXAMPLES + "/none.raw", EXAMPLES + "/output.raw", {});
    // A figure that was never computed is null, not 0, so it cannot be mistaken for a measured
    // level.
    EXPECT_EQ(nsm::measurement_value(failed, nsm::Key::tnlr_db).type, nsm::Value::Type::null);
    EXPECT_EQ(nsm::measurement_value(failed, nsm::Key::asl_db).type, nsm::Value::Type::null);
    EXPECT_EQ(nsm::measurement_value(failed, nsm::Key::status).text, "error");
}

// A read error, in a WAV header too, is ns_measure's read line; memory that
// runs out is the allocation line, also as fixed text.
TEST(FailureLine, ReadErrorAndAllocationLines) {
    nsm::Failure read{nsm::FailureKind::read_failed, nsm::FileRole::input, "in.wav", EIO};
    // The error number stays in the record; the line names only the file.
    EXPECT_EQ(nsm::failure_line(read), "ERROR: Fail to read file, in.wav!\n");
    nsm::Failure memory{nsm::FailureKind::alloc_failed, std::nullopt, "", 0};
    EXPECT_EQ(nsm::failure_line(memory), nsm::ALLOCATION_FAILURE_LINE);
    EXPECT_STREQ(nsm::ALLOCATION_FAILURE_LINE, "ERROR: Fail to allocate memory!\n");
}

}  // namespace

// Recordings in memory and from files mixed in one run, as the Python
// module gives them: the same figures and file facts as three files.
TEST(RunMeasurement, MixesRecordingsInMemoryWithFiles) {
    const std::string names[3] = {EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw",
                                  EXAMPLES + "/output.raw"};
    nsm::MeasurementOptions o;
    o.output_delay = -17;
    const nsm::RunOutcome files = nsm::run_measurement(names[0], names[1], names[2], o);
    ASSERT_TRUE(files.ok());
    // Each round reads one recording by its name and takes the other two from memory, so each of
    // the three positions is tried both ways.
    for (int by_name = 0; by_name < 3; ++by_name) {
        const std::vector<unsigned char> bytes[3] = {example("speech.raw"), example("input.raw"),
                                                     example("output.raw")};
        nsm::SignalSource memory[3];
        nsm::RecordingSources sources;
        for (int k = 0; k < 3; ++k) {
            memory[k] = nsm::memory_signal_source(bytes[k].data(), bytes[k].size());
            // A slot left unset means that the recording is read by its name. The others point
            // into memory, which, like bytes, has to outlive the run.
            if (k != by_name) sources.source[k] = &memory[k];
        }
        const nsm::RunOutcome mixed =
            nsm::run_measurement_from(names[0], names[1], names[2], o, sources);
        ASSERT_TRUE(mixed.ok());
        EXPECT_EQ(mixed.measurement.figures.report_line, files.measurement.figures.report_line);
        EXPECT_EQ(mixed.measurement.files[by_name].facts.size,
                  files.measurement.files[by_name].facts.size);
    }
    // A missing file read by its name fails as a file does.
    const std::vector<unsigned char> speech = example("speech.raw");
    // Speech bytes stand in for the output as well. Their content does not matter, because the run
    // has to end at the missing input, whose slot 1 stays unset.
    nsm::SignalSource memory[2] = {nsm::memory_signal_source(speech.data(), speech.size()),
                                   nsm::memory_signal_source(speech.data(), speech.size())};
    nsm::RecordingSources sources;
    sources.source[0] = &memory[0];
    sources.source[2] = &memory[1];
    const nsm::RunOutcome missing = nsm::run_measurement_from(
        names[0], EXAMPLES + "/missing.raw", names[2], o, sources);
    EXPECT_EQ(missing.failure.kind, nsm::FailureKind::open_failed);
    EXPECT_EQ(missing.failure.error_number, ENOENT);
}
