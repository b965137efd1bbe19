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

// Points grouped by cell. The cells of one column (one x and y) lie next to
// one another sorted by z, and each cell's points lie next to one another in
// file order; a hash table finds a column by its x and y. A splat's 27 cells
// are then found with 9 look-ups, and the three cells of a column are
// usually adjacent in memory. Built once, then only read (by many threads at
// once).
class NeighbourGrid {
public:
    // The points of one cell, in file order; empty when no point fell there.
    std::span<const GridPoint> cell(CellKey key) const noexcept;

    // Counts the points within the 27 cells around centre whose squared
    // distance from (x, y, z) is at most limit, visiting the cells with x
    // outermost and z innermost (each neighbouring key wrapping in 32 bits)
    // and each cell's points in file order, and stops as soon as the count
    // reaches enough.
    std::uint64_t count_near(CellKey centre, double x, double y, double z, double limit,
                             std::uint64_t enough) const noexcept;

    std::size_t point_count() const noexcept { return points_.size(); }
    std::size_t cell_count() const noexcept { return cells_.size(); }

    // Builds the grid from points in file order, binned by grid_cell with
    // the given radius.
    static NeighbourGrid build(const std::vector<GridPoint>& points, double radius);

private:
    struct Cell {
        std::int32_t z;
        std::uint64_t begin, end;  // its points
    };
    // A column's slot in the table; a slot in use has end > begin (a column
    // holds at least one cell), so end == 0 marks a free one.
    struct Column {
        std::int32_t x = 0, y = 0;
        std::uint64_t begin = 0, end = 0;  // its cells
    };

    std::size_t slot_of(std::int32_t x, std::int32_t y) const noexcept {
        std::uint64_t h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) |
                           static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 32) ^
                          seed_;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return static_cast<std::size_t>(h) & mask_;
    }
    const Column* find_column(std::int32_t x, std::int32_t y) const noexcept;

    std::vector<GridPoint> points_;
    std::vector<Cell> cells_;
    std::vector<Column> columns_;
    std::size_t mask_ = 0;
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
