// ns_analyze and the delay estimator, run as a user runs it: --find-delays
// in text and JSON with its exit status and refusals, --auto-delays
// measuring exactly as ns_measure with the estimated delays (report, JSON,
// SVG, batch), no fallback when a delay cannot be found, and the warnings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_parsers.h"
#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using CommandResult = nsm_test::ProcessResult;
using nsm_test::quote;
using nsm_test::scratch_dir;
using testing::batch_csv;
using testing::parse_csv;
using testing::without_end_line;
// These are references to functions, so that the tests can use short names. auto must deduce a
// single type, which means the helpers behind them must not be overloaded.
const auto& read_file = nsm_test::read_text;
const auto& run_command = nsm_test::run_shell;
const auto& write_file = nsm_test::write_text;

const std::string ANALYZE = NSA_BINARY;
const std::string MEASURE = NSM_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
// Delays in samples of 8 kHz audio: 80 samples are 10 ms and 257 are 32.125 ms. Some expected
// texts below spell the numbers out, so a change here has to be made there as well.
constexpr int32_t INPUT_DELAY = 80;
constexpr int32_t OUTPUT_DELAY = 257;
// Columns of a batch row: figures from 3, status 9, error 10, then the
// delays used, their sources and the warnings.
constexpr std::size_t COL_TNLR = 3;
// The indexes count from 0 and follow the fixed columns of the CSV header. Tag columns would come
// after the warnings, so tags do not shift them.
constexpr std::size_t COL_STATUS = 9;
constexpr std::size_t COL_ERROR = 10;
constexpr std::size_t COL_INPUT_DELAY = 11;
constexpr std::size_t COL_OUTPUT_DELAY = 12;
constexpr std::size_t COL_INPUT_SOURCE = 13;
constexpr std::size_t COL_OUTPUT_SOURCE = 14;
constexpr std::size_t COL_WARNINGS = 15;

// Only the program path is quoted here. args goes to the shell as it is, so callers quote each
// path themselves.
std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// 16-bit little-endian samples as bytes: delayed by d samples (zeros in
// front, or the first -d dropped), or each sample negated.
std::string delayed(const std::string& bytes, int32_t d) {
    // A sample is two bytes: a delay of 80 puts 160 zero bytes in front, and -3 drops the first 6
    // bytes. substr throws if more is to be dropped than there is.
    if (d >= 0) return std::string(static_cast<std::size_t>(2 * d), '\0') + bytes;
    return bytes.substr(static_cast<std::size_t>(-2 * d));
}
std::string inverted(std::string bytes) {
    // Written as i + 1 < size so that an empty string skips the loop instead of wrapping below
    // zero, and a lone last byte is left as it is.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // char may be signed. Without the casts to unsigned char, a low byte of 0x80 or more would
        // be sign-extended and overwrite the high byte.
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        // -32768 has no positive counterpart in 16 bits, so it becomes 32767. Others are negated
        // as int and wrapped to 16 bits: 1 becomes 0xffff, stored as the bytes ff ff.
        const auto n = static_cast<uint16_t>(v == INT16_MIN ? INT16_MAX : -v);
        bytes[i] = static_cast<char>(n & 0xff);
        bytes[i + 1] = static_cast<char>(n >> 8);
    }
    return bytes;
}

std::string example(const std::string& name) { return read_file(EXAMPLES + "/" + name + ".raw"); }

// A test folder with s.raw, i.raw and o.raw.
struct Triplet {
    std::string dir, speech, input, output;
    // The paths in the order both programs take them, quoted for the shell.
    std::string files() const { return quote(speech) + " " + quote(input) + " " + quote(output); }
};
// The fixed file names matter to the batch tests: their manifests lie in the same folder and name
// s.raw, i.raw and o.raw without a path. Each caller passes its own folder name so that the tests
// do not write over each other.
Triplet write_triplet(const std::string& name, const std::string& speech, const std::string& input,
                      const std::string& output) {
    Triplet t{scratch_dir(name), "", "", ""};
    t.speech = t.dir + "/s.raw";
    t.input = t.dir + "/i.raw";
    t.output = t.dir + "/o.raw";
    write_file(t.speech, speech);
    write_file(t.input, input);
    write_file(t.output, output);
    return t;
}

