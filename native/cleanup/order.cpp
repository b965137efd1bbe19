/*
 * Computes Z-order keys for cells of a box: the constructor clamps an inverted box and, per axis,
 * shifts wide spans down to 10 bits, while key clamps a cell into the box, shifts its offset and
 * interleaves the axes with x's bits highest.
 */
#include "cleanup/order.hpp"

#include <algorithm>
#include <bit>

namespace splat::cleanup {

namespace {

constexpr unsigned axis_bits = 10;

// The number of bits of the widest cell distance of an axis.
unsigned width(std::int32_t low, std::int32_t high) noexcept {
    // The difference is taken in 64 bits, so a span over the whole int32 range does not overflow.
    const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low);
    return static_cast<unsigned>(std::bit_width(span));
}

// The 10 low bits of v spread to every third bit.
std::uint32_t spread(std::uint32_t v) noexcept {
    // Each masked step halves the groups of bits and moves them apart, ending with two zero bits
    // between neighbouring bits.
    v &= 0x3FF;
    v = (v | v << 16) & 0x030000FF;
    v = (v | v << 8) & 0x0300F00F;
    v = (v | v << 4) & 0x030C30C3;
    v = (v | v << 2) & 0x09249249;
    return v;
}

std::uint32_t along(std::int32_t v, std::int32_t low, std::int32_t high, unsigned shift) noexcept {
    const std::int32_t inside = std::clamp(v, low, high);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(inside) - low) >> shift;
}

}  // namespace

CellOrder::CellOrder(CellKey low, CellKey high) noexcept : low_(low), high_(high) {
    if (high_.x < low_.x) high_.x = low_.x;
    if (high_.y < low_.y) high_.y = low_.y;
    if (high_.z < low_.z) high_.z = low_.z;
    const unsigned wx = width(low_.x, high_.x), wy = width(low_.y, high_.y),
                   wz = width(low_.z, high_.z);
    // A span of 3000 cells has width 12, so the shift is 2 and four cells share one key step.
    shift_x_ = wx > axis_bits ? wx - axis_bits : 0;
    shift_y_ = wy > axis_bits ? wy - axis_bits : 0;
    shift_z_ = wz > axis_bits ? wz - axis_bits : 0;
    // Spans of 3000, 100 and 5 give widths 12, 7 and 3, so keys stay below 2 to the power 30.
    bits_ = 3 * std::min(axis_bits, std::max({wx, wy, wz}));
}

std::uint32_t CellOrder::key(CellKey cell) const noexcept {
    return spread(along(cell.x, low_.x, high_.x, shift_x_)) << 2 |
           spread(along(cell.y, low_.y, high_.y, shift_y_)) << 1 |
           spread(along(cell.z, low_.z, high_.z, shift_z_));
}

}  // namespace splat::cleanup
