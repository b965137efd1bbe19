// Unsigned decimal parsing, as the PLY readers use it for vertex counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace splat {

enum class UnsignedParseError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view unsigned_parse_error_text(UnsignedParseError error) noexcept;

struct UnsignedParse {
    std::uint64_t value = 0;
    std::optional<UnsignedParseError> error;
};

// An optional single "+" and one or more ASCII digits whose value fits in 64
// bits. Characters are taken in order and the first problem met is the error.
UnsignedParse parse_unsigned(std::string_view text) noexcept;

}  // namespace splat
