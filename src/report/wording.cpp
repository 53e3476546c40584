/*
 * Turns a setting or a recording into the words a message shows, spelt for the command line or for
 * the Python module. Each function takes a Wording and keeps no state. The setting functions all
 * start from the bare name, which comes from one constant table, and the switch forms add a value
 * to it only for Python.
 */
#include "report/wording.h"

#include <iterator>

namespace nsm::analyze {
namespace {

struct SettingNames {
    Setting setting;
    const char* option;   // ns_analyze's
    const char* keyword;  // the Python module's
};
// Every setting a message may name, in the order of Setting.
constexpr SettingNames SETTING_NAMES[] = {
    {Setting::convert, "--convert", "convert"},
    {Setting::channel, "--channel", "channel"},
    {Setting::auto_delays, "--auto-delays", "auto_delays"},
    {Setting::max_delay, "--max-delay", "max_delay"},
    {Setting::input_delay, "-di", "input_delay"},
    {Setting::output_delay, "-do", "output_delay"},
    {Setting::comfort_noise, "--comfort-noise", "comfort_noise"},
    {Setting::pause_threshold, "--pause-threshold", "pause_threshold"},
    // The option turns the check off; the keyword names the check.
    {Setting::delay_check, "--no-delay-check", "check_delays"},
};

// names_of uses the enum's value as the row number, so a row out of place would give another
// setting's name. The loop sees only the rows present: a new Setting needs its own row, at the
// same position.
constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(SETTING_NAMES); ++i) {
        if (static_cast<std::size_t>(SETTING_NAMES[i].setting) != i) return false;
    }
    return true;
}
static_assert(in_order(), "SETTING_NAMES follows the order of Setting");

const SettingNames& names_of(Setting setting) {
    return SETTING_NAMES[static_cast<int>(setting)];
}

}  // namespace

std::string setting_name(const Wording& wording, Setting setting) {
    const SettingNames& n = names_of(setting);
    return wording.python ? n.keyword : n.option;
}

std::string setting_with(const Wording& wording, Setting setting, const std::string& value) {
    return setting_name(wording, setting) + (wording.python ? "=" : " ") + value;
}

std::string setting_on(const Wording& wording, Setting setting) {
    return wording.python ? setting_with(wording, setting, "True") : setting_name(wording, setting);
}

// For the command line this is the bare option, so it suits only a setting whose option itself
// turns something off, as --no-delay-check does.
std::string setting_off(const Wording& wording, Setting setting) {
    return wording.python ? setting_with(wording, setting, "False") : setting_name(wording, setting);
}

// An array has no name to show, so `name` is ignored for it.
std::string recording_words(const Wording& wording, FileRole role, const std::string& name) {
    const std::string the = std::string("the ") + role_name(role);
    if (wording.array[static_cast<int>(role)]) return the + " array";
    return the + " file " + name;
}

}  // namespace nsm::analyze
