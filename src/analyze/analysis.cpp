#include "analyze/analysis.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "analyze/text_format.h"

namespace nsm::analyze {
namespace {

constexpr uint16_t WAV_FORMAT_PCM = 1;
constexpr uint16_t EXPECTED_CHANNELS = 1;
constexpr uint32_t EXPECTED_RATE = 8000;
constexpr uint16_t EXPECTED_BITS = 16;

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

FileFacts file_facts(const std::string& name, int32_t delay) {
    FileFacts facts;
    facts.name = name;
    const bool wav_named = name.find(WAV_NAME_MARK) != std::string::npos;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return facts;
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    if (!error) facts.size = static_cast<int64_t>(size);
    if (wav_named) {
        unsigned char header[WAV_HEADER_BYTES];
        const std::size_t got = std::fread(header, 1, sizeof header, file);
        facts.declared = wav_header_description(header, got, &facts.header);
    }
    std::fclose(file);
    facts.sample_bytes =
        facts.size - (wav_named ? WAV_HEADER_BYTES : 0) - 2 * static_cast<int64_t>(delay);
    return facts;
}

// Which of the three files a failure names: the first whose name it is.
int role_of(const Analysis& a, const std::string& name) {
    for (int r = 0; r < FILE_ROLES; ++r) {
        if (a.files[static_cast<std::size_t>(r)].name == name) return r;
    }
    return -1;
}

std::string open_problem(const std::string& name) {
    std::error_code error;
    if (std::filesystem::is_directory(name, error)) return "it is a directory";
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        // error_code's message, unlike strerror, is safe on the batch's threads.
        std::string reason = std::error_code(errno, std::generic_category()).message();
        for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return reason;
    }
    std::fclose(file);
    return "its size cannot be taken";
}

// What would give more usable pause frames.
std::string pause_hint(const Analysis& a) {
    const MeasurementOptions& o = a.outcome.measurement.options;
    std::string hint;
    if (a.pause_frames_quiet > 0) {
        hint += "a lower --comfort-noise would use the " + std::to_string(a.pause_frames_quiet) +
                " pause frames at or below " + fixed(o.comfort_noise_max_db, 1) + " dBov; ";
    }
    return hint + "--pause-threshold (now " + fixed(o.pause_threshold_db, 1) +
           " dB, at most -25) changes which quiet frames count as speech, and so which gaps "
           "are pauses";
}

std::string plain_failure(const Analysis& a) {
    const Failure& f = a.outcome.failure;
    const int role = role_of(a, f.file_name);
    const std::string file =
        role >= 0
            ? std::string("the ") + role_name(static_cast<FileRole>(role)) + " file " + f.file_name
            : "file " + f.file_name;
    switch (f.kind) {
        case FailureKind::none:
            return "";
        case FailureKind::open_failed:
            return "cannot open " + file + ": " + open_problem(f.file_name);
        case FailureKind::alloc_failed:
            if (f.file_name.empty()) return "out of memory while classifying the frames";
            if (role >= 0 && a.files[static_cast<std::size_t>(role)].sample_bytes < 0) {
                return file + " is shorter than its header and delay (" +
                       std::to_string(a.files[static_cast<std::size_t>(role)].size) + " bytes)";
            }
            return "out of memory while reading " + file;
        case FailureKind::read_failed:
            return "cannot read " + file +
                   " to its end: it holds fewer bytes than its size promised";
        case FailureKind::not_enough_noise_frames:
            return "not enough noise: " + std::to_string(a.outcome.measurement.noise.pause_count) +
                   " usable speech-pause frames, 10 needed (" + std::to_string(a.pause_frames_all) +
                   " pause frames, " + std::to_string(a.pause_frames_quiet) +
                   " of them at or below the comfort-noise limit of " +
                   fixed(a.outcome.measurement.options.comfort_noise_max_db, 1) + " dBov)";
        default: {
            // A failure this tool has no words of its own for: the library's
            // line, without its prefix and line end.
            std::string line = failure_line(f);
            const std::string prefix = "ERROR: ";
            if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '!')) line.pop_back();
            return line.empty() ? "the measurement failed" : line;
        }
    }
}

// A failure of a kind this tool has no words for is the library refusing a
// file on its own grounds (such as its header); a warning about the same
// header would then only repeat it, and wrongly say the file was read.
bool library_refused(const Failure& f) {
    switch (f.kind) {
        case FailureKind::none:
        case FailureKind::open_failed:
        case FailureKind::alloc_failed:
        case FailureKind::read_failed:
        case FailureKind::not_enough_noise_frames:
            return false;
        default:
            return true;
    }
}

