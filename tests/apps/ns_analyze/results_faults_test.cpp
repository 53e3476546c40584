// Summaries, comparisons, merges and pages as a hostile user and a failing
// machine try them: no threads to start, manifests on pipes, special files
// in place of results, thousands of tag keys, signals while files are being
// written, names that would break a link or drive the terminal, and lost
// output. Each run ends with status 0 after its whole output, or 1 with one
// line that says why (or by the signal it was sent, leaving nothing behind).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "results/digest.h"
#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using nsm_test::have_program;
using nsm_test::SANITIZED;
using nsm_test::ProcessResult;
using nsm_test::quote;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;
namespace fs = std::filesystem;

const std::string ANALYZE = NSA_BINARY;
// Several tests change to a scratch folder before they run the program with these paths, so this
// has to be an absolute path.
const std::string EXAMPLES = NSM_EXAMPLES;
const std::string SLOW_WRITES = NSM_SLOW_WRITE_SHIM;

// Only the program's path is quoted here. The arguments reach the shell as they are, so callers
// quote their own paths and can add redirections.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// One manifest line without tags: the clean speech, the input and the output, separated by tabs.
// Tests repeat it to get a batch of several rows.
std::string example_line() {
    return EXAMPLES + "/speech.raw\t" + EXAMPLES + "/input.raw\t" + EXAMPLES + "/output.raw\n";
}

// Every name in `folder` holding ".partial-": the tools' temporaries.
std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    // With an error code the iterator of a missing folder is simply at its end, so a folder that
    // was never made gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".partial-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A folder that a run as another user (nobody) may read and write.
std::string open_folder(const std::string& name) {
    const std::string dir = scratch_dir(name);
    // Adding the bits keeps those already set. The thread test needs this when started as root:
    // its runs then go on as user 65534, who must read the results and write the page here.
    fs::permissions(dir, fs::perms::all, fs::perm_options::add);
    return dir;
}

// A batch's results of the example recordings, CSV and JSON lines.
class ResultsFaults : public ::testing::Test {
protected:
    // Static because GoogleTest makes a new fixture object for each test, while the batches are
    // run once, in SetUpTestSuite, and their files shared. Tests may add files to this folder but
    // must leave r.csv and r.jsonl as they are.
    static std::string dir;
    static void SetUpTestSuite() {
        dir = open_folder("results_faults");
        write_text(dir + "/m.tsv", example_line() + example_line() + example_line());
        ASSERT_EQ(run_shell(analyze("--batch " + quote(dir + "/m.tsv")) + " > " + quote(dir + "/r.csv"))
                      .exit_status,
                  0);
        ASSERT_EQ(run_shell(analyze("--json --batch " + quote(dir + "/m.tsv")) + " > " +
                            quote(dir + "/r.jsonl"))
                      .exit_status,
                  0);
    }
};
std::string ResultsFaults::dir;

// --- Threads that cannot be started -----------------------------------------

