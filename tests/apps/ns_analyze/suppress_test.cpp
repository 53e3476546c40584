// ns_analyze --batch --suppressor as a user runs it, on a small made set:
// commands that copy, halve, fail, hang, write nothing or the wrong file,
// shards and their merge, and the built-in baselines; and the command's
// words as a shell splits them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "support/random.h"
#include "support/test_support.h"
#include "apps/ns_analyze/suppress/suppress.h"
#include "testset/testset.h"

namespace {

using nsm_test::quote;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;

// Both macros are defined outside this file, so the binary under test and the example folder are
// fixed when the tests are compiled.
const std::string ANALYZE = NSA_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;

// Only the binary's path is quoted here. The shell sees `args` as it stands, so callers quote
// their own paths and commands and can add redirections such as `> part1`.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// Two tests (one speech file, one noise, SNR 5 and 15 dB) at `rate`.
std::string made_set(int rate) {
    // The folder is named after the rate, so the 8000 Hz and 16000 Hz sets do not share one.
    const std::string dir = scratch_dir("suppress_set_" + std::to_string(rate));
    // A fixed seed gives the same noise on every run, so a measured figure changes only when the
    // tool does.
    nsm::test::SplitMix64 rng{11};
    std::vector<int16_t> noise(8000 * 30);
    double low = 0.0;
    for (int16_t& s : noise) {
        // A one-pole low-pass: with draws from -1 to 1, |low| cannot pass 0.9 + 0.1 = 1, so the
        // samples below stay within 20000 and fit int16_t without clipping.
        low = 0.9 * low + 0.1 * rng.between(-1.0, 1.0);
        s = static_cast<int16_t>(std::lround(low * 20000.0));
    }
    // The noise is 30 s long (240000 samples) and is written at 8000 Hz whatever `rate` is.
    // write_wav hands back a text that is empty on success.
    EXPECT_EQ(nsm::testset::write_wav(dir + "/noise.wav", noise, 0, 8000), "");
    std::filesystem::copy_file(EXAMPLES + "/speech.raw", dir + "/talk.raw");
    // The plan names its files relative to its own folder, hence the copy of the speech beside it.
    // The names `talk` and `hum` come back in the test folders, as in talk_hum_-26dBov_snr5, and
    // in the speech_file and noise columns.
    write_text(dir + "/plan.json", R"({"speech": "talk.raw", "noise": {"hum": "noise.wav"},
      "speech_level_dbov": -26, "snr_db": [5, 15], "rate": )" + std::to_string(rate) + "}");
    // A failure is noted with EXPECT because ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    const auto r = run_shell(analyze("--make-tests " + quote(dir + "/plan.json") + " " + quote(dir + "/set")));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    return dir + "/set";
}

// The set is built at the first call and then shared by the tests of this process, so a test must
// write its outputs elsewhere and leave this folder unchanged.
const std::string& set8() {
    static const std::string dir = made_set(8000);
    return dir;
}

// The rows of a CSV output less the header and the batch's end line, which
// must be there and count them, each split at commas (no field of these
// tests holds one).
std::vector<std::vector<std::string>> rows_of(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.starts_with("# ns_analyze batch ends: rows ")) {
            // The end line is held against the rows read so far. The comma after the number keeps
            // a count of 2 from matching 20.
            EXPECT_TRUE(line.starts_with("# ns_analyze batch ends: rows " + std::to_string(rows.size()) + ","))
                << line;
            EXPECT_FALSE(std::getline(in, line)) << "after the end line: " << line;
            break;
        }
        std::vector<std::string> f;
        std::size_t at = 0;
        // Empty fields are kept, so `a,,b` gives three and the column numbers below hold for
        // failed rows too. The last field has no comma after it and is added once the loop ends.
        for (std::size_t c; (c = line.find(',', at)) != std::string::npos; at = c + 1) f.push_back(line.substr(at, c - at));
        f.push_back(line.substr(at));
        rows.push_back(f);
    }
    return rows;
}

