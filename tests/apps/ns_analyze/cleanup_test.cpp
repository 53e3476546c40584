// What a failed run leaves behind: nothing under a final name and no
// temporary file, whether it was refused before converting, failed after
// converting, failed in one row of a batch or could not finish writing.
// Each case runs ns_analyze and compares its whole output and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using nsm_test::ProcessResult;
using nsm_test::quote;
using nsm_test::run_shell;

const std::string ANALYZE = NSA_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
const char* const ROLES[] = {"speech", "input", "output"};

// Every entry under `folder` (hidden ones too), relative to it; folders end in '/'.
std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_directory()) name += "/";
        names.insert(name);
    }
    return names;
}

class Cleanup : public ::testing::Test {
protected:
    static std::string dir;

    static void SetUpTestSuite() {
        ASSERT_TRUE(nsm_test::have_program("sox")) << "the tests need sox (Debian: sox)";
        dir = nsm_test::scratch_dir("cleanup");
        const std::string raw = "-t raw -r 8000 -e signed -b 16 -c 1 ";
        for (const char* role : ROLES) {
            const std::string example = quote(EXAMPLES + "/" + role + ".raw");
            ASSERT_EQ(run_shell("cp " + example + " " + quote(dir + "/" + role + ".raw")).exit_status, 0);
            ASSERT_EQ(run_shell("sox -D " + raw + example + " " + quote(dir + "/" + role + ".flac"))
                          .exit_status,
                      0);
        }
        // An input so quiet that every pause lies below the comfort-noise
        // limit: the run fails at the noise-frame check, after converting.
        ASSERT_EQ(run_shell("sox -D -v 0.001 " + raw + quote(EXAMPLES + "/input.raw") + " " +
                            quote(dir + "/quiet.flac"))
                      .exit_status,
                  0);
        nsm_test::write_text(dir + "/broken.flac", "not audio at all\n");
    }

    // ns_analyze in `dir`, with names relative to it.
    static ProcessResult analyze(const std::string& args, const std::string& limits = "") {
        return run_shell("cd " + quote(dir) + " && " + limits + quote(ANALYZE) + " " + args);
    }
};
std::string Cleanup::dir;

TEST_F(Cleanup, ARefusedConversionLeavesNoPartialFile) {
    // The speech's converted file is opened before the input is refused.
    const ProcessResult r =
        analyze("--convert --write-converted refused speech.flac broken.flac output.raw");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error,
              "ns_analyze: cannot read the input file broken.flac: it is no 16-bit mono 8000 Hz "
              "PCM recording, and libsndfile cannot read it either (Format not recognised.)\n");
    EXPECT_EQ(listing(dir + "/refused"), std::set<std::string>{});
    // Nor the folders made for the copies; one that was there stays.
    EXPECT_FALSE(std::filesystem::exists(dir + "/refused"));
    std::filesystem::create_directories(dir + "/there");
    EXPECT_EQ(analyze("--convert --write-converted there/a/b speech.flac broken.flac output.raw")
                  .exit_status,
              1);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/there"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/there/a"));
}

TEST_F(Cleanup, AFailureAfterConversionLeavesNoConvertedFile) {
    const std::string test = " speech.flac quiet.flac output.flac";
    const ProcessResult plain = analyze("--convert" + test);
    const ProcessResult r = analyze("--convert --write-converted noisy" + test);
    EXPECT_EQ(r.exit_status, 1);
    // The same report as without --write-converted: no file is said to be written.
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(r.output.find("written to"), std::string::npos);
    EXPECT_EQ(r.error,
              "ns_analyze: not enough noise: 0 usable speech-pause frames, 10 needed (63 pause "
              "frames, 63 of them at or below the comfort-noise limit of -48.0 dBov)\n");
    EXPECT_EQ(listing(dir + "/noisy"), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir + "/noisy"));
    // The same three files measured: all three written.
    const ProcessResult ok = analyze("--convert --write-converted fine speech.flac input.flac output.flac");
    EXPECT_EQ(ok.exit_status, 0) << ok.error;
    EXPECT_EQ(listing(dir + "/fine"),
              (std::set<std::string>{"input.wav", "output.wav", "speech.wav"}));
}

TEST_F(Cleanup, FailedBatchRowsLeaveNothingBesideThePage) {
    const std::string batch = dir + "/batch";
    std::filesystem::create_directories(batch);
    for (const char* role : ROLES) {
        for (const char* kind : {".raw", ".flac"}) {
            std::filesystem::copy_file(dir + "/" + role + kind, batch + "/" + role + kind);
        }
    }
    std::filesystem::copy_file(dir + "/broken.flac", batch + "/broken.flac");
    nsm_test::write_text(batch + "/m.tsv",
                         "speech.raw\tinput.raw\toutput.raw\n"
                         "speech.raw\tinput.raw\tmissing.raw\n"
                         "speech.flac\tinput.raw\toutput.raw\n"
                         "speech.raw\tinput.raw\tbroken.flac\n");
    const std::set<std::string> before = listing(batch);
    const ProcessResult plain = run_shell("cd " + quote(batch) + " && " + quote(ANALYZE) + " --batch m.tsv");
    const ProcessResult r =
        run_shell("cd " + quote(batch) + " && " + quote(ANALYZE) + " --batch m.tsv --html page.html");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(
        r.output,
        "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
        "input_delay,output_delay,input_delay_source,output_delay_source,warnings\n"
        "speech.raw,input.raw,output.raw,29.573303,16.293541,13.904433,-2.389108,"
        "-25.981541572500504,63,ok,,0,0,given,given,\n"
        "speech.raw,input.raw,missing.raw,,,,,,,error,cannot open the output file missing.raw: "
        "no such file or directory,0,0,given,given,\n"
        "speech.flac,input.raw,output.raw,,,,,,,error,\"the speech file speech.flac is 8000 Hz, "
        "1 channel, 16-bit PCM (FLAC), which is read as it is only from headerless files and "
        "from RIFF/WAVE files named .wav; --convert would measure it\",0,0,given,given,\n"
        "speech.raw,input.raw,broken.flac,,,,,,,error,\"cannot read the output file "
        "broken.flac: it is no 16-bit mono 8000 Hz PCM recording, and libsndfile cannot read "
        "it either (Format not recognised.)\",0,0,given,given,\n"
        "# ns_analyze batch ends: rows 4, failed 3\n");
    // The page and the one picture of the measured row; nothing of the others.
    std::set<std::string> expected = before;
    expected.insert({"page.html", "page_pictures/", "page_pictures/line1.svg"});
    EXPECT_EQ(listing(batch), expected);
}

TEST_F(Cleanup, AWriteCutShortLeavesNoFile) {
    // A file-size limit of 100 KiB stops the first converted file (226 KiB)
    // halfway; ns_analyze ignores SIGXFSZ, so the write fails and says so.
    const std::string test = " speech.flac input.flac output.flac";
    const ProcessResult plain = analyze("--convert" + test);
    const ProcessResult r = analyze("--convert --write-converted cut" + test, "ulimit -f 100 && ");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(r.error, "ns_analyze: cannot write the converted recordings: cut/speech.wav: File too large\n");
    EXPECT_EQ(listing(dir + "/cut"), std::set<std::string>{});
}

}  // namespace
}  // namespace nsm::analyze