// The examples with the input 80 and the output 257 samples late.
const Triplet& late_examples() {
    // Built on the first call and shared by the later ones in the same process. Tests may add
    // files to this folder, but must leave the three audio files unchanged. The speech is not
    // delayed, so the delays of the other two count from it.
    static const Triplet t =
        write_triplet("late", example("speech"), delayed(example("input"), INPUT_DELAY),
                      delayed(example("output"), OUTPUT_DELAY));
    return t;
}

// Runs ns_measure with the delays given and returns its line with the line end still on it. EXPECT
// is used because the ASSERT macros return without a value, which a function returning a string
// cannot do.
std::string measure_line(const Triplet& t, int32_t di, int32_t d_o) {
    const CommandResult r = run_command(quote(MEASURE) + " " + t.files() + " -di " +
                                        std::to_string(di) + " -do " + std::to_string(d_o));
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output;
}

// The text after "KEY": up to the next comma or closing brace.
std::string json_raw(const std::string& json, const std::string& key, std::size_t from = 0) {
    // The quotes and the colon are part of the search, so "delay" does not match inside
    // "max_delay". The first match at or after `from` counts, and the JSON must have no space
    // after the colon.
    const std::string name = "\"" + key + "\":";
    const std::size_t at = json.find(name, from);
    if (at == std::string::npos) return "<absent>";
    const std::size_t start = at + name.size();
    // A string comes back with its quotes, which is why expected values read "\"ok\"". It ends at
    // the next quote, so the value must hold no escaped one.
    if (json[start] == '"') return json.substr(start, json.find('"', start + 1) - start + 1);
    // A closing bracket ends the value too. An empty list therefore comes back as "[", while a
    // list with a text in it would give more than that.
    return json.substr(start, json.find_first_of(",}]", start) - start);
}

std::string two_decimals(const std::string& number) {
    char text[32];
    // Brings a JSON number to the two decimals of the text report: 4.5678 becomes "4.57".
    std::snprintf(text, sizeof text, "%.2f", std::strtod(number.c_str(), nullptr));
    return text;
}

// The value of the report line "  LABEL   VALUE" in the text report.
std::string report_value(const std::string& report, const std::string& label) {
    // The line feed and the two spaces tie the label to the start of a report line, so "delay"
    // does not match within "input delay". The space after it keeps it from matching a longer word
    // such as "delays".
    const std::size_t at = report.find("\n  " + label + " ");
    if (at == std::string::npos) return "<absent>";
    // Skips the line feed, the two spaces (3 characters in all) and the label, then the padding up
    // to the value.
    const std::size_t start = report.find_first_not_of(' ', at + 3 + label.size());
    return report.substr(start, report.find('\n', start) - start);
}

TEST(FindDelays, TextAndJsonOfBothDelays) {
    const Triplet& t = late_examples();
    const CommandResult json = run_command(analyze("--find-delays --json " + t.files()));
    EXPECT_EQ(json.exit_status, 0) << json.error;
    EXPECT_EQ(json.error, "");
    // The input and the output have the same keys, and the input comes first. Searches from the
    // start find the input's values, searches from this offset the output's. The brace picks the
    // object, not a plain string of the same name.
    const std::size_t output_at = json.output.find("\"output\":{");
    ASSERT_NE(output_at, std::string::npos);
    EXPECT_EQ(json_raw(json.output, "estimate"), std::to_string(INPUT_DELAY));
    EXPECT_EQ(json_raw(json.output, "estimate", output_at), std::to_string(OUTPUT_DELAY));
    // Without an offset these read the first match only, so they say nothing about the output's
    // own values.
    EXPECT_EQ(json_raw(json.output, "found"), "true");
    EXPECT_EQ(json_raw(json.output, "failure"), "null");
    EXPECT_EQ(json_raw(json.output, "inverted"), "false");
    EXPECT_EQ(json_raw(json.output, "varies"), "false");
    // No --max-delay was given, so this is the default; the text report shows it as -2000 to 2000.
    EXPECT_EQ(json_raw(json.output, "max_delay"), "2000");
    EXPECT_EQ(json_raw(json.output, "whole_file"), "true");
    EXPECT_EQ(json_raw(json.output, "status"), "\"ok\"");
    EXPECT_EQ(json_raw(json.output, "warnings"), "[");  // an empty list

    const CommandResult text = run_command(analyze("--find-delays " + t.files()));
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_EQ(text.error, "");
    // The confidences are not fixed in the test. They are taken from the JSON run, rounded, and
    // the text report must show the same.
    const std::string in_conf = two_decimals(json_raw(json.output, "confidence"));
    const std::string out_conf = two_decimals(json_raw(json.output, "confidence", output_at));
    // The whole report is compared, spacing included, so a change to its layout has to be repeated
    // here. The milliseconds come from 8 samples each: 80 / 8 = 10.000 and 257 / 8 = 32.125.
    EXPECT_EQ(text.output,
              "Delays against the clean speech " + t.speech +
                  "\n"
                  "  search range              -2000 to 2000 samples\n"
                  "  speech compared           14.18 s (the whole file)\n"
                  "\n"
                  "input     " + t.input +
                  "\n"
                  "  delay                     80 samples (10.000 ms)\n"
                  "  confidence                " + in_conf +
                  " (at least 1.3 needed)\n"
                  "  polarity                  normal\n"
                  "  parts                     80, 80\n"
                  "\n"
                  "output    " + t.output +
                  "\n"
                  "  delay                     257 samples (32.125 ms)\n"
                  "  confidence                " + out_conf +
                  " (at least 1.3 needed)\n"
                  "  polarity                  normal\n"
                  "  parts                     257, 257\n");
}

