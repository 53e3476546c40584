/*
 * Checks the command line of ns_measure at two levels. Some tests run the built program and
 * compare its whole output and exit status; the others call the parser directly and look at the
 * stored values. Together they pin down a lenient reading of numbers: the longest leading number
 * counts, anything after it is ignored, and a text with no number means 0. The two levels are then
 * capped from above, and a repeated option keeps its last value.
 */
#include "apps/ns_measure/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using nsm_test::run_program;

// The paths of the program and of the example recordings are macros that the build has to define.
const std::string BINARY = NSM_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;

// The text is compared byte for byte, including the blank after [options]. The program name is a
// parameter because the usage repeats whatever name the program was started with.
std::string usage(const std::string& program) {
    return "USAGE: " + program +
           " speech input output [options] \n"
           "  speech = file name for clean speech;\n"
           "  input  = file name for noise suppressor's input;\n"
           "  output = file name for noise suppressor's output;\n"
           "  options:\n"
           "    -di n ... input delay of n samples (default: n = 0);\n"
           "    -do n ... output delay of n samples (default: n = 0);\n"
           "    -cn x ... maximum comfort noise level in dBov (default: x = -48);\n"
           "    -sp y ... threshold for relative level of speech pause in dBov (default: y = "
           "-35).\n"
           "\n  Result: TNLR,NPLR,SNRI,DSN\n";
}

struct LineCase {
    std::vector<std::string> args;
    std::string expected;  // "USAGE" stands for the usage text alone
};

// None of these names exist: every line below comes before any file is opened.
TEST(CommandLineBinary, PrintsTheRightLineAndStatus) {
    const std::string u = usage(BINARY);
    // Arguments are read from left to right and the first error ends the reading, so -x is
    // reported before the missing value of a later -di. An option takes the next argument as its
    // value whatever it is: in -di -do 5 the -do is used up as a value, and 5 is then refused as
    // an option. Only an invalid option adds the usage text to its message.
    const std::vector<LineCase> cases = {
        {{}, u},
        {{"a"}, u},
        {{"a", "b"}, u},
        {{"nofile_a", "b", "c"}, "ERROR: Fail to open file, nofile_a!\n"},
        {{"a", "b", "c", "-di"}, "ERROR: Value for -di is missing!\n"},
        {{"a", "b", "c", "-sp", "-30", "-cn"}, "ERROR: Value for -cn is missing!\n"},
        {{"a", "b", "c", "-x"}, "ERROR: -x is an invalid option!\n" + u},
        {{"a", "b", "c", "-DI", "5"}, "ERROR: -DI is an invalid option!\n" + u},
        {{"a", "b", "c", "-dix", "5"}, "ERROR: -dix is an invalid option!\n" + u},
        {{"a", "b", "c", "-di", "-do", "5"}, "ERROR: 5 is an invalid option!\n" + u},
        {{"a", "b", "c", "-x", "-di"}, "ERROR: -x is an invalid option!\n" + u},
        {{"a", "b", "c", "-di", "1", "-y", "-do"}, "ERROR: -y is an invalid option!\n" + u},
        {{"a", "b", "c", ""}, "ERROR:  is an invalid option!\n" + u},
        // A value may itself spell an option.
        {{"nofile_a", "b", "c", "-cn", "-sp", "-sp", "-cn"}, "ERROR: Fail to open file, nofile_a!\n"},
        // The first three arguments are names whatever their text.
        {{"-di", "-do", "-cn"}, "ERROR: Fail to open file, -di!\n"},
        {{"-di", "5", "x"}, "ERROR: Fail to open file, -di!\n"},
        {{"name with spaces", "b", "c"}, "ERROR: Fail to open file, name with spaces!\n"},
        {{std::string(5000, 'n'), "b", "c"}, "ERROR: Fail to open file, " + std::string(5000, 'n') + "!\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run_program(BINARY, c.args);
        EXPECT_EQ(r.output, c.expected);
        // Messages go to standard output, so standard error has to stay empty even though the
        // program fails.
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_status, 1);
    }
}

TEST(CommandLineBinary, UsageCarriesArgumentZeroUnchanged) {
    const std::string argv0 = "./some dir/ns_measure";
    // The program is started from its real path but given another argument zero, which shows that
    // the usage prints the argument and not the path.
    const auto r = run_program(BINARY, {"only", "two"}, &argv0);
    EXPECT_EQ(r.output, usage(argv0));
    EXPECT_EQ(r.exit_status, 1);
}

