// Shard outputs and their merge. A batch run with --shard K/N prints its
// rows between two comment lines that a plain batch never prints:
//
//   # ns_analyze shard K/N: FORMAT, rows R of T, manifest sha256 HEX, settings S
//   (the CSV header, for CSV; then the R rows)
//   # ns_analyze shard K/N ends: rows R, failed F
//
// The first ties the shard to its batch (the manifest's bytes, the settings
// that change rows, the format and the split); the last shows that the
// shard ran to its end and how many of its tests failed. The merge checks
// both and joins the rows of all N shards back into manifest order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"

namespace nsm::analyze {

struct ShardHead {
    int index = 1;  // K of K/N
    int count = 1;  // N
    bool json = false;
    std::size_t rows = 0;   // the tests of this shard
    std::size_t tests = 0;  // the tests of the whole manifest
    std::string manifest_sha256;
    std::string settings;
};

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
std::string sha256_hex(const std::string& bytes);
struct FileDigest {
    bool ok = false;
    std::string error;
    std::string sha256;
};
// The manifest's bytes as they are on disk now, read once more.
FileDigest file_sha256(const std::string& name);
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
