// ns_analyze on recordings in other formats: the example test turned by sox
// into other rates, sample kinds, channel layouts and containers, measured
// with --convert against the 8 kHz original and against ns_measure on the
// files --write-converted leaves; the refusals and errors, one line each.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "output_parsers.h"
#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using CommandResult = nsm_test::ProcessResult;
using nsm_test::quote;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;
using testing::batch_csv;
using testing::parse_csv;
using testing::without_end_line;
using testing::parse_report_line;

const std::string ANALYZE = NSA_BINARY;
const std::string MEASURE = NSM_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
const char* const ROLES[] = {"speech", "input", "output"};

// How far a converted test's figures may lie from those of the 8 kHz
// original, in dB (TNLR, NPLR, SNRI, DSN). The round trip through a higher
// rate loses what lies near 4 kHz: sox's upsampler and the converter's
// downsampler both roll off in the top few percent below 4 kHz, which
// lowers the frame levels by about a thousandth of a dB. The noise figures
// follow that directly (largest difference found below: 0.0016 dB, NPLR).
// The speech figures also see the few frames lying that close to a class
// threshold change band (mid 361 -> 357 frames at 48 kHz), which moves
// SNRI and DSN by up to 0.019 dB (DSN of the 16 kHz 16-bit files).
constexpr double FIGURE_TOLERANCE_DB[4] = {0.005, 0.005, 0.03, 0.03};

std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// The text of a JSON string member, as it stands (no escapes in these).
std::string json_text(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\":\"";
    const std::size_t at = json.find(name);
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size();
    return json.substr(start, json.find('"', start) - start);
}

class Converted : public ::testing::Test {
protected:
    static std::string dir;
    static std::string original_line;  // ns_measure on the 8 kHz raw example

    static void SetUpTestSuite() {
        ASSERT_TRUE(nsm_test::have_program("sox")) << "the tests need sox (Debian: sox)";
        dir = scratch_dir("convert");
        const std::string raw = "-t raw -r 8000 -e signed -b 16 -c 1 ";
        // -D: no dither, so that the 16-bit files carry only the resampling.
        const auto make = [&](const std::string& tag, const std::string& format) {
            for (const char* role : ROLES) {
                const std::string example = EXAMPLES + "/" + role + ".raw";
                const CommandResult r =
                    run_shell("sox -D " + raw + quote(example) + " " + format + " " +
                                quote(dir + "/" + role + "." + tag));
                ASSERT_EQ(r.exit_status, 0) << tag << ": " << r.error;
            }
        };
        make("16k16.wav", "-r 16000 -b 16");
        make("48k16.wav", "-r 48000 -b 16");
        make("48k24.wav", "-r 48000 -b 24");
        make("48k32.wav", "-r 48000 -b 32");
        make("48kf.wav", "-r 48000 -e float -b 32");
        make("16kf.wav", "-r 16000 -e float -b 32");
        make("8k.flac", "");
        make("48k24.flac", "-r 48000 -b 24");
        make("8k.aiff", "");
        make("16k.aiff", "-r 16000");
        // Stereo: noise in channel 1, the recording in channel 2.
        for (const char* role : ROLES) {
            const std::string example = EXAMPLES + "/" + role + ".raw";
            const std::string mono = dir + "/" + role + ".mono48k.wav";
            const std::string noise = dir + "/" + role + ".noise48k.wav";
            const CommandResult r = run_shell(
                "sox -D " + raw + quote(example) + " -r 48000 -b 24 " + quote(mono) +
                " && sox -D -n -r 48000 -b 24 -c 1 " + quote(noise) + " synth $(soxi -D " +
                quote(mono) + ") whitenoise vol 0.3 && sox -D -M " + quote(noise) + " " +
                quote(mono) + " " + quote(dir + "/" + role + ".stereo.wav"));
            ASSERT_EQ(r.exit_status, 0) << r.error;
        }
        const CommandResult m = run_shell(quote(MEASURE) + " " + quote(EXAMPLES + "/speech.raw") +
                                            " " + quote(EXAMPLES + "/input.raw") + " " +
                                            quote(EXAMPLES + "/output.raw"));
        ASSERT_EQ(m.exit_status, 0);
        original_line = m.output;
    }

