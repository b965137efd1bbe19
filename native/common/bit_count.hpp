// Counting the bits set in a 64-bit word.
#pragma once

#include <cstdint>

namespace splat {

// The number of bits set, without relying on a processor instruction that the
// build does not assume (std::popcount would call a library routine instead).
inline unsigned bit_count(std::uint64_t v) noexcept {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((v * 0x0101010101010101ull) >> 56);
}

}  // namespace splat