TEST_F(ResultsFaults, SummariesComparisonsAndPagesNeedNoThreadOfTheirOwn) {
    if (!have_program("prlimit") || (getuid() == 0 && !have_program("setpriv"))) {
        GTEST_SKIP() << "needs prlimit (and setpriv as root) from util-linux";
    }
    // The process limit binds root not at all: run as nobody then.
    const std::string as_user =
        getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The limit counts the user's processes and threads together, so at 1 no further thread can
    // start. prlimit and env replace themselves with the next program and need no new process.
    // Leak detection is off because the leak checker starts a helper task of its own at exit,
    // which the limit would refuse.
    const std::string limited = as_user + "prlimit --nproc=1:1 env ASAN_OPTIONS=detect_leaks=0 ";
    const std::string r = quote(dir + "/r.csv");
    const std::string page = dir + "/page.html";
    const std::vector<std::string> runs = {
        "-j 8 --summary " + r,
        "-j 8 --summary " + quote(dir + "/r.jsonl") + " --json",
        "-j 8 --compare " + r + " " + r,
        "-j 8 --summary " + r + " --html " + quote(page),
        "-j 8 --compare " + r + " " + r + " --html " + quote(page),
    };
    for (const std::string& args : runs) {
        SCOPED_TRACE(args);
        // The reference run has the same user and arguments and lacks only the limit, so a
        // difference in the output can come only from the missing threads.
        const ProcessResult free_run = run_shell(as_user + analyze(args));
        ASSERT_EQ(free_run.exit_status, 0) << free_run.error;
        // Read before the limited run, which writes its page to the same path and would replace
        // the reference.
        const std::string free_page = args.find("--html") != std::string::npos ? read_text(page) : "";
        const ProcessResult one = run_shell(limited + analyze(args));
        EXPECT_EQ(one.exit_status, 0) << one.error;
        EXPECT_EQ(one.output, free_run.output);
        // No warning is accepted here: these modes must not even try to start a thread that they
        // then have to do without. The batch further down does try, and says so.
        EXPECT_EQ(one.error, "");
        if (!free_page.empty()) {
            EXPECT_EQ(read_text(page), free_page);
        }
    }
    // A batch with its page: the rows on the calling thread, then the page.
    const std::string batch = "-j 4 --batch " + quote(dir + "/m.tsv") + " --html " + quote(page);
    const ProcessResult free_batch = run_shell(as_user + analyze(batch));
    ASSERT_EQ(free_batch.exit_status, 0) << free_batch.error;
    const std::string free_page = read_text(page);
    const ProcessResult one = run_shell(limited + analyze(batch));
    // A batch that gets no thread still has to succeed. The shortage may show only in the warning
    // on standard error, while rows and page stay the same byte for byte.
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.output, free_batch.output);
    EXPECT_EQ(one.error,
              "ns_analyze: warning: could start only 0 of 3 threads (resource temporarily "
              "unavailable); the batch runs on the calling thread alone\n");
    EXPECT_EQ(read_text(page), free_page);
}

// --- Manifests read from pipes ------------------------------------------------

TEST_F(ResultsFaults, ShardsOfTwoManifestsGivenThroughPipesDoNotMerge) {
    const std::string d = scratch_dir("piped_shards");
    const std::string one = example_line() + example_line();
    // Both manifests hold the same two tests and differ only in a comment line. Both are also read
    // under the name /dev/stdin, so neither the rows nor the path can tell the shards apart; only
    // the digest of the bytes can.
    const std::string other = "# another set\n" + example_line() + example_line();
    write_text(d + "/one.tsv", one);
    write_text(d + "/other.tsv", other);
    const std::string in_d = "cd " + quote(d) + " && ";
    // The status of a pipeline is that of its last command, so this checks ns_analyze and not cat.
    ASSERT_EQ(run_shell(in_d + "cat one.tsv | " + analyze("--batch /dev/stdin --shard 1/2 > p1"))
                  .exit_status,
              0);
    ASSERT_EQ(run_shell(in_d + "cat other.tsv | " + analyze("--batch /dev/stdin --shard 2/2 > p2"))
                  .exit_status,
              0);
    // The digest is that of the bytes that came through the pipe.
    EXPECT_NE(read_text(d + "/p1").find("manifest sha256 " + sha256_hex(one) + ","), std::string::npos);
    EXPECT_NE(read_text(d + "/p2").find("manifest sha256 " + sha256_hex(other) + ","), std::string::npos);
    const ProcessResult merged = run_shell(in_d + analyze("--merge p1 p2"));
    EXPECT_EQ(merged.exit_status, 1);
    EXPECT_EQ(merged.output, "");
    // The second file is the one refused, measured against the first. The message shows the first
    // 12 hex digits of each digest.
    EXPECT_EQ(merged.error, "ns_analyze: p2: a shard of another manifest than p1 (sha256 " +
                                sha256_hex(other).substr(0, 12) + "... against " +
                                sha256_hex(one).substr(0, 12) + "...)\n");
    // The same manifest through two pipes merges into the whole batch.
    ASSERT_EQ(run_shell(in_d + "cat one.tsv | " + analyze("--batch /dev/stdin --shard 2/2 > p2"))
                  .exit_status,
              0);
    const ProcessResult whole = run_shell(in_d + analyze("--batch one.tsv"));
    // The shards are given in reverse order on purpose: the merged output must still equal that of
    // the whole batch, rows in manifest order.
    const ProcessResult good = run_shell(in_d + analyze("--merge p2 p1"));
    EXPECT_EQ(good.exit_status, 0) << good.error;
    EXPECT_EQ(good.output, whole.output);
}

