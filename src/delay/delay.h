// Delay estimation: how many samples the suppressor's input and output lag
// behind the clean speech, found by cross-correlation.
//
// The delay has the sign of ns_measure's -di and -do: positive when the file
// starts later than the clean speech (signal[n] = speech[n - delay]), so the
// estimate can be given to the measurement as it is.
//
// Method: the cross-spectrum of the speech with the file, summed over
// windows of the speech (the whole file when it is short, else the windows
// with the most speech, so that memory stays bounded), restricted to
// 100-3800 Hz, turned into a correlation twice: plainly and with PHAT
// weighting to the power 0.7 (each bin divided by |bin|^0.7). The estimate
// is accepted when both peaks agree within one sample and the PHAT peak
// stands at least 1.3 times above the highest value more than 1 ms away;
// the plain peak gives the lag and the polarity. Estimates over parts of
// the file tell whether the delay stays the same throughout.
//
// A delay given to be checked is first looked for around itself only, in
// a little of the speech of every part of the file; when each part shows
// it clearly there, that settles the check, and otherwise the full search
// runs, as for a delay to be estimated.
//
// Nothing here prints; every outcome is a value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signal/signal.h"

namespace nsm {

// The search covers delays from -max_delay to max_delay samples. A wider
// range makes a self-similar babble noise easier to mistake for the speech.
inline constexpr int32_t DEFAULT_MAX_DELAY = 2000;  // 250 ms
// The largest search range taken (10 s); it bounds the memory.
inline constexpr int32_t MAX_DELAY_LIMIT = 80000;

// Band of the cross-spectrum, Hz.
inline constexpr double DELAY_BAND_LOW_HZ = 100.0;
inline constexpr double DELAY_BAND_HIGH_HZ = 3800.0;
// PHAT weighting: each cross-spectrum bin divided by its magnitude to this power.
inline constexpr double PHAT_EXPONENT = 0.7;
// Acceptance: the PHAT peak over the highest value more than
// PEAK_CLEARANCE_SAMPLES (1 ms) away, and the largest distance between
// the plain and the PHAT peak.
inline constexpr double MIN_PEAK_RATIO = 1.3;
inline constexpr int32_t PEAK_CLEARANCE_SAMPLES = 8;
inline constexpr int32_t MAX_WEIGHTING_DISAGREEMENT = 1;
// Estimates over parts of the file further apart than this: "delay varies".
inline constexpr int32_t MAX_PART_SPREAD = 2;
// A given delay further than this from a found estimate is contradicted by it.
inline constexpr int32_t MAX_GIVEN_DELAY_ERROR = 1;
// Clean speech needs at least this many 10 ms frames of speech (1 s).
inline constexpr int64_t MIN_SPEECH_FRAMES = 100;

// What is done for one file's delay: searched over the range, a given
// delay checked (a look around it, and the full search when the look does
// not settle it), or nothing.
enum class DelayMode { search, check, skip };

// The estimator's FFT plans, kept from one estimate to the next by a
// caller that makes many on one thread (a batch's worker), so that they are
// made once rather than for every test. Not for two threads at once.
struct DelayPlans;
struct DelayWorkspace {
    DelayWorkspace();
    DelayWorkspace(DelayWorkspace&&) noexcept;
    DelayWorkspace& operator=(DelayWorkspace&&) noexcept;
    DelayWorkspace(const DelayWorkspace&) = delete;
    DelayWorkspace& operator=(const DelayWorkspace&) = delete;
    ~DelayWorkspace();
    std::unique_ptr<DelayPlans> plans;
};

struct DelayOptions {
    int32_t max_delay = DEFAULT_MAX_DELAY;  // taken into 0..MAX_DELAY_LIMIT
    DelayMode input_mode = DelayMode::search;
    DelayMode output_mode = DelayMode::search;
    int32_t input_given = 0;  // the delays to check
    int32_t output_given = 0;
    // Null: the plans are made for this estimate alone. The answers are
    // the same either way.
    DelayWorkspace* workspace = nullptr;
};

// The look around a given delay: lags this far either side of it, over a
// stretch of LOOK_WINDOW_SAMPLES of every window the search would compare;
// it settles the check only when the plain correlation of every stretch
// with LOOK_MIN_SPEECH_FRAMES of speech, of every part and of the whole
// look has its largest magnitude near the given delay (within
// LOOK_AGREEMENT of it there), and the whole look's PHAT peak lies at the
// given delay, LOOK_MIN_PEAK_RATIO above the rest of it.
inline constexpr int32_t LOOK_RANGE = 64;
inline constexpr int64_t LOOK_FFT_SIZE = 2048;
inline constexpr int64_t LOOK_WINDOW_SAMPLES = LOOK_FFT_SIZE - 2 * LOOK_RANGE;
inline constexpr double LOOK_MIN_PEAK_RATIO = 1.3;
inline constexpr double LOOK_AGREEMENT = 0.8;
inline constexpr int64_t LOOK_MIN_SPEECH_FRAMES = LOOK_WINDOW_SAMPLES / FRAME_SAMPLES / 2;
// A part not found counts against a constant delay only when it holds this
// many 10 ms frames of speech (half a second); a part of silence says nothing.
inline constexpr int64_t MIN_PART_SPEECH_FRAMES = 50;
// A negative plain peak tells an inverted file only when it stands this
// many times above the largest positive value within 1 ms of it: a
// filter's phase turns the correlation's lobes, and a high-pass's response
// has negative lobes nearly as large as its first positive one.
inline constexpr double INVERTED_LOBE_RATIO = 1.5;

// Why a delay could not be given. The file problems carry the reader's
// status in DelayEstimates::file_status.
enum class DelayFailure {
    none,
    file_error,         // a file could not be read (see file_status, file_name)
    speech_silent,      // the clean speech is silent or all zero
    too_little_speech,  // less than MIN_SPEECH_FRAMES of speech in the clean speech
    silent,             // the file is silent or all zero where it meets the speech
    no_clear_peak,      // the peaks disagree, or the PHAT peak does not stand out
    peak_at_edge,       // the peak lies at or beyond the end of the search range
};

// Plain words for a failure ("no clear correlation peak"), and a stable
// key for machine formats ("no_clear_peak"); empty for none.
const char* delay_failure_text(DelayFailure failure);
const char* delay_failure_key(DelayFailure failure);

// One part of the file and what it alone gives.
struct DelayPart {
    int64_t first_sample = 0;  // of the clean speech
    int64_t samples = 0;
    bool found = false;
    int32_t delay = 0;
};

struct DelayEstimate {
    DelayFailure failure = DelayFailure::none;
    // Samples; meaningful when found, and for peak_at_edge where the peak
    // lay (up to a quarter of the range beyond it).
    int32_t delay = 0;
    bool inverted = false;  // the plain peak is negative: the file's polarity is reversed
    // The PHAT peak over the highest PHAT value more than 1 ms away (at
    // least MIN_PEAK_RATIO when found); 0 when nothing was correlated.
    double confidence = 0.0;
    int32_t phat_delay = 0;  // where the PHAT peak lies
    // The estimates over parts of the file, in file order, and whether
    // those found are further apart than MAX_PART_SPREAD.
    std::vector<DelayPart> parts;
    bool varies = false;
    int32_t part_delay_min = 0;  // over the parts found, when varies
    int32_t part_delay_max = 0;
    // Parts that hold speech and gave no clear delay, but peak at a delay
    // found elsewhere and at another (they make it vary).
    int32_t parts_not_found = 0;
    // search: the full search's answer; check: settled by the look around
    // the given delay (the figures are the look's); skip: not looked at.
    DelayMode how = DelayMode::search;

