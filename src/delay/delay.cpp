#include "delay/delay.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <new>

namespace nsm {
namespace {

// Each window of the speech is correlated with the file over the search
// range in one FFT of a power-of-two size at least this much longer than
// twice the range: 16384 points (up to 1.4 s of speech a window) for the
// default range. The cross-spectra of the windows add up, so the window
// length only trades the forward transforms (longer is cheaper per sample)
// against the inverse ones (one per weighting and part, shorter is
// cheaper). The file is cut into equal windows no longer than that.
constexpr int64_t WINDOW_MIN_SAMPLES = 11000;
// A file of up to WHOLE_FILE_WINDOWS windows (22 s at the default range)
// is compared whole; of a longer one, MAX_WINDOWS windows with the most
// speech, spread over the file (10 s at the default range).
constexpr int64_t WHOLE_FILE_WINDOWS = 16;
constexpr int64_t MAX_WINDOWS = 7;
// For the check that the delay stays the same, the first and the last
// third of the windows (at least one each) are estimated as two parts on
// their own: far apart, and each short enough that a drift does not smear
// its peak. The windows between count for the whole file only.
constexpr int64_t MAX_PARTS = 2;
constexpr int64_t PART_SHARE_DIVISOR = 3;
// A frame counts as speech when it lies within this many dB of the loudest
// frame and above the floor; levels are counted in bins of one dB.
constexpr double SPEECH_RANGE_DB = 40.0;
constexpr double SPEECH_FLOOR_DB = -70.0;
constexpr int LEVEL_BINS = 91;  // -90 .. 0 dBov
constexpr double LEVEL_BIN_LOWEST_DB = -90.0;
// Frames scanned per read of the speech.
constexpr int64_t SCAN_FRAMES = 4096;

// The correlation is searched a quarter further than the range asked for
// (and 1 ms more), so that a delay just outside shows as a peak there
// rather than as no clear peak.
constexpr int32_t EDGE_MARGIN_DIVISOR = 4;
// The PHAT weight |v|^-PHAT_EXPONENT taken from the squared magnitude.
constexpr float PHAT_POWER_EXPONENT = static_cast<float>(-PHAT_EXPONENT / 2.0);

// Samples of one recording by index, zeros outside 0..length-1; false when
// a sample the length promises could not be read.
struct SampleReader {
    int64_t length = 0;
    std::function<bool(int64_t first, int64_t count, int16_t* out)> read;
};

// Fills `out` with samples first..first+count-1, reading only the part
// inside the recording and zeroing the rest.
bool read_padded(const SampleReader& reader, int64_t first, int64_t count, int16_t* out) {
    const int64_t begin = std::max<int64_t>(first, 0);
    const int64_t end = std::min<int64_t>(first + count, reader.length);
    if (end <= begin) {
        std::fill(out, out + count, int16_t{0});
        return true;
    }
    std::fill(out, out + (begin - first), int16_t{0});
    std::fill(out + (end - first), out + count, int16_t{0});
    return reader.read(begin, end - begin, out + (begin - first));
}

struct FftFree {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftConfig = std::unique_ptr<kiss_fftr_state, FftFree>;

struct Peak {
    int64_t index = 0;
    float value = 0.0f;  // signed
};

Peak largest_magnitude(const std::vector<float>& c) {
    Peak p;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (std::fabs(c[i]) > std::fabs(p.value)) p = Peak{static_cast<int64_t>(i), c[i]};
    }
    return p;
}

// What one cross-spectrum says.
struct Judgement {
    DelayFailure failure = DelayFailure::none;
    int32_t delay = 0;
    int32_t phat_delay = 0;
    bool inverted = false;
    double ratio = 0.0;
};

// Correlation of speech windows with a file over lags -range..range, from
// cross-spectra accumulated over the windows.
class Correlator {
public:
    Correlator(int32_t max_delay, int32_t range, int64_t nfft)
        : max_delay_(max_delay), range_(range) {
        const int n = static_cast<int>(nfft);
        forward_.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
        inverse_.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
        if (!forward_ || !inverse_) throw std::bad_alloc();
        const double bin_hz = SAMPLE_RATE / static_cast<double>(nfft);
        band_first_ = static_cast<int64_t>(std::ceil(DELAY_BAND_LOW_HZ / bin_hz));
        band_last_ = static_cast<int64_t>(std::floor(DELAY_BAND_HIGH_HZ / bin_hz));
        time_.assign(static_cast<std::size_t>(nfft), 0.0f);
        spectrum_.assign(static_cast<std::size_t>(nfft / 2 + 1), kiss_fft_cpx{0.0f, 0.0f});
        correlation_.assign(static_cast<std::size_t>(2 * range_ + 1), 0.0f);
    }

