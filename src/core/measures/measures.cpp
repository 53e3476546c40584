/*
 * Turns per-frame levels into four noise-suppression figures. Classification gives each frame a
 * code from its clean-speech level, and both statistics passes then use these codes to select
 * frames from the input and output levels at the same index. The band means are set against the
 * pause noise to give an SNR per band, and the SNR improvements are weighted by frame count into
 * one figure. No state is kept between calls. The noise statistics must have returned true before
 * the later steps use them, because their means are otherwise unset.
 */
#include "measures/measures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace nsm {
namespace {

// Minus infinity from a silent frame becomes -90, so one such frame cannot pull a whole mean to
// minus infinity. NaN fails the comparison and becomes -90 too.
double floored_level(double level_db) {
    return level_db > STATS_LEVEL_FLOOR_DB ? level_db : STATS_LEVEL_FLOOR_DB;
}

double db_to_power(double level_db) { return std::pow(10.0, DB_TO_POWER_EXPONENT * level_db); }

}  // namespace

// The pause threshold is added while the other offsets are subtracted, so it must be negative to
// lie below the ASL. An ASL of -26 with a pause threshold of -20 gives 27, 36, 42 and 46 dB below
// zero, from high to weak.
ClassThresholds class_thresholds(double asl_db, double pause_threshold_db) {
    return ClassThresholds{asl_db - HIGH_BELOW_ASL_DB, asl_db - MID_BELOW_ASL_DB,
                           asl_db - LOW_BELOW_ASL_DB, asl_db + pause_threshold_db};
}