// --- Special files in place of results ----------------------------------------

TEST_F(ResultsFaults, SpecialFilesAreRefusedAtOnceWithTheReason) {
    const std::string d = scratch_dir("special_results");
    const std::string fifo = d + "/fifo";
    // Nothing opens the write end of this pipe, so an ordinary blocking open for reading would
    // wait forever. A read from a pipe without a writer gives end of file at once, which is why
    // the expected reason is an empty file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each link's relative target is the other link in the same folder, so resolving either one
    // goes round until the system gives up.
    fs::create_symlink("loop_b", d + "/loop_a");
    fs::create_symlink("loop_a", d + "/loop_b");
    const std::string socket_path = d + "/socket";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated. It must fit
    // in sun_path, or the socket would get another name than socket_path.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket's file. Opening such a file like a regular one fails with
    // "no such device or address", the reason expected below.
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string r = quote(dir + "/r.csv");
    struct Case {
        std::string args;
        std::string error;  // the whole of standard error
    };
    // The wording follows the mode: --summary and --compare speak of results, --merge of a shard
    // output. Byte positions count from 1, so the very first byte of /dev/zero is byte 1.
    const Case cases[] = {
        {"--summary " + quote(fifo), fifo + ": the file is empty"},
        {"--compare " + r + " " + quote(fifo), fifo + ": the file is empty"},
        {"--merge " + quote(fifo),
         fifo + ": empty, not a shard output (did its shard stop before it began?)"},
        {"--summary /dev/zero", "/dev/zero: holds a NUL byte at byte 1: not text, so not the results"},
        {"--compare /dev/zero " + r,
         "/dev/zero: holds a NUL byte at byte 1: not text, so not the results"},
        {"--merge /dev/zero",
         "/dev/zero: holds a NUL byte at byte 1: not text, so not the shard output"},
        {"--summary " + quote(socket_path),
         "cannot open the results " + socket_path + ": no such device or address"},
        {"--merge " + quote(socket_path),
         "cannot open the shard output " + socket_path + ": no such device or address"},
        {"--summary " + quote(d + "/loop_a"),
         "cannot open the results " + d + "/loop_a: too many levels of symbolic links"},
        {"--summary " + quote(d), "cannot read the results " + d + ": it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // `timeout`: a hang fails the test instead of stopping the suite.
        const ProcessResult run = run_shell("timeout 20 " + analyze(c.args));
        // When its time runs out, timeout ends with status 124, so a hang shows up here as a wrong
        // status.
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.error, "ns_analyze: " + c.error + "\n");
    }
    // Random bytes hold a NUL within the first few hundred.
    const ProcessResult random = run_shell("timeout 20 " + analyze("--summary /dev/urandom"));
    EXPECT_EQ(random.exit_status, 1);
    // The position of the first NUL changes from run to run, so only the text before and after the
    // number is compared.
    EXPECT_TRUE(random.error.starts_with("ns_analyze: /dev/urandom: holds a NUL byte at byte "))
        << random.error;
    EXPECT_TRUE(random.error.ends_with(": not text, so not the results\n")) << random.error;
    ::close(s);
}