    int64_t band_bins() const { return band_last_ - band_first_ + 1; }
    int64_t band_first() const { return band_first_; }
    int32_t range() const { return range_; }

    // Spectrum of `count` samples, zero-padded to the FFT size.
    void transform(const int16_t* samples, int64_t count, std::vector<kiss_fft_cpx>* out) {
        // v * 2^-15 is exact in float as in double.
        constexpr float SCALE = static_cast<float>(PCM16_SCALE);
        for (int64_t i = 0; i < count; ++i) {
            time_[static_cast<std::size_t>(i)] = static_cast<float>(samples[i]) * SCALE;
        }
        std::fill(time_.begin() + static_cast<std::ptrdiff_t>(count), time_.end(), 0.0f);
        out->resize(spectrum_.size());
        kiss_fftr(forward_.get(), time_.data(), out->data());
    }

    // Adds conj(speech) * file over the band to `sum` (band bins only).
    void accumulate(const std::vector<kiss_fft_cpx>& speech, const std::vector<kiss_fft_cpx>& file,
                    std::vector<std::complex<double>>* sum) const {
        for (int64_t k = 0; k < band_bins(); ++k) {
            const kiss_fft_cpx a = speech[static_cast<std::size_t>(band_first_ + k)];
            const kiss_fft_cpx b = file[static_cast<std::size_t>(band_first_ + k)];
            const double re = static_cast<double>(a.r) * b.r + static_cast<double>(a.i) * b.i;
            const double im = static_cast<double>(a.r) * b.i - static_cast<double>(a.i) * b.r;
            (*sum)[static_cast<std::size_t>(k)] += std::complex<double>(re, im);
        }
    }

    // The plain correlation over the lags, lag l at index l + range.
    std::vector<float> plain_correlation(const std::vector<std::complex<double>>& cross) {
        correlate(cross, false);
        return correlation_;
    }

