#include "report/numbers.h"

#include <charconv>
#include <cstdlib>

namespace nsm::analyze {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips the digits at `i`; returns how many there were.
std::size_t skip_digits(const std::string& text, std::size_t* i) {
    const std::size_t start = *i;
    while (*i < text.size() && is_digit(text[*i])) ++*i;
    return *i - start;
}

}  // namespace

bool strict_int32(const std::string& text, int32_t* value) {
    std::size_t i = 0;
    const bool signed_text = !text.empty() && (text[0] == '+' || text[0] == '-');
    if (signed_text) ++i;
    if (skip_digits(text, &i) == 0 || i != text.size()) return false;
    // from_chars takes no '+' and refuses values outside the range, where
    // ns_measure would saturate: here that is an error, not a delay nobody
    // asked for.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    int32_t v = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *value = v;
    return true;
}

bool strict_double(const std::string& text, double* value) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = skip_digits(text, &i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits += skip_digits(text, &i);
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (skip_digits(text, &i) == 0) return false;
    }
    if (i != text.size()) return false;
    // A plain decimal number now, which strtod converts with correct
    // rounding, as ns_measure does; it never sees words or hexadecimal forms.
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

}  // namespace nsm::analyze
