// The level meter's block update written sample by sample, threshold by
// threshold, exactly as the rule reads. It is the reference that the fast
// level_meter_feed is tested against, and the meter of the slow baseline
// that the benchmarks compare with; the tool's library does not hold it.
#pragma once

#include <cstdint>

#include "meter/level_meter.h"

namespace nsm {

// The block update of level_meter_process, one threshold test per
// threshold and sample.
void level_meter_feed_literal(const float* block_samples, int64_t block_length,
                              LevelMeter* meter);

// level_meter_feed_literal followed by the level decision.
double level_meter_process_literal(const float* block_samples, int32_t block_length,
                                   LevelMeter* meter);

}  // namespace nsm