TEST(FindDelays, RefusalsSayWhyAndExitWithOne) {
    const std::string speech = example("speech");
    const std::string input = example("input");
    // Zero bytes are zero samples, so this is a silent file just as long as the speech.
    const std::string silence(speech.size(), '\0');
    // Offsets in bytes: 8000 bytes are 4000 samples, half a second at 8 kHz, taken from 2 s into
    // the speech. That is below the 1 s the estimator asks for.
    const std::string half_second = speech.substr(32000, 8000);
    struct Case {
        const char* name;
        std::string speech, input, output;
        const char* options;
        // Null means that the input's delay line is not checked.
        const char* input_text;   // the input's delay line, after "not found: "
        const char* output_text;  // the output's, or null when found
        const char* key;          // the JSON failure of the first refusal
    };
    // Silent or short speech refuses both files for the same reason, while the first and last case
    // refuse only one. In the last, the input is 257 samples late with a range of 200, and the
    // undelayed file serves as the output, whose delay is still found.
    const Case cases[] = {
        {"silent_output", speech, input, silence, "", nullptr, "the file is silent or all zero",
         "silent"},
        {"silent_speech", silence, input, input, "", "the clean speech is silent or all zero",
         "the clean speech is silent or all zero", "speech_silent"},
        {"short", half_second, half_second, half_second, "",
         "too little speech in the clean speech (under 1 s)",
         "too little speech in the clean speech (under 1 s)", "too_little_speech"},
        {"edge", speech, delayed(input, 257), input, "--max-delay 200",
         "the correlation peak lies at the edge of the search range (a peak at 257 samples, the "
         "range is -200 to 200; a larger --max-delay may find it)",
         nullptr, "peak_at_edge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Triplet t = write_triplet(std::string("refuse_") + c.name, c.speech, c.input, c.output);
        const CommandResult text =
            run_command(analyze(std::string("--find-delays ") + c.options + " " + t.files()));
        // A refused delay is a result: it is told in the report on standard output, standard error
        // stays empty, and only the exit status shows the failure. One refused file of the two is
        // enough.
        EXPECT_EQ(text.exit_status, 1);
        EXPECT_EQ(text.error, "");
        if (c.input_text != nullptr) {
            EXPECT_EQ(report_value(text.output, "delay"), std::string("not found: ") + c.input_text);
        }
        // Both parts have a "delay" line and report_value returns the first, so the report is cut
        // at the output's part before its line is read.
        const std::string output_part = text.output.substr(text.output.find("\noutput "));
        if (c.output_text != nullptr) {
            EXPECT_EQ(report_value(output_part, "delay"), std::string("not found: ") + c.output_text);
        } else {
            EXPECT_EQ(report_value(output_part, "delay").find("not found"), std::string::npos);
        }
        const CommandResult json =
            run_command(analyze(std::string("--json --find-delays ") + c.options + " " + t.files()));
        EXPECT_EQ(json.exit_status, 1);
        // Searched in the whole JSON because the refused file may be the input or the output.
        EXPECT_NE(json.output.find(std::string("\"failure\":\"") + c.key + "\""), std::string::npos)
            << json.output;
        EXPECT_EQ(json_raw(json.output, "status"), "\"error\"");
    }
    const Triplet& t = late_examples();
    const CommandResult missing = run_command(
        analyze("--find-delays " + quote(t.speech) + " " + quote(t.dir + "/none.raw") + " " +
                quote(t.output)));
    // A file that cannot be opened is an error and not a result, so here the report is empty and
    // the message goes to standard error.
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.error, "ns_analyze: cannot open the input file " + t.dir + "/none.raw: no such file or directory\n");
}

