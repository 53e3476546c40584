// Batches: a TSV manifest of tests, the shard of it this job measures, the
// tests measured in parallel, and one CSV row (or JSON line) per test in
// manifest order, whatever the number of jobs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "analyze/tags.h"
#include "convert/convert.h"
#include "nsmeasure/keys.h"

namespace nsm::analyze {

struct BatchTest {
    int line = 0;                                      // in the manifest, from 1
    std::string speech, input, output;                 // as the manifest writes them
    std::string speech_path, input_path, output_path;  // relative to the manifest's folder
    MeasurementOptions options;
    std::vector<Tag> tags;                // in the manifest's key order
    std::vector<std::string> tag_fields;  // one per key of the manifest, empty where absent
    std::string picture_path;             // empty: no picture drawn
    ConversionOptions conversion;  // --convert and --channel, the same for every test
};

struct Manifest {
    bool ok = false;
    std::string error;  // "MANIFEST:LINE: problem", or the file's problem
    std::vector<BatchTest> tests;
    std::vector<std::string> tag_keys;  // first-seen order over all the manifest's lines
};

// Every non-comment line is one test; lines without delays take those of
// `defaults`, which also gives the comfort-noise and pause settings.
Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults);
Manifest read_manifest(const std::string& manifest_name, const MeasurementOptions& defaults);

// Tests K, K+N, K+2N, ... (counted from 1) of `total`, as zero-based indices.
std::vector<std::size_t> shard_indices(std::size_t total, int shard_index, int shard_count);

// The CSV header line: the names of the key table's batch columns.
// The header, with one column per tag key after the fixed columns (and,
// with conversion, each file's format, rate, conversion and clipping
// between them).
[[nodiscard]] std::string csv_header(const std::vector<std::string>& tag_keys,
                                     bool with_conversion = false);

struct BatchRow {
    bool ok = false;
    std::string text;  // one CSV row or JSON line, with its line end
};
[[nodiscard]] BatchRow measure_row(const BatchTest& test, bool json);

struct BatchProgress {
    std::size_t done = 0;
    std::size_t total = 0;
    double elapsed_seconds = 0.0;
};

// Measures the tests on `jobs` threads. `emit` receives the rows in order,
// each as soon as it and all before it are done; `progress`, when set, is
// called from the calling thread now and then and once at the end.
// Returns the number of tests that failed.
std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const std::function<void(const std::string&)>& emit,
                      const std::function<void(const BatchProgress&)>& progress);

// "12/200 tests, 0:03 elapsed, about 0:47 left"
std::string progress_text(const BatchProgress& progress);

}  // namespace nsm::analyze
