// ns_analyze --make-tests as a user runs it: every test of a made set read
// back with the project's level meter, sets made twice compared byte for
// byte, the noise segments, and every refusal with its whole message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "meter/level_meter.h"
#include "support/random.h"
#include "support/test_support.h"
#include "testset/testset.h"

namespace {

using nsm_test::quote;
using nsm_test::read_file;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;

// Both macros come from the build, not from this file: the path of the ns_analyze binary and the
// folder that holds speech.raw.
const std::string ANALYZE = NSA_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
constexpr double READ_BACK_TOLERANCE_DB = 0.01;
// 12 bytes of RIFF header, 24 of "fmt " chunk and 8 of "data" chunk header; the samples start
// right after.
constexpr int HEADER = 44;
// The tests last 16.18 s with the lead-in, so 40 s leaves about 23.8 s in which a noise segment's
// start can vary.
constexpr double NOISE_SECONDS = 40.0;

// The arguments go in unquoted so that the shell splits them; callers quote paths themselves.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// Noise made here, the same on every machine: white, and a low-passed
// rumble, at 8000 Hz.
std::vector<int16_t> make_noise(uint64_t seed, bool rumble, double seconds) {
    // The seed fixes the whole noise. The clipped-sample count 41267 expected further down depends
    // on the rumble of seed 2, so a change to this generator or its gains changes that number too.
    nsm::test::SplitMix64 rng{seed};
    std::vector<int16_t> out(static_cast<std::size_t>(seconds * 8000));
    double low = 0.0;
    for (int16_t& s : out) {
        const double white = rng.between(-1.0, 1.0);
        // One-pole low-pass whose state carries over from sample to sample. It cuts the RMS from
        // about 0.58 to about 0.07, which the gain of 20 on the next line more than makes up for.
        low = 0.97 * low + 0.03 * white;
        s = static_cast<int16_t>(std::lround((rumble ? 20.0 * low : white) * 4000.0));
    }
    return out;
}

// A folder with the example speech under two names, two noises and a
// speech file of zeros.
std::string sources() {
    // Built on the first call and shared by the tests of this process; later calls only return the
    // path. A test must therefore leave these files as they are.
    static const std::string dir = [] {
        const std::string d = scratch_dir("testset_sources");
        std::filesystem::create_directories(d + "/clean");
        std::filesystem::copy_file(EXAMPLES + "/speech.raw", d + "/clean/a.raw");
        std::filesystem::copy_file(EXAMPLES + "/speech.raw", d + "/clean/b.raw");
        std::filesystem::create_directories(d + "/noise");
        // write_wav returns an error text, empty on success. EXPECT rather than ASSERT, because
        // ASSERT returns without a value and this lambda has to return a string.
        EXPECT_EQ(nsm::testset::write_wav(d + "/noise/hiss.wav", make_noise(1, false, NOISE_SECONDS), 0, 8000), "");
        EXPECT_EQ(nsm::testset::write_wav(d + "/noise/rumble.wav", make_noise(2, true, NOISE_SECONDS), 0, 8000), "");
        // 5 s is deliberately shorter than the 16.18 s a test needs; the short_noise refusal
        // relies on it.
        EXPECT_EQ(nsm::testset::write_wav(d + "/noise/short.wav", make_noise(3, false, 5.0), 0, 8000), "");
        nsm_test::TempDir unused;
        // 16000 zero bytes are 8000 samples, in which the level meter finds no active speech; the
        // silent refusal uses this file.
        write_text(d + "/silent.raw", std::string(16000, '\0'));
        return d;
    }();
    return dir;
}

// The description is put beside the sources because its relative paths, such as clean/a.raw, are
// looked up from its own folder. A name used twice overwrites the earlier file.
std::string write_plan(const std::string& name, const std::string& json) {
    const std::string path = sources() + "/" + name;
    write_text(path, json);
    return path;
}

// The defaults, rate 0 and no samples, stand for a file too short to hold a header.
struct Wav {
    int rate = 0;
    std::vector<int16_t> samples;
};

// Takes the fixed 44-byte layout for granted and does not walk the chunks, so an extra chunk
// before the data would be read as samples. A file that is too short fails later, at the caller's
// check of the rate.
Wav read_wav(const std::string& path) {
    const nsm_test::Bytes b = read_file(path);
    Wav w;
    if (b.size() < HEADER) return w;
    // The rate is little-endian at byte 24: 12 bytes of RIFF header, 8 of chunk header, then 2
    // each for format tag and channel count. 8000 is stored as 40 1F 00 00.
    w.rate = b[24] | (b[25] << 8) | (b[26] << 16) | (b[27] << 24);
    w.samples = nsm_test::to_samples(nsm_test::Bytes(b.begin() + HEADER, b.end()));
    return w;
}

// A fresh meter for each call, so nothing carries over between files. The order is fixed: init
// with the rate, feed, then read the level.
double meter_level(const std::vector<int16_t>& samples, int rate) {
    nsm::LevelMeter meter;
    nsm::level_meter_init(&meter, rate);
    nsm::level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), &meter);
    return nsm::level_meter_level(&meter);
}

