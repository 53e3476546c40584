// Malformed and unusual recordings, end to end: each case runs the built
// ns_measure on three files and compares its whole output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/wav_bytes.h"
#include "support/test_support.h"

namespace nsm {
namespace {

using namespace nsm::test;

// The recording comes back as one byte string, because the cases below cut, pad and wrap it as
// bytes and not as samples.
std::string read_example(const char* name) {
    return nsm_test::read_text(std::string(NSM_EXAMPLES) + "/" + name);
}

const std::string S = read_example("speech.raw");
const std::string I = read_example("input.raw");
const std::string O = read_example("output.raw");

// The examples' figures; every case that reads them as they are prints this.
const std::string REPORT = "29.573303, 16.293541, 13.904433, -2.389108\n";
// A recording too short for one measurement frame is still opened and read, so it ends in this
// message and not in a complaint about the file.
const std::string NOISE = "ERROR: Not enough noise frames or noise levels are too low!\n";
// Expected for a WAV-named file that holds fewer than 44 bytes and does not begin as RIFF, such as
// the empty one and the one of 43 letters. A RIFF file cut to 12 bytes is expected to give the
// format error instead.
const std::string ALLOC = "ERROR: Fail to allocate memory!\n";
// In expected lines, '@' stands for the test's directory and a slash.
std::string bad(const std::string& name) {
    // The name follows '@' without a slash, since the test puts the slash in: bad("s.wav") becomes
    // the directory, "/" and "s.wav".
    return "ERROR: @" + name + " is not a 16-bit mono 8000 Hz PCM WAV file!\n";
}
// Expected for a directory and a pipe as well as for a missing file, so the program has to look at
// what kind of file it was given.
std::string cannot_open(const std::string& name) {
    return "ERROR: Fail to open file, @" + name + "!\n";
}

// What make() puts at the path. A fifo has no writer here, so a program that simply opened it for
// reading would wait forever instead of printing its error.
enum class Kind { file, directory, fifo, missing };

struct TestFile {
    std::string name;
    std::string bytes;
    // The default lets a case write an ordinary file as just a name and its bytes.
    Kind kind = Kind::file;
};

// The bytes stay empty for these three kinds, because make() uses them for ordinary files alone.
TestFile dir(const std::string& name) { return {name, "", Kind::directory}; }
TestFile fifo(const std::string& name) { return {name, "", Kind::fifo}; }
TestFile missing(const std::string& name) { return {name, "", Kind::missing}; }

// One run of the program: three recordings in command-line order, the options after them, and the
// result to expect. The extension in each name matters, since it decides whether the bytes are
// taken as WAV or as raw samples.
struct Case {
    const char* label;
    TestFile speech, input, output;
    std::vector<std::string> options;
    std::string expected;
    int status;
};

// Cases appear under their label in test listings, not as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The text is 13 characters and a zero byte, matching the 14 declared before it. The explicit
// length keeps that zero, which a plain literal would lose. The body is 4 + 4 + 4 + 14 = 26 bytes,
// an even number.
const std::string LIST = chunk("LIST", "INFOISFT" + le32(14) + std::string("Lavf58.76.100\0", 14));

// Moves the samples away from byte 44, so a reader that skips a fixed header would measure the
// LIST bytes as sound.
std::string with_list(const std::string& samples) {
    return riff(chunk("fmt ", fmt_body()) + LIST + chunk("data", samples));
}
// The bytes after the data chunk must not be measured; a reader that runs to the end of the file
// would take LIST for samples.
std::string data_then_list(const std::string& samples) {
    return riff(chunk("fmt ", fmt_body()) + chunk("data", samples) + LIST);
}
// The declared size is free to disagree with the bytes that follow. The cases use 0, 0xFFFFFFFF
// and a size past the end, and expect the samples up to the end of the file to be measured.
std::string claimed(const std::string& samples, uint32_t data_size) {
    return riff(chunk("fmt ", fmt_body()) + chunk_header("data", data_size) + samples);
}
// 1600 bytes are 800 samples, or ten frames of 80. Each case built on this expects an error before
// any measuring, so the sound itself does not matter.
std::string formatted(const std::string& format) {
    return plain_wav(S.substr(0, 1600), format);
}

// Several rows fix the order of the checks: command-line errors first, then speech, input and
// output in turn, so a bad input WAV is reported before a missing output. In the delay row 20 zero
// bytes are 10 samples, hence "-di 10", and 4 are 2 samples, hence "-do 2". Both count from the
// start of the data chunk, not of the file.
std::vector<Case> cases() {
    const TestFile in{"i.raw", I}, out{"o.raw", O};
    const TestFile in_wav{"i.wav", plain_wav(I)}, out_wav{"o.wav", plain_wav(O)};
    return {
        {"empty speech file", {"s.raw", ""}, in, out, {}, NOISE, 1},
        {"three empty files", {"s.raw", ""}, {"i.raw", ""}, {"o.raw", ""}, {}, NOISE, 1},
        {"empty WAV-named file", {"s.wav", ""}, in, out, {}, ALLOC, 1},
        {"1-byte speech", {"s.raw", "x"}, in, out, {}, NOISE, 1},
        {"159-byte speech", {"s.raw", S.substr(0, 159)}, in, out, {}, NOISE, 1},
        {"1-byte output", {"s.raw", S}, in, {"o.raw", "x"}, {}, NOISE, 1},
        {"43-byte WAV-named file", {"s.wav", std::string(43, 'R')}, in, out, {}, ALLOC, 1},
        {"odd lengths", {"s.raw", S + "x"}, {"i.raw", I + "yz1"}, out, {}, REPORT, 0},
        {"odd-length data chunk", {"s.wav", plain_wav(S + "x")}, in_wav, out_wav, {}, REPORT, 0},
        {"WAV name without RIFF keeps 44 bytes unread", {"s.wav", std::string(44, 'Z') + S},
         {"i.wav", std::string(44, '\x7f') + I}, out, {}, REPORT, 0},
        {"plain WAV headers", {"s.wav", plain_wav(S)}, in_wav, out_wav, {}, REPORT, 0},
        {"LIST chunk before data", {"s.wav", with_list(S)}, {"i.wav", with_list(I)},
         {"o.wav", with_list(O)}, {}, REPORT, 0},
        {"data chunk followed by other chunks", {"s.wav", data_then_list(S)},
         {"i.wav", data_then_list(I)}, {"o.wav", data_then_list(O)}, {}, REPORT, 0},
        {"streaming sizes 0 and 0xFFFFFFFF", {"s.wav", claimed(S, 0)},
         {"i.wav", claimed(I, 0xFFFFFFFFu)}, out_wav, {}, REPORT, 0},
        {"data size past the end", {"s.wav", claimed(S, 0x7FFFFFFFu)}, in_wav, out_wav, {},
         REPORT, 0},
        {"WAVE_FORMAT_EXTENSIBLE PCM", {"s.wav", plain_wav(S, extensible_body())}, in_wav, out_wav,
         {}, REPORT, 0},
        {"long fmt", {"s.wav", plain_wav(S, fmt_body() + le16(6) + "extra!")}, in_wav, out_wav, {},
         REPORT, 0},
        {"cut after the preamble", {"s.wav", plain_wav(S).substr(0, 12)}, in, out, {}, bad("s.wav"),
         1},
        {"cut inside a chunk header", {"s.raw", S}, {"i.wav", plain_wav(I).substr(0, 16)}, out, {},
         bad("i.wav"), 1},
        {"cut inside the fmt chunk", {"s.wav", plain_wav(S).substr(0, 30)}, in, out, {},
         bad("s.wav"), 1},
        {"chunk size past the end", {"s.raw", S}, in,
         {"o.wav", riff(chunk("fmt ", fmt_body()) + chunk_header("LIST", 0xFFFFFFFFu) + O)}, {},
         bad("o.wav"), 1},
        {"data chunk before fmt",
         {"s.wav", riff(chunk("data", S) + chunk("fmt ", fmt_body()))}, in, out, {}, bad("s.wav"),
         1},
        {"zero-length fmt", {"s.wav", formatted("")}, in, out, {}, bad("s.wav"), 1},
        {"short fmt", {"s.wav", formatted(fmt_body().substr(0, 14))}, in, out, {}, bad("s.wav"),
         1},
        {"extensible float", {"s.wav", formatted(extensible_body(FLOAT_SUB_FORMAT))}, in, out, {},
         bad("s.wav"), 1},
        {"16 kHz", {"s.wav", formatted(fmt_body(TAG_PCM, 1, 16000))}, in, out, {}, bad("s.wav"),
         1},
        {"stereo", {"s.raw", S}, {"i.wav", formatted(fmt_body(TAG_PCM, 2))}, out, {},
         bad("i.wav"), 1},
        {"8-bit", {"s.raw", S}, in, {"o.wav", formatted(fmt_body(TAG_PCM, 1, 8000, 8))}, {},
         bad("o.wav"), 1},
        {"float", {"s.wav", formatted(fmt_body(TAG_FLOAT, 1, 8000, 32))}, in, out, {},
         bad("s.wav"), 1},
        {"A-law", {"s.wav", formatted(fmt_body(TAG_ALAW, 1, 8000, 8))}, in, out, {}, bad("s.wav"),
         1},
        {"directory as speech", dir("s.wav"), in, out, {}, cannot_open("s.wav"), 1},
        {"directory as output", {"s.raw", S}, in, dir("o.raw"), {}, cannot_open("o.raw"), 1},
        {"pipe as input", {"s.raw", S}, fifo("i.raw"), out, {}, cannot_open("i.raw"), 1},
        {"missing input", {"s.raw", S}, missing("i.raw"), out, {}, cannot_open("i.raw"), 1},
        {"names with spaces and non-ASCII bytes", {"my speech.wav", plain_wav(S)},
         {"\xc3\xa4 input.raw", I}, {"out \xff\xfe.raw", O}, {}, REPORT, 0},
        {"bad WAV with a non-ASCII name", {"s.raw", S},
         {"\xc3\xa4 \xff.wav", formatted(fmt_body(TAG_PCM, 2))}, out, {}, bad("\xc3\xa4 \xff.wav"),
         1},
        {"bad input WAV comes before a missing output", {"s.raw", S},
         {"i.wav", formatted(fmt_body(TAG_FLOAT))}, missing("o.raw"), {}, bad("i.wav"), 1},
        {"missing speech comes before a bad input WAV", missing("s.raw"),
         {"i.wav", formatted(fmt_body(TAG_FLOAT))}, out, {}, cannot_open("s.raw"), 1},
        {"command-line errors come before a bad WAV", {"s.wav", formatted("")}, in, out, {"-di"},
         "ERROR: Value for -di is missing!\n", 1},
        {"delays count from the data chunk", {"s.wav", with_list(S)},
         {"i.wav", with_list(std::string(20, '\0') + I)}, {"o.raw", std::string(4, '\0') + O},
         {"-di", "10", "-do", "2"}, REPORT, 0},
    };
}

// GoogleTest builds a new fixture for each case, so files of the same name from different cases
// never meet.
class MalformedInputTest : public ::testing::TestWithParam<Case> {
protected:
    nsm_test::TempDir temp_;
    // Must stay below temp_: members are initialised in the order they are declared, and this one
    // reads the path of temp_.
    const std::filesystem::path dir_{temp_.path()};

