// Both tools as a hostile user and a failing machine try them: lost
// output, exhausted memory and threads, read errors, pipes in place of
// files, names that are not UTF-8 and odd manifests. Whatever happens, a
// run ends with status 0 after its whole output, or 1 with a line saying
// why; never a signal, a hang, or figures for bytes that were not read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output_parsers.h"
#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using nsm_test::have_program;
using nsm_test::SANITIZED;
using nsm_test::quote;
using nsm_test::scratch_dir;
using testing::batch_csv;
using testing::parse_csv;
using testing::without_end_line;

struct CommandResult {
    std::string out;
    std::string err;
    int status = -1;  // -1 when ended by a signal
};

// The command goes through a shell, so it may hold redirections, pipes, `cd` and `ulimit`. The
// status is then the shell's: for a pipeline, that of its last command. Tests that pipe a tool's
// output must therefore carry the tool's own status out another way.
CommandResult run_command(const std::string& command) {
    const nsm_test::ProcessResult r = nsm_test::run_shell(command);
    return CommandResult{r.output, r.error, r.exit_status};
}

std::string read_file(const std::string& path) { return nsm_test::read_text(path); }
void write_file(const std::string& path, const std::string& text) { nsm_test::write_text(path, text); }

// The build defines these paths as macros. They are quoted with quote() where they enter a
// command, since the shell would split a path that holds a space.
const std::string ANALYZE = NSA_BINARY;
const std::string MEASURE = NSM_BINARY;
// ns_measure's own main and library linked with the shared C library, so
// that LD_PRELOAD reaches its reads (the tool itself links statically).
const std::string MEASURE_PRELOADABLE = NSM_PRELOADABLE_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
const std::string SHIM = NSM_READ_FAULT_SHIM;
const std::string PYTHON = "/usr/bin/python3";
// The figures for the three examples in the order tnlr, nplr, snri, dsn, as the batch CSV names
// them. The last is the third less the second: 13.904433 - 16.293541 = -2.389108. Tests compare
// the text exactly, so a change in the sixth decimal fails them.
const std::string REPORT_LINE = "29.573303, 16.293541, 13.904433, -2.389108\n";
// ns_measure prints this on standard output, where the figures would stand, and leaves standard
// error empty.
const std::string ALLOCATION_LINE = "ERROR: Fail to allocate memory!\n";

// In the order both tools take their files on the command line and in a manifest line. Loops use
// the index as the position of the argument, so the order matters.
const char* const ROLES[] = {"speech", "input", "output"};

std::string example(const std::string& role) { return EXAMPLES + "/" + role + ".raw"; }

std::string three_examples() {
    return quote(example("speech")) + " " + quote(example("input")) + " " +
           quote(example("output"));
}

// One test a line, its three fields separated by tabs. The names carry the examples' folder, so
// the manifest may be written to a scratch folder.
std::string manifest_of_examples(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += example("speech") + "\t" + example("input") + "\t" + example("output") + "\n";
    }
    return text;
}

// With a start position of 0, rfind can match only at the beginning, so a long text is not
// searched through.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A final newline ends the last line and does not begin an empty one: "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives no lines. Without a final newline `end` is npos; substr then cuts
// the oversized length to what is left, and the loop stops.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// --- Lost output ---------------------------------------------------------

