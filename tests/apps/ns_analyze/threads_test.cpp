// ns_analyze on a recording long enough for the parallel reading: the
// report, JSON and picture are the same, byte for byte, whatever
// NSM_THREADS allows, and so is a failure's message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nsmeasure/parallel_read.h"
#include "support/test_support.h"

namespace {

const std::string ANALYZE = NSA_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;

// The example recording repeated to the parallel reading's length and more.
std::string long_copy(const nsm_test::TempDir& dir, const std::string& name) {
    const nsm_test::Samples once = nsm_test::read_samples(EXAMPLES + "/" + name);
    nsm_test::Samples s(static_cast<std::size_t>(nsm::PARALLEL_RUN_MIN_SPEECH_SAMPLES + 4321));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = once[i % once.size()];
    return dir.write_samples(name, s);
}

TEST(AnalyzeThreads, SameOutputWhateverTheThreadCap) {
    const nsm_test::TempDir dir;
    const std::string speech = long_copy(dir, "speech.raw");
    const std::string input = long_copy(dir, "input.raw");
    const std::string output = long_copy(dir, "output.raw");
    const std::string svg = dir.path() + "/picture.svg";
    const std::vector<std::vector<std::string>> runs = {
        {speech, input, output},
        {"--json", "--svg", svg, speech, input, output},
        {speech, input, dir.path() + "/missing.raw"},
    };
    for (const std::vector<std::string>& args : runs) {
        ::setenv("NSM_THREADS", "1", 1);
        const nsm_test::ProcessResult one = nsm_test::run_program(ANALYZE, args);
        const std::string one_svg = nsm_test::read_text(svg);
        for (const char* cap : {"2", "15"}) {
            ::setenv("NSM_THREADS", cap, 1);
            const nsm_test::ProcessResult many = nsm_test::run_program(ANALYZE, args);
            EXPECT_EQ(many.output, one.output) << cap << " " << args.back();
            EXPECT_EQ(many.error, one.error) << cap;
            EXPECT_EQ(many.exit_status, one.exit_status) << cap;
            EXPECT_EQ(nsm_test::read_text(svg), one_svg) << cap;
        }
        ::unsetenv("NSM_THREADS");
    }
}

}  // namespace
