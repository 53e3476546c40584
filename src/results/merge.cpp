/*
 * Writes and reads the lines that frame one shard's part of a batch, and joins a full set of shard
 * outputs into the text of the whole batch. A shard output is a head line, a header for CSV, one
 * record per test and an end line. Merging parses each output on its own, compares it with the
 * first one, checks that shards 1 to N are there once each, and only then interleaves the rows,
 * since the row arithmetic leans on those checks. Parsed shards hold views into the given texts,
 * which must stay alive and unchanged until the merge returns. The checks report through error
 * texts, where an empty one means success.
 */
#include "results/merge.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "report/text_format.h"
#include "report/version.h"
#include "results/results.h"
#include "results/text_file.h"

namespace nsm::analyze {
namespace {

// Opens both the head and the end line of a shard; what follows K/N, ": " or " ends: ", tells them
// apart.
constexpr std::string_view SHARD_LINE_START = "# ns_analyze shard ";
constexpr std::string_view SETTINGS_START = ", settings ";
constexpr const char* CSV_NAME = "csv";
constexpr const char* JSON_NAME = "jsonl";
constexpr std::size_t DIGEST_SHOWN = 12;  // hex digits of a digest in an error
constexpr std::size_t MISSING_SHOWN = 5;  // missing shards named in an error
// Longer first or last lines are no shard lines (and are not copied).
constexpr std::size_t SHARD_LINE_MAX = 4096;

const char* format_name(bool json) { return json ? JSON_NAME : CSV_NAME; }
const char* format_words(bool json) { return json ? "JSON lines" : "CSV"; }

// The plural just adds an s: "0 rows", "1 row", "2 rows".
std::string counted(std::size_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Reads a shard line from the front: fixed texts and plain decimal numbers
// in the order they were written; any difference and it fails.
class LineReader {
public:
    // Keeps only a view, so the line must outlive the reader and whatever rest() returned.
    explicit LineReader(std::string_view line) : rest_(line) {}
    LineReader& text(std::string_view expected) {
        // substr clips at the end of the line, so a line that stops short compares unequal here
        // instead of throwing.
        ok_ = ok_ && rest_.substr(0, expected.size()) == expected;
        if (ok_) rest_.remove_prefix(expected.size());
        return *this;
    }
    // Unsigned digits only (from_chars takes no sign for an unsigned type).
    template <typename T>
    LineReader& number(T* value) {
        unsigned long long v = 0;
        const auto [at, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), v);
        // The limit is that of the target type: with a 32-bit int, 2147483648 fails for an index
        // instead of wrapping to a negative one. Digits beyond unsigned long long already fail in
        // from_chars.
        ok_ = ok_ && error == std::errc() && v <= std::numeric_limits<T>::max();
        if (ok_) {
            *value = static_cast<T>(v);
            rest_.remove_prefix(static_cast<std::size_t>(at - rest_.data()));
        }
        return *this;
    }
    // One of `choices`, by its index.
    LineReader& choice(std::initializer_list<std::string_view> choices, std::size_t* index) {
        std::size_t i = 0;
        // The first choice that matches wins, so one that is the start of another would have to
        // stand after it.
        for (const std::string_view c : choices) {
            if (ok_ && rest_.substr(0, c.size()) == c) {
                *index = i;
                rest_.remove_prefix(c.size());
                return *this;
            }
            ++i;
        }
        ok_ = false;
        return *this;
    }
    // Takes exactly `digits` lowercase digits. The length is checked first because substr would
    // clip a short rest; a digit too many stays behind for the next text() to refuse.
    LineReader& hex(std::size_t digits, std::string* value) {
        ok_ = ok_ && rest_.size() >= digits &&
              rest_.substr(0, digits).find_first_not_of("0123456789abcdef") == std::string::npos;
        if (ok_) {
            *value = std::string(rest_.substr(0, digits));
            rest_.remove_prefix(digits);
        }
        return *this;
    }
    std::string_view rest() const { return rest_; }
    bool ok() const { return ok_; }

private:
    std::string_view rest_;
    // Once false it stays false, and later calls change neither the rest nor their targets, so a
    // whole chain needs just one check at its end.
    bool ok_ = true;
};

constexpr std::size_t SHA256_HEX_DIGITS = 64;

bool may_be_shard_line(std::string_view line) {
    return line.size() <= SHARD_LINE_MAX &&
           line.substr(0, SHARD_LINE_START.size()) == SHARD_LINE_START;
}

// How many of `total` tests shard K/N holds: K, K+N, ... up to `total`.
std::size_t shard_size(std::size_t total, int index, int count) {
    const auto k = static_cast<std::size_t>(index);
    // With 10 tests and 3 shards, shard 1 holds (10 - 1) / 3 + 1 = 4 tests (1, 4, 7, 10) and shard
    // 2 holds 8 / 3 + 1 = 3 (2, 5, 8). The test for total < k keeps the unsigned subtraction from
    // wrapping when there are fewer tests than shards. Needs index and count of at least 1.
    return total < k ? 0 : (total - k) / static_cast<std::size_t>(count) + 1;
}

std::optional<ShardHead> parse_head(std::string_view line) {
    if (!may_be_shard_line(line)) return std::nullopt;
    ShardHead head;
    std::size_t format = 0;
    LineReader r(line);
    r.text(SHARD_LINE_START).number(&head.index).text("/").number(&head.count).text(": ");
    r.choice({CSV_NAME, JSON_NAME}, &format).text(", rows ").number(&head.rows);
    r.text(" of ").number(&head.tests).text(", manifest sha256 ");
    r.hex(SHA256_HEX_DIGITS, &head.manifest_sha256).text(", version ");
    // 1 <= index <= count also rules out a count of 0, by which shard_size would divide.
    if (!r.ok() || head.index < 1 || head.index > head.count) return std::nullopt;
    // The version runs up to the settings, which run to the end.
    const std::string_view rest = r.rest();
    // The version has no fixed length, so its end is found by searching for the settings text; the
    // first place it occurs counts. An empty version is refused.
    const std::size_t settings = rest.find(SETTINGS_START);
    if (settings == std::string_view::npos || settings == 0) return std::nullopt;
    // 1 is the place of JSON_NAME in the choices given above; the two must keep the same order.
    head.json = format == 1;
    head.version = std::string(rest.substr(0, settings));
    head.settings = std::string(rest.substr(settings + SETTINGS_START.size()));
    return head;
}

// Index, count and rows repeat the head line, so that parse_shard can hold the two ends of a file
// against each other.
struct EndLine {
    int index = 0;
    int count = 0;
    std::size_t rows = 0;
    std::size_t failed = 0;
};

std::optional<EndLine> parse_end(std::string_view line) {
    if (!may_be_shard_line(line)) return std::nullopt;
    EndLine end;
    LineReader r(line);
    r.text(SHARD_LINE_START).number(&end.index).text("/").number(&end.count).text(" ends: rows ");
    r.number(&end.rows).text(", failed ").number(&end.failed);
    // Nothing may follow the failed count, so a line with text added at its end is no end line.
    if (!r.ok() || !r.rest().empty()) return std::nullopt;
    return end;
}

// The record must end in a line end, as those from split_records do; the last character is dropped
// unseen.
std::string_view without_line_end(std::string_view record) {
    return record.substr(0, record.size() - 1);
}

// The records of `text`, each with its line end. A CSV record goes on over
// line ends inside quoted fields; `complete` is false when the text stops
// inside one.
std::vector<std::string_view> split_records(std::string_view text, bool csv, bool* complete) {
    std::vector<std::string_view> records;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A doubled quote inside a field flips the state twice and so leaves it as it was. JSON
        // lines skip this: a JSON string cannot hold a raw line end, and its escaped quotes would
        // upset the count.
        if (csv && text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) {
            records.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    *complete = start == text.size();
    return records;
}

// `output` points at the caller's ShardOutput, and `header` and `rows` view its text, so nothing
// is copied before the final join. Each row keeps its line end.
struct Shard {
    const ShardOutput* output = nullptr;
    ShardHead head;
    std::string_view header;  // CSV only
    std::vector<std::string_view> rows;
    std::size_t failed = 0;
};

// One shard output on its own: its lines, its rows and its end.
std::string parse_shard(const ShardOutput& output, Shard* shard) {
    const std::string& name = output.name;
    const std::string_view text = output.text;
    shard->output = &output;
    if (text.empty()) {
        return name + ": empty, not a shard output (did its shard stop before it began?)";
    }
    const std::size_t first_end = text.find('\n');
    // Without a line end, first_end is npos and the whole text is tried as the head line, so an
    // output cut off there still gets the truncation message below.
    const std::optional<ShardHead> head = parse_head(text.substr(0, first_end));
    if (!head) {
        return name +
               ": not a shard output: its first line is not the '# ns_analyze shard K/N: ...' "
               "line that ns_analyze --batch --shard K/N prints";
    }
    // From here on first_end is a real position; with npos, first_end + 1 would wrap to 0 and the
    // head line would be split as a record.
    if (text.back() != '\n') return name + ": truncated: its last line has no line end";
    shard->head = *head;
    bool complete = false;
    std::vector<std::string_view> records =
        split_records(text.substr(first_end + 1), !head->json, &complete);
    if (!complete) return name + ": truncated: its last row ends inside a quoted field";
    std::size_t first_row = 0;
    if (!head->json) {
        // The shard text in the header's place means the end line follows the head directly. rfind
        // from position 0 tests only the start of the record.
        if (records.empty() || records[0].rfind(SHARD_LINE_START, 0) == 0) {
            return name + ": truncated: no CSV header after its first line";
        }
        shard->header = records[0];
        first_row = 1;
    }
    // The size check keeps back() off an empty list and, for CSV, keeps the header from being
    // tried as the end line.
    const std::optional<EndLine> end =
        records.size() > first_row ? parse_end(without_line_end(records.back())) : std::nullopt;
    // Records less the header and the end line: a CSV shard with 5 records holds 5 - 1 - 1 = 3
    // rows.
    const std::size_t held = records.size() - first_row - (end ? 1 : 0);
    if (!end) {
        return name + ": truncated after " + std::to_string(held) + " of its " +
               counted(head->rows, "row") +
               ": no '# ns_analyze shard K/N ends' line (did its shard stop early?)";
    }
    shard->rows.assign(records.begin() + static_cast<std::ptrdiff_t>(first_row), records.end() - 1);
    // Only the very last record was taken as the end line, so in two outputs written one after the
    // other the first end and the second head turn up among the rows. Looking before the counts
    // are compared lets the message name the cause.
    for (const std::string_view row : shard->rows) {
        if (row.rfind(SHARD_LINE_START, 0) == 0) {
            return name + ": holds more than one shard output (written with >> twice?)";
        }
    }
    const std::string split = std::to_string(head->index) + "/" + std::to_string(head->count);
    if (end->index != head->index || end->count != head->count) {
        return name + ": its first line is of shard " + split + ", its last of shard " +
               std::to_string(end->index) + "/" + std::to_string(end->count);
    }
    // The row count follows from the tests, K and N: shard 2/3 of 10 tests must say 3.
    // merge_shards indexes the rows by this rule, so a head that says otherwise cannot be let
    // through.
    const std::size_t expected = shard_size(head->tests, head->index, head->count);
    if (head->rows != expected) {
        return name + ": shard " + split + " of " + counted(head->tests, "test") + " has " +
               counted(expected, "row") + ", but its first line says " + std::to_string(head->rows);
    }
    // Three counts must agree: the records found, the head's and the end line's. `held` equal to
    // the expected size is what keeps rows[i / n] in range later.
    if (end->rows != head->rows || held != head->rows) {
        return name + ": holds " + counted(held, "row") + ", but its first line says " +
               std::to_string(head->rows) + " and its last " + std::to_string(end->rows);
    }
    if (end->failed > end->rows) {
        return name + ": its last line counts " + std::to_string(end->failed) + " failed of " +
               counted(end->rows, "row");
    }
    // Every row read as the batch's results are, numbered as in the file.
    std::string rows_text(shard->header);
    for (const std::string_view row : shard->rows) rows_text += row;
    constexpr int FIRST_ROW_LINE = 2;  // after the shard's first line
    // (A JSON shard without rows is empty text, which reads as no format.)
    const bool no_rows = head->json && shard->rows.empty();
    Results none;
    none.ok = true;
    const Results read = no_rows ? none
                                 : parse_results(rows_text, name, FIRST_ROW_LINE,
                                                 /*batch_members_only=*/true);
    if (!read.ok) return read.error;
    // merge_shards writes the batch's one end line itself; one carried in by a shard would land
    // between rows.
    if (read.ended) return name + ": holds a batch's end line among its rows";
    if (!head->json) {
        // Looks for the key's name in the header, so that csv_header is asked for the same columns
        // before the comparison.
        const auto has = [&](Key key) {
            return shard->header.find(role_key_name(FileRole::speech, key)) != std::string_view::npos;
        };
        // The whole header must match, line end included, so columns moved or renamed are refused.
        if (shard->header != csv_header(read.tag_keys, has(Key::format), has(Key::sha256))) {
            return name + ":" + std::to_string(FIRST_ROW_LINE) +
                   ": not the CSV header a batch writes (edited by hand?)";
        }
    }
    // Counted afresh from the parsed rows, so a result changed in a row without its end line shows
    // up as a difference.
    std::size_t failed = 0;
    for (const ResultRow& row : read.rows) failed += row.ok ? 0 : 1;
    if (failed != end->failed) {
        return name + ": its last line counts " + std::to_string(end->failed) +
               " failed, but its rows hold " + std::to_string(failed) + " (edited by hand?)";
    }
    shard->failed = failed;
    return "";
}

// Whether `b` is a shard of the same batch as `a`.
std::string same_batch(const Shard& a, const Shard& b) {
    const std::string& first = a.output->name;
    const std::string where = b.output->name + ": ";
    if (b.head.json != a.head.json) {
        return where + format_words(b.head.json) + ", but " + first + " is " +
               format_words(a.head.json) + ": the shards of one batch share the format";
    }
    if (b.head.count != a.head.count) {
        return where + "shard " + std::to_string(b.head.index) + "/" +
               std::to_string(b.head.count) + ", but " + first + " is one of " +
               std::to_string(a.head.count) + " shards";
    }
    if (b.head.manifest_sha256 != a.head.manifest_sha256 || b.head.tests != a.head.tests) {
        // parse_head accepted exactly 64 digits, so the first 12 are there to cut.
        return where + "a shard of another manifest than " + first + " (sha256 " +
               b.head.manifest_sha256.substr(0, DIGEST_SHOWN) + "... against " +
               a.head.manifest_sha256.substr(0, DIGEST_SHOWN) + "...)";
    }
    if (b.head.version != a.head.version) {
        return where + "measured by ns_analyze " + b.head.version + ", but " + first + " by " +
               a.head.version + ": the shards of one batch come from one build";
    }
    // Compared as text, which works because batch_settings_text writes the same settings in the
    // same order and form.
    if (b.head.settings != a.head.settings) {
        return where + "measured with other settings (" + b.head.settings + ") than " + first +
               " (" + a.head.settings + ")";
    }
    // The merged text carries only the first shard's header, so rows with other columns would be
    // read under the wrong names. For JSON both headers are empty and equal.
    if (b.header != a.header) return where + "its CSV header differs from that of " + first;
    return "";
}

}  // namespace

// Looks at the opening only, so a damaged or cut-off shard output is still taken for one, and
// parse_shard then says what is wrong with it.
bool is_shard_output(std::string_view text) {
    return text.substr(0, SHARD_LINE_START.size()) == SHARD_LINE_START;
}

// The delays and levels are written in every case, the rest only when they leave their usual
// value: G.711 on channel 2 adds " --g711 --channel 2". same_batch compares the result, so a
// setting left out here could differ between shards unnoticed.
std::string batch_settings_text(const BatchSettings& s) {
    const MeasurementOptions& m = s.measurement;
    std::string text = "-di " + std::to_string(m.input_delay) + " -do " +
                       std::to_string(m.output_delay) + " -cn " + shortest(m.comfort_noise_max_db) +
                       " -sp " + shortest(m.pause_threshold_db);
    if (s.convert) text += " --convert";
    if (s.g711) text += " --g711";
    if (s.channel != 0) text += " --channel " + std::to_string(s.channel);
    if (s.auto_delays) text += " --auto-delays";
    if (s.max_delay != DEFAULT_MAX_DELAY) text += " --max-delay " + std::to_string(s.max_delay);
    if (!s.delay_check) text += " --no-delay-check";
    // parse_head takes the settings up to the end of the line, so spaces or commas in this text do
    // no harm.
    if (!s.suppressor.empty()) text += " --suppressor " + s.suppressor;
    return text;
}

// Needs 1 <= index <= count, since shard_size divides by count and parse_head refuses a head
// outside that range.
ShardHead make_shard_head(const std::string& manifest_sha256, const BatchSettings& settings,
                          bool json, int index, int count, std::size_t tests) {
    ShardHead head;
    head.index = index;
    head.count = count;
    head.json = json;
    head.tests = tests;
    head.rows = shard_size(tests, index, count);
    head.manifest_sha256 = manifest_sha256;
    head.version = build_version();
    head.settings = batch_settings_text(settings);
    return head;
}

// The counterpart of parse_head, which expects these fixed texts in this order; the two must
// change together. Shard 2 of 3 over 10 CSV tests starts "# ns_analyze shard 2/3: csv, rows 3 of
// 10".
std::string shard_head_line(const ShardHead& h) {
    return std::string(SHARD_LINE_START) + std::to_string(h.index) + "/" + std::to_string(h.count) +
           ": " + format_name(h.json) + ", rows " + std::to_string(h.rows) + " of " +
           std::to_string(h.tests) + ", manifest sha256 " + h.manifest_sha256 + ", version " +
           h.version + std::string(SETTINGS_START) + h.settings + "\n";
}

// parse_batch_end spells out the same two forms, with rows before failed, and also calls this
// function to check what it read.
std::string batch_end_line(const BatchEnd& end, bool json) {
    if (json) {
        JsonObject counts;
        counts.add(Key::rows, integer_value(static_cast<int64_t>(end.rows)))
            .add(Key::failed, integer_value(static_cast<int64_t>(end.failed)));
        JsonObject line;
        return line.add(Key::batch_ends, counts).text() + "\n";
    }
    return std::string(BATCH_END_START) + "rows " + std::to_string(end.rows) + ", failed " +
           std::to_string(end.failed) + "\n";
}

// Takes the line without its line end. After reading the counts it writes them again and compares,
// so "rows 010" is refused although it reads as 10.
std::optional<BatchEnd> parse_batch_end(std::string_view line, bool json) {
    if (line.size() > SHARD_LINE_MAX) return std::nullopt;
    BatchEnd end;
    LineReader r(line);
    if (json) {
        r.text("{\"").text(key_name(Key::batch_ends)).text("\":{\"").text(key_name(Key::rows));
        r.text("\":").number(&end.rows).text(",\"").text(key_name(Key::failed)).text("\":");
        r.number(&end.failed).text("}}");
    } else {
        r.text(BATCH_END_START).text("rows ").number(&end.rows).text(", failed ").number(&end.failed);
    }
    if (!r.ok() || !r.rest().empty() || end.failed > end.rows) return std::nullopt;
    // Written as the batch writes it: no leading zeros.
    if (batch_end_line(end, json) != std::string(line) + "\n") return std::nullopt;
    return end;
}

// The row count is the one the head promised, not a count of what was written, so this line
// belongs after the last row.
std::string shard_end_line(const ShardHead& h, std::size_t failed) {
    return std::string(SHARD_LINE_START) + std::to_string(h.index) + "/" + std::to_string(h.count) +
           " ends: rows " + std::to_string(h.rows) + ", failed " + std::to_string(failed) + "\n";
}

Merged merge_shards(const std::vector<ShardOutput>& outputs) {
    Merged merged;
    // Sized once and never grown, so the pointers taken into it for sorting stay valid.
    std::vector<Shard> shards(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        merged.error = parse_shard(outputs[i], &shards[i]);
        if (!merged.error.empty()) return merged;
    }
    if (shards.empty()) {
        merged.error = "no shard outputs to merge";
        return merged;
    }
    const Shard& first = shards[0];
    // Comparing with the first is enough, as shards that all equal it equal each other.
    for (const Shard& s : shards) {
        merged.error = same_batch(first, s);
        if (!merged.error.empty()) return merged;
    }
    // By index, each file before its repeats; N comes from a file, so it
    // is walked through the shards given rather than allocated.
    std::vector<const Shard*> sorted;
    for (const Shard& s : shards) sorted.push_back(&s);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Shard* a, const Shard* b) { return a->head.index < b->head.index; });
    const int count = first.head.count;
    const auto split = [&](int k) { return std::to_string(k) + "/" + std::to_string(count); };
    // After the sort equal indexes are neighbours, so this finds any repeat. A file given twice
    // would also fail the index test, so the name is compared first to get its own message.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i]->output->name == sorted[i - 1]->output->name) {
            merged.error = sorted[i]->output->name + ": given twice";
            return merged;
        }
        if (sorted[i]->head.index == sorted[i - 1]->head.index) {
            merged.error = sorted[i]->output->name + ": shard " + split(sorted[i]->head.index) +
                           " again, already in " + sorted[i - 1]->output->name;
            return merged;
        }
    }
    // The indexes are distinct and lie in 1 to N, so N shards means none is missing, and the
    // subtraction below cannot wrap.
    if (sorted.size() != static_cast<std::size_t>(count)) {
        const std::size_t missing = static_cast<std::size_t>(count) - sorted.size();
        std::string list;
        std::size_t listed = 0;
        std::size_t next = 0;  // the first shard given not yet passed
        // With N = 8 and shards 2 and 5 given, it lists 1/8, 3/8, 4/8, 6/8 and 7/8, then adds "and
        // 1 more" for the sixth. It stops after five missing ones, so a huge N costs no long walk.
        for (int k = 1; k <= count && listed < MISSING_SHOWN; ++k) {
            if (next < sorted.size() && sorted[next]->head.index == k) {
                ++next;
                continue;
            }
            list += (listed++ > 0 ? ", " : "") + split(k);
        }
        if (missing > listed) list += " and " + std::to_string(missing - listed) + " more";
        merged.error = first.output->name + ": the batch it is a shard of lacks shard" +
                       (missing > 1 ? "s " : " ") + list + ": no file given holds " +
                       (missing > 1 ? "them" : "it");
        return merged;
    }
    // Test i of the manifest is row i / N of shard i % N + 1; each shard
    // holds just its rows, so this stays within them.
    merged.text = std::string(first.header);
    const std::size_t n = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < first.head.tests; ++i) {
        // sorted[j] is now shard j + 1. With 3 shards, i = 7 (test 8) takes rows[2] of sorted[1],
        // the third row of shard 2, which holds 2, 5 and 8.
        merged.text += sorted[i % n]->rows[i / n];
    }
    for (const Shard& s : shards) merged.failed += s.failed;
    // The shards' own head and end lines are left out, so the result ends with a single line for
    // the whole batch.
    merged.text += batch_end_line({first.head.tests, merged.failed}, first.head.json);
    merged.ok = true;
    return merged;
}

ReadShard read_shard_output(const std::string& name) {
    ReadShard read;
    // The name is set before reading; it opens the error messages about this output, and
    // merge_shards uses it to notice a file given twice.
    read.output.name = name;
    TextFile file = read_text_file(name, "the shard output");
    if (!file.ok) {
        read.error = file.error;
        return read;
    }
    read.output.text = std::move(file.text);
    read.ok = true;
    return read;
}

}  // namespace nsm::analyze