// Plain RMS over all samples, relative to a full scale of 32768: a constant 16384 gives a mean
// square of 0.25, or -6.02 dB. Silence gives minus infinity and an empty vector NaN, so neither
// can pass a tolerance check.
double rms_db(const std::vector<int16_t>& samples) {
    double sum = 0.0;
    for (const int16_t s : samples) sum += (s / 32768.0) * (s / 32768.0);
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// One line of manifest.tsv: three paths relative to the set's folder, then key=value fields, kept
// as text in tags.
struct Row {
    std::string speech, input, output;
    std::map<std::string, std::string> tags;
};

std::vector<Row> manifest_rows(const std::string& dir) {
    std::vector<Row> rows;
    std::istringstream in(read_text(dir + "/manifest.tsv"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t at = 0;
        // Pushes the fields that end in a tab; the last field has none and is added after the
        // loop. "a<tab>b<tab>c" gives a and b here and c there.
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
            f.push_back(line.substr(at, tab - at));
        }
        f.push_back(line.substr(at));
        // at() throws on a line with fewer than three fields, so a malformed or blank line fails
        // the test instead of being skipped.
        Row r{f.at(0), f.at(1), f.at(2), {}};
        for (std::size_t i = 3; i < f.size(); ++i) {
            // Splits at the first '=', so a value may itself contain one.
            const std::size_t eq = f[i].find('=');
            r.tags[f[i].substr(0, eq)] = f[i].substr(eq + 1);
        }
        rows.push_back(r);
    }
    return rows;
}

// Every test read back: the speech's level and the SNR (the meter's level
// of the speech less the RMS level of input - speech) as asked for, and the
// lead-in silent.
void check_read_back(const std::string& dir, int rate, std::size_t tests) {
    // This function must stay void, since the ASSERT macros return without a value. The row count
    // is checked first, as an empty manifest would otherwise pass with nothing compared.
    const std::vector<Row> rows = manifest_rows(dir);
    ASSERT_EQ(rows.size(), tests);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        const Wav speech = read_wav(dir + "/" + r.speech);
        const Wav input = read_wav(dir + "/" + r.input);
        ASSERT_EQ(speech.rate, rate);
        ASSERT_EQ(input.rate, rate);
        // The loops below index both files with one counter, so the lengths must match before any
        // subtraction.
        ASSERT_EQ(speech.samples.size(), input.samples.size());
        // Two seconds of lead-in, 16000 samples at 8000 Hz. Only the speech file is checked for
        // silence there; the input may already carry noise.
        const std::size_t lead = static_cast<std::size_t>(2 * rate);
        for (std::size_t i = 0; i < lead; ++i) ASSERT_EQ(speech.samples[i], 0) << i;
        std::vector<int16_t> noise(input.samples.size());
        for (std::size_t i = 0; i < noise.size(); ++i) {
            // Input is speech plus noise, so subtracting gives the noise back exactly as long as
            // the mix was not clipped. For that reason the test that allows clipping does not call
            // this function.
            noise[i] = static_cast<int16_t>(input.samples[i] - speech.samples[i]);
        }
        const double level = meter_level(speech.samples, rate);
        EXPECT_NEAR(level, std::stod(r.tags.at("level")), READ_BACK_TOLERANCE_DB);
        // With level -26 and SNR 6 the noise must come out at -32 dB RMS, taken over the whole
        // file including the lead-in.
        EXPECT_NEAR(level - rms_db(noise), std::stod(r.tags.at("snr")), READ_BACK_TOLERANCE_DB);
        // The output path is the speech file's folder plus output.wav. The manifest only names
        // that file; making the set must not create it.
        EXPECT_EQ(r.output, r.speech.substr(0, r.speech.find('/')) + "/output.wav");
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + r.output));
    }
}