TEST(AutoDelays, FiguresEqualNsMeasureWithTheEstimates) {
    const Triplet& t = late_examples();
    const std::string line = measure_line(t, INPUT_DELAY, OUTPUT_DELAY);
    // Drops the line end, leaving the four figures with ", " between them, the form the
    // comparisons below use.
    const std::string figures = line.substr(0, line.size() - 1);

    const CommandResult text = run_command(analyze("--auto-delays " + t.files()));
    ASSERT_EQ(text.exit_status, 0) << text.error;
    std::string shown;
    for (const char* name : {"TNLR", "NPLR", "SNRI", "DSN"}) {
        const std::string v = report_value(text.output, name);
        // report_value has already skipped the padding, so the substring starts at 0 and the
        // position of " dB" serves as its length. The figures are joined as ns_measure prints
        // them.
        shown += (shown.empty() ? "" : ", ") + v.substr(v.find_first_not_of(' '), v.find(" dB"));
    }
    // Compared as text, so every printed digit has to agree and no tolerance hides a difference.
    EXPECT_EQ(shown, figures);
    const CommandResult json = run_command(analyze("--json --auto-delays " + t.files()));
    ASSERT_EQ(json.exit_status, 0);
    EXPECT_EQ(json_raw(json.output, "report_line"), "\"" + figures + "\"");
    // Only the start is compared, since the confidence that follows is not fixed here.
    EXPECT_EQ(report_value(text.output, "input delay").rfind("80 samples, estimated (confidence ", 0), 0u);
    EXPECT_EQ(report_value(text.output, "output delay").rfind("257 samples, estimated (confidence ", 0),
              0u);
    // The search starts at the delays object, where the input's entry comes first.
    const std::size_t delays_at = json.output.find("\"delays\":{");
    EXPECT_EQ(json_raw(json.output, "used", delays_at), "80");
    EXPECT_EQ(json_raw(json.output, "source", delays_at), "\"estimated\"");
    EXPECT_EQ(json_raw(json.output, "input_delay"), "80");  // the settings
    EXPECT_EQ(json_raw(json.output, "output_delay"), "257");
    EXPECT_EQ(json_raw(json.output, "warnings"), "[");

    const CommandResult svg =
        run_command(analyze("--auto-delays --svg " + quote(t.dir + "/m.svg") + " " + t.files()));
    EXPECT_EQ(svg.exit_status, 0);
    const std::string picture = read_file(t.dir + "/m.svg");
    EXPECT_NE(picture.find("delays: input 80 estimated, output 257 estimated samples"),
              std::string::npos);
    // TNLR is the first figure, so it is the text before the first comma.
    const std::string tnlr = figures.substr(0, figures.find(','));
    EXPECT_NE(picture.find("TNLR " + tnlr + " dB"), std::string::npos);

    // A batch: --auto-delays for every row, or "auto" in a field for that row alone.
    write_file(t.dir + "/all.tsv", "s.raw\ti.raw\to.raw\n");
    // Each row gives one right delay and asks for the other, so both rows must reach the same
    // figures as the run that estimates both.
    write_file(t.dir + "/some.tsv", "s.raw\ti.raw\to.raw\tauto\t257\ns.raw\ti.raw\to.raw\t80\tauto\n");
    for (const std::string& args : {std::string("--auto-delays --batch ") + quote(t.dir + "/all.tsv"),
                                    "--batch " + quote(t.dir + "/some.tsv")}) {
        const CommandResult csv = run_command(analyze(args));
        EXPECT_EQ(csv.exit_status, 0) << args;
        const auto rows = batch_csv(csv.output);
        // Row 0 is the header.
        for (std::size_t r = 1; r < rows.size(); ++r) {
            const auto& row = rows[r];
            // Sixteen fixed columns and no more, as the manifests have no tags. It also guards the
            // indexes used below.
            ASSERT_EQ(row.size(), 16u);
            EXPECT_EQ(row[COL_TNLR] + ", " + row[COL_TNLR + 1] + ", " + row[COL_TNLR + 2] + ", " +
                          row[COL_TNLR + 3],
                      figures);
            EXPECT_EQ(row[COL_STATUS], "ok");
            EXPECT_EQ(row[COL_INPUT_DELAY], "80");
            EXPECT_EQ(row[COL_OUTPUT_DELAY], "257");
            EXPECT_EQ(row[COL_WARNINGS], "");
        }
        // The loop above runs zero times when there is only a header, so this makes sure that a
        // row was checked, and that rows[1] exists.
        ASSERT_GE(rows.size(), 2u);
        // A header and two rows come from some.tsv; all.tsv gives a header and one row.
        if (rows.size() == 3) {  // the manifest that asks row by row
            EXPECT_EQ(rows[1][COL_INPUT_SOURCE] + " " + rows[1][COL_OUTPUT_SOURCE], "estimated given");
            EXPECT_EQ(rows[2][COL_INPUT_SOURCE] + " " + rows[2][COL_OUTPUT_SOURCE], "given estimated");
        } else {
            EXPECT_EQ(rows[1][COL_INPUT_SOURCE] + " " + rows[1][COL_OUTPUT_SOURCE],
                      "estimated estimated");
        }
    }
}

