// ns_analyze: shows how a measurement came out (text report, JSON, SVG) and
// measures whole test sets in parallel, on the same library as ns_measure.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "report/analysis.h"
#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/interrupts.h"
#include "report/delays.h"
#include "results/merge.h"
#include "apps/ns_analyze/options.h"
#include "report/picture_file.h"
#include "report/report.h"
#include "results/requirements.h"
#include "apps/ns_analyze/result_modes.h"
#include "report/svg.h"
#include "report/text_format.h"
#include "output/output.h"
#include "apps/ns_analyze/suppress/suppress.h"
#include "testset/testset.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr const char* PROGRAM = "ns_analyze";
constexpr auto PROGRESS_REDRAW = std::chrono::milliseconds(100);

// Standard error; nowhere to report its own failures, so they are ignored.
void put_error(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Messages quote file names: no control character of theirs reaches the terminal.
int fail(const std::string& message) {
    put_error(std::string(PROGRAM) + ": " + nsm::analyze::terminal_text(message) + "\n");
    return EXIT_FAILED;
}

void warn(const std::string& message) {
    put_error(std::string(PROGRAM) + ": warning: " + nsm::analyze::terminal_text(message) + "\n");
}

nsm::analyze::DelayRequest delay_request(const nsm::analyze::Options& o) {
    nsm::analyze::DelayRequest request;
    request.automatic = nsm::AutoDelays{o.auto_delays, o.auto_delays};
    request.max_delay = o.max_delay;
    request.check = o.delay_check;
    return request;
}

// Standard output, every write checked: the first failure is kept, and
// nothing more is written after it.
struct Output {
    int error = 0;
    bool put(const std::string& text) {
        if (error == 0) error = nsm::write_text(stdout, text);
        return error == 0;
    }
    bool flush() {
        errno = 0;
        if (error == 0 && std::fflush(stdout) != 0) error = errno != 0 ? errno : EIO;
        return error == 0;
    }
    // Flushes and closes standard output; the run's status, made a failure
    // with one line on standard error when the output was lost.
    int finish(int status) {
        const int finish_error = nsm::finish_output(stdout);
        if (error == 0) error = finish_error;
        if (error == 0) return status;
        return fail("cannot write to standard output: " + nsm::plain_reason(error));
    }
};

int run_single(const nsm::analyze::Options& o, Output* out) {
    using namespace nsm::analyze;
    const Analysis a =
        analyze_test(o.names[0], o.names[1], o.names[2], o.measurement, o.conversion,
                     nsm::available_threads(), delay_request(o));
    const std::string report = o.json ? json_report(a) : text_report(a);
    out->put(report);
    out->flush();
    // Without a report to hold them, the warnings go with the error.
    if (!o.json && report.empty()) {
        for (const std::string& w : a.warnings) warn(w);
    }
    int status = a.outcome.ok() ? EXIT_OK : EXIT_FAILED;
    if (!o.svg_path.empty()) {
        const std::string svg = svg_picture(a);
        if (svg.empty()) {
            fail("no picture written to " + o.svg_path + ": the run stopped before the levels");
        } else {
            const std::string problem = write_file_atomically(o.svg_path, svg);
            if (!problem.empty()) status = fail("cannot write the picture " + o.svg_path + ": " + problem);
        }
    }
    if (!a.outcome.ok()) fail(a.error);
    if (!a.write_error.empty()) status = fail(a.write_error);
    return out->finish(status);
}

int run_find_delays(const nsm::analyze::Options& o, Output* out) {
    const nsm::analyze::FindDelaysResult r =
        nsm::analyze::find_delays(o.names[0], o.names[1], o.names[2], o.max_delay, o.json,
                                  o.conversion);
    out->put(r.out);
    out->flush();
    if (!r.error.empty()) fail(r.error);
    return out->finish(r.status);
}

// --make-tests: every problem of the description on a line of its own,
// the warnings after the set is made.
int run_make_tests(const nsm::analyze::Options& o, Output* out) {
    using namespace nsm::testset;
    const PlanRead read = read_plan(o.test_set_plan);
    for (const std::string& e : read.errors) fail(e);
    if (!read.ok) return out->finish(EXIT_FAILED);
    const Made made = make_test_set(read.plan, o.names[0], MakeOptions{o.force, nsm::analyze::version_number()});
    for (const std::string& e : made.errors) fail(e);
    if (!made.ok) return out->finish(EXIT_FAILED);
    for (const std::string& w : made.warnings) warn(w);
    return out->finish(EXIT_OK);
}

// The record of a suppressor run beside its outputs; a shard writes its own.
std::string run_record_name(const nsm::analyze::Options& o) {
    std::string name = o.outputs_folder + "/";
    if (o.sharded) {
        return name + "run.shard-" + std::to_string(o.shard_index) + "-of-" +
               std::to_string(o.shard_count) + ".json";
    }
    return name + nsm::suppress::RUN_RECORD_FILE;
}

// Each test as the command line sets it: --auto-delays (`auto_delays`) and
// --max-delay for every test beside a line's own "auto", the delay check,
// the conversion and the hashes.
void apply_command_line(const nsm::analyze::Options& o, bool auto_delays,
                        nsm::analyze::BatchTest* t) {
    nsm::analyze::DelayRequest all = delay_request(o);
    all.automatic = nsm::AutoDelays{auto_delays, auto_delays};
    t->delays.max_delay = all.max_delay;
    t->delays.check = all.check;
    t->delays.automatic.input = t->delays.automatic.input || all.automatic.input;
    t->delays.automatic.output = t->delays.automatic.output || all.automatic.output;
    t->conversion = o.conversion;
    t->hash = o.hash;
}

// The folders this run writes temporaries into: cleaned of those of killed
// runs at the start, and of this run's own should it be interrupted.
std::vector<std::string> temporary_folders(const nsm::analyze::Options& o) {
    const auto folder_of = [](const std::string& path) {
        return std::filesystem::path(path).parent_path().string();
    };
    std::vector<std::string> folders;
    if (!o.html_path.empty()) {
        folders.push_back(folder_of(o.html_path));
        if (o.mode == nsm::analyze::Mode::batch) {
            folders.push_back(nsm::analyze::pictures_folder(o.html_path));
        }
    }
    if (!o.svg_path.empty()) folders.push_back(folder_of(o.svg_path));
    if (!o.conversion.write_folder.empty()) folders.push_back(o.conversion.write_folder);
    if (!o.plots_folder.empty()) folders.push_back(o.plots_folder);
    return folders;
}

int run_batch_mode(const nsm::analyze::Options& o, Output* out) {
    using namespace nsm::analyze;
    nsm::suppress::ParsedSuppressor suppressor;
    if (!o.suppressor.empty()) {
        suppressor = nsm::suppress::parse_suppressor(o.suppressor);
        if (!suppressor.ok) return out->finish(fail("--suppressor: " + suppressor.error));
    }
    // Without a page, requirements, plots or a suppressor nothing reads the
    // tests or the rows back: a manifest that reads the same twice is
    // checked whole first, then read again test by test as the batch takes
    // them, so that the batch's memory does not grow with it.
    const bool keep_tests = !o.html_path.empty() || !o.requirements_path.empty() ||
                            !o.plots_folder.empty() || !o.suppressor.empty() ||
                            !can_read_again(o.manifest);
    Manifest manifest =
        keep_tests ? read_manifest(o.manifest, o.measurement, /*with_digest=*/o.sharded)
                   : check_manifest(o.manifest, o.measurement, /*with_digest=*/o.sharded);
    if (!manifest.ok) return out->finish(fail(manifest.error));
    // A suppressor's latency is unknown: its outputs are measured with the
    // estimated delays.
    const bool auto_delays = o.auto_delays || !o.suppressor.empty();
    // Only the shard's tests are kept (the whole manifest is not copied).
    const std::size_t manifest_tests = manifest.test_count;
    std::vector<BatchTest> tests;
    if (o.shard_count == 1) {
        tests = std::move(manifest.tests);
    } else {
        for (const std::size_t i : shard_indices(manifest.tests.size(), o.shard_index, o.shard_count)) {
            tests.push_back(std::move(manifest.tests[i]));
        }
    }
    manifest.tests = std::vector<BatchTest>{};
    for (BatchTest& t : tests) apply_command_line(o, auto_delays, &t);
    const std::size_t shard_tests =
        keep_tests ? tests.size() : shard_indices(manifest_tests, o.shard_index, o.shard_count).size();
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int jobs = o.jobs > 0 ? o.jobs : (cores > 0 ? cores : 1);
    Profile profile;
    if (std::string error; !prepare_batch_requirements(o, manifest, &profile, &error)) {
        return out->finish(fail(error));
    }
    const std::string run_start = nsm::suppress::utc_now();
    if (!o.suppressor.empty()) {
        if (const std::string e = nsm::suppress::make_run_folder(o.outputs_folder); !e.empty()) {
            return out->finish(fail(e));
        }
        nsm::suppress::RunLimits limits;
        limits.timeout_seconds = o.suppressor_timeout;
        (void)nsm::suppress::suppress_batch(suppressor.suppressor, o.outputs_folder, &tests, jobs,
                                            limits);
        // The suppressor run takes the interrupts itself (it ends its process
        // groups); the measuring after it cleans up as any other run.
        clean_up_on_interrupt(temporary_folders(o));
    }
    BatchPage page;
    if (std::string error; !prepare_batch_page(o, &tests, &page, &error)) {
        return out->finish(fail(error));
    }
    // The page and the requirements read the rows back.
    const bool keep_rows = page.active || !o.requirements_path.empty() || !o.plots_folder.empty();
    ShardHead shard;
    if (o.sharded) {
        BatchSettings settings;
        settings.measurement = o.measurement;
        settings.convert = o.conversion.convert;
        settings.channel = o.conversion.settings.channel;
        settings.g711 = o.conversion.settings.g711;
        settings.auto_delays = auto_delays;
        settings.max_delay = o.max_delay;
        settings.delay_check = o.delay_check;
        settings.suppressor = o.suppressor;
        shard = make_shard_head(manifest.sha256, settings, o.json, o.shard_index, o.shard_count,
                                manifest_tests);
        if (!(out->put(shard_head_line(shard)) && out->flush())) return out->finish(EXIT_FAILED);
    }
    const std::string header = csv_header(manifest.tag_keys, o.conversion.convert, o.hash);
    if (!o.json && !(out->put(header) && out->flush())) return out->finish(EXIT_FAILED);
    if (keep_rows && !o.json) page.rows = header;

    const bool show_progress = isatty(STDERR_FILENO) == 1;
    auto last_drawn = std::chrono::steady_clock::time_point{};
    const auto progress = [&](const BatchProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        const bool last = p.done == p.total;
        if (!last && now - last_drawn < PROGRESS_REDRAW) return;
        last_drawn = now;
        std::string line = "\r";
        line.append(PROGRAM).append(": ").append(progress_text(p)).append("\033[K");
        if (last) line.append("\n");
        put_error(line);
        std::fflush(stderr);
    };
    // On one terminal for both, a row would land on the progress line: clear it first.
    const bool clear_first = show_progress && isatty(STDOUT_FILENO) == 1;
    const auto emit = [&](const std::string& row) {
        if (clear_first) put_error("\r\033[K");
        if (keep_rows) page.rows += row;
        return out->put(row) && out->flush();
    };
    const auto shown = show_progress ? std::function<void(const BatchProgress&)>(progress) : nullptr;
    std::size_t failed = 0;
    if (keep_tests) {
        failed = run_batch(tests, jobs, o.json, emit, shown, warn);
    } else {
        // The shard's tests, K, K+N, ... of the manifest, read as they are taken.
        ManifestStream stream(o.manifest, o.measurement, manifest.tag_keys);
        std::size_t read = 0;
        const auto take = [&](BatchTest* t) {
            while (stream.next(t)) {
                const bool ours = read++ % static_cast<std::size_t>(o.shard_count) ==
                                  static_cast<std::size_t>(o.shard_index - 1);
                if (!ours) continue;
                apply_command_line(o, auto_delays, t);
                return true;
            }
            t->error = stream.error().empty() ? "the manifest " + o.manifest +
                                                    " changed while the batch ran (it ends early)"
                                              : stream.error();
            return false;
        };
        failed = run_batch(shard_tests, take, jobs, o.json, emit, shown, warn);
        if (out->error != 0) return out->finish(EXIT_FAILED);
        BatchTest extra;
        if (stream.error().empty() && read == manifest_tests && stream.next(&extra)) {
            return out->finish(fail("the manifest " + o.manifest +
                                    " changed while the batch ran (it holds more tests)"));
        }
    }
    if (out->error != 0) return out->finish(EXIT_FAILED);
    // The last line shows that the batch ran to its end.
    out->put(o.sharded ? shard_end_line(shard, failed) : batch_end_line({shard_tests, failed}, o.json));
    if (!o.suppressor.empty()) {
        const std::string shard_text =
            o.sharded ? std::to_string(o.shard_index) + "/" + std::to_string(o.shard_count) : "";
        const std::string record =
            nsm::suppress::run_record(o.suppressor, version_number(), run_start,
                                      nsm::suppress::utc_now(), shard_tests, failed, shard_text);
        const std::string name = run_record_name(o);
        if (const std::string problem = write_file_atomically(name, record); !problem.empty()) {
            return out->finish(fail("cannot write " + name + ": " + problem));
        }
    }
    if (std::string error; !finish_batch_page(o, manifest, tests, page, profile, &error)) {
        return out->finish(fail(error));
    }
    const bool met = judge_batch(o, manifest, tests, page.rows, profile);
    return out->finish(failed == 0 && met ? EXIT_OK : EXIT_FAILED);
}

// Nothing is printed unless every shard output checks out.
int run_merge_mode(const nsm::analyze::Options& o, Output* out) {
    using namespace nsm::analyze;
    std::vector<ShardOutput> outputs;
    for (const std::string& name : o.names) {
        ReadShard read = read_shard_output(name);
        if (!read.ok) return out->finish(fail(read.error));
        outputs.push_back(std::move(read.output));
    }
    const Merged merged = merge_shards(outputs);
    if (!merged.ok) return out->finish(fail(merged.error));
    out->put(merged.text);
    return out->finish(merged.failed == 0 ? EXIT_OK : EXIT_FAILED);
}

int run(int argc, char** argv, Output* out) {
    using namespace nsm::analyze;
    const ParsedOptions parsed = parse_options(argc, argv);
    if (!parsed.ok) {
        fail(parsed.error);
        put_error(std::string("Try '") + PROGRAM + " --help' for more information.\n");
        return out->finish(EXIT_FAILED);
    }
    const Options& o = parsed.options;
    const std::vector<std::string> folders = temporary_folders(o);
    remove_stale_temporaries(folders);
    if (o.suppressor.empty()) clean_up_on_interrupt(folders);
    const auto print = [out](const std::string& text) { out->put(text) && out->flush(); };
    switch (o.mode) {
        case Mode::help:
            out->put(usage_text(PROGRAM));
            return out->finish(EXIT_OK);
        case Mode::version:
            out->put(version_text());
            return out->finish(EXIT_OK);
        case Mode::batch:
            return run_batch_mode(o, out);
        case Mode::find_delays:
            return run_find_delays(o, out);
        case Mode::single:
            return run_single(o, out);
        case Mode::summary:
            return out->finish(run_summary_mode(o, print, warn));
        case Mode::compare:
            return out->finish(run_compare_mode(o, print, warn));
        case Mode::merge:
            return run_merge_mode(o, out);
        case Mode::make_tests:
            return run_make_tests(o, out);
    }
    return out->finish(EXIT_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
    nsm::prepare_output();
    Output out;
    try {
        if (nsm::reserve_memory_for_errors()) return run(argc, argv, &out);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Fixed text: building a string may be what failed.
    std::fputs("ns_analyze: out of memory\n", stderr);
    return EXIT_FAILED;
}
