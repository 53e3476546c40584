/*
 * Turns ns_measure's argument vector into the text to print and an exit status, returning both
 * instead of printing. run_tool catches allocation failures around tool, which parses the
 * arguments, returns a failure text when they are unusable, and otherwise passes the names,
 * options and any in-memory recordings to run_measurement. Parsing stops at the first bad option,
 * but a bad number is no error: text without a leading number counts as zero. No state is kept
 * between calls.
 */
#include "apps/ns_measure/command_line.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace nsm {
namespace {

// argv[0] is the program and argv[1] to argv[3] are the three names, so this is also the smallest
// argc that parses.
constexpr int FIRST_OPTION_ARGUMENT = 4;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int32_t parse_leading_int(const char* text) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate as a negative number so that the lowest value fits, and
    // stop growing once past the 32-bit range: the rest only saturates.
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    int64_t value = 0;
    for (; is_digit(*p); ++p) {
        // The guard lets value grow at most one digit past the 32-bit limit, far inside 64 bits.
        // For "2147483648" value ends at -2147483648: after a minus sign that is returned as it
        // is, otherwise it turns into 2147483648 and saturates to 2147483647.
        if (value >= lowest - 1) value = value * 10 - (*p - '0');
    }
    if (negative) return static_cast<int32_t>(value < lowest ? lowest : value);
    const int64_t positive = -value;
    constexpr int64_t highest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(positive > highest ? highest : positive);
}

double parse_leading_double(const char* text) {
    const char* start = text;
    while (is_space(*start)) ++start;
    const char* p = start;
    if (*p == '+' || *p == '-') ++p;
    const char* mantissa = p;
    while (is_digit(*p)) ++p;
    // Digits on both sides of the point count together, so "5." and ".5" are numbers while "." or
    // a lone sign gives 0.0.
    std::size_t digits = static_cast<std::size_t>(p - mantissa);
    if (*p == '.') {
        ++p;
        const char* fraction = p;
        while (is_digit(*p)) ++p;
        digits += static_cast<std::size_t>(p - fraction);
    }
    if (digits == 0) return 0.0;
    // The exponent joins the prefix only when it has a digit: "1e+" leaves p at the "e" and gives
    // 1, while "-.5e+2x" gives -50.
    if (*p == 'e' || *p == 'E') {
        const char* exponent = p + 1;
        if (*exponent == '+' || *exponent == '-') ++exponent;
        if (is_digit(*exponent)) {
            while (is_digit(*exponent)) ++exponent;
            p = exponent;
        }
    }
    // The prefix now is a plain decimal number, which strtod converts with
    // correct rounding; it never sees the words or hexadecimal forms.
    const std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    if (argc < FIRST_OPTION_ARGUMENT) {
        line.status = CommandLineStatus::usage;
        return line;
    }
    line.speech_name = argv[1];
    line.input_name = argv[2];
    line.output_name = argv[3];
    for (int i = FIRST_OPTION_ARGUMENT; i < argc; ++i) {
        const char* option = argv[i];
        const bool di = std::strcmp(option, "-di") == 0;
        const bool d_o = std::strcmp(option, "-do") == 0;
        const bool cn = std::strcmp(option, "-cn") == 0;
        const bool sp = std::strcmp(option, "-sp") == 0;
        if (!di && !d_o && !cn && !sp) {
            // Both early returns in this loop leave the options as read so far, not yet held to
            // their limits, so status has to be checked before options are used.
            line.status = CommandLineStatus::invalid_option;
            line.argument = option;
            return line;
        }
        if (i + 1 >= argc) {
            line.status = CommandLineStatus::missing_value;
            line.argument = option;
            return line;
        }
        // The next argument is the value whatever it looks like: "-di -do 5" reads "-do" as an
        // input delay of 0 and then stops at "5" as an invalid option.
        const char* value = argv[++i];
        MeasurementOptions& o = line.options;
        if (di) o.input_delay = parse_leading_int(value);
        if (d_o) o.output_delay = parse_leading_int(value);
        if (cn) o.comfort_noise_max_db = parse_leading_double(value);
        if (sp) o.pause_threshold_db = parse_leading_double(value);
    }
    // Held to their limits once: the last of a repeated option counts, and
    // holding each value on its way gives the same.
    line.options = within_limits(line.options);
    line.status = CommandLineStatus::ok;
    return line;
}

std::string usage_text(const std::string& program) {
    return "USAGE: " + program + " speech input output [options] \n" +
           "  speech = file name for clean speech;\n"
           "  input  = file name for noise suppressor's input;\n"
           "  output = file name for noise suppressor's output;\n"
           "  options:\n"
           "    -di n ... input delay of n samples (default: n = 0);\n"
           "    -do n ... output delay of n samples (default: n = 0);\n"
           "    -cn x ... maximum comfort noise level in dBov (default: x = -48);\n"
           "    -sp y ... threshold for relative level of speech pause in dBov (default: y = -35).\n"
           "\n  Result: TNLR,NPLR,SNRI,DSN\n";
}

std::string command_line_failure_text(const CommandLine& line, const std::string& program) {
    switch (line.status) {
        case CommandLineStatus::ok:
            return "";
        case CommandLineStatus::usage:
            return usage_text(program);
        case CommandLineStatus::missing_value:
            return "ERROR: Value for " + line.argument + " is missing!\n";
        case CommandLineStatus::invalid_option:
            return "ERROR: " + line.argument + " is an invalid option!\n" + usage_text(program);
    }
    // Reached only when status holds none of the enumerators; the switch has no default.
    return "";
}

namespace {

ToolResult tool(int argc, const char* const* argv, const MemoryRecordings* memory) {
    // argc may be 0 or argv[0] null; the usage text then shows an empty program name.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const CommandLine line = parse_command_line(argc, argv);
    if (line.status != CommandLineStatus::ok) {
        // Failure texts travel in the same output field as the report line, so only the exit
        // status tells the two apart.
        return ToolResult{command_line_failure_text(line, program), EXIT_FAILED};
    }
    const RunOutcome outcome = run_measurement(line.speech_name, line.input_name,
                                               line.output_name, line.options, memory,
                                               SpeechLevels::release, available_threads());
    if (!outcome.ok()) return ToolResult{failure_line(outcome.failure), EXIT_FAILED};
    return ToolResult{outcome.measurement.figures.report_line, EXIT_OK};
}

}  // namespace

ToolResult run_tool(int argc, const char* const* argv, const MemoryRecordings* memory) {
    // Both handlers fall through to the return below them; any other exception type leaves this
    // function.
    try {
        return tool(argc, argv, memory);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Building this result may fail as well; ns_measure's main then prints
    // the same line from the fixed text.
    return ToolResult{ALLOCATION_FAILURE_LINE, EXIT_FAILED};
}

}  // namespace nsm