    static std::string files(const std::string& tag) {
        std::string names;
        for (const char* role : ROLES) names += " " + quote(dir + "/" + role + "." + tag);
        return names;
    }
};
std::string Converted::dir;
std::string Converted::original_line;

struct FormatCase {
    const char* tag;
    const char* options;
    int rate;
    bool exact;  // lossless at 8 kHz: the very figures of the original
};

TEST_F(Converted, EveryFormatMeasuresLikeTheOriginalAndItsWrittenFilesExactlyLikeNsMeasure) {
    const FormatCase cases[] = {
        {"16k16.wav", "", 16000, false},         {"48k16.wav", "", 48000, false},
        {"48k24.wav", "", 48000, false},         {"48k32.wav", "", 48000, false},
        {"48kf.wav", "", 48000, false},          {"16kf.wav", "", 16000, false},
        {"8k.flac", "", 8000, true},             {"48k24.flac", "", 48000, false},
        {"8k.aiff", "", 8000, true},             {"16k.aiff", "", 16000, false},
        {"stereo.wav", "--channel 2 ", 48000, false},
    };
    const std::vector<double> original = parse_report_line(original_line);
    double worst[4] = {};
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string out = dir + "/written_" + c.tag;
        const CommandResult r = run_shell(analyze(std::string("--convert --json ") + c.options +
                                                    "--write-converted " + quote(out) +
                                                    files(c.tag)));
        ASSERT_EQ(r.exit_status, 0) << r.error;
        EXPECT_EQ(r.error, "");
        const std::string line = json_text(r.output, "report_line") + "\n";
        const std::vector<double> figures = parse_report_line(line);
        ASSERT_EQ(figures.size(), 4u) << r.output;
        if (c.exact) {
            EXPECT_EQ(line, original_line);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(figures[k], original[k], FIGURE_TOLERANCE_DB[k]) << line;
            worst[k] = std::max(worst[k], std::abs(figures[k] - original[k]));
        }
        // Each file says what it was and that it was converted.
        EXPECT_NE(r.output.find("\"sample_rate\":" + std::to_string(c.rate)), std::string::npos);
        EXPECT_NE(r.output.find("\"converted\":true"), std::string::npos);
        EXPECT_EQ(r.output.find("\"converted\":false"), std::string::npos);
        EXPECT_NE(r.output.find("\"clipped_samples\":0"), std::string::npos);

        const CommandResult m = run_shell(quote(MEASURE) + " " + quote(out + "/speech.wav") + " " +
                                            quote(out + "/input.wav") + " " +
                                            quote(out + "/output.wav"));
        EXPECT_EQ(m.exit_status, 0) << m.output;
        EXPECT_EQ(m.output, line);
    }
    std::printf("largest differences from the 8 kHz original (dB): TNLR %.6f, NPLR %.6f, "
                "SNRI %.6f, DSN %.6f\n",
                worst[0], worst[1], worst[2], worst[3]);
}

