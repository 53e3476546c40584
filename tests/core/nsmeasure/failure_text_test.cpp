// The failure kinds' table: ns_measure's line for each kind as it has
// always read, one key and one Python class per kind, none twice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nsmeasure/nsmeasure.h"

namespace nsm {
namespace {

TEST(FailureKinds, EveryKindHasItsLineKeyAndClass) {
    // Several kinds share a line: a file that does not open and one without a size both read "Fail
    // to open file", and a failed conversion reads like a failed read. The key and the Python
    // class are what tell them apart.
    const struct {
        FailureKind kind;
        const char* key;
        const char* python_class;
        const char* line;  // for a file named f.raw
    } expected[] = {
        {FailureKind::none, "none", "", ""},
        {FailureKind::open_failed, "open", "OpenError", "ERROR: Fail to open file, f.raw!\n"},
        {FailureKind::no_size, "no_size", "NoSizeError", "ERROR: Fail to open file, f.raw!\n"},
        {FailureKind::too_short, "too_short", "TooShortError", "ERROR: Fail to allocate memory!\n"},
        {FailureKind::alloc_failed, "memory", "OutOfMemoryError", "ERROR: Fail to allocate memory!\n"},
        {FailureKind::read_failed, "read", "ReadError", "ERROR: Fail to read file, f.raw!\n"},
        {FailureKind::bad_wav_format, "format", "FormatError",
         "ERROR: f.raw is not a 16-bit mono 8000 Hz PCM WAV file!\n"},
        {FailureKind::conversion_failed, "conversion", "ConversionError",
         "ERROR: Fail to read file, f.raw!\n"},
        {FailureKind::not_enough_noise_frames, "not_enough_noise", "NotEnoughNoiseError",
         "ERROR: Not enough noise frames or noise levels are too low!\n"},
        {FailureKind::delay_not_found, "delay_not_found", "DelayNotFoundError",
         "ERROR: Fail to find the delay of f.raw!\n"},
    };
    // The sizes must agree, so a kind added to FAILURE_KINDS without a row here fails at once.
    ASSERT_EQ(std::size(expected), std::size(FAILURE_KINDS));
    std::set<std::string> keys, classes;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        const FailureKindText& t = failure_text(e.kind);
        EXPECT_EQ(t.kind, e.kind);
        EXPECT_EQ(std::string(t.key), e.key);
        EXPECT_EQ(std::string(t.python_class), e.python_class);
        EXPECT_EQ(failure_line(Failure{e.kind, FileRole::output, "f.raw", 0}), e.line);
        // insert gives false in `second` for a text that is already there, so a key or class used
        // twice fails here. The empty class of `none` may likewise appear just once.
        EXPECT_TRUE(keys.insert(t.key).second);
        EXPECT_TRUE(classes.insert(t.python_class).second);
    }
}

}  // namespace
}  // namespace nsm
