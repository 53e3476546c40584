// A second, deliberately plain reading of the whole measurement, used only
// by the differential tests: everything in one place, in double precision,
// every sum, division and reciprocal-multiply written out in the order the
// algorithms give them, nothing shared with the library. The library must
// agree with it to the last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nsm_ref {

// Stored option values, limits already applied (see ref_store_options).
struct RefOptions {
    int32_t input_delay = 0;
    int32_t output_delay = 0;
    double comfort_noise_max_db = -48.0;
    double pause_threshold_db = -35.0;
};

// The values stored for the numbers read after "-cn" and "-sp".
double ref_store_comfort_noise(double value);
double ref_store_pause_threshold(double value);

// One recording: its name (which decides the 44-byte header rule and is
// printed by the read-failure line) and its bytes.
struct RefFile {
    const char* name = "";
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

struct RefBand {
    int64_t count = 0;
    double mean_input_db = 0.0;
    double mean_output_db = 0.0;
};

struct RefNoise {
    int64_t pause_count = 0;
    double noise_input_db = 0.0;
    double noise_output_db = 0.0;
    double nplr_db = 0.0;
    int64_t tnlr_count = 0;
    double tnlr_db = 0.0;
};

// How far a run got: each stage includes the ones before it.
enum class RefStage {
    started,
    speech_read,     // speech levels, ASL, categories
    input_read,      // input levels
    output_read,     // output levels, final count, band statistics
    pauses_counted,  // noise pass 1 counted (pause_count valid)
    reported,        // every field valid, report line printed
};

struct RefResult {
    std::string output;  // what the tool prints
    int exit_status = 1;
    RefStage stage = RefStage::started;
    double asl_db = -100.0;         // from speech_read
    double activity_factor = 0.0;   // meter field after its last call
    int64_t speech_frames = 0;      // S
    int64_t frame_count = 0;        // N, final from output_read
    std::vector<double> speech_levels, input_levels, output_levels;
    std::vector<int16_t> categories;
    RefBand high, mid, low;
    RefNoise noise;
    double tnlr_db = 0.0, nplr_db = 0.0, snri_db = 0.0, dsn_db = 0.0;
};

// Speech, input and output, in this order.
RefResult ref_measure(const RefFile files[3], const RefOptions& options);

// The level of one frame of 80 16-bit samples, as the tool computes it.
double ref_frame_level_db(const int16_t samples[80]);

// The meter's interpolation, exposed for a direct check on hand examples.
double ref_interpolate(double level_1, double level_2, double threshold_db_1,
                       double threshold_db_2, double margin_db, double tolerance_db);

}  // namespace nsm_ref