TEST(AutoDelays, NoFallbackWhenADelayIsNotFound) {
    const std::string speech = example("speech");
    // The output is all zero samples, so its delay cannot be found, while the input is the plain
    // example.
    const Triplet t = write_triplet("nofallback", speech, example("input"),
                                    std::string(speech.size(), '\0'));
    // The same sentence is expected in the text and JSON runs, and again in the batch row below.
    const std::string why = "cannot estimate the delay of the output file " + t.output +
                            ": the file is silent or all zero; give the delay with -do to measure";
    const CommandResult text = run_command(analyze("--auto-delays " + t.files()));
    EXPECT_EQ(text.exit_status, 1);
    // Nothing is printed as a report: one missing delay stops the measurement, and no delay of 0
    // is put in its place.
    EXPECT_EQ(text.output, "");
    EXPECT_EQ(text.error, "ns_analyze: " + why + "\n");
    const CommandResult json = run_command(analyze("--json --auto-delays " + t.files()));
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(json_raw(json.output, "status"), "\"error\"");
    // The JSON report is still written on failure, with null for a figure that was not measured.
    EXPECT_EQ(json_raw(json.output, "tnlr_db"), "null");
    EXPECT_EQ(json_raw(json.output, "error"), "\"" + why + "\"");

    // The input delay is given as 0 and only the output's is asked for, so the row shows how each
    // kind is reported after a failure.
    write_file(t.dir + "/m.tsv", "s.raw\ti.raw\to.raw\t0\tauto\n");
    const CommandResult csv = run_command(analyze("--batch " + quote(t.dir + "/m.tsv")));
    EXPECT_EQ(csv.exit_status, 1);
    const auto rows = batch_csv(csv.output);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][COL_STATUS], "error");
    // A figure that was not measured is an empty field, not 0.
    EXPECT_EQ(rows[1][COL_TNLR], "");
    EXPECT_EQ(rows[1][COL_INPUT_DELAY], "0");
    EXPECT_EQ(rows[1][COL_OUTPUT_DELAY], "");  // no delay was used
    // The source still tells that an estimate was asked for, though the delay itself is empty.
    EXPECT_EQ(rows[1][COL_OUTPUT_SOURCE], "estimated");
    // The manifest says only o.raw; the message has the full path because names are taken relative
    // to the manifest's folder.
    EXPECT_EQ(rows[1][COL_ERROR], "cannot estimate the delay of the output file " + t.dir +
                                      "/o.raw: the file is silent or all zero; give the delay "
                                      "with -do to measure");
}

