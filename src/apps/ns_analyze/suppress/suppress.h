// Running the suppressor under test on every input of a batch: a command
// run once per test (without a shell, its words split as a POSIX shell
// splits them), or one of the built-in baselines. Each output is written to
// a temporary name and renamed into place only when the run succeeded and
// the file reads as audio of the input's length and format, so that an
// output of an earlier run is never taken for this run's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/ns_analyze/batch.h"

namespace nsm::suppress {

inline constexpr const char* BUILTIN_PREFIX = "builtin:";
// The placeholders of a command.
inline constexpr const char* INPUT_PLACEHOLDER = "{input}";
inline constexpr const char* OUTPUT_PLACEHOLDER = "{output}";
inline constexpr const char* RATE_PLACEHOLDER = "{rate}";
inline constexpr const char* TEST_PLACEHOLDER = "{test}";
// Where a run writes each test's output, and what it records of itself.
inline constexpr const char* OUTPUT_FILE = "output.wav";
inline constexpr const char* RUN_RECORD_FILE = "run.json";
// The last bytes of a command's standard error kept for its error line.
inline constexpr std::size_t STDERR_TAIL_BYTES = 4096;

// The built-in baselines.
enum class Builtin { none, speex, webrtc };
// speexdsp's preprocessor: its noise suppression alone, at this maximum
// attenuation of noise in dB (speexdsp's own default is -15).
inline constexpr int SPEEX_DEFAULT_SUPPRESS_DB = -15;
inline constexpr int SPEEX_MIN_SUPPRESS_DB = -100;
// WebRTC's noise suppression levels: 0 (mild) to 3 (very high).
inline constexpr int WEBRTC_DEFAULT_LEVEL = 1;
inline constexpr int WEBRTC_MAX_LEVEL = 3;
// Both run on 10 ms frames.
inline constexpr int BUILTIN_FRAME_MS = 10;

struct Suppressor {
    std::string text;  // as given: the command, or builtin:NAME[:LEVEL]
    Builtin builtin = Builtin::none;
    int level = 0;                    // the built-in's setting
    std::vector<std::string> words;   // the command's words, placeholders unreplaced
    // A suppressor in the calling program (the Python module's callables):
    // reads `input` at `rate` and writes `output`; returns the problem,
    // empty when it wrote the output. Called from the batch's threads.
    std::function<std::string(const std::string& input, int rate, const std::string& output)>
        callable;
};

struct ParsedSuppressor {
    bool ok = false;
    std::string error;
    Suppressor suppressor;
};

// Reads --suppressor's value: builtin:speex[:DB], builtin:webrtc[:LEVEL],
// or a command with {input} and {output} among its words.
ParsedSuppressor parse_suppressor(const std::string& text);

// The words of `text` as a POSIX shell splits them: blanks separate words;
// single quotes keep everything up to the next one; double quotes keep
// everything but a backslash before $ ` " \ or a line end; a backslash
// outside quotes keeps the next character. Nothing is expanded. False with
// the problem (an unterminated quote) in `error`.
bool split_words(const std::string& text, std::vector<std::string>* words, std::string* error);

// `word` with every placeholder replaced.
struct Placeholders {
    std::string input, output, rate, test;
};
std::string substitute(const std::string& word, const Placeholders& values);

// One test to suppress.
struct Job {
    std::string input;   // the input file, as the manifest resolves it
    std::string folder;  // RUN/<test>: where the output goes
    std::string test;    // {test}
};

struct JobResult {
    bool ok = false;
    std::string error;   // why the test has no output: for its row
    std::string output;  // RUN/<test>/output.wav when ok
};

struct RunLimits {
    double timeout_seconds = 0.0;  // 0: none
};

// Runs the suppressor on one test. Thread-safe: a batch runs several at once.
JobResult run_job(const Suppressor& suppressor, const Job& job, const RunLimits& limits);

// The test's name and folder for an output field of a manifest, relative
// to the manifest's folder: "t1/output.wav" -> "t1". Empty with the problem
// when the field cannot name a folder inside RUN (absolute, "..", none).
bool test_of_output_field(const std::string& field, std::string* test, std::string* error);

// Runs the suppressor on the input of every test on `jobs` threads, each
// output into RUN/<test>/output.wav, where <test> is the folder of the
// test's output field (TEST/output.wav in a made set). A test whose
// suppressor run failed gets the reason as its error, and is not measured;
// the others have their output and output_path set to the new file.
// Returns how many failed.
std::size_t suppress_batch(const Suppressor& suppressor, const std::string& run_folder,
                           std::vector<analyze::BatchTest>* tests, int jobs,
                           const RunLimits& limits);

// Makes the run's folder and any missing above it; the problem, empty when there.
std::string make_run_folder(const std::string& run_folder);

// RUN/run.json: the command, the version, the start and end (UTC).
std::string run_record(const std::string& command, const std::string& version,
                       const std::string& start, const std::string& end, std::size_t tests,
                       std::size_t failed, const std::string& shard);
// "2026-12-31T12:00:00Z"
std::string utc_now();

}  // namespace nsm::suppress