TEST(LostOutput, EveryToolAndModeFailsWithTheReason) {
    const std::string dir = scratch_dir("lost_output");
    const std::string manifest = dir + "/m.tsv";
    write_file(manifest, manifest_of_examples(6));
    struct Tool {
        const char* label;
        std::string command;
        bool measure;  // ns_measure's line, else ns_analyze's
    };
    // Besides the reports this covers short outputs such as the usage and the version, which may
    // sit in a buffer until the program ends. An error that shows only at the last flush must
    // still change the status. The "a b c" run fails anyway, but its line goes to standard output
    // too, so losing it must be reported.
    const Tool tools[] = {
        {"ns_measure report", quote(MEASURE) + " " + three_examples(), true},
        {"ns_measure usage", quote(MEASURE), true},
        {"ns_measure failure line", quote(MEASURE) + " a b c", true},
        {"text report", quote(ANALYZE) + " " + three_examples(), false},
        {"JSON", quote(ANALYZE) + " --json " + three_examples(), false},
        {"batch CSV", quote(ANALYZE) + " -j 3 --batch " + quote(manifest), false},
        {"batch JSON lines", quote(ANALYZE) + " -j 3 --json --batch " + quote(manifest), false},
        {"help", quote(ANALYZE) + " --help", false},
        {"version", quote(ANALYZE) + " --version", false},
    };
    // One way of losing standard output, with the reason each tool gives for it. The two tools
    // word the same error differently, by the capital letter, hence two reasons.
    struct Sink {
        const char* label;
        std::string before;  // shell text before the command
        std::string after;   // and after it
        const char* measure_reason;
        const char* analyze_reason;
    };
    const std::string out = quote(dir + "/out");
    // The size limit binds standard error too when it is a file: there it
    // goes through a pipe, and the status follows it as a last line.
    const Sink sinks[] = {
        {"full device", "", " >/dev/full", "No space left on device", "no space left on device"},
        {"closed descriptor", "", " >&-", "Bad file descriptor", "bad file descriptor"},
        {"file-size limit 0", "{ (ulimit -f 0; ", " >" + out + "); echo \"status $?\"; } 2>&1 | cat >&2",
         "File too large", "file too large"},
    };
    for (const Tool& t : tools) {
        for (const Sink& s : sinks) {
            SCOPED_TRACE(std::string(t.label) + ", " + s.label);
            CommandResult r = run_command(s.before + t.command + s.after);
            // Under the size limit the pipeline's own status is that of `cat`, 0, and the tool's
            // stands in the last line. From "...file too large\nstatus 1\n" the 1 is read 7
            // characters after the start of "status ", and the line is cut off, which leaves just
            // what the tool wrote. The other sinks give the tool's status directly, so 1 there
            // skips this step.
            const std::size_t status_at = r.err.rfind("status ");
            if (status_at != std::string::npos && r.status == 0) {
                r.status = std::stoi(r.err.substr(status_at + 7));
                r.err.erase(status_at);
            }
            // All runs must end this way, even the help and the version, which have nothing else
            // that could fail.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::string line =
                t.measure ? std::string("ERROR: Fail to write output, ") + s.measure_reason + "!\n"
                          : std::string("ns_analyze: cannot write to standard output: ") +
                                s.analyze_reason + "\n";
            if (t.measure) {
                EXPECT_EQ(r.err, line);
            } else {
                // A failing test's own line may come first; the last says why.
                ASSERT_GE(r.err.size(), line.size()) << r.err;
                // The size check above comes first because the subtraction is unsigned: with a
                // shorter text it would wrap round and substr would throw.
                EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
            }
        }
    }
}

TEST(LostOutput, BatchStoppedByAFileSizeLimitFails) {
    const std::string dir = scratch_dir("size_limit");
    write_file(dir + "/m.tsv", manifest_of_examples(8));
    // 512-byte blocks in the shell's ulimit: the header and a few rows.
    const CommandResult r = run_command("ulimit -f 1; " + quote(ANALYZE) + " -j 2 --batch " +
                                        quote(dir + "/m.tsv") + " >" + quote(dir + "/out.csv"));
    // Some of the output was written before the limit was met; that must not count as success.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ns_analyze: cannot write to standard output: file too large\n");
    // The write that crosses the limit is cut short at it, and only the next one fails. A file of
    // exactly 512 bytes shows that the tool used the room there was and went on after the short
    // write until it met the error.
    EXPECT_EQ(read_file(dir + "/out.csv").size(), 512u);
}

TEST(LostOutput, BatchWithSigpipeIgnoredStopsAtTheClosedPipe) {
    const std::string dir = scratch_dir("sigpipe");
    write_file(dir + "/m.tsv", manifest_of_examples(300));
    // A signal ignored in the shell stays ignored in the programs it starts, so the tool gets a
    // write error where SIGPIPE would have ended it. `head` leaves after the header while most of
    // the 300 tests are still to come. The pipeline's status is that of `head`, so the tool's
    // status and messages are kept in files.
    const CommandResult r = run_command(
        "(trap '' PIPE; " + quote(ANALYZE) + " -j 2 --batch " + quote(dir + "/m.tsv") + " 2>" +
        quote(dir + "/err") + "; echo $? >" + quote(dir + "/status") + ") | head -n 1");
    EXPECT_EQ(r.out, "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
                     "input_delay,output_delay,input_delay_source,output_delay_source,warnings\n");
    EXPECT_EQ(read_file(dir + "/status"), "1\n");
    EXPECT_EQ(read_file(dir + "/err"), "ns_analyze: cannot write to standard output: broken pipe\n");
}

TEST(LostOutput, PictureFailingHalfwayKeepsTheOldOne) {
    const std::string dir = scratch_dir("picture");
    const std::string picture = dir + "/p.svg";
    const CommandResult good = run_command(quote(ANALYZE) + " --svg " + quote(picture) + " " +
                                           three_examples() + " >/dev/null");
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string before = read_file(picture);
    // The next run's limit of 4 blocks is 2048 bytes with blocks of 512, and 4096 where a shell
    // counts in 1024. A picture larger than 4096 bytes is cut short in both cases.
    ASSERT_GT(before.size(), 4096u);
    // The JSON goes to /dev/null, a device the file-size limit does not bind, so only the picture
    // can fail.
    const CommandResult cut = run_command("ulimit -f 4; " + quote(ANALYZE) + " --json --svg " +
                                          quote(picture) + " " + three_examples() + " >/dev/null");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "ns_analyze: cannot write the picture " + picture + ": file too large\n");
    // The old picture must survive byte for byte, so the new one may not be written over it before
    // it is complete.
    EXPECT_EQ(read_file(picture), before);
    // The picture itself is the one entry expected. A second would be a partly written file left
    // in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
    // Into a folder that does not exist: the reason, and no file.
    const CommandResult nowhere = run_command(quote(ANALYZE) + " --svg " +
                                              quote(dir + "/no/p.svg") + " " + three_examples() +
                                              " >/dev/null");
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "ns_analyze: cannot write the picture " + dir +
                               "/no/p.svg: no such file or directory\n");
}