// 2 speech files x 2 noises x 2 levels x 3 SNRs make 24 tests. Another test finds and replaces the
// exact text "seed": 7 in this string, so its spelling matters.
const std::string TWO_BY_TWO = R"({
  "speech": ["clean/*.raw"],
  "noise": {"hiss": "noise/hiss.wav", "rumble": "noise/rumble.wav"},
  "speech_level_dbov": [-26, -32.5],
  "snr_db": [0, 6, 18],
  "seed": 7,
  "tags": {"lang": "en"}
})";

TEST(MakeTests, EveryTestReadsBackAtItsLevelAndSnr) {
    const std::string plan = write_plan("two_by_two.json", TWO_BY_TWO);
    // The set goes into a subfolder that does not exist yet, so that its parent can be searched
    // for leftovers at the end.
    const std::string dir = scratch_dir("set") + "/set";
    const auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir)));
    ASSERT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(r.output, "");
    // Only -32.5 - 18 = -50.5 falls to -48 or below; the next lowest is -26 - 18 = -44. Four tests
    // share that level and SNR, yet the warning comes once.
    EXPECT_EQ(r.error,
              "ns_analyze: warning: level -32.5 dBov with SNR 18 dB puts the noise at -50.5 dBov, at "
              "or below the comfort-noise limit (-48 dBov): its noise frames are not used unless -cn "
              "is lowered\n");
    check_read_back(dir, 8000, 2 * 2 * 2 * 3);
    const std::vector<Row> rows = manifest_rows(dir);
    // The order is speech, noise, level, SNR, with the SNR changing fastest. Row 0 is the first
    // value of each; row 23 = 12 + 6 + 3 + 2 is the last of each.
    EXPECT_EQ(rows[0].speech, "a_hiss_-26dBov_snr0/speech.wav");
    // The whole map is compared, so an extra tag fails as well as a missing one. Four tags come
    // from the set itself, lang from the description.
    EXPECT_EQ(rows[0].tags, (std::map<std::string, std::string>{
                                {"speech_file", "a"}, {"noise", "hiss"}, {"level", "-26"},
                                {"snr", "0"}, {"lang", "en"}}));
    EXPECT_EQ(rows[23].input, "b_rumble_-32.5dBov_snr18/input.wav");
    // Nothing but the set: no temporary folder left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir).parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    const std::string record = read_text(dir + "/testset.json");
    EXPECT_NE(record.find("\"version\": \"1.0.0\""), std::string::npos);
    // The match includes the line break and indentation of the JSON, and the hash belongs to the
    // example speech: replacing speech.raw means updating it here.
    EXPECT_NE(record.find("\"file\": \"clean/a.raw\",\n      \"sha256\": "
                          "\"a2659bc2227142313010f09caeea01034b67f74d48a0119c0b1d78d411d4b896\""),
              std::string::npos);
}

