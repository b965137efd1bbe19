/*
 * Turns a decimal string into a 64-bit unsigned value, reporting the first problem it meets as one
 * of three errors, and gives each error its message text.
 */
#include "common/number.hpp"

namespace splat {

std::string_view unsigned_parse_error_text(UnsignedParseError error) noexcept {
    switch (error) {
        case UnsignedParseError::Empty: return "cannot parse integer from empty string";
        case UnsignedParseError::InvalidDigit: return "invalid digit found in string";
        case UnsignedParseError::TooLarge: return "number too large to fit in target type";
    }
    // Reached only by a value outside the enumerators, which gets the invalid-digit text.
    return "invalid digit found in string";
}

UnsignedParse parse_unsigned(std::string_view text) noexcept {
    UnsignedParse out;
    if (text.empty()) {
        out.error = UnsignedParseError::Empty;
        return out;
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A lone "+" counts as an invalid digit, not as empty.
        if (text.empty()) {
            out.error = UnsignedParseError::InvalidDigit;
            return out;
        }
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            out.error = UnsignedParseError::InvalidDigit;
            return out;
        }
        // Both steps are checked: for "18446744073709551616" the multiply gives
        // 18446744073709551610, and adding 6 overflows, so the result is TooLarge.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            out.error = UnsignedParseError::TooLarge;
            return out;
        }
    }
    // Every error path returns with value still 0.
    out.value = value;
    return out;
}

}  // namespace splat
