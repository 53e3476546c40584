// Recordings past 2^31 bytes, end to end. The files are sparse: a hole of
// zeros before the example recordings costs no disk, and silence before the
// first speech changes no figure, so the examples' line must come out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/wav_bytes.h"
#include "support/test_support.h"

namespace nsm {
namespace {

using namespace nsm::test;

// Whole frames of silence, past 2^31 bytes: 13,750,000 frames of 160 bytes.
constexpr int64_t SILENCE_BYTES = 2'200'000'000;
static_assert(SILENCE_BYTES % 160 == 0 && SILENCE_BYTES > (int64_t{1} << 31));

std::string read_example(const char* name) {
    return nsm_test::read_text(std::string(NSM_EXAMPLES) + "/" + name);
}

class LargeFileTest : public ::testing::Test {
protected:
    nsm_test::TempDir temp_;
    const std::filesystem::path dir_{temp_.path()};

    // `header`, then a hole of SILENCE_BYTES, then `samples`.
    std::string make(const std::string& name, const std::string& header,
                     const std::string& samples) const {
        const std::filesystem::path path = dir_ / name;
        {
            std::ofstream file(path, std::ios::binary);
            file.write(header.data(), static_cast<std::streamsize>(header.size()));
        }
        std::filesystem::resize_file(path, header.size() + SILENCE_BYTES);
        {
            std::ofstream file(path, std::ios::binary | std::ios::app);
            file.write(samples.data(), static_cast<std::streamsize>(samples.size()));
        }
        return path.string();
    }

};

TEST_F(LargeFileTest, SilenceBeforeTheExamplesChangesNoFigure) {
    const std::string speech = read_example("speech.raw");
    const std::string input = read_example("input.raw");
    const std::string output = read_example("output.raw");
    // The speech's data chunk declares its true size, above 2^31; the
    // output's declares none, as a streaming writer leaves it.
    const uint32_t speech_data = static_cast<uint32_t>(SILENCE_BYTES + speech.size());
    const std::string speech_header = riff(chunk("fmt ", fmt_body())) + chunk_header("data", speech_data);
    const std::string output_header =
        riff(chunk("fmt ", fmt_body())) + chunk_header("data", 0xFFFFFFFFu);
    const nsm_test::ProcessResult result =
        nsm_test::run_program(NSM_BINARY, {make("speech.wav", speech_header, speech),
                                make("input.raw", "", input),
                                make("output.wav", output_header, output)});
    EXPECT_EQ(result.output, "29.573303, 16.293541, 13.904433, -2.389108\n");
    EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
}  // namespace nsm