TEST_F(Converted, OrdinaryFilesGoThroughUntouched) {
    // With --convert, the raw examples give ns_measure's very line, and the
    // report says how each file was read.
    const std::string names = " " + quote(EXAMPLES + "/speech.raw") + " " +
                              quote(EXAMPLES + "/input.raw") + " " +
                              quote(EXAMPLES + "/output.raw");
    const CommandResult json = run_shell(analyze("--convert --json" + names));
    ASSERT_EQ(json.exit_status, 0);
    EXPECT_EQ(json_text(json.output, "report_line") + "\n", original_line);
    EXPECT_EQ(json.output.find("\"converted\":true"), std::string::npos);
    const CommandResult text = run_shell(analyze("--convert" + names));
    ASSERT_EQ(text.exit_status, 0);
    EXPECT_NE(text.output.find("\nConversion\n  speech    read as it is (raw 16-bit mono 8000 Hz PCM)\n"),
              std::string::npos)
        << text.output;
    // Files read as they are and converted ones, with delays (counted at
    // 8000 Hz): the written triplet measures the same in ns_measure.
    const std::string mixed = " " + quote(EXAMPLES + "/speech.raw") + " " +
                              quote(dir + "/input.48kf.wav") + " " +
                              quote(EXAMPLES + "/output.raw");
    const std::string out = dir + "/written_mixed";
    const CommandResult written = run_shell(
        analyze("--convert --json -di 3 -do 40 --write-converted " + quote(out) + mixed));
    ASSERT_EQ(written.exit_status, 0) << written.error;
    const CommandResult again =
        run_shell(quote(MEASURE) + " " + quote(out + "/speech.wav") + " " +
                    quote(out + "/input.wav") + " " + quote(out + "/output.wav") + " -di 3 -do 40");
    EXPECT_EQ(again.output, json_text(written.output, "report_line") + "\n");
    EXPECT_EQ(read_text(out + "/speech.wav").substr(44), read_text(EXAMPLES + "/speech.raw"));
    EXPECT_NE(written.output.find("\"written\":\"" + out + "/input.wav\""), std::string::npos);

    // Without --convert there is no conversion section at all.
    EXPECT_EQ(run_shell(analyze(names)).output.find("Conversion"), std::string::npos);

    // The report and the picture of a converted test name the original format.
    const std::string svg = dir + "/converted.svg";
    const CommandResult converted = run_shell(
        analyze("--convert --channel 2 --svg " + quote(svg) + files("stereo.wav")));
    EXPECT_NE(read_text(svg).find("input: " + dir +
                                  "/input.stereo.wav (converted from 48000 Hz, channel 2)"),
              std::string::npos);
    ASSERT_EQ(converted.exit_status, 0) << converted.error;
    EXPECT_NE(converted.output.find("  input     converted from 48000 Hz, 2 channels, 24-bit PCM "
                                 "(WAV extensible), channel 2, resampled to 8000 Hz; 0 samples "
                                 "clipped\n"),
              std::string::npos)
        << converted.output;
}

