#include "apps/ns_analyze/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "report/analysis.h"
#include "report/conversion.h"
#include "results/digest.h"
#include "results/merge.h"
#include "apps/ns_analyze/options.h"
#include "report/picture_file.h"
#include "report/report.h"
#include "report/svg.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr std::size_t NAME_FIELDS = 3;
constexpr std::size_t FIELDS_WITH_DELAYS = 5;
// A delay field that asks for the delay to be estimated.
constexpr const char* AUTO_DELAY = "auto";
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
// Rows a batch may hold done and not yet written, per thread (at least
// MIN_ROWS_AHEAD): enough that a slow test does not idle the others.
constexpr std::size_t ROWS_AHEAD_PER_THREAD = 16;
constexpr std::size_t MIN_ROWS_AHEAD = 64;
constexpr long SECONDS_PER_MINUTE = 60;
constexpr long SECONDS_PER_HOUR = 3600;

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string resolve(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path path(name);
    if (path.is_absolute() || folder.empty()) return name;
    return (folder / path).string();
}

std::string clock_text(double seconds) {
    const long total = std::lround(std::max(0.0, seconds));
    const long h = total / SECONDS_PER_HOUR;
    const long m = total % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
    const long s = total % SECONDS_PER_MINUTE;
    std::string text = h > 0 ? std::to_string(h) + ":" + (m < 10 ? "0" : "") : "";
    return text + std::to_string(m) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

// The value of one field of a test's row.
Value field_value(const BatchTest& t, const Analysis& a, Key key,
                  const std::string& picture_error) {
    if (!picture_error.empty() && a.outcome.ok()) {
        if (key == Key::status) return text_value("error");
        if (key == Key::error) return text_value(picture_error);
    }
    switch (key) {
        case Key::speech:
            return text_value(t.speech);
        case Key::input:
            return text_value(t.input);
        case Key::output:
            return text_value(t.output);
        case Key::error:
            return a.outcome.ok() ? Value{} : text_value(a.error);
        case Key::warnings:
            return texts_value(a.warnings);
        case Key::input_delay_source:
            return text_value(a.delays_estimated.input ? "estimated" : "given");
        case Key::output_delay_source:
            return text_value(a.delays_estimated.output ? "estimated" : "given");
        case Key::input_delay:
        case Key::output_delay: {
            // A delay that was to be estimated and was not has no value.
            const bool input = key == Key::input_delay;
            const bool estimated = input ? a.delays_estimated.input : a.delays_estimated.output;
            const DelayEstimate& e = input ? a.delays.input : a.delays.output;
            if (estimated && !e.found()) return Value{};
            return measurement_value(a.outcome, key);
        }
        default:
            return measurement_value(a.outcome, key);
    }
}

// The value of one field as the CSV writes it: the figures as ns_measure
// prints them (JSON keeps them as numbers).
Value csv_field_value(const BatchTest& t, const Analysis& a, Key key,
                      const std::string& picture_error) {
    Value value = field_value(t, a, key, picture_error);
    const bool figure = key == Key::tnlr_db || key == Key::nplr_db || key == Key::snri_db ||
                        key == Key::dsn_db;
    if (figure && value.type == Value::Type::number) return measurement_text(a.outcome, key);
    return value;
}

// A row's fields in the order its format writes them (BATCH_CSV_COLUMNS or
// BATCH_JSON_FIELDS), each with the value written.
struct RowFields {
    std::span<const Key> keys;
    // In place: a row is made for every test.
    std::array<Value, std::max(std::size(BATCH_CSV_COLUMNS), std::size(BATCH_JSON_FIELDS))> values;
    Value none;  // of a key that is neither
};

RowFields row_fields(const BatchTest& t, const Analysis& a, bool json,
                     const std::string& picture_error) {
    RowFields f;
    f.keys = json ? std::span<const Key>(BATCH_JSON_FIELDS) : std::span<const Key>(BATCH_CSV_COLUMNS);
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
        f.values[i] = json ? field_value(t, a, f.keys[i], picture_error)
                           : csv_field_value(t, a, f.keys[i], picture_error);
    }
    return f;
}

