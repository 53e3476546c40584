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
// third of the windows (at least one each) of a file compared whole are
// estimated as two parts on their own: far apart, and each short enough
// that a drift does not smear its peak (see parts_of).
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

// A forward and an inverse real transform of one size.
struct FftPair {
    int64_t size = 0;
    FftConfig forward;
    FftConfig inverse;
};

FftPair make_fft_pair(int64_t nfft) {
    const int n = static_cast<int>(nfft);
    FftPair pair;
    pair.size = nfft;
    pair.forward.reset(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    pair.inverse.reset(kiss_fftr_alloc(n, 1, nullptr, nullptr));
    if (!pair.forward || !pair.inverse) throw std::bad_alloc();
    return pair;
}

}  // namespace

// The plans of the sizes used so far (the look's, and the search's for each
// range asked for: a few).
struct DelayPlans {
    std::vector<FftPair> pairs;
};

namespace {

// The plans for `nfft`: the workspace's, made there once, or `own`'s.
const FftPair& plans_for(int64_t nfft, DelayWorkspace* workspace, FftPair* own) {
    if (workspace == nullptr) {
        *own = make_fft_pair(nfft);
        return *own;
    }
    if (!workspace->plans) workspace->plans = std::make_unique<DelayPlans>();
    std::vector<FftPair>& pairs = workspace->plans->pairs;
    for (const FftPair& p : pairs) {
        if (p.size == nfft) return p;
    }
    pairs.push_back(make_fft_pair(nfft));
    return pairs.back();
}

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

// A negative peak tells a reversed polarity only when no positive lobe
// within 1 ms comes near it: a filter's phase (a high-pass's, say) turns
// the lobes of an upright file's correlation.
bool inverted(const std::vector<float>& c, const Peak& peak) {
    if (!(peak.value < 0.0f)) return false;
    const int64_t first = std::max<int64_t>(0, peak.index - PEAK_CLEARANCE_SAMPLES);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(c.size()) - 1, peak.index + PEAK_CLEARANCE_SAMPLES);
    float positive = 0.0f;
    for (int64_t i = first; i <= last; ++i) positive = std::max(positive, c[static_cast<std::size_t>(i)]);
    return -static_cast<double>(peak.value) >= INVERTED_LOBE_RATIO * positive;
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
    Correlator(int32_t max_delay, int32_t range, int64_t nfft, DelayWorkspace* workspace)
        : max_delay_(max_delay), range_(range) {
        const FftPair& plans = plans_for(nfft, workspace, &own_);
        forward_ = plans.forward.get();
        inverse_ = plans.inverse.get();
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
        kiss_fftr(forward_, time_.data(), out->data());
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
        j.inverted = inverted(plain_correlation, plain);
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
        kiss_fftri(inverse_, spectrum_.data(), time_.data());
        // Lag l sits at index l + range of the file's window.
        std::copy(time_.begin(), time_.begin() + static_cast<std::ptrdiff_t>(correlation_.size()),
                  correlation_.begin());
        return largest_magnitude(correlation_);
    }

    int32_t max_delay_;
    int32_t range_;
    FftPair own_;  // the plans, when no workspace keeps them
    kiss_fftr_state* forward_ = nullptr;
    kiss_fftr_state* inverse_ = nullptr;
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
    // By frame: its square sum, and its level bin (-1: at the floor), for
    // the look's windows and the speech each part holds.
    std::vector<float> frame_energy;
    std::vector<int8_t> frame_bin;
    int speech_bin = 0;  // the lowest bin that counts as speech
};

