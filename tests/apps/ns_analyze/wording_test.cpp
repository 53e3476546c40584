// The words for settings and recordings: ns_analyze's options, the Python
// module's keyword arguments, files and arrays.
#include <gtest/gtest.h>

#include "report/wording.h"

namespace nsm::analyze {
namespace {

// Each setting is spelled one way for the command line and another for Python. The delay check is
// the uneven pair: its option turns the check off, while its keyword names the check itself.
TEST(Wording, EverySettingHasItsOptionAndItsKeyword) {
    struct Case {
        Setting setting;
        const char* option;
        const char* keyword;
    };
    const Case cases[] = {
        {Setting::convert, "--convert", "convert"},
        {Setting::channel, "--channel", "channel"},
        {Setting::auto_delays, "--auto-delays", "auto_delays"},
        {Setting::max_delay, "--max-delay", "max_delay"},
        {Setting::input_delay, "-di", "input_delay"},
        {Setting::output_delay, "-do", "output_delay"},
        {Setting::comfort_noise, "--comfort-noise", "comfort_noise"},
        {Setting::pause_threshold, "--pause-threshold", "pause_threshold"},
        {Setting::delay_check, "--no-delay-check", "check_delays"},
    };
    // A default Wording speaks of command-line options; this flag switches to keyword arguments.
    Wording python;
    python.python = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(setting_name(Wording{}, c.setting), c.option);
        EXPECT_EQ(setting_name(python, c.setting), c.keyword);
        EXPECT_EQ(setting_with(Wording{}, c.setting, "2"), std::string(c.option) + " 2");
        EXPECT_EQ(setting_with(python, c.setting, "2"), std::string(c.keyword) + "=2");
        // Turning a setting on takes the bare option on the command line but needs =True in
        // Python.
        EXPECT_EQ(setting_on(Wording{}, c.setting), c.option);
        EXPECT_EQ(setting_on(python, c.setting), std::string(c.keyword) + "=True");
    }
}

TEST(Wording, ArraysAreNamedAsArraysAndFilesByTheirNames) {
    Wording w;
    w.python = true;
    // Element 1 belongs to the input recording. The output is not marked, so it is still called a
    // file below, even in Python wording.
    w.array[1] = true;
    EXPECT_EQ(recording_words(w, FileRole::input, "<input array>"), "the input array");
    EXPECT_EQ(setting_off(w, Setting::delay_check), "check_delays=False");
    // The option already means off, so it needs no value.
    EXPECT_EQ(setting_off(Wording{}, Setting::delay_check), "--no-delay-check");
    EXPECT_EQ(recording_words(w, FileRole::output, "out.raw"), "the output file out.raw");
    // Without the array mark, a name that looks like an array's is still treated as a file name.
    EXPECT_EQ(recording_words(Wording{}, FileRole::input, "<input array>"),
              "the input file <input array>");
    EXPECT_EQ(recording_words(Wording{}, FileRole::speech, ""), "the speech file ");
}

}  // namespace
}  // namespace nsm::analyze
