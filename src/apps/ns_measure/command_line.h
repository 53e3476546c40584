// ns_measure's front end. Its command line: three file names by position,
// then the options "-di", "-do", "-cn" and "-sp", each followed by its
// value; and the whole tool between argument vector and exit status.
#pragma once

#include <cstdint>
#include <string>

#include "nsmeasure/nsmeasure.h"

namespace nsm {

enum class CommandLineStatus {
    ok,
    usage,          // fewer than three names
    missing_value,  // an option is the last argument; `argument` names it
    invalid_option  // `argument` is none of the four options
};

struct CommandLine {
    CommandLineStatus status = CommandLineStatus::usage;
    std::string speech_name;
    std::string input_name;
    std::string output_name;
    MeasurementOptions options;  // within the limits of -cn and -sp
    std::string argument;
};

[[nodiscard]] CommandLine parse_command_line(int argc, const char* const* argv);

// Leading decimal integer (white space, sign, digits; the rest ignored; 0
// without digits), saturated to the signed 32-bit range.
int32_t parse_leading_int(const char* text);
// Leading decimal number (white space, sign, digits with an optional point,
// an optional exponent; the rest ignored; 0.0 when there is none). Words
// such as "inf" and "nan" and hexadecimal forms are no numbers here.
double parse_leading_double(const char* text);

std::string usage_text(const std::string& program);
// The line a command-line failure prints, usage text included where it
// belongs; empty for `ok`.
std::string command_line_failure_text(const CommandLine& line, const std::string& program);

// The whole of ns_measure between argument vector and exit: what it prints
// on standard output and its exit status.
struct ToolResult {
    std::string output;
    int exit_status = 0;
};
[[nodiscard]] ToolResult run_tool(int argc, const char* const* argv,
                                  const MemoryRecordings* memory = nullptr);

}  // namespace nsm