void add_warnings(Analysis* a) {
    const Measurement& m = a->outcome.measurement;
    if (m.speech_frames > 0 && m.asl_db == NO_SPEECH_DB) {
        a->warnings.push_back("no speech found in the clean speech " + a->files[0].name +
                              ": its ASL is -100 dB, and every frame counts as loud speech");
    }
    if (a->outcome.failure.kind == FailureKind::not_enough_noise_frames ||
        (a->has_statistics && m.noise.pause_count < MIN_PAUSE_FRAMES)) {
        a->warnings.push_back("only " + std::to_string(m.noise.pause_count) +
                              " usable speech-pause frames (10 needed): " + pause_hint(*a));
    }
    int64_t shortest_bytes = 0;
    int64_t longest_bytes = 0;
    bool known = true;
    for (std::size_t r = 0; r < a->files.size(); ++r) {
        const FileFacts& f = a->files[r];
        if (f.size < 0) known = false;
        if (r == 0 || f.sample_bytes < shortest_bytes) shortest_bytes = f.sample_bytes;
        if (r == 0 || f.sample_bytes > longest_bytes) longest_bytes = f.sample_bytes;
        const std::string file =
            std::string("the ") + role_name(static_cast<FileRole>(r)) + " file " + f.name;
        if (f.header == WavHeader::not_riff) {
            a->warnings.push_back(file +
                                  " is named .wav but has no RIFF/WAVE header; its "
                                  "first 44 bytes were skipped all the same");
        } else if (f.header == WavHeader::other_format && !library_refused(a->outcome.failure)) {
            a->warnings.push_back(file + " has a WAV header declaring " + f.declared +
                                  ", but is read as 16-bit PCM, mono, 8000 Hz");
        }
    }
    if (known && longest_bytes - shortest_bytes > LENGTH_WARNING_BYTES) {
        std::string lengths;
        for (std::size_t r = 0; r < a->files.size(); ++r) {
            lengths += std::string(r == 0 ? "" : ", ") + role_name(static_cast<FileRole>(r)) + " " +
                       fixed(static_cast<double>(a->files[r].sample_bytes) / BYTES_PER_SECOND, 2) +
                       " s";
        }
        a->warnings.push_back("the files' lengths differ by more than a second (" + lengths +
                              ", after header and delay); only the first " +
                              std::to_string(m.frame_count) + " frames are measured");
    }
    if (a->outcome.ok() && (m.noise.nplr_db < 0.0 || m.noise.tnlr_db < 0.0)) {
        a->warnings.push_back("the output is louder than the input in the noise frames (NPLR " +
                              fixed(m.noise.nplr_db, 2) + " dB, TNLR " + fixed(m.noise.tnlr_db, 2) +
                              " dB)");
    }
}

}  // namespace

const char* role_name(FileRole role) {
    switch (role) {
        case FileRole::speech:
            return "speech";
        case FileRole::input:
            return "input";
        case FileRole::output:
            return "output";
    }
    return "speech";
}

std::string wav_header_description(const unsigned char* h, std::size_t size, WavHeader* kind) {
    constexpr std::size_t RIFF_AT = 0, WAVE_AT = 8, FMT_AT = 12, FORMAT_AT = 20, CHANNELS_AT = 22,
                          RATE_AT = 24, BITS_AT = 34, TAG = 4;
    if (size < static_cast<std::size_t>(WAV_HEADER_BYTES) ||
        std::memcmp(h + RIFF_AT, "RIFF", TAG) != 0 || std::memcmp(h + WAVE_AT, "WAVE", TAG) != 0 ||
        std::memcmp(h + FMT_AT, "fmt ", TAG) != 0) {
        *kind = WavHeader::not_riff;
        return "";
    }
    const uint16_t format = u16(h + FORMAT_AT);
    const uint16_t channels = u16(h + CHANNELS_AT);
    const uint32_t rate = u32(h + RATE_AT);
    const uint16_t bits = u16(h + BITS_AT);
    if (format == WAV_FORMAT_PCM && channels == EXPECTED_CHANNELS && rate == EXPECTED_RATE &&
        bits == EXPECTED_BITS) {
        *kind = WavHeader::matches;
        return "";
    }
    *kind = WavHeader::other_format;
    return (format == WAV_FORMAT_PCM ? std::string("PCM") : "format " + std::to_string(format)) +
           ", " + std::to_string(bits) + "-bit, " + std::to_string(channels) + " channel" +
           (channels == 1 ? "" : "s") + ", " + std::to_string(rate) + " Hz";
}

Figures figures_of(const ResultMeasures& result) {
    Figures f;
    f.line = format_report(result);
    if (!f.line.empty() && f.line.back() == '\n') f.line.pop_back();
    // Read the four fields back from ns_measure's own line, so that every
    // output of this tool carries exactly the published figures.
    double* fields[] = {&f.tnlr_db, &f.nplr_db, &f.snri_db, &f.dsn_db};
    const char* p = f.line.c_str();
    for (double* field : fields) {
        char* end = nullptr;
        *field = std::strtod(p, &end);
        p = end;
        if (*p == ',') ++p;
    }
    return f;
}

Analysis analyze_test(const std::string& speech, const std::string& input,
                      const std::string& output, const MeasurementOptions& options) {
    Analysis a;
    a.files[0] = file_facts(speech, 0);
    a.files[1] = file_facts(input, options.input_delay);
    a.files[2] = file_facts(output, options.output_delay);
    a.outcome = run_measurement(speech, input, output, options);
    const Measurement& m = a.outcome.measurement;
    a.has_statistics =
        a.outcome.ok() || a.outcome.failure.kind == FailureKind::not_enough_noise_frames;
    if (a.has_statistics) {
        const int64_t n =
            std::min<int64_t>(m.frame_count, static_cast<int64_t>(m.categories.size()));
        for (int64_t i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const FrameCategory c = m.categories[k];
            if (c >= 0 && c <= MAX_CATEGORY) ++a.category_counts[static_cast<std::size_t>(c)];
            if (c == CAT_PAUSE) {
                ++a.pause_frames_all;
                if (!(m.input_levels[k] > options.comfort_noise_max_db)) ++a.pause_frames_quiet;
            }
        }
    }
    if (a.outcome.ok()) {
        a.has_figures = true;
        a.figures = figures_of(m.result);
    }
    a.error = plain_failure(a);
    add_warnings(&a);
    return a;
}

}  // namespace nsm::analyze