    // Judges a cross-spectrum by its plain correlation, given (it is linear
    // in the cross-spectrum, so the whole file's is the sum of its slots'),
    // and by its PHAT correlation.
    Judgement judge(const std::vector<float>& plain_correlation,
                    const std::vector<std::complex<double>>& cross) {
        const Peak plain = largest_magnitude(plain_correlation);
        const bool any = plain.value != 0.0f;
        const Peak phat = correlate(cross, true);
        float away = 0.0f;
        for (std::size_t i = 0; i < correlation_.size(); ++i) {
            if (std::llabs(static_cast<int64_t>(i) - phat.index) > PEAK_CLEARANCE_SAMPLES) {
                away = std::max(away, std::fabs(correlation_[i]));
            }
        }
        Judgement j;
        j.delay = static_cast<int32_t>(plain.index - range_);
        j.phat_delay = static_cast<int32_t>(phat.index - range_);
        j.inverted = plain.value < 0.0f;
        if (!any) {
            j.failure = DelayFailure::no_clear_peak;
            return j;
        }
        j.ratio = away > 0.0f ? static_cast<double>(std::fabs(phat.value)) / away : HUGE_VAL;
        // A peak past the range the caller asked for, in the margin
        // searched beyond it, tells that the delay lies outside.
        if (std::abs(j.delay) > max_delay_) {
            j.failure = DelayFailure::peak_at_edge;
        } else if (std::abs(j.delay - j.phat_delay) > MAX_WEIGHTING_DISAGREEMENT ||
                   !(j.ratio >= MIN_PEAK_RATIO)) {
            j.failure = DelayFailure::no_clear_peak;
        }
        return j;
    }

private:
    // The correlation over the lags into correlation_, and its largest magnitude.
    Peak correlate(const std::vector<std::complex<double>>& cross, bool phat) {
        // Outside the band the spectrum stays zero from the start.
        for (int64_t k = 0; k < band_bins(); ++k) {
            const std::complex<double> v = cross[static_cast<std::size_t>(k)];
            float re = static_cast<float>(v.real());
            float im = static_cast<float>(v.imag());
            if (phat) {
                // |v|^-0.7 as (|v|^2)^-0.35, in float: the FFT that
                // follows is in float too.
                const float power = re * re + im * im;
                const float weight = power > 0.0f ? std::pow(power, PHAT_POWER_EXPONENT) : 0.0f;
                re *= weight;
                im *= weight;
            }
            spectrum_[static_cast<std::size_t>(band_first_ + k)] = kiss_fft_cpx{re, im};
        }
        kiss_fftri(inverse_.get(), spectrum_.data(), time_.data());
        // Lag l sits at index l + range of the file's window.
        std::copy(time_.begin(), time_.begin() + static_cast<std::ptrdiff_t>(correlation_.size()),
                  correlation_.begin());
        return largest_magnitude(correlation_);
    }