bool scan_speech(const SampleReader& speech, int64_t window, SpeechScan* scan) {
    scan->frames = speech.length / FRAME_SAMPLES;
    scan->window_energy.assign(static_cast<std::size_t>((speech.length + window - 1) / window),
                               0.0);
    scan->frame_energy.assign(static_cast<std::size_t>(scan->frames), 0.0f);
    scan->frame_bin.assign(static_cast<std::size_t>(scan->frames), int8_t{-1});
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
            scan->frame_energy[static_cast<std::size_t>(first + f)] = static_cast<float>(sum);
            const double mean_square = sum * PCM16_SCALE * PCM16_SCALE * FRAME_MEAN_FACTOR;
            if (!(mean_square > FRAME_POWER_FLOOR)) continue;
            ++scan->loud_frames;
            const double level = 10.0 * std::log10(mean_square);
            const int bin = std::clamp(static_cast<int>(std::floor(level - LEVEL_BIN_LOWEST_DB)),
                                       0, LEVEL_BINS - 1);
            ++bins[static_cast<std::size_t>(bin)];
            scan->frame_bin[static_cast<std::size_t>(first + f)] = static_cast<int8_t>(bin);
        }
    }
    int loudest = LEVEL_BINS - 1;
    while (loudest > 0 && bins[static_cast<std::size_t>(loudest)] == 0) --loudest;
    const double threshold = std::max(SPEECH_FLOOR_DB, loudest + LEVEL_BIN_LOWEST_DB - SPEECH_RANGE_DB);
    scan->speech_bin = LEVEL_BINS;
    for (int b = LEVEL_BINS - 1; b >= 0; --b) {
        if (b + LEVEL_BIN_LOWEST_DB >= threshold) {
            scan->speech_frames += bins[static_cast<std::size_t>(b)];
            scan->speech_bin = b;
        }
    }
    return true;
}

// Frames of speech among samples first .. first + count - 1.
int64_t speech_frames_in(const SpeechScan& scan, int64_t first, int64_t count) {
    const int64_t begin = std::clamp<int64_t>(first / FRAME_SAMPLES, 0, scan.frames);
    const int64_t end = std::clamp<int64_t>((first + count) / FRAME_SAMPLES, 0, scan.frames);
    int64_t n = 0;
    for (int64_t f = begin; f < end; ++f) n += scan.frame_bin[static_cast<std::size_t>(f)] >= scan.speech_bin;
    return n;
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
    DelayMode mode = DelayMode::search;
    int32_t given = 0;
    bool unreadable = false;
};

// How the speech is cut for the full search.
struct SearchLayout {
    int32_t max_delay = 0;
    int32_t range = 0;   // lags searched either side, with the margin
    int64_t nfft = 0;
    int64_t window = 0;  // samples of speech a window
};

SearchLayout layout_for(int32_t max_delay, int64_t speech_length) {
    SearchLayout l;
    l.max_delay = max_delay;
    l.range = max_delay + max_delay / EDGE_MARGIN_DIVISOR + PEAK_CLEARANCE_SAMPLES + 1;
    l.nfft = fft_size_for(l.range);
    const int64_t longest_window = l.nfft - 2 * static_cast<int64_t>(l.range);
    const int64_t window_count = std::max<int64_t>(1, (speech_length + longest_window - 1) / longest_window);
    l.window = std::max<int64_t>(1, (speech_length + window_count - 1) / window_count);
    return l;
}

// The parts of the file judged on their own, as spans of the chosen
// windows (indices into them, end exclusive). A file compared whole gives
// its first and last third; of a longer one, whose windows lie far apart,
// every window is a part, so that a drift or a jump shows between them
// rather than smearing the peak of a part.
struct PartPlan {
    std::vector<std::pair<int64_t, int64_t>> spans;
};

PartPlan parts_of(int64_t window_total, bool whole_file) {
    PartPlan plan;
    if (window_total < 2) {
        if (window_total == 1) plan.spans.push_back({0, 1});
        return plan;
    }
    if (!whole_file) {
        for (int64_t w = 0; w < window_total; ++w) plan.spans.push_back({w, w + 1});
        return plan;
    }
    const int64_t share = std::max<int64_t>(1, window_total / PART_SHARE_DIVISOR);
    plan.spans.push_back({0, share});
    plan.spans.push_back({window_total - share, window_total});
    return plan;
}

using CrossSpectrum = std::vector<std::complex<double>>;

// The delay varies when the parts found disagree, among themselves or with
// the whole file's estimate, or when the delay is clear in one part and a
// part with speech shows none (where no part shows one, the speech is
// too weak to tell). Fills the estimate's part range.
void settle_parts(DelayEstimate* e) {
    bool any_found = false;
    for (const DelayPart& p : e->parts) {
        if (!p.found) continue;
        e->part_delay_min = any_found ? std::min(e->part_delay_min, p.delay) : p.delay;
        e->part_delay_max = any_found ? std::max(e->part_delay_max, p.delay) : p.delay;
        any_found = true;
    }
    const bool whole_apart =
        e->found() && any_found &&
        (e->delay - e->part_delay_min > MAX_PART_SPREAD || e->part_delay_max - e->delay > MAX_PART_SPREAD);
    e->varies = (any_found && e->part_delay_max - e->part_delay_min > MAX_PART_SPREAD) ||
                whole_apart || (e->parts_not_found > 0 && any_found);
}

