// The built-in baselines: known noise suppressors from Debian's libraries,
// run in this process on a test's input, so that every comparison can
// include them.
#pragma once

#include <string>

#include "apps/ns_analyze/suppress/suppress.h"

namespace nsm::suppress {

// Reads the input at its rate, suppresses it in 10 ms frames and writes the
// output (16-bit mono WAV at the same rate, as long as the input) to
// `output`. Returns the problem, empty when the output was written.
std::string run_builtin(Builtin builtin, int level, const std::string& input, int rate,
                        const std::string& output);

}  // namespace nsm::suppress