    bool found() const { return failure == DelayFailure::none; }
};

// The estimates for the input and the output of one test.
struct DelayEstimates {
    DelayEstimate input;
    DelayEstimate output;
    // For DelayFailure::file_error: the reader's status and the file it names.
    SignalStatus file_status = SignalStatus::ok;
    std::string file_name;
    int file_error_number = 0;  // the system's errno of it, when there is one
    int32_t max_delay = DEFAULT_MAX_DELAY;  // the range searched
    int64_t samples_compared = 0;           // of the clean speech, over all windows
    bool whole_file = true;                 // false: the windows with the most speech
};

// "full", "around_given", "none": how an estimate was made, for machine formats.
const char* delay_mode_key(DelayMode mode);

// The estimates when both files are skipped: nothing read, nothing found.
DelayEstimates skipped_estimates(const DelayOptions& options);
bool both_skipped(const DelayOptions& options);

// True when the estimate was found and lies more than
// MAX_GIVEN_DELAY_ERROR samples from `given`.
bool delay_contradicts(const DelayEstimate& estimate, int32_t given);

// Delay of `signal` against `speech`, both 16-bit samples in memory.
DelayEstimate estimate_delay(const std::vector<int16_t>& speech,
                             const std::vector<int16_t>& signal, const DelayOptions& options);

// Delays of the input and the output against the speech, read from the
// files as the measurement reads them (WAV headers included). `memory`,
// when given, holds three sources (speech, input, output) that stand in
// for the files; the names still decide the header rule.
DelayEstimates estimate_delays(const std::string& speech_name, const std::string& input_name,
                               const std::string& output_name, const DelayOptions& options,
                               const SignalSource* memory = nullptr);

// The same with a source for each file that has one (speech, input,
// output; null: read by name).
DelayEstimates estimate_delays_from(const std::string& speech_name, const std::string& input_name,
                                    const std::string& output_name, const DelayOptions& options,
                                    const SignalSource* const sources[3]);

}  // namespace nsm