// The full search of one file: every chosen window's cross-spectrum with
// the speech, judged whole and by parts.
struct FileSearch {
    std::vector<CrossSpectrum> by_window;
    uint64_t square_sum = 0;
};

// The speech windows' spectra, transformed once for both files.
CoreStatus search_files(const SampleReader& speech, const SearchLayout& layout,
                        const std::vector<int64_t>& windows, Correlator* correlator,
                        std::vector<SignalJob*>& jobs, std::vector<FileSearch>* out,
                        int64_t* samples_compared) {
    const std::size_t bins = static_cast<std::size_t>(correlator->band_bins());
    const int64_t range = layout.range;
    out->assign(jobs.size(), FileSearch{});
    for (FileSearch& f : *out) f.by_window.assign(windows.size(), CrossSpectrum(bins));
    std::vector<int16_t> samples(static_cast<std::size_t>(layout.window + 2 * range));
    std::vector<kiss_fft_cpx> speech_spectrum;
    std::vector<kiss_fft_cpx> file_spectrum;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const int64_t first = windows[w] * layout.window;
        const int64_t count = std::min(layout.window, speech.length - first);
        if (!read_padded(speech, first, count, samples.data())) return CoreStatus::speech_unreadable;
        correlator->transform(samples.data(), count, &speech_spectrum);
        *samples_compared += count;
        for (std::size_t s = 0; s < jobs.size(); ++s) {
            const int64_t file_count = count + 2 * range;
            if (!read_padded(*jobs[s]->reader, first - range, file_count, samples.data())) {
                jobs[s]->unreadable = true;
                return CoreStatus::file_unreadable;
            }
            for (int64_t i = 0; i < file_count; ++i) {
                const int32_t v = samples[static_cast<std::size_t>(i)];
                (*out)[s].square_sum += static_cast<uint32_t>(v * v);
            }
            correlator->transform(samples.data(), file_count, &file_spectrum);
            correlator->accumulate(speech_spectrum, file_spectrum, &(*out)[s].by_window[w]);
        }
    }
    return CoreStatus::ok;
}

// Sum of the windows' cross-spectra first .. end - 1, in window order.
CrossSpectrum summed(const std::vector<CrossSpectrum>& by_window, int64_t first, int64_t end,
                     std::size_t bins) {
    CrossSpectrum sum(bins);
    for (int64_t w = first; w < end; ++w) {
        const CrossSpectrum& c = by_window[static_cast<std::size_t>(w)];
        for (std::size_t k = 0; k < bins; ++k) sum[k] += c[k];
    }
    return sum;
}

void take_judgement(const Judgement& j, DelayEstimate* e) {
    e->failure = j.failure;
    e->delay = j.delay;
    e->phat_delay = j.phat_delay;
    e->inverted = j.inverted;
    e->confidence = j.ratio;
}

// The whole file's estimate is judged from three slots as it always was
// (the first and the last third of the windows and those between, each
// summed in window order, the plain correlation the sum of the slots'),
// so that its figures stay the same whatever the parts.
void judge_whole(const FileSearch& f, int64_t window_total, Correlator* correlator,
                 DelayEstimate* e) {
    const std::size_t bins = static_cast<std::size_t>(correlator->band_bins());
    const int64_t slotted_parts = std::min<int64_t>(2, window_total);
    const int64_t share = std::max<int64_t>(1, window_total / PART_SHARE_DIVISOR);
    std::vector<std::pair<int64_t, int64_t>> slots;
    if (slotted_parts < 2) {
        slots.push_back({0, window_total});
    } else {
        slots.push_back({0, share});
        slots.push_back({window_total - share, window_total});
        slots.push_back({share, window_total - share});
    }
    CrossSpectrum whole(bins);
    std::vector<float> whole_plain(static_cast<std::size_t>(2 * correlator->range() + 1), 0.0f);
    for (const auto& [first, end] : slots) {
        if (end <= first) continue;
        const CrossSpectrum slot = summed(f.by_window, first, end, bins);
        for (std::size_t k = 0; k < bins; ++k) whole[k] += slot[k];
        const std::vector<float> plain = correlator->plain_correlation(slot);
        for (std::size_t i = 0; i < whole_plain.size(); ++i) whole_plain[i] += plain[i];
    }
    take_judgement(correlator->judge(whole_plain, whole), e);
}

