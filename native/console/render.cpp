// Text forms of the bar elements, template rendering and the redraw sequence.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/utf8.hpp"
#include "console/detail.hpp"

namespace splat::console::detail {
namespace {

using u128 = unsigned __int128;

// Full cells fill the completed part; the empty cell also serves as the head cell that follows
// them.
constexpr std::string_view full_cell = "\u2588";   // █
constexpr std::string_view empty_cell = "\u2591";  // ░

// A double converted to an unsigned 64-bit integer, saturating at both ends
// (NaN gives 0).
std::uint64_t saturating_u64(double x) {
    if (!(x >= 0.0)) return 0;
    // 18446744073709551616.0 is 2^64, the first double the cast could not hold.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::string fixed(double value, int precision) {
    // Fixed notation of the largest doubles needs over 300 integer digits plus the decimals, which
    // 400 chars hold.
    char buffer[400];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

std::string_view colour_code(Colour colour) {
    switch (colour) {
        case Colour::Black: return "\x1b[30m";
        case Colour::Red: return "\x1b[31m";
        case Colour::Green: return "\x1b[32m";
        case Colour::Yellow: return "\x1b[33m";
        case Colour::Blue: return "\x1b[34m";
        case Colour::Magenta: return "\x1b[35m";
        case Colour::Cyan: return "\x1b[36m";
        case Colour::White: return "\x1b[37m";
        case Colour::None: break;
    }
    return {};
}

Colour colour_named(std::string_view name) {
    if (name == "black") return Colour::Black;
    if (name == "red") return Colour::Red;
    if (name == "green") return Colour::Green;
    if (name == "yellow") return Colour::Yellow;
    if (name == "blue") return Colour::Blue;
    if (name == "magenta") return Colour::Magenta;
    if (name == "cyan") return Colour::Cyan;
    if (name == "white") return Colour::White;
    return Colour::None;
}

void append_styled(std::string& out, std::string_view text, Colour colour, bool colours) {
    if (text.empty()) return;
    // Each styled run is closed with a reset, so a colour never carries into the text that
    // follows.
    std::string_view code = colours ? colour_code(colour) : std::string_view();
    if (code.empty()) {
        out += text;
        return;
    }
    out += code;
    out += text;
    out += "\x1b[0m";
}

void repeat(std::string& out, std::string_view text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out += text;
}

// "{bar:W.fg/bg}": the part after the colon. False when it does not parse.
bool parse_bar_spec(std::string_view spec, std::size_t& width, Colour& filled, Colour& rest) {
    std::size_t i = 0;
    // The width is optional: ".cyan/blue" keeps the caller's default width, and a width above
    // 100000 makes the parse fail.
    if (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
        width = 0;
        while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
            width = width * 10 + static_cast<std::size_t>(spec[i] - '0');
            if (width > 100000) return false;
            ++i;
        }
    }
    if (i == spec.size()) return true;
    if (spec[i] != '.') return false;
    std::string_view styles = spec.substr(i + 1);
    std::size_t slash = styles.find('/');
    // Unknown colour names give None rather than failing; without a slash, only the filled colour
    // is set.
    filled = colour_named(styles.substr(0, slash));
    if (slash != std::string_view::npos) rest = colour_named(styles.substr(slash + 1));
    return true;
}

// Renders one element into out; false for an element this renderer does not know.
bool render_element(std::string_view element, const BarView& bar, bool colours, std::string& out) {
    std::size_t colon = element.find(':');
    std::string_view key = element.substr(0, colon);
    if (key == "bar") {
        // Without a spec, a bar is 20 cells with no colours.
        std::size_t width = 20;
        Colour filled = Colour::None;
        Colour rest = Colour::None;
        if (colon != std::string_view::npos &&
            !parse_bar_spec(element.substr(colon + 1), width, filled, rest))
            return false;
        out += render_bar_cells(bar.position, bar.length, width, filled, rest, colours);
        return true;
    }
    // Only bar takes a spec; "msg:x" or any other key with a colon is not rendered, so the caller
    // copies it literally.
    if (colon != std::string_view::npos) return false;
    if (key == "msg") {
        out += bar.message;
    } else if (key == "pos") {
        out += std::to_string(bar.position);
    } else if (key == "len") {
        out += std::to_string(bar.length);
    } else if (key == "per_sec") {
        out += format_rate(bar.rate);
    } else if (key == "bytes") {
        out += format_binary_size(bar.position);
    } else if (key == "total_bytes") {
        out += format_binary_size(bar.length);
    } else if (key == "eta") {
        Duration left = time_left(bar.length, bar.position, bar.rate, bar.finished);
        out += format_time_left(left.seconds, left.nanoseconds);
    } else {
        return false;
    }
    return true;
}

// Columns taken by one code point.
std::size_t code_point_width(char32_t c) {
    // C0 and C1 control characters take no column.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
    if (c == 0x00ad) return 1;
    // Combining marks and zero-width characters.
    if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x0483 && c <= 0x0489) ||
        (c >= 0x0591 && c <= 0x05bd) || (c >= 0x0610 && c <= 0x061a) ||
        (c >= 0x064b && c <= 0x065f) || (c >= 0x1ab0 && c <= 0x1aff) ||
        (c >= 0x1dc0 && c <= 0x1dff) || (c >= 0x200b && c <= 0x200f) ||
        (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) ||
        (c >= 0xfe20 && c <= 0xfe2f) || c == 0xfeff)
        return 0;
    // East Asian wide and full-width characters, wide emoji.
    if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) ||
        (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf) ||
        (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
        (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
        (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
        (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd))
        return 2;
    return 1;
}

}  // namespace