// Zero-based places in HEADER: speech is 0, so tnlr_db is 3 and error is 10.
constexpr int TNLR = 3, NPLR = 4, SNRI = 5, DSN = 6, STATUS = 9, ERROR = 10;

// The closing newline is part of the text, so comparing it as a prefix also shows that no further
// column follows.
const std::string HEADER =
    "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
    "input_delay,output_delay,input_delay_source,output_delay_source,warnings,speech_file,noise,"
    "level,snr\n";

// The rows a plain batch prints for the outputs of a run: what the
// suppressor run must print too.
std::string plain_batch_of(const std::string& set, const std::string& run, const std::string& options) {
    // Each manifest line is rewritten for a batch without a suppressor. The speech and input paths
    // get the set's folder in front, since the new manifest lies elsewhere; the third field, the
    // output, is replaced by the file the run wrote; the rest is copied from its tab on.
    std::string manifest;
    std::istringstream in(read_text(set + "/manifest.tsv"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t t1 = line.find('\t');
        const std::size_t t2 = line.find('\t', t1 + 1);
        const std::size_t t3 = line.find('\t', t2 + 1);
        // The test's name is the folder of its speech file: talk_hum_-26dBov_snr5/speech.wav gives
        // talk_hum_-26dBov_snr5, which is also the folder's name under RUN.
        const std::string test = line.substr(0, line.find('/'));
        manifest += set + "/" + line.substr(0, t1) + "\t" + set + "/" + line.substr(t1 + 1, t2 - t1 - 1) +
                    "\t" + run + "/" + test + "/output.wav" + line.substr(t3) + "\n";
    }
    const std::string name = scratch_dir("plain") + "/m.tsv";
    write_text(name, manifest);
    // --auto-delays is given here because a suppressor run measures with it unasked; the head of a
    // shard's output, checked in the last test, shows it.
    return run_shell(analyze("--batch " + quote(name) + " --auto-delays " + options)).output;
}

// Manifest paths as the suppressor run prints them: relative to the
// manifest, except the outputs, which are named under RUN.
std::string with_set_paths(std::string text, const std::string& set) {
    // Every occurrence goes, as a row holds both a speech and an input path. The search starts
    // afresh each time and ends because each round shortens the text. Paths under RUN do not start
    // with this prefix and stay whole.
    const std::string prefix = set + "/";
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
}

TEST(Suppressor, ACopyOfTheInputMeasuresZeroEverywhere) {
    const std::string run = scratch_dir("copy") + "/run";
    const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") +
                                     " --suppressor 'cp {input} {output}' --outputs " + quote(run)));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.output.substr(0, HEADER.size()), HEADER);
    const auto rows = rows_of(r.output);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[STATUS], "ok");
        // Compared as text, so the zeros must be exact to six decimals and a `-0.000000` would
        // fail.
        EXPECT_EQ(row[TNLR] + " " + row[NPLR] + " " + row[SNRI] + " " + row[DSN],
                  "0.000000 0.000000 0.000000 0.000000");
    }
    // Byte for byte the same as measuring the files left under RUN in a plain batch, so the
    // suppressor run may neither add to nor round its rows differently.
    EXPECT_EQ(r.output, with_set_paths(plain_batch_of(set8(), run, ""), set8()));
    const std::string record = read_text(run + "/run.json");
    // The command is recorded with its placeholders, not with one test's paths. Only the first two
    // characters of the start are compared, as the rest changes from run to run.
    EXPECT_NE(record.find("\"command\": \"cp {input} {output}\",\n  \"version\": \"1.0.0\",\n  \"start\": \"20"), std::string::npos) << record;
    EXPECT_TRUE(std::filesystem::exists(run + "/talk_hum_-26dBov_snr5/output.wav"));
}