// --- Exhausted memory and threads ----------------------------------------

// The lowest address-space limit in KiB, from `from` in `step`s, at which
// `command` under it prints `expected` as its standard output's start.
int lowest_limit(const std::string& command, const std::string& expected, int from, int step) {
    for (int limit = from; limit < from + 1000 * step; limit += step) {
        const CommandResult r = run_command("ulimit -v " + std::to_string(limit) + "; " + command);
        if (starts_with(r.out, expected)) return limit;
    }
    return -1;
}

// The searches take coarse steps to find the range, and the sweeps go through it in fine ones. As
// 48 does not divide 256, the sweep also meets limits between those searched, at changing
// distances from them. It runs 2048 KiB past the first success, about 42 limits more, because one
// success does not prove that each larger limit succeeds.
constexpr int LOADER_SEARCH_FROM_KIB = 2048;
constexpr int SEARCH_STEP_KIB = 256;
constexpr int SWEEP_STEP_KIB = 48;
constexpr int SWEEP_PAST_SUCCESS_KIB = 2048;

// The tests share one folder of long recordings, written once before the first of them and only
// read or added to afterwards.
class MemoryLimits : public ::testing::Test {
protected:
    static std::string dir;
    static void SetUpTestSuite() {
        // This runs before any SetUp, so the skip there comes too late to save writing the large
        // files.
        if (SANITIZED) return;
        dir = scratch_dir("memory");
        // A ten-minute test: the examples 43 times over.
        for (const char* role : ROLES) {
            const std::string once = read_file(example(role));
            std::string whole;
            // Repeating the recordings makes them need more memory but leaves the printed figures
            // as they were, so REPORT_LINE is expected of the long test as well.
            for (int i = 0; i < 43; ++i) whole += once;
            write_file(dir + "/" + role + ".raw", whole);
        }
        std::string manifest;
        // Relative names in a regular manifest file are taken from its folder, so these lines mean
        // the long recordings beside it and not the examples.
        for (int i = 0; i < 3; ++i) manifest += "speech.raw\tinput.raw\toutput.raw\n";
        write_file(dir + "/m.tsv", manifest);
    }
    void SetUp() override {
        if (SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
    }
};
std::string MemoryLimits::dir;

TEST_F(MemoryLimits, NsMeasurePrintsTheAllocationLineAtEveryLimit) {
    const std::string files = quote(dir + "/speech.raw") + " " + quote(dir + "/input.raw") + " " +
                              quote(dir + "/output.raw");
    // From the first limit at which the program loads at all.
    const int start = lowest_limit(quote(MEASURE), "USAGE: ", LOADER_SEARCH_FROM_KIB, SEARCH_STEP_KIB);
    const int success = lowest_limit(quote(MEASURE) + " " + files, REPORT_LINE, start, SEARCH_STEP_KIB);
    ASSERT_GT(start, 0);
    ASSERT_GT(success, 0);
    int allocation_lines = 0;
    // Each limit may make a different allocation fail, from the first to the last the program
    // needs. Whichever it is, there are two outcomes: the whole report with status 0, or the
    // allocation line alone with status 1.
    for (int limit = start; limit <= success + SWEEP_PAST_SUCCESS_KIB; limit += SWEEP_STEP_KIB) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limit));
        const CommandResult r =
            run_command("ulimit -v " + std::to_string(limit) + "; " + quote(MEASURE) + " " + files);
        // Death by a signal gives neither 0 nor 1. The assertion stops the sweep there, as the
        // comparison below would take any other status for an allocation failure.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        EXPECT_EQ(r.out, r.status == 0 ? REPORT_LINE : ALLOCATION_LINE);
        EXPECT_EQ(r.err, "");
        // Counted because a sweep in which each run succeeded would pass the checks above without
        // having tested anything.
        if (r.status == 1) ++allocation_lines;
    }
    EXPECT_GT(allocation_lines, 0) << "the sweep never ran out of memory";
}