const Value& field_of(const RowFields& f, Key key) {
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
        if (f.keys[i] == key) return f.values[i];
    }
    return f.none;
}

// The row as a reader of its text takes it, from the values the text was
// written from.
WrittenRow written_row(const BatchTest& t, const RowFields& fields, bool json,
                       const std::array<std::string, FILE_ROLES>& digests, const std::string& text) {
    const auto field = [&](Key key) {
        const Value& value = field_of(fields, key);
        return json ? json_field_text(key, value) : csv_value_text(value);
    };
    WrittenRow w;
    w.row.speech = field(Key::speech);
    w.row.input = field(Key::input);
    w.row.output = field(Key::output);
    w.row.error = field(Key::error);
    for (int f = 0; f < FIGURE_COUNT; ++f) w.row.figure_text[f] = field(FIGURES[f].key);
    w.status = field(Key::status);
    for (std::size_t c = 0; c < READ_CHECKED_COUNT; ++c) w.checked[c] = field(READ_CHECKED_COLUMNS[c]);
    for (const TagCell& cell : t.tag_fields) {
        w.row.tags.push_back({cell.key, json ? utf8_text(cell.value) : csv_text(cell.value)});
    }
    if (t.hash) w.row.sha256 = digests;
    w.line_ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return w;
}

// The tag columns come from the whole manifest; each test's tags follow them.
void order_tags(BatchTest* t, const std::vector<std::string>& keys, const TagIndex& index);

void finish_tags(Manifest* manifest) {
    std::vector<std::vector<Tag>> all;
    all.reserve(manifest->tests.size());
    for (const BatchTest& t : manifest->tests) all.push_back(t.tags);
    manifest->tag_keys = tag_keys_of(all);
    const TagIndex index = tag_index(manifest->tag_keys);
    for (BatchTest& t : manifest->tests) order_tags(&t, manifest->tag_keys, index);
}


constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string line_too_long(const std::string& manifest_name, int number) {
    return manifest_name + ":" + std::to_string(number) + ": the line is longer than " +
           std::to_string(MAX_MANIFEST_LINE) + " bytes (is this a manifest?)";
}