    int32_t max_delay_;
    int32_t range_;
    FftConfig forward_;
    FftConfig inverse_;
    int64_t band_first_ = 0;
    int64_t band_last_ = 0;
    std::vector<float> time_;
    std::vector<kiss_fft_cpx> spectrum_;
    std::vector<float> correlation_;
};

int64_t fft_size_for(int32_t range) {
    int64_t n = 1;
    while (n < 2 * static_cast<int64_t>(range) + WINDOW_MIN_SAMPLES) n *= 2;
    return n;
}

// What a scan of the clean speech found.
struct SpeechScan {
    int64_t frames = 0;
    int64_t loud_frames = 0;    // above the frame floor
    int64_t speech_frames = 0;  // within SPEECH_RANGE_DB of the loudest
    std::vector<double> window_energy;
};

bool scan_speech(const SampleReader& speech, int64_t window, SpeechScan* scan) {
    scan->frames = speech.length / FRAME_SAMPLES;
    scan->window_energy.assign(static_cast<std::size_t>((speech.length + window - 1) / window),
                               0.0);
    std::vector<int64_t> bins(LEVEL_BINS, 0);
    std::vector<int16_t> samples(static_cast<std::size_t>(SCAN_FRAMES * FRAME_SAMPLES));
    std::vector<uint64_t> sums(static_cast<std::size_t>(SCAN_FRAMES));
    for (int64_t first = 0; first < scan->frames; first += SCAN_FRAMES) {
        const int64_t frames = std::min(SCAN_FRAMES, scan->frames - first);
        if (!speech.read(first * FRAME_SAMPLES, frames * FRAME_SAMPLES, samples.data())) {
            return false;
        }
        pcm16_frame_square_sums(samples.data(), frames, sums.data());
        for (int64_t f = 0; f < frames; ++f) {
            const double sum = static_cast<double>(sums[static_cast<std::size_t>(f)]);
            const int64_t start = (first + f) * FRAME_SAMPLES;
            scan->window_energy[static_cast<std::size_t>(start / window)] += sum;
            const double mean_square = sum * PCM16_SCALE * PCM16_SCALE * FRAME_MEAN_FACTOR;
            if (!(mean_square > FRAME_POWER_FLOOR)) continue;
            ++scan->loud_frames;
            const double level = 10.0 * std::log10(mean_square);
            const int bin = std::clamp(static_cast<int>(std::floor(level - LEVEL_BIN_LOWEST_DB)),
                                       0, LEVEL_BINS - 1);
            ++bins[static_cast<std::size_t>(bin)];
        }
    }
    int loudest = LEVEL_BINS - 1;
    while (loudest > 0 && bins[static_cast<std::size_t>(loudest)] == 0) --loudest;
    const double threshold = std::max(SPEECH_FLOOR_DB, loudest + LEVEL_BIN_LOWEST_DB - SPEECH_RANGE_DB);
    for (int b = 0; b < LEVEL_BINS; ++b) {
        if (b + LEVEL_BIN_LOWEST_DB >= threshold) scan->speech_frames += bins[static_cast<std::size_t>(b)];
    }
    return true;
}

// Indices of the windows compared, in file order: all of them when there
// are few (WHOLE_FILE_WINDOWS); else the file is cut into MAX_WINDOWS stretches and each gives
// its window with the most speech energy, so that the windows span the
// file (for the check that the delay stays the same) and hold speech.
std::vector<int64_t> chosen_windows(const std::vector<double>& energy) {
    const int64_t count = static_cast<int64_t>(energy.size());
    std::vector<int64_t> chosen;
    if (count <= WHOLE_FILE_WINDOWS) {
        for (int64_t i = 0; i < count; ++i) chosen.push_back(i);
        return chosen;
    }
    for (int64_t j = 0; j < MAX_WINDOWS; ++j) {
        const int64_t first = j * count / MAX_WINDOWS;
        const int64_t end = (j + 1) * count / MAX_WINDOWS;
        int64_t best = first;
        for (int64_t i = first + 1; i < end; ++i) {
            if (energy[static_cast<std::size_t>(i)] > energy[static_cast<std::size_t>(best)]) best = i;
        }
        chosen.push_back(best);
    }
    return chosen;
}

enum class CoreStatus { ok, speech_unreadable, file_unreadable };

struct SignalJob {
    const SampleReader* reader;
    DelayEstimate* estimate;
    bool unreadable = false;
};

// Both estimates of a test over one scan and one transform of the speech.
CoreStatus estimate_core(const SampleReader& speech, std::vector<SignalJob>& jobs,
                         const DelayOptions& options, DelayEstimates* info) {
    const int32_t max_delay = std::clamp(options.max_delay, 0, MAX_DELAY_LIMIT);
    info->max_delay = max_delay;
    const auto fail_all = [&](DelayFailure failure) {
        for (SignalJob& job : jobs) job.estimate->failure = failure;
    };
    const int32_t range = max_delay + max_delay / EDGE_MARGIN_DIVISOR + PEAK_CLEARANCE_SAMPLES + 1;
    const int64_t nfft = fft_size_for(range);
    const int64_t longest_window = nfft - 2 * static_cast<int64_t>(range);
    const int64_t window_count = std::max<int64_t>(1, (speech.length + longest_window - 1) / longest_window);
    const int64_t window = std::max<int64_t>(1, (speech.length + window_count - 1) / window_count);
    Correlator correlator(max_delay, range, nfft);

    SpeechScan scan;
    if (!scan_speech(speech, window, &scan)) return CoreStatus::speech_unreadable;
    if (scan.frames == 0 || (scan.loud_frames > 0 && scan.speech_frames < MIN_SPEECH_FRAMES)) {
        fail_all(DelayFailure::too_little_speech);
        return CoreStatus::ok;
    }
    if (scan.loud_frames == 0) {
        fail_all(DelayFailure::speech_silent);
        return CoreStatus::ok;
    }

    const std::vector<int64_t> windows = chosen_windows(scan.window_energy);
    const int64_t window_total = static_cast<int64_t>(windows.size());
    const int64_t parts = std::min<int64_t>(MAX_PARTS, window_total);
    const int64_t part_windows = std::max<int64_t>(1, window_total / PART_SHARE_DIVISOR);
    // Slot p < parts is part p; slot `parts` holds the windows between.
    const auto slot_of = [&](int64_t w) -> std::size_t {
        if (parts < 2 || w < part_windows) return 0;
        if (w >= window_total - part_windows) return 1;
        return static_cast<std::size_t>(parts);
    };
    info->whole_file = static_cast<int64_t>(windows.size()) == static_cast<int64_t>(scan.window_energy.size());
    const std::size_t bins = static_cast<std::size_t>(correlator.band_bins());
    // Cross-spectra by file and slot.
    const std::size_t slots = static_cast<std::size_t>(parts) + 1;
    std::vector<std::vector<std::vector<std::complex<double>>>> cross(
        jobs.size(), std::vector<std::vector<std::complex<double>>>(
                         slots, std::vector<std::complex<double>>(bins)));
    std::vector<char> slot_used(slots, 0);
    std::vector<std::vector<DelayPart>> part_spans(jobs.size(),
                                                   std::vector<DelayPart>(static_cast<std::size_t>(parts)));
    std::vector<uint64_t> file_square_sum(jobs.size(), 0);

    std::vector<int16_t> samples(static_cast<std::size_t>(window + 2 * static_cast<int64_t>(range)));
    std::vector<kiss_fft_cpx> speech_spectrum;
    std::vector<kiss_fft_cpx> file_spectrum;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const int64_t first = windows[w] * window;
        const int64_t count = std::min(window, speech.length - first);
        if (!read_padded(speech, first, count, samples.data())) return CoreStatus::speech_unreadable;
        correlator.transform(samples.data(), count, &speech_spectrum);
        info->samples_compared += count;
        const std::size_t part = slot_of(static_cast<int64_t>(w));
        slot_used[part] = 1;
        for (std::size_t s = 0; s < jobs.size(); ++s) {
            if (part < part_spans[s].size()) {
                DelayPart& span = part_spans[s][part];
                if (span.samples == 0) span.first_sample = first;
                span.samples = first + count - span.first_sample;
            }
            const int64_t file_count = count + 2 * static_cast<int64_t>(range);
            if (!read_padded(*jobs[s].reader, first - range, file_count, samples.data())) {
                jobs[s].unreadable = true;
                return CoreStatus::file_unreadable;
            }
            for (int64_t i = 0; i < file_count; ++i) {
                const int32_t v = samples[static_cast<std::size_t>(i)];
                file_square_sum[s] += static_cast<uint32_t>(v * v);
            }
            correlator.transform(samples.data(), file_count, &file_spectrum);
            correlator.accumulate(speech_spectrum, file_spectrum, &cross[s][part]);
        }
    }

