/*
 * Measures a speech, an input and an output recording in the plainest way, as something to compare
 * other readings with. The files are read in that order, one frame at a time: bytes become 16-bit
 * samples, then floats, then a level in dB, and the speech frames also go through the level meter.
 * The speech sets the frame count N and the categories, which the statistics later apply to the
 * input and output levels. The first step to fail ends the run with its failure line, so the order
 * of the steps decides which failure is returned.
 */
#include "literal/literal_reading.h"

#include <algorithm>
#include <cstring>

#include "literal/level_meter_literal.h"

namespace nsm {
namespace {

// Joins two bytes, low byte first, whatever the byte order of the machine. The bytes 00 80 give
// 0x8000, which the step through uint16_t turns into -32768.
void decode_pcm16(const unsigned char* bytes, int count, int16_t* samples) {
    for (int i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(
            static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
}

}  // namespace

double frame_level_db_literal(const float* frame) {
    double sum = 0.0;
    for (int i = 0; i < FRAME_SAMPLES; ++i) {
        const double x = static_cast<double>(frame[i]);
        // Floating-point addition depends on its order, so regrouping these additions could change
        // the last bits of the level.
        sum = sum + x * x;
    }
    return frame_level_of_square_sum(sum);
}

SignalStatus read_frame_levels_literal(SignalSource* source, int64_t start_offset,
                                       std::span<double> levels, LevelMeter* meter,
                                       double* asl_db) {
    signal_source_start(source, start_offset);
    // A negative start lies before the first byte of the file and is filled with zeros. With
    // 160-byte frames a start of -200 gives one frame of zeros, then a frame of 40 zero bytes and
    // 120 bytes read from the source.
    int64_t silence_bytes = std::max<int64_t>(0, -start_offset);
    unsigned char bytes[FRAME_BYTES];
    int16_t samples[FRAME_SAMPLES];
    float floats[FRAME_SAMPLES];
    for (double& level : levels) {
        const int64_t silence = std::min<int64_t>(silence_bytes, FRAME_BYTES);
        std::memset(bytes, 0, static_cast<std::size_t>(silence));
        silence_bytes -= silence;
        if (silence + signal_source_read(source, bytes + silence, FRAME_BYTES - silence) <
            FRAME_BYTES) {
            return SignalStatus::read_failed;
        }
        decode_pcm16(bytes, FRAME_SAMPLES, samples);
        pcm16_to_float(FRAME_SAMPLES, samples, floats);
        level = frame_level_db_literal(floats);
        // asl_db is overwritten on each frame, so the caller is left with the value of the last
        // one; with no frames it keeps what the caller put there.
        if (meter != nullptr) *asl_db = level_meter_process_literal(floats, FRAME_SAMPLES, meter);
    }
    return SignalStatus::ok;
}

std::string literal_measurement_output(const std::string& speech, const std::string& input,
                                       const std::string& output,
                                       const MeasurementOptions& given,
                                       const MemoryRecordings* memory) {
    const MeasurementOptions options = within_limits(given);
    const std::string* names[FILE_ROLES] = {&speech, &input, &output};
    const int32_t delays[FILE_ROLES] = {0, options.input_delay, options.output_delay};
    FrameLevels levels[FILE_ROLES];
    LevelMeter meter{};
    double asl_db = NO_SPEECH_DB;
    int64_t smallest_byte_length = 0;
    int64_t n = 0;
    CategoryArray categories;
    for (int r = 0; r < FILE_ROLES; ++r) {
        const auto k = static_cast<std::size_t>(r);
        SignalSource given_memory;
        if (memory != nullptr) given_memory = memory_signal_source(memory->data[k], memory->size[k]);
        SignalSource source;
        SignalFileFacts facts;
        SignalStatus status = locate_samples(*names[k], memory != nullptr ? &given_memory : nullptr,
                                             delays[k], &source, &facts);
        // N: set by the speech, lowered by any shorter file after it.
        if (status == SignalStatus::ok && (r == 0 || facts.byte_length < smallest_byte_length)) {
            smallest_byte_length = facts.byte_length;
            n = frame_count_of(facts.byte_length);
        }
        // Each array is sized by N as known at this point. A later, shorter file lowers N, so the
        // speech array may be longer than the final n.
        if (status == SignalStatus::ok) status = allocate_levels(n, &levels[k]);
        if (status == SignalStatus::ok) {
            if (r == 0) level_meter_init(&meter, SAMPLE_RATE);
            status = read_frame_levels_literal(&source, facts.start_offset, levels[k],
                                               r == 0 ? &meter : nullptr, &asl_db);
        }
        // Comes before the status test so that the failure return below also closes the source.
        close_signal_file(&source);
        if (status != SignalStatus::ok) {
            return failure_line(Failure{failure_kind_of(status), static_cast<FileRole>(r),
                                        *names[k], facts.error_number});
        }
        if (r == 0) {
            if (!classify_frames(levels[0], asl_db, options.pause_threshold_db, &categories)) {
                return failure_line(Failure{FailureKind::alloc_failed, std::nullopt, "", 0});
            }
        }
    }
    const FrameCategory* c = categories.data();
    const double* in = levels[1].data();
    const double* out = levels[2].data();
    const BandStats high = compute_band_stats(c, in, out, n, CAT_SPEECH_HIGH);
    const BandStats mid = compute_band_stats(c, in, out, n, CAT_SPEECH_MID);
    const BandStats low = compute_band_stats(c, in, out, n, CAT_SPEECH_LOW);
    NoiseStats noise{};
    if (!compute_noise_stats(c, in, out, n, options.comfort_noise_max_db, &noise)) {
        return failure_line(Failure{FailureKind::not_enough_noise_frames, std::nullopt, "", 0});
    }
    return format_report(compute_result_measures(high, mid, low, noise));
}

}  // namespace nsm
