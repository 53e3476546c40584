// Conditions of a test: the manifest's `key=value` fields after the fixed
// ones (for example noise=babble snr=5). Every output carries them, and the
// summaries and comparisons group the tests by each value of each key.
#pragma once

#include <string>
#include <string_view>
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

// One value per key of `keys` (empty where the row has no such tag).
std::vector<std::string> tag_values(const std::vector<Tag>& tags,
                                    const std::vector<std::string>& keys);

// ",key1,key2" for the CSV header, ",value1,value2" for a row.
std::string csv_tag_columns(const std::vector<std::string>& keys_or_values);
// A tag value read as a number: a whole-string finite decimal ("6", "-2.5",
// "1e3"). A key whose values all read so is a numeric condition: its values
// sort by number and take comparisons.
[[nodiscard]] bool tag_number(std::string_view value, double* number);

// "{"noise":"babble","snr":"5"}"
std::string json_tags(const std::vector<Tag>& tags);

}  // namespace nsm::analyze
