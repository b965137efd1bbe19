/*
 * Decodes, validates and encodes UTF-8. decode_utf8 reads one sequence and reports either its code
 * point or the fault, together with the number of bytes to skip. is_valid_utf8 walks a whole text
 * through it, and append_utf8 performs the reverse encoding.
 */
#include "common/utf8.hpp"

namespace splat {

namespace {

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // Reading p[0] relies on the caller passing a non-empty view.
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1, Utf8Fault::None};

    std::size_t need;
    char32_t value;
    if (lead >= 0xC0 && lead <= 0xDF) {
        need = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        value = lead & 0x07;
    } else if (lead >= 0xF5 && lead <= 0xF7) {
        // Would encode a value above U+10FFFF.
        return {0, 1, Utf8Fault::TooLarge};
    } else {
        return {0, 1, Utf8Fault::BadLead};
    }
    // 0xC0 and 0xC1 fall in the two-byte range but could only encode values below 0x80, so they
    // are rejected with a length of 1.
    if (lead == 0xC0 || lead == 0xC1) return {0, 1, Utf8Fault::Overlong};

    // The second byte also rules out overlong forms, surrogates and values
    // above U+10FFFF before the rest is looked at.
    if (size < 2) return {0, 1, Utf8Fault::Truncated};
    const unsigned char second = p[1];
    if (!is_continuation(second)) return {0, 1, Utf8Fault::BadContinuation};
    // E0 80 80 would encode U+0000 in three bytes; a second byte of 0xA0 or more is needed to
    // reach U+0800, which is E0 A0 80.
    if (lead == 0xE0 && second < 0xA0) return {0, 1, Utf8Fault::Overlong};
    if (lead == 0xED && second >= 0xA0) return {0, 1, Utf8Fault::Surrogate};
    if (lead == 0xF0 && second < 0x90) return {0, 1, Utf8Fault::Overlong};
    if (lead == 0xF4 && second >= 0x90) return {0, 1, Utf8Fault::TooLarge};
    value = (value << 6) | (second & 0x3F);

    for (std::size_t i = 2; i < need; ++i) {
        // A fault at position i consumes the i bytes already accepted, so E2 82 followed by the
        // end of input gives length 2.
        if (i >= size) return {0, i, Utf8Fault::Truncated};
        if (!is_continuation(p[i])) return {0, i, Utf8Fault::BadContinuation};
        value = (value << 6) | (p[i] & 0x3F);
    }
    return {value, need, Utf8Fault::None};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        // Runs of ASCII are the common case in headers and names.
        if (static_cast<unsigned char>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        Utf8Step step = decode_utf8(bytes);
        if (step.fault != Utf8Fault::None) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

// Each branch splits c into 6-bit groups below a lead byte that marks the length, so U+20AC gives
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace splat
