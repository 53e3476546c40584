// ns_analyze run as a user runs it: whole outputs and exit statuses, its
// figures against ns_measure's line, batches (shards and their merge are in
// merge_test.cpp), the progress line and the picture in a real renderer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "output_parsers.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"
#include "synth.h"

namespace nsm::analyze {
namespace {

using CommandResult = nsm_test::ProcessResult;
using nsm_test::have_program;
using nsm_test::quote;
using nsm_test::scratch_dir;
using testing::batch_csv;
using testing::parse_csv;
using testing::without_end_line;
using testing::parse_report_line;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::write_text;

// The paths come in as macros and end up in shell commands, so each use goes through quote().
const std::string ANALYZE = NSA_BINARY;
const std::string MEASURE = NSM_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
const std::string GOLDEN = NSA_GOLDEN;
// Row counts and fixed row numbers below build on this value. It must stay above 100, because
// SetUpTestSuite inserts two lines in front of the test named t100_, and EveryRowEqualsNsMeasure
// looks for them at rows 101 and 102.
constexpr int SYNTH_TESTS = 200;
constexpr double SYNTH_SECONDS = 5.0;
// Matches the header line spelled out in EveryRowEqualsNsMeasure. Counted from 0, columns 3 to 6
// hold the four figures, 9 the status, 10 the error, 11 and 12 the delays, 13 and 14 their
// sources, and 15 the warnings.
constexpr std::size_t CSV_COLUMNS = 16;

// Only the program path is quoted. The arguments go to the shell as they stand, so one string can
// hold several options, and callers must quote the paths they put in it.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// Equal as ns_measure's line parsed: the same double, or both not a number.
bool same_figure(double a, double b) {
    // The bytes are compared, with no tolerance, so even 0.0 and -0.0 differ. NaN needs its own
    // test because two NaNs may have different bytes.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Returned by json_field when the key is missing or its value is not a number. It is kept apart
// from NaN, which stands for null, so a missing key cannot pass for a figure that is not a number.
constexpr double ABSENT = -12345.0;

// Searches the text instead of parsing it: the first match of the quoted key followed directly by
// a colon wins. For tnlr_db it looks for "tnlr_db": with the quotes, so a longer key that merely
// ends the same way does not match.
double json_field(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\":";
    const std::size_t at = json.find(name);
    if (at == std::string::npos) return ABSENT;
    const char* value = json.c_str() + at + name.size();
    // null is read as NaN, which same_figure accepts when ns_measure's figure is also not a
    // number.
    if (std::strncmp(value, "null", 4) == 0) return std::nan("");
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    // strtod leaves end at the start when it finds no number, and without this test such a value
    // would read as 0.
    return end == value ? ABSENT : v;
}

// The value of the report line "  NAME   VALUE dB" in the Figures section.
std::string figures_value(const std::string& report, const std::string& name) {
    // The search starts at the section heading, so the same name earlier in the report is not
    // picked up.
    const std::size_t section = report.find("\nFigures\n");
    if (section == std::string::npos) return "";
    // The line break and two spaces tie the name to the start of a report line, and the space
    // after it keeps a longer name with the same beginning from matching.
    const std::size_t at = report.find("\n  " + name + " ", section);
    if (at == std::string::npos) return "";
    // The 3 covers the line break and the two spaces in front of the name. For TNLR the search for
    // the value starts 3 + 4 = 7 characters after the match, then skips the padding.
    const std::size_t start = report.find_first_not_of(' ', at + 3 + name.size());
    const std::size_t end = report.find(" dB\n", start);
    return report.substr(start, end - start);
}

// A synthetic test set of SYNTH_TESTS lines plus failing ones, made once.
class Batch : public ::testing::Test {
protected:
    // Static because SetUpTestSuite runs once, before any Batch object exists. The tests share
    // these files and only read them; what a test writes goes into a scratch directory of its own.
    static std::string dir;
    static std::string manifest;
    static void SetUpTestSuite() {
        dir = scratch_dir("batch");
        ASSERT_TRUE(synth::write_test_set(dir, SYNTH_TESTS, SYNTH_SECONDS));
        // Failing tests in the middle: a missing file, and a test whose
        // noise is too quiet for any pause frame to count.
        synth::Settings quiet = synth::settings_for_seed(999, SYNTH_SECONDS);
        // EveryRowEqualsNsMeasure expects this level to leave 0 usable pause frames, so raising it
        // would change the error text checked there.
        quiet.noise_db = -70.0;
        const synth::Recordings rec = synth::make_recordings(999, quiet);
        ASSERT_TRUE(synth::write_raw(dir + "/quiet_speech.raw", rec.speech));
        ASSERT_TRUE(synth::write_raw(dir + "/quiet_input.raw", rec.input));
        // The comma in the name makes the CSV writer quote the field; row 102 is later checked to
        // give the name back whole.
        ASSERT_TRUE(synth::write_raw(dir + "/quiet,output.raw", rec.output));
        std::string text = read_text(dir + "/manifest.tsv");
        // The first match is the speech file that opens the line, so the insertion falls between
        // two lines. One hundred tests, t000 to t099, come before it. With the CSV header as row 0
        // they fill rows 1 to 100, and the inserted lines become rows 101 and 102.
        const std::size_t middle = text.find("t100_");
        // The first line has three fields and the second has five, so the batch covers a test
        // without delays as well as tests with them.
        text.insert(middle,
                    "missing.raw\tt001_input.raw\tt001_output.raw\n"
                    "quiet_speech.raw\tquiet_input.raw\tquiet,output.raw\t" +
                        std::to_string(quiet.input_delay) + "\t" +
                        std::to_string(quiet.output_delay) + "\n");
        manifest = dir + "/manifest.tsv";
        // The manifest is written back into the same directory because its relative file names are
        // looked up there: the error expected for missing.raw names it under dir.
        write_text(manifest, text);
    }
};
std::string Batch::dir;
std::string Batch::manifest;

TEST(Examples, TextReportWhole) {
    // Running from the parent of the examples directory lets the command use relative names, so
    // the golden text does not depend on where the tree lies. parent_path() drops the last
    // component, so NSM_EXAMPLES must not end in a slash.
    const std::string root = std::filesystem::path(EXAMPLES).parent_path().string();
    const CommandResult r =
        run_shell("cd " + quote(root) + " && " +
                    analyze("examples/speech.raw examples/input.raw examples/output.raw"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, read_text(GOLDEN + "/examples_report.txt"));
}

TEST(Examples, FiguresEqualNsMeasureInTextJsonAndCsv) {
    const std::string files = quote(EXAMPLES + "/speech.raw") + " " +
                              quote(EXAMPLES + "/input.raw") + " " +
                              quote(EXAMPLES + "/output.raw");
    // One setting in the spelling of each program. The analyze side mixes short options, long
    // options with an equals sign and long options with a separate value, so each way of writing
    // them must lead to the same figures.
    struct Settings {
        std::string measure;
        std::string analyze;
    };
    const Settings settings[] = {
        {"", ""},
        {" -cn -60 -sp -30", " --comfort-noise=-60 --pause-threshold -30"},
        {" -di 3 -do 5", " -di 3 --output-delay 5"},
        {" -sp -20", " -sp -20"},
    };
    for (const Settings& s : settings) {
        const CommandResult line = run_shell(quote(MEASURE) + " " + files + s.measure);
        ASSERT_EQ(line.exit_status, 0) << line.output;
        const std::vector<double> expected = parse_report_line(line.output);
        // The figures come in the order TNLR, NPLR, SNRI, DSN, which the keys and names below
        // repeat. Stopping here on a wrong count also keeps expected[k] in range.
        ASSERT_EQ(expected.size(), 4u);

        const CommandResult json = run_shell(analyze("--json " + files + s.analyze));
        ASSERT_EQ(json.exit_status, 0) << json.error;
        const char* keys[] = {"tnlr_db", "nplr_db", "snri_db", "dsn_db"};
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(
                same_figure(json_field(json.output, keys[k]), expected[static_cast<std::size_t>(k)]))
                << keys[k] << s.analyze;
        }
        const CommandResult text = run_shell(analyze(files + s.analyze));
        // Drops the line break that ends ns_measure's line. What is left is compared as text with
        // the four report values joined by a comma and a space, so the printed digits must agree
        // too, not just the parsed numbers.
        const std::string figures = line.output.substr(0, line.output.size() - 1);
        std::string shown;
        for (const char* name : {"TNLR", "NPLR", "SNRI", "DSN"}) {
            shown += (shown.empty() ? "" : ", ") + figures_value(text.output, name);
        }
        EXPECT_EQ(shown, figures);
    }
    const std::string dir = scratch_dir("examples_csv");
    // Three fields and no delays, with full paths, so the directory of the manifest plays no part
    // here.
    write_text(dir + "/m.tsv",
               EXAMPLES + "/speech.raw\t" + EXAMPLES + "/input.raw\t" + EXAMPLES + "/output.raw\n");
    const CommandResult csv = run_shell(analyze("--batch " + quote(dir + "/m.tsv")));
    ASSERT_EQ(csv.exit_status, 0);
    const auto rows = batch_csv(csv.output);
    // The header and one test.
    ASSERT_EQ(rows.size(), 2u);
    // Fixed figures catch a change that moves both programs together, which the comparisons above
    // would let through. The last is the third less the second: 13.904433 - 16.293541 = -2.389108.
    EXPECT_EQ(rows[1][3] + ", " + rows[1][4] + ", " + rows[1][5] + ", " + rows[1][6],
              "29.573303, 16.293541, 13.904433, -2.389108");
}

// Reads the manifest again on its own, runs ns_measure for each line, and holds the CSV row and
// the JSON line of that test against the result. Every tenth test is also run singly as text and
// as JSON.
TEST_F(Batch, EveryRowEqualsNsMeasure) {
    const CommandResult csv = run_shell(analyze("--batch " + quote(manifest)));
    EXPECT_EQ(csv.exit_status, 1);  // the two failing tests
    EXPECT_EQ(csv.error, "");    // no progress line: standard error is no terminal
    const auto rows = batch_csv(csv.output);
    // 200 synthetic tests, the two inserted ones and the header make 203 rows.
    ASSERT_EQ(rows.size(), SYNTH_TESTS + 3u);
    // Taken from the raw output, so the column names and their order are checked before any CSV
    // parsing.
    EXPECT_EQ(csv.output.substr(0, csv.output.find('\n') + 1),
              "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
              "input_delay,output_delay,input_delay_source,output_delay_source,warnings\n");
    const CommandResult jsonl = run_shell(analyze("--json --batch " + quote(manifest)));
    std::vector<std::string> json_lines;
    for (std::size_t at = 0; at < jsonl.output.size();) {
        const std::size_t end = jsonl.output.find('\n', at);
        json_lines.push_back(jsonl.output.substr(at, end - at));
        at = end + 1;
    }
    // Also 203: JSON lines have no header, but a closing line ends the batch.
    ASSERT_EQ(json_lines.size(), SYNTH_TESTS + 3u);
    // The last line ends the batch, with the failed tests of the CSV.
    std::size_t failed = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) failed += rows[i][9] == "error" ? 1 : 0;
    EXPECT_EQ(json_lines.back(), "{\"batch_ends\":{\"rows\":" + std::to_string(SYNTH_TESTS + 2u) +
                                     ",\"failed\":" + std::to_string(failed) + "}}");
    // With the closing line gone, json_lines[i] belongs to manifest line i, while its CSV row is
    // rows[i + 1] because of the header.
    json_lines.pop_back();

    // The manifest's own lines, in order, give each row's files and delays.
    std::vector<std::vector<std::string>> lines;
    for (const std::string& l : {read_text(manifest)}) {
        std::size_t at = 0;
        while (at < l.size()) {
            const std::size_t end = l.find('\n', at);
            const std::string line = l.substr(at, end - at);
            at = end + 1;
            // Comments and empty lines give no row, so counting them would shift each later
            // comparison.
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::size_t s = 0;
            while (true) {
                const std::size_t tab = line.find('\t', s);
                // The last field has no tab after it and runs to the end of the line. A line with
                // n tabs gives n + 1 fields, and empty fields are kept.
                f.push_back(line.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
                if (tab == std::string::npos) break;
                s = tab + 1;
            }
            lines.push_back(f);
        }
    }
    ASSERT_EQ(lines.size(), SYNTH_TESTS + 2u);
    int ok_rows = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& f = lines[i];
        const auto& row = rows[i + 1];
        // Must stop the test on a mismatch, since the checks below index the row up to column 14.
        ASSERT_EQ(row.size(), CSV_COLUMNS) << i;
        EXPECT_EQ(row[0], f[0]);
        EXPECT_EQ(row[2], f[2]);
        // The delays the measurement used, as given.
        EXPECT_EQ(row[11], f.size() == 5 ? f[3] : "0") << i;
        EXPECT_EQ(row[12], f.size() == 5 ? f[4] : "0") << i;
        // The source reads "given" even for a manifest line without delays, where the delay itself
        // is 0.
        EXPECT_EQ(row[13], "given");
        EXPECT_EQ(row[14], "given");
        // ns_measure takes file names relative to the working directory, so it has to run in the
        // manifest's directory to open the same files as the batch.
        std::string cmd = "cd " + quote(dir) + " && " + quote(MEASURE) + " " + quote(f[0]) + " " +
                          quote(f[1]) + " " + quote(f[2]);
        if (f.size() == 5) cmd += " -di " + f[3] + " -do " + f[4];
        const CommandResult m = run_shell(cmd);
        // ns_measure decides which tests should fail. For those the row must have status error, a
        // reason and an empty figure, and the JSON line must say the same.
        if (m.exit_status != 0) {
            EXPECT_EQ(row[9], "error") << i;
            EXPECT_NE(row[10], "") << i;
            EXPECT_EQ(row[3], "") << i;
            EXPECT_NE(json_lines[i].find("\"status\":\"error\""), std::string::npos);
            continue;
        }
        ++ok_rows;
        EXPECT_EQ(row[9], "ok") << i;
        EXPECT_EQ(row[10], "") << i;
        const std::vector<double> expected = parse_report_line(m.output);
        const char* keys[] = {"tnlr_db", "nplr_db", "snri_db", "dsn_db"};
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_TRUE(same_figure(std::strtod(row[3 + k].c_str(), nullptr), expected[k]))
                << i << " " << row[3 + k] << " vs " << m.output;
            EXPECT_TRUE(same_figure(json_field(json_lines[i], keys[k]), expected[k])) << i;
        }
        if (i % 10 == 0) {  // the single-test report and JSON of every tenth
            std::string single = "cd " + quote(dir) + " && " + quote(ANALYZE);
            if (f.size() == 5) single += " -di " + f[3] + " -do " + f[4];
            single += " " + quote(f[0]) + " " + quote(f[1]) + " " + quote(f[2]);
            const CommandResult text = run_shell(single);
            std::string shown;
            for (const char* name : {"TNLR", "NPLR", "SNRI", "DSN"}) {
                shown += (shown.empty() ? "" : ", ") + figures_value(text.output, name);
            }
            EXPECT_EQ(shown + "\n", m.output) << i;
            const std::string json = run_shell(single + " --json").output;
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_TRUE(same_figure(json_field(json, keys[k]), expected[k])) << i;
            }
        }
    }
    // Up to ten synthetic tests may fail, so at least 190 must be measured. Without this bound the
    // loop would also pass if both programs refused everything.
    EXPECT_GE(ok_rows, SYNTH_TESTS - 10);
    // The failing rows are where the manifest put them, in plain words.
    EXPECT_EQ(rows[101][10],
              "cannot open the speech file " + dir + "/missing.raw: no such file or directory");
    EXPECT_EQ(rows[102][2], "quiet,output.raw");
    // rfind with position 0 tests for a beginning: only the text up to the bracket is fixed here,
    // not the details after it.
    EXPECT_EQ(rows[102][10].rfind("not enough noise: 0 usable speech-pause frames, 10 needed (", 0),
              0u)
        << rows[102][10];
}

