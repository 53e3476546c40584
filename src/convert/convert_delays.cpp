// The delays of recordings in any format: those that need it converted
// once, into a temporary file (or memory), then estimated as 16-bit mono
// 8000 Hz like the rest, and kept for the run.
#include "convert/convert.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace nsm {
namespace {

constexpr int ROLES = 3;
constexpr int64_t READ_BLOCK_SAMPLES = 1 << 16;
// The name a converted recording is read under: raw samples, no header.
constexpr const char* CONVERTED_NAME = "converted.raw";
constexpr const char* TEMPORARY_PATTERN = "nsm-converted-XXXXXX";

// A file for the converted samples in the temporary folder, removed from
// it at once: it goes with its descriptor, whatever ends the process.
// Null when none can be made.
std::FILE* anonymous_file() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return nullptr;
    std::string path = (folder / TEMPORARY_PATTERN).string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return nullptr;
    ::unlink(path.c_str());
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) ::close(fd);
    return file;
}

// The whole converted recording, read once, into `file` (or into memory
// when it is null). False with the converter's status and words when the
// conversion failed; `*write_failed` when the file could not be written.
bool decode_into(const std::string& name, const ConvertSettings& settings, std::FILE* file,
                 PreparedFile* into, ConvertStatus* status, std::string* detail,
                 bool* write_failed) {
    Converter converter;
    if (converter_open_file(name, settings, &converter) != ConvertStatus::ok) {
        *status = converter.status;
        *detail = converter.detail;
        return false;
    }
    std::vector<int16_t> block(static_cast<std::size_t>(READ_BLOCK_SAMPLES));
    std::vector<unsigned char> bytes;
    while (true) {
        const int64_t got = converter_read(&converter, block.data(), READ_BLOCK_SAMPLES);
        bytes.resize(static_cast<std::size_t>(2 * got));
        pcm16_to_bytes(got, block.data(), bytes.data());
        if (file == nullptr) {
            into->memory.insert(into->memory.end(), bytes.begin(), bytes.end());
        } else if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            *write_failed = true;
            return false;
        }
        if (got < READ_BLOCK_SAMPLES) break;
    }
    if (converter.status != ConvertStatus::ok) {
        *status = converter.status;
        *detail = converter.detail;
        return false;
    }
    if (file != nullptr && std::fflush(file) != 0) {
        *write_failed = true;
        return false;
    }
    into->facts = converter.facts;
    return true;
}

// The whole converted recording, read once, into `into`: in a temporary
// file, so that memory does not grow with the recording, or in memory
// where no such file can be written.
bool convert_whole(const std::string& name, const ConvertSettings& settings, PreparedFile* into,
                   ConvertStatus* status, std::string* detail) {
    if (std::FILE* file = anonymous_file(); file != nullptr) {
        bool write_failed = false;
        if (decode_into(name, settings, file, into, status, detail, &write_failed)) {
            into->file = file;
            into->samples = SignalSource{};
            into->samples.shared_descriptor = ::fileno(file);
            into->samples.data_size = static_cast<int64_t>(::ftello(file));
            into->converted = true;
            return true;
        }
        std::fclose(file);
        if (!write_failed) return false;
    }
    bool unused = false;
    into->memory.clear();
    if (!decode_into(name, settings, nullptr, into, status, detail, &unused)) return false;
    into->samples = memory_signal_source(into->memory.data(), into->memory.size());
    into->converted = true;
    return true;
}

}  // namespace

PreparedFile::~PreparedFile() {
    if (file != nullptr) std::fclose(file);
}

DelayEstimates estimate_converted_delays(const std::string& speech_name,
                                         const std::string& input_name,
                                         const std::string& output_name,
                                         const DelayOptions& delay_options,
                                         const ConversionOptions& conversion,
                                         const RecordingSources& given,
                                         ConvertedOutcome* refusal,
                                         PreparedRecordings* prepared) {
    // Nothing to look at: no file is converted for it.
    if (both_skipped(delay_options)) return skipped_estimates(delay_options);
    const std::string names[ROLES] = {speech_name, input_name, output_name};
    std::string read_names[ROLES] = {speech_name, input_name, output_name};
    PreparedRecordings own;
    PreparedRecordings& kept = prepared != nullptr ? *prepared : own;
    const SignalSource* sources[ROLES] = {nullptr, nullptr, nullptr};
    for (int r = 0; r < ROLES; ++r) {
        if (given.source[r] != nullptr) {
            sources[r] = given.source[r];
            continue;
        }
        PreparedFile& file = kept.files[static_cast<std::size_t>(r)];
        file.check = check_recording(names[r], conversion.settings);
        file.looked_at = true;
        const RecordingCheck& check = file.check;
        if (check.route == RecordingRoute::as_is) continue;
        ConversionProblem problem =
            check.route == RecordingRoute::unreadable ? ConversionProblem::unreadable
            : check.route == RecordingRoute::foreign  ? ConversionProblem::foreign
            : !conversion.convert                     ? ConversionProblem::needs_conversion
                                                      : ConversionProblem::none;
        ConvertStatus status = ConvertStatus::ok;
        std::string detail = check.detail;
        if (problem == ConversionProblem::none &&
            !convert_whole(names[r], conversion.settings, &file, &status, &detail)) {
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
        sources[r] = &file.samples;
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