TEST(MakeTests, SixteenKilohertzSetReadsBackAtItsRate) {
    // Speech and level are single values here instead of lists, so that form is covered too. The
    // noise file is written at 8000 Hz while the set is made at 16000.
    const std::string plan = write_plan("wide.json", R"({
      "speech": "clean/a.raw", "noise": {"rumble": "noise/rumble.wav"},
      "speech_level_dbov": -30, "snr_db": [5, 15], "rate": 16000})");
    const std::string dir = scratch_dir("wide") + "/set";
    const auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir)));
    ASSERT_EQ(r.exit_status, 0) << r.error;
    check_read_back(dir, 16000, 2);
}

// Keys are paths relative to the folder, so sets made in different places can compare equal, and
// the map's sorting removes the effect of directory order. Folders themselves are not recorded.
std::map<std::string, nsm_test::Bytes> all_files(const std::string& dir) {
    std::map<std::string, nsm_test::Bytes> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            files[std::filesystem::relative(e.path(), dir).string()] = read_file(e.path().string());
        }
    }
    return files;
}

TEST(MakeTests, TheSameDescriptionMakesTheSameBytes) {
    const std::string plan = write_plan("again.json", TWO_BY_TWO);
    const std::string base = scratch_dir("again");
    for (const char* name : {"/one", "/two"}) {
        const auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(base + name)));
        ASSERT_EQ(r.exit_status, 0) << r.error;
    }
    const auto one = all_files(base + "/one");
    // manifest.tsv and testset.json, plus speech.wav and input.wav for each of the 24 tests.
    EXPECT_EQ(one.size(), 2u + 24u * 2u);
    // Holds only while no file of the set records its own folder or the time of its making.
    EXPECT_TRUE(one == all_files(base + "/two"));
    // Another seed draws other noise segments.
    std::string other = TWO_BY_TWO;
    // 9 is the length of the replaced text. If the text were not found, replace would throw
    // instead of leaving the seed unchanged.
    other.replace(other.find("\"seed\": 7"), 9, "\"seed\": 8");
    const std::string other_plan = write_plan("other_seed.json", other);
    ASSERT_EQ(run_shell(analyze("--make-tests " + quote(other_plan) + " " + quote(base + "/three"))).exit_status, 0);
    const auto three = all_files(base + "/three");
    // The seed affects the noise alone: the speech file stays identical while the input changes.
    EXPECT_EQ(three.at("a_hiss_-26dBov_snr0/speech.wav"), one.at("a_hiss_-26dBov_snr0/speech.wav"));
    EXPECT_NE(three.at("a_hiss_-26dBov_snr0/input.wav"), one.at("a_hiss_-26dBov_snr0/input.wav"));
}

// The noise of a test: input less speech.
std::vector<int16_t> noise_of(const std::string& dir, const std::string& test) {
    const Wav s = read_wav(dir + "/" + test + "/speech.wav");
    const Wav i = read_wav(dir + "/" + test + "/input.wav");
    std::vector<int16_t> n(s.samples.size());
    for (std::size_t k = 0; k < n.size(); ++k) n[k] = static_cast<int16_t>(i.samples[k] - s.samples[k]);
    return n;
}

// Correlation of two noises: near 1 for one segment at two scales.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    // Dividing by both energies cancels the scale: for b = 2a the sums are ab = 2aa and bb = 4aa,
    // which gives 1. The vector b must be at least as long as a, and neither may be all zeros.
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        ab += static_cast<double>(a[k]) * b[k];
        aa += static_cast<double>(a[k]) * a[k];
        bb += static_cast<double>(b[k]) * b[k];
    }
    return ab / std::sqrt(aa * bb);
}

