/*
 * Reads key=value tags off the end of a manifest line's fields and lays them out for the results.
 * take_tags checks one line and splits it into plain fields and tags; tag_keys_of then gathers the
 * keys of all lines, and tag_values sets each line's values in the order of those keys.
 * csv_tag_columns and json_tags write them. Columns line up only if header and rows use the same
 * list of keys.
 */
#include "analyze/tags.h"

#include <algorithm>
#include <string_view>

#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr std::size_t NAME_FIELDS = 3;
// The batch's own columns and JSON members; a tag of the same name would
// make a CSV column or JSON member ambiguous.
constexpr std::string_view FIXED_NAMES[] = {
    "speech", "input",       "output",       "tnlr",    "nplr",    "snri",   "dsn",
    "asl",    "tnlr_db",     "nplr_db",      "snri_db", "dsn_db",  "asl_db", "pause_frames",
    "status", "error",       "input_delay",  "output_delay",       "warnings", "tags"};

// Plain ASCII ranges do not depend on the locale, and none of these characters needs quoting in a
// CSV header.
bool key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

}  // namespace

// Returns an empty string on success, else the problem; after a problem the fields are unchanged,
// but tags may hold those read before it.
std::string take_tags(std::vector<std::string>* fields, std::vector<Tag>* tags) {
    tags->clear();
    // The search starts behind the three names, so a file name may hold '='. For s, a=1, o, 12,
    // snr=5, noise=car it stops at index 4: two tags are taken and four fields stay.
    std::size_t first = NAME_FIELDS;
    while (first < fields->size() && (*fields)[first].find('=') == std::string::npos) ++first;
    for (std::size_t i = first; i < fields->size(); ++i) {
        const std::string& f = (*fields)[i];
        const std::string where = "field " + std::to_string(i + 1) + " '" + f + "'";
        const std::size_t equals = f.find('=');
        if (equals == std::string::npos) {
            return where + " follows the tags but is no key=value tag";
        }
        // Only the first '=' splits, so "a=b=c" has the key a and the value "b=c".
        Tag tag{f.substr(0, equals), f.substr(equals + 1)};
        if (tag.key.empty() || !std::all_of(tag.key.begin(), tag.key.end(), key_character)) {
            return where + ": a tag key is letters, digits, '_', '-' or '.'";
        }
        if (std::find(std::begin(FIXED_NAMES), std::end(FIXED_NAMES), tag.key) !=
            std::end(FIXED_NAMES)) {
            return where + ": '" + tag.key + "' is a column of the results, not a tag key";
        }
        // With empty values refused, an empty entry from tag_values can only mean that the test
        // lacks the tag.
        if (tag.value.empty()) return where + ": the tag has no value";
        for (const Tag& seen : *tags) {
            if (seen.key == tag.key) return where + ": the tag '" + tag.key + "' comes twice";
        }
        tags->push_back(std::move(tag));
    }
    fields->resize(first);
    return "";
}

// Keys come in order of first appearance: rows with a, b and then c, a give a, b, c.
std::vector<std::string> tag_keys_of(const std::vector<std::vector<Tag>>& rows) {
    std::vector<std::string> keys;
    for (const std::vector<Tag>& tags : rows) {
        for (const Tag& t : tags) {
            if (std::find(keys.begin(), keys.end(), t.key) == keys.end()) keys.push_back(t.key);
        }
    }
    return keys;
}

std::vector<std::string> tag_values(const std::vector<Tag>& tags,
                                    const std::vector<std::string>& keys) {
    std::vector<std::string> values(keys.size());
    for (const Tag& t : tags) {
        const auto at = std::find(keys.begin(), keys.end(), t.key);
        if (at != keys.end()) values[static_cast<std::size_t>(at - keys.begin())] = t.value;
    }
    return values;
}

std::string csv_tag_columns(const std::vector<std::string>& keys_or_values) {
    std::string out;
    for (const std::string& k : keys_or_values) {
        // The comma comes before each field because the text is appended to a line that already
        // has columns; "5" and "" give ",5,".
        out += ',';
        out += csv_field(k);
    }
    return out;
}

std::string json_tags(const std::vector<Tag>& tags) {
    std::string out = "{";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(tags[i].key) + ":" + json_string(tags[i].value);
    }
    return out + "}";
}

}  // namespace nsm::analyze
