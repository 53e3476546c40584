/*
 * Turns a tab-separated list of tests into result rows, measuring several tests at once and
 * handing the rows out in list order. A manifest is read and parsed into tests with resolved
 * paths, options and tags; run_batch then lets its threads turn each test into one CSV or JSON
 * row. The threads share a counter that deals out the tests, and a mutex guards the finished rows,
 * their ready marks and the done count. The CSV header and the CSV rows are built separately, so
 * their columns must be kept in the same order.
 */
#include "analyze/batch.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "analyze/analysis.h"
#include "analyze/conversion.h"
#include "analyze/options.h"
#include "analyze/svg.h"
#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr std::size_t NAME_FIELDS = 3;
constexpr std::size_t FIELDS_WITH_DELAYS = 5;
// The longest the calling thread waits for the next row before it reports progress anyway.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
constexpr long SECONDS_PER_MINUTE = 60;
constexpr long SECONDS_PER_HOUR = 3600;

// Empty fields are kept, so n tabs always give n + 1 fields and positions stay meaningful: "a",
// tab, tab, "b" gives "a", "" and "b". An empty line gives one empty field.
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

// Relative names are taken from the manifest's folder, not the working directory: "x.wav" listed
// in "lists/tests.txt" becomes "lists/x.wav". The folder is empty when the manifest was named
// without one, and the name is then used as it stands.
std::string resolve(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path path(name);
    if (path.is_absolute() || folder.empty()) return name;
    return (folder / path).string();
}

std::string clock_text(double seconds) {
    // Rounding comes before the split into units, so 59.6 seconds gives "1:00" and not "0:60".
    // With hours the minutes are padded to two digits: 3725 seconds gives "1:02:05", while 65
    // gives "1:05".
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
    // A picture error replaces the status and error only of a test that measured well; a failed
    // measurement keeps its own error. The remaining fields still show the measured values.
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
        default:
            return measurement_value(a.outcome, key);
    }
}

// The tag columns come from the whole manifest; each test's tags follow them.
void finish_tags(Manifest* manifest) {
    // The tags of all tests are gathered first, because the column set is known only once the last
    // test has been seen.
    std::vector<std::vector<Tag>> all;
    all.reserve(manifest->tests.size());
    for (const BatchTest& t : manifest->tests) all.push_back(t.tags);
    manifest->tag_keys = tag_keys_of(all);
    for (BatchTest& t : manifest->tests) {
        t.tag_fields = tag_values(t.tags, manifest->tag_keys);
        t.tags.clear();
        // The tags are rebuilt in column order and without empty values, so JSON output lists them
        // in the order of the CSV columns. The old list can be cleared only after tag_values has
        // read it.
        for (std::size_t k = 0; k < manifest->tag_keys.size(); ++k) {
            if (!t.tag_fields[k].empty()) t.tags.push_back({manifest->tag_keys[k], t.tag_fields[k]});
        }
    }
}