// A file in another format is estimated as it is measured: converted.
TEST(AutoDelays, ConvertedFilesAreEstimatedAsConverted) {
    // GTEST_SKIP leaves the test here, so nothing below runs without sox.
    if (!nsm_test::have_program("sox")) GTEST_SKIP() << "sox makes the FLAC file";
    const Triplet& t = late_examples();
    const std::string flac = t.dir + "/i16k.flac";
    // Raw audio has no header, so sox must be told its rate, sample format and channels. The FLAC
    // file has 16000 samples a second, where the same delay spans 160 samples; the 80 expected
    // below therefore shows that the estimate is made on the converted 8 kHz audio.
    const CommandResult made = run_command("sox -t raw -r 8000 -e signed -b 16 -c 1 " +
                                           quote(t.input) + " -r 16000 " + quote(flac));
    ASSERT_EQ(made.exit_status, 0) << made.error;
    const std::string files = quote(t.speech) + " " + quote(flac) + " " + quote(t.output);
    const CommandResult text = run_command(analyze("--convert --auto-delays " + files));
    EXPECT_EQ(text.exit_status, 0) << text.error;
    EXPECT_EQ(report_value(text.output, "input delay").rfind("80 samples, estimated", 0), 0u)
        << text.output;
    EXPECT_EQ(report_value(text.output, "output delay").rfind("257 samples, estimated", 0), 0u);
    // Without --convert the file is refused by the measurement, not guessed at.
    const CommandResult refused = run_command(analyze("--auto-delays " + files));
    // The speech and the output are still raw files, so the FLAC input alone is the reason for the
    // refusal.
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.error.find("--convert would measure it"), std::string::npos) << refused.error;
}

TEST(DelayWarnings, WrongGivenDelaysInReportJsonAndBatch) {
    const Triplet& t = late_examples();
    // The text stops at the confidence, which is not fixed here, so the same start can be looked
    // for in the text and the JSON.
    const std::string warning = "the input delay given is 0 samples, but the input file " +
                                t.input + " is estimated at 80 samples (confidence ";
    // Without -di the input delay is 0, 80 samples off, while the output delay is right. A warning
    // does not change the exit status: the figures are still given.
    const CommandResult text = run_command(analyze("-do 257 " + t.files()));
    EXPECT_EQ(text.exit_status, 0);
    const std::size_t at = text.output.find("\nWarnings\n  warning: " + warning);
    ASSERT_NE(at, std::string::npos) << text.output;
    // Searched from the warning found above, so that the advice is looked for at or after it.
    EXPECT_NE(text.output.find("): the figures may be wrong; --auto-delays measures with the estimate\n",
                            at),
              std::string::npos);
    EXPECT_EQ(text.output.find("output delay given"), std::string::npos);  // 257 is right
    // One sample off is within the estimate's reach; two are not.
    EXPECT_EQ(run_command(analyze("-di 81 -do 256 " + t.files())).output.find("delay given"),
              std::string::npos);
    // 259 is two samples from the estimate of 257, the smallest difference that brings the
    // warning; the input's 80 is exact.
    EXPECT_NE(run_command(analyze("-di 80 -do 259 " + t.files())).output.find(
                  "the output delay given is 259 samples, but the output file " + t.output +
                  " is estimated at 257 samples"),
              std::string::npos);

    const CommandResult json = run_command(analyze("--json -do 257 " + t.files()));
    EXPECT_NE(json.output.find("\"warnings\":[\"" + warning), std::string::npos) << json.output;

    // The same wrong input delay and right output delay as above, given in the fields of a
    // manifest row.
    write_file(t.dir + "/wrong.tsv", "s.raw\ti.raw\to.raw\t0\t257\n");
    const auto rows = batch_csv(run_command(analyze("--batch " + quote(t.dir + "/wrong.tsv"))).output);
    ASSERT_EQ(rows.size(), 2u);
    // A prefix test again, as the confidence follows. The row is passed on so that a failure shows
    // the whole field.
    EXPECT_EQ(rows[1][COL_WARNINGS].rfind("the input delay given is 0 samples, but the input file " +
                                              t.dir + "/i.raw is estimated at 80 samples",
                                          0),
              0u)
        << rows[1][COL_WARNINGS];
    const CommandResult jsonl = run_command(analyze("--json --batch " + quote(t.dir + "/wrong.tsv")));
    EXPECT_NE(jsonl.output.find("\"warnings\":[\"the input delay given is 0 samples"), std::string::npos);
}