// /dev/full can be opened, but each write to it fails for lack of space. A short output may stay
// in a buffer until the program ends, so the failure has to be noticed at the last flush too, not
// only while printing.
TEST_F(ResultsFaults, LostOutputSaysTheSystemsReason) {
    const std::string r = quote(dir + "/r.csv");
    for (const std::string& args :
         {"--summary " + r, "--summary " + r + " --json", "--compare " + r + " " + r,
          "--compare " + r + " " + r + " --csv"}) {
        SCOPED_TRACE(args);
        const ProcessResult run = run_shell(analyze(args) + " > /dev/full");
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.error, "ns_analyze: cannot write to standard output: no space left on device\n");
    }
}

// --- Thousands of tag keys --------------------------------------------------------

TEST_F(ResultsFaults, ThousandsOfDistinctTagKeysFitInLittleMemory) {
    // These sanitizers reserve far more address space than the limit set below allows, so the
    // program would fail before it read a row.
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
    // Each row its own key: one value per key and row would take 2 GB.
    constexpr int ROWS = 8000;
    const std::string row = read_text(dir + "/r.jsonl").substr(0, read_text(dir + "/r.jsonl").find('\n'));
    // Cuts the row just before its empty tags object. The loop then appends an object with one
    // key, and its second closing brace ends the row. This relies on the tags being the row's last
    // member.
    const std::string before_tags = row.substr(0, row.rfind("\"tags\":{}"));
    std::string text;
    for (int i = 0; i < ROWS; ++i) {
        text += before_tags + "\"tags\":{\"k" + std::to_string(i) + "\":\"v\"}}\n";
    }
    // The closing line has to agree with the rows written above: 8000 of them, none failed, as
    // they are copies of a row that succeeded.
    text += "{\"batch_ends\":{\"rows\":" + std::to_string(ROWS) + ",\"failed\":0}}\n";
    const std::string many = dir + "/many_keys.jsonl";
    write_text(many, text);
    // The shell counts in units of 1024 bytes, so this is about 614 MB of address space. 8000 keys
    // times 8000 rows make 64 million pairs, which cannot fit if each pair gets its own value.
    const std::string limit = "ulimit -v 600000; ";
    const ProcessResult summary = run_shell(limit + analyze("-j 2 --summary " + quote(many) + " --csv"));
    ASSERT_EQ(summary.exit_status, 0) << summary.error;
    EXPECT_EQ(summary.error, "");
    // A header, then four figures for all tests and for each key's one value.
    EXPECT_EQ(std::count(summary.output.begin(), summary.output.end(), '\n'), 1 + 4 * (ROWS + 1));
    // The last key is looked up by name, so a list cut short or filled with repeats cannot pass on
    // its line count alone. The number is ROWS - 1 written out, here and in the batch check below,
    // and must change with ROWS.
    EXPECT_NE(summary.output.find("\nk7999,v,dsn_db,1,0,1,0,"), std::string::npos);
    const ProcessResult compared =
        run_shell(limit + analyze("-j 2 --compare " + quote(many) + " " + quote(many) + " --csv"));
    EXPECT_EQ(compared.exit_status, 0) << compared.error;
    EXPECT_EQ(std::count(compared.output.begin(), compared.output.end(), '\n'), 1 + 4 * (ROWS + 1));
    // A manifest of as many keys, each test failing at once: its JSON lines.
    std::string manifest;
    for (int i = 0; i < ROWS; ++i) manifest += "none.raw\tnone.raw\tnone.raw\tk" + std::to_string(i) + "=v\n";
    write_text(dir + "/many_keys.tsv", manifest);
    const ProcessResult batch =
        run_shell(limit + analyze("-j 2 --json --batch " + quote(dir + "/many_keys.tsv")));
    // Failed tests make the batch end with status 1, yet standard error stays empty: the failures
    // are reported as rows and counted in the closing line.
    EXPECT_EQ(batch.exit_status, 1);
    EXPECT_EQ(batch.error, "");
    EXPECT_TRUE(batch.output.ends_with("{\"batch_ends\":{\"rows\":8000,\"failed\":8000}}\n"));
    EXPECT_NE(batch.output.find("\"tags\":{\"k7999\":\"v\"}"), std::string::npos);
}

