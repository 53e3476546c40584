// Numbers as ns_analyze reads them from the command line and manifests.
#pragma once

#include <cstdint>
#include <string>

namespace nsm::analyze {

// A whole-string decimal integer: optional sign and digits, nothing else;
// false also outside the signed 32-bit range.
[[nodiscard]] bool strict_int32(const std::string& text, int32_t* value);
// A whole-string decimal number of the form ns_measure reads (sign, digits
// with an optional point, optional exponent), with nothing before or after
// it, rounded correctly as ns_measure rounds it.
[[nodiscard]] bool strict_double(const std::string& text, double* value);

}  // namespace nsm::analyze