// One manifest line (without its line end); false and manifest->error set
// when the manifest is wrong. A NUL in a field fails that test alone.
bool parse_manifest_line(std::string line, int number, const std::string& manifest_name,
                         const std::string& folder, const MeasurementOptions& defaults,
                         Manifest* manifest) {
    if (number == 1 && line.rfind(BYTE_ORDER_MARK, 0) == 0) line.erase(0, BYTE_ORDER_MARK.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (blank(line) || line[first] == '#') return true;
    std::vector<std::string> fields = split_tabs(line);
    std::size_t nul_field = 0;  // from 1; 0: none
    for (std::size_t i = 0; i < fields.size() && nul_field == 0; ++i) {
        if (fields[i].find('\0') != std::string::npos) nul_field = i + 1;
    }
    // Empty fields at the end (a trailing tab, a spreadsheet's empty delay
    // columns) say nothing: the defaults hold.
    const auto drop_empty_tail = [&] {
        while (fields.size() > NAME_FIELDS && fields.back().empty()) fields.pop_back();
    };
    drop_empty_tail();
    const std::string where = manifest_name + ":" + std::to_string(number) + ": ";
    std::vector<Tag> tags;
    if (const std::string problem = take_tags(&fields, &tags); !problem.empty()) {
        manifest->error = where + problem;
        return false;
    }
    drop_empty_tail();
    if (fields.size() < NAME_FIELDS || fields.size() > FIELDS_WITH_DELAYS) {
        manifest->error = where +
                          "expected 3 to 5 tab-separated fields (speech input output "
                          "[input_delay [output_delay]]) before the key=value tags, found " +
                          std::to_string(fields.size());
        return false;
    }
    for (std::size_t i = 0; i < NAME_FIELDS; ++i) {
        if (fields[i].empty()) {
            manifest->error = where + "field " + std::to_string(i + 1) + " is empty";
            return false;
        }
    }
    BatchTest test;
    test.line = number;
    test.speech = fields[0];
    test.input = fields[1];
    test.output = fields[2];
    test.speech_path = resolve(folder, test.speech);
    test.input_path = resolve(folder, test.input);
    test.output_path = resolve(folder, test.output);
    test.options = defaults;
    test.tags = std::move(tags);
    if (nul_field > 0) {
        test.error = "line " + std::to_string(number) + ", field " + std::to_string(nul_field) +
                     ": holds a NUL byte, which no file name or number can";
        manifest->tests.push_back(std::move(test));
        return true;
    }
    int32_t* delays[] = {&test.options.input_delay, &test.options.output_delay};
    bool* automatic[] = {&test.delays.automatic.input, &test.delays.automatic.output};
    for (std::size_t i = NAME_FIELDS; i < fields.size(); ++i) {
        if (fields[i] == AUTO_DELAY) {
            *automatic[i - NAME_FIELDS] = true;
            continue;
        }
        if (!fields[i].empty() && !strict_int32(fields[i], delays[i - NAME_FIELDS])) {
            manifest->error = where + "the delay '" + fields[i] + "' (field " +
                              std::to_string(i + 1) +
                              ") must be a whole number of samples or 'auto'";
            return false;
        }
    }
    manifest->tests.push_back(std::move(test));
    return true;
}

Manifest finished(Manifest manifest, const std::string& manifest_name) {
    if (!manifest.error.empty()) return manifest;
    manifest.test_count = manifest.tests.size();
    if (manifest.tests.empty()) {
        manifest.error = "the manifest " + manifest_name + " holds no tests";
        return manifest;
    }
    finish_tags(&manifest);
    manifest.ok = true;
    return manifest;
}

// The lines of a manifest, read in chunks, each without its line end.
class LineReader {
public:
    // `digest`, when set, takes every byte read: a pipe cannot be read a
    // second time for it.
    LineReader(std::FILE* file, Sha256* digest) : file_(file), digest_(digest), chunk_(READ_CHUNK) {}
    enum class Got { line, end, too_long, failed };
    Got next(std::string* line) {
        while (true) {
            if (start_ < got_) {
                const void* found = std::memchr(chunk_.data() + start_, '\n', got_ - start_);
                const std::size_t stop =
                    found == nullptr ? got_
                                     : static_cast<std::size_t>(static_cast<const char*>(found) - chunk_.data());
                if (pending_.size() + (stop - start_) > MAX_MANIFEST_LINE) return Got::too_long;
                pending_.append(chunk_.data() + start_, stop - start_);
                start_ = found == nullptr ? got_ : stop + 1;
                if (found == nullptr) continue;
                *line = std::move(pending_);
                pending_.clear();
                return Got::line;
            }
            if (at_end_) {
                if (pending_.empty()) return Got::end;
                *line = std::move(pending_);
                pending_.clear();
                return Got::line;
            }
            errno = 0;
            got_ = std::fread(chunk_.data(), 1, chunk_.size(), file_);
            if (digest_ != nullptr) digest_->update(chunk_.data(), got_);
            start_ = 0;
            if (got_ == 0 && std::ferror(file_)) {
                error_ = errno != 0 ? errno : EIO;
                return Got::failed;
            }
            at_end_ = got_ == 0;
        }
    }
    int error() const { return error_; }

private:
    std::FILE* file_;
    Sha256* digest_;
    std::vector<char> chunk_;
    std::size_t got_ = 0;
    std::size_t start_ = 0;
    bool at_end_ = false;
    std::string pending_;
    int error_ = 0;
};

// Reads every line; a test parsed goes to `take` (when set) rather than
// staying in the manifest. False with manifest->error set on a problem.
bool read_lines(std::FILE* file, const std::string& manifest_name, const std::string& folder,
                const MeasurementOptions& defaults, Manifest* manifest,
                const std::function<void(BatchTest&&)>& take, Sha256* digest) {
    LineReader reader(file, digest);
    std::string line;
    int number = 0;
    while (true) {
        switch (reader.next(&line)) {
            case LineReader::Got::end:
                return true;
            case LineReader::Got::too_long:
                manifest->error = line_too_long(manifest_name, number + 1);
                return false;
            case LineReader::Got::failed:
                manifest->error = "cannot read the manifest " + manifest_name + ": " +
                                  plain_reason(reader.error());
                return false;
            case LineReader::Got::line:
                break;
        }
        if (!parse_manifest_line(std::move(line), ++number, manifest_name, folder, defaults,
                                 manifest)) {
            return false;
        }
        if (take && !manifest->tests.empty()) {
            take(std::move(manifest->tests.back()));
            manifest->tests.pop_back();
        }
    }
}

Manifest read_lines(std::FILE* file, const std::string& manifest_name, const std::string& folder,
                    const MeasurementOptions& defaults, Sha256* digest) {
    Manifest manifest;
    if (!read_lines(file, manifest_name, folder, defaults, &manifest, nullptr, digest)) return manifest;
    return finished(std::move(manifest), manifest_name);
}

bool is_alias(const std::string& manifest_name) {
    return manifest_name.rfind("/dev/", 0) == 0 || manifest_name.rfind("/proc/", 0) == 0;
}

// A test's tag fields (sparse) and tags in the order of the manifest's columns.
void order_tags(BatchTest* t, const std::vector<std::string>& keys, const TagIndex& index) {
    t->tag_fields = row_tags(t->tags, index);
    t->tag_columns = keys.size();
    t->tags.clear();
    for (const TagCell& c : t->tag_fields) t->tags.push_back({keys[c.key], c.value});
}

}  // namespace

Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults, const std::string& folder) {
    Manifest manifest;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        ++number;
        if (end - start > MAX_MANIFEST_LINE) {
            manifest.error = line_too_long(manifest_name, number);
            return manifest;
        }
        if (!parse_manifest_line(text.substr(start, end - start), number, manifest_name, folder,
                                 defaults, &manifest)) {
            return manifest;
        }
        start = end + 1;
    }
    manifest.sha256 = sha256_hex(text);
    return finished(std::move(manifest), manifest_name);
}

Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults) {
    return parse_manifest(text, manifest_name, defaults,
                          std::filesystem::path(manifest_name).parent_path().string());
}

