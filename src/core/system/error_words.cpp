/*
 * Looks errno values up in the standard generic category, then lowercases on request.
 */
#include "system/error_words.h"

#include <cctype>
#include <system_error>

namespace nsm {

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string plain_reason(int error) {
    std::string reason = system_reason(error);
    // Passing tolower a negative char is undefined, hence the unsigned cast.
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reason;
}

}  // namespace nsm