    for (std::size_t s = 0; s < jobs.size(); ++s) {
        DelayEstimate& e = *jobs[s].estimate;
        const double compared = static_cast<double>(info->samples_compared + 2 * range * static_cast<int64_t>(windows.size()));
        const double mean_square = static_cast<double>(file_square_sum[s]) * PCM16_SCALE * PCM16_SCALE / compared;
        if (!(mean_square > FRAME_POWER_FLOOR)) {
            e.failure = DelayFailure::silent;
            continue;
        }
        std::vector<std::complex<double>> whole(bins);
        std::vector<float> whole_plain(static_cast<std::size_t>(2 * range + 1), 0.0f);
        std::vector<std::vector<float>> part_plain;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            const auto& part = cross[s][slot];
            part_plain.emplace_back();
            if (!slot_used[slot]) continue;
            for (std::size_t k = 0; k < bins; ++k) whole[k] += part[k];
            part_plain.back() = correlator.plain_correlation(part);
            for (std::size_t i = 0; i < whole_plain.size(); ++i) whole_plain[i] += part_plain.back()[i];
        }
        const Judgement j = correlator.judge(whole_plain, whole);
        e.failure = j.failure;
        e.delay = j.delay;
        e.phat_delay = j.phat_delay;
        e.inverted = j.inverted;
        e.confidence = j.ratio;
        if (parts < 2) continue;
        bool any_found = false;
        for (int64_t p = 0; p < parts; ++p) {
            DelayPart span = part_spans[s][static_cast<std::size_t>(p)];
            const Judgement pj = correlator.judge(part_plain[static_cast<std::size_t>(p)],
                                                  cross[s][static_cast<std::size_t>(p)]);
            span.found = pj.failure == DelayFailure::none;
            span.delay = pj.delay;
            if (span.found) {
                e.part_delay_min = any_found ? std::min(e.part_delay_min, pj.delay) : pj.delay;
                e.part_delay_max = any_found ? std::max(e.part_delay_max, pj.delay) : pj.delay;
                any_found = true;
            }
            e.parts.push_back(span);
        }
        e.varies = any_found && e.part_delay_max - e.part_delay_min > MAX_PART_SPREAD;
    }
    return CoreStatus::ok;
}

