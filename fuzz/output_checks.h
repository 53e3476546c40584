// Checks shared by the fuzz targets: a failed check aborts, naming its
// line, so that libFuzzer keeps the input as a crash. Outputs are read by
// real parsers (nlohmann for JSON, expat for XML) or, for CSV, by a small
// reader of RFC 4180 records.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define CHECK(condition) ::nsm::fuzz::check_at((condition), __LINE__, __FILE__)

namespace nsm::fuzz {

inline void check_at(bool condition, int line, const char* file) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d of %s\n", line, file);
    std::abort();
}

// The field count of each record of a CSV text, or nothing when the text
// is not RFC 4180 as the tools write it: a quote inside an unquoted field,
// text after a closing quote, a NUL, a CR outside quotes (records end in
// LF alone), or a last record without its line end.
inline std::optional<std::vector<std::size_t>> csv_field_counts(std::string_view text) {
    std::vector<std::size_t> counts;
    std::size_t fields = 1;
    bool quoted = false;
    bool field_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return std::nullopt;
        if (quoted) {
            if (c != '"') continue;
            if (i + 1 < text.size() && text[i + 1] == '"') {
                ++i;
                continue;
            }
            quoted = false;
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (next != ',' && next != '\n') return std::nullopt;
            continue;
        }
        if (c == '"') {
            if (!field_start) return std::nullopt;
            quoted = true;
            field_start = false;
        } else if (c == ',') {
            ++fields;
            field_start = true;
        } else if (c == '\r') {
            return std::nullopt;
        } else if (c == '\n') {
            counts.push_back(fields);
            fields = 1;
            field_start = true;
        } else {
            field_start = false;
        }
    }
    if (quoted || !field_start || fields != 1) return std::nullopt;
    return counts;
}

// A CSV table: at least its header, and every record as wide as the header.
inline void check_csv_table(std::string_view text, std::size_t columns) {
    const auto counts = csv_field_counts(text);
    if (!counts) std::fprintf(stderr, "not CSV:\n%.*s", static_cast<int>(text.size()), text.data());
    CHECK(counts.has_value());
    CHECK(!counts->empty());
    for (const std::size_t n : *counts) CHECK(n == columns);
}

inline bool xml_well_formed(std::string_view text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    CHECK(parser != nullptr);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) ==
                    XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

}  // namespace nsm::fuzz
