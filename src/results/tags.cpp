/*
 * Parses the key=value fields of a manifest row and lays them out for output and grouping.
 * take_tags() checks and splits the fields, tag_keys_of() gathers the keys into one column list,
 * and tag_index() with row_tags() turns a row's tags into cells that name their key by position in
 * that list. The lookup and CSV functions depend on those cells being in ascending key order.
 */
#include "results/tags.h"

#include <charconv>
#include <cmath>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "report/text_format.h"
#include "nsmeasure/keys.h"

namespace nsm::analyze {

bool tag_number(std::string_view text, double* value) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;  // from_chars takes no '+'
    const auto [end, error] = std::from_chars(first, last, *value);
    // from_chars stops at the first character it cannot use and accepts inf and nan, so "5dB"
    // fails the end test and "inf" the finite one. *value may have been written even when the
    // answer is false.
    return error == std::errc() && end == last && std::isfinite(*value);
}
namespace {

constexpr std::size_t NAME_FIELDS = 3;
// A tag named like one of the batch's own columns or JSON members would
// make a CSV column or a JSON member ambiguous.
bool reserved(const std::string& key) {
    for (const Key k : BATCH_CSV_COLUMNS) {
        if (key_name(k) == key) return true;
    }
    for (const Key k : BATCH_JSON_FIELDS) {
        if (key_name(k) == key) return true;
    }
    return key_name(Key::tags) == key;
}

bool key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string take_tags(std::vector<std::string>* fields, std::vector<Tag>* tags) {
    tags->clear();
    // Fields before this index are names even if they hold '='. For a, b, c, note, snr=5 the scan
    // ends at index 4, and fields is cut back to four.
    std::size_t first = NAME_FIELDS;
    while (first < fields->size() && (*fields)[first].find('=') == std::string::npos) ++first;
    for (std::size_t i = first; i < fields->size(); ++i) {
        const std::string& f = (*fields)[i];
        const std::string where = "field " + std::to_string(i + 1) + " '" + f + "'";
        const std::size_t equals = f.find('=');
        if (equals == std::string::npos) {
            return where + " follows the tags but is no key=value tag";
        }
        // The split is at the first '=', so "a=b=c" has key a and value "b=c".
        Tag tag{f.substr(0, equals), f.substr(equals + 1)};
        if (tag.key.empty() || !std::all_of(tag.key.begin(), tag.key.end(), key_character)) {
            return where + ": a tag key is letters, digits, '_', '-' or '.'";
        }
        if (reserved(tag.key)) {
            return where + ": '" + tag.key + "' is a column of the results, not a tag key";
        }
        if (tag.value.empty()) return where + ": the tag has no value";
        for (const Tag& seen : *tags) {
            if (seen.key == tag.key) return where + ": the tag '" + tag.key + "' comes twice";
        }
        tags->push_back(std::move(tag));
    }
    // Reached after every tag field passed, so a failure leaves fields whole. The test matters for
    // a row of fewer than three fields, which resize() would otherwise pad with empty ones.
    if (first < fields->size()) fields->resize(first);
    return "";
}

std::vector<std::string> tag_keys_of(const std::vector<std::vector<Tag>>& rows) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    for (const std::vector<Tag>& tags : rows) {
        for (const Tag& t : tags) {
            if (seen.insert(t.key).second) keys.push_back(t.key);
        }
    }
    return keys;
}

std::string_view tag_value(const RowTags& tags, std::size_t key) {
    // The binary search needs the ascending order row_tags() makes. The view points into tags, so
    // it must not outlive them.
    const auto at = std::lower_bound(tags.begin(), tags.end(), key,
                                     [](const TagCell& c, std::size_t k) { return c.key < k; });
    return at != tags.end() && at->key == key ? std::string_view(at->value) : std::string_view();
}

TagIndex tag_index(const std::vector<std::string>& keys) {
    TagIndex index;
    for (std::size_t k = 0; k < keys.size(); ++k) index.emplace(keys[k], k);
    return index;
}

RowTags row_tags(const std::vector<Tag>& tags, const TagIndex& index) {
    RowTags cells;
    for (const Tag& t : tags) {
        const auto at = index.find(t.key);
        if (at != index.end()) cells.push_back({at->second, t.value});
    }
    std::sort(cells.begin(), cells.end(),
              [](const TagCell& a, const TagCell& b) { return a.key < b.key; });
    return cells;
}

std::string csv_tag_columns(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) {
        out += ',';
        out += csv_field(k);
    }
    return out;
}

std::string csv_tag_fields(const RowTags& tags, std::size_t key_count) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t k = 0; k < key_count; ++k) {
        out += ',';
        // One walk serves both, as the cells ascend: cells 0 = babble and 2 = 5 with key_count 3
        // give ",babble,,5". A cell out of order would hold up the later ones and leave their
        // fields empty.
        if (next < tags.size() && tags[next].key == k) out += csv_field(tags[next++].value);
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