TEST_F(Batch, OutputIsTheSameWhateverTheJobs) {
    const CommandResult one = run_shell(analyze("--jobs 1 --batch " + quote(manifest)));
    EXPECT_EQ(one.exit_status, 1);
    // The empty string leaves the number of jobs to the program's default, which must give the
    // same rows too.
    for (const char* jobs : {"-j 2", "--jobs=7", "--jobs 32", ""}) {
        const CommandResult many =
            run_shell(analyze(std::string(jobs) + " --batch " + quote(manifest)));
        EXPECT_EQ(many.exit_status, one.exit_status) << jobs;
        EXPECT_EQ(many.output, one.output) << jobs;
    }
    const CommandResult json_one = run_shell(analyze("--json -j 1 --batch " + quote(manifest)));
    const CommandResult json_many = run_shell(analyze("--json -j 9 --batch " + quote(manifest)));
    EXPECT_EQ(json_one.output, json_many.output);
}

// --no-delay-check: the same figures, and the rows say the delays were not
// checked (in place of any warning about them); JSON lines too.
TEST_F(Batch, NoDelayCheckGivesTheSameFiguresAndSaysSo) {
    const std::string note = "the delays given were not checked against the clean speech (--no-delay-check)";
    const CommandResult checked = run_shell(analyze("--batch " + quote(manifest)));
    const CommandResult unchecked = run_shell(analyze("--no-delay-check --batch " + quote(manifest)));
    EXPECT_EQ(unchecked.exit_status, checked.exit_status);
    const auto a = batch_csv(checked.output);
    const auto b = batch_csv(unchecked.output);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 2u);
    // The last column, number 15 of 0 to 15. It is the one column allowed to differ between the
    // two runs, so its name is checked before the loop relies on it.
    const std::size_t warnings = a[0].size() - 1;
    ASSERT_EQ(a[0][warnings], "warnings");
    EXPECT_EQ(b[0], a[0]);
    for (std::size_t r = 1; r < a.size(); ++r) {
        SCOPED_TRACE(a[r][0]);
        ASSERT_EQ(a[r].size(), b[r].size());
        // Everything before the warnings must agree, including the status, the error text and the
        // sources of the delays.
        for (std::size_t c = 0; c < warnings; ++c) EXPECT_EQ(b[r][c], a[r][c]) << a[0][c];
        if (b[r][9] == "ok") {
            EXPECT_NE(b[r][warnings].find(note), std::string::npos) << b[r][warnings];
            // This is the wording of a delay warning. The note itself says "delays given", so it
            // does not trip the check.
            EXPECT_EQ(b[r][warnings].find("delay of"), std::string::npos);
        }
    }
    const CommandResult jsonl = run_shell(analyze("--json --no-delay-check -j 3 --batch " + quote(manifest)));
    // The opening bracket in the pattern requires the note to come first in some row's list of
    // warnings.
    EXPECT_NE(jsonl.output.find("\"warnings\":[\"" + note), std::string::npos);
    // Given to --find-delays, it is an error.
    const CommandResult find = run_shell(analyze("--find-delays --no-delay-check a b c"));
    EXPECT_EQ(find.exit_status, 1);
    EXPECT_EQ(find.output, "");
    EXPECT_EQ(find.error,
              "ns_analyze: --find-delays only prints the delays of one test; it takes no "
              "--no-delay-check\nTry 'ns_analyze --help' for more information.\n");
}

