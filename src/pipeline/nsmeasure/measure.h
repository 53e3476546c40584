// One test measured in one call: three recordings, one record of settings,
// one result. The delays are estimated (to use, or to check the given
// ones), the recordings converted where they need it and are allowed to
// be, and the run measured on the delays that apply:
//
//     #include "nsmeasure/measure.h"
//
//     nsm::Settings settings;                    // ns_measure's defaults
//     settings.automatic.output = true;          // measure on the estimate
//     settings.conversion.convert = true;        // FLAC, 48 kHz WAV, ...
//     const nsm::Measured m = nsm::measure(
//         nsm::triplet_of_files("speech.flac", "input.flac", "output.flac"), settings);
//     if (m.ok()) use(m.outcome.measurement.figures);
//
// run_measurement (nsmeasure/nsmeasure.h) stays the core on file names
// alone, without estimator or conversion, which ns_measure calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "delay/delay.h"
#include "nsmeasure/delayed_run.h"
#include "nsmeasure/nsmeasure.h"

namespace nsm {

enum class RecordingKind {
    file,     // read by its name
    bytes,    // bytes in memory in place of a file (raw or WAV, by the name's rule)
    samples,  // 16-bit mono 8000 Hz samples
    samples_to_convert,  // samples at another rate, in another type or with channels
};

// One recording of a test. The name names it in failures and reports (a
// file's path, or a label); the bytes and the samples to convert are the
// caller's and must stay in place while measure() runs, samples are
// copied. measure() opens what it reads and closes it again.
struct Recording {
    RecordingKind kind = RecordingKind::file;
    std::string name;
    const unsigned char* data = nullptr;  // bytes
    std::size_t size = 0;
    std::vector<unsigned char> owned;  // samples, as little-endian bytes
    SampleArray to_convert;            // samples_to_convert
};

[[nodiscard]] Recording recording_file(std::string name);
[[nodiscard]] Recording recording_bytes(std::string name, const unsigned char* data,
                                        std::size_t size);
[[nodiscard]] Recording recording_samples(std::string name, const int16_t* samples,
                                          std::size_t count);
[[nodiscard]] Recording recording_to_convert(std::string name, const SampleArray& samples);

// Speech, input, output.
struct Triplet {
    std::array<Recording, FILE_ROLES> recordings;
};

[[nodiscard]] Triplet triplet_of_files(const std::string& speech, const std::string& input,
                                       const std::string& output);

struct Settings {
    // -di, -do, -cn, -sp; the run holds -cn and -sp to their limits.
    MeasurementOptions measurement;
    AutoDelays automatic;  // the delays taken from the estimates
    DelayOptions search;   // the estimator's range (its modes and given delays come from here)
    // Check the given delays against the estimator where they are not taken
    // from it; otherwise they are not looked at.
    bool check_delays = true;
    ConversionOptions conversion;
    int threads = 1;  // as for run_measurement
    SpeechLevels speech_levels = SpeechLevels::keep;
};

// What measure() found: the run (failure, stage, measurement), what the
// conversion did to each recording, and the delay estimates.
struct Measured {
    RunOutcome outcome;
    std::array<FileConversion, FILE_ROLES> conversions{};
    ConversionProblem conversion_problem = ConversionProblem::none;
    int problem_file = -1;          // speech 0, input 1, output 2
    std::string conversion_detail;  // libsndfile's, libsoxr's or the system's words
    DelayEstimates delays;          // when delays_checked (the run got to the estimator)
    AutoDelays delays_estimated;    // which delays of the measurement are estimates
    bool delays_checked = false;
    [[nodiscard]] bool ok() const {
        return outcome.ok() && (conversion_problem == ConversionProblem::none ||
                                conversion_problem == ConversionProblem::write_failed);
    }
};

// What the estimator is asked for these settings: the delays taken from
// it searched, the given ones checked (or skipped), within the range.
[[nodiscard]] DelayOptions delay_search_of(const Settings& settings);

[[nodiscard]] Measured measure(const Triplet& triplet, const Settings& settings);

}  // namespace nsm
