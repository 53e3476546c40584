// A picture of one measurement, written directly as SVG: the frame levels
// of the three recordings over time, each frame's category as a coloured
// strip under the curves, the ASL and the class thresholds as labelled
// lines, axes, a legend, and the four figures in the title. Long tests are
// drawn as each pixel column's highest and lowest level, so the file stays
// small and the curves readable for any length.
#pragma once

#include <string>

#include "report/analysis.h"

namespace nsm::analyze {

inline constexpr int SVG_WIDTH = 1200;
inline constexpr int SVG_HEIGHT = 600;

// Empty when the run stopped before there were levels to draw.
std::string svg_picture(const Analysis& analysis);

}  // namespace nsm::analyze