bool write_picture(const std::string& path, const std::string& svg) {
    std::ofstream file(path, std::ios::binary);
    file << svg;
    // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
    // tested after the close. A failed open also leaves the stream in a failed state and gives
    // false.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace

Manifest parse_manifest(const std::string& text, const std::string& manifest_name,
                        const MeasurementOptions& defaults) {
    Manifest manifest;
    const std::filesystem::path folder = std::filesystem::path(manifest_name).parent_path();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Files with Windows line ends would otherwise carry the carriage return into the last
        // field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        // The blank test must come first: for a blank line the search found nothing, and its
        // result is no valid index. A '#' starts a comment only as the first character after
        // leading spaces and tabs; further on it is data.
        if (blank(line) || line[first] == '#') continue;
        std::vector<std::string> fields = split_tabs(line);
        const std::string where = manifest_name + ":" + std::to_string(number) + ": ";
        std::vector<Tag> tags;
        // The tags are taken out of the field list here, so the count checked below covers only
        // the names and delays. The first bad line ends the parse with its number in the message.
        if (const std::string problem = take_tags(&fields, &tags); !problem.empty()) {
            manifest.error = where + problem;
            return manifest;
        }
        if (fields.size() != NAME_FIELDS && fields.size() != FIELDS_WITH_DELAYS) {
            manifest.error = where +
                             "expected 3 or 5 tab-separated fields (speech input output "
                             "[input_delay output_delay]) before the key=value tags, found " +
                             std::to_string(fields.size());
            return manifest;
        }
        BatchTest test;
        test.line = number;
        test.speech = fields[0];
        test.input = fields[1];
        test.output = fields[2];
        // Only the three names are checked for being empty, and the message counts fields from 1.
        for (std::size_t i = 0; i < NAME_FIELDS; ++i) {
            if (fields[i].empty()) {
                manifest.error = where + "field " + std::to_string(i + 1) + " is empty";
                return manifest;
            }
        }
        // The name as written is kept for the output rows, and the resolved path is used for
        // opening the file.
        test.speech_path = resolve(folder, test.speech);
        test.input_path = resolve(folder, test.input);
        test.output_path = resolve(folder, test.output);
        // Each test gets its own copy of the options, so delays given on one line do not reach the
        // next; a line with three fields keeps the default delays.
        test.options = defaults;
        if (fields.size() == FIELDS_WITH_DELAYS) {
            if (!strict_int32(fields[3], &test.options.input_delay) ||
                !strict_int32(fields[4], &test.options.output_delay)) {
                manifest.error = where + "the delays '" + fields[3] + "' and '" + fields[4] +
                                 "' must be whole numbers of samples";
                return manifest;
            }
        }
        test.tags = std::move(tags);
        manifest.tests.push_back(std::move(test));
    }
    finish_tags(&manifest);
    // Set only after the last line was accepted; the early returns above leave it alone and fill
    // in the error instead.
    manifest.ok = true;
    return manifest;
}

Manifest read_manifest(const std::string& manifest_name, const MeasurementOptions& defaults) {
    std::error_code error;
    // On some systems a directory can be opened as a stream and then yields no data, which would
    // pass for an empty manifest. The error_code form does not throw; for a missing path it
    // returns false and the open below reports the problem.
    if (std::filesystem::is_directory(manifest_name, error)) {
        Manifest m;
        m.error = "cannot read the manifest " + manifest_name + ": it is a directory";
        return m;
    }
    std::ifstream file(manifest_name, std::ios::binary);
    if (!file) {
        Manifest m;
        m.error = "cannot open the manifest " + manifest_name;
        return m;
    }
    std::ostringstream text;
    // An empty file inserts nothing and sets the fail bit of the string stream, but the text is
    // still an empty string, which parses as a manifest without tests.
    text << file.rdbuf();
    return parse_manifest(text.str(), manifest_name, defaults);
}

std::vector<std::size_t> shard_indices(std::size_t total, int shard_index, int shard_count) {
    std::vector<std::size_t> indices;
    const std::size_t step = static_cast<std::size_t>(shard_count);
    // Shards are numbered from 1, and both numbers must be at least 1: a count of 0 would keep the
    // loop from advancing. Shard 2 of 3 over 10 tests takes indices 1, 4 and 7. Together the
    // shards cover each index once, and a shard that starts past the end is empty.
    for (std::size_t i = static_cast<std::size_t>(shard_index - 1); i < total; i += step) {
        indices.push_back(i);
    }
    return indices;
}

std::string csv_header(const std::vector<std::string>& tag_keys, bool with_conversion) {
    // The library's function needs its full name here because this function's own name hides it.
    std::string header = nsm::csv_header(BATCH_CSV_COLUMNS);
    header.pop_back();  // the line end, after the conversion and tag columns
    if (with_conversion) header += conversion_csv_header();
    return header + csv_tag_columns(tag_keys) + "\n";
}