namespace {

// A manifest opened for reading: without blocking (a named pipe without a
// writer would wait for ever), then read as usual. Relative names are
// taken from `folder`. Null with the problem in `error`.
struct OpenManifest {
    std::FILE* file = nullptr;
    std::string folder;
    std::string error;
    ~OpenManifest() {
        if (file != nullptr) std::fclose(file);
    }
};

void open_manifest(const std::string& manifest_name, OpenManifest* m) {
    const std::string cannot = "cannot read the manifest " + manifest_name + ": ";
    const int fd = ::open(manifest_name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        m->error = "cannot open the manifest " + manifest_name + ": " + plain_reason(errno);
        return;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        m->error = cannot + (S_ISDIR(info.st_mode) ? "it is a directory" : plain_reason(errno));
        ::close(fd);
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m->file = fdopen(fd, "rb");
    if (m->file == nullptr) {
        m->error = cannot + plain_reason(errno);
        ::close(fd);
        return;
    }
    // A descriptor's alias (/dev/stdin, /dev/fd/3) has a folder that says
    // nothing of the tests, even when the descriptor is a regular file.
    m->folder = S_ISREG(info.st_mode) && !is_alias(manifest_name)
                    ? std::filesystem::path(manifest_name).parent_path().string()
                    : "";
}

// The manifest read whole; `take` as for read_lines.
Manifest read_manifest_with(const std::string& manifest_name, const MeasurementOptions& defaults,
                            const std::function<void(BatchTest&&)>& take, bool with_digest) {
    Manifest manifest;
    OpenManifest open;
    open_manifest(manifest_name, &open);
    if (open.file == nullptr) {
        manifest.error = open.error;
        return manifest;
    }
    const std::string cannot = "cannot read the manifest " + manifest_name + ": ";
    std::optional<Sha256> digest;
    if (with_digest) digest.emplace();
    Sha256* const d = digest ? &*digest : nullptr;
    try {
        if (!take) {
            manifest = read_lines(open.file, manifest_name, open.folder, defaults, d);
        } else if (!read_lines(open.file, manifest_name, open.folder, defaults, &manifest, take, d)) {
            return manifest;
        }
        if (digest && manifest.error.empty()) {
            manifest.sha256 = digest->hex();
            if (manifest.sha256.empty()) {
                manifest = Manifest{};
                manifest.error = "cannot take the digest of the manifest " + manifest_name +
                                 " (out of memory?)";
            }
        }
    } catch (const std::bad_alloc&) {
        manifest = Manifest{};
        manifest.error = cannot + "it does not fit in memory";
    } catch (const std::length_error&) {
        manifest = Manifest{};
        manifest.error = cannot + "it does not fit in memory";
    }
    return manifest;
}

}  // namespace

Manifest read_manifest(const std::string& manifest_name, const MeasurementOptions& defaults,
                       bool with_digest) {
    return read_manifest_with(manifest_name, defaults, nullptr, with_digest);
}

Manifest check_manifest(const std::string& manifest_name, const MeasurementOptions& defaults,
                        bool with_digest) {
    std::size_t count = 0;
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    Manifest manifest = read_manifest_with(manifest_name, defaults, [&](BatchTest&& t) {
        ++count;
        for (const Tag& tag : t.tags) {
            if (seen.insert(tag.key).second) keys.push_back(tag.key);
        }
    }, with_digest);
    if (!manifest.error.empty()) return manifest;
    if (count == 0) {
        manifest.error = "the manifest " + manifest_name + " holds no tests";
        return manifest;
    }
    manifest.tag_keys = std::move(keys);
    manifest.test_count = count;
    manifest.ok = true;
    return manifest;
}

bool can_read_again(const std::string& manifest_name) {
    struct stat info {};
    return !is_alias(manifest_name) && ::stat(manifest_name.c_str(), &info) == 0 &&
           S_ISREG(info.st_mode);
}

struct ManifestStream::State {
    std::string name;
    MeasurementOptions defaults;
    std::vector<std::string> keys;
    TagIndex index;  // of keys
    OpenManifest open;
    std::unique_ptr<LineReader> reader;
    Manifest lines;  // the line parsed last; its error
    int number = 0;
    std::string error;
};

ManifestStream::ManifestStream(const std::string& manifest_name, const MeasurementOptions& defaults,
                               std::vector<std::string> tag_keys)
    : state_(std::make_unique<State>()) {
    state_->name = manifest_name;
    state_->defaults = defaults;
    state_->keys = std::move(tag_keys);
    state_->index = tag_index(state_->keys);
    open_manifest(manifest_name, &state_->open);
    if (state_->open.file == nullptr) {
        state_->error = state_->open.error;
        return;
    }
    state_->reader = std::make_unique<LineReader>(state_->open.file, nullptr);
}

ManifestStream::~ManifestStream() = default;

const std::string& ManifestStream::error() const { return state_->error; }

bool ManifestStream::next(BatchTest* test) {
    State& st = *state_;
    if (!st.error.empty() || !st.reader) return false;
    const std::string changed = "the manifest " + st.name + " changed while the batch ran";
    std::string line;
    while (true) {
        switch (st.reader->next(&line)) {
            case LineReader::Got::end:
                return false;
            case LineReader::Got::too_long:
            case LineReader::Got::failed:
                st.error = changed;
                return false;
            case LineReader::Got::line:
                break;
        }
        if (!parse_manifest_line(std::move(line), ++st.number, st.name, st.open.folder, st.defaults,
                                 &st.lines)) {
            st.error = changed + " (" + st.lines.error + ")";
            return false;
        }
        if (st.lines.tests.empty()) continue;
        *test = std::move(st.lines.tests.back());
        st.lines.tests.clear();
        for (const Tag& tag : test->tags) {
            if (st.index.find(tag.key) == st.index.end()) {
                st.error = changed + " (a tag " + tag.key + " it did not have)";
                return false;
            }
        }
        order_tags(test, st.keys, st.index);
        return true;
    }
}

std::vector<std::size_t> shard_indices(std::size_t total, int shard_index, int shard_count) {
    std::vector<std::size_t> indices;
    const std::size_t step = static_cast<std::size_t>(shard_count);
    for (std::size_t i = static_cast<std::size_t>(shard_index - 1); i < total; i += step) {
        indices.push_back(i);
    }
    return indices;
}

BatchRow measure_row(const BatchTest& t, bool json, DelayWorkspace* workspace) {
    if (!t.error.empty()) {
        Analysis a;
        a.outcome.failure.kind = FailureKind::read_failed;
        a.error = t.error;
        return row_of(t, a, json);
    }
    const Analysis a =
        analyze_test(t.speech_path, t.input_path, t.output_path, t.options, t.conversion,
                     /*threads=*/1, t.delays, workspace);
    // What was measured, by content: a comparison can tell whether both sides had the same files.
    std::array<std::string, FILE_ROLES> digests;
    if (t.hash) {
        const std::string* paths[FILE_ROLES] = {&t.speech_path, &t.input_path, &t.output_path};
        for (int r = 0; r < FILE_ROLES; ++r) {
            const FileDigest d = file_sha256(*paths[r]);
            digests[r] = d.ok ? d.sha256 : "";
        }
    }
    // A picture that cannot be written fails the test: its page would lack it.
    std::string picture_error;
    if (!t.picture_path.empty()) {
        const std::string svg = svg_picture(a);
        const std::string problem = svg.empty() ? "" : write_file_atomically(t.picture_path, svg);
        if (!problem.empty()) picture_error = "cannot write the picture " + t.picture_path + ": " + problem;
    }
    return row_of(t, a, json, picture_error, digests);
}

BatchRow row_of(const BatchTest& t, const Analysis& a, bool json, const std::string& picture_error,
                const std::array<std::string, FILE_ROLES>& digests) {
    BatchRow row;
    row.ok = a.outcome.ok() && picture_error.empty() && t.error.empty();
    const RowFields fields = row_fields(t, a, json, picture_error);
    if (json) {
        JsonObject line;
        for (std::size_t i = 0; i < fields.keys.size(); ++i) {
            const Key key = fields.keys[i];
            if (key == Key::speech || key == Key::input || key == Key::output) {
                add_name(&line, key, fields.values[i].text);
            } else {
                line.add(key, fields.values[i]);
            }
        }
        if (t.conversion.convert) line.add(Key::conversion, conversion_json(a));
        line.add_json(key_name(Key::tags), json_tags(t.tags));
        if (t.hash) {
            JsonObject digest;
            for (int r = 0; r < FILE_ROLES; ++r) {
                digest.add_json(role_name(static_cast<FileRole>(r)),
                                digests[r].empty() ? "null" : json_string(digests[r]));
            }
            line.add(Key::sha256, digest);
        }
        // Where the figures came from: the tool and the settings of the run.
        line.add(Key::version, text_value(version_number()));
        line.add(Key::settings, settings_json(t.options));
        row.text = line.text() + "\n";
    } else {
        // A comma before every column but the first, whatever the fields hold
        // (an empty first field is still a field).
        for (std::size_t i = 0; i < fields.keys.size(); ++i) {
            if (i > 0) row.text += ',';
            row.text += csv_value(fields.values[i]);
        }
        if (t.conversion.convert) row.text += conversion_csv_fields(a);
        for (int r = 0; t.hash && r < FILE_ROLES; ++r) row.text += "," + digests[r];
        row.text += csv_tag_fields(t.tag_fields, t.tag_columns);
        row.text += "\n";
    }
    if (t.keep_values) row.values = written_row(t, fields, json, digests, row.text);
    return row;
}

void use_manifest_tags(Results* results, const Manifest& manifest,
                       const std::vector<BatchTest>& tests) {
    if (!results->ok || results->tag_keys == manifest.tag_keys) return;
    for (std::size_t i = 0; i < results->rows.size() && i < tests.size(); ++i) {
        results->rows[i].tags = tests[i].tag_fields;
    }
    results->tag_keys = manifest.tag_keys;
}

std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const RowSink& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn) {
    std::size_t taken = 0;
    return run_batch(
        tests.size(),
        [&](BatchTest* t) {
            *t = tests[taken++];
            return true;
        },
        jobs, json, emit, progress, warn);
}