void judge_parts(const FileSearch& f, const PartPlan& plan, const std::vector<int64_t>& windows,
                 const SearchLayout& layout, const SpeechScan& scan, int64_t speech_length,
                 bool whole_file, Correlator* correlator, DelayEstimate* e) {
    const std::size_t bins = static_cast<std::size_t>(correlator->band_bins());
    if (plan.spans.size() < 2) return;
    // The plain and PHAT peaks of the parts with speech not found.
    std::vector<std::pair<int32_t, int32_t>> unclear_peaks;
    for (const auto& [first, end] : plan.spans) {
        const CrossSpectrum cross = summed(f.by_window, first, end, bins);
        const Judgement j = correlator->judge(correlator->plain_correlation(cross), cross);
        DelayPart part;
        part.first_sample = windows[static_cast<std::size_t>(first)] * layout.window;
        const int64_t last = windows[static_cast<std::size_t>(end - 1)] * layout.window;
        part.samples = std::min(last + layout.window, speech_length) - part.first_sample;
        part.found = j.failure == DelayFailure::none;
        part.delay = j.delay;
        int64_t speech = 0;
        for (int64_t w = first; w < end && !part.found; ++w) {
            speech += speech_frames_in(scan, windows[static_cast<std::size_t>(w)] * layout.window,
                                       layout.window);
        }
        if (!part.found && speech >= MIN_PART_SPEECH_FRAMES) unclear_peaks.push_back({j.delay, j.phat_delay});
        e->parts.push_back(part);
    }
    settle_parts(e);
    // Of a file compared whole, each part is a third of it, long enough to
    // hold a step of the delay: such a part gives no clear delay but peaks
    // at two, its plain correlation at a delay found elsewhere and its PHAT
    // one away from it. That counts against a constant delay; a weak part
    // whose PHAT peak merely wanders (a pitched voice, noise) does not. The
    // parts of a longer file are single windows, whose delays tell a drift
    // or a jump by themselves.
    if (!whole_file || !std::any_of(e->parts.begin(), e->parts.end(), [](const DelayPart& p) { return p.found; })) {
        return;
    }
    const auto near_found = [&](int32_t lag) {
        return lag >= e->part_delay_min - MAX_PART_SPREAD && lag <= e->part_delay_max + MAX_PART_SPREAD;
    };
    for (const auto& [plain, phat] : unclear_peaks) {
        if (near_found(plain) && !near_found(phat)) ++e->parts_not_found;
    }
    settle_parts(e);
}

// The look around a given delay: in every chosen window, the stretch of
// LOOK_WINDOW_SAMPLES with the most speech, correlated over lags
// given - LOOK_RANGE .. given + LOOK_RANGE.
struct LookWindows {
    std::vector<std::vector<int64_t>> by_part;  // first samples, per part of the plan, then the rest
    std::size_t plan_parts = 0;
};

LookWindows look_windows(const SpeechScan& scan, const PartPlan& plan,
                         const std::vector<int64_t>& windows, const SearchLayout& layout) {
    constexpr int64_t LOOK_FRAMES = LOOK_WINDOW_SAMPLES / FRAME_SAMPLES;
    // Every chosen window gives the stretch of LOOK_WINDOW_SAMPLES with the
    // most speech energy, so that the look covers the file as the search
    // does; the windows go to the plan's parts, the rest to a group of
    // their own.
    LookWindows look;
    const int64_t total = static_cast<int64_t>(windows.size());
    std::vector<int64_t> group_of(static_cast<std::size_t>(total), -1);
    for (std::size_t p = 0; p < plan.spans.size(); ++p) {
        for (int64_t w = plan.spans[p].first; w < plan.spans[p].second; ++w) group_of[static_cast<std::size_t>(w)] = static_cast<int64_t>(p);
    }
    look.by_part.assign(plan.spans.size(), {});
    look.plan_parts = plan.spans.size();
    for (int64_t w = 0; w < total; ++w) {
        const int64_t f0 = windows[static_cast<std::size_t>(w)] * layout.window / FRAME_SAMPLES;
        const int64_t f1 = std::min(scan.frames, (windows[static_cast<std::size_t>(w)] * layout.window + layout.window) / FRAME_SAMPLES);
        float sum = 0.0f;
        for (int64_t f = f0; f < std::min(f1, f0 + LOOK_FRAMES); ++f) sum += scan.frame_energy[static_cast<std::size_t>(f)];
        int64_t best = f0;
        float best_energy = sum;
        for (int64_t f = f0 + 1; f + LOOK_FRAMES <= f1; ++f) {
            sum += scan.frame_energy[static_cast<std::size_t>(f + LOOK_FRAMES - 1)] - scan.frame_energy[static_cast<std::size_t>(f - 1)];
            if (sum > best_energy) {
                best_energy = sum;
                best = f;
            }
        }
        if (group_of[static_cast<std::size_t>(w)] < 0) {
            if (look.by_part.size() == plan.spans.size()) look.by_part.emplace_back();
            look.by_part.back().push_back(best * FRAME_SAMPLES);
        } else {
            look.by_part[static_cast<std::size_t>(group_of[static_cast<std::size_t>(w)])].push_back(best * FRAME_SAMPLES);
        }
    }
    return look;
}

