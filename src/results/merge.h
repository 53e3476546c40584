// The lines that frame a batch's rows, and the merge of shards. A plain
// batch ends with one line after its rows, which shows that it ran to its
// end: a comment line in CSV, an object in JSON lines (so that every line
// stays JSON):
//
//   # ns_analyze batch ends: rows R, failed F
//   {"batch_ends":{"rows":R,"failed":F}}
//
// A batch run with --shard K/N prints its rows between two lines of its own
// instead:
//
//   # ns_analyze shard K/N: FORMAT, rows R of T, manifest sha256 HEX, version V, settings S
//   (the CSV header, for CSV; then the R rows)
//   # ns_analyze shard K/N ends: rows R, failed F
//
// The first ties the shard to its batch (the manifest's bytes, the build,
// the settings that change rows, the format and the split); the last shows
// that the shard ran to its end and how many of its tests failed. The merge
// checks both, reads every row as the batch's results are read, and joins
// the rows of all N shards back into manifest order with the batch's end line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"
#include "results/digest.h"

namespace nsm::analyze {

struct ShardHead {
    int index = 1;  // K of K/N
    int count = 1;  // N
    bool json = false;
    std::size_t rows = 0;   // the tests of this shard
    std::size_t tests = 0;  // the tests of the whole manifest
    std::string manifest_sha256;
    std::string version;  // build_version() of the build that measured it
    std::string settings;
};

inline constexpr std::string_view BATCH_END_START = "# ns_analyze batch ends: ";
struct BatchEnd {
    std::size_t rows = 0;
    std::size_t failed = 0;
};
// The end line of CSV or of JSON lines, with its line end.
std::string batch_end_line(const BatchEnd& end, bool json);
// The counts of such a line (without its line end), exactly as written.
std::optional<BatchEnd> parse_batch_end(std::string_view line, bool json);

// The command-line settings that change a batch's rows; every one that
// does belongs here.
struct BatchSettings {
    MeasurementOptions measurement;  // -di/-do for lines without delays, -cn, -sp
    bool convert = false;            // --convert
    int channel = 0;                 // --channel; 0: not given
    bool g711 = false;               // --g711
    bool auto_delays = false;               // --auto-delays
    int32_t max_delay = DEFAULT_MAX_DELAY;  // --max-delay
    bool delay_check = true;                // false: --no-delay-check
    std::string suppressor;                 // --suppressor: the outputs are its
};
// The settings as text: two shards agree on them when their texts are equal.
std::string batch_settings_text(const BatchSettings& settings);
ShardHead make_shard_head(const std::string& manifest_sha256, const BatchSettings& settings,
                          bool json, int index, int count, std::size_t tests);
std::string shard_head_line(const ShardHead& head);
std::string shard_end_line(const ShardHead& head, std::size_t failed);

// Whether `text` begins as a shard output does: such rows are one part of
// a batch, to be merged before anything reads them as results.
bool is_shard_output(std::string_view text);

struct ShardOutput {
    std::string name;  // for the errors
    std::string text;
};

struct Merged {
    bool ok = false;
    std::string error;  // "NAME: problem"
    std::string text;   // what the whole batch prints on one machine
    std::size_t failed = 0;
};

// The outputs of shards 1..N of one batch, in any order, each once.
Merged merge_shards(const std::vector<ShardOutput>& outputs);

struct ReadShard {
    bool ok = false;
    std::string error;
    ShardOutput output;
};
ReadShard read_shard_output(const std::string& name);

}  // namespace nsm::analyze
