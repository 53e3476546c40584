// Plain reading of the measurement for the differential tests. Written
// apart from the library on purpose: where the two disagree, one of them
// has misread the algorithm.
#include "reference_measure.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nsm_ref {
namespace {

constexpr int FRAME_SAMPLES = 80;
// Two bytes for each of the 80 samples, so a frame spans 10 ms at 8000 Hz. FRAMES_PER_BYTE is 1 /
// 160 and MEAN_SQUARE_SCALE is 1 / 80, so all four constants must change together.
constexpr int64_t FRAME_BYTES = 160;
constexpr int64_t WAV_HEADER_BYTES = 44;
constexpr double SAMPLE_RATE = 8000.0;
constexpr double FRAMES_PER_BYTE = 0.00625;
constexpr double MEAN_SQUARE_SCALE = 0.0125;  // 1 / 80
// Gives a silent frame a level of about -90 dB instead of the logarithm of zero. It matches
// STATS_LEVEL_FLOOR_DB.
constexpr double FRAME_POWER_FLOOR = 1e-9;

constexpr int THRESHOLD_COUNT = 15;
constexpr double HANGOVER_SECONDS = 0.2;
constexpr double ENVELOPE_SECONDS = 0.03;
constexpr double ACTIVITY_MARGIN_DB = 15.9;
constexpr double INTERPOLATION_TOLERANCE_DB = 0.5;
constexpr double NO_SPEECH_DB = -100.0;
constexpr double LOG_GUARD = 1e-20;

// The numeric order matters: classify tests for codes above 0 to find the first active frame, and
// noise_stats takes codes up to 1 as noise or pause.
constexpr int16_t CAT_NOISE = 0;
constexpr int16_t CAT_PAUSE = 1;
constexpr int16_t CAT_SPEECH_WEAK = 4;
constexpr int16_t CAT_SPEECH_LOW = 5;
constexpr int16_t CAT_SPEECH_MID = 6;
constexpr int16_t CAT_SPEECH_HIGH = 7;
constexpr int64_t PAUSE_RUN_LIMIT = 40;

constexpr double STATS_LEVEL_FLOOR_DB = -90.0;
constexpr double MAX_FRAME_REDUCTION_DB = 50.0;
constexpr int64_t MIN_PAUSE_FRAMES = 10;
constexpr double SNR_LIMIT_DB = -12.0;

constexpr double COMFORT_NOISE_LIMIT_DB = -48.0;
constexpr double PAUSE_THRESHOLD_LIMIT_DB = -25.0;

const char* const ALLOC_LINE = "ERROR: Fail to allocate memory!\n";
const char* const NOISE_LINE = "ERROR: Not enough noise frames or noise levels are too low!\n";

// ---- level meter -------------------------------------------------------

struct Meter {
    float sample_rate;
    // Samples counted as active at each threshold, including those that only the hangover keeps
    // active.
    uint64_t activity_count[THRESHOLD_COUNT];
    double activity_threshold[THRESHOLD_COUNT];
    // Samples since the envelope last reached each threshold, held at the hangover limit once it
    // expires.
    int32_t hangover_count[THRESHOLD_COUNT];
    uint64_t sample_count;
    double sample_sum;
    double square_sum;
    double envelope_1;
    double envelope_2;
    double max_abs;
    // Zero after meter_init, so levels come out relative to a sample amplitude of 1.0.
    double reference_db;
    double rms_db;
    double max_sample;
    double min_sample;
    double dc_level;
    double activity_factor;
};

// Must run before the first meter_process call, because the sums and counts build up over all
// later blocks.
void meter_init(Meter* m, double rate_hz) {
    m->sample_rate = (float)rate_hz;
    int32_t hangover_limit = (int32_t)floor(HANGOVER_SECONDS * rate_hz + 0.5);
    // Thresholds are filled from the top down, each half of the one above: 0.5 at index 14 down to
    // 2^-15 at index 0. The crossing search relies on this rising order.
    m->activity_threshold[THRESHOLD_COUNT - 1] = 0.5;
    for (int j = THRESHOLD_COUNT - 2; j >= 0; j--) {
        m->activity_threshold[j] = m->activity_threshold[j + 1] / 2.0;
    }
    for (int j = 0; j < THRESHOLD_COUNT; j++) {
        m->activity_count[j] = 0;
        // Starting with the hangover already used up keeps samples before the first threshold
        // crossing from counting as active. At 8000 Hz the limit is 1600 samples.
        m->hangover_count[j] = hangover_limit;
    }
    m->sample_count = 0;
    m->sample_sum = 0.0;
    m->square_sum = 0.0;
    m->envelope_1 = 0.0;
    m->envelope_2 = 0.0;
    m->max_abs = 0.0;
    m->reference_db = 0.0;
    // The two extremes start at opposite ends, far outside the -1 to 1 sample range, so the first
    // sample replaces both.
    m->max_sample = -32768.0;
    m->min_sample = 32767.0;
}

double offset_of(double level, double threshold_db, double margin_db) {
    return level - threshold_db - margin_db;
}

// Halving search for the level that lies margin_db above its threshold. With levels -30 and -31,
// thresholds -42 and -48, margin 15.9 and tolerance 0.5, the end offsets are -3.9 and 1.1. The
// midpoint -30.5 at -45 gives -1.4, so it moves towards the second point, to -30.75 at -46.5. The
// offset there is -0.15 and -30.75 is returned.
double interpolate(double level_1, double level_2, double threshold_db_1, double threshold_db_2,
                   double margin_db, double tolerance_db) {
    if (tolerance_db < 0) tolerance_db = -tolerance_db;
    if (fabs(offset_of(level_1, threshold_db_1, margin_db)) < tolerance_db) return level_1;
    if (fabs(offset_of(level_2, threshold_db_2, margin_db)) < tolerance_db) return level_2;
    double p_level = (level_1 + level_2) / 2;
    double p_threshold = (threshold_db_1 + threshold_db_2) / 2;
    int n = 1;
    while (fabs(offset_of(p_level, p_threshold, margin_db)) > tolerance_db) {
        double d = offset_of(p_level, p_threshold, margin_db);
        n = n + 1;
        // From the twentieth pass on, the tolerance grows by a tenth each time so that a stalled
        // search can end. If the wider tolerance now covers d, neither branch runs and the loop
        // test stops the search.
        if (n > 20) tolerance_db = tolerance_db * 1.1;
        if (d > tolerance_db) {
            // The midpoint moves first and the bound then takes the moved value, not the old
            // midpoint. Swapping these steps would change the search path and so the result.
            p_level = (p_level + level_1) / 2;
            p_threshold = (p_threshold + threshold_db_1) / 2;
            level_2 = p_level;
            threshold_db_2 = p_threshold;
        } else if (d < -tolerance_db) {
            p_level = (p_level + level_2) / 2;
            p_threshold = (p_threshold + threshold_db_2) / 2;
            level_1 = p_level;
            threshold_db_1 = p_threshold;
        }
    }
    return p_level;
}

double active_db(const Meter* m, int j) {
    // Energy of all samples, active or not, spread over the active ones only. The count must not
    // be zero; the guard covers only zero energy.
    return 10 * log10(m->square_sum / (double)m->activity_count[j] + LOG_GUARD);
}

double threshold_db(const Meter* m, int j) {
    return 20 * log10(m->activity_threshold[j] + LOG_GUARD);
}

// Returns the active level over everything fed since meter_init, not just this block, so the value
// from the last call describes the whole signal. At least one sample must have been seen, since
// sample_count is a divisor.
double meter_process(const float* block_samples, int32_t block_length, Meter* m) {
    int32_t hangover_limit = (int32_t)floor((double)m->sample_rate * HANGOVER_SECONDS + 0.5);
    double g = exp(-1 / ((double)m->sample_rate * ENVELOPE_SECONDS));
    for (int32_t k = 0; k < block_length; k++) {
        double x = (double)block_samples[k];
        if (fabs(x) > m->max_abs) m->max_abs = fabs(x);
        if (x > m->max_sample) m->max_sample = x;
        if (x < m->min_sample) m->min_sample = x;
        m->sample_count = m->sample_count + 1;
        m->square_sum = m->square_sum + x * x;
        m->sample_sum = m->sample_sum + x;
        // Two smoothing stages in series, each with a time constant of 240 samples at 8000 Hz. The
        // second takes the value the first has just produced, so their order matters.
        m->envelope_1 = g * m->envelope_1 + (1 - g) * fabs(x);
        m->envelope_2 = g * m->envelope_2 + (1 - g) * m->envelope_1;
        for (int j = 0; j < THRESHOLD_COUNT; j++) {
            if (m->envelope_2 >= m->activity_threshold[j]) {
                m->activity_count[j] += 1;
                m->hangover_count[j] = 0;
            } else if (m->hangover_count[j] < hangover_limit) {
                m->activity_count[j] += 1;
                m->hangover_count[j] += 1;
            }
        }
    }
    double long_term_db =
        10 * log10(m->square_sum * (1 / (double)m->sample_count) + LOG_GUARD);
    m->dc_level = m->sample_sum * (1 / (double)m->sample_count);
    m->rms_db = long_term_db - m->reference_db;
    // Cleared before the early returns, so a signal without measurable speech reports an activity
    // of zero.
    m->activity_factor = 0;

    if (m->activity_count[0] == 0) return NO_SPEECH_DB;
    double margin_0 = 10 * log10(m->square_sum / (double)m->activity_count[0] + LOG_GUARD) -
                      20 * log10(m->activity_threshold[0]);
    // The lowest threshold is about -90.3 dB, so an active level below roughly -74.4 dB counts as
    // no speech.
    if (margin_0 < ACTIVITY_MARGIN_DB) return NO_SPEECH_DB;
    int crossing = -1;
    for (int j = 1; j < THRESHOLD_COUNT; j++) {
        // A zero count would be a divisor in active_db. Counts cannot rise with the threshold, so
        // once one is zero the higher ones are too.
        if (m->activity_count[j] == 0) continue;
        if (active_db(m, j) - threshold_db(m, j) <= ACTIVITY_MARGIN_DB) {
            crossing = j;
            break;
        }
    }
    if (crossing < 0) return NO_SPEECH_DB;
    int j = crossing;
    // Index j is the first threshold whose margin is at or under 15.9 dB, while j - 1 is still
    // above it, so the wanted level lies between them. The search starts at 1, which keeps j - 1
    // valid.
    double level = interpolate(active_db(m, j), active_db(m, j - 1), threshold_db(m, j),
                               threshold_db(m, j - 1), ACTIVITY_MARGIN_DB,
                               INTERPOLATION_TOLERANCE_DB);
    // Both levels share the same energy, so their difference gives the active share of the
    // samples. A long-term level of -29 dB against an active level of -26 dB gives about 0.5.
    m->activity_factor = pow(10.0, (long_term_db - level) / 10);
    return level - m->reference_db;
}

// ---- signal files -----------------------------------------------------

struct RunState {
    int64_t smallest_length;
    int64_t frame_count;
};

void pcm16_to_float(int count, const int16_t* samples, float* out) {
    // Scales by 1 / 32768, so -32768 becomes -1.0 and 32767 stays just below 1.0.
    for (int i = 0; i < count; i++) out[i] = (float)((double)samples[i] * 0x1p-15);
}

double frame_level_db(const float* frame) {
    double sum = 0.0;
    for (int k = 0; k < FRAME_SAMPLES; k++) sum = sum + (double)frame[k] * (double)frame[k];
    double mean_square = sum * MEAN_SQUARE_SCALE;
    double value = (FRAME_POWER_FLOOR > mean_square) ? FRAME_POWER_FLOOR : mean_square;
    return 10 * log10(value);
}

int64_t frames_of(int64_t byte_length) {
    // Drops a partial last frame: 1000 bytes give 6 frames. Rounding goes downwards, so a negative
    // length gives a negative count, which read_levels rejects.
    return (int64_t)floor((double)byte_length * FRAMES_PER_BYTE);
}

// Reads one file into levels. Returns false after appending the failure
// line to out. A byte before the file's first byte (negative start offset)
// reads as zero.
bool read_levels(const RefFile& file, int64_t delay, bool is_speech, RunState* run,
                 Meter* meter, double* asl, std::vector<double>* levels, std::string* out) {
    // The delay is in samples of two bytes each. A negative delay also lengthens the usable data,
    // since the zeros read before the file count towards its frames.
    int64_t start = 2 * delay;
    if (strstr(file.name, ".wav") != nullptr) start = start + WAV_HEADER_BYTES;
    int64_t size = (int64_t)file.size;
    int64_t byte_length = size - start;
    // The speech file sets the shared length and later files can only shorten it. It must
    // therefore be read first, and the level lists of earlier files may end up longer than the
    // final frame count.
    if (is_speech) {
        run->smallest_length = byte_length;
        run->frame_count = frames_of(byte_length);
    } else if (byte_length < run->smallest_length) {
        run->smallest_length = byte_length;
        run->frame_count = frames_of(byte_length);
    }
    if (run->frame_count < 0) {
        *out += ALLOC_LINE;
        return false;
    }
    levels->assign((std::size_t)run->frame_count, 0.0);
    // Only the speech file uses meter and asl, so callers may pass null for the others.
    if (is_speech) meter_init(meter, SAMPLE_RATE);
    int16_t samples[FRAME_SAMPLES];
    float frame[FRAME_SAMPLES];
    for (int64_t i = 0; i < run->frame_count; i++) {
        for (int k = 0; k < FRAME_SAMPLES; k++) {
            int64_t p = start + i * FRAME_BYTES + 2 * k;
            if (p < 0) {
                samples[k] = 0;
            } else if (p + 1 < size) {
                samples[k] = (int16_t)(uint16_t)(file.data[p] | (file.data[p + 1] << 8));
            } else {
                *out += "ERROR: Fail to read file, ";
                *out += file.name;
                *out += "!\n";
                return false;
            }
        }
        pcm16_to_float(FRAME_SAMPLES, samples, frame);
        (*levels)[(std::size_t)i] = frame_level_db(frame);
        // Overwritten on each frame; the last value covers the whole file. With no frames the
        // caller's initial value stays.
        if (is_speech) *asl = meter_process(frame, FRAME_SAMPLES, meter);
    }
    return true;
}

// ---- classification ---------------------------------------------------

void classify(const std::vector<double>& levels, int64_t s, double asl, double pause_db,
              std::vector<int16_t>* cat) {
    // With asl at -26, levels above -27 are high, above -36 mid and above -42 low. At the
    // no-speech value of -100 the high limit is -101, under the frame level floor, so all frames
    // become high.
    double high_db = asl - 1;
    double mid_db = asl - 10;
    double low_db = asl - 16;
    double weak_db = asl + pause_db;
    cat->assign((std::size_t)s, CAT_NOISE);
    for (int64_t i = 0; i < s; i++) {
        double l = levels[(std::size_t)i];
        int16_t c = CAT_NOISE;
        // Each later test overrides the one before, which works only while the limits rise from
        // weak to high. The comparisons are strict: a level equal to a limit stays in the lower
        // class.
        if (l > weak_db) c = CAT_SPEECH_WEAK;
        if (l > low_db) c = CAT_SPEECH_LOW;
        if (l > mid_db) c = CAT_SPEECH_MID;
        if (l > high_db) c = CAT_SPEECH_HIGH;
        (*cat)[(std::size_t)i] = c;
    }
    int64_t f = -1;
    for (int64_t i = 0; i < s; i++) {
        if ((*cat)[(std::size_t)i] > 0) {
            f = i;
            break;
        }
    }
    // Noise before the first active frame is never turned into pause, and a signal of noise alone
    // is left as it is.
    if (f < 0) return;
    int64_t run = 0;
    for (int64_t i = f; i < s; i++) {
        if ((*cat)[(std::size_t)i] == CAT_NOISE) {
            run = run + 1;
        } else {
            // A run is judged only when an active frame ends it, so trailing noise stays noise.
            // Runs of 1 to 39 frames become pause; 40 or more stay noise.
            if (run >= 1 && run < PAUSE_RUN_LIMIT) {
                for (int64_t k = i - run; k <= i - 1; k++) (*cat)[(std::size_t)k] = CAT_PAUSE;
            }
            run = 0;
        }
    }
}

// ---- statistics -------------------------------------------------------

using Band = RefBand;

Band band_stats(const std::vector<int16_t>& cat, const std::vector<double>& in,
                const std::vector<double>& out, int64_t n, int16_t code) {
    Band b;
    double sum_input = 0.0;
    double sum_output = 0.0;
    for (int64_t i = 0; i < n; i++) {
        if (cat[(std::size_t)i] != code) continue;
        b.count = b.count + 1;
        double a = in[(std::size_t)i];
        double c = out[(std::size_t)i];
        sum_input = sum_input + ((a > STATS_LEVEL_FLOOR_DB) ? a : STATS_LEVEL_FLOOR_DB);
        sum_output = sum_output + ((c > STATS_LEVEL_FLOOR_DB) ? c : STATS_LEVEL_FLOOR_DB);
    }
    // An empty band gives zero times infinity, so both means are NaN. band_snr_db turns that into
    // its lower limit.
    double r = 1.0 / (double)b.count;
    b.mean_input_db = sum_input * r;
    b.mean_output_db = sum_output * r;
    return b;
}

void limit_frame_pair(double a, double b, double* in, double* out) {
    *in = (a > STATS_LEVEL_FLOOR_DB) ? a : STATS_LEVEL_FLOOR_DB;
    *out = (b > STATS_LEVEL_FLOOR_DB) ? b : STATS_LEVEL_FLOOR_DB;
    // Raises the output so that one frame shows at most 50 dB of reduction: -20 in and -90 out
    // becomes -20 and -70. An output above the input is kept and counts as negative reduction.
    double t = *in - MAX_FRAME_REDUCTION_DB;
    if (t > *out) *out = t;
}

using Noise = RefNoise;

bool noise_stats(const std::vector<int16_t>& cat, const std::vector<double>& in_levels,
                 const std::vector<double>& out_levels, int64_t n, double cn_db, Noise* ns) {
    int64_t& pause_count = ns->pause_count;
    pause_count = 0;
    double sum_input = 0.0, sum_output = 0.0, sum_reduction = 0.0;
    for (int64_t i = 0; i < n; i++) {
        if (cat[(std::size_t)i] == CAT_PAUSE && in_levels[(std::size_t)i] > cn_db) {
            pause_count = pause_count + 1;
            double in, out;
            limit_frame_pair(in_levels[(std::size_t)i], out_levels[(std::size_t)i], &in, &out);
            sum_input = sum_input + in;
            sum_output = sum_output + out;
            sum_reduction = sum_reduction + (in - out);
        }
    }
    // On false only pause_count has been set; the averages in ns are untouched.
    if (pause_count < MIN_PAUSE_FRAMES) return false;
    double r = 1.0 / (double)pause_count;
    ns->noise_input_db = sum_input * r;
    ns->noise_output_db = sum_output * r;
    ns->nplr_db = sum_reduction * r;
    int64_t& tnlr_count = ns->tnlr_count;
    tnlr_count = 0;
    double sum_total = 0.0;
    for (int64_t i = 0; i < n; i++) {
        // Takes noise frames as well as pauses, under the same level gate. This set contains the
        // pauses counted above, so tnlr_count is at least 10 and can serve as divisor.
        if (cat[(std::size_t)i] <= 1 && in_levels[(std::size_t)i] > cn_db) {
            tnlr_count = tnlr_count + 1;
            double in, out;
            limit_frame_pair(in_levels[(std::size_t)i], out_levels[(std::size_t)i], &in, &out);
            sum_total = sum_total + (in - out);
        }
    }
    ns->tnlr_db = sum_total / (double)tnlr_count;
    return true;
}

// ---- result measures --------------------------------------------------

double band_snr_db(double level, double power) {
    double floor_ratio = pow(10.0, -9.0);
    // Subtracting 1 removes the noise's own share from the band's power. A level of -20 dB over
    // noise at -30 dB gives 10 - 1 = 9, or about 9.5 dB. The floor keeps the logarithm defined
    // when the band is no louder than the noise.
    double x = pow(10.0, 0.1 * level) / power - 1;
    if (floor_ratio > x) x = floor_ratio;
    double s = 10 * log10(x);
    // A NaN fails this comparison and so returns the limit. For an empty band both ratios become
    // -12 dB and their difference zero, which keeps NaN out of the weighted sum.
    if (s > SNR_LIMIT_DB) return s;
    return SNR_LIMIT_DB;
}

std::string format_figure(double v) {
    // Gives NaN one spelling, since printf may add a sign to it. The buffer holds even the largest
    // double in this format, about 317 characters.
    if (std::isnan(v)) return "nan";
    char text[512];
    snprintf(text, sizeof text, "%f", v);
    return text;
}

void result_measures(const Band& high, const Band& mid, const Band& low, const Noise& ns,
                     RefResult* result) {
    double p_in = pow(10.0, 0.1 * ns.noise_input_db);
    double p_out = pow(10.0, 0.1 * ns.noise_output_db);
    // This order fixes the indexes of snri_k: 0 high, 1 mid, 2 low. The weighted sum below depends
    // on it.
    const Band* bands[3] = {&high, &mid, &low};
    double snri_k[3];
    for (int k = 0; k < 3; k++) {
        double snr_in = band_snr_db(bands[k]->mean_input_db, p_in);
        double snr_out = band_snr_db(bands[k]->mean_output_db, p_out);
        snri_k[k] = snr_out - snr_in;
    }
    // The band counts are added as 32-bit integers.
    int32_t n_int = (int32_t)low.count + (int32_t)mid.count + (int32_t)high.count;
    double n = (double)n_int;
    // Mean improvement weighted by frame count. Counts of 10 low, 20 mid and 10 high with gains of
    // 2, 4 and 6 dB give 160 / 40 = 4 dB. With all bands empty this is 0 / 0, which is reported as
    // nan.
    double snri = (((double)low.count * snri_k[2] + (double)mid.count * snri_k[1]) +
                   (double)high.count * snri_k[0]) /
                  n;
    double dsn = snri - ns.nplr_db;
    result->tnlr_db = ns.tnlr_db;
    result->nplr_db = ns.nplr_db;
    result->snri_db = snri;
    result->dsn_db = dsn;
}

std::string report_line(const RefResult& r) {
    return format_figure(r.tnlr_db) + ", " + format_figure(r.nplr_db) + ", " +
           format_figure(r.snri_db) + ", " + format_figure(r.dsn_db) + "\n";
}

}  // namespace