// Whether a plain correlation over the look's lags agrees with the given
// delay: its largest value within MAX_GIVEN_DELAY_ERROR of it comes within
// LOOK_AGREEMENT of the largest magnitude anywhere (a pitched voice gives
// near-equal peaks a pitch period apart, between which noise decides; a
// delay that steps gives little at the given one). The lag of that value
// into `lag`.
bool agrees(const std::vector<float>& c, int32_t* lag = nullptr) {
    float largest = 0.0f;
    for (const float v : c) largest = std::max(largest, std::fabs(v));
    int32_t best = 0;
    for (int32_t l = -MAX_GIVEN_DELAY_ERROR; l <= MAX_GIVEN_DELAY_ERROR; ++l) {
        if (c[static_cast<std::size_t>(LOOK_RANGE + l)] > c[static_cast<std::size_t>(LOOK_RANGE + best)]) best = l;
    }
    if (lag != nullptr) *lag = best;
    return static_cast<double>(c[static_cast<std::size_t>(LOOK_RANGE + best)]) >= LOOK_AGREEMENT * largest &&
           largest > 0.0f;
}

void add_to(std::vector<float>* sum, const std::vector<float>& c) {
    for (std::size_t i = 0; i < c.size(); ++i) (*sum)[i] += c[i];
}