// Pages too are the same whatever the jobs.
TEST_F(Batch, PagesAreTheSameWhateverTheJobs) {
    // Both pages have the same file name, so the two runs differ only in the directory and the
    // number of jobs.
    const std::string one = scratch_dir("pages_one") + "/p.html";
    const std::string many = scratch_dir("pages_many") + "/p.html";
    const CommandResult a = run_shell(analyze("-j 1 --batch " + quote(manifest) + " --html " + quote(one)));
    const CommandResult b = run_shell(analyze("-j 6 --batch " + quote(manifest) + " --html " + quote(many)));
    EXPECT_EQ(a.exit_status, b.exit_status);
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(read_text(one), read_text(many));
    // Two empty pages would be equal as well, so the comparison alone proves too little.
    EXPECT_FALSE(read_text(one).empty());
}

TEST_F(Batch, ProgressLineOnATerminalOnly) {
    if (!have_program("script")) GTEST_SKIP() << "script is not installed";
    const std::string out = scratch_dir("progress");
    // script runs the command on a pseudo-terminal, and -e hands back its exit status. The rows
    // are redirected to a file inside that command, so standard error is what still reaches the
    // terminal and lands in tty.output. The command is quoted twice because two shells read it.
    const CommandResult tty =
        run_shell("script -q -e -c " +
                    quote(quote(ANALYZE) + " -j 4 --batch " + quote(manifest) + " > " +
                          quote(out + "/rows.csv")) +
                    " /dev/null");
    EXPECT_EQ(tty.exit_status, 1);
    // The final count, 202/202: the 200 synthetic tests and the two failing ones, which count as
    // done too.
    EXPECT_NE(tty.output.find("ns_analyze: " + std::to_string(SYNTH_TESTS + 2) + "/" +
                           std::to_string(SYNTH_TESTS + 2) + " tests, "),
              std::string::npos)
        << tty.output;
    EXPECT_NE(tty.output.find(" elapsed"), std::string::npos);
    const CommandResult plain = run_shell(analyze("-j 4 --batch " + quote(manifest)));
    EXPECT_EQ(plain.error, "");
    // The progress line must leave no trace in the rows: they equal those of a run without a
    // terminal.
    EXPECT_EQ(read_text(out + "/rows.csv"), plain.output);
}