std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const std::function<bool(const std::string&)>& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn) {
    return run_batch(
        tests, jobs, json, [&](BatchRow&& row) { return emit(row.text); }, progress, warn);
}

namespace {

// A test read from the manifest and not yet started, with what it will
// cost: its input file's size.
struct Waiting {
    std::size_t index = 0;
    BatchTest test;
    std::uintmax_t cost = 0;
};

// The rows done and not yet written, in a ring of `window` places: a test
// is read only when its row has a place, so that the memory the rows hold
// does not grow with the batch, however slow one test is. Of the tests
// read and waiting, the costliest starts first, so that a batch does not
// end on its longest tests while the other threads have nothing left.
struct RowRing {
    std::size_t count = 0;   // tests in the batch
    std::size_t window = 0;  // places in the ring
    std::vector<BatchRow> rows;
    std::vector<char> ready;
    std::vector<Waiting> waiting;
    std::mutex mutex;
    std::condition_variable done_cv;  // a row is ready
    std::condition_variable room_cv;  // a place in the ring is free
    std::size_t read = 0;     // tests read from the manifest
    std::size_t emitted = 0;  // rows written
    std::size_t done = 0;
    bool stopped = false;
};

// Tests read ahead each time one is taken (at least one is read when none
// waits): the first tests start at once, and the waiting list grows to the
// ring's places as the batch runs.
constexpr std::size_t READ_AHEAD_PER_TAKE = 2;

bool can_read(const RowRing& ring) {
    return ring.read < ring.count && ring.read < ring.emitted + ring.window;
}

// Reads the next test of the manifest into the waiting list.
void read_next(RowRing* ring, const std::function<bool(BatchTest*)>& take) {
    Waiting w;
    w.index = ring->read++;
    try {
        if (!take(&w.test) && w.test.error.empty()) w.test.error = "the test could not be read";
    } catch (const std::bad_alloc&) {
        w.test.error = "out of memory while reading this test";
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(w.test.input_path, error);
    w.cost = error ? 0 : size;
    ring->waiting.push_back(std::move(w));
}

// Measures the costliest waiting test into its place; false when none is
// left or the output is gone.
// `workspace` is the calling thread's.
bool measure_next(RowRing* ring, const std::function<bool(BatchTest*)>& take, bool json,
                  DelayWorkspace* workspace) {
    Waiting w;
    {
        std::unique_lock<std::mutex> lock(ring->mutex);
        ring->room_cv.wait(lock, [&] {
            return ring->stopped || !ring->waiting.empty() || can_read(*ring) ||
                   ring->read >= ring->count;
        });
        for (std::size_t n = 0; n < READ_AHEAD_PER_TAKE && can_read(*ring); ++n) {
            read_next(ring, take);
        }
        if (ring->stopped || ring->waiting.empty()) return false;
        // The first of the costliest: tests alike keep the manifest's order.
        std::size_t pick = 0;
        for (std::size_t k = 1; k < ring->waiting.size(); ++k) {
            if (ring->waiting[k].cost > ring->waiting[pick].cost) pick = k;
        }
        w = std::move(ring->waiting[pick]);
        ring->waiting.erase(ring->waiting.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    const std::size_t i = w.index;
    BatchTest& test = w.test;
    BatchRow row;
    try {
        row = measure_row(test, json, workspace);
    } catch (const std::bad_alloc&) {
        test.error = "out of memory while measuring this test";
        row = measure_row(test, json, workspace);
    }
    std::lock_guard<std::mutex> lock(ring->mutex);
    ring->rows[i % ring->window] = std::move(row);
    ring->ready[i % ring->window] = 1;
    ++ring->done;
    ring->done_cv.notify_one();
    return true;
}

// Starts up to `wanted` threads running `work`; fewer, down to none, when
// the system refuses, and `warn` says so.
std::vector<std::thread> start_threads(std::size_t wanted, const std::function<void()>& work,
                                       const std::function<void(const std::string&)>& warn) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wanted; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& e) {
            if (warn) {
                warn("could start only " + std::to_string(threads.size()) + " of " +
                     std::to_string(wanted) + " threads (" + plain_reason(e.code().value()) +
                     "); the batch runs on " +
                     (threads.empty() ? std::string("the calling thread alone")
                                      : std::to_string(threads.size())));
            }
            break;
        }
    }
    return threads;
}

// Waits up to PROGRESS_INTERVAL for the next row in order, then takes every
// ready row in order out of the ring, counting the failed ones; `finished`
// gets the tests done so far. Returns nothing once every row was taken and
// `*all_taken` is set.
std::vector<BatchRow> take_ready_rows(RowRing* ring, std::size_t* failed,
                                      std::size_t* finished, bool* all_taken) {
    std::vector<BatchRow> out;
    std::unique_lock<std::mutex> lock(ring->mutex);
    if (ring->emitted >= ring->count) {
        *all_taken = true;
        return out;
    }
    ring->done_cv.wait_for(lock, PROGRESS_INTERVAL,
                           [&] { return ring->ready[ring->emitted % ring->window] != 0; });
    while (ring->emitted < ring->count && ring->ready[ring->emitted % ring->window] != 0) {
        BatchRow& row = ring->rows[ring->emitted % ring->window];
        if (!row.ok) ++*failed;
        out.push_back(std::move(row));
        row = BatchRow{};
        ring->ready[ring->emitted % ring->window] = 0;
        ++ring->emitted;
    }
    *finished = ring->done;
    return out;
}

}  // namespace