BatchRow measure_row(const BatchTest& t, bool json) {
    const Analysis a =
        analyze_test(t.speech_path, t.input_path, t.output_path, t.options, t.conversion);
    // A picture that cannot be written fails the test: its page would lack it.
    std::string picture_error;
    if (!t.picture_path.empty()) {
        const std::string svg = svg_picture(a);
        // An empty picture means there is nothing to draw; it is not written and does not count as
        // an error.
        if (!svg.empty() && !write_picture(t.picture_path, svg)) {
            picture_error = "cannot write the picture " + t.picture_path;
        }
    }
    BatchRow row;
    row.ok = a.outcome.ok() && picture_error.empty();
    if (json) {
        JsonObject line;
        // The fixed fields come first, then the conversion if one was asked for, then the tags as
        // a nested JSON value.
        for (const Key key : BATCH_JSON_FIELDS) line.add(key, field_value(t, a, key, picture_error));
        if (t.conversion.convert) line.add(Key::conversion, conversion_json(a));
        line.add_json(key_name(Key::tags), json_tags(t.tags));
        row.text = line.text() + "\n";
        return row;
    }
    for (const Key key : BATCH_CSV_COLUMNS) {
        if (!row.text.empty()) row.text += ',';
        row.text += csv_value(field_value(t, a, key, picture_error));
    }
    // Conversion columns before tag columns, as in csv_header; changing one place alone would
    // shift the values under wrong headings.
    if (t.conversion.convert) row.text += conversion_csv_fields(a);
    row.text += csv_tag_columns(t.tag_fields);
    row.text += "\n";
    return row;
}

std::size_t run_batch(const std::vector<BatchTest>& tests, int jobs, bool json,
                      const std::function<void(const std::string&)>& emit,
                      const std::function<void(const BatchProgress&)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<BatchRow> rows(tests.size());
    // One mark per test, set under the mutex once its row is stored.
    std::vector<char> ready(tests.size(), 0);
    std::mutex mutex;
    std::condition_variable done_cv;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;

    const auto work = [&] {
        // The atomic increment gives each index to one thread only. A thread ends when it draws an
        // index past the last test, so the counter may end above the number of tests.
        for (std::size_t i = next++; i < tests.size(); i = next++) {
            BatchRow row = measure_row(tests[i], json);
            // The lock is taken only after the measurement, so tests run side by side and wait for
            // each other just to store a row. Waking one waiter is enough, as only the calling
            // thread waits.
            std::lock_guard<std::mutex> lock(mutex);
            rows[i] = std::move(row);
            ready[i] = 1;
            ++done;
            done_cv.notify_one();
        }
    };
    // A job count below 1 still gives one thread, and there are no more threads than tests.
    // Without tests no thread starts and the loop below is skipped.
    const std::size_t thread_count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, jobs)), tests.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(work);

    const auto report = [&](std::size_t finished) {
        if (!progress) return;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        progress(BatchProgress{finished, tests.size(), elapsed.count()});
    };
    std::size_t failed = 0;
    std::size_t emitted = 0;
    report(0);
    while (emitted < tests.size()) {
        std::vector<std::string> out;
        std::size_t finished = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits for the next row in list order, not for just any row. The time limit lets
            // progress be reported while one slow test holds back the output.
            done_cv.wait_for(lock, PROGRESS_INTERVAL, [&] { return ready[emitted] != 0; });
            // Takes the unbroken run of finished rows: with rows 0 and 2 ready, only row 0 goes
            // out, and row 2 waits until row 1 is done.
            while (emitted < tests.size() && ready[emitted] != 0) {
                if (!rows[emitted].ok) ++failed;
                out.push_back(std::move(rows[emitted].text));
                ++emitted;
            }
            // Counts finished tests, including those still held back, so it can be larger than the
            // number of rows emitted.
            finished = done;
        }
        // Both callbacks run on the calling thread and outside the lock, so they need no locking
        // against each other and a slow one does not stop the workers from storing rows.
        for (const std::string& text : out) emit(text);
        report(finished);
    }
    // All rows are out by now, so the threads have no measurement left; they still have to be
    // joined before the locals they refer to go away.
    for (std::thread& t : threads) t.join();
    return failed;
}

std::string progress_text(const BatchProgress& p) {
    std::string text = std::to_string(p.done) + "/" + std::to_string(p.total) + " tests, " +
                       clock_text(p.elapsed_seconds) + " elapsed";
    // No estimate before the first test is done, which would divide by zero, nor after the last.
    // With 3 of 12 tests done in 30 seconds, 10 seconds a test times 9 gives "about 1:30 left".
    if (p.done > 0 && p.done < p.total) {
        const double left =
            p.elapsed_seconds / static_cast<double>(p.done) * static_cast<double>(p.total - p.done);
        text += ", about " + clock_text(left) + " left";
    }
    return text;
}

}  // namespace nsm::analyze
