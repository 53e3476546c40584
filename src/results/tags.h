// Conditions of a test: the manifest's `key=value` fields after the fixed
// ones (for example noise=babble snr=5). Every output carries them, and the
// summaries and comparisons group the tests by each value of each key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nsm::analyze {

struct Tag {
    std::string key;
    std::string value;
};

// Moves the tag fields (those from the first field after the three names
// that holds '=') out of `fields` into `tags`. Returns the problem in plain
// words, empty when the fields were fine.
std::string take_tags(std::vector<std::string>* fields, std::vector<Tag>* tags);

// The keys of all `rows` in first-seen order: the tag columns of a whole
// manifest, so that every shard of it has the same columns.
std::vector<std::string> tag_keys_of(const std::vector<std::vector<Tag>>& rows);

// A row's tags against a list of keys, kept sparsely (a file may hold
// thousands of keys, each row only a few): the keys the row has, by index
// into the list, in ascending order.
struct TagCell {
    std::size_t key = 0;
    std::string value;
    bool operator==(const TagCell&) const = default;
};
using RowTags = std::vector<TagCell>;
// The value of key number `key`; empty when the row has none.
std::string_view tag_value(const RowTags& tags, std::size_t key);
// Each key's index in a list of keys.
using TagIndex = std::unordered_map<std::string, std::size_t>;
TagIndex tag_index(const std::vector<std::string>& keys);
// The cells of `tags` (each key once) against the keys of `index`; tags of
// other keys are left out.
RowTags row_tags(const std::vector<Tag>& tags, const TagIndex& index);

// ",key1,key2" for the CSV header.
std::string csv_tag_columns(const std::vector<std::string>& keys);
// ",value1,,value3" for a row: one field per key of `key_count`.
std::string csv_tag_fields(const RowTags& tags, std::size_t key_count);
// A tag value read as a number: a whole-string finite decimal ("6", "-2.5",
// "1e3"). A key whose values all read so is a numeric condition: its values
// sort by number and take comparisons.
[[nodiscard]] bool tag_number(std::string_view value, double* number);

// "{"noise":"babble","snr":"5"}"
std::string json_tags(const std::vector<Tag>& tags);

}  // namespace nsm::analyze