// The look for each job in `jobs`. It settles a job's check, and fills its
// estimate, when the plain correlation agrees with the given delay in
// every stretch with LOOK_MIN_SPEECH_FRAMES of speech (a delay that steps
// shows there first), in every part and in their sum, and the sum's PHAT
// peak lies at the given delay, LOOK_MIN_PEAK_RATIO above the rest. The plain correlation is linear in the
// cross-spectrum, so a part's is the sum of its stretches'; only the sum's
// PHAT correlation is transformed on its own. A file that cannot be read
// here leaves its check to the full search, which names the problem.
CoreStatus look_at_given(const SampleReader& speech, const SpeechScan& scan, const LookWindows& look,
                         std::vector<SignalJob*>& jobs, std::vector<char>* settled,
                         DelayWorkspace* workspace) {
    Correlator correlator(LOOK_RANGE - PEAK_CLEARANCE_SAMPLES, LOOK_RANGE, LOOK_FFT_SIZE, workspace);
    const std::size_t bins = static_cast<std::size_t>(correlator.band_bins());
    const std::size_t lags = static_cast<std::size_t>(2 * LOOK_RANGE + 1);
    const std::size_t groups = look.by_part.size();
    struct Look {
        bool open = true;  // still to be settled here
        CrossSpectrum whole;
        std::vector<float> whole_plain;
        std::vector<std::vector<float>> part_plain;
    };
    std::vector<Look> looks(jobs.size());
    for (Look& l : looks) {
        l.whole.assign(bins, {});
        l.whole_plain.assign(lags, 0.0f);
        l.part_plain.assign(groups, std::vector<float>(lags, 0.0f));
    }
    std::vector<int16_t> samples(static_cast<std::size_t>(LOOK_FFT_SIZE));
    std::vector<kiss_fft_cpx> speech_spectrum;
    std::vector<kiss_fft_cpx> file_spectrum;
    CrossSpectrum alone(bins);
    for (std::size_t p = 0; p < groups; ++p) {
        for (const int64_t first : look.by_part[p]) {
            const int64_t count = std::min(LOOK_WINDOW_SAMPLES, speech.length - first);
            if (!read_padded(speech, first, count, samples.data())) return CoreStatus::speech_unreadable;
            correlator.transform(samples.data(), count, &speech_spectrum);
            const bool speaks = speech_frames_in(scan, first, count) >= LOOK_MIN_SPEECH_FRAMES;
            for (std::size_t s = 0; s < jobs.size(); ++s) {
                Look& l = looks[s];
                if (!l.open) continue;
                const int64_t from = first + jobs[s]->given - LOOK_RANGE;
                if (!read_padded(*jobs[s]->reader, from, count + 2 * LOOK_RANGE, samples.data())) {
                    l.open = false;
                    continue;
                }
                correlator.transform(samples.data(), count + 2 * LOOK_RANGE, &file_spectrum);
                std::fill(alone.begin(), alone.end(), std::complex<double>{});
                correlator.accumulate(speech_spectrum, file_spectrum, &alone);
                const std::vector<float> plain = correlator.plain_correlation(alone);
                if (speaks && !agrees(plain)) {
                    l.open = false;
                    continue;
                }
                for (std::size_t k = 0; k < bins; ++k) l.whole[k] += alone[k];
                add_to(&l.part_plain[p], plain);
            }
        }
    }
    settled->assign(jobs.size(), 0);
    for (std::size_t s = 0; s < jobs.size(); ++s) {
        Look& l = looks[s];
        if (!l.open || groups == 0) continue;
        const int32_t given = jobs[s]->given;
        DelayEstimate e;
        bool parts_agree = true;
        for (std::size_t p = 0; p < groups; ++p) {
            add_to(&l.whole_plain, l.part_plain[p]);
            if (look.plan_parts < 2 || p >= look.plan_parts) continue;
            int32_t lag = 0;
            parts_agree = !look.by_part[p].empty() && agrees(l.part_plain[p], &lag);
            if (!parts_agree) break;
            DelayPart part;
            part.first_sample = look.by_part[p].front();
            part.samples = look.by_part[p].back() + LOOK_WINDOW_SAMPLES - part.first_sample;
            part.found = true;
            part.delay = given + lag;
            e.parts.push_back(part);
        }
        if (!parts_agree) continue;
        // The sum: the plain correlation agrees, and the PHAT peak lies at
        // the given delay and stands out as the search asks of it.
        int32_t lag = 0;
        if (!agrees(l.whole_plain, &lag)) continue;
        const Judgement j = correlator.judge(l.whole_plain, l.whole);
        if (!(j.ratio >= LOOK_MIN_PEAK_RATIO) || std::abs(j.phat_delay) > MAX_GIVEN_DELAY_ERROR) continue;
        e.delay = given + lag;
        e.phat_delay = given + j.phat_delay;
        e.confidence = j.ratio;
        settle_parts(&e);
        if (e.varies) continue;
        e.how = DelayMode::check;
        *jobs[s]->estimate = std::move(e);
        (*settled)[s] = 1;
    }
    return CoreStatus::ok;
}