// Settings that must store the same values give the same report on a real
// test; each pair is also checked against a setting that differs.
TEST(CommandLineBinary, OptionValuesTakeEffectAsStored) {
    const std::vector<std::string> files = {EXAMPLES + "/speech.raw", EXAMPLES + "/input.raw",
                                            EXAMPLES + "/output.raw"};
    // Runs the program on the example files with extra options and returns the report. The status
    // check keeps two equal error messages from passing as equal reports.
    const auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> args = files;
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run_program(BINARY, args);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        return r.output;
    };
    struct Same {
        std::vector<std::string> a, b;
    };
    // Each pair must end up with the same stored settings. Hexadecimal is not read: -0x20 stops
    // after -0, and 0 is capped to -25, whereas a hexadecimal reading would give -32 and be kept.
    // In the same way -inf and nan count as no number, so they become 0 and then -48.
    const std::vector<Same> same = {
        {{}, {"-di", "0", "-do", "0", "-cn", "-48", "-sp", "-35"}},
        {{"-cn", "-40"}, {"-cn", "-48"}},
        {{"-cn", "abc"}, {"-cn", "-48"}},
        {{"-cn", "-inf"}, {"-cn", "-48"}},
        {{"-cn", "nan"}, {"-cn", "-48"}},
        {{"-sp", "-20"}, {"-sp", "-25"}},
        {{"-sp", "x"}, {"-sp", "-25"}},
        {{"-sp", "-0x20"}, {"-sp", "-25"}},
        {{"-sp", "-3e1"}, {"-sp", "-30"}},
        {{"-sp", "-30abc"}, {"-sp", "-30"}},
        {{"-di", "12abc"}, {"-di", "12"}},
        {{"-di", "10", "-di", "20"}, {"-di", "20"}},
        {{"-sp", "-20", "-sp", "-30"}, {"-sp", "-30"}},
        {{"-do", "0x10"}, {"-do", "0"}},
    };
    const std::string defaults = run({});
    for (const Same& s : same) {
        SCOPED_TRACE(::testing::PrintToString(s.a));
        EXPECT_EQ(run(s.a), run(s.b));
    }
    // These differences show that the options do change the report; otherwise the equal pairs
    // above would prove nothing.
    EXPECT_NE(run({"-sp", "-30"}), defaults);
    EXPECT_NE(run({"-sp", "-25"}), defaults);
    EXPECT_NE(run({"-di", "12"}), defaults);
    EXPECT_NE(run({"-di", "20"}), run({"-di", "10"}));
}

TEST(CommandLine, DefaultsWithThreeNames) {
    const char* argv[] = {"p", "s", "i", "o"};
    const nsm::CommandLine line = nsm::parse_command_line(4, argv);
    ASSERT_EQ(line.status, nsm::CommandLineStatus::ok);
    EXPECT_EQ(line.speech_name, "s");
    EXPECT_EQ(line.input_name, "i");
    EXPECT_EQ(line.output_name, "o");
    EXPECT_EQ(line.options.input_delay, 0);
    EXPECT_EQ(line.options.output_delay, 0);
    EXPECT_EQ(line.options.comfort_noise_max_db, -48.0);
    EXPECT_EQ(line.options.pause_threshold_db, -35.0);
}

TEST(CommandLine, StoresOptionValuesWithTheirLimits) {
    struct Case {
        std::string option, value;
        double stored;
    };
    // The cap works only from above, so -1e999 overflows to minus infinity and is stored as such,
    // while the word -inf is no number and ends at -48. An unfinished exponent is dropped, so
    // -60e+ is -60. Two signs make no number: +-30 is 0, then -25.
    const std::vector<Case> cases = {
        {"-cn", "-40", -48},       {"-cn", "-60", -60},        {"-cn", "-48", -48},
        {"-cn", "word", -48},      {"-cn", "-47.999", -48},    {"-cn", " \t-60.5", -60.5},
        {"-cn", "-6e1", -60},      {"-cn", "-.6e2", -60},      {"-cn", "-60.", -60},
        {"-cn", "-60e", -60},      {"-cn", "-60e+", -60},      {"-cn", "-inf", -48},
        {"-cn", "-infinity", -48}, {"-cn", "-nan", -48},       {"-cn", "-1e999", -HUGE_VAL},
        {"-sp", "-20", -25},       {"-sp", "-30", -30},        {"-sp", "x", -25},
        {"-sp", "-25", -25},       {"-sp", "-0x1p5", -25},     {"-sp", "+-30", -25},
        {"-sp", "-30.25xyz", -30.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        // The argument count passed below has to match this array. The pointers stay valid because
        // c outlives the call.
        const char* argv[] = {"p", "s", "i", "o", c.option.c_str(), c.value.c_str()};
        const nsm::CommandLine line = nsm::parse_command_line(6, argv);
        ASSERT_EQ(line.status, nsm::CommandLineStatus::ok);
        // Both options share one table, so the option decides which stored level to compare.
        const double stored = c.option == "-cn" ? line.options.comfort_noise_max_db
                                                : line.options.pause_threshold_db;
        EXPECT_EQ(stored, c.stored);
    }
}

TEST(CommandLine, ReadsLeadingIntegersAndSaturates) {
    constexpr int32_t high = std::numeric_limits<int32_t>::max();
    constexpr int32_t low = std::numeric_limits<int32_t>::min();
    // Out-of-range numbers stop at the nearest limit instead of wrapping: 2147483648 gives
    // 2147483647. Leading white space is skipped, and reading ends at the first character that is
    // not a digit, so 1.9 is 1 and 0x10 is 0.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"0", 0},
        {"12abc", 12},
        {"-7", -7},
        {" \n+5", 5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"0x10", 0},
        {"2147483647", high},
        {"2147483648", high},
        {"99999999999999999999999", high},
        {"-2147483648", low},
        {"-2147483649", low},
        {"-99999999999999999999999", low},
        {"1.9", 1},
    };
    for (const auto& [text, value] : cases) {
        // Names the text in a failure, as the comparison itself shows only the numbers.
        SCOPED_TRACE(text);
        EXPECT_EQ(nsm::parse_leading_int(text.c_str()), value);
    }
}

TEST(CommandLine, LastOccurrenceCounts) {
    const char* argv[] = {"p", "s", "i", "o", "-di", "10", "-do", "3", "-di", "20",
                          "-cn", "-60", "-cn", "-40"};
    const nsm::CommandLine line = nsm::parse_command_line(14, argv);
    ASSERT_EQ(line.status, nsm::CommandLineStatus::ok);
    EXPECT_EQ(line.options.input_delay, 20);
    EXPECT_EQ(line.options.output_delay, 3);
    // The last -cn is -40, capped to -48. The earlier -60 is lower but no longer counts, so the
    // cap applies to the last value and not to the lowest one given.
    EXPECT_EQ(line.options.comfort_noise_max_db, -48.0);
}

}  // namespace
