// The neighbour grid of the splat cleanup: COLMAP points binned into cubic
// cells whose edge is the neighbour radius, so that every point within the
// radius of a splat lies in one of the 27 cells around the splat's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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

// floor(v / radius) as a signed 32-bit integer, saturated at both ends, NaN
// giving 0. Within the 32-bit range the quotient's floor is its truncation,
// less one where truncating went up; this keeps the per-point work free of
// library calls.
inline std::int32_t cell_index(double v, double radius) noexcept {
    const double q = v / radius;
    if (q >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (q >= -2147483648.0) {
        const auto t = static_cast<std::int64_t>(q);
        return static_cast<std::int32_t>(t - (static_cast<double>(t) > q ? 1 : 0));
    }
    return q != q ? 0 : std::numeric_limits<std::int32_t>::min();  // NaN, or below the range
}

// The cell of a position: cell_index per axis.
inline CellKey grid_cell(double x, double y, double z, double radius) noexcept {
    return {cell_index(x, radius), cell_index(y, radius), cell_index(z, radius)};
}

// Points grouped by cell. The cells of one column (one x and y) lie next to
// one another sorted by z, and each cell's points lie next to one another in
// file order; a hash table finds a column by its x and y. A splat's 27 cells
// are then found with 9 look-ups, and the three cells of a column are
// adjacent in memory, found by their z without a search wherever the
// column's cells lie close together. Built once, then only read (by many threads at
// once).
//
// The columns are spread over buckets by their hash, and each bucket holds
// its own cells, its own table and a contiguous range of the points, so that
// the buckets are built side by side on the worker pool.
class NeighbourGrid {
public:
    NeighbourGrid() = default;
    NeighbourGrid(NeighbourGrid&&) noexcept = default;
    NeighbourGrid& operator=(NeighbourGrid&&) noexcept = default;
    // The tables point into the grid's own storage.
    NeighbourGrid(const NeighbourGrid&) = delete;
    NeighbourGrid& operator=(const NeighbourGrid&) = delete;

    // The points of one cell, in file order; empty when no point fell there.
    std::span<const GridPoint> cell(CellKey key) const noexcept;

    // Counts the points within the 27 cells around centre whose squared
    // distance from (x, y, z) is at most limit, visiting the cells with x
    // outermost and z innermost (each neighbouring key wrapping in 32 bits)
    // and each cell's points in file order, and stops as soon as the count
    // reaches enough.
    std::uint64_t count_near(CellKey centre, double x, double y, double z, double limit,
                             std::uint64_t enough) const noexcept;

    std::size_t point_count() const noexcept { return point_count_; }
    std::size_t cell_count() const noexcept { return cell_count_; }
    // The smallest and the largest cell index of the points on each axis
    // (all 0 for an empty grid).
    CellKey low_corner() const noexcept { return low_; }
    CellKey high_corner() const noexcept { return high_; }

    // Builds the grid from points in file order, binned by grid_cell with
    // the given radius.
    static NeighbourGrid build(const std::vector<GridPoint>& points, double radius);
    // The same for count points in storage that the grid takes over and
    // reorders. scratch, when it holds at least count points, serves as the
    // build's working copy instead of fresh memory.
    static NeighbourGrid build(std::unique_ptr<GridPoint[]> points, std::size_t count,
                               double radius, std::span<std::byte> scratch = {});

private:
    struct Cell {
        std::int32_t z;
        std::uint64_t begin, end;  // its points
    };
    // A column's slot in its bucket's table; a free slot has no cells. A
    // dense column holds a cell, empty where no point fell, for every z from
    // its lowest to its highest, so that a z is found by its distance from
    // z_first; a sparse one holds only the cells with points.
    struct Column {
        std::int32_t x = 0, y = 0;
        std::int32_t z_first = 0;
        bool dense = false;
        const Cell* first = nullptr;  // its cells, sorted by z
        const Cell* last = nullptr;
    };
    struct Bucket {
        std::vector<Cell> cells;
        std::vector<Column> slots;
    };
    // What a look-up needs of a bucket, packed small enough for the first
    // cache level.
    struct Table {
        const Column* slots;
        std::size_t mask;
    };

    std::uint64_t column_hash(std::int32_t x, std::int32_t y) const noexcept {
        std::uint64_t h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) |
                           static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 32) ^
                          seed_;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return h;
    }
    // The bucket of a column takes the hash's high bits, the slot in the
    // bucket's table its low bits.
    std::size_t bucket_of(std::uint64_t hash) const noexcept {
        return static_cast<std::size_t>(hash >> 48) & bucket_mask_;
    }
    const Column* find_column(std::int32_t x, std::int32_t y) const noexcept;

    std::unique_ptr<GridPoint[]> points_;
    std::size_t point_count_ = 0;
    std::size_t cell_count_ = 0;
    std::vector<Bucket> buckets_;
    std::vector<Table> tables_;
    std::size_t bucket_mask_ = 0;
    CellKey low_, high_;
    // Each grid hashes with its own random key, so that no fixed set of
    // crafted cell keys makes every grid slow.
    std::uint64_t seed_ = 0;
};

// Reads a file in the layout of COLMAP's points3D.bin and bins its points by
// grid_cell with the given radius. The file is read in tiles of 8 MiB by the
// worker pool while one worker walks the records; bytes after the last
// counted point are not looked at. Throws IoError ("failed to fill whole
// buffer" for a file that ends before its last counted point or track).
NeighbourGrid read_colmap_points(std::string_view path, double radius);

// The same in tiles of the given size (at least 64 bytes) instead of 8 MiB;
// tests use small tiles to cross many tile ends.
NeighbourGrid read_colmap_points(std::string_view path, double radius, std::size_t tile_bytes);

}  // namespace splat::cleanup