// Every JSON output read by a real JSON parser, when one is at hand.
TEST_F(Batch, JsonIsValid) {
    if (!have_program("python3")) GTEST_SKIP() << "no python3 to parse JSON";
    // json.loads raises an exception on the first bad line, and python3 then exits with a nonzero
    // status. A pipeline reports the status of its last command, so the status 1 of ns_analyze for
    // failed tests does not disturb the check.
    const std::string check =
        " | python3 -c 'import json,sys\n"
        "for line in sys.stdin: json.loads(line)'";
    // Every line, the end line too, is JSON; the rows are those with a status.
    const std::string ex = quote(EXAMPLES + "/speech.raw") + " " + quote(EXAMPLES + "/input.raw") +
                           " " + quote(EXAMPLES + "/output.raw");
    EXPECT_EQ(run_shell(analyze("--json " + ex) + check).exit_status, 0);
    // Cutting at the first space removes the speech file, so nope.raw takes its place and the
    // error output is parsed too. This relies on the examples path having no space.
    EXPECT_EQ(run_shell(analyze("--json nope.raw " + ex.substr(ex.find(' ') + 1)) + check).exit_status,
              0);
    EXPECT_EQ(run_shell(analyze("--json --batch " + quote(manifest)) + check).exit_status, 0);
    // The closing line of the batch has no status of its own, so get() returns None for it and it
    // is not counted.
    const CommandResult r =
        run_shell(analyze("--json --batch " + quote(manifest)) +
                    " | python3 -c 'import json,sys\n"
                    "print(sum(1 for l in sys.stdin if json.loads(l).get(\"status\")==\"ok\"))'");
    EXPECT_GE(std::atoi(r.output.c_str()), SYNTH_TESTS - 10) << r.error;
}