bool classify_frames(std::span<const double> speech_levels, double asl_db,
                     double pause_threshold_db, CategoryArray* categories) {
    const auto frame_count = static_cast<int64_t>(speech_levels.size());
    const ClassThresholds t = class_thresholds(asl_db, pause_threshold_db);
    try {
        categories->assign(static_cast<std::size_t>(frame_count), CAT_NOISE);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    for (int64_t i = 0; i < frame_count; ++i) {
        const double level = speech_levels[i];
        FrameCategory c = CAT_NOISE;
        // The tests run from the lowest class up and the last one that holds wins. With an ASL of
        // -26, a level of -30 passes -42 and -36 but not -27, and ends as CAT_SPEECH_MID. A level
        // equal to a threshold stays in the class below, and NaN stays noise.
        if (level > t.weak_db) c = CAT_SPEECH_WEAK;
        if (level > t.low_db) c = CAT_SPEECH_LOW;
        if (level > t.mid_db) c = CAT_SPEECH_MID;
        if (level > t.high_db) c = CAT_SPEECH_HIGH;
        (*categories)[static_cast<std::size_t>(i)] = c;
    }
    // Needs the finished codes, since a run is judged by the speech frame that follows it.
    mark_speech_pauses(*categories);
    return true;
}

void mark_speech_pauses(std::span<FrameCategory> categories) {
    const auto frame_count = static_cast<int64_t>(categories.size());
    // Leading noise has no speech before it, so it is skipped and can never become a pause.
    int64_t first = 0;
    while (first < frame_count && categories[first] <= CAT_NOISE) ++first;
    int64_t run = 0;
    for (int64_t i = first; i < frame_count; ++i) {
        if (categories[i] == CAT_NOISE) {
            ++run;
            continue;
        }
        // Only a later speech frame brings a run here, so a run at the end of the array stays
        // noise. A run of 39 frames becomes a pause; one of 40 stays noise.
        if (run >= 1 && run < PAUSE_RUN_LIMIT) {
            for (int64_t k = i - run; k < i; ++k) categories[k] = CAT_PAUSE;
        }
        run = 0;
    }
}

BandStats compute_band_stats(const FrameCategory* categories, const double* input_levels,
                             const double* output_levels, int64_t frame_count,
                             FrameCategory band) {
    int64_t count = 0;
    double sum_input = 0.0;
    double sum_output = 0.0;
    for (int64_t i = 0; i < frame_count; ++i) {
        if (categories[i] != band) continue;
        ++count;
        sum_input += floored_level(input_levels[i]);
        sum_output += floored_level(output_levels[i]);
    }
    // A band without frames gets 0 * infinity, not a number, on purpose:
    // the SNR limit turns it into an improvement of 0.
    const double r = 1.0 / static_cast<double>(count);
    return BandStats{count, sum_input * r, sum_output * r};
}

// Caps the reduction a single frame can show at 50 dB: input -30 and output -90 give -80 for the
// output. An output louder than the input passes unchanged, as a negative reduction.
FramePair limit_frame_pair(double input_db, double output_db) {
    const double in = floored_level(input_db);
    double out = floored_level(output_db);
    const double t = in - MAX_FRAME_REDUCTION_DB;
    if (t > out) out = t;
    return FramePair{in, out};
}

bool compute_noise_stats(const FrameCategory* categories, const double* input_levels,
                         const double* output_levels, int64_t frame_count,
                         double comfort_noise_max_db, NoiseStats* stats) {
    int64_t pause_count = 0;
    double sum_input = 0.0;
    double sum_output = 0.0;
    double sum_reduction = 0.0;
    int64_t pause_all = 0;
    for (int64_t i = 0; i < frame_count; ++i) {
        if (categories[i] != CAT_PAUSE) continue;
        ++pause_all;
        if (!above_comfort_noise(input_levels[i], comfort_noise_max_db)) continue;
        ++pause_count;
        const FramePair p = limit_frame_pair(input_levels[i], output_levels[i]);
        sum_input += p.input_db;
        sum_output += p.output_db;
        sum_reduction += p.input_db - p.output_db;
    }
    stats->pause_count = pause_count;
    stats->pause_frames_all = pause_all;
    stats->pause_frames_quiet = pause_all - pause_count;
    // Leaves before the divisions, so too few pauses never yield means from a handful of frames.
    if (pause_count < MIN_PAUSE_FRAMES) return false;
    const double r = 1.0 / static_cast<double>(pause_count);
    stats->noise_input_db = sum_input * r;
    stats->noise_output_db = sum_output * r;
    stats->nplr_db = sum_reduction * r;

    int64_t tnlr_count = 0;
    double sum_total = 0.0;
    for (int64_t i = 0; i < frame_count; ++i) {
        // Takes long noise runs as well as pauses, whereas the first pass took pauses alone.
        if (categories[i] > CAT_PAUSE) continue;
        if (!above_comfort_noise(input_levels[i], comfort_noise_max_db)) continue;
        ++tnlr_count;
        const FramePair p = limit_frame_pair(input_levels[i], output_levels[i]);
        sum_total += p.input_db - p.output_db;
    }
    stats->tnlr_count = tnlr_count;
    // The divisor is at least MIN_PAUSE_FRAMES here, because this pass accepts every frame the
    // first one counted.
    stats->tnlr_db = sum_total / static_cast<double>(tnlr_count);
    return true;
}

// The band level contains the noise too, so 1 is taken off the power ratio. A level of -26 over
// noise at -46 gives 100 - 1 = 99, or about 19.96 dB.
double band_snr_db(double level_db, double noise_power) {
    const double ratio_floor = std::pow(10.0, SNR_RATIO_EXPONENT);
    double x = db_to_power(level_db) / noise_power - 1.0;
    // A band no louder than the noise gives zero or less, which has no usable logarithm. NaN from
    // an empty band passes this test and is turned into SNR_LIMIT_DB by the last comparison, so
    // the operand order in both matters.
    if (ratio_floor > x) x = ratio_floor;
    const double s = 10.0 * std::log10(x);
    return s > SNR_LIMIT_DB ? s : SNR_LIMIT_DB;
}

BandSnr compute_band_snr(const BandStats& band, const NoiseStats& noise) {
    BandSnr snr;
    snr.input_snr_db = band_snr_db(band.mean_input_db, db_to_power(noise.noise_input_db));
    snr.output_snr_db = band_snr_db(band.mean_output_db, db_to_power(noise.noise_output_db));
    snr.improvement_db = snr.output_snr_db - snr.input_snr_db;
    return snr;
}

BandSnrs compute_band_snrs(const BandStats& high, const BandStats& mid, const BandStats& low,
                           const NoiseStats& noise) {
    return BandSnrs{compute_band_snr(high, noise), compute_band_snr(mid, noise),
                    compute_band_snr(low, noise)};
}

ResultMeasures compute_result_measures(const BandStats& high, const BandStats& mid,
                                       const BandStats& low, const BandSnrs& snrs,
                                       const NoiseStats& noise) {
    const double snri_7 = snrs.high.improvement_db;
    const double snri_6 = snrs.mid.improvement_db;
    const double snri_5 = snrs.low.improvement_db;
    const double n = static_cast<double>(low.count + mid.count + high.count);
    ResultMeasures result;
    // An empty band adds 0 * 0. If all three are empty, this is 0/0 and the result is NaN, which
    // carries on into dsn_db.
    result.snri_db = ((static_cast<double>(low.count) * snri_5 +
                       static_cast<double>(mid.count) * snri_6) +
                      static_cast<double>(high.count) * snri_7) /
                     n;
    result.dsn_db = result.snri_db - noise.nplr_db;
    result.tnlr_db = noise.tnlr_db;
    result.nplr_db = noise.nplr_db;
    return result;
}

ResultMeasures compute_result_measures(const BandStats& high, const BandStats& mid,
                                       const BandStats& low, const NoiseStats& noise) {
    return compute_result_measures(high, mid, low, compute_band_snrs(high, mid, low, noise),
                                   noise);
}

CategoryCounts count_categories(std::span<const FrameCategory> categories) {
    CategoryCounts counts{};
    for (const FrameCategory c : categories) {
        // Codes outside the array are dropped, so the counts may sum to less than the number of
        // frames.
        if (c >= 0 && c < CATEGORY_CODES) ++counts[static_cast<std::size_t>(c)];
    }
    return counts;
}

namespace {

// "%f" of a figure, except that a figure without a value (SNRI and DSN when
// no band has a frame) reads "nan" whatever the sign bit of the 0/0 says.
std::string format_figure(double value, bool nan_as_word) {
    if (nan_as_word && std::isnan(value)) return "nan";
    // The longest finite double takes 317 characters in this format, so the text is never cut.
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

Figure figure_of(double value, bool nan_as_word) {
    Figure f;
    f.value = value;
    f.text = format_figure(value, nan_as_word);
    // Reading the text back keeps the rounding to six decimals: 1.23456789 becomes 1.234568.
    f.printed = std::strtod(f.text.c_str(), nullptr);
    return f;
}

}  // namespace

Figures figures_of(const ResultMeasures& result) {
    Figures f;
    f.tnlr = figure_of(result.tnlr_db, false);
    f.nplr = figure_of(result.nplr_db, false);
    f.snri = figure_of(result.snri_db, true);
    f.dsn = figure_of(result.dsn_db, true);
    f.report_line = f.tnlr.text + ", " + f.nplr.text + ", " + f.snri.text + ", " + f.dsn.text + "\n";
    return f;
}

std::string format_report(const ResultMeasures& result) { return figures_of(result).report_line; }

}  // namespace nsm