// Both estimates of a test over one scan of the speech: the checks' look
// first, then one full search (one transform of the speech) for every
// file still open.
CoreStatus estimate_core(const SampleReader& speech, std::vector<SignalJob>& all_jobs,
                         const DelayOptions& options, DelayEstimates* info) {
    const int32_t max_delay = std::clamp(options.max_delay, 0, MAX_DELAY_LIMIT);
    info->max_delay = max_delay;
    std::vector<SignalJob*> jobs;
    for (SignalJob& job : all_jobs) {
        job.estimate->how = job.mode;
        if (job.mode != DelayMode::skip) jobs.push_back(&job);
    }
    if (jobs.empty()) return CoreStatus::ok;
    const auto fail_all = [&](DelayFailure failure) {
        for (SignalJob* job : jobs) job->estimate->failure = failure;
    };
    const SearchLayout layout = layout_for(max_delay, speech.length);

    SpeechScan scan;
    if (!scan_speech(speech, layout.window, &scan)) return CoreStatus::speech_unreadable;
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
    const bool whole_file = window_total == static_cast<int64_t>(scan.window_energy.size());
    const PartPlan plan = parts_of(window_total, whole_file);

    std::vector<SignalJob*> checks;
    for (SignalJob* job : jobs) {
        // In 64 bits: a given delay of -2^31 has no 32-bit magnitude.
        const int64_t magnitude = std::abs(static_cast<int64_t>(job->given));
        if (job->mode == DelayMode::check && magnitude <= max_delay) checks.push_back(job);
    }
    std::vector<char> settled;
    int64_t looked = 0;
    if (!checks.empty()) {
        const LookWindows look = look_windows(scan, plan, windows, layout);
        const CoreStatus status = look_at_given(speech, scan, look, checks, &settled, options.workspace);
        if (status != CoreStatus::ok) return status;
        for (const auto& part : look.by_part) looked += static_cast<int64_t>(part.size()) * LOOK_WINDOW_SAMPLES;
    }
    std::vector<SignalJob*> searches;
    for (SignalJob* job : jobs) {
        const auto at = std::find(checks.begin(), checks.end(), job);
        if (at == checks.end() || !settled[static_cast<std::size_t>(at - checks.begin())]) {
            job->estimate->how = DelayMode::search;
            searches.push_back(job);
        }
    }
    if (searches.empty()) {
        info->samples_compared = std::min(looked, speech.length);
        info->whole_file = false;
        return CoreStatus::ok;
    }

    Correlator correlator(max_delay, layout.range, layout.nfft, options.workspace);
    info->whole_file = whole_file;
    std::vector<FileSearch> found;
    const CoreStatus status = search_files(speech, layout, windows, &correlator, searches, &found,
                                           &info->samples_compared);
    if (status != CoreStatus::ok) return status;
    const double compared = static_cast<double>(info->samples_compared + 2 * layout.range * window_total);
    for (std::size_t s = 0; s < searches.size(); ++s) {
        DelayEstimate& e = *searches[s]->estimate;
        const double mean_square = static_cast<double>(found[s].square_sum) * PCM16_SCALE * PCM16_SCALE / compared;
        if (!(mean_square > FRAME_POWER_FLOOR)) {
            e.failure = DelayFailure::silent;
            continue;
        }
        judge_whole(found[s], window_total, &correlator, &e);
        judge_parts(found[s], plan, windows, layout, scan, speech.length, whole_file, &correlator, &e);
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

const char* delay_mode_key(DelayMode mode) {
    switch (mode) {
        case DelayMode::search:
            return "full";
        case DelayMode::check:
            return "around_given";
        case DelayMode::skip:
            return "none";
    }
    return "";
}

bool both_skipped(const DelayOptions& options) {
    return options.input_mode == DelayMode::skip && options.output_mode == DelayMode::skip;
}

DelayEstimates skipped_estimates(const DelayOptions& options) {
    DelayEstimates info;
    info.max_delay = std::clamp(options.max_delay, 0, MAX_DELAY_LIMIT);
    info.whole_file = false;
    info.input.how = DelayMode::skip;
    info.output.how = DelayMode::skip;
    return info;
}

bool delay_contradicts(const DelayEstimate& estimate, int32_t given) {
    const int64_t difference = static_cast<int64_t>(given) - estimate.delay;
    return estimate.found() && estimate.how != DelayMode::skip && (difference > MAX_GIVEN_DELAY_ERROR || -difference > MAX_GIVEN_DELAY_ERROR);
}

DelayEstimate estimate_delay(const std::vector<int16_t>& speech,
                             const std::vector<int16_t>& signal, const DelayOptions& options) {
    DelayEstimates info;
    const SampleReader speech_reader = memory_reader(speech);
    const SampleReader signal_reader = memory_reader(signal);
    std::vector<SignalJob> jobs = {
        {&signal_reader, &info.input, options.input_mode, options.input_given}};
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
    if (both_skipped(options)) return skipped_estimates(options);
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
    std::vector<SignalJob> jobs = {
        {&input, &info.input, options.input_mode, options.input_given},
        {&output, &info.output, options.output_mode, options.output_given}};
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

DelayWorkspace::DelayWorkspace() = default;
DelayWorkspace::DelayWorkspace(DelayWorkspace&&) noexcept = default;
DelayWorkspace& DelayWorkspace::operator=(DelayWorkspace&&) noexcept = default;
DelayWorkspace::~DelayWorkspace() = default;

}  // namespace nsm
