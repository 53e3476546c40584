// The command line of ns_analyze, GNU style: options and names in any
// order, long options with "--name VALUE" or "--name=VALUE", "--" ending the
// options. The measurement settings keep ns_measure's short spellings and
// limits, but a value that is not a number is an error here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"
#include "report/numbers.h"
#include "report/version.h"
#include "results/compare.h"

namespace nsm::analyze {

enum class Mode { single, batch, summary, compare, merge, find_delays, make_tests, help, version };

struct Options {
    Mode mode = Mode::single;
    MeasurementOptions measurement;  // within the limits of -cn and -sp
    bool json = false;
    bool csv = false;  // --summary and --compare: CSV instead of text
    std::string svg_path;  // empty: no picture
    ConversionOptions conversion;  // --convert, --channel, --write-converted
    std::string manifest;
    int jobs = 0;         // 0: one per core
    int shard_index = 1;  // K of --shard K/N
    int shard_count = 1;  // N of --shard K/N
    bool sharded = false;  // --shard given: the output is a shard output, for --merge
    std::vector<std::string> names;  // the files: three, results, or shard outputs
    std::string html_path;  // empty: no page
    double tolerance_db = 0.1;
    std::vector<GateLimit> gate;
    std::string requirements_path;  // --requirements FILE: empty, none
    std::string plots_folder;       // --plots DIR: empty, none
    std::string over_tag;           // --over TAG: empty, the default
    std::string by_tag;             // --by TAG: empty, the default
    bool hash = false;              // --hash: each row carries the recordings' SHA-256
    bool auto_delays = false;               // measure with the estimated delays
    bool delay_check = true;                // false: --no-delay-check
    int32_t max_delay = DEFAULT_MAX_DELAY;  // delay search range, samples
    // --make-tests PLAN DIR: the test-set description (DIR is the one name).
    std::string test_set_plan;
    bool force = false;  // --force: replace DIR's content
    // --suppressor CMD with --batch: run it on every input, outputs to RUN.
    std::string suppressor;
    std::string outputs_folder;          // --outputs RUN
    double suppressor_timeout = 0.0;     // --suppressor-timeout S; 0: none
};

struct ParsedOptions {
    bool ok = false;
    std::string error;  // plain words, without the program name
    Options options;
};

[[nodiscard]] ParsedOptions parse_options(int argc, const char* const* argv);

std::string usage_text(const std::string& program);
}  // namespace nsm::analyze