std::string format_rate(double steps_per_second) {
    if (std::isnan(steps_per_second)) return "NaN/s";
    if (std::isinf(steps_per_second)) return steps_per_second > 0 ? "inf/s" : "-inf/s";
    // The number is printed with four fixed decimals, so 1234.5 becomes "1234.5000", which is
    // split at the dot into 1234 and 5000.
    std::string number = fixed(steps_per_second, 4);
    std::size_t dot = number.find('.');
    std::string_view int_part = std::string_view(number).substr(0, dot);
    std::string_view frac_part =
        dot == std::string::npos ? std::string_view() : std::string_view(number).substr(dot + 1);
    std::string sign;
    if (!int_part.empty() && int_part.front() == '-') {
        sign = "-";
        int_part.remove_prefix(1);
    }
    std::string text = sign;
    for (std::size_t i = 0; i < int_part.size(); ++i) {
        text.push_back(int_part[i]);
        std::size_t after = int_part.size() - i - 1;
        // A comma goes after a digit when a positive multiple of three digits is still to come, so
        // 1234567 gives 1,234,567.
        if (after > 0 && after % 3 == 0) text.push_back(',');
    }
    while (!frac_part.empty() && frac_part.back() == '0') frac_part.remove_suffix(1);
    if (!frac_part.empty()) {
        text.push_back('.');
        text += frac_part;
    }
    text += "/s";
    return text;
}

std::string format_binary_size(std::uint64_t bytes) {
    // Below 1024 the count is exact, with no decimals.
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* prefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
    double amount = static_cast<double>(bytes);
    int prefix = 0;
    // Dividing by 1024 while the amount is at least 1024 picks the prefix: 1,572,864 bytes takes
    // two divisions to reach 1.5 and prints 1.50 MiB. A count of at least 1024 makes prefix at
    // least 1, so prefixes[prefix - 1] stays in range.
    while (amount >= 1024.0 && prefix < 8) {
        amount /= 1024.0;
        ++prefix;
    }
    return fixed(amount, 2) + " " + prefixes[prefix - 1] + "B";
}

std::string format_time_left(std::uint64_t seconds, std::uint32_t nanoseconds) {
    struct Unit {
        std::uint64_t seconds;
        char letter;
    };
    static constexpr Unit units[] = {
        {365 * 86400, 'y'}, {7 * 86400, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'},
    };
    constexpr std::size_t count = sizeof units / sizeof units[0];
    constexpr u128 ns = 1'000'000'000;
    // Times are compared in nanoseconds as 128-bit integers, so any 64-bit count of seconds fits
    // without overflow.
    const u128 left = static_cast<u128>(seconds) * ns + nanoseconds;
    std::size_t chosen = count - 1;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        u128 unit = units[i].seconds * ns;
        u128 next = units[i + 1].seconds * ns;
        // Unit i is chosen when left is at least 1.5 of it minus half the next smaller unit. For
        // minutes the test is left + 0.5 s >= 90 s, so 89.5 s gives minutes while 89 s stays in
        // seconds.
        if (left + next / 2 >= unit + unit / 2) {
            chosen = i;
            break;
        }
    }
    double left_seconds = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    std::uint64_t number =
        saturating_u64(std::round(left_seconds / static_cast<double>(units[chosen].seconds)));
    // Any unit above seconds shows at least 2, because the rounded count can be 1: 89.5 s divided
    // by 60 rounds to 1 and is shown as 2m.
    if (chosen + 1 < count && number < 2) number = 2;
    return std::to_string(number) + units[chosen].letter;
}