TEST(Suppressor, RateAndTestAreReplacedInTheCommand) {
    const std::string base = scratch_dir("placeholders");
    const std::string log = base + "/log";
    // After `sh -c SCRIPT` the words count from $0, so $0 is the input, $1 the output, $2 the
    // rate, $3 the test and $4 the log. The log's path goes in unquoted and must therefore hold no
    // space.
    const std::string command = "sh -c 'cp \"$0\" \"$1\" && echo \"$2 $3\" >> \"$4\"' {input} {output} {rate} {test} " + log;
    // With one job the tests run one after the other, which the order of the log's two lines
    // relies on.
    const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") + " --jobs 1 --suppressor " +
                                     quote(command) + " --outputs " + quote(base + "/run")));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    EXPECT_EQ(read_text(log), "8000 talk_hum_-26dBov_snr5\n8000 talk_hum_-26dBov_snr15\n");
    // A manifest whose input is missing: that test fails as a batch's would.
    const std::string manifest = base + "/m.tsv";
    write_text(manifest, set8() + "/talk_hum_-26dBov_snr5/speech.wav\t" + base + "/gone.wav\tt/output.wav\n");
    const auto missing = run_shell(analyze("--batch " + quote(manifest) + " --suppressor " + quote(command) +
                                           " --outputs " + quote(base + "/run2")));
    EXPECT_EQ(missing.exit_status, 1);
    // The leading `,error,` and the closing comma pin the message to the whole of the error field.
    EXPECT_NE(missing.output.find(",error,cannot open the input file " + base + "/gone.wav: no such file or directory,"),
              std::string::npos) << missing.output;
}

TEST(Suppressor, HalvingTheInputLowersTheNoiseBySixDecibels) {
    if (!nsm_test::have_program("sox")) GTEST_SKIP() << "needs sox";
    const std::string run = scratch_dir("halve") + "/run";
    // A shell script, with the names as its arguments.
    const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") + " --jobs 2" +
                                     " --suppressor \"sh -c 'sox -D \\\"\\$0\\\" \\\"\\$1\\\" vol 0.5' {input} {output}\"" +
                                     " --outputs " + quote(run)));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    const auto rows = rows_of(r.output);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Half the amplitude is 20 log10(2) = 6.0206 dB less. Speech and noise fall by the same
        // amount, so the SNR improvement stays at 0.
        EXPECT_NEAR(std::stod(row[TNLR]), 6.0206, 0.01);
        EXPECT_NEAR(std::stod(row[NPLR]), 6.0206, 0.01);
        EXPECT_NEAR(std::stod(row[SNRI]), 0.0, 0.01);
    }
    EXPECT_EQ(r.output, with_set_paths(plain_batch_of(set8(), run, ""), set8()));
}

// One way for a suppressor to go wrong, with the message it must lead to. The name only labels a
// failed check.
struct FailingCommand {
    const char* name;
    std::string command;
    std::string error;  // the rows' error field
};