TEST(MakeTests, EachSpeechFileHasItsOwnNoiseSegmentSharedByItsConditions) {
    const std::string plan = write_plan("segments.json", TWO_BY_TWO);
    const std::string dir = scratch_dir("segments") + "/set";
    ASSERT_EQ(run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir))).exit_status, 0);
    // a and b hold the same speech: only the segment tells them apart.
    EXPECT_LT(std::fabs(correlation(noise_of(dir, "a_hiss_-26dBov_snr0"), noise_of(dir, "b_hiss_-26dBov_snr0"))), 0.1);
    // The limit is looser than for the hiss because neighbouring samples of the rumble resemble
    // each other, so two unrelated segments can correlate more by chance.
    EXPECT_LT(std::fabs(correlation(noise_of(dir, "a_rumble_-26dBov_snr6"), noise_of(dir, "b_rumble_-26dBov_snr6"))), 0.5);
    // One pair's conditions differ only in scale.
    EXPECT_GT(correlation(noise_of(dir, "a_hiss_-26dBov_snr0"), noise_of(dir, "a_hiss_-32.5dBov_snr18")), 0.99);
    const std::string record = read_text(dir + "/testset.json");
    std::vector<std::string> offsets;
    // 16 is the length of the searched key with its colon and space; the value runs to the next
    // comma. The ++at steps off the match, or find would return it forever.
    for (std::size_t at = 0; (at = record.find("\"noise_offset\": ", at)) != std::string::npos; ++at) {
        offsets.push_back(record.substr(at + 16, record.find(',', at) - at - 16));
    }
    ASSERT_EQ(offsets.size(), 24u);
    // a with hiss in its six conditions, a with rumble, b with hiss, b with rumble.
    EXPECT_EQ(offsets[0], offsets[5]);
    EXPECT_EQ(offsets[12], offsets[17]);
    EXPECT_NE(offsets[0], offsets[12]);
    EXPECT_NE(offsets[6], offsets[18]);
}

// The name also names the scratch folder and the trace, so it must be unique among the cases. The
// error leaves out the "ns_analyze: " prefix.
struct Refusal {
    const char* name;
    std::string plan;   // the description; its file is NAME.json in the sources
    std::string error;  // standard error, whole; PLAN stands for the description's path
};

