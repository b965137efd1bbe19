// The one UTF-8 walker: every place that looks at UTF-8 bytes one code point
// at a time decodes through decode_utf8, so the rules on overlong forms,
// surrogates and values above U+10FFFF live here alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace splat {

enum class Utf8Fault {
    None,
    Truncated,        // the input ends inside a sequence
    BadLead,          // a byte that cannot begin a sequence (0x80-0xC1, 0xF5-0xFF)
    BadContinuation,  // a byte that should continue the sequence does not
    Overlong,         // a longer form of a value that has a shorter one
    Surrogate,        // U+D800 to U+DFFF
    TooLarge,         // above U+10FFFF
};

struct Utf8Step {
    char32_t code_point = 0;  // the value decoded, when fault is None
    // Bytes consumed: the whole sequence when valid; for a fault, the bytes
    // of the longest prefix that could still have begun a valid sequence
    // (at least 1), so that a caller skipping them resumes where a decoder
    // that replaces each bad part with U+FFFD would.
    std::size_t length = 0;
    Utf8Fault fault = Utf8Fault::None;
};

// Decodes the code point at the start of bytes, which must not be empty.
Utf8Step decode_utf8(std::string_view bytes) noexcept;

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace splat
