// The literal reading of a test: one read, one conversion to floats, one
// first-to-last frame level and one literal meter call per frame, with the
// library's own placing of the files and measures. It is what the fast
// reader and meter are tested against, and the slow baseline the benchmarks
// time (bench/ns_measure_baseline); the tool's library does not hold it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "meter/level_meter.h"
#include "nsmeasure/nsmeasure.h"
#include "signal/signal.h"

namespace nsm {

// A frame's level with its squares summed first to last, for any floats.
[[nodiscard]] double frame_level_db_literal(const float* frame);

// The levels of `levels.size()` frames from `start_offset`, frame by frame;
// with a meter, each frame also goes through level_meter_process_literal
// and `asl_db` receives what it returns.
[[nodiscard]] SignalStatus read_frame_levels_literal(SignalSource* source, int64_t start_offset,
                                                     std::span<double> levels, LevelMeter* meter,
                                                     double* asl_db);

// What ns_measure prints for these files and settings, made of the literal
// reading: the report line or the failure line.
[[nodiscard]] std::string literal_measurement_output(const std::string& speech,
                                                     const std::string& input,
                                                     const std::string& output,
                                                     const MeasurementOptions& options,
                                                     const MemoryRecordings* memory = nullptr);

}  // namespace nsm
