/*
 * Turns a duration into text in the largest unit whose whole part is at least one. The nanoseconds
 * are split into that unit's whole count and a fraction, and the fraction's digits are printed
 * without trailing zeros.
 */
#include <string>

#include "common/fault.hpp"
#include "console/console.hpp"

namespace splat::console {
namespace {

// The digits of `fraction` out of `scale` (a power of ten), without trailing zeros.
std::string fraction_digits(std::uint32_t fraction, std::uint32_t scale) {
    std::string digits;
    // One digit per power of ten below scale keeps leading zeros, so 5,000,000 out of
    // 1,000,000,000 gives 005000000, trimmed to 005, and 1 s 5 ms prints 1.005s.
    for (std::uint32_t unit = scale / 10; unit > 0; unit /= 10) {
        digits.push_back(static_cast<char>('0' + fraction / unit % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

std::string format_elapsed(std::uint64_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds >= 1'000'000'000) {  // carry whole seconds held in the nanoseconds
        seconds = checked_add(seconds, nanoseconds / 1'000'000'000);
        nanoseconds %= 1'000'000'000;
    }
    std::uint64_t whole;
    std::uint32_t fraction = 0;
    std::uint32_t scale = 1;
    const char* unit;
    if (seconds > 0) {
        whole = seconds;
        fraction = nanoseconds;
        scale = 1'000'000'000;
        unit = "s";
    } else if (nanoseconds >= 1'000'000) {
        // Below one second the milliseconds decide, so 1,500,000 ns gives whole 1 and fraction
        // 500,000 of 1,000,000, printed as 1.5ms.
        whole = nanoseconds / 1'000'000;
        fraction = nanoseconds % 1'000'000;
        scale = 1'000'000;
        unit = "ms";
    } else if (nanoseconds >= 1'000) {
        whole = nanoseconds / 1'000;
        fraction = nanoseconds % 1'000;
        scale = 1'000;
        unit = "\u00b5s";
    } else {
        // Nanoseconds have no fraction, so scale stays 1 and fraction stays 0.
        whole = nanoseconds;
        unit = "ns";
    }
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        text.push_back('.');
        text += fraction_digits(fraction, scale);
    }
    text += unit;
    return text;
}

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // A negative duration is shown as 0ns.
    if (ns < 0) ns = 0;
    auto total = static_cast<std::uint64_t>(ns);
    return format_elapsed(total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000));
}

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
    auto now = std::chrono::steady_clock::now();
    return format_elapsed(now > start ? now - start : std::chrono::steady_clock::duration::zero());
}

}  // namespace splat::console