TEST_F(Converted, RefusalsAndErrorsAreOneClearLineWithoutFigures) {
    // Broken files: a FLAC cut short, one overwritten in its middle, text
    // named .flac, and a RIFF/WAVE file of an encoding nobody reads.
    const std::string flac = dir + "/input.8k.flac";
    const std::string cut = dir + "/cut.flac";
    const std::string smashed = dir + "/smashed.flac";
    std::string bytes = read_text(flac);
    write_text(cut, bytes.substr(0, bytes.size() / 3));
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) bytes[i] = 'X';
    write_text(smashed, bytes);
    write_text(dir + "/text.flac", "these are not samples\n");
    std::string odd = read_text(dir + "/input.48k16.wav");
    odd[20] = 0x34;  // format tag 0x1234
    odd[21] = 0x12;
    write_text(dir + "/odd.wav", odd);

    const auto with_input = [&](const std::string& input) {
        return " " + quote(EXAMPLES + "/speech.raw") + " " + quote(input) + " " +
               quote(EXAMPLES + "/output.raw");
    };
    struct ErrorCase {
        std::string args;
        std::string error;
    };
    const std::string in48 = dir + "/input.48k24.wav";
    const std::string in8 = dir + "/input.8k.flac";
    const std::string st = dir + "/input.stereo.wav";
    const ErrorCase cases[] = {
        {with_input(in48),
         "the input file " + in48 + " is 48000 Hz, 1 channel, 24-bit PCM (WAV extensible), not "
         "16-bit mono 8000 Hz PCM; --convert would measure it"},
        {with_input(st),
         "the input file " + st + " is 48000 Hz, 2 channels, 24-bit PCM (WAV extensible), not "
         "16-bit mono 8000 Hz PCM; --convert would measure it (with --channel N, 1 to 2)"},
        {with_input(in8),
         "the input file " + in8 + " is 8000 Hz, 1 channel, 16-bit PCM (FLAC), which is read as "
         "it is only from headerless files and from RIFF/WAVE files named .wav; --convert would "
         "measure it"},
        {"--convert" + with_input(st),
         "the input file " + st + " has 2 channels: --channel N (1 to 2) says which channel to "
         "measure"},
        {"--convert --channel 3 " + files("stereo.wav"),
         "the speech file " + dir + "/speech.stereo.wav has 2 channels, so --channel 3 names "
         "none of them"},
        {"--convert --channel 2" + with_input(in8),
         "the input file " + in8 + " has 1 channel, so --channel 2 names none of them"},
        {"--convert" + with_input(cut),
         "cannot decode the input file " + cut + ": decoding stopped after"},
        {"--convert" + with_input(smashed),
         "cannot decode the input file " + smashed + ": decoding stopped after"},
        {"--convert" + with_input(dir + "/text.flac"),
         "cannot read the input file " + dir + "/text.flac: it is no 16-bit mono 8000 Hz PCM "
         "recording, and libsndfile cannot read it either (Format not recognised.)"},
        {"--convert" + with_input(dir + "/odd.wav"),
         "cannot read the input file " + dir + "/odd.wav: it is no 16-bit mono 8000 Hz PCM "
         "recording, and libsndfile cannot read it either ("},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.args);
        for (const char* json : {"", "--json "}) {
            const CommandResult r = run_shell(analyze(json + c.args));
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.error.rfind("ns_analyze: " + c.error, 0), 0u) << r.error;
            EXPECT_EQ(std::count(r.error.begin(), r.error.end(), '\n'), 1) << r.error;
            if (*json == '\0') {
                EXPECT_EQ(r.output, "");
            } else {
                EXPECT_NE(r.output.find("\"status\":\"error\""), std::string::npos);
                EXPECT_NE(r.output.find("\"tnlr_db\":null"), std::string::npos);
            }
        }
    }
    // Nothing is written when the run fails.
    const std::string out = dir + "/not_written";
    EXPECT_EQ(run_shell(analyze("--convert --write-converted " + quote(out) + with_input(cut)))
                  .exit_status,
              1);
    EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out));
}

TEST_F(Converted, ClippingAndLengthAreWarnedAbout) {
    // The input as floats four times too loud, and two seconds short.
    const std::string loud = dir + "/loud.wav";
    {
        const std::string raw = read_text(EXAMPLES + "/input.raw");
        std::vector<float> x(raw.size() / 2 - 2 * 8000);
        int64_t over = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            int16_t v;
            std::memcpy(&v, raw.data() + 2 * i, 2);
            x[i] = static_cast<float>(v) / 32768.0f * 4.0f;
            if (std::round(static_cast<double>(x[i]) * 32768.0) > 32767 ||
                std::round(static_cast<double>(x[i]) * 32768.0) < -32768) {
                ++over;
            }
        }
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(loud.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
        sf_close(f);
        const CommandResult r = run_shell(
            analyze("--convert " + quote(EXAMPLES + "/speech.raw") + " " + quote(loud) + " " +
                    quote(EXAMPLES + "/output.raw")));
        ASSERT_EQ(r.exit_status, 0) << r.error;
        EXPECT_NE(r.output.find("  warning: the input file " + loud + ": " + std::to_string(over) +
                             " samples clipped when quantised to 16 bits (of " +
                             std::to_string(x.size()) + ")\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("  warning: the files' lengths differ by more than a second "
                             "(speech 14.18 s, input 12.18 s, output 14.18 s"),
                  std::string::npos)
            << r.output;
        ASSERT_GT(over, 0);
    }
}