TEST(MakeTests, RefusesBadDescriptionsBeforeWritingAnything) {
    // The required keys other than speech, without braces, so that a case can add its own keys
    // around them.
    const std::string full = R"("noise": {"hiss": "noise/hiss.wav"}, "speech_level_dbov": -26, "snr_db": 6)";
    // Messages with PLAN concern the description, and several faults are listed together, unknown
    // keys in the order written. Those without PLAN depend on the audio: -20 dBov at SNR -20 puts
    // the noise at 0 dBov, so the mix clips. In speech_clipping the speech alone is too loud,
    // which allow_clipping does not excuse.
    const std::vector<Refusal> cases = {
        {"unknown_key", R"({"speech": "clean/a.raw", )" + full + R"(, "sped": 1, "lead_in": 2})",
         "PLAN: unknown key 'sped'\nPLAN: unknown key 'lead_in'\n"},
        {"missing_file", R"({"speech": ["clean/a.raw", "clean/c.raw"], )" + full + "}",
         "PLAN: cannot read the speech file clean/c.raw: no such file or directory\n"},
        {"missing_noise", R"({"speech": "clean/a.raw", "noise": {"car": "car.flac"}, "speech_level_dbov": -26, "snr_db": 6})",
         "PLAN: cannot read the noise file car.flac (car): no such file or directory\n"},
        {"no_match", R"({"speech": "clean/*.flac", )" + full + "}",
         "PLAN: the speech pattern 'clean/*.flac' matches no file\n"},
        {"silent", R"({"speech": "silent.raw", )" + full + "}",
         "the speech file silent.raw holds no active speech (the level meter finds none)\n"},
        {"snr_range", R"({"speech": "clean/a.raw", "noise": {"hiss": "noise/hiss.wav"}, "speech_level_dbov": -26, "snr_db": [6, 61, -21]})",
         "PLAN: \"snr_db\" 61 is out of range (-20 to 60 dB)\nPLAN: \"snr_db\" -21 is out of range (-20 to 60 dB)\n"},
        {"level_range", R"({"speech": "clean/a.raw", "noise": {"hiss": "noise/hiss.wav"}, "speech_level_dbov": 0, "snr_db": 6})",
         "PLAN: \"speech_level_dbov\" 0 is out of range (-70 to -3 dBov)\n"},
        {"level_text", R"({"speech": "clean/a.raw", "noise": {"hiss": "noise/hiss.wav"}, "speech_level_dbov": "-26", "snr_db": 6})",
         "PLAN: \"speech_level_dbov\" is a number or a list of numbers\n"},
        {"rate", R"({"speech": "clean/a.raw", )" + full + R"(, "rate": 44100})",
         "PLAN: \"rate\" 44100 is not allowed (8000, 16000, 32000 or 48000)\n"},
        {"short_noise", R"({"speech": "clean/a.raw", "noise": {"short": "noise/short.wav"}, "speech_level_dbov": -26, "snr_db": 6})",
         "the noise file noise/short.wav (short) holds 5.00 s, shorter than the tests of the speech file clean/a.raw (16.18 s with the lead-in)\n"},
        {"clipping", R"({"speech": "clean/a.raw", "noise": {"rumble": "noise/rumble.wav"}, "speech_level_dbov": -20, "snr_db": -20})",
         "the test a_rumble_-20dBov_snr-20 would clip: its peak is 12.51 dBov (41267 samples); \"allow_clipping\": true makes it clipped\n"},
        {"speech_clipping", R"({"speech": "clean/a.raw", "noise": {"rumble": "noise/rumble.wav"}, "speech_level_dbov": -10, "snr_db": 20, "allow_clipping": true})",
         "the speech file clean/a.raw would clip at -10 dBov (1450 samples): its peaks are too high for that level\n"},
        {"reserved_tag", R"({"speech": "clean/a.raw", )" + full + R"(, "tags": {"snr": "5"}})",
         "PLAN: the tag snr is one the set gives every test itself\n"},
        {"column_tag", R"({"speech": "clean/a.raw", )" + full + R"(, "tags": {"speech": "x"}})",
         "PLAN: \"tags\": 'speech=x': 'speech' is a column of the results, not a tag key\n"},
        {"not_json", R"({"speech": "clean/a.raw",)",
         "PLAN: not valid JSON (parse error at line 1, column 26: syntax error while parsing object key - unexpected end of input; expected string literal)\n"},
        {"missing_keys", R"({"speech": "clean/a.raw"})",
         "PLAN: \"noise\" is missing\nPLAN: \"speech_level_dbov\" is missing\nPLAN: \"snr_db\" is missing\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plan = write_plan(std::string(c.name) + ".json", c.plan);
        const std::string base = scratch_dir(c.name);
        const auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(base + "/set")));
        std::string expected;
        std::istringstream lines(c.error);
        for (std::string line; std::getline(lines, line);) {
            // rfind from position 0 tests for a prefix, so a PLAN elsewhere in a line would stay.
            // The real path is known only once the description is written.
            if (line.rfind("PLAN", 0) == 0) line.replace(0, 4, plan);
            expected += "ns_analyze: " + line + "\n";
        }
        EXPECT_EQ(r.error, expected);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.exit_status, 1);
        // The set would have been base/set, so an empty base shows that neither a partial set nor
        // a temporary folder was left, even when the refusal came after reading audio.
        EXPECT_TRUE(std::filesystem::is_empty(base));
    }
}

TEST(MakeTests, AFolderThatIsNotEmptyIsReplacedOnlyWithForce) {
    const std::string plan = write_plan("force.json", R"({"speech": "clean/a.raw",
      "noise": {"hiss": "noise/hiss.wav"}, "speech_level_dbov": -26, "snr_db": 6})");
    // The set's folder is the scratch folder itself here, so it already exists and holds a file.
    const std::string dir = scratch_dir("force");
    write_text(dir + "/old.txt", "kept\n");
    auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir)));
    EXPECT_EQ(r.error, "ns_analyze: the folder " + dir + " is not empty (--force replaces its content)\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(read_text(dir + "/old.txt"), "kept\n");
    r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir) + " --force"));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    EXPECT_FALSE(std::filesystem::exists(dir + "/old.txt"));
    check_read_back(dir, 8000, 1);
    // A folder that holds the sources is never replaced.
    r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(sources()) + " --force"));
    EXPECT_EQ(r.error, "ns_analyze: the folder " + sources() +
                           " holds the speech file clean/a.raw, which making the set there would remove\n"
                           "ns_analyze: the folder " + sources() +
                           " holds the noise file noise/hiss.wav (hiss), which making the set there would remove\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(std::filesystem::exists(sources() + "/clean/a.raw"));
}

TEST(MakeTests, WarnsOfNoiseAtTheComfortNoiseLimitAndCountsAllowedClipping) {
    // -36 - 12 is exactly -48, which shows that the limit itself already warns. -20 with SNR -20
    // clips; the other two pairs, -36 with -20 and -20 with 12, give no warning.
    const std::string plan = write_plan("quiet.json", R"({"speech": "clean/a.raw",
      "noise": {"rumble": "noise/rumble.wav"}, "speech_level_dbov": [-36, -20], "snr_db": [12, -20],
      "allow_clipping": true})");
    const std::string dir = scratch_dir("quiet") + "/set";
    const auto r = run_shell(analyze("--make-tests " + quote(plan) + " " + quote(dir)));
    EXPECT_EQ(r.error,
              "ns_analyze: warning: level -36 dBov with SNR 12 dB puts the noise at -48 dBov, at or "
              "below the comfort-noise limit (-48 dBov): its noise frames are not used unless -cn "
              "is lowered\n"
              "ns_analyze: warning: the test a_rumble_-20dBov_snr-20 is clipped in 41267 samples\n");
    EXPECT_EQ(r.exit_status, 0);
    // The same count as in the warning and in the clipping refusal: allowing the clipping changes
    // the outcome, not the measurement.
    EXPECT_NE(read_text(dir + "/testset.json").find("\"clipped_samples\": 41267"), std::string::npos);
}

TEST(MakeTests, OptionsThatDoNotBelong) {
    // None of the files named here is created, so these errors must come from checking the options
    // before any file is opened.
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"--make-tests p.json", "--make-tests takes the description and one folder, FILE DIR, but got 0 folders"},
        {"--make-tests p.json a b", "--make-tests takes the description and one folder, FILE DIR, but got 2 folders"},
        {"--make-tests p.json d --json", "--make-tests makes a test set and takes no other option but --force"},
        {"--make-tests p.json d --batch m.tsv", "--make-tests makes a test set and takes no other option but --force"},
        // Given, though held to its limit (-48) or equal to the default.
        {"--make-tests p.json d -cn -30", "--make-tests makes a test set and takes no other option but --force"},
        {"--make-tests p.json d -di 0", "--make-tests makes a test set and takes no other option but --force"},
        {"--make-tests p.json d --no-delay-check", "--make-tests makes a test set and takes no other option but --force"},
        {"--force a b c", "--force needs --make-tests"},
        {"--batch m.tsv --outputs run", "--outputs needs --suppressor"},
        {"--batch m.tsv --suppressor 'cp {input} {output}'", "--suppressor needs --outputs RUN, the folder its outputs go to"},
        {"a b c --suppressor 'cp {input} {output}' --outputs r", "--suppressor runs over a batch and needs --batch"},
        {"--batch m.tsv --suppressor x --outputs r --suppressor-timeout 0", "--suppressor-timeout: '0' is not a number of seconds above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run_shell(analyze(c.args));
        // Errors in the options end with the pointer to --help; the refusals of a description do
        // not.
        EXPECT_EQ(r.error, "ns_analyze: " + c.error + "\nTry 'ns_analyze --help' for more information.\n");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
    }
}

}  // namespace
