// The text report and the JSON object of one analysed test.
#pragma once

#include <string>

#include "report/analysis.h"
#include "report/text_format.h"

namespace nsm::analyze {

// Empty when the run stopped before the statistics: then only the error
// line says what happened.
std::string text_report(const Analysis& analysis);
std::string json_report(const Analysis& analysis);
// The measurement settings as the JSON member "settings" (the report's, and
// each JSON line's of a batch).
JsonObject settings_json(const MeasurementOptions& options);

}  // namespace nsm::analyze
