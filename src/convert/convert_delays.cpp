// The delays of recordings in any format: those that need it converted
// into memory, then estimated as 16-bit mono 8000 Hz like the rest.
#include "convert/convert.h"

namespace nsm {
namespace {

constexpr int ROLES = 3;
constexpr int64_t READ_BLOCK_SAMPLES = 1 << 16;
// The name a converted recording is read under: raw samples, no header.
constexpr const char* CONVERTED_NAME = "converted.raw";

// The whole converted recording as little-endian 16-bit bytes; false with
// the converter's status and words when it failed.
bool convert_whole(const std::string& name, const ConvertSettings& settings,
                   std::vector<unsigned char>* bytes, ConvertStatus* status,
                   std::string* detail) {
    Converter converter;
    const auto failed = [&] {
        *status = converter.status;
        *detail = converter.detail;
        return false;
    };
    if (converter_open_file(name, settings, &converter) != ConvertStatus::ok) return failed();
    std::vector<int16_t> block(static_cast<std::size_t>(READ_BLOCK_SAMPLES));
    while (true) {
        const int64_t got = converter_read(&converter, block.data(), READ_BLOCK_SAMPLES);
        for (int64_t i = 0; i < got; ++i) {
            const auto u = static_cast<uint16_t>(block[static_cast<std::size_t>(i)]);
            bytes->push_back(static_cast<unsigned char>(u & 0xFF));
            bytes->push_back(static_cast<unsigned char>(u >> 8));
        }
        if (got < READ_BLOCK_SAMPLES) break;
    }
    if (converter.status != ConvertStatus::ok) return failed();
    return true;
}

}  // namespace

DelayEstimates estimate_converted_delays(const std::string& speech_name,
                                         const std::string& input_name,
                                         const std::string& output_name,
                                         const DelayOptions& delay_options,
                                         const ConversionOptions& conversion,
                                         const RecordingSources& given,
                                         ConvertedOutcome* refusal) {
    // Nothing to look at: no file is converted for it.
    if (both_skipped(delay_options)) return skipped_estimates(delay_options);
    const std::string names[ROLES] = {speech_name, input_name, output_name};
    std::string read_names[ROLES] = {speech_name, input_name, output_name};
    std::vector<unsigned char> bytes[ROLES];
    SignalSource memory[ROLES];
    const SignalSource* sources[ROLES] = {nullptr, nullptr, nullptr};
    for (int r = 0; r < ROLES; ++r) {
        if (given.source[r] != nullptr) {
            sources[r] = given.source[r];
            continue;
        }
        const RecordingCheck check = check_recording(names[r], conversion.settings);
        if (check.route == RecordingRoute::as_is) continue;
        ConversionProblem problem =
            check.route == RecordingRoute::unreadable ? ConversionProblem::unreadable
            : check.route == RecordingRoute::foreign  ? ConversionProblem::foreign
            : !conversion.convert                     ? ConversionProblem::needs_conversion
                                                      : ConversionProblem::none;
        ConvertStatus status = ConvertStatus::ok;
        std::string detail = check.detail;
        if (problem == ConversionProblem::none &&
            !convert_whole(names[r], conversion.settings, &bytes[r], &status, &detail)) {
            problem = conversion_problem_of(status);
        }
        if (problem != ConversionProblem::none) {
            if (refusal != nullptr) {
                *refusal = ConvertedOutcome{};
                refusal->problem = problem;
                refusal->problem_file = r;
                refusal->detail = detail;
                refusal->files[static_cast<std::size_t>(r)].check = check;
                for (int k = 0; k < ROLES; ++k) {
                    refusal->run.measurement.files[static_cast<std::size_t>(k)].name = names[k];
                }
            }
            DelayEstimates refused;
            refused.max_delay = std::clamp(delay_options.max_delay, 0, MAX_DELAY_LIMIT);
            refused.file_status = SignalStatus::bad_wav_format;
            refused.file_name = names[r];
            refused.input.failure = DelayFailure::file_error;
            refused.output.failure = DelayFailure::file_error;
            return refused;
        }
        memory[r] = memory_signal_source(bytes[r].data(), bytes[r].size());
        sources[r] = &memory[r];
        read_names[r] = CONVERTED_NAME;
    }
    DelayEstimates estimates = estimate_delays_from(read_names[0], read_names[1], read_names[2],
                                                    delay_options, sources);
    if (estimates.file_status != SignalStatus::ok) {
        for (int r = 0; r < ROLES; ++r) {
            if (estimates.file_name == read_names[r]) estimates.file_name = names[r];
        }
    }
    return estimates;
}

}  // namespace nsm
