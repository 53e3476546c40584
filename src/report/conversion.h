// What ns_analyze says about conversion: the errors of files that were not
// or could not be converted, the warnings of those that were, and the
// report's words for how each file was read.
#pragma once

#include <string>
#include <vector>

#include "report/analysis.h"
#include "report/text_format.h"
#include "convert/convert.h"

namespace nsm::analyze {

// The error of a conversion problem, in plain words; empty for none.
[[nodiscard]] std::string conversion_error(const ConvertedOutcome& outcome,
                                           const ConversionOptions& options,
                                           const Wording& wording = {});
// Clipping and padding of the converted files.
void add_conversion_warnings(const ConvertedOutcome& outcome, std::vector<std::string>* warnings,
                             const Wording& wording = {});
// "converted from 48000 Hz, 2 channels, 24-bit PCM (WAV): channel 2, resampled"
[[nodiscard]] std::string conversion_words(const FileConversion& file);

// " (converted from 48000 Hz, channel 2)", or nothing for a file read as it is.
[[nodiscard]] std::string conversion_note(const FileConversion& file);
// The report's section on how each file was read; empty without --convert.
[[nodiscard]] std::string conversion_section(const Analysis& analysis);
// {"speech": {"format": ..., "sample_rate": ..., "converted": ...}, ...}
[[nodiscard]] JsonObject conversion_json(const Analysis& analysis);
// ",speech_format,speech_sample_rate,..." and a row's fields in that order.
[[nodiscard]] std::string conversion_csv_header();
[[nodiscard]] std::string conversion_csv_fields(const Analysis& analysis);

}  // namespace nsm::analyze