TEST(CommandLine, ErrorsGoToStandardErrorInPlainWords) {
    const std::string dir = scratch_dir("errors");
    const std::string ex = quote(EXAMPLES + "/speech.raw") + " " + quote(EXAMPLES + "/input.raw") +
                           " " + quote(EXAMPLES + "/output.raw");
    // Ends the errors about the command line. Errors about a file that cannot be opened come
    // without it, as the cases below show.
    const std::string usage = "\nTry 'ns_analyze --help' for more information.\n";
    // mkfifo fails if the name is already taken, so the scratch directory has to be fresh on each
    // run.
    ASSERT_EQ(mkfifo((dir + "/fifo.raw").c_str(), 0600), 0);
    struct Case {
        std::string args;
        std::string err;
    };
    // Each err is the whole of standard error, compared for equality, so an extra line or a
    // changed word fails the case.
    const Case cases[] = {
        {ex + " -di 1.5",
         "ns_analyze: -di: '1.5' is not a whole number of samples in the "
         "signed 32-bit range" +
             usage},
        {ex + " --comfort-noise abc",
         "ns_analyze: --comfort-noise: 'abc' is not a decimal number" + usage},
        {ex + " -sp", "ns_analyze: -sp needs a value" + usage},
        {ex + " --frobnicate", "ns_analyze: unknown option '--frobnicate'" + usage},
        {"a b", "ns_analyze: expected three files, SPEECH INPUT OUTPUT, but got 2" + usage},
        {"nope.raw " + ex.substr(ex.find(' ') + 1),
         "ns_analyze: cannot open the speech file nope.raw: no such file or directory\n"},
        {quote(EXAMPLES + "/speech.raw") + " " + quote(dir) + " " + quote(EXAMPLES + "/output.raw"),
         "ns_analyze: cannot open the input file " + dir + ": it is a directory\n"},
        // A pipe without a writer: refused at once, not waited on.
        {quote(EXAMPLES + "/speech.raw") + " " + quote(EXAMPLES + "/input.raw") + " " +
             quote(dir + "/fifo.raw"),
         "ns_analyze: cannot open the output file " + dir + "/fifo.raw: it is not a regular file\n"},
        {"--batch " + quote(dir + "/none.tsv"),
         "ns_analyze: cannot open the manifest " + dir + "/none.tsv: no such file or directory\n"},
    };
    for (const Case& c : cases) {
        // Run inside the scratch directory, where no nope.raw exists, so the relative name in the
        // message stays as it was typed.
        const CommandResult r = run_shell("cd " + quote(dir) + " && " + analyze(c.args));
        EXPECT_EQ(r.exit_status, 1) << c.args;
        EXPECT_EQ(r.output, "") << c.args;
        EXPECT_EQ(r.error, c.err) << c.args;
    }
    const CommandResult help = run_shell(analyze("--help"));
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.output.rfind("Usage: ns_analyze [OPTION]... SPEECH INPUT OUTPUT\n", 0), 0u);
    EXPECT_EQ(help.error, "");
    const CommandResult version = run_shell(analyze("--version"));
    EXPECT_EQ(version.exit_status, 0);
    // The commit differs from build to build, so the check stops in front of it.
    EXPECT_EQ(version.output.rfind("ns_analyze 1.0.0\nbuilt from commit ", 0), 0u) << version.output;
    const CommandResult json = run_shell(analyze("--json " + ex));
    EXPECT_NE(json.output.find("\"version\":\"1.0.0\",\"build\":\"commit "), std::string::npos);
    // No option was given, so these are the defaults: both delays 0, comfort noise -48 and pause
    // threshold -35.
    EXPECT_NE(json.output.find("\"settings\":{\"input_delay\":0,\"output_delay\":0,"
                            "\"comfort_noise_max_db\":-48,\"pause_threshold_db\":-35}"),
              std::string::npos);
}