std::size_t run_batch(std::size_t count, const std::function<bool(BatchTest*)>& take, int jobs,
                      bool json, const RowSink& emit,
                      const std::function<void(const BatchProgress&)>& progress,
                      const std::function<void(const std::string&)>& warn) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t thread_count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, jobs)), count);
    RowRing ring;
    ring.count = count;
    ring.window = std::max(MIN_ROWS_AHEAD, ROWS_AHEAD_PER_THREAD * thread_count);
    ring.rows.resize(ring.window);
    ring.ready.assign(ring.window, 0);
    std::vector<std::thread> threads = start_threads(
        thread_count,
        [&] {
            DelayWorkspace workspace;
            while (measure_next(&ring, take, json, &workspace)) {
            }
        },
        warn);

    const auto report = [&](std::size_t finished) {
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        progress(BatchProgress{finished, count, elapsed.count()});
    };
    std::size_t failed = 0;
    bool gone = false;  // the output is gone
    DelayWorkspace own_workspace;
    report(0);
    while (!gone) {
        // Without a single thread of its own, the batch runs here.
        if (threads.empty()) measure_next(&ring, take, json, &own_workspace);
        std::size_t finished = 0;
        bool all_taken = false;
        std::vector<BatchRow> out = take_ready_rows(&ring, &failed, &finished, &all_taken);
        if (all_taken) break;
        ring.room_cv.notify_all();
        for (BatchRow& row : out) {
            if (!emit(std::move(row))) {
                gone = true;
                break;
            }
        }
        if (!gone) report(finished);
    }
    {
        std::lock_guard<std::mutex> lock(ring.mutex);
        ring.stopped = true;
    }
    ring.room_cv.notify_all();
    for (std::thread& t : threads) t.join();
    return failed;
}

std::string progress_text(const BatchProgress& p) {
    std::string text = std::to_string(p.done) + "/" + std::to_string(p.total) + " tests, " +
                       clock_text(p.elapsed_seconds) + " elapsed";
    if (p.done > 0 && p.done < p.total) {
        const double left =
            p.elapsed_seconds / static_cast<double>(p.done) * static_cast<double>(p.total - p.done);
        text += ", about " + clock_text(left) + " left";
    }
    return text;
}

}  // namespace nsm::analyze