// --- Signals while files are written -------------------------------------------------

// Runs `args` in `folder` with slow writes to temporaries, sends `signal`
// once one exists, and prints what the shell saw: the temporary, the status.
ProcessResult interrupted(const std::string& folder, const std::string& watched,
                          const std::string& args, const std::string& signal) {
    // The preload setting applies to the ns_analyze command alone, not to ls or grep. Its own
    // output goes to files, so the result holds just two lines: the number of temporaries seen
    // right before the signal, and the status from wait. The loop looks up to 1000 times, 0.01 s
    // apart, so a run that never makes a temporary gives a count of 0 after some ten seconds
    // instead of hanging.
    return run_shell("cd " + quote(folder) + " || exit 1; LD_PRELOAD=" + quote(SLOW_WRITES) +
                     " NSM_SLOW_WRITE_MATCH=.partial- NSM_SLOW_WRITE_MS=2000 " + analyze(args) +
                     " >run.out 2>run.err & pid=$!; "
                     "for i in $(seq 1 1000); do ls -A " + quote(watched) +
                     " 2>/dev/null | grep -q partial- && break; sleep 0.01; done; "
                     "ls -A " + quote(watched) + " | grep -c partial-; kill -" + signal +
                     " $pid; wait $pid; echo \"status $?\"");
}

TEST(Interrupts, LeaveNoTemporaryBehind) {
    // A sanitizer's runtime insists on being loaded first, which a preloaded library prevents.
    if (SANITIZED) GTEST_SKIP() << "the shim would have to come before the sanitizer's runtime";
    const std::string ex = quote(EXAMPLES + "/speech.raw") + " " + quote(EXAMPLES + "/input.raw") +
                           " " + quote(EXAMPLES + "/output.raw");
    struct Case {
        std::string args;
        std::string watched;  // the folder that gets the temporary
        std::string signal;
        int status;  // as the shell reports a process ended by the signal
    };
    // Paths are relative because interrupted() changes to the scratch folder first. The shell
    // reports 128 plus the signal's number, so TERM (15) gives 143 and HUP (1) gives 129. A
    // program that caught the signal and then ended with a status of its own would not match.
    const Case cases[] = {
        {"--convert --write-converted wc " + ex, "wc", "TERM", 128 + SIGTERM},
        {"--convert --write-converted wc " + ex, "wc", "HUP", 128 + SIGHUP},
        {"--batch m.tsv --html 'out/page.html'", "out/page_pictures", "TERM", 128 + SIGTERM},
        {"--svg pictures/one.svg " + ex, "pictures", "TERM", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " " + c.signal);
        const std::string d = scratch_dir("interrupted");
        // Only the --svg case writes into this folder. The folders wc and out/page_pictures are
        // left for the run to make, which is why the shell loop hides the errors of ls.
        fs::create_directories(d + "/pictures");
        write_text(d + "/m.tsv", example_line());
        const ProcessResult run = interrupted(d, c.watched, c.args, c.signal);
        // The leading 1 proves that a temporary existed when the signal was sent. Without it the
        // test could pass on a run that had not begun to write or had already finished.
        EXPECT_EQ(run.output, "1\nstatus " + std::to_string(c.status) + "\n") << read_text(d + "/run.err");
        EXPECT_EQ(temporaries_in(d + "/" + c.watched), std::vector<std::string>{});
    }
}

