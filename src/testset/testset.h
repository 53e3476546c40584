// Test sets made from clean speech and noise: every combination of speech
// file, noise, speech level and SNR becomes one test folder with its clean
// speech and the suppressor's input, and a manifest names them all.
//
// The speech is scaled until this project's level meter reads the level
// asked for; the noise segment is scaled so that that level less the
// segment's RMS level is the SNR; the sum is rounded to 16 bits. The same
// description and sources give the same bytes on every machine of the same
// version: nothing depends on time, host or thread. Nothing is written
// unless every test could be made; nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nsm::testset {

// Rates a test set may have; the first is the default.
inline constexpr int SET_RATES[] = {8000, 16000, 32000, 48000};
inline constexpr int DEFAULT_SET_RATE = 8000;
inline constexpr double DEFAULT_LEAD_IN_SECONDS = 2.0;
inline constexpr double MAX_LEAD_IN_SECONDS = 60.0;
inline constexpr uint64_t DEFAULT_SEED = 1;
// Levels and SNRs a description may ask for.
inline constexpr double MIN_SPEECH_LEVEL_DB = -70.0;
inline constexpr double MAX_SPEECH_LEVEL_DB = -3.0;
inline constexpr double MIN_SNR_DB = -20.0;
inline constexpr double MAX_SNR_DB = 60.0;
// How close the meter's reading of the scaled speech must come to the level
// asked for; the scaling is refined until it does.
inline constexpr double LEVEL_TOLERANCE_DB = 0.005;
inline constexpr int MAX_LEVEL_STEPS = 12;
// Noise at or below this whole-test level is not used by the measurement
// (its default comfort-noise limit) unless -cn is lowered.
inline constexpr double COMFORT_NOISE_WARNING_DB = -48.0;

// The files a set is made of.
inline constexpr const char* MANIFEST_FILE = "manifest.tsv";
inline constexpr const char* DESCRIPTION_COPY_FILE = "testset.json";
inline constexpr const char* SPEECH_FILE = "speech.wav";
inline constexpr const char* INPUT_FILE = "input.wav";
inline constexpr const char* OUTPUT_FILE = "output.wav";

struct NoiseSource {
    std::string name;  // as the description names it, the tag value
    std::string file;  // as written in the description
    std::string path;  // resolved from the description's folder
};

struct SpeechSource {
    std::string file;  // as matched, relative to the description's folder when it was
    std::string path;
    std::string stem;  // the file name less folder and extension: the tag value
};

struct Tag {
    std::string key;
    std::string value;
};

// A test-set description, read and checked.
struct Plan {
    std::vector<SpeechSource> speech;
    std::vector<NoiseSource> noise;
    std::vector<double> levels_db;
    std::vector<double> snrs_db;
    double lead_in_seconds = DEFAULT_LEAD_IN_SECONDS;
    int rate = DEFAULT_SET_RATE;
    uint64_t seed = DEFAULT_SEED;
    int channel = 0;  // 0: every file must have one
    bool allow_clipping = false;
    std::vector<Tag> tags;
    std::string text;  // the description as given, for testset.json
};

struct PlanRead {
    bool ok = false;
    std::vector<std::string> errors;  // one line each, naming the description
    Plan plan;
};

// `text` is the description's JSON; `name` names it in errors and its
// folder `folder` is where relative names start ("" for the working
// directory).
PlanRead parse_plan(const std::string& text, const std::string& name, const std::string& folder);
// Reads the file `path` and parses it with its own folder.
PlanRead read_plan(const std::string& path);

// One test of a made set.
struct MadeTest {
    std::string name;  // its folder
    std::string speech_stem;
    std::string noise;
    double level_db = 0.0;
    double snr_db = 0.0;
    int64_t noise_offset = 0;   // samples into the noise file
    int64_t clipped = 0;        // input samples clipped (allow_clipping only)
    double measured_level_db = 0.0;  // the meter on the scaled speech
};

struct MakeOptions {
    bool force = false;    // replace the content of a folder that is not empty
    std::string version;   // the tool's, for testset.json
};

struct Made {
    bool ok = false;
    std::vector<std::string> errors;    // one line each
    std::vector<std::string> warnings;  // one line each
    std::vector<MadeTest> tests;
};

// Makes the set in `folder`: folder/<test>/speech.wav and input.wav,
// folder/manifest.tsv and folder/testset.json. The set is built in a
// temporary folder beside it and moved into place only when complete.
Made make_test_set(const Plan& plan, const std::string& folder, const MakeOptions& options);

// The folder name of a test.
std::string test_name(const std::string& speech_stem, const std::string& noise, double level_db,
                      double snr_db);

// A recording's samples at `rate` (16-bit, one channel): a file already
// so is read as it is, any other through the conversion chain of --convert
// (`channel` as --channel). `shown` names it in the error.
struct Recording {
    bool ok = false;
    std::string error;
    std::vector<int16_t> samples;
};
Recording read_recording(const std::string& path, const std::string& shown, int rate,
                         int channel = 0);
// A 16-bit mono WAV file at `rate` of `lead` zeros and then `samples`,
// written to a temporary name and renamed; the problem, empty when written.
std::string write_wav(const std::string& path, const std::vector<int16_t>& samples, int64_t lead,
                      int rate);

// A number as the names and tags write it: the shortest form that reads
// back to the same double ("-26", "12.5").
std::string number_text(double value);

}  // namespace nsm::testset