    // Returns the path whatever the kind, so a missing file still reaches the program as an
    // argument.
    std::string make(const TestFile& made) const {
        const std::string path = (dir_ / made.name).string();
        switch (made.kind) {
            case Kind::file: {
                // The stream closes at the end of this block, so the bytes are written out before
                // the program starts.
                std::ofstream file(path, std::ios::binary);
                file.write(made.bytes.data(), static_cast<std::streamsize>(made.bytes.size()));
                break;
            }
            case Kind::directory:
                std::filesystem::create_directory(path);
                break;
            case Kind::fifo:
                ::mkfifo(path.c_str(), 0600);
                break;
            case Kind::missing:
                break;
        }
        return path;
    }

};

TEST_P(MalformedInputTest, PrintsItsLineAndStatus) {
    const Case& c = GetParam();
    std::vector<std::string> args{make(c.speech), make(c.input), make(c.output)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string expected;
    // Each '@' is replaced, so neither a message nor a file name in the table may contain one of
    // its own.
    for (const char ch : c.expected) {
        if (ch == '@') {
            expected += dir_.string() + "/";
        } else {
            expected += ch;
        }
    }
    const nsm_test::ProcessResult result = nsm_test::run_program(NSM_BINARY, args);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exit_status, c.status);
}

// GoogleTest accepts letters, digits and underscores in a name and wants it unique. "1-byte
// speech" becomes "1_byte_speech"; other characters are dropped, so two labels must differ in more
// than punctuation.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        if (*p == ' ' || *p == '-') name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedInputTest, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace nsm