// nohup sets SIGHUP to be ignored, and that setting survives the start of the next program. A
// program that installs its cleanup handler without looking would undo it and die at the hangup,
// so the handler may be set only where the signal is not ignored.
TEST(Interrupts, AnIgnoredHangupStaysIgnored) {
    if (SANITIZED || !have_program("nohup")) GTEST_SKIP() << "needs nohup, and no sanitizer";
    const std::string d = scratch_dir("nohup");
    const std::string ex = quote(EXAMPLES + "/speech.raw") + " " + quote(EXAMPLES + "/input.raw") +
                           " " + quote(EXAMPLES + "/output.raw");
    // Like interrupted(), but without the count, and the signal must have no effect: the run goes
    // on to status 0. nohup replaces itself with ns_analyze, so $pid is the process that gets the
    // hangup.
    const ProcessResult run = run_shell(
        "cd " + quote(d) + " || exit 1; LD_PRELOAD=" + quote(SLOW_WRITES) +
        " NSM_SLOW_WRITE_MATCH=.partial- NSM_SLOW_WRITE_MS=300 nohup " +
        analyze("--convert --write-converted wc " + ex) +
        " >run.out 2>run.err & pid=$!; for i in $(seq 1 1000); do ls -A wc 2>/dev/null | grep -q partial- "
        "&& break; sleep 0.01; done; kill -HUP $pid; wait $pid; echo \"status $?\"");
    EXPECT_EQ(run.output, "status 0\n") << read_text(d + "/run.err");
    // The finished file must be there under its final name, so surviving the signal also means
    // completing the conversion.
    EXPECT_TRUE(fs::exists(d + "/wc/output.wav"));
    EXPECT_EQ(temporaries_in(d + "/wc"), std::vector<std::string>{});
}

TEST(Interrupts, StaleTemporariesOfEndedRunsGoAtTheNextRun) {
    const std::string d = scratch_dir("stale");
    fs::create_directories(d + "/out/page_pictures");
    write_text(d + "/m.tsv", example_line());
    // A process id past the largest the system gives runs nowhere.
    const long ended = std::stol(read_text("/proc/sys/kernel/pid_max")) + 1;
    // The test's own process is alive during the whole run, so a temporary with its id has to pass
    // for one still in use.
    const std::string mine = std::to_string(getpid());
    // The pattern is a dot, the final name, ".partial-", the process id, a dash and six
    // characters. One file lies beside the page and one among its pictures, so both folders must
    // be swept.
    const std::vector<std::string> stale = {
        "out/page_pictures/.line1.svg.partial-" + std::to_string(ended) + "-Ab12Cd",
        "out/.page.html.partial-" + std::to_string(ended) + "-xYz789",
    };
    // The first name fits the pattern but its process is alive. The others each miss a part of it,
    // and a file that does not fit may be the user's and has to stay.
    const std::vector<std::string> kept = {
        "out/page_pictures/.line1.svg.partial-" + mine + "-Ab12Cd",  // a run still going
        "out/page_pictures/line1.svg.partial-" + std::to_string(ended) + "-Ab12Cd",  // not hidden
        "out/page_pictures/.notes.partial-x-Ab12Cd",   // no process id
        "out/page_pictures/.notes.partial-12-Ab12C",    // not mkstemp's six
        "out/.keep",
    };
    for (const std::string& name : stale) write_text(d + "/" + name, "partial");
    for (const std::string& name : kept) write_text(d + "/" + name, "partial");
    // This batch writes its page to out and its pictures to out/page_pictures, the two folders
    // that hold the planted files.
    const ProcessResult run = run_shell("cd " + quote(d) + " && " + analyze("--batch m.tsv --html out/page.html"));
    EXPECT_EQ(run.exit_status, 0) << run.error;
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(d + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(d + "/" + name)) << name;
}

// --- Names --------------------------------------------------------------------------