// A float file holding a value that is no number, or an infinity, is
// refused naming its first such sample, rather than measured with it
// counted as clipped; so is a file at a rate the conversion does not take.
TEST_F(Converted, NotFiniteSamplesAndRatesOutOfRangeAreRefused) {
    const std::string raw = read_text(EXAMPLES + "/input.raw");
    std::vector<float> x(raw.size() / 2);
    for (std::size_t i = 0; i < x.size(); ++i) {
        int16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        x[i] = static_cast<float>(v) / 32768.0f;
    }
    const auto write = [&](const std::string& name, int rate, const std::vector<float>& samples) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(name.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
    };
    std::vector<float> with_nan = x;
    with_nan[5000] = std::nanf("");
    with_nan[7000] = INFINITY;
    std::vector<float> with_inf = x;
    with_inf[12345] = -INFINITY;
    const std::string nan_file = dir + "/nan.wav";
    const std::string inf_file = dir + "/inf.wav";
    const std::string slow_file = dir + "/slow.wav";
    write(nan_file, 8000, with_nan);
    write(inf_file, 48000, with_inf);
    write(slow_file, 500, x);
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {nan_file, "the input file " + nan_file +
                       " holds a value that is not a finite number: sample 5000 (counted from 0) "
                       "is nan"},
        {inf_file, "the input file " + inf_file +
                       " holds a value that is not a finite number: sample 12345 (counted from 0) "
                       "is -inf"},
        {slow_file, "cannot resample the input file " + slow_file +
                        " from 500 Hz to 8000 Hz: rates from 1000 to 768000 Hz are converted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string args = " " + quote(EXAMPLES + "/speech.raw") + " " + quote(c.input) +
                                 " " + quote(EXAMPLES + "/output.raw");
        const CommandResult r = run_shell(analyze("--convert" + args));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, "ns_analyze: " + c.error + "\n");
        const CommandResult j = run_shell(analyze("--convert --json" + args));
        EXPECT_EQ(j.exit_status, 1);
        EXPECT_EQ(json_text(j.output, "error"), c.error);
        EXPECT_NE(j.output.find("\"tnlr_db\":null"), std::string::npos);
    }
}

