// Batches: a TSV manifest of tests, the shard of it this job measures, the
// tests measured in parallel, and one CSV row (or JSON line) per test in
// manifest order, whatever the number of jobs.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/analysis.h"
#include "report/delays.h"
#include "results/tags.h"
#include "convert/convert.h"
#include "nsmeasure/keys.h"
#include "results/results.h"

namespace nsm::analyze {

struct BatchTest {
    int line = 0;                                      // in the manifest, from 1
    std::string speech, input, output;                 // as the manifest writes them
    std::string speech_path, input_path, output_path;  // resolved (see read_manifest)
    MeasurementOptions options;
    DelayRequest delays;  // which delays are estimated, and the search range
    std::vector<Tag> tags;                // in the manifest's key order
    RowTags tag_fields;           // against the manifest's keys
    std::size_t tag_columns = 0;  // the manifest's keys, one CSV column each
    std::string picture_path;             // empty: no picture drawn
    ConversionOptions conversion;  // --convert and --channel, the same for every test
    bool hash = false;             // --hash: the rows carry each recording's SHA-256
    bool keep_values = false;      // the page, requirements or plots read the row: kept as values too
    std::string error;  // set: the row fails with it, unmeasured (a NUL in a field)
};

// Longest manifest line taken, in bytes without its line end: the manifest
// is read line by line, and a longer line (or a file that is no text, such
// as /dev/zero) is an error rather than a read of it whole.
inline constexpr std::size_t MAX_MANIFEST_LINE = 64 * 1024;

struct Manifest {
    bool ok = false;
    std::string error;  // "MANIFEST:LINE: problem", or the file's problem
    std::vector<BatchTest> tests;  // empty when read without them
    std::vector<std::string> tag_keys;  // first-seen order over all the manifest's lines
    std::size_t test_count = 0;         // tests in the manifest, kept or not
    std::string sha256;  // of the bytes read (when asked for), which tie the shards to the manifest
};

// Every non-comment line is one test: three names, then the input and
// output delays, each of which may be missing or empty (so a trailing tab
// is fine) and then takes that of `defaults`, which also gives the
// comfort-noise and pause settings; key=value tags may follow. A leading UTF-8 byte-order mark is
// skipped. Relative names are taken from `folder` ("": the working
// directory); the three-argument form takes the manifest name's folder.
// A manifest without a single test is an error.
Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults, const std::string& folder);
Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults);
// Reads the manifest line by line. Relative names are taken from its folder
// when it is a regular file, and from the working directory when it is a
// pipe or another stream, or named by a path under /dev/ or /proc/ (as
// --batch /dev/stdin is, whatever it reads from). Opening never blocks: a
// named pipe without a writer reads as empty. `with_digest`: the SHA-256
// of the bytes read is taken on the way, for a shard's first line.
Manifest read_manifest(const std::string& manifest_name, const MeasurementOptions& defaults,
                       bool with_digest = false);
// The same without keeping the tests: checks the whole manifest and finds
// its tag columns and its number of tests, for a ManifestStream to read
// the tests afterwards. Only for a manifest that can_read_again.
Manifest check_manifest(const std::string& manifest_name, const MeasurementOptions& defaults,
                        bool with_digest = false);
// True for a regular file not named by a descriptor's alias (/dev/stdin):
// one that reads the same a second time.
bool can_read_again(const std::string& manifest_name);

// The tests of a manifest that check_manifest passed, read again one at a
// time, so that a batch holds none but those being measured.
class ManifestStream {
public:
    ManifestStream(const std::string& manifest_name, const MeasurementOptions& defaults,
                   std::vector<std::string> tag_keys);
    ~ManifestStream();
    ManifestStream(const ManifestStream&) = delete;
    ManifestStream& operator=(const ManifestStream&) = delete;
    // The next test, its tag fields in the columns' order; false at the
    // end, or with error() set when the file no longer reads as it did.
    bool next(BatchTest* test);
    const std::string& error() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Tests K, K+N, K+2N, ... (counted from 1) of `total`, as zero-based indices.
std::vector<std::size_t> shard_indices(std::size_t total, int shard_index, int shard_count);

// The CSV header line (csv_header) is the results layer's: the merge checks it too.

struct BatchRow {
    bool ok = false;
    std::string text;  // one CSV row or JSON line, with its line end
    // With keep_values: the row as a reader of `text` takes it (results/results.h).
    std::optional<WrittenRow> values;
};
// `workspace`: the calling thread's, kept for its next test (or none).
[[nodiscard]] BatchRow measure_row(const BatchTest& test, bool json,
                                   DelayWorkspace* workspace = nullptr);
// The row of a test from its analysis (and the problem of its picture, if
// one could not be written).
// With --hash, `digests` holds the recordings' SHA-256 (empty where a file
// could not be read).
[[nodiscard]] BatchRow row_of(const BatchTest& test, const Analysis& analysis, bool json,
                              const std::string& picture_error = "",
                              const std::array<std::string, FILE_ROLES>& digests = {});

// The batch's results with the manifest's tag columns: where the rows as
// read name other tag keys (JSON lines name only those a row has, and a tag
// may be named like a column of the batch's own), each row takes its test's
// tags.
void use_manifest_tags(Results* results, const Manifest& manifest,
                       const std::vector<BatchTest>& tests);

struct BatchProgress {
    std::size_t done = 0;
    std::size_t total = 0;
    double elapsed_seconds = 0.0;
};

// The rows in order, each as the batch made it; false when the output is gone.
using RowSink = std::function<bool(BatchRow&&)>;

// Measures the tests on `jobs` threads. `emit` receives the rows in order,
// each as soon as it and all before it are done, and returns false when the
// output is gone: then no further test is started. `progress`, when set, is
// called from the calling thread now and then and once at the end. Threads
// that cannot be started are done without: the batch runs on those it got,
// or on the calling thread alone, with the same rows, and `warn` says so.
// Returns the number of tests that failed.
std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const RowSink& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn = nullptr);
// The same with each row's text alone.
std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const std::function<bool(const std::string&)>& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn = nullptr);
// The same for `count` tests taken one at a time, in order, from `next`
// (called by one thread at a time); a test it cannot give (false, with the
// problem in the test's error) fails with that problem.
std::size_t run_batch(std::size_t count, const std::function<bool(BatchTest*)>& next, int jobs,
                      bool json,
                      const RowSink& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn = nullptr);

// "12/200 tests, 0:03 elapsed, about 0:47 left"
std::string progress_text(const BatchProgress& progress);

}  // namespace nsm::analyze