TEST(PageLinks, APageNameThatIsNoPlainUrlStillLinksItsPictures) {
    const std::string d = scratch_dir("links");
    write_text(d + "/m.tsv", example_line());
    // The single quotes keep the shell from acting on the space, # and ? in the name.
    const ProcessResult run = run_shell("cd " + quote(d) + " && " +
                                        analyze("--batch m.tsv --html 'out/rep#1 a?b%.html'"));
    ASSERT_EQ(run.exit_status, 0) << run.error;
    ASSERT_TRUE(fs::exists(d + "/out/rep#1 a?b%_pictures/line1.svg"));
    const std::string page = read_text(d + "/out/rep#1 a?b%.html");
    // In a link a bare # would start a fragment and a bare ? a query, so the browser would ask for
    // another file. They become %23 and %3F, the space %20, and the percent sign itself %25. On
    // disk the folder keeps the plain name.
    EXPECT_NE(page.find("\"rep%231%20a%3Fb%25_pictures/line1.svg\""), std::string::npos);
    // Either both searches find nothing, or the first plain "rep#1" is the start of the page's own
    // file name and not of an unescaped link.
    EXPECT_EQ(page.find("rep#1"), page.find("rep#1 a?b%.html"));  // only in the title, if at all
}

TEST(Names, ControlCharactersReachNoTerminal) {
    const std::string d = scratch_dir("control_names");
    // Holds an escape sequence for red, a carriage return, a delete, and the bytes c2 9b, which
    // are UTF-8 for the control character U+009B. When changing it, mind that a hex escape takes
    // in each hex digit that follows.
    const std::string name = "red\x1b[31m\rname\x7f\xc2\x9b.raw";
    const std::string shown = "red\\x1b[31m\\x0dname\\x7f\\u009b.raw";
    write_text(d + "/" + name, read_text(EXAMPLES + "/speech.raw"));
    const std::string ex = quote(EXAMPLES + "/input.raw") + " " + quote(EXAMPLES + "/output.raw");
    const ProcessResult report = run_shell(analyze(quote(d + "/" + name) + " " + ex));
    ASSERT_EQ(report.exit_status, 0) << report.error;
    EXPECT_NE(report.output.find(shown), std::string::npos) << report.output;
    for (const char c : report.output) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative there and
        // wrongly fail the comparison with 0x20.
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
        EXPECT_NE(static_cast<unsigned char>(c), 0x7f);
    }
    const ProcessResult delays = run_shell(analyze("--find-delays " + quote(d + "/" + name) + " " + ex));
    EXPECT_EQ(delays.exit_status, 0) << delays.error;
    EXPECT_TRUE(delays.output.starts_with("Delays against the clean speech " + d + "/" + shown + "\n"))
        << delays.output;
    // An error that names it, on standard error.
    const ProcessResult missing = run_shell(analyze(quote(d + "/missing" + name) + " " + ex));
    EXPECT_EQ(missing.error, "ns_analyze: cannot open the speech file " + d + "/missing" + shown +
                                 ": no such file or directory\n");
    // In the CSV and the summary's data the bytes are the user's, as given.
    write_text(d + "/m.tsv", d + "/" + name + "\t" + EXAMPLES + "/input.raw\t" + EXAMPLES +
                                 "/output.raw\n");
    const ProcessResult batch = run_shell(analyze("--batch " + quote(d + "/m.tsv")));
    // The newline in front ties the match to the start of a row below the header. The speech path
    // must come back quoted and with its raw bytes, since a program reads this output and needs
    // the real file name.
    EXPECT_NE(batch.output.find("\n\"" + d + "/" + name + "\","), std::string::npos) << batch.output;
    write_text(d + "/r.csv", batch.output);
    const ProcessResult summary = run_shell(analyze("--summary " + quote(d + "/r.csv")));
    EXPECT_EQ(summary.exit_status, 0);
    // The CSV just saved contains the raw escape byte, so its absence here shows that the
    // summary's text does not pass it on.
    EXPECT_EQ(summary.output.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace nsm::analyze