TEST_F(Converted, BatchRowsCarryTheConversionAndDoNotDependOnTheJobs) {
    const auto row_of = [](const std::string& tag) {
        return "speech." + tag + "\tinput." + tag + "\toutput." + tag + "\n";
    };
    std::string manifest;
    for (const char* tag : {"48k24.wav", "16kf.wav", "8k.flac", "48k24.flac"}) {
        manifest += row_of(tag) + row_of(tag);
    }
    manifest += row_of("stereo.wav");
    // Files libsndfile cannot read, on several threads at once: each row
    // still gets its own error.
    write_text(dir + "/junk.flac", "these are not samples either\n");
    for (int copy = 0; copy < 4; ++copy) {
        manifest += "speech.8k.flac\tjunk.flac\toutput.8k.flac\n" + row_of("48k24.wav");
    }
    write_text(dir + "/tests.tsv", manifest);
    const std::string batch = "--convert --batch " + quote(dir + "/tests.tsv");
    const CommandResult one = run_shell(analyze("--jobs 1 " + batch));
    const CommandResult many = run_shell(analyze("--jobs 4 " + batch));
    EXPECT_EQ(one.exit_status, 1);  // the stereo row needs --channel
    EXPECT_EQ(one.output, many.output);
    const auto rows = batch_csv(one.output);
    ASSERT_EQ(rows.size(), 18u);
    for (std::size_t i = 10; i < rows.size(); i += 2) {
        EXPECT_EQ(rows[i][10], "cannot read the input file " + dir +
                                   "/junk.flac: it is no 16-bit mono 8000 Hz PCM recording, and "
                                   "libsndfile cannot read it either (Format not recognised.)");
        EXPECT_EQ(rows[i + 1][9], "ok");
    }
    const std::vector<std::string> header = rows[0];
    ASSERT_EQ(header.size(), 28u);
    EXPECT_EQ(header[10], "error");
    // The delays used and the warnings, then the files' conversion columns.
    EXPECT_EQ(header[15], "warnings");
    EXPECT_EQ(header[16], "speech_format");
    EXPECT_EQ(header[17], "speech_sample_rate");
    EXPECT_EQ(header[18], "speech_converted");
    EXPECT_EQ(header[19], "speech_clipped_samples");
    EXPECT_EQ(header[27], "output_clipped_samples");
    EXPECT_EQ(rows[1][20], "48000 Hz, 1 channel, 24-bit PCM (WAV extensible)");
    EXPECT_EQ(rows[1][21], "48000");
    EXPECT_EQ(rows[1][22], "true");
    EXPECT_EQ(rows[1][23], "0");
    EXPECT_EQ(rows[5][20], "8000 Hz, 1 channel, 16-bit PCM (FLAC)");
    EXPECT_EQ(rows[9][9], "error");
    EXPECT_EQ(rows[9][10].rfind("the speech file " + dir + "/speech.stereo.wav has 2 channels", 0),
              0u)
        << rows[9][10];
    // Every row as its single run: the same figures.
    for (std::size_t i = 1; i < 9; i += 2) {
        const std::string tag = rows[i][0].substr(std::strlen("speech."));
        const CommandResult single = run_shell(analyze("--convert --json" + files(tag)));
        const std::vector<double> figures =
            parse_report_line(json_text(single.output, "report_line") + "\n");
        ASSERT_EQ(figures.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(std::strtod(rows[i][3 + k].c_str(), nullptr), figures[k]) << tag;
        }
    }
    // JSON lines carry the same per file.
    const CommandResult jsonl = run_shell(analyze("--json --jobs 3 " + batch));
    EXPECT_NE(jsonl.output.find("\"conversion\":{\"speech\":{\"format\":\"48000 Hz, 1 channel, 24-bit "
                             "PCM (WAV extensible)\",\"container\":\"WAV extensible\""),
              std::string::npos)
        << jsonl.output.substr(0, 600);

    // A summary of such a batch groups by the manifest's tags, not by the
    // conversion columns.
    write_text(dir + "/tagged.tsv", "speech.48kf.wav\tinput.48kf.wav\toutput.48kf.wav\tnoise=car\n"
                                    "speech.16kf.wav\tinput.16kf.wav\toutput.16kf.wav\tnoise=babble\n");
    const CommandResult tagged =
        run_shell(analyze("--convert --batch " + quote(dir + "/tagged.tsv")) + " > " +
                  quote(dir + "/tagged.csv"));
    ASSERT_EQ(tagged.exit_status, 0) << tagged.error;
    const CommandResult summary = run_shell(analyze("--summary " + quote(dir + "/tagged.csv")));
    ASSERT_EQ(summary.exit_status, 0) << summary.error;
    EXPECT_NE(summary.output.find("\nnoise=car: 1 test"), std::string::npos) << summary.output;
    EXPECT_EQ(summary.output.find("_format="), std::string::npos) << summary.output;

    // --channel applies to every row too: a mono file has no channel 2.
    write_text(dir + "/stereo.tsv", row_of("stereo.wav") + row_of("8k.flac"));
    const auto picked =
        batch_csv(run_shell(analyze("--convert --channel 2 --batch " + quote(dir + "/stereo.tsv")))
                      .output);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[1][9], "ok");
    EXPECT_EQ(picked[2][10], "the speech file " + dir +
                                 "/speech.8k.flac has 1 channel, so --channel 2 names none of them");
}

}  // namespace
}  // namespace nsm::analyze