TEST(DelayWarnings, VariesAndInverted) {
    const std::string speech = example("speech");
    const std::string input = example("input");
    // 80 samples more delay from the middle on: a jump.
    const std::size_t middle = input.size() / 4 * 2;
    // The size is in bytes. Dividing by 4 and then doubling gives an even offset near the middle,
    // so the cut falls between two samples: 10 bytes give 4, where plain halving would give 5 and
    // split a sample. The 160 zero bytes then make the second half 80 samples late while the first
    // stays at 0.
    const std::string jumped =
        input.substr(0, middle) + std::string(2 * 80, '\0') + input.substr(middle);
    // One run covers both warnings: the input's delay varies, and the output has its polarity
    // reversed without any delay.
    const Triplet t = write_triplet("varies", speech, jumped, inverted(example("output")));
    const CommandResult r = run_command(analyze("--find-delays " + t.files()));
    EXPECT_NE(r.output.find("  warning: the delay of the input file " + t.input +
                         " varies: parts of it give 0 to 80 samples (clock drift or a jump); no "
                         "one delay aligns the whole file\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  polarity                  inverted\n"), std::string::npos);
    EXPECT_NE(r.output.find("  warning: the output file " + t.output +
                         " is inverted: its polarity is reversed against the clean speech\n"),
              std::string::npos);
    // A plain measurement with no delay option must give both warnings too, so the estimator also
    // runs when its delays are not used.
    const CommandResult report = run_command(analyze(t.files()));
    EXPECT_NE(report.output.find("varies: parts of it give 0 to 80 samples"), std::string::npos);
    EXPECT_NE(report.output.find("is inverted: its polarity is reversed"), std::string::npos);
}

TEST(DelayOptions, Errors) {
    const Triplet& t = late_examples();
    // This hint ends each message about the options. The manifest error at the end of the test
    // comes without it.
    const std::string usage = "\nTry 'ns_analyze --help' for more information.\n";
    // The limits are tried just outside, at -1 and 80001, and a number with text after it is
    // refused whole. m.tsv need not exist: the clash of options is expected as the error, not a
    // missing file.
    const std::pair<std::string, std::string> cases[] = {
        {"--max-delay -1 " + t.files(),
         "ns_analyze: --max-delay: '-1' is not a whole number of samples from 0 to 80000" + usage},
        {"--max-delay 80001 " + t.files(),
         "ns_analyze: --max-delay: '80001' is not a whole number of samples from 0 to 80000" + usage},
        {"--max-delay=12abc " + t.files(),
         "ns_analyze: --max-delay: '12abc' is not a whole number of samples from 0 to 80000" + usage},
        {"--find-delays --batch m.tsv",
         "ns_analyze: --find-delays only prints the delays of one test; it takes no --batch" + usage},
        {"--find-delays --auto-delays " + t.files(),
         "ns_analyze: --find-delays only prints the delays of one test; it takes no --auto-delays" +
             usage},
        {"--find-delays=yes " + t.files(), "ns_analyze: --find-delays takes no value" + usage},
    };
    for (const auto& [args, err] : cases) {
        const CommandResult r = run_command(analyze(args));
        EXPECT_EQ(r.exit_status, 1) << args;
        // Nothing may reach standard output when the options are refused.
        EXPECT_EQ(r.output, "") << args;
        EXPECT_EQ(r.error, err) << args;
    }
    // 'automatic' starts with 'auto' but is not the word itself, so the field must match as a
    // whole. The message gives the manifest's line, 1, and the field, 4, which is the input delay.
    write_file(t.dir + "/bad.tsv", "s.raw\ti.raw\to.raw\tautomatic\t0\n");
    const CommandResult bad = run_command(analyze("--batch " + quote(t.dir + "/bad.tsv")));
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.error, "ns_analyze: " + t.dir +
                           "/bad.tsv:1: the delay 'automatic' (field 4) must be a whole number of "
                           "samples or 'auto'\n");
}

}  // namespace
}  // namespace nsm::analyze