TEST_F(MemoryLimits, NsAnalyzeSaysOutOfMemoryAtEveryLimit) {
    const std::string files = quote(dir + "/speech.raw") + " " + quote(dir + "/input.raw") + " " +
                              quote(dir + "/output.raw");
    // `--version` plays the part the usage has for ns_measure: it shows that the program loads,
    // with no recordings read.
    const int start = lowest_limit(quote(ANALYZE) + " --version", "ns_analyze ",
                                   LOADER_SEARCH_FROM_KIB, SEARCH_STEP_KIB);
    const std::string single = quote(ANALYZE) + " --json " + files;
    const int success = lowest_limit(single, "{", start, SEARCH_STEP_KIB);
    ASSERT_GT(start, 0);
    ASSERT_GT(success, 0);
    const std::string batch = quote(ANALYZE) + " -j 3 --batch " + quote(dir + "/m.tsv");
    int failures = 0;
    // The range is found with the single test, and the batch is run at the same limits. The batch
    // has three tests and three jobs, so its allocations can fail on several threads at once.
    for (int limit = start; limit <= success + SWEEP_PAST_SUCCESS_KIB; limit += SWEEP_STEP_KIB) {
        for (const std::string& command : {single, batch}) {
            SCOPED_TRACE("ulimit -v " + std::to_string(limit) + "; " + command);
            const CommandResult r = run_command("ulimit -v " + std::to_string(limit) + "; " + command);
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
            // Whatever reaches standard error must be the tool's own message; a line from the
            // runtime about an uncaught exception, for example, would fail here.
            for (const std::string& line : lines_of(r.err)) {
                EXPECT_TRUE(starts_with(line, "ns_analyze: ")) << line;
            }
            if (r.status == 0) continue;
            ++failures;
            // A single test can give its reason only on standard error. A batch may give it there
            // or in the error column of a row, so its CSV is searched too. For the single test the
            // loop gets an empty table, since its output is JSON.
            bool said = r.err.find("out of memory") != std::string::npos;
            // A batch's rows that failed say why; the others are whole.
            for (const auto& row : command == batch ? parse_csv(without_end_line(r.out)) : decltype(parse_csv(""))()) {
                ASSERT_EQ(row.size(), 16u);
                // Column 9 is `status` and column 10 `error`. The header row drops out here as
                // well, because its column 9 holds the word "status".
                if (row[9] != "error") continue;
                EXPECT_NE(row[10].find("out of memory"), std::string::npos) << row[10];
                said = true;
            }
            EXPECT_TRUE(said) << r.out << r.err;
        }
    }
    EXPECT_GT(failures, 0) << "the sweep never ran out of memory";
}

