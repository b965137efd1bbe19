#include "cleanup/grid.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "colmap/records.hpp"
#include "common/endian.hpp"
#include "common/io.hpp"

namespace splat::cleanup {

namespace {

std::int32_t cell_index(double v, double radius) noexcept {
    double cell = std::floor(v / radius);
    if (std::isnan(cell)) return 0;
    if (cell < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (cell > 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(cell);
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Skips count bytes of the reader; a file that ends first is an early end.
void skip(BufReader& reader, std::uint64_t count) {
    std::array<std::byte, 4096> scratch;
    while (count > 0) {
        std::size_t want = count < scratch.size() ? static_cast<std::size_t>(count) : scratch.size();
        std::size_t n = reader.read_some(std::span<std::byte>(scratch.data(), want));
        if (n == 0) throw IoError::unexpected_eof();
        count -= n;
    }
}

}  // namespace

CellKey grid_cell(double x, double y, double z, double radius) noexcept {
    return {cell_index(x, radius), cell_index(y, radius), cell_index(z, radius)};
}

NeighbourGrid NeighbourGrid::build(const std::vector<GridPoint>& points,
                                   const std::vector<CellKey>& keys) {
    NeighbourGrid grid;
    grid.seed_ = random_seed();
    if (points.empty()) return grid;

    // First pass: number the cells in order of first appearance. While the
    // table is being filled a slot holds its cell's number in begin and its
    // point count in end.
    std::size_t capacity = 1024;
    grid.slots_.assign(capacity, Slot{});
    grid.mask_ = capacity - 1;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> cell_of(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if ((counts.size() + 1) * 2 > capacity) {
            capacity *= 2;
            std::vector<Slot> old(capacity, Slot{});
            old.swap(grid.slots_);
            grid.mask_ = capacity - 1;
            for (const Slot& slot : old) {
                if (slot.end == 0) continue;
                std::size_t j = grid.hash(slot.key) & grid.mask_;
                while (grid.slots_[j].end != 0) j = (j + 1) & grid.mask_;
                grid.slots_[j] = slot;
            }
        }
        const CellKey key = keys[i];
        std::size_t j = grid.hash(key) & grid.mask_;
        while (grid.slots_[j].end != 0 && !(grid.slots_[j].key == key)) j = (j + 1) & grid.mask_;
        Slot& slot = grid.slots_[j];
        if (slot.end == 0) {
            slot.key = key;
            slot.begin = counts.size();
            counts.push_back(0);
        }
        slot.end = 1;  // in use; the count itself lives in counts
        cell_of[i] = slot.begin;
        ++counts[slot.begin];
    }

    // Second pass: lay the cells out one after the other and drop each point
    // into its cell's next place, so that a cell keeps its points in file
    // order.
    std::vector<std::uint64_t> next(counts.size());
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        next[c] = offset;
        offset += counts[c];
    }
    grid.points_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) grid.points_[next[cell_of[i]]++] = points[i];
    for (Slot& slot : grid.slots_) {
        if (slot.end == 0) continue;
        const std::uint64_t cell = slot.begin;
        slot.end = next[cell];
        slot.begin = next[cell] - counts[cell];
    }
    grid.cells_ = counts.size();
    return grid;
}

NeighbourGrid read_colmap_points(std::string_view path, double radius) {
    File file = File::open_read(path);
    const std::uint64_t file_size = file.size();
    BufReader reader(std::move(file));

    std::array<std::byte, colmap::point3d_head_size> head;
    reader.read_exact(std::span<std::byte>(head.data(), 8));
    const std::uint64_t count = load_le<std::uint64_t>(head.data());

    // The count comes from the file: never reserve for more points than the
    // file's bytes can hold (a file that is not a regular one reports 0 and
    // simply grows the lists as its points arrive).
    const std::uint64_t room = file_size > 8 ? (file_size - 8) / colmap::point3d_head_size : 0;
    const std::size_t expected = static_cast<std::size_t>(count < room ? count : room);
    std::vector<GridPoint> points;
    std::vector<CellKey> keys;
    points.reserve(expected);
    keys.reserve(expected);

    for (std::uint64_t i = 0; i < count; ++i) {
        reader.read_exact(head);
        const colmap::Point3DHead p = colmap::decode_point3d_head(head.data());
        // A track too long for its byte count to be represented cannot fit in
        // any file either: skipping it runs into the end of the file.
        std::uint64_t track_bytes;
        if (__builtin_mul_overflow(p.track_length, colmap::track_element_size, &track_bytes))
            track_bytes = std::numeric_limits<std::uint64_t>::max();
        skip(reader, track_bytes);
        points.push_back({p.x, p.y, p.z});
        keys.push_back(grid_cell(p.x, p.y, p.z, radius));
    }
    return NeighbourGrid::build(points, keys);
}

}  // namespace splat::cleanup