TEST(Suppressor, ATestWhoseSuppressorFailsIsAnErrorAndTheRestGoOn) {
    if (!nsm_test::have_program("sox")) GTEST_SKIP() << "needs sox";
    // The first case writes two lines to standard error, and only the last is quoted in the
    // message. `shorter` keeps one second, 8000 samples at 8000 Hz, and `format` changes nothing
    // but the sample format, so each trips its own check.
    const std::vector<FailingCommand> cases = {
        {"fails", "sh -c 'echo first >&2; echo \"it broke\" >&2; exit 3' {input} {output}",
         "the suppressor failed (exit status 3): it broke"},
        {"killed", "sh -c 'kill -9 $$' {input} {output}", "the suppressor failed (killed by signal 9)"},
        {"hangs", "sh -c 'sleep 20' {input} {output}", "the suppressor ran longer than 0.5 s and was stopped"},
        {"nothing", "true {input} {output}", "the suppressor wrote no output file"},
        {"fifo", "sh -c 'mkfifo \"$1\"' {input} {output}", "the suppressor's output is not a regular file"},
        {"missing", "no-such-suppressor {input} {output}",
         "cannot run no-such-suppressor: no such file or directory"},
        {"shorter", "sox {input} {output} trim 0 1", "the suppressor's output holds 8000 samples, not the input's 129440"},
        {"format", "sox {input} -b 24 {output}",
         "the suppressor's output is 8000 Hz, 1 channel, 24-bit PCM (WAV extensible), not 8000 Hz, 1 channel, 16-bit PCM (WAV) as its input"},
        {"not_audio", "sh -c 'echo hello > \"$1\"' {input} {output}",
         "the suppressor's output does not read as audio of the input's format (8000 Hz, 1 channel, 16-bit PCM (WAV))"},
    };
    const std::string base = scratch_dir("failing");
    // An earlier, good run into the same folders: its outputs must go.
    const std::string run = base + "/run";
    // Asserted, because without these good files the later checks that no output is left would
    // prove nothing.
    ASSERT_EQ(run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") +
                                " --suppressor 'cp {input} {output}' --outputs " + quote(run))).exit_status, 0);
    for (const FailingCommand& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") + " --suppressor " +
                                         quote(c.command) + " --suppressor-timeout 0.5 --outputs " + quote(run)));
        // The hanging command sleeps 20 s, so ending within 10 s shows that the 0.5 s limit cut it
        // short and that the tool did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.error, "");
        const std::string t5 = "talk_hum_-26dBov_snr5", t15 = "talk_hum_-26dBov_snr15";
        const auto row = [&](const std::string& t, const std::string& snr) {
            // A message with a comma is put in double quotes in the CSV, as in `holds 8000
            // samples, not the input's 129440`. That is why this test builds whole rows to compare
            // instead of using rows_of, which splits at every comma.
            const std::string field = c.error.find(',') == std::string::npos ? c.error : "\"" + c.error + "\"";
            // The seven commas before `error` enclose six empty fields, tnlr_db to pause_frames: a
            // failed test has no figures, but it keeps its delays and the set's own columns.
            return t + "/speech.wav," + t + "/input.wav," + run + "/" + t + "/output.wav,,,,,,,error," + field +
                   ",0,0,given,given,,talk,hum,-26," + snr + "\n";
        };
        EXPECT_EQ(r.output, HEADER + row(t5, "5") + row(t15, "15") +
                                "# ns_analyze batch ends: rows 2, failed 2\n");
        // Neither the earlier run's output nor a half-written file may stay, or a later plain
        // batch could measure it as this suppressor's work.
        EXPECT_FALSE(std::filesystem::exists(run + "/" + t5 + "/output.wav"));
        EXPECT_FALSE(std::filesystem::exists(run + "/" + t5 + "/output.partial.wav"));
    }
}

TEST(Suppressor, ATerminatedRunEndsItsSuppressorsToo) {
    const std::string base = scratch_dir("terminated");
    const std::string pids = base + "/pids";
    // exec keeps the process number, so the number that $$ logs is that of the sleep itself, which
    // would outlive the test if it were not ended.
    const std::string command = "sh -c 'echo $$ >> " + pids + "; exec sleep 30' {input} {output}";
    // The first sleep lets the suppressors start and log their numbers before the signal; the 0.3
    // s lets the ended ones vanish. `kill -0` sends nothing and only asks whether a process
    // exists, so each survivor adds an `alive` line to the output.
    const auto r = run_shell("( " + analyze("--batch " + quote(set8() + "/manifest.tsv") + " --jobs 2 --suppressor " +
                                            quote(command) + " --outputs " + quote(base + "/run")) +
                             " & p=$!; sleep 1; kill -TERM $p; wait $p; echo status=$? ); sleep 0.3; " +
                             "for q in $(cat " + quote(pids) + "); do kill -0 $q 2>/dev/null && echo alive $q; done; true");
    // 143 is 128 + 15, the shell's status for a process ended by SIGTERM.
    EXPECT_EQ(r.output, "status=143\n");
    // With no numbers logged the loop above would have nothing to look for and pass, so at least
    // one suppressor must have started.
    EXPECT_EQ(read_text(pids).size() > 0, true);
    EXPECT_FALSE(std::filesystem::exists(base + "/run/talk_hum_-26dBov_snr5/output.partial.wav"));
}

