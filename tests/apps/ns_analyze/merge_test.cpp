// Shards and --merge: any split, merged, is byte for byte the whole batch;
// every fault in what is merged is one plain error; the cluster recipes of
// the guide's batches page are the files in examples/cluster, run here as
// they stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "report/version.h"
#include "results/merge.h"
#include "support/test_support.h"
#include "synth.h"

namespace nsm::analyze {
namespace {

using CommandResult = nsm_test::ProcessResult;
using nsm_test::have_program;
using nsm_test::quote;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;

// The paths come from macros the build defines, so the tests run the binary, recipes and guide
// page of the tree they were built with.
const std::string ANALYZE = NSA_BINARY;
const std::string RECIPES = NSA_RECIPES;
const std::string BATCHES_PAGE = NSA_BATCHES_PAGE;
// Bounds the cost of the synthetic set: 100 tests of 2 seconds each, written once and shared by
// the whole suite.
constexpr double TEST_SECONDS = 2.0;
constexpr int MOST_TESTS = 100;
// A manifest without a test is an error of its own (failure_test.cpp).
const int MANIFEST_SIZES[] = {1, 5, MOST_TESTS};
// Counts above the number of tests are wanted. Five tests in 7 or 13 shards leave some shards
// without a row, and those must still merge. None of these counts above 1 divides 100, so the
// shards of the largest manifest are of unequal size.
const int SHARD_COUNTS[] = {1, 2, 3, 7, 13};

// Only the program's path is quoted. `args` goes to the shell as it is, so callers quote their own
// paths and may add redirections.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// `k` counts from 1 to `n`. The manifest's path is quoted here, so callers pass it plain.
std::string shard_args(const std::string& manifest, int k, int n) {
    return "--batch " + quote(manifest) + " --shard " + std::to_string(k) + "/" + std::to_string(n);
}

// Manifests of 0, 1, 5 and 100 tests over one synthetic set; those of 5
// and 100 also hold a failing test whose CSV fields need quotes.
class Merge : public ::testing::Test {
protected:
    static std::string dir;
    // Gives the path alone. The file is there only for the sizes in MANIFEST_SIZES, once
    // SetUpTestSuite has run.
    static std::string manifest(int tests) { return dir + "/m" + std::to_string(tests) + ".tsv"; }
    // Runs once before the suite's first test, as measuring needs real files and writing them for
    // each test would be slow. The tests share these manifests, so they must not change them; a
    // variant is written to a scratch directory of its own.
    static void SetUpTestSuite() {
        dir = scratch_dir("merge");
        ASSERT_TRUE(synth::write_test_set(dir, MOST_TESTS, TEST_SECONDS));
        const std::string all = read_text(dir + "/manifest.tsv");
        std::vector<std::string> lines;
        // Starts after the first line of the generated manifest, which is no test. Each piece
        // keeps its '\n', so the pieces can be joined again as they are. The walk relies on the
        // last line ending in '\n' too: without one, `end` would wrap to 0.
        for (std::size_t at = all.find('\n') + 1; at < all.size();) {
            const std::size_t end = all.find('\n', at) + 1;
            lines.push_back(all.substr(at, end - at));
            at = end;
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(MOST_TESTS));
        // The comma and the quotes are in the speech file's name, so its CSV field must be quoted
        // with the inner quotes doubled. No such file is written, so the test fails and the batch
        // exits with 1.
        const std::string failing = "missing,\"1\".raw\tt001_input.raw\tt001_output.raw\n";
        for (const int tests : MANIFEST_SIZES) {
            std::string text = "# the first " + std::to_string(tests) + " tests\n";
            for (int i = 0; i < tests; ++i) {
                // The failing line replaces the fourth test rather than being added, so the count
                // stays `tests`. Shard K/N takes tests K, K+N, K+2N and so on: of 5 tests in 3
                // shards, shard 1 holds 1 and 4, shard 2 holds 2 and 5, shard 3 holds 3. The
                // failing test is therefore in shard 1/3, which later tests count on.
                text += tests >= 5 && i == 3 ? failing : lines[static_cast<std::size_t>(i)];
            }
            write_text(manifest(tests), text);
        }
    }
};
std::string Merge::dir;

// The unsplit run is the reference. For each size and format, every split is run shard by shard
// into files, and their merge must give the same bytes, exit status and empty error output.
TEST_F(Merge, AnySplitMergedIsTheWholeBatch) {
    for (const int tests : MANIFEST_SIZES) {
        for (const bool json : {false, true}) {
            const std::string format = json ? "--json " : "";
            // One thread for the reference, so the shards below, on 1 to 4 threads, also show that
            // the number of threads does not reach the output.
            const CommandResult whole =
                run_shell(analyze(format + "-j 1 --batch " + quote(manifest(tests))));
            // A failed test does not stop the batch but makes its exit status 1. The manifest of
            // one test lacks the failing line and exits with 0.
            ASSERT_EQ(whole.exit_status, tests >= 5 ? 1 : 0) << tests << whole.error;
            // No shard's lines in a whole batch; its own end line last.
            ASSERT_EQ(whole.output.find("# ns_analyze shard"), std::string::npos);
            // The search starts one before the final '\n', so it finds the line end before the
            // last line. The length passed on leaves that final '\n' out.
            const std::size_t last = whole.output.rfind('\n', whole.output.size() - 2) + 1;
            const std::optional<BatchEnd> end = parse_batch_end(
                std::string_view(whole.output).substr(last, whole.output.size() - 1 - last), json);
            ASSERT_TRUE(end.has_value()) << whole.output;
            EXPECT_EQ(end->rows, static_cast<std::size_t>(tests));
            // The count in the end line and the exit status must tell the same story.
            EXPECT_EQ(end->failed > 0, whole.exit_status == 1);
            for (const int n : SHARD_COUNTS) {
                const std::string what = std::to_string(tests) + " tests in " + std::to_string(n) +
                                         " shards" + (json ? ", JSON" : "");
                const std::string parts = scratch_dir("parts");
                std::string names;
                // Named from the last shard to the first, so the merge has to put them in order by
                // the numbers in their first lines.
                for (int k = n; k >= 1; --k) {  // given in any order
                    const std::string part = parts + "/part" + std::to_string(k);
                    // Each shard on its own number of threads.
                    const CommandResult shard =
                        run_shell(analyze(format + "--jobs " + std::to_string(k % 4 + 1) + " " +
                                            shard_args(manifest(tests), k, n)) +
                                    " > " + quote(part));
                    // The exit status is not checked here, since the shard with the failing test
                    // rightly exits with 1. Its error output must be empty all the same: the
                    // failure is told in its row.
                    ASSERT_EQ(shard.error, "") << what;
                    names.append(" ").append(quote(part));
                }
                const CommandResult merged = run_shell(analyze("--merge" + names));
                EXPECT_EQ(merged.error, "") << what;
                // The merge measures nothing, yet it exits with 1 when a row it joined is a failed
                // test, so a script can treat a merged batch like a whole one.
                EXPECT_EQ(merged.exit_status, whole.exit_status) << what;
                EXPECT_EQ(merged.output, whole.output) << what;
            }
        }
    }
}

// Checks the two lines a shard adds around its rows, on which the merge bases its checks: which
// shard of which manifest, by which build and with which settings.
TEST_F(Merge, ShardOutputRecordsItsBatch) {
    const std::string m = manifest(5);
    const CommandResult shard = run_shell(analyze(shard_args(m, 2, 3) + " -cn -60.5"));
    EXPECT_EQ(shard.exit_status, 0);
    // The settings are written in full, defaults too, so shards can be compared without knowing
    // which options were given. Only -cn was given here.
    const std::string head = "# ns_analyze shard 2/3: csv, rows 2 of 5, manifest sha256 " +
                             sha256_hex(read_text(m)) + ", version " + build_version() +
                             ", settings -di 0 -do 0 -cn -60.5 -sp -35\n";
    EXPECT_EQ(shard.output.substr(0, head.size()), head);
    const std::string end = "# ns_analyze shard 2/3 ends: rows 2, failed 0\n";
    // Guards the substr below: with a shorter output the subtraction would wrap and substr would
    // throw instead of failing the test.
    ASSERT_GE(shard.output.size(), end.size());
    EXPECT_EQ(shard.output.substr(shard.output.size() - end.size()), end);
    // Shard 1/3 holds tests 1 and 4, and test 4 is the failing one, hence one failure in two rows.
    const CommandResult failing = run_shell(analyze("--json " + shard_args(m, 1, 3)));
    EXPECT_EQ(failing.exit_status, 1);
    // 42 is the length of the expected text, which stops before the digest. The JSON form is named
    // jsonl.
    EXPECT_EQ(failing.output.substr(0, 42), "# ns_analyze shard 1/3: jsonl, rows 2 of 5");
    // The leading '\n' makes sure that the end line starts a line of its own, after the last JSON
    // row.
    EXPECT_NE(failing.output.find("\n# ns_analyze shard 1/3 ends: rows 2, failed 1\n"),
              std::string::npos);
}

TEST_F(Merge, EveryFaultIsOneErrorNamingTheFile) {
    const std::string d = scratch_dir("merge_faults");
    const std::string m = manifest(5);
    // The result is dropped on purpose: shards holding the failing test exit with 1. What counts
    // is the file left in `d`, which the cases name without its directory.
    const auto shard = [&](const std::string& name, const std::string& args) {
        run_shell(analyze(args) + " > " + quote(d + "/" + name));
    };
    // p1, p2 and p3 are the good shards with 2, 2 and 1 rows. Nearly all the faulty files below
    // are copies of one of them, or a stand-alone shard 2, with one thing changed.
    for (const int k : {1, 2, 3})
        shard(std::string("p").append(std::to_string(k)), shard_args(m, k, 3));
    shard("json2", "--json " + shard_args(m, 2, 3));
    shard("cn2", shard_args(m, 2, 3) + " -cn -60");
    shard("convert2", "--json --convert --channel 1 " + shard_args(m, 2, 3));
    // Changes how the tests are checked, not a figure's limit, yet it must count as another
    // setting.
    shard("unchecked2", "--no-delay-check " + shard_args(m, 2, 3));
    shard("of4", shard_args(m, 2, 4));
    // The whole batch serves twice: as a file that is no shard, and at the end as what the good
    // shards must merge into.
    shard("plain", "--batch " + quote(m));
    // A comment adds no test, so the tests are the same and only the manifest's digest differs.
    // That alone must be enough to refuse the shard.
    write_text(d + "/other.tsv", read_text(m) + "# one more comment\n");
    shard("other2", shard_args(d + "/other.tsv", 2, 3));
    write_text(d + "/empty", "");
    const std::string p3 = read_text(d + "/p3");
    // Takes off the '\n' and four characters before it, so the last line is cut in its middle.
    write_text(d + "/cut_line", p3.substr(0, p3.size() - 5));
    // The start of the end line. Cutting there keeps the one row of p3 and loses only the proof
    // that the shard finished.
    const std::size_t last_line = p3.rfind('\n', p3.size() - 2) + 1;
    write_text(d + "/cut_end", p3.substr(0, last_line));
    // The end of the second line. The first is the shard's own and the second the CSV header, so
    // no row is left.
    const std::size_t header_end = p3.find('\n', p3.find('\n') + 1) + 1;
    write_text(d + "/cut_rows", p3.substr(0, header_end));
    write_text(d + "/twice", p3 + p3);
    // The same bytes under another name: found by the shard number 2/3, while "p2" named twice is
    // found by its name.
    write_text(d + "/p2copy", read_text(d + "/p2"));
    // Shards edited by hand: each the file `from` with its first `was` made `now`.
    const auto edited = [&](const std::string& name, const std::string& from,
                            const std::string& was, const std::string& now) {
        std::string text = read_text(d + "/" + from);
        const std::size_t at = text.find(was);
        // Stops an edit that changed nothing from passing as a fault. It leaves only the lambda:
        // the test goes on and fails at the case that needs the file.
        ASSERT_NE(at, std::string::npos) << name;
        write_text(d + "/" + name, text.replace(at, was.size(), now));
    };
    // Holds the first test's measured figure. If the measurement or the synthetic set changes,
    // this text and the edits of 18.434442 below must change with it.
    const std::string row1 = "t000_speech.raw,t000_input.raw,t000_output.raw,18.434442,";
    // One comma more makes one empty field more: 17 against the header's 16.
    edited("extra_field", "p1", ",given,given,\n", ",given,given,,\n");
    const std::string p1 = read_text(d + "/p1");
    const std::size_t row1_at = p1.find(row1);
    const std::string whole_row1 = p1.substr(row1_at, p1.find('\n', row1_at) + 1 - row1_at);
    // The row of the failing test, found by its opening quote, which is there because the file
    // name holds a comma.
    const std::size_t failed_at = p1.find("\"missing,");
    const std::string failed_row = p1.substr(failed_at, p1.find('\n', failed_at) + 1 - failed_at);
    edited("garbage", "p1", whole_row1, "garbage\n");
    edited("status_OK", "p1", ",ok,", ",OK,");
    edited("infinite", "p1", "18.434442", "inf");
    // A finite double, unlike inf, so only the limit of 1000 dB can refuse it.
    edited("huge", "p1", "18.434442", "1e308");
    edited("bad_number", "p1", ",17,ok,", ",17.5,ok,");
    // The row with the error stays, so the recount gives 1 against the 0 written.
    edited("end_edited", "p1", "ends: rows 2, failed 1", "ends: rows 2, failed 0");
    // The text is a valid line of a batch, but in a shard it would end the merged output early for
    // a reader.
    edited("end_of_batch", "p1", failed_row, "# ns_analyze batch ends: rows 1, failed 0\n");
    edited("header_edited", "p1", "speech,input,", "input,speech,");
    // Puts a made-up version before the real one. The space after "version" is replaced too, so
    // "with" and the real version run together, as the expected error shows.
    edited("other_build", "p2", ", version ", ", version 0.9 (commit 1) with");
    edited("not_json", "json2", "{\"speech\":\"t001", "{speech:\"t001");
    // The row is still valid JSON. Only the strict list of members refuses it.
    edited("member", "json2", "\"tags\":{}", "\"tags\":{},\"x\":1");
    edited("json_status", "json2", "\"status\":\"ok\"", "\"status\":\"OK\"");
    const std::string version = build_version();
    const std::string other_digest = sha256_hex(read_text(d + "/other.tsv"));
    const std::string digest = sha256_hex(read_text(m));
    // Ends the errors about how the command was called. Errors about a file's content come without
    // it.
    const std::string hint = "\nTry 'ns_analyze --help' for more information.\n";

    // `files` is shell text after --merge, so it can hold options and redirections as well as
    // names. `error` is the message without the "ns_analyze: " before it.
    struct Case {
        std::string files;
        std::string error;
    };
    // Where shards disagree, the one given first is the measure and the later one is named as at
    // fault. A fault inside a file comes before missing shards: "not_json" alone is not told that
    // 1/3 and 3/3 are lacking.
    const Case cases[] = {
        {"p1 p3", "p1: the batch it is a shard of lacks shard 2/3: no file given holds it"},
        {"p2", "p2: the batch it is a shard of lacks shards 1/3, 3/3: no file given holds them"},
        {"p1 p2 p2copy p3", "p2copy: shard 2/3 again, already in p2"},
        {"p1 p2 p3 p2", "p2: given twice"},
        {"p1 other2 p3", "other2: a shard of another manifest than p1 (sha256 " +
                             other_digest.substr(0, 12) + "... against " + digest.substr(0, 12) +
                             "...)"},
        {"p1 cn2 p3",
         "cn2: measured with other settings (-di 0 -do 0 -cn -60 -sp -35) than p1 "
         "(-di 0 -do 0 -cn -48 -sp -35)"},
        {"p1 unchecked2 p3",
         "unchecked2: measured with other settings (-di 0 -do 0 -cn -48 -sp -35 --no-delay-check) "
         "than p1 (-di 0 -do 0 -cn -48 -sp -35)"},
        {"json2 convert2 p3",
         "convert2: measured with other settings (-di 0 -do 0 -cn -48 -sp -35 --convert --channel "
         "1) than json2 (-di 0 -do 0 -cn -48 -sp -35)"},
        {"--convert p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"p1 of4 p3", "of4: shard 2/4, but p1 is one of 3 shards"},
        {"p1 json2 p3",
         "json2: JSON lines, but p1 is CSV: the shards of one batch share the format"},
        {"p1 p2 cut_line", "cut_line: truncated: its last line has no line end"},
        {"p1 p2 cut_end",
         "cut_end: truncated after 1 of its 1 row: no '# ns_analyze shard K/N ends' line (did "
         "its shard stop early?)"},
        {"p1 p2 cut_rows",
         "cut_rows: truncated after 0 of its 1 row: no '# ns_analyze shard K/N ends' line (did "
         "its shard stop early?)"},
        {"p1 p2 twice", "twice: holds more than one shard output (written with >> twice?)"},
        {"p1 p2 plain",
         "plain: not a shard output: its first line is not the '# ns_analyze shard K/N: ...' "
         "line that ns_analyze --batch --shard K/N prints"},
        {"p1 p2 empty", "empty: empty, not a shard output (did its shard stop before it began?)"},
        // Every row read as the batch writes it, every count recomputed.
        {"extra_field p2 p3", "extra_field:3: the row has 17 fields, the header 16"},
        {"garbage p2 p3", "garbage:3: the row has 1 fields, the header 16"},
        {"status_OK p2 p3", "status_OK:3: status 'OK' is neither ok nor error"},
        {"infinite p2 p3", "infinite:3: tnlr_db 'inf' is not a figure the batch writes (a finite "
                           "number within 1000 dB of 0, or nan)"},
        {"huge p2 p3", "huge:3: tnlr_db '1e308' is not a figure the batch writes (a finite number "
                       "within 1000 dB of 0, or nan)"},
        {"bad_number p2 p3", "bad_number:3: pause_frames '17.5' is not a whole number"},
        {"end_edited p2 p3",
         "end_edited: its last line counts 0 failed, but its rows hold 1 (edited by hand?)"},
        {"end_of_batch p2 p3", "end_of_batch: holds a batch's end line among its rows"},
        {"header_edited p2 p3", "header_edited:2: not the CSV header a batch writes (edited by hand?)"},
        {"p1 other_build p3", "other_build: measured by ns_analyze 0.9 (commit 1) with" + version +
                                  ", but p1 by " + version +
                                  ": the shards of one batch come from one build"},
        {"not_json", "not_json:2: not a JSON object"},
        {"member", "member:2: the member \"x\" is none of a batch's"},
        {"json_status", "json_status:2: status 'OK' is neither ok nor error"},
        {"p1 p2 nope", "cannot open the shard output nope: no such file or directory"},
        {"p1 p2 .", "cannot read the shard output .: it is a directory"},
        {"p1 p2 p3 > /dev/full", "cannot write to standard output: no space left on device"},
        {"", "--merge needs the shard outputs to join" + hint},
        {"--json p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"-cn -60 p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        // Given, though held to its limit (-48) or equal to the default.
        {"-cn -30 p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"-di 0 p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"--max-delay 2000 p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"--no-delay-check p1 p2 p3",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
        {"--batch " + quote(m) + " p1",
         "choose one of --batch, --summary, --compare and --merge" + hint},
        {"--shard 1/2 p1", "--merge joins shard outputs; drop --shard" + hint},
        {"--html x.html p1",
         "--merge takes the format and the settings from the shard outputs; it takes no other "
         "option" +
             hint},
    };
    for (const Case& c : cases) {
        // Run from inside `d`, so the messages hold the short names and not the scratch
        // directory's path.
        const CommandResult r =
            run_shell("cd " + quote(d) + " && " + analyze("--merge " + c.files));
        EXPECT_EQ(r.exit_status, 1) << c.files;
        // Nothing may reach standard output before every check has passed, or a script could keep
        // half a batch as a result.
        EXPECT_EQ(r.output, "") << c.files;
        // Cases with the hint already end in a line end; the others get theirs here.
        const std::string expected =
            "ns_analyze: " + c.error + (c.error.back() == '\n' ? "" : "\n");
        EXPECT_EQ(r.error, expected) << c.files;
    }
    // A shard is no batch's results: the summary asks for the merge.
    for (const char* part : {"p1", "json2"}) {
        // One CSV and one JSON shard, as each format is recognised by its own first lines.
        const CommandResult summary =
            run_shell("cd " + quote(d) + " && " + analyze(std::string("--summary ") + part));
        EXPECT_EQ(summary.exit_status, 1);
        EXPECT_EQ(summary.output, "");
        EXPECT_EQ(summary.error, std::string("ns_analyze: ") + part +
                                     ": the output of one shard (--shard K/N), not a batch's "
                                     "results: join the shards with ns_analyze --merge first\n");
    }
    // The good three still merge into the whole batch.
    const CommandResult good = run_shell("cd " + quote(d) + " && " + analyze("--merge p3 p2 p1"));
    // Status 1 comes from the failing fourth test, not from the merge. The comparison with `plain`
    // tells the two apart.
    EXPECT_EQ(good.exit_status, 1);
    EXPECT_EQ(good.output, read_text(d + "/plain"));
}

// A row may span lines inside a quoted CSV field; JSON lines never do.
TEST(MergeShards, CsvRowsWithLineEndsInQuotes) {
    // Shards 1 and 2 of 2 over a batch of 3 tests, not JSON: the first has tests 1 and 3, the
    // second test 2.
    const ShardHead h1 = make_shard_head(sha256_hex("a\tb\tc\n"), {}, false, 1, 2, 3);
    const ShardHead h2 = make_shard_head(sha256_hex("a\tb\tc\n"), {}, false, 2, 2, 3);
    const std::string header = csv_header({});
    // `name` goes in unquoted, so a name with a line end must bring its own CSV quotes. The row
    // has the 16 fields of a header without tags.
    const auto ok = [](const std::string& name) {
        return name + ",i,o,1,2,3,4,-25,63,ok,,0,0,given,given,\n";
    };
    const std::string failed = "three,i,o,,,,,,,error,\"two\nlines, \"\"quoted\"\"\",0,0,given,given,\n";
    const std::string rows1 = ok("\"one\nname\"") + failed;
    const std::string rows2 = ok("\"a\nb\"");
    // Given in reverse. The rows are dealt out again in turn: first of s1, first of s2, second of
    // s1. Splitting at each '\n' would take the two-line names for separate rows and break that
    // order.
    const Merged m =
        merge_shards({{"s2", shard_head_line(h2) + header + rows2 + shard_end_line(h2, 0)},
                      {"s1", shard_head_line(h1) + header + rows1 + shard_end_line(h1, 1)}});
    ASSERT_TRUE(m.ok) << m.error;
    // One header stays, the shards' own lines go, and the end line is made anew from the sums: 2 +
    // 1 rows, 1 + 0 failed.
    EXPECT_EQ(m.text, header + ok("\"one\nname\"") + rows2 + failed +
                          "# ns_analyze batch ends: rows 3, failed 1\n");
    EXPECT_EQ(m.failed, 1u);
    // The quote opened before "a" is never closed, so what follows belongs to the field. The error
    // must say so rather than report a wrong number of fields.
    const Merged open =
        merge_shards({{"s1", shard_head_line(h1) + header + rows1 + shard_end_line(h1, 1)},
                      {"s2", shard_head_line(h2) + header + ok("\"a\nb") + shard_end_line(h2, 0)}});
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.error, "s2: truncated: its last row ends inside a quoted field");
    // Both lines made from `h1` claim 2 rows, as 3 tests in 2 shards give, but only one row is
    // there.
    const Merged lying =
        merge_shards({{"s1", shard_head_line(h1) + header + ok("one") + shard_end_line(h1, 0)},
                      {"s2", shard_head_line(h2) + header + rows2 + shard_end_line(h2, 0)}});
    EXPECT_EQ(lying.error, "s1: holds 1 row, but its first line says 2 and its last 2");
    // The published SHA-256 example. The checks below compare the code with itself, so they need
    // one value from outside.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A manifest is digested in chunks as it is read: the same as its bytes
    // at once, from a file and from a pipe alike.
    const std::string dir = scratch_dir("digest");
    // A first line of 60,003 bytes and then 30,000 short ones, over 270,000 bytes in all, so that
    // both lines and file are long against the pieces.
    std::string big = "# " + std::string(60000, 'x') + "\n";
    for (unsigned i = 0; i < 30000; ++i) big += "a" + std::to_string(i * 7919u % 251u) + "\tb\tc\n";
    write_text(dir + "/big", big);
    Sha256 pieces;
    // 1000 is no multiple of SHA-256's 64-byte block, so the calls end inside a block and the rest
    // must be carried over. The last piece may be shorter.
    for (std::size_t at = 0; at < big.size(); at += 1000) {
        EXPECT_TRUE(pieces.update(big.data() + at, std::min<std::size_t>(1000, big.size() - at)));
    }
    EXPECT_EQ(pieces.hex(), sha256_hex(big));
    const Manifest file = read_manifest(dir + "/big", {}, true);
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.sha256, sha256_hex(big));
    EXPECT_EQ(parse_manifest(big, "big", {}).sha256, sha256_hex(big));
    EXPECT_FALSE(read_manifest(dir + "/none", {}).ok);
}

// Numbers in a file are not sizes to allocate; long lines are no shard lines.
TEST(MergeShards, ForgedNumbersAndLongLines) {
    const ShardHead h1 = make_shard_head(sha256_hex("a\tb\tc\n"), {}, false, 1, 2, 3);
    ShardHead huge = make_shard_head(sha256_hex(""), {}, true, 1, 2147483647, 0);
    // Set after the head is made, so its row count no longer follows from its tests.
    // 4000000000000000000 tests over 2147483647 shards are 1862645150 each with some left over, so
    // shard 1 has 1862645151, not the 1 written here.
    huge.tests = 4000000000000000000u;
    huge.rows = 1;
    const Merged forged = merge_shards({{"f", shard_head_line(huge) + shard_end_line(huge, 0)}});
    EXPECT_EQ(forged.error,
              "f: shard 1/2147483647 of 4000000000000000000 tests has 1862645151 rows, but its "
              "first line says 1");
    // Now the head agrees with itself, and the check for missing shards is reached. Of 2147483646
    // missing, five are named and 2147483641 counted, so the message stays short whatever number
    // the file claims.
    huge.rows = 0;
    huge.tests = 0;
    const Merged few = merge_shards({{"f", shard_head_line(huge) + shard_end_line(huge, 0)}});
    EXPECT_EQ(few.error,
              "f: the batch it is a shard of lacks shards 2/2147483647, 3/2147483647, "
              "4/2147483647, 5/2147483647, 6/2147483647 and 2147483641 more: no file given holds "
              "them");
    // First lines a shard never writes.
    const std::string digest(64, 'a');
    const std::string not_shard =
        "x: not a shard output: its first line is not the '# ns_analyze shard K/N: ...' line that "
        "ns_analyze --batch --shard K/N prints";
    const std::string v = ", version 1.0.0 (commit 0)";
    // Each line differs from a valid one in one place: a sign, a shard number outside 1 to N, an
    // unknown format, a digest of 63 digits, no space after "settings", a count too large for an
    // int, or a version that is absent or empty.
    for (const std::string& first : {
             "# ns_analyze shard -1/2: csv, rows 0 of 0, manifest sha256 " + digest + v + ", settings ",
             "# ns_analyze shard +1/2: csv, rows 0 of 0, manifest sha256 " + digest + v + ", settings ",
             "# ns_analyze shard 3/2: csv, rows 0 of 0, manifest sha256 " + digest + v + ", settings ",
             "# ns_analyze shard 0/2: csv, rows 0 of 0, manifest sha256 " + digest + v + ", settings ",
             "# ns_analyze shard 1/2: tsv, rows 0 of 0, manifest sha256 " + digest + v + ", settings ",
             "# ns_analyze shard 1/2: csv, rows 0 of 0, manifest sha256 " + digest.substr(1) + v +
                 ", settings ",
             "# ns_analyze shard 1/2: csv, rows 0 of 0, manifest sha256 " + digest + v + ", settings",
             "# ns_analyze shard 1/99999999999: csv, rows 0 of 0, manifest sha256 " + digest + v +
                 ", settings ",
             // Shards of a build before the version was written.
             "# ns_analyze shard 1/2: csv, rows 0 of 0, manifest sha256 " + digest + ", settings ",
             "# ns_analyze shard 1/2: csv, rows 0 of 0, manifest sha256 " + digest +
                 ", version , settings ",
         }) {
        // The end line is well formed and "h" is no CSV header, so the expected message also shows
        // that the first line is judged before the rest.
        EXPECT_EQ(
            merge_shards({{"x", first + "\nh\n# ns_analyze shard 1/2 ends: rows 0, failed 0\n"}})
                .error,
            not_shard)
            << first;
    }
    // One MiB in a single line that starts as a shard's line does. It must be refused with the
    // usual message, which does not repeat the line.
    const std::string long_line(1 << 20, 'x');
    EXPECT_EQ(merge_shards({{"l", "# ns_analyze shard " + long_line}}).error,
              "l: not a shard output: its first line is not the '# ns_analyze shard K/N: ...' "
              "line that ns_analyze --batch --shard K/N prints");
    // The long line begins like an end line but is none, so it counts as a row: 1 of the 2 the
    // head promises, and then the file stops.
    EXPECT_EQ(merge_shards({{"l", shard_head_line(h1) + "speech,error\n# ns_analyze shard " +
                                      long_line + "\n"}})
                  .error,
              "l: truncated after 1 of its 2 rows: no '# ns_analyze shard K/N ends' line (did its "
              "shard stop early?)");
}

// Needs a program that may be absent, so the test is skipped there rather than failed.
TEST_F(Merge, GnuParallelRecipe) {
    if (!have_program("parallel")) GTEST_SKIP() << "GNU parallel is not installed";
    const std::string m = manifest(MOST_TESTS);
    const CommandResult whole = run_shell(analyze("-j 1 --batch " + quote(m)));
    // The recipe calls ns_analyze by name, so the directory of the tested binary goes first in
    // PATH, before any installed one.
    const std::string bin = std::filesystem::path(ANALYZE).parent_path().string();
    // On this machine alone, and through GNU parallel's login to ':', this
    // machine as a host, as the recipe runs on hosts.
    for (const std::string hosts : {"", ":"}) {
        const std::string out = scratch_dir("parallel");
        // The arguments are the manifest, the number of shards, the result file, the hosts and
        // then options passed on. The hosts are quoted even when empty, which keeps their place,
        // so "-j" is not taken for a host.
        const CommandResult run =
            run_shell("cd " + quote(out) + " && PATH=" + quote(bin) + ":\"$PATH\" " +
                        quote(RECIPES + "/parallel.sh") + " " + quote(m) + " 4 results.csv " +
                        quote(hosts) + " -j 2");
        // The manifest holds the failing test, so the recipe must hand on status 1 and still write
        // the whole result.
        EXPECT_EQ(run.exit_status, whole.exit_status) << hosts << run.error;
        EXPECT_EQ(run.error, "") << hosts;
        EXPECT_EQ(read_text(out + "/results.csv"), whole.output) << hosts;
        // The shard outputs stay beside the result; part4 is the last of the 4 asked for.
        EXPECT_TRUE(std::filesystem::exists(out + "/results.csv.parts/part4"));
    }
}

// The guide shows the recipes as they are in examples/cluster.
TEST(Recipes, TheGuideShowsTheFilesAsTheyAre) {
    const std::string page = read_text(BATCHES_PAGE);
    for (const char* name : {"submit.sh", "shard.sbatch", "merge.sbatch", "parallel.sh"}) {
        const std::string text = read_text(RECIPES + "/" + name);
        // An empty text would only search the page for an empty block, which says nothing about
        // the recipe.
        ASSERT_FALSE(text.empty()) << name;
        // The fences are part of the search, so a block with a line more or less at either end
        // does not match. The file must end in a line end for the closing fence to follow.
        EXPECT_NE(page.find("```bash\n" + text + "```\n"), std::string::npos) << name;
    }
    EXPECT_EQ(page.find("paste"), std::string::npos);
}

}  // namespace
}  // namespace nsm::analyze
