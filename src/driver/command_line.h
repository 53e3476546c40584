// The command line of ns_measure: three file names by position, then the
// options "-di", "-do", "-cn" and "-sp", each followed by its value.
#pragma once

#include <cstdint>
#include <string>

namespace nsm {

inline constexpr int32_t DEFAULT_DELAY = 0;
inline constexpr double COMFORT_NOISE_LIMIT_DB = -48.0;
inline constexpr double PAUSE_THRESHOLD_LIMIT_DB = -25.0;
inline constexpr double DEFAULT_COMFORT_NOISE_MAX_DB = COMFORT_NOISE_LIMIT_DB;
inline constexpr double DEFAULT_PAUSE_THRESHOLD_DB = -35.0;

struct MeasurementOptions {
    int32_t input_delay = DEFAULT_DELAY;
    int32_t output_delay = DEFAULT_DELAY;
    double comfort_noise_max_db = DEFAULT_COMFORT_NOISE_MAX_DB;
    double pause_threshold_db = DEFAULT_PAUSE_THRESHOLD_DB;
};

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
    MeasurementOptions options;
    std::string argument;
};

CommandLine parse_command_line(int argc, const char* const* argv);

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

}  // namespace nsm
