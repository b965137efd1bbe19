// The neighbour grid of the splat cleanup: COLMAP points binned into cubic
// cells whose edge is the neighbour radius, so that every point within the
// radius of a splat lies in one of the 27 cells around the splat's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace splat::cleanup {

struct CellKey {
    std::int32_t x = 0, y = 0, z = 0;
    bool operator==(const CellKey&) const = default;
};

struct GridPoint {
    double x, y, z;
};

// The cell of a position: per axis floor(v / radius) as a signed 32-bit
// integer, saturated at both ends, NaN giving 0.
CellKey grid_cell(double x, double y, double z, double radius) noexcept;

// Points grouped by cell. Each cell's points sit next to one another in one
// array, in file order, and a hash table finds a cell's range by its key.
// Built once, then only read (by many threads at once).
class NeighbourGrid {
public:
    // The points of one cell, in file order; empty when no point fell there.
    std::span<const GridPoint> cell(CellKey key) const noexcept {
        if (slots_.empty()) return {};
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.end == 0) return {};
            if (slot.key == key) return {points_.data() + slot.begin, slot.end - slot.begin};
        }
    }

    std::size_t point_count() const noexcept { return points_.size(); }
    std::size_t cell_count() const noexcept { return cells_; }

    // Builds the grid from points in file order and their cells.
    static NeighbourGrid build(const std::vector<GridPoint>& points,
                               const std::vector<CellKey>& keys);

private:
    // A table slot; a slot in use always has end > begin, so end == 0 marks
    // a free one.
    struct Slot {
        CellKey key;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };

    std::size_t hash(CellKey key) const noexcept {
        std::uint64_t a = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.x)) |
                           static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.y)) << 32) ^
                          seed_;
        std::uint64_t b = static_cast<std::uint32_t>(key.z);
        std::uint64_t h = (a ^ (a >> 31)) * 0x9E3779B97F4A7C15ull;
        h ^= (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    std::vector<GridPoint> points_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t cells_ = 0;
    // Each grid hashes with its own random key, so that no fixed set of
    // crafted cell keys makes every grid slow.
    std::uint64_t seed_ = 0;
};

// Reads a file in the layout of COLMAP's points3D.bin through an 8 KiB
// reader and bins its points by grid_cell with the given radius. Bytes after
// the last counted point are not read. Throws IoError ("failed to fill whole
// buffer" for a file that ends before its last counted point or track).
NeighbourGrid read_colmap_points(std::string_view path, double radius);

}  // namespace splat::cleanup
