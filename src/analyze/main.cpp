// ns_analyze: shows how a measurement came out (text report, JSON, SVG) and
// measures whole test sets in parallel, on the same library as ns_measure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "analyze/analysis.h"
#include "analyze/batch.h"
#include "analyze/merge.h"
#include "analyze/options.h"
#include "analyze/report.h"
#include "analyze/result_modes.h"
#include "analyze/svg.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr const char* PROGRAM = "ns_analyze";
// Limits drawing to about ten times a second, however fast the tests finish.
constexpr auto PROGRESS_REDRAW = std::chrono::milliseconds(100);

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

int fail(const std::string& message) {
    // Returns the failure status so that callers can write `return fail(...)`; where the result is
    // dropped, it only prints.
    put(stderr, std::string(PROGRAM) + ": " + message + "\n");
    return EXIT_FAILED;
}

bool write_file(const std::string& name, const std::string& content) {
    std::ofstream file(name, std::ios::binary);
    file << content;
    // Closing flushes the buffer, so an error that shows only then, such as a full disk, is in the
    // stream state before it is tested. A failed open ends up there too.
    file.close();
    return static_cast<bool>(file);
}

int run_single(const nsm::analyze::Options& o) {
    using namespace nsm::analyze;
    const Analysis a =
        analyze_test(o.names[0], o.names[1], o.names[2], o.measurement, o.conversion,
                     nsm::available_threads());
    const std::string report = o.json ? json_report(a) : text_report(a);
    put(stdout, report);
    // Sends the report out before anything goes to stderr, so messages follow it when both streams
    // share a terminal.
    std::fflush(stdout);
    // Without a report to hold them, the warnings go with the error.
    if (!o.json && report.empty()) {
        for (const std::string& w : a.warnings) {
            put(stderr, std::string(PROGRAM) + ": warning: " + w + "\n");
        }
    }
    int status = a.outcome.ok() ? EXIT_OK : EXIT_FAILED;
    if (!o.svg_path.empty()) {
        const std::string svg = svg_picture(a);
        if (svg.empty()) {
            // Only prints: the status stays as the measurement set it. A picture that was made but
            // could not be written does change the status to failed.
            fail("no picture written to " + o.svg_path + ": the run stopped before the levels");
        } else if (!write_file(o.svg_path, svg)) {
            status = fail("cannot write the picture " + o.svg_path);
        }
    }
    if (!a.outcome.ok()) fail(a.error);
    // Overrides a good measurement: a write error fails the run even when the outcome is ok.
    if (!a.write_error.empty()) status = fail(a.write_error);
    return status;
}