TEST_F(MemoryLimits, AManifestLargerThanTheMemoryIsAnError) {
    std::string line = "speech.raw\tinput.raw\toutput.raw\n";
    std::string text;
    // A line is 32 bytes, so the manifest has 12.8 million. The limit of 40000 KiB, about 41
    // million bytes, must also hold the program, its libraries and whatever is built from the
    // lines.
    for (int i = 0; i < 400000; ++i) text += line;
    write_file(dir + "/big.tsv", text);
    // Read from a pipe, the manifest is held whole.
    const CommandResult r = run_command("ulimit -v 40000; " + quote(ANALYZE) +
                                        " --batch /dev/stdin --shard 1/400000 < " +
                                        quote(dir + "/big.tsv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ns_analyze: cannot read the manifest /dev/stdin: it does not fit in memory\n");
    // A regular file is read twice instead, checked whole and then test by
    // test: within the same limit its one test (ten minutes) is measured.
    const CommandResult file = run_command("ulimit -v 40000; cd " + quote(dir) + " && " +
                                           quote(ANALYZE) + " --batch big.tsv --shard 1/400000");
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");
    // The leading newline ties the match to the start of a row, and the figures are those of
    // REPORT_LINE.
    EXPECT_NE(file.out.find("\nspeech.raw,input.raw,output.raw,29.573303,16.293541,13.904433,"
                            "-2.389108,"),
              std::string::npos)
        << file.out;
    // The shard leaves one of the 400000 tests, which the closing line confirms; without it the
    // run would measure them all.
    EXPECT_NE(file.out.find("# ns_analyze shard 1/400000 ends: rows 1, failed 0\n"), std::string::npos);
}

TEST(ThreadLimits, BatchRunsOnTheThreadsItGotWithTheSameRows) {
    // Root needs setpriv as well, since the run must then change its user for the limit to apply.
    if (!have_program("prlimit") || (getuid() == 0 && !have_program("setpriv"))) {
        GTEST_SKIP() << "needs prlimit (and setpriv as root) from util-linux";
    }
    const std::string dir = scratch_dir("threads");
    // Readable by the user the limited run may become.
    namespace fs = std::filesystem;
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    write_file(dir + "/m.tsv", manifest_of_examples(8));
    // Fifteen jobs are asked for but the manifest has 8 tests, which is why the warning expected
    // below speaks of 8 threads.
    const std::string batch = quote(ANALYZE) + " --jobs 15 --batch " + quote(dir + "/m.tsv");
    const CommandResult free_run = run_command(batch);
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    // The process limit binds root not at all: run as nobody then.
    const std::string as_user =
        getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The leak checker of a sanitizer build needs a thread of its own at exit.
    const CommandResult limited =
        run_command(as_user + "prlimit --nproc=1:1 env ASAN_OPTIONS=detect_leaks=0 " + batch);
    EXPECT_EQ(limited.status, 0);
    // The same rows in the same order as with threads: neither the number of threads nor the order
    // in which tests finish may show in the output.
    EXPECT_EQ(limited.out, free_run.out);
    EXPECT_EQ(limited.err,
              "ns_analyze: warning: could start only 0 of 8 threads (resource temporarily "
              "unavailable); the batch runs on the calling thread alone\n");
}

// --- Read errors -----------------------------------------------------------

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The examples as WAV files with a LIST chunk between fmt and data: the
// header is 78 bytes.
std::string wav_with_list(const std::string& samples) {
    // The format fields say PCM, one channel, 8000 samples and 16000 bytes a second, 2 bytes a
    // sample, 16 bits. The strings are built with explicit lengths because they hold NUL bytes, at
    // which a plain literal would end.
    const std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
                            std::string("\x02\x00\x10\x00", 4);
    // The LIST body is 4 bytes "INFO", 4 "ISFT", 4 for the length and 14 of text with its NUL: 26,
    // the size written in the chunk header below. Changing the text changes both numbers and
    // WAV_LIST_HEADER_BYTES.
    const std::string list_body = "INFOISFT" + le32(14) + std::string("Lavf58.76.100\0", 14);
    const std::string body = "WAVEfmt " + le32(16) + fmt + "LIST" + le32(26) + list_body +
                             "data" + le32(static_cast<uint32_t>(samples.size())) + samples;
    // The RIFF size counts what follows the first 8 bytes, which is exactly `body`.
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// 12 bytes of RIFF header, 8 + 16 of fmt, 8 + 26 of LIST and 8 of data header. The fault offsets
// into the samples are counted from here.
constexpr int64_t WAV_LIST_HEADER_BYTES = 78;

// Whether an executable is linked dynamically (has an ELF interpreter): only
// then does LD_PRELOAD reach it. ns_measure links statically by default.
bool dynamically_linked(const std::string& path) {
    const std::string elf = read_file(path);
    constexpr std::size_t PHOFF_AT = 32, PHENTSIZE_AT = 54, PHNUM_AT = 56;
    constexpr uint32_t PT_INTERP = 3;
    // Only 64-bit ELF files are understood (class byte 2); anything else counts as not dynamic.
    // The minimum of 64 bytes is the size of the ELF header, so the fixed offsets read below lie
    // inside the file. The literal is split because "\x7fE" would be read as one longer
    // hexadecimal escape.
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2) return false;
    // Little-endian numbers are assumed. Reading from the highest byte down lets each step shift
    // the value by 8 bits: the bytes 38 00 give 0x38, or 56.
    const auto le = [&](std::size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(elf[at + i]);
        return v;
    };
    const uint64_t phoff = le(PHOFF_AT, 8);
    const uint64_t size = le(PHENTSIZE_AT, 2);
    // The type is the first field of each program header. The bounds check guards against a table
    // that points past the end of the file.
    for (uint64_t k = 0; k < le(PHNUM_AT, 2); ++k) {
        const uint64_t at = phoff + k * size;
        if (at + 4 <= elf.size() && le(at, 4) == PT_INTERP) return true;
    }
    return false;
}

TEST(ReadErrors, AnywhereInAnyFileEndsWithTheReadErrorNeverAFigure) {
    const std::string dir = scratch_dir("read_errors");
    for (const char* role : ROLES) {
        write_file(dir + "/" + role + ".wav", wav_with_list(read_file(example(role))));
        write_file(dir + "/" + role + ".raw", read_file(example(role)));
    }
    const int64_t samples = static_cast<int64_t>(read_file(example("speech")).size());
    // `samples` is a size in bytes. Measuring goes by blocks of 160 bytes, or 80 samples of 16
    // bits, and a shorter rest is left out. For a file of 1000 bytes the last whole block ends at
    // byte 959, so a fault at that offset must still be noticed.
    const int64_t last_frame_byte = samples / 160 * 160 - 1;
    // As the files are, the WAV test gives the examples' line.
    const std::string wavs = quote(dir + "/speech.wav") + " " + quote(dir + "/input.wav") + " " +
                             quote(dir + "/output.wav");
    // Both builds of ns_measure must read the WAV files correctly first. Otherwise a failure below
    // could come from the header and not from the injected fault.
    ASSERT_EQ(run_command(quote(MEASURE) + " " + wavs).out, REPORT_LINE);
    ASSERT_EQ(run_command(quote(MEASURE_PRELOADABLE) + " " + wavs).out, REPORT_LINE);
    struct Offset {
        const char* label;
        const char* extension;
        int64_t offset;
    };
    // The WAV offsets follow the layout of wav_with_list: "WAVE" is at bytes 8 to 11, the fmt
    // header at 12 to 19 and its content at 20 to 35, LIST at 36 to 69 and the data header at 70
    // to 77. Each header part is thus hit once, including the chunk that a reader may skip.
    const Offset offsets[] = {
        {"RIFF tag", ".wav", 0},
        {"WAVE tag", ".wav", 9},
        {"fmt chunk header", ".wav", 14},
        {"fmt content", ".wav", 30},
        {"LIST chunk", ".wav", 40},
        {"data chunk header", ".wav", 72},
        {"first sample", ".wav", WAV_LIST_HEADER_BYTES},
        {"middle", ".wav", WAV_LIST_HEADER_BYTES + samples / 2},
        {"last sample measured", ".wav", WAV_LIST_HEADER_BYTES + last_frame_byte},
        {"raw, first byte", ".raw", 0},
        {"raw, in the middle", ".raw", samples / 2 + 1},
    };
    // A sanitizer build stops at startup if another library is loaded before its runtime, as the
    // preloaded shim is. The option turns that check off.
    const std::string env = "LD_PRELOAD=" + quote(SHIM) + " ASAN_OPTIONS=verify_asan_link_order=0 ";
    // A static program ignores LD_PRELOAD without a word. The runs below would then succeed, and
    // it would look as if the tools had missed the read error.
    ASSERT_TRUE(dynamically_linked(MEASURE_PRELOADABLE));
    ASSERT_TRUE(dynamically_linked(ANALYZE));
    for (const Offset& o : offsets) {
        for (const char* role : ROLES) {
            SCOPED_TRACE(std::string(o.label) + " of the " + role + " file");
            const auto file = [&](const char* r) { return std::string(r).append(o.extension); };
            std::string names;
            for (const char* r : ROLES) names.append(" ").append(quote(dir + "/" + file(r)));
            const std::string failing = dir + "/" + file(role);
            // The shim is told the file's name and the byte at which reading fails. The settings
            // stand in front of the command, so they hold for that one run, and the other two
            // files stay readable.
            const std::string fault = env + "NSM_FAIL_PATH=" + quote(file(role)) +
                                      " NSM_FAIL_OFFSET=" + std::to_string(o.offset) + " ";
            const CommandResult m = run_command(fault + quote(MEASURE_PRELOADABLE) + names);
            EXPECT_EQ(m.status, 1);
            // The whole output is compared, so a figure printed before the error was met would
            // fail the test. ns_measure reports on standard output, ns_analyze on standard error.
            EXPECT_EQ(m.out, "ERROR: Fail to read file, " + failing + "!\n");
            const CommandResult a = run_command(fault + quote(ANALYZE) + names);
            EXPECT_EQ(a.status, 1);
            EXPECT_EQ(a.out, "");
            EXPECT_EQ(a.err, "ns_analyze: cannot read the " + std::string(role) + " file " + failing +
                                 ": input/output error\n");
        }
    }
}

// --- Pipes in place of files ---------------------------------------------

TEST(Fifos, NoOpenBlocksAndTheErrorSaysWhy) {
    const std::string dir = scratch_dir("fifos");
    const std::string fifo = dir + "/f.raw";
    // Opening a named pipe for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // `timeout`: a hang fails the test instead of stopping the suite.
    const std::string limit = "timeout 60 ";
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(ROLES[r]);
        std::string names;
        // The pipe takes each of the three places in turn, with ordinary examples in the other
        // two.
        for (int k = 0; k < 3; ++k) names += " " + quote(k == r ? fifo : example(ROLES[k]));
        const CommandResult m = run_command(limit + quote(MEASURE) + names);
        EXPECT_EQ(m.status, 1);
        EXPECT_EQ(m.out, "ERROR: Fail to open file, " + fifo + "!\n");
        const CommandResult a = run_command(limit + quote(ANALYZE) + names);
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.err, "ns_analyze: cannot open the " + std::string(ROLES[r]) + " file " + fifo +
                             ": it is not a regular file\n");
    }
    // In a batch, the tests after it are measured.
    const std::string manifest = dir + "/m.tsv";
    // The middle test names the pipe relative to the manifest's folder. The message expected below
    // has the full path, so it also shows how the name was resolved.
    write_file(manifest, manifest_of_examples(1) + example("speech") + "\tf.raw\t" +
                             example("output") + "\n" + manifest_of_examples(1));
    const CommandResult b = run_command(limit + quote(ANALYZE) + " -j 2 --batch " + quote(manifest));
    EXPECT_EQ(b.status, 1);
    // Row 0 is the header, so the tests are rows 1 to 3 and the failing one is row 2.
    const auto rows = batch_csv(b.out);
    ASSERT_EQ(rows.size(), 4u) << b.out;
    EXPECT_EQ(rows[1][9], "ok");
    EXPECT_EQ(rows[2][10], "cannot open the input file " + fifo + ": it is not a regular file");
    EXPECT_EQ(rows[3][9], "ok");
    // A named pipe as the manifest, with no writer: read as empty.
    const CommandResult m = run_command(limit + quote(ANALYZE) + " --batch " + quote(fifo));
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "ns_analyze: the manifest " + fifo + " holds no tests\n");
}