TEST(Suppressor, RefusesACommandWithoutItsPlaceholders) {
    const struct {
        std::string command, error;
    } cases[] = {
        {"cp {input} out.wav", "the suppressor command names neither or only one of {input} and {output}: it must read {input} and write {output}"},
        {"cp 'in {output}", "the command's single quote is not closed"},
        {"builtin:speex:3", "builtin:speex:DB takes a suppression from -100 to 0 dB, not '3'"},
        {"builtin:webrtc:4", "builtin:webrtc:LEVEL takes a level from 0 to 3, not '4'"},
        {"builtin:rnnoise", "no built-in suppressor 'rnnoise' (builtin:speex or builtin:webrtc)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string run = scratch_dir("refused") + "/run";
        const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") + " --suppressor " +
                                         quote(c.command) + " --outputs " + quote(run)));
        EXPECT_EQ(r.error, "ns_analyze: --suppressor: " + c.error + "\n");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
        // The command is checked before anything is made: no run folder, and above not even the
        // CSV header.
        EXPECT_FALSE(std::filesystem::exists(run));
    }
}

TEST(Suppressor, WordsAreSplitAsAShellSplitsThem) {
    const struct {
        // Inside double quotes a backslash is dropped before a quote or a dollar but kept before
        // q, so "x\"y\$z\q" gives x"y$z\q. Variables, `*`, `~` and `$(ls)` stay as written, since
        // the words are split but not expanded. An empty pair of quotes vanishes inside a word,
        // yet makes an empty word when it stands alone.
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
        {"\"x\\\"y\\$z\\q\"", {"x\"y$z\\q"}},
        {"'$HOME' * ~ $(ls)", {"$HOME", "*", "~", "$(ls)"}},
        {"a''b \"\"", {"ab", ""}},
        {"sh -c 'sox \"$0\" \"$1\"' {input} {output}", {"sh", "-c", "sox \"$0\" \"$1\"", "{input}", "{output}"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(nsm::suppress::split_words(c.text, &words, &error)) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    // The values come in the order input, output, rate, test. Placeholders are replaced anywhere
    // in a word, even side by side: {test}{output} becomes t1o.wav.
    EXPECT_EQ(nsm::suppress::substitute("--in={input}:{rate}:{test}{output}",
                                        {"i.wav", "o.wav", "8000", "t1"}),
              "--in=i.wav:8000:t1o.wav");
}

// Meant for runs without failed rows, as std::stod throws on an empty field. With no rows at all
// the result is 0/0, a NaN, which passes no EXPECT_GT.
double mean_of(const std::string& csv, int column) {
    double sum = 0.0;
    const auto rows = rows_of(csv);
    for (const auto& row : rows) sum += std::stod(row[column]);
    return sum / static_cast<double>(rows.size());
}

TEST(Suppressor, BuiltInBaselinesSuppressMoreAtHigherLevels) {
    const struct {
        // Ordered from the weakest suppression to the strongest, which the comparison with the
        // level before depends on.
        std::vector<std::string> levels;
    } baselines[] = {
        {{"builtin:speex:-6", "builtin:speex:-15", "builtin:speex:-30"}},
        {{"builtin:webrtc:0", "builtin:webrtc:1", "builtin:webrtc:2", "builtin:webrtc:3"}},
    };
    for (const auto& b : baselines) {
        // Starts afresh for each baseline, so the two are not compared with each other, and the
        // weakest level must itself lower the noise by more than 1 dB.
        double last_tnlr = 0.0;
        for (const std::string& s : b.levels) {
            SCOPED_TRACE(s);
            const std::string run = scratch_dir("builtin") + "/run";
            const auto r = run_shell(analyze("--batch " + quote(set8() + "/manifest.tsv") +
                                             " --suppressor " + s + " --outputs " + quote(run)));
            ASSERT_EQ(r.exit_status, 0) << r.error;
            EXPECT_EQ(r.error, "");
            const double tnlr = mean_of(r.output, TNLR);
            // Each step must gain more than 1 dB over the one before, so a level that is read but
            // not passed on to the suppressor would fail here.
            EXPECT_GT(tnlr, last_tnlr + 1.0);
            EXPECT_GT(mean_of(r.output, NPLR), 3.0);
            last_tnlr = tnlr;
            EXPECT_EQ(r.output, with_set_paths(plain_batch_of(set8(), run, ""), set8()));
        }
    }
}

TEST(Suppressor, ASixteenKilohertzSetIsMeasuredThroughConversion) {
    const std::string set = made_set(16000);
    const std::string run = scratch_dir("wide_copy") + "/run";
    const auto r = run_shell(analyze("--batch " + quote(set + "/manifest.tsv") + " --convert" +
                                     " --suppressor 'cp {input} {output}' --outputs " + quote(run)));
    EXPECT_EQ(r.exit_status, 0) << r.error;
    const auto rows = rows_of(r.output);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[TNLR] + " " + row[NPLR] + " " + row[SNRI] + " " + row[DSN],
                  "0.000000 0.000000 0.000000 0.000000");
        EXPECT_NE(row[7], "");  // a speech level, from the converted speech
    }
    // The built-in baselines run at the set's rate.
    const auto w = run_shell(analyze("--batch " + quote(set + "/manifest.tsv") + " --convert" +
                                     " --suppressor builtin:webrtc:2 --outputs " + quote(run + "_webrtc")));
    EXPECT_EQ(w.exit_status, 0) << w.error;
    EXPECT_GT(mean_of(w.output, TNLR), 5.0);
    const std::string out = read_text(run + "_webrtc/talk_hum_-26dBov_snr5/output.wav");
    // Bytes 24 to 27 of a plain WAV header hold the sample rate, low byte first: 80 3e 00 00 is
    // 0x3e80. The length 4 is given because the text would otherwise end at its first zero byte.
    EXPECT_EQ(out.substr(24, 4), std::string("\x80\x3e\0\0", 4));  // 16000 Hz
}

TEST(Suppressor, ShardsRunTheirOwnTestsAndMergeIntoTheWholeRun) {
    const std::string base = scratch_dir("shards");
    const std::string m = quote(set8() + "/manifest.tsv");
    // Shared by the whole run and both shards, so that they differ in nothing but --shard and
    // their rows can be compared.
    const std::string s = " --suppressor 'cp {input} {output}' --outputs " + quote(base + "/run");
    const auto whole = run_shell(analyze("--batch " + m + s));
    ASSERT_EQ(whole.exit_status, 0);
    for (const char* k : {"1", "2"}) {
        const auto part = run_shell(analyze("--batch " + m + s + " --shard " + k + "/2 > " +
                                            quote(base + "/part" + k)));
        ASSERT_EQ(part.exit_status, 0) << part.error;
        // Each shard keeps a record under its own name, so shards that write into one folder do
        // not overwrite each other's.
        EXPECT_TRUE(std::filesystem::exists(base + "/run/run.shard-" + k + "-of-2.json"));
    }
    const std::string head = read_text(base + "/part1");
    // A shard's output carries the options it ran with, the suppressor's command among them.
    EXPECT_NE(head.find(" --auto-delays --suppressor cp {input} {output}\n"), std::string::npos) << head;
    const auto merged = run_shell(analyze("--merge " + quote(base + "/part1") + " " + quote(base + "/part2")));
    EXPECT_EQ(merged.exit_status, 0) << merged.error;
    // Merging gives the whole run's output byte for byte, header and end line included.
    EXPECT_EQ(merged.output, whole.output);
    // A shard of another suppressor does not merge with these.
    const auto other = run_shell(analyze("--batch " + m + " --suppressor 'cp -p {input} {output}' --outputs " +
                                         quote(base + "/run2") + " --shard 2/2 > " + quote(base + "/other2")));
    ASSERT_EQ(other.exit_status, 0) << other.error;
    const auto refused = run_shell(analyze("--merge " + quote(base + "/part1") + " " + quote(base + "/other2")));
    EXPECT_EQ(refused.exit_status, 1);
    // A refused merge prints no rows at all, so a partial table cannot be taken for a result.
    EXPECT_EQ(refused.output, "");
}

}  // namespace