int run_batch_mode(const nsm::analyze::Options& o) {
    using namespace nsm::analyze;
    const Manifest manifest = read_manifest(o.manifest, o.measurement);
    if (!manifest.ok) return fail(manifest.error);
    std::vector<BatchTest> tests;
    // Takes this job's share of the manifest: shard 2 of 3 over 7 tests gives the indices 1 and 4,
    // which are tests 2 and 5.
    for (const std::size_t i : shard_indices(manifest.tests.size(), o.shard_index, o.shard_count)) {
        tests.push_back(manifest.tests[i]);
        // The conversion comes from the command line, not from the manifest, so each test gets it
        // here.
        tests.back().conversion = o.conversion;
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the number is unknown; one job is used then.
    const int jobs = o.jobs > 0 ? o.jobs : (cores > 0 ? cores : 1);
    BatchPage page;
    // Done before this function prints anything, so a failure here leaves no half-written batch on
    // stdout.
    if (std::string error; !prepare_batch_page(o, &tests, &page, &error)) return fail(error);
    ShardHead shard;
    if (o.sharded) {
        const FileDigest digest = file_sha256(o.manifest);
        if (!digest.ok) return fail(digest.error);
        const BatchSettings settings{o.measurement, o.conversion.convert,
                                     o.conversion.settings.channel};
        // The head carries the digest of the manifest, the settings and the test count of the
        // whole manifest, not of this shard. It must be printed before the CSV header and the
        // rows, with the matching end line after them.
        shard = make_shard_head(digest.sha256, settings, o.json, o.shard_index, o.shard_count,
                                manifest.tests.size());
        put(stdout, shard_head_line(shard));
    }
    if (!o.json) put(stdout, csv_header(manifest.tag_keys, o.conversion.convert));
    if (page.active && !o.json) page.rows = csv_header(manifest.tag_keys, o.conversion.convert);

    const bool show_progress = isatty(STDERR_FILENO) == 1;
    auto last_drawn = std::chrono::steady_clock::time_point{};
    const auto progress = [&](const BatchProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        const bool last = p.done == p.total;
        // The last update is always drawn, so the line ends at the full count even when it comes
        // right after another.
        if (!last && now - last_drawn < PROGRESS_REDRAW) return;
        last_drawn = now;
        std::string line = "\r";
        // The escape sequence erases to the end of the line, so a shorter text leaves nothing of a
        // longer one behind.
        line.append(PROGRAM).append(": ").append(progress_text(p)).append("\033[K");
        if (last) line.append("\n");
        put(stderr, line);
        std::fflush(stderr);
    };
    // On one terminal for both, a row would land on the progress line: clear it first.
    const bool clear_first = show_progress && isatty(STDOUT_FILENO) == 1;
    const auto emit = [&](const std::string& row) {
        if (clear_first) put(stderr, "\r\033[K");
        put(stdout, row);
        // Flushing after every row lets a reader of a pipe see results as they finish, and puts
        // the row out before the next progress line.
        std::fflush(stdout);
        if (page.active) page.rows += row;
    };
    const std::size_t failed =
        run_batch(tests, jobs, o.json, emit,
                  show_progress ? std::function<void(const BatchProgress&)>(progress) : nullptr);
    if (o.sharded) put(stdout, shard_end_line(shard, failed));
    // Runs after the rows are out: a page that cannot be finished fails the job even if every test
    // passed.
    if (std::string error; !finish_batch_page(o, manifest, tests, page, &error)) return fail(error);
    return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

// Nothing is printed unless every shard output checks out.
int run_merge_mode(const nsm::analyze::Options& o) {
    using namespace nsm::analyze;
    std::vector<ShardOutput> outputs;
    for (const std::string& name : o.names) {
        ReadShard read = read_shard_output(name);
        // Returning inside the loop is enough to print nothing, since the merged text goes out
        // only after the last shard is read and the merge has succeeded.
        if (!read.ok) return fail(read.error);
        outputs.push_back(std::move(read.output));
    }
    const Merged merged = merge_shards(outputs);
    if (!merged.ok) return fail(merged.error);
    put(stdout, merged.text);
    // Output is buffered, so a write error may show only at the flush; ferror also catches one
    // from the earlier write. Without this check, cut-off output could end with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return fail("cannot write the merged output");
    }
    return merged.failed == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nsm::analyze;
    const ParsedOptions parsed = parse_options(argc, argv);
    if (!parsed.ok) {
        fail(parsed.error);
        put(stderr, std::string("Try '") + PROGRAM + " --help' for more information.\n");
        return EXIT_FAILED;
    }
    const Options& o = parsed.options;
    switch (o.mode) {
        case Mode::help:
            put(stdout, usage_text(PROGRAM));
            return EXIT_OK;
        case Mode::version:
            put(stdout, version_text());
            return EXIT_OK;
        case Mode::batch:
            return run_batch_mode(o);
        case Mode::merge:
            return run_merge_mode(o);
        case Mode::single:
            return run_single(o);
        case Mode::summary:
            return run_summary_mode(o);
        case Mode::compare:
            return run_compare_mode(o);
    }
    // Each case above returns; this covers a mode value outside them.
    return EXIT_FAILED;
}