Duration time_left(std::uint64_t length, std::uint64_t position, double rate, bool finished) {
    // A zero rate gives zero instead of dividing by it; a negative or NaN rate makes left
    // non-positive or NaN, which also gives zero through the check below.
    if (finished || rate == 0.0) return {};
    std::uint64_t remaining = length > position ? length - position : 0;
    double left = static_cast<double>(remaining) / rate;
    if (!(left > 0.0)) return {};
    double whole = std::trunc(left);
    Duration d;
    // Whole seconds and the fraction in nanoseconds are split by truncation, and the fraction is
    // capped below one second in case the product rounds up to 1e9.
    d.seconds = saturating_u64(whole);
    d.nanoseconds = static_cast<std::uint32_t>(
        std::min(saturating_u64((left - whole) * 1e9), std::uint64_t{999'999'999}));
    return d;
}

std::string render_bar_cells(std::uint64_t position, std::uint64_t length, std::size_t width,
                             Colour filled, Colour rest, bool colours) {
    std::size_t full;
    // An empty length, or a position at or past the end, fills every cell.
    if (length == 0 || position >= length)
        full = width;
    else
        full = static_cast<std::size_t>(static_cast<u128>(position) * width / length);
    // A head cell follows the full ones once any progress is made, drawn with the empty glyph in
    // the filled colour; with 15 of 40 full, 1 head and 24 rest cells follow.
    const bool head = position > 0 && full < width;
    std::string filled_cells;
    repeat(filled_cells, full_cell, full);
    if (head) filled_cells += empty_cell;
    std::string rest_cells;
    repeat(rest_cells, empty_cell, width - full - (head ? 1 : 0));
    std::string out;
    append_styled(out, filled_cells, filled, colours);
    append_styled(out, rest_cells, rest, colours);
    return out;
}

std::string render(std::string_view tmpl, const BarView& bar, bool colours) {
    std::string out;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t open = tmpl.find('{', i);
        if (open == std::string_view::npos) {
            out += tmpl.substr(i);
            break;
        }
        // Text between elements is copied as is; a '{' with no later '}' is copied together with
        // the rest of the template.
        out += tmpl.substr(i, open - i);
        std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) {
            out += tmpl.substr(open);
            break;
        }
        // The element runs to the first '}', so braces do not nest; an element that is not
        // rendered is copied back with its braces, so "{foo}" stays "{foo}".
        std::string_view element = tmpl.substr(open + 1, close - open - 1);
        if (!render_element(element, bar, colours, out)) out += tmpl.substr(open, close - open + 1);
        i = close + 1;
    }
    return out;
}

std::size_t display_width(std::string_view line) {
    std::size_t width = 0;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        auto byte = static_cast<unsigned char>(line[i]);
        if (byte == 0x1b) {  // escape sequence: CSI up to its final byte, else two bytes
            ++i;
            // The CSI loop skips parameter bytes until a final byte from 0x40 to 0x7E, so
            // "\x1b[36m" counts zero columns.
            if (i < n && line[i] == '[') {
                ++i;
                while (i < n && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
                if (i < n) ++i;
            } else if (i < n) {
                ++i;
            }
            continue;
        }
        const Utf8Step step = decode_utf8(line.substr(i));
        // A bad part counts one column, as the U+FFFD a terminal shows for it.
        width += step.fault == Utf8Fault::None ? code_point_width(step.code_point) : 1;
        // Every step advances by at least one byte, so the walk always ends.
        i += step.length;
    }
    return width;
}

Redraw redraw(std::string_view line, std::size_t last_lines, std::size_t terminal_width) {
    // A width of 0 is treated as 1 so that the divisions below are defined.
    const std::size_t width = terminal_width == 0 ? 1 : terminal_width;
    Redraw result;
    std::string& out = result.bytes;
    // Clear the lines drawn last time, from the top one down, and go back up.
    const std::size_t n = last_lines;
    // The cursor starts on the last of the n lines drawn before: it goes up n-1 lines, clears each
    // line on the way down, then goes up again to the top; with last_lines 0 nothing is cleared.
    if (n > 1) out += "\x1b[" + std::to_string(n - 1) + "A";
    for (std::size_t i = 0; i < n; ++i) {
        out += "\r\x1b[2K";
        if (i + 1 != n) out += "\x1b[1B";
    }
    if (n > 1) out += "\x1b[" + std::to_string(n - 1) + "A";
    const std::size_t line_width = display_width(line);
    // The screen lines are the display width rounded up to whole terminal lines, at least one, so
    // 100 columns at width 80 take 2 lines.
    result.lines = line_width == 0 ? 1 : (line_width - 1) / width + 1;
    out += line;
    // Blanks up to the end of the last screen line, so that later output
    // starts on a new line.
    out.append(result.lines * width - line_width, ' ');
    return result;
}

}  // namespace splat::console::detail