SampleReader memory_reader(const std::vector<int16_t>& samples) {
    SampleReader r;
    r.length = static_cast<int64_t>(samples.size());
    r.read = [&samples](int64_t first, int64_t count, int16_t* out) {
        std::copy(samples.begin() + first, samples.begin() + first + count, out);
        return true;
    };
    return r;
}

// A recording opened for reads of its samples at any place.
struct SampleFile {
    SignalSource source;
    SignalLayout layout;
    int64_t samples = 0;
    std::vector<unsigned char> bytes;  // of one read
    ~SampleFile() { close_signal_file(&source); }
};

SignalStatus open_samples(const std::string& name, const SignalSource* memory, SampleFile* file,
                          int* error_number) {
    if (memory != nullptr) {
        file->source = *memory;
        file->source.file = nullptr;
    } else {
        const SignalStatus status = open_signal_file(name, &file->source, error_number);
        if (status != SignalStatus::ok) return status;
    }
    const int64_t size = signal_file_size(&file->source);
    if (size < 0) return SignalStatus::open_failed;
    const SignalStatus status = signal_layout(name, &file->source, size, &file->layout);
    if (status != SignalStatus::ok) return status;
    file->samples = std::max<int64_t>(0, file->layout.samples_end - file->layout.header_bytes) /
                    BYTES_PER_SAMPLE;
    return SignalStatus::ok;
}

SampleReader file_reader(SampleFile* file) {
    SampleReader r;
    r.length = file->samples;
    r.read = [file](int64_t first, int64_t count, int16_t* out) {
        const int64_t wanted = count * BYTES_PER_SAMPLE;
        file->bytes.resize(static_cast<std::size_t>(wanted));
        const int64_t got = signal_source_read_at(
            &file->source, file->layout.header_bytes + first * BYTES_PER_SAMPLE, file->bytes.data(),
            wanted);
        if (got < wanted) return false;
        for (int64_t i = 0; i < count; ++i) {
            const unsigned lo = file->bytes[static_cast<std::size_t>(2 * i)];
            const unsigned hi = file->bytes[static_cast<std::size_t>(2 * i + 1)];
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        }
        return true;
    };
    return r;
}

}  // namespace

const char* delay_failure_text(DelayFailure failure) {
    switch (failure) {
        case DelayFailure::none:
            return "";
        case DelayFailure::file_error:
            return "the file could not be read";
        case DelayFailure::speech_silent:
            return "the clean speech is silent or all zero";
        case DelayFailure::too_little_speech:
            return "too little speech in the clean speech (under 1 s)";
        case DelayFailure::silent:
            return "the file is silent or all zero";
        case DelayFailure::no_clear_peak:
            return "no clear correlation peak";
        case DelayFailure::peak_at_edge:
            return "the correlation peak lies at the edge of the search range";
    }
    return "";
}