// Hand-made tests that each earn one warning.
struct WarningCase {
    // Also names the scratch directory, and the name "stereo" picks out the one case whose header
    // may be refused.
    const char* name;
    synth::Settings settings;
    bool silent_speech = false;
    // Must point to at least 44 bytes that outlive the table. They are copied by length, since a
    // header holds zero bytes.
    const char* wav_header = nullptr;  // name the files .wav and write this header
    // Has no default and comes after two fields that do, so each case must spell out silent_speech
    // and wav_header to reach it. It is a part of the message, searched for in both output
    // streams.
    const char* warning;
    // Expected exit status, checked only when the header was not refused.
    int status = 0;
    const char* trailing = "";  // bytes appended to each file
};

// Writes the samples to a side file with the .body ending, then reads them back as bytes to put
// the header before them and the trailing bytes after. It returns void because ASSERT_TRUE needs
// that; a failure there leaves this helper but not the calling test.
void write_with_header(const std::string& path, const std::vector<int16_t>& samples,
                       const std::string& header, const std::string& trailing) {
    ASSERT_TRUE(synth::write_raw(path + ".body", samples));
    write_text(path, header + read_text(path + ".body") + trailing);
}

// Fills in the format fields at their usual WAV offsets: 20 PCM, 22 channels, 24 sample rate, 34
// bits per sample. Sizes and the other bytes stay zero.
std::string wav_header(int channels, int rate) {
    std::string h(44, '\0');
    std::memcpy(h.data(), "RIFF", 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    h[20] = 1;
    h[22] = static_cast<char>(channels);
    // The rate is stored low byte first: 44100 is 0xAC44, so bytes 24 to 26 become 0x44, 0xAC and
    // 0x00.
    h[24] = static_cast<char>(rate & 0xff);
    h[25] = static_cast<char>((rate >> 8) & 0xff);
    h[26] = static_cast<char>((rate >> 16) & 0xff);
    h[34] = 16;
    return h;
}

// The 44-byte header of 16-bit mono 8000 Hz PCM whose data chunk claims
// `data_bytes`.
std::string pcm_header(uint32_t data_bytes) {
    using namespace nsm::test;
    // The data chunk gets its header only. The caller appends the samples, so the size claimed
    // here need not match the bytes that follow.
    return riff(chunk("fmt ", fmt_body()) + chunk_header("data", data_bytes));
}

TEST(Warnings, OneLineEachWhereAUserWouldWantToKnow) {
    synth::Settings base;
    base.seconds = 10.0;
    base.noise_db = -35.0;
    synth::Settings quiet = base;
    quiet.noise_db = -62.0;
    synth::Settings short_output = base;
    // 10.0 - 1.5 = 8.5 s of output, more than the one second that sets off the warning. The 850
    // frames in the expected text are that length in frames of 10 ms.
    short_output.output_shortfall_s = 1.5;
    synth::Settings louder = base;
    louder.output_noise_gain_db = 6.0;
    const std::string stereo = wav_header(2, 44100);
    const std::string garbage(44, 'x');
    const std::string streaming = pcm_header(0);
    // Claims nearly 2 GiB, while ten seconds of 16-bit samples at 8000 Hz take 160000 bytes.
    const std::string beyond = pcm_header(0x7FFFFFF0u);
    // The headers are passed as c_str() pointers, so the strings above must live as long as this
    // table. In the last case the single trailing byte makes the number of sample bytes odd.
    const WarningCase cases[] = {
        {"nospeech", base, true, nullptr, "warning: no speech found in the clean speech", 1},
        {"quiet", quiet, false, nullptr,
         "warning: only 0 usable speech-pause frames (10 needed): a lower --comfort-noise would "
         "use "
         "the ",
         1},
        {"short", short_output, false, nullptr,
         "warning: the files' lengths differ by more than a second (speech 10.00 s, input 10.00 s, "
         "output 8.50 s, after header and delay); only the first 850 frames are measured"},
        {"louder", louder, false, nullptr,
         "warning: the output is louder than the input in the noise frames"},
        {"notriff", base, false, garbage.c_str(), "is named .wav but has no RIFF/WAVE header"},
        {"stereo", base, false, stereo.c_str(),
         "has a WAV header declaring PCM, 16-bit, 2 channels, 44100 Hz, but is read as 16-bit PCM, "
         "mono, 8000 Hz"},
        {"streaming", base, false, streaming.c_str(),
         "has a data chunk of unknown size (0 or 0xFFFFFFFF, as streaming writers leave it); its "
         "samples were read to the end of the file"},
        {"beyond", base, false, beyond.c_str(),
         "has a data chunk that claims more bytes than the file holds; its samples were read to "
         "the end of the file"},
        {"odd", base, false, nullptr,
         "holds an odd number of sample bytes; the last byte was not used", 0, "x"},
    };
    for (const WarningCase& c : cases) {
        const std::string dir = scratch_dir(std::string("warn_") + c.name);
        synth::Recordings rec = synth::make_recordings(7, c.settings);
        // Zeroed in place rather than shortened, so the three lengths still agree and the case is
        // about missing speech alone.
        if (c.silent_speech) std::fill(rec.speech.begin(), rec.speech.end(), int16_t{0});
        const std::string ext = c.wav_header != nullptr ? ".wav" : ".raw";
        // The length is given because building from the pointer alone would stop at the first zero
        // byte, right after "RIFF" in the header from wav_header.
        const std::string header = c.wav_header != nullptr ? std::string(c.wav_header, 44) : "";
        write_with_header(dir + "/s" + ext, rec.speech, header, c.trailing);
        write_with_header(dir + "/i" + ext, rec.input, header, c.trailing);
        write_with_header(dir + "/o" + ext, rec.output, header, c.trailing);
        const std::string files =
            quote(dir + "/s" + ext) + " " + quote(dir + "/i" + ext) + " " + quote(dir + "/o" + ext);
        const CommandResult r = run_shell(analyze(files));
        const CommandResult m = run_shell(quote(MEASURE) + " " + files);
        // The library may refuse a WAV header of another format by itself;
        // then the error names the file instead of a warning.
        const bool refused = c.wav_header != nullptr && m.exit_status != 0;
        // Only the header of another format may be refused.
        EXPECT_EQ(refused, std::string(c.name) == "stereo") << c.name;
        if (refused) {
            EXPECT_NE(r.error.find(dir + "/s.wav"), std::string::npos) << c.name << r.error;
        } else {
            // Both streams are searched, since a case that ends with status 1 need not print its
            // message where a successful report does.
            EXPECT_NE((r.output + r.error).find(c.warning), std::string::npos) << c.name << "\n"
                                                                          << r.output << r.error;
        }
        if (!refused) {
            // Holds for cases that fail as well: their JSON must still carry a list of warnings
            // that is not empty.
            const CommandResult json = run_shell(analyze("--json " + files));
            EXPECT_NE(json.output.find("\"warnings\":[\""), std::string::npos) << c.name;
        }
        // The same outcome as ns_measure for the same files.
        EXPECT_EQ(m.exit_status, r.exit_status) << c.name << m.output;
        if (!refused) {
            // A refused header ends with an error although its case lists status 0, so only the
            // comparison with ns_measure above applies to it.
            EXPECT_EQ(r.exit_status, c.status) << c.name;
        }
    }
}

TEST(Picture, RendersForTenSecondsAndTenMinutes) {
    const bool renderer = have_program("rsvg-convert");
    for (const double seconds : {10.0, 600.0}) {
        const std::string dir = scratch_dir("svg" + std::to_string(static_cast<int>(seconds)));
        synth::Settings s = synth::settings_for_seed(3, seconds);
        const synth::Recordings rec = synth::make_recordings(3, s);
        ASSERT_TRUE(synth::write_raw(dir + "/s.raw", rec.speech));
        ASSERT_TRUE(synth::write_raw(dir + "/i.raw", rec.input));
        ASSERT_TRUE(synth::write_raw(dir + "/o.raw", rec.output));
        const CommandResult r = run_shell(analyze(
            "-di " + std::to_string(s.input_delay) + " -do " + std::to_string(s.output_delay) +
            " --svg " + quote(dir + "/m.svg") + " " + quote(dir + "/s.raw") + " " +
            quote(dir + "/i.raw") + " " + quote(dir + "/o.raw")));
        ASSERT_EQ(r.exit_status, 0) << r.error;
        const std::string svg = read_text(dir + "/m.svg");
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
        EXPECT_NE(svg.find("TNLR "), std::string::npos);
        // The same bound holds for both lengths, although ten minutes have 60 times the frames of
        // ten seconds, so a picture that grew with the frames would show up here.
        EXPECT_LT(svg.size(), 400000u) << "one column per pixel keeps long tests small";
        // Without the renderer the text checks above still run for both lengths.
        if (!renderer) continue;
        const CommandResult png =
            run_shell("rsvg-convert -o " + quote(dir + "/m.png") + " " + quote(dir + "/m.svg"));
        EXPECT_EQ(png.exit_status, 0) << png.error;
        EXPECT_EQ(png.error, "");
        // The fixed eight-byte signature that opens a PNG file, which shows that a real image was
        // written.
        EXPECT_EQ(read_text(dir + "/m.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    // Placed after the loop because GTEST_SKIP returns from the test; at the top it would drop the
    // text checks as well.
    if (!renderer) GTEST_SKIP() << "rsvg-convert is not installed; the SVG was checked as text";
}

}  // namespace
}  // namespace nsm::analyze
