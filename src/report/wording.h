// Whose words the messages use. ns_analyze's user gives settings as
// options and recordings as files; the Python module's gives settings as
// keyword arguments and recordings as files or arrays. A message names a
// setting or a recording through these, never by a literal of its own, so
// that each reader is told what to type.
#pragma once

#include <string>

#include "nsmeasure/nsmeasure.h"

namespace nsm::analyze {

enum class Setting {
    convert,
    channel,
    auto_delays,
    max_delay,
    input_delay,
    output_delay,
    comfort_noise,
    pause_threshold,
    delay_check,
};

struct Wording {
    bool python = false;  // keyword arguments rather than options
    // The recording is an array in memory rather than a file.
    bool array[FILE_ROLES] = {false, false, false};
};

// The setting's name: "--max-delay" or "max_delay".
[[nodiscard]] std::string setting_name(const Wording& wording, Setting setting);
// The setting given a value: "--channel 2" or "channel=2".
[[nodiscard]] std::string setting_with(const Wording& wording, Setting setting,
                                       const std::string& value);
// A switch turned on: "--convert" or "convert=True".
[[nodiscard]] std::string setting_on(const Wording& wording, Setting setting);
// A setting turned off: "--no-delay-check" or "check_delays=False".
[[nodiscard]] std::string setting_off(const Wording& wording, Setting setting);
// "the input file NAME", or "the input array".
[[nodiscard]] std::string recording_words(const Wording& wording, FileRole role,
                                          const std::string& name);

}  // namespace nsm::analyze