const char* delay_failure_key(DelayFailure failure) {
    switch (failure) {
        case DelayFailure::none:
            return "";
        case DelayFailure::file_error:
            return "file_error";
        case DelayFailure::speech_silent:
            return "speech_silent";
        case DelayFailure::too_little_speech:
            return "too_little_speech";
        case DelayFailure::silent:
            return "silent";
        case DelayFailure::no_clear_peak:
            return "no_clear_peak";
        case DelayFailure::peak_at_edge:
            return "peak_at_edge";
    }
    return "";
}

bool delay_contradicts(const DelayEstimate& estimate, int32_t given) {
    const int64_t difference = static_cast<int64_t>(given) - estimate.delay;
    return estimate.found() && (difference > MAX_GIVEN_DELAY_ERROR || -difference > MAX_GIVEN_DELAY_ERROR);
}

DelayEstimate estimate_delay(const std::vector<int16_t>& speech,
                             const std::vector<int16_t>& signal, const DelayOptions& options) {
    DelayEstimates info;
    const SampleReader speech_reader = memory_reader(speech);
    const SampleReader signal_reader = memory_reader(signal);
    std::vector<SignalJob> jobs = {{&signal_reader, &info.input}};
    try {
        estimate_core(speech_reader, jobs, options, &info);
    } catch (const std::bad_alloc&) {
        info.input = DelayEstimate{};
        info.input.failure = DelayFailure::file_error;
    }
    return info.input;
}

DelayEstimates estimate_delays(const std::string& speech_name, const std::string& input_name,
                               const std::string& output_name, const DelayOptions& options,
                               const SignalSource* memory) {
    const SignalSource* const sources[3] = {
        memory != nullptr ? &memory[0] : nullptr, memory != nullptr ? &memory[1] : nullptr,
        memory != nullptr ? &memory[2] : nullptr};
    return estimate_delays_from(speech_name, input_name, output_name, options, sources);
}

DelayEstimates estimate_delays_from(const std::string& speech_name, const std::string& input_name,
                                    const std::string& output_name, const DelayOptions& options,
                                    const SignalSource* const sources[3]) {
    DelayEstimates info;
    info.max_delay = std::clamp(options.max_delay, 0, MAX_DELAY_LIMIT);
    const std::string names[3] = {speech_name, input_name, output_name};
    SampleFile files[3];
    const auto file_failure = [&](SignalStatus status, const std::string& name) {
        info.file_status = status;
        // A read that failed keeps its errno in the file's source.
        for (int i = 0; i < 3 && info.file_error_number == 0; ++i) {
            if (names[i] == name) info.file_error_number = files[i].source.error_number;
        }
        info.file_name = name;
        info.input.failure = DelayFailure::file_error;
        info.output.failure = DelayFailure::file_error;
        return info;
    };
    for (int i = 0; i < 3; ++i) {
        const SignalStatus status =
            open_samples(names[i], sources[i], &files[i], &info.file_error_number);
        if (status != SignalStatus::ok) return file_failure(status, names[i]);
    }
    const SampleReader speech = file_reader(&files[0]);
    const SampleReader input = file_reader(&files[1]);
    const SampleReader output = file_reader(&files[2]);
    std::vector<SignalJob> jobs = {{&input, &info.input}, {&output, &info.output}};
    try {
        switch (estimate_core(speech, jobs, options, &info)) {
            case CoreStatus::ok:
                return info;
            case CoreStatus::speech_unreadable:
                return file_failure(SignalStatus::read_failed, speech_name);
            case CoreStatus::file_unreadable:
                return file_failure(SignalStatus::read_failed,
                                    jobs[0].unreadable ? input_name : output_name);
        }
    } catch (const std::bad_alloc&) {
        return file_failure(SignalStatus::alloc_failed, "");
    }
    return info;
}

}  // namespace nsm
