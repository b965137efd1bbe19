/*
 * Produces the text forms of numbers and strings: the JSON writer's number and string literals,
 * and the quoted string form used in the reader's messages. append_number turns a finite double
 * into its shortest round-trip digits and lays them out by where the decimal point falls.
 * append_json_string escapes only what JSON requires and copies the rest in runs.
 * append_message_string walks UTF-8 text one code point at a time and escapes the characters that
 * fall in the included range table, found by binary search.
 */
#include "json/text.hpp"

#include "common/fault.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace splat::json {

namespace {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

constexpr CodeRange message_escape_ranges[] = {
#include "json/message_escapes.inc"
};

bool escaped_in_messages(std::uint32_t cp) {
    // upper_bound finds the first range that starts above cp; only the range before it can hold
    // cp, so cp is escaped when it is at most that range's last.
    auto it = std::upper_bound(std::begin(message_escape_ranges), std::end(message_escape_ranges),
                               cp, [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(message_escape_ranges) && cp <= std::prev(it)->last;
}

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

void append_number(std::string& out, double value) {
    SPLAT_ASSERT(std::isfinite(value), "append_number takes finite values only");
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0) {
        out += "0.0";
        return;
    }
    // The shortest round-trip digits, as d.ddde±x.
    char buf[64];
    // With no precision, to_chars gives the shortest digits that read back as the same double;
    // 12.5 becomes "1.25e+01".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    SPLAT_ASSERT(res.ec == std::errc(), "to_chars failed on a finite double");
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e_pos = sci.find('e');
    SPLAT_ASSERT(e_pos != std::string_view::npos, "scientific form without exponent");
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // value = 0.digits × 10^point
    const int length = static_cast<int>(digits.size());
    // For 12.5: digits "125", exp10 1, point 2, length 3, so the second branch writes "12.5". For
    // 50: digits "5", point 2, so the first branch writes "5", one zero and ".0".
    const int point = exp10 + 1;
    if (length <= point && point <= 16) {
        // A whole number: its digits, the zeros up to the point, ".0".
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes at 0x80 and above pass through unchanged, so multi-byte UTF-8 is copied byte for
        // byte; each run between escapes is appended in one call.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xF];
        }
    }
    out.append(text, start);
    out += '"';
}

void append_message_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        // ASCII bytes skip the decoder; any other byte must start a sequence that decodes without
        // a fault, or the assertion fires.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else {
            const Utf8Step step = decode_utf8(text.substr(i));
            SPLAT_ASSERT(step.fault == Utf8Fault::None, "message text is not UTF-8");
            cp = step.code_point;
            len = step.length;
        }
        switch (cp) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && escaped_in_messages(cp))) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += '}';
                } else {
                    out.append(text, i, len);
                }
        }
        i += len;
    }
    out += '"';
}

}  // namespace splat::json