// --- Names that are not UTF-8 ----------------------------------------------

TEST(Names, NotUtf8StaysValidJsonAndAWellFormedPicture) {
    if (!have_program("rsvg-convert")) GTEST_SKIP() << "needs rsvg-convert (librsvg2-bin)";
    const std::string dir = scratch_dir("names");
    // Latin-1, an encoded surrogate, and a character XML does not allow.
    const std::string names[] = {"caf\xe9 speech.raw", "in\xed\xa0\x80.raw", "out<&>\xef\xbf\xbe.raw"};
    std::string args;
    std::string line;
    for (int r = 0; r < 3; ++r) {
        write_file(dir + "/" + names[r], read_file(example(ROLES[r])));
        args += " " + quote(names[r]);
        line += (r == 0 ? "" : "\t") + names[r];
    }
    write_file(dir + "/m.tsv", line + "\n");
    // Running inside the folder lets the tools see the bare names, so the folder's path does not
    // appear in the output compared.
    const std::string in_dir = "cd " + quote(dir) + " && ";
    const CommandResult json =
        run_command(in_dir + quote(ANALYZE) + " --json --svg p.svg" + args + " >single.json");
    ASSERT_EQ(json.status, 0) << json.err;
    const CommandResult lines =
        run_command(in_dir + quote(ANALYZE) + " --json --batch m.tsv >batch.jsonl");
    ASSERT_EQ(lines.status, 0) << lines.err;
    // A real JSON parser: the names with U+FFFD for each bad byte, and the
    // exact bytes in base64 beside them.
    const std::string check =
        "import base64, json, sys\n"
        "single = json.load(open('single.json', encoding='utf-8'))\n"
        "row, end = open('batch.jsonl', encoding='utf-8').read().splitlines()\n"
        "batch = json.loads(row)\n"
        "assert json.loads(end) == {'batch_ends': {'rows': 1, 'failed': 0}}\n"
        "for role in ('speech', 'input', 'output'):\n"
        "    f = single['files'][role]\n"
        "    exact = base64.b64decode(f['name_base64']) if 'name_base64' in f else '-'\n"
        "    print(f['name'].encode('unicode_escape').decode(), exact)\n"
        "    assert base64.b64decode(batch.get(role + '_base64', '')) == "
        "base64.b64decode(f.get('name_base64', ''))\n"
        "    assert batch[role] == f['name']\n"
        "print(single['tnlr_db'], batch['tnlr_db'])\n";
    // The script compares the single report with the batch row for each role. The base64 field is
    // there only when the name had to be altered, so the third name prints "-". Where both outputs
    // lack it, both defaults decode to empty and agree.
    write_file(dir + "/check.py", check);
    const CommandResult parsed = run_command(in_dir + PYTHON + " check.py");
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // The doubled backslashes stand for the single ones that Python's escaping prints, so the
    // expected text itself is plain ASCII.
    EXPECT_EQ(parsed.out,
              "caf\\ufffd speech.raw b'caf\\xe9 speech.raw'\n"
              "in\\ufffd\\ufffd\\ufffd.raw b'in\\xed\\xa0\\x80.raw'\n"
              "out<&>\\ufffe.raw -\n"
              "29.573303 29.573303\n");
    // The CSV keeps the bytes as given.
    const CommandResult csv = run_command(in_dir + quote(ANALYZE) + " --batch m.tsv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = batch_csv(csv.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], names[0]);
    EXPECT_EQ(rows[1][1], names[1]);
    EXPECT_EQ(rows[1][2], names[2]);
    // The picture renders.
    const CommandResult png = run_command(in_dir + "rsvg-convert -o p.png p.svg");
    EXPECT_EQ(png.status, 0) << png.err;
    // A PNG file begins with the byte 0x89 and then these three letters.
    EXPECT_EQ(read_file(dir + "/p.png").substr(1, 3), "PNG");
    const std::string svg = read_file(dir + "/p.svg");
    // EF BF BD is U+FFFD, the replacement character. In the picture it stands for the bad byte and
    // also for U+FFFE, which the JSON kept.
    EXPECT_NE(svg.find("caf\xef\xbf\xbd speech.raw"), std::string::npos);
    EXPECT_NE(svg.find("out&lt;&amp;&gt;\xef\xbf\xbd.raw"), std::string::npos);
}

// --- Manifests ---------------------------------------------------------------

TEST(Manifests, OddButMeaningfulOnesWorkAndEmptyOnesFail) {
    const std::string dir = scratch_dir("manifests");
    std::filesystem::create_directories(dir + "/sets");
    std::filesystem::create_directories(dir + "/ex");
    for (const char* role : ROLES) write_file(dir + "/ex/" + role + ".raw", read_file(example(role)));
    const std::string test = "ex/speech.raw\tex/input.raw\tex/output.raw";
    // The empty field after "ok" is the error, and the final comma leaves the warnings empty. Both
    // delays are 0 and marked "given", which is also expected when the manifest has no delay
    // fields.
    const std::string ok_row = "ex/speech.raw,ex/input.raw,ex/output.raw,29.573303,16.293541,"
                               "13.904433,-2.389108,-25.981541572500504,63,ok,,0,0,given,given,";
    // The same files with an output delay of 40 samples. The figures move and a warning names the
    // estimate, but the row stays "ok". The warning is quoted because it holds commas.
    const std::string delayed_row = "ex/speech.raw,ex/input.raw,ex/output.raw,29.600008,16.250153,"
                                    "13.858926,-2.391227,-25.981541572500504,63,ok,,0,40,given,given,"
                                    "\"the output delay given is 40 samples, but the output file "
                                    "ex/output.raw is estimated at 0 samples (confidence 8.71): the "
                                    "figures may be wrong; --auto-delays measures with the estimate\"";
    const std::string header = "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
                               "input_delay,output_delay,input_delay_source,output_delay_source,warnings\n";
    // The closing line tells a finished batch from one cut short. It counts the rows written and
    // those that failed among them.
    const auto ends = [](int rows, int failed) {
        return "# ns_analyze batch ends: rows " + std::to_string(rows) + ", failed " +
               std::to_string(failed) + "\n";
    };
    struct Case {
        const char* label;
        std::string manifest;  // written to m.tsv in dir
        std::string command;   // after "cd dir && ns_analyze "
        int status;
        std::string out;
        std::string err;
    };
    // Fields 4 and 5 are the input and output delay, so "\t\t40" leaves the first at its default
    // and sets the second. The NUL is appended as a character because a literal would end at it;
    // the CSV shows U+FFFD in its place. /dev/zero never ends and holds no newline, so only the
    // limit on a line's length can stop that read.
    const Case cases[] = {
        {"byte-order mark before a comment", "\xEF\xBB\xBF# tests\n" + test + "\n", "--batch m.tsv", 0,
         header + ok_row + "\n" + ends(1, 0), ""},
        {"trailing tab and empty delay fields mean the defaults",
         test + "\t\n" + test + "\t\t\n" + test + "\t\t40\n" + test + "\t0\t40\t\t\r\n",
         "--batch m.tsv", 0,
         header + ok_row + "\n" + ok_row + "\n" + delayed_row + "\n" + delayed_row + "\n" + ends(4, 0),
         ""},
        {"a NUL byte fails its row alone",
         test + "\n" + std::string("ex/spe") + '\0' + "ech.raw\tex/input.raw\tex/output.raw\n" + test + "\n",
         "--batch m.tsv", 1,
         header + ok_row + "\n" +
             "ex/spe\xEF\xBF\xBD" "ech.raw,ex/input.raw,ex/output.raw,,,,,,,error,"
             "\"line 2, field 1: holds a NUL byte, which no file name or number can\",0,0,given,given,\n" +
             ok_row + "\n" + ends(3, 1),
         ""},
        {"a pipe's relative names are taken from the working directory", test + "\n",
         "--batch /dev/stdin < m.tsv", 0, header + ok_row + "\n" + ends(1, 0), ""},
        {"empty", "", "--batch m.tsv", 1, "", "ns_analyze: the manifest m.tsv holds no tests\n"},
        {"comments only", "# nothing\n\n   \n# yet\n", "--batch m.tsv", 1, "",
         "ns_analyze: the manifest m.tsv holds no tests\n"},
        {"empty on a pipe", "", "--batch /dev/stdin < m.tsv", 1, "",
         "ns_analyze: the manifest /dev/stdin holds no tests\n"},
        {"no text at all", "", "--batch /dev/zero", 1, "",
         "ns_analyze: /dev/zero:1: the line is longer than 65536 bytes (is this a manifest?)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case overwrites the same file, so no manifest is left over from the case before.
        write_file(dir + "/m.tsv", c.manifest);
        const CommandResult r = run_command("cd " + quote(dir) + " && " + quote(ANALYZE) + " " + c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // A regular file's relative names are taken from its folder.
    write_file(dir + "/sets/m.tsv", test + "\n");
    const CommandResult from_folder =
        run_command("cd " + quote(dir) + " && " + quote(ANALYZE) + " --batch sets/m.tsv");
    EXPECT_EQ(from_folder.status, 1);
    EXPECT_NE(from_folder.out.find("cannot open the speech file sets/ex/speech.raw"), std::string::npos)
        << from_folder.out;
    // The same manifest through standard input succeeds: no folder is known for it, so its names
    // start from the working directory, where ex/ is.
    const CommandResult piped =
        run_command("cd " + quote(dir) + " && " + quote(ANALYZE) + " --batch /dev/stdin < sets/m.tsv");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, header + ok_row + "\n" + ends(1, 0));
}

}  // namespace
}  // namespace nsm::analyze
