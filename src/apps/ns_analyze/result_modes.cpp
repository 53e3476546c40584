/*
 * Turns stored measurement rows into a printed summary or comparison, optional SVG plots and an
 * HTML page, and an exit status that can also fail on a gate or on requirements. Both run
 * functions take one path: load the profile, read the results, judge them, prepare the extras,
 * print, then write the files. A problem with the profile, the results or the plots' condition
 * therefore ends the run before the report is printed. A batch uses the same helpers in pieces:
 * the two prepare functions fill the profile and the page, then judge_batch and finish_batch_page
 * use them on the rows read back.
 */
#include "apps/ns_analyze/result_modes.h"

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "report/picture_file.h"
#include "results/compare.h"
#include "results/condition_plot.h"
#include "results/html_report.h"
#include "results/requirements.h"
#include "results/results.h"
#include "results/summary.h"
#include "report/text_format.h"

namespace nsm::analyze {
namespace {

constexpr int EXIT_OK = 0;
// Shared by runs that could not finish and runs whose gate or requirements failed; only the
// message tells them apart.
constexpr int EXIT_FAILED = 1;
constexpr const char* PROGRAM = "ns_analyze";
constexpr const char* PAGE_SUFFIX = ".html";
constexpr const char* PICTURES_SUFFIX = "_pictures";
// With 13 differing tests, ten get a warning of their own and one last line counts the other 3.
constexpr std::size_t MAX_LISTED_WARNINGS = 10;

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Messages quote file names: no control character of theirs reaches the terminal.
int fail(const std::string& message) {
    put(stderr, std::string(PROGRAM) + ": " + terminal_text(message) + "\n");
    // Returned so that a caller can report and leave in one statement.
    return EXIT_FAILED;
}

// An explicit --jobs wins over the core count. hardware_concurrency() may return 0 when the count
// is unknown, and then one thread is used.
int threads_for(const Options& o) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return o.jobs > 0 ? o.jobs : (cores > 0 ? cores : 1);
}

// The whole page or nothing: written beside its name, then renamed over it.
bool write_page(const std::string& name, const std::string& content, std::string* error) {
    // An empty string means success; anything else is the reason, which goes into the error.
    const std::string problem = write_file_atomically(name, content);
    if (problem.empty()) return true;
    *error = "cannot write the page " + name + ": " + problem;
    return false;
}

// Only the last path component is shown: "summary" and "runs/a.csv" give "ns_analyze summary:
// a.csv".
std::string page_title(const std::string& what, const std::string& name) {
    return "ns_analyze " + what + ": " + std::filesystem::path(name).filename().string();
}

// A JSON object's text ("{...}\n") with one more member at its end.
std::string with_member(const std::string& object, const std::string& name,
                        const std::string& json) {
    std::string text = object;
    // Strips trailing newlines and exactly one closing brace, so a nested object at the end keeps
    // its own: {"a":{"b":1}} becomes {"a":{"b":1} before the new member is added.
    while (!text.empty() && (text.back() == '\n' || text.back() == '}')) {
        const bool brace = text.back() == '}';
        text.pop_back();
        if (brace) break;
    }
    // The comma is unconditional, so the object must already have a member. The name is quoted
    // here, but the value goes in as it is and must be valid JSON.
    return text + "," + json_string(name) + ":" + json + "}\n";
}

// The profile of --requirements, read before any results; the problem in `error`.
bool load_profile(const Options& o, Profile* profile, std::string* error) {
    // Without --requirements the profile stays as the caller made it; later steps look at the
    // path, not at the profile, to know whether to judge.
    if (o.requirements_path.empty()) return true;
    ProfileRead read = read_profile(o.requirements_path);
    if (!read.ok) {
        *error = read.error;
        return false;
    }
    *profile = std::move(read.profile);
    return true;
}

// The judgement of `results` in the output's form; false when a requirement is not met.
struct Judgement {
    bool active = false;
    // True from the start, so that a run without requirements does not fail for lack of them.
    bool pass = true;
    std::string problem;  // the profile cannot judge these results
    std::string text, csv, json;
    std::vector<Verdict> verdicts;
};
// Has three outcomes: inactive without --requirements, a problem with pass false and no verdicts,
// or verdicts with all three output forms filled. Callers that report a failure must look at the
// problem before pass, or an unusable profile would read as unmet requirements.
Judgement judge_results(const Options& o, const Profile& profile, const Results& results) {
    Judgement j;
    if (o.requirements_path.empty()) return j;
    j.active = true;
    j.problem = profile_problem(profile, results);
    if (!j.problem.empty()) {
        j.pass = false;
        return j;
    }
    const std::vector<Verdict> verdicts = judge(profile, results, all_rows(results));
    j.verdicts = verdicts;
    j.pass = all_pass(verdicts);
    j.text = requirements_text(profile, results, verdicts);
    j.csv = requirements_csv(results, verdicts);
    j.json = requirements_json(profile, results, verdicts);
    return j;
}

// The page's plots over a condition and its requirement grid, and the files
// of --plots. Kept together: the page points at the grid.
struct Extras {
    PageExtras page;
    ConditionPlots plots;
    RequirementGrid grid;
};

// The option itself stays empty when nothing was chosen, because make_extras treats a missing
// default tag more gently than a missing chosen one. Use these two wherever a tag name is needed.
std::string over_tag(const Options& o) { return o.over_tag.empty() ? DEFAULT_OVER_TAG : o.over_tag; }
std::string by_tag(const Options& o) { return o.by_tag.empty() ? DEFAULT_BY_TAG : o.by_tag; }

// False with the problem when plots were asked for and cannot be drawn.
bool make_extras(const Options& o, const std::vector<const Results*>& sides,
                 const Profile& profile, const Results& judged, const Judgement& judgement,
                 Extras* e, std::string* error) {
    // Neither a page nor plots are wanted, so the extras stay empty and the drawing work is saved.
    if (o.html_path.empty() && o.plots_folder.empty()) return true;
    // The folder first, so that nothing is printed for a run that cannot finish.
    if (!o.plots_folder.empty()) {
        std::error_code made;
        std::filesystem::create_directories(o.plots_folder, made);
        // A folder that already exists is no error. The second test catches a name that is there
        // but is not a folder.
        if (made || !std::filesystem::is_directory(o.plots_folder)) {
            *error = "cannot make the plots' folder " + o.plots_folder + ": " +
                     (made ? plain_reason(made.value()) : "not a folder");
            return false;
        }
    }
    e->plots = condition_plots(sides, over_tag(o), by_tag(o), threads_for(o));
    if (!e->plots.ok) {
        // The default condition may simply not be there; a chosen one must.
        if (!o.over_tag.empty() || !o.plots_folder.empty()) {
            *error = e->plots.error;
            return false;
        }
        // Reached only for a page without --over and without --plots: the page carries the reason
        // and the run goes on.
        e->page.plots_note = e->plots.error + " (choose a numeric tag with --over)";
    }
    for (const ConditionPlot& p : e->plots.plots) e->page.condition_plots.push_back(condition_plot_svg(p));
    if (judgement.active) {
        e->page.judged = true;
        e->page.requirements_title =
            "Requirements" + (profile.name.empty() ? "" : " \"" + profile.name + "\"") +
            " from " + profile.file + ", judged on " + judged.name;
        e->page.verdicts = judgement.verdicts;
        // Uses the same two tags as the plots, so that the grid and the curves are laid over the
        // same condition.
        e->grid = requirement_grid(profile, judged, over_tag(o), by_tag(o));
    }
    return true;
}

// Each plot as FOLDER/FIGURE_over_TAG.svg, whole or not at all.
bool write_plots(const Options& o, const Extras& e, std::string* error) {
    if (o.plots_folder.empty()) return true;
    // Stops at the first file that cannot be written; plots written before it stay in the folder.
    for (const ConditionPlot& p : e.plots.plots) {
        if (!write_page(o.plots_folder + "/" + condition_plot_file(p), condition_plot_svg(p), error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string pictures_folder(const std::string& html_path) {
    std::string stem = html_path;
    const std::size_t suffix = std::string(PAGE_SUFFIX).size();
    // "out/run.html" gives "out/run_pictures", while "run.htm" keeps its ending and gives
    // "run.htm_pictures". The comparison is case-sensitive, and a bare ".html" is left alone so
    // that the stem is not empty.
    if (stem.size() > suffix && stem.compare(stem.size() - suffix, suffix, PAGE_SUFFIX) == 0) {
        stem.resize(stem.size() - suffix);
    }
    return stem + PICTURES_SUFFIX;
}

int run_summary_mode(const Options& o, const Printer& print, const Printer& warn) {
    Profile profile;
    if (std::string error; !load_profile(o, &profile, &error)) return fail(error);
    const Results results = read_results(o.names[0]);
    if (!results.ok) return fail(results.error);
    // Results without their proper end are still summarized; the reader is only warned.
    if (!results.ended) warn(unended_warning(results));
    const Judgement judged = judge_results(o, profile, results);
    if (!judged.problem.empty()) return fail(judged.problem);
    Extras extras;
    if (std::string error; !make_extras(o, {&results}, profile, results, judged, &extras, &error)) {
        return fail(error);
    }
    // A pointer into this same object: extras must outlive the page call, and a copy made after
    // this line would still point at the grid here.
    extras.page.grid = &extras.grid;
    const Summary summary = summarize(results, threads_for(o));
    if (!judged.active) {
        print(o.json  ? summary_json(summary)
              : o.csv ? summary_csv(summary)
                      : summary_text(summary));
    } else {
        // CSV holds one table: the verdicts; text and JSON keep the summary too.
        print(o.json  ? with_member(summary_json(summary), "requirements", judged.json)
              : o.csv ? judged.csv
                      : summary_text(summary) + "\n" + judged.text);
    }
    if (std::string error; !write_plots(o, extras, &error)) return fail(error);
    if (!o.html_path.empty()) {
        std::string error;
        if (!write_page(o.html_path,
                        summary_page(summary, results, {}, page_title("summary", o.names[0]),
                                     extras.page),
                        &error)) {
            return fail(error);
        }
    }
    // Tested last, so that a run failing its requirements still leaves its report, plots and page
    // to look into.
    if (!judged.pass) return fail("requirements not met: see " + o.requirements_path);
    return EXIT_OK;
}

// The first name is the baseline and the second the candidate; swapping them would turn the
// comparison and the gate around.
int run_compare_mode(const Options& o, const Printer& print, const Printer& warn) {
    Profile profile;
    if (std::string error; !load_profile(o, &profile, &error)) return fail(error);
    const Results baseline = read_results(o.names[0]);
    if (!baseline.ok) return fail(baseline.error);
    const Results candidate = read_results(o.names[1]);
    if (!candidate.ok) return fail(candidate.error);
    for (const Results* r : {&baseline, &candidate}) {
        if (!r->ended) warn(unended_warning(*r));
    }
    // Requirements are judged on the candidate alone; the baseline serves the comparison and the
    // plots.
    const Judgement judged = judge_results(o, profile, candidate);
    if (!judged.problem.empty()) return fail(judged.problem);
    Extras extras;
    if (std::string error; !make_extras(o, {&baseline, &candidate}, profile, candidate, judged,
                                        &extras, &error)) {
        return fail(error);
    }
    extras.page.grid = &extras.grid;
    const Comparison c = compare(baseline, candidate, o.tolerance_db, threads_for(o));
    // Worked out before printing because the JSON carries the reasons. The JSON is also told
    // whether a gate was set, since an empty list of reasons can mean either no gate or a gate
    // that was met.
    const std::vector<std::string> reasons = gate_failures(c, o.gate);
    if (!judged.active) {
        print(o.json  ? comparison_json(c, !o.gate.empty(), reasons)
              : o.csv ? comparison_csv(c)
                      : comparison_text(c));
    } else {
        print(o.json ? with_member(comparison_json(c, !o.gate.empty(), reasons), "requirements",
                                   judged.json)
              : o.csv ? judged.csv
                      : comparison_text(c) + "\n" + judged.text);
    }
    // Both sides hashed their recordings: a pair of other files is no comparison.
    for (std::size_t k = 0; k < c.different_recordings.size() && k < MAX_LISTED_WARNINGS; ++k) {
        // Two steps of indexing: different_recordings holds positions in pairs, and each pair
        // holds one row position per side.
        const TestPair& p = c.pairs[c.different_recordings[k]];
        const ResultRow& rb = baseline.rows[p.baseline];
        const ResultRow& rc = candidate.rows[p.candidate];
        // The speech is named only when both sides have its hash and the hashes differ; otherwise
        // the difference is put down to the input. If both recordings differ, the warning names
        // the speech.
        const bool speech = rb.sha256[0] != rc.sha256[0] && !rb.sha256[0].empty() && !rc.sha256[0].empty();
        warn("speech " + rb.speech + ", input " + rb.input + ": the " +
             (speech ? "speech" : "input") + " differs between " + baseline.name + " and " +
             candidate.name + " (another SHA-256): the two sides did not measure the same test");
    }
    if (c.different_recordings.size() > MAX_LISTED_WARNINGS) {
        warn("and " + counted(c.different_recordings.size() - MAX_LISTED_WARNINGS, "more test") +
             " whose recordings differ between the sides");
    }
    // The CSV has no room for them: say on standard error which tests had no partner.
    if (o.csv && (!c.only_in_baseline.empty() || !c.only_in_candidate.empty())) {
        warn(counted(c.only_in_baseline.size(), "test") + " only in " + baseline.name + ", " +
             std::to_string(c.only_in_candidate.size()) + " only in " + candidate.name +
             " (see the text or --json)");
    }
    // From here failures are collected instead of returned, so that a plot that cannot be written
    // does not hide the gate's reasons or the unmet requirements. The status only ever moves from
    // OK to failed.
    int status = EXIT_OK;
    if (std::string error; !write_plots(o, extras, &error)) status = fail(error);
    if (!o.html_path.empty() && status == EXIT_OK) {
        std::string error;
        if (!write_page(o.html_path,
                        comparison_page(c, page_title("comparison", o.names[1]), extras.page),
                        &error)) {
            status = fail(error);
        }
    }
    // Each broken limit gets its own message.
    for (const std::string& reason : reasons) status = fail("worse than allowed: " + reason);
    if (!judged.pass) status = fail("requirements not met: see " + o.requirements_path);
    return status;
}

// Must run before the pictures are drawn, since it makes their folder and gives each test its
// path. Without --html both the tests and the page are left untouched.
bool prepare_batch_page(const Options& o, std::vector<BatchTest>* tests, BatchPage* page,
                        std::string* error) {
    if (o.html_path.empty()) return true;
    page->active = true;
    page->folder = pictures_folder(o.html_path);
    std::error_code made;
    std::filesystem::create_directories(page->folder, made);
    if (made || !std::filesystem::is_directory(page->folder)) {
        *error = "cannot make the pictures' folder " + page->folder +
                 (made ? ": " + made.message() : "");
        return false;
    }
    for (BatchTest& t : *tests) {
        t.picture_path = page->folder + "/line" + std::to_string(t.line) + ".svg";
    }
    return true;
}

// Checks tags against the manifest, so it needs no results and can stop a batch before any
// measuring.
bool prepare_batch_requirements(const Options& o, const Manifest& manifest, Profile* profile,
                                std::string* error) {
    if (!load_profile(o, profile, error)) return false;
    const auto has_tag = [&](const std::string& tag) {
        return std::find(manifest.tag_keys.begin(), manifest.tag_keys.end(), tag) !=
               manifest.tag_keys.end();
    };
    // Only a chosen tag is checked; a missing default is left to make_extras, which can put a note
    // on the page instead.
    if (!o.over_tag.empty() && !has_tag(o.over_tag)) {
        *error = "no test of " + o.manifest + " has the tag " + o.over_tag + " to plot over";
        return false;
    }
    for (const Requirement& r : profile->requirements) {
        // A requirement without selectors passes here; otherwise each selector's tag must occur in
        // the manifest.
        for (const Selector& s : r.where) {
            if (std::find(manifest.tag_keys.begin(), manifest.tag_keys.end(), s.tag) ==
                manifest.tag_keys.end()) {
                *error = "requirement " + std::to_string(r.number) + ": no test has the tag " +
                         s.tag + " (in " + o.manifest + ")";
                return false;
            }
        }
    }
    return true;
}

// True when there is nothing to judge or all requirements are met. Failures are reported here, so
// the caller has only the status left to set.
bool judge_batch(const Options& o, const Results& results, const Profile& profile) {
    if (o.requirements_path.empty()) return true;
    if (!results.ok) {
        fail("cannot read back the batch's rows for the requirements: " + results.error);
        return false;
    }
    const Judgement judged = judge_results(o, profile, results);
    if (!judged.problem.empty()) {
        fail(judged.problem);
        return false;
    }
    // Goes to standard error, unlike in the summary and compare modes, where the verdicts are part
    // of the printed report.
    put(stderr, judged.text);
    if (!judged.pass) fail("requirements not met: see " + o.requirements_path);
    return judged.pass;
}

bool finish_batch_page(const Options& o, const std::vector<BatchTest>& tests, const BatchPage& page,
                       const Results& results, const Profile& profile, std::string* error) {
    // The page and the plots are wanted independently: --plots alone still needs the rows judged
    // and drawn below.
    if (!page.active && o.plots_folder.empty()) return true;
    if (!results.ok) {
        *error = "cannot read back the batch's rows for the page: " + results.error;
        return false;
    }
    // Relative to the page, as a URL: a '#' or '?' in the name would end the path.
    const std::string link =
        url_path_segment(std::filesystem::path(page.folder).filename().string());
    std::vector<std::string> pictures;
    for (const BatchTest& t : tests) {
        std::error_code ignored;
        // One entry per test, in order, with an empty string where no picture exists, so that
        // positions keep matching the tests. The error_code overload does not throw; a failed
        // lookup counts as no picture.
        pictures.push_back(std::filesystem::exists(t.picture_path, ignored)
                               ? link + "/line" + std::to_string(t.line) + ".svg"
                               : "");
    }
    // Judged again for the page's verdicts and grid only: unmet requirements do not make this
    // function return false, as judge_batch reports them.
    const Judgement judged = judge_results(o, profile, results);
    Extras extras;
    if (!make_extras(o, {&results}, profile, results, judged, &extras, error) ||
        !write_plots(o, extras, error)) {
        return false;
    }
    extras.page.grid = &extras.grid;
    // With --plots alone the work ends here, before a summary that only the page would use.
    if (!page.active) return true;
    const Summary summary = summarize(results, threads_for(o));
    return write_page(o.html_path,
                      summary_page(summary, results, pictures, page_title("batch", o.manifest),
                                   extras.page),
                      error);
}

}  // namespace nsm::analyze