double ref_store_comfort_noise(double value) {
    return (value > COMFORT_NOISE_LIMIT_DB) ? COMFORT_NOISE_LIMIT_DB : value;
}

double ref_store_pause_threshold(double value) {
    // A pause threshold capped here keeps the weak limit in classify at least 9 dB under the low
    // limit, as its ordered tests need.
    return (value > PAUSE_THRESHOLD_LIMIT_DB) ? PAUSE_THRESHOLD_LIMIT_DB : value;
}

double ref_frame_level_db(const int16_t samples[80]) {
    float frame[FRAME_SAMPLES];
    pcm16_to_float(FRAME_SAMPLES, samples, frame);
    return frame_level_db(frame);
}

double ref_interpolate(double level_1, double level_2, double threshold_db_1,
                       double threshold_db_2, double margin_db, double tolerance_db) {
    return interpolate(level_1, level_2, threshold_db_1, threshold_db_2, margin_db,
                       tolerance_db);
}

// Reads speech, input and output in turn, then computes the statistics. Each early return leaves
// stage at the last step completed and the failure line in output.
RefResult ref_measure(const RefFile files[3], const RefOptions& options) {
    RefResult result;
    RunState run{0, 0};
    Meter meter{};
    double asl = NO_SPEECH_DB;

    bool ok = read_levels(files[0], 0, true, &run, &meter, &asl, &result.speech_levels,
                          &result.output);
    result.speech_frames = run.frame_count;
    result.frame_count = run.frame_count;
    if (!ok) return result;
    result.stage = RefStage::speech_read;
    result.asl_db = asl;
    result.activity_factor = (run.frame_count > 0) ? meter.activity_factor : 0.0;
    int64_t s = run.frame_count;
    // Uses the speech file's full length, before the other files can shorten the run. A pause
    // closed by a late speech frame therefore keeps its class even if that frame is cut off later.
    classify(result.speech_levels, s, asl, options.pause_threshold_db, &result.categories);

    ok = read_levels(files[1], options.input_delay, false, &run, nullptr, nullptr,
                     &result.input_levels, &result.output);
    result.frame_count = run.frame_count;
    if (!ok) return result;
    result.stage = RefStage::input_read;
    ok = read_levels(files[2], options.output_delay, false, &run, nullptr, nullptr,
                     &result.output_levels, &result.output);
    result.frame_count = run.frame_count;
    if (!ok) return result;
    result.stage = RefStage::output_read;
    // The shortest of the three files decides n, so indexes below it are valid in all the level
    // lists and in the categories.
    int64_t n = run.frame_count;

    const std::vector<int16_t>& cat = result.categories;
    result.high = band_stats(cat, result.input_levels, result.output_levels, n, CAT_SPEECH_HIGH);
    result.mid = band_stats(cat, result.input_levels, result.output_levels, n, CAT_SPEECH_MID);
    result.low = band_stats(cat, result.input_levels, result.output_levels, n, CAT_SPEECH_LOW);
    bool enough = noise_stats(cat, result.input_levels, result.output_levels, n,
                              options.comfort_noise_max_db, &result.noise);
    // Set before the check, so this stage is reported even when there are too few pauses.
    result.stage = RefStage::pauses_counted;
    if (!enough) {
        result.output += NOISE_LINE;
        return result;
    }
    result_measures(result.high, result.mid, result.low, result.noise, &result);
    result.output = report_line(result);
    result.exit_status = 0;
    result.stage = RefStage::reported;
    return result;
}

}  // namespace nsm_ref
