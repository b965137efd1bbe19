/*
 * Implements the helpers shared by the PLY header readers. White space is found by decoding one
 * UTF-8 character at a time and testing its code point, so trim and word_at step over multi-byte
 * spaces as whole characters. HeaderLineReader::next reads one raw line, adds its byte count to
 * the running header size and keeps a trimmed view into its own line buffer. with_vertex_count
 * rewrites the count in a copied header by plain substring replacement.
 */
#include "ply/header_lines.hpp"

#include "common/error.hpp"
#include "common/number.hpp"
#include "common/utf8.hpp"

namespace splat::ply {

namespace {

// Length of the white-space character at byte i, or 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    // A faulty decode counts as no white space, so an invalid byte stops a run of spaces instead
    // of being skipped.
    Utf8Step step = decode_utf8(s.substr(i));
    return step.fault == Utf8Fault::None && is_unicode_space(step.code_point) ? step.length : 0;
}

// Length of the white-space character that ends at byte end, or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
    // Steps back over at most three continuation bytes (10xxxxxx) to the lead byte of the last
    // character: for U+3000, stored as E3 80 80, start moves back from the last 80 twice and stops
    // on E3, giving length 3.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
        --start;
    Utf8Step step = decode_utf8(s.substr(start, end - start));
    // The decoded character must reach exactly to end; otherwise the bytes before end are not one
    // whole character and nothing is trimmed.
    if (step.fault != Utf8Fault::None || step.length != end - start) return 0;
    return is_unicode_space(step.code_point) ? step.length : 0;
}

// Length of the character at byte i, white space or not.
std::size_t char_at(std::string_view s, std::size_t i) noexcept {
    return decode_utf8(s.substr(i)).length;
}

}  // namespace

// Besides the listed code points, the default branch accepts the range U+2000 through U+200A.
bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Leading spaces go first; an all-space text is already empty after the first loop, so the second
// loop never runs on it.
std::string_view trim(std::string_view s) noexcept {
    std::size_t n;
    while (!s.empty() && (n = space_at(s, 0)) != 0) s.remove_prefix(n);
    while (!s.empty() && (n = space_before(s, s.size())) != 0) s.remove_suffix(n);
    return s;
}

// Each pass skips a run of spaces and then one word; for "property float x" and index 2 it passes
// "property" and "float" and returns "x". Running out of text before the index is reached gives
// nullopt.
std::optional<std::string_view> word_at(std::string_view s, std::size_t index) noexcept {
    std::size_t i = 0;
    for (std::size_t word = 0;; ++word) {
        std::size_t n;
        while (i < s.size() && (n = space_at(s, i)) != 0) i += n;
        if (i == s.size()) return std::nullopt;
        std::size_t begin = i;
        while (i < s.size() && space_at(s, i) == 0) i += char_at(s, i);
        if (word == index) return s.substr(begin, i - begin);
    }
}

// Linear scan; the first exact match wins, so a name listed twice takes its first size.
std::uint32_t type_size(const HeaderRules& rules, std::string_view type_name) noexcept {
    for (const TypeSize& entry : rules.type_sizes)
        if (entry.name == type_name) return entry.size;
    return rules.unknown_type_size;
}

// "end_header" must be the whole trimmed line, while the prefixes only have to start it; the
// vertex prefix is tested before the property prefix.
LineKind classify(std::string_view t, const HeaderRules& rules) noexcept {
    if (t == "end_header") return LineKind::EndHeader;
    if (t.starts_with(rules.vertex_prefix)) return LineKind::ElementVertex;
    if (t.starts_with(rules.property_prefix)) return LineKind::Property;
    return LineKind::Other;
}

std::optional<PropertyWords> property_words(std::string_view t) noexcept {
    std::optional<std::string_view> type = word_at(t, 1);
    if (!type) return std::nullopt;
    std::optional<std::string_view> name = word_at(t, 2);
    if (!name) return std::nullopt;
    return PropertyWords{*type, *name};
}

std::uint64_t plain_vertex_count(std::string_view trimmed) {
    // A line with fewer than three words parses "0" and so gives a count of 0 instead of throwing.
    const UnsignedParse parsed = parse_unsigned(word_at(trimmed, 2).value_or("0"));
    if (parsed.error)
        throw Error(ErrorType::OSError, std::string(unsigned_parse_error_text(*parsed.error)));
    return parsed.value;
}

std::string with_vertex_count(std::string_view text, std::uint64_t old_count,
                              std::uint64_t new_count) {
    // Only the exact spacing "element vertex " followed by the count is matched; the same words
    // with other spacing are copied unchanged.
    const std::string from = "element vertex " + std::to_string(old_count);
    const std::string to = "element vertex " + std::to_string(new_count);
    std::string out;
    out.reserve(text.size() + to.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search resumes after the replaced text, so matches never overlap.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool HeaderLineReader::next() {
    // trimmed_ is cleared before reading because it views line_, whose storage read_line may
    // change.
    line_.clear();
    trimmed_ = {};
    std::size_t n = reader_.read_line(line_);
    // Zero bytes read means end of file; header_size_ is left as it was.
    if (n == 0) return false;
    header_size_ += n;
    trimmed_ = trim(line_);
    return true;
}

}  // namespace splat::ply
