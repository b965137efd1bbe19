// Putting splats in an order that keeps the neighbour grid in the caches:
// a key per cell along a Z-order curve, and a parallel radix sort of 64-bit
// values by a range of their bits. The order only decides which splat is
// judged when; each splat's result is its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cleanup/grid.hpp"
#include "common/parallel.hpp"

namespace splat::cleanup {

// Keys along a Z-order (Morton) curve over the cells of a box. Each axis of
// the box gets up to 10 bits: a box wider than 1024 cells on an axis is
// divided into blocks of cells along it, and cells outside the box take the
// key of the nearest cell inside. Nearby cells get nearby keys.
class CellOrder {
public:
    CellOrder(CellKey low, CellKey high) noexcept;

    std::uint32_t key(CellKey cell) const noexcept;
    // Every key is below 2 to the power bits().
    unsigned bits() const noexcept { return bits_; }

private:
    CellKey low_, high_;
    unsigned shift_x_, shift_y_, shift_z_;
    unsigned bits_;
};

// Sorts a by key(value), an unsigned integer below 2 to the power bits,
// stably, on the worker pool, with b (at least as long as a) as working
// storage. Returns the span that holds the sorted values: a or the first
// a.size() values of b.
template <typename T, typename Key>
std::span<T> radix_sort(std::span<T> a, std::span<T> b, unsigned bits, Key key) {
    const std::size_t n = a.size();
    if (n <= 1 || bits == 0) return a;
    // Digits of up to 11 bits: each pass scatters into at most 2048 runs.
    constexpr unsigned max_digit = 11;
    const unsigned passes = (bits + max_digit - 1) / max_digit;
    const unsigned digit = (bits + passes - 1) / passes;
    const std::size_t radix = std::size_t{1} << digit;
    // Fixed chunks of the index range, each counted and then placed by one
    // worker, so that the values of a digit keep their order.
    const std::size_t chunks = std::clamp<std::size_t>(n / 16384, 1, 64);
    auto chunk_begin = [&](std::size_t c) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * c / chunks);
    };
    // Digit by digit, chunk by chunk: how many values (then: where the
    // next value) of a digit in a chunk.
    std::vector<std::size_t> places(radix * chunks);
    T* from = a.data();
    T* to = b.data();
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned at = p * digit;
        const std::uint64_t mask = (std::uint64_t{1} << std::min(digit, bits - at)) - 1;
        auto digit_of = [&](const T& v) {
            return static_cast<std::size_t>((static_cast<std::uint64_t>(key(v)) >> at) & mask);
        };
        parallel::for_each(
            chunks,
            [&](std::size_t c) {
                std::vector<std::size_t> count(radix);
                for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i)
                    ++count[digit_of(from[i])];
                for (std::size_t d = 0; d < radix; ++d) places[d * chunks + c] = count[d];
            },
            parallel::Grain{1});
        // A pass in which every value has the same digit moves nothing.
        bool moves = true;
        std::size_t offset = 0;
        for (std::size_t d = 0; d < radix; ++d) {
            const std::size_t digit_begin = offset;
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t count = places[d * chunks + c];
                places[d * chunks + c] = offset;
                offset += count;
            }
            if (offset - digit_begin == n) moves = false;
        }
        if (!moves) continue;
        parallel::for_each(
            chunks,
            [&](std::size_t c) {
                std::vector<std::size_t> next(radix);
                for (std::size_t d = 0; d < radix; ++d) next[d] = places[d * chunks + c];
                for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i)
                    to[next[digit_of(from[i])]++] = from[i];
            },
            parallel::Grain{1});
        std::swap(from, to);
    }
    return {from, n};
}

}  // namespace splat::cleanup
