// The cleanup's COLMAP points reader (cleanup::read_colmap_points) against a
// plain reading of the points3D.bin layout: a count, then per point 51 bytes
// (id, x, y, z, colour, error, track length) and a track of 8 bytes per
// element, which the reader skips. The first byte of an input picks the
// grid's radius; the rest is the file.
//
// Either both fail with "failed to fill whole buffer", or the grid holds
// every counted point, each in the cell grid_cell gives it, the points of a
// cell in file order. Counts are hostile: the heap stays within a small
// multiple of the file's size.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cleanup/grid.hpp"
#include "common/io.hpp"
#include "support.hpp"

namespace {

namespace cleanup = splat::cleanup;

struct Plain {
    bool ends_early = false;
    std::vector<cleanup::GridPoint> points;
};

Plain plain_reading(std::string_view file) {
    Plain p;
    auto u64_at = [&](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, file.data() + at, 8);
        return v;
    };
    auto f64_at = [&](std::size_t at) {
        double v;
        std::memcpy(&v, file.data() + at, 8);
        return v;
    };
    if (file.size() < 8) {
        p.ends_early = true;
        return p;
    }
    const std::uint64_t count = u64_at(0);
    std::uint64_t at = 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (file.size() - at < 51) {
            p.ends_early = true;
            return p;
        }
        const std::uint64_t track = u64_at(at + 43);
        p.points.push_back({f64_at(at + 8), f64_at(at + 16), f64_at(at + 24)});
        at += 51;
        if (track > (file.size() - at) / 8) {
            p.ends_early = true;
            return p;
        }
        at += 8 * track;
    }
    return p;
}

bool same(const cleanup::GridPoint& a, const cleanup::GridPoint& b) {
    return std::memcmp(&a.x, &b.x, 8) == 0 && std::memcmp(&a.y, &b.y, 8) == 0 &&
           std::memcmp(&a.z, &b.z, 8) == 0;
}

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file;
    return file;
}

}  // namespace

// One read of an empty file before any input, so that what the first call
// sets up for the life of the process (about 1 MiB) is not counted against
// an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    input_file().set(std::string(8, '\0'));
    cleanup::read_colmap_points(input_file().path(), 1.0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr double radii[] = {0.1, 1.0, 1000.0};
    const double radius = radii[data[0] % 3];
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
    input_file().set(file);
    const Plain expected = plain_reading(file);

    std::optional<std::string> error;
    std::optional<cleanup::NeighbourGrid> grid;
    {
        fuzz::HeapPeak heap;
        try {
            grid = cleanup::read_colmap_points(input_file().path(), radius);
        } catch (const splat::IoError& e) {
            error = e.display();
        }
        // The points (24 bytes for each of 51 or more in the file) and the
        // grid over them, whose 256 buckets of cells cost a fixed 150 KB or
        // so whatever the number of points.
        heap.check_within(file.size(), 16, 256 << 10, "read_colmap_points");
    }

    if (expected.ends_early || error) {
        fuzz::check(expected.ends_early && error == "failed to fill whole buffer",
                    "failure text: got \"" + error.value_or("(none)") + "\", expected " +
                        (expected.ends_early ? "\"failed to fill whole buffer\"" : "none"));
        return 0;
    }
    fuzz::check(grid->point_count() == expected.points.size(),
                "the grid holds " + std::to_string(grid->point_count()) + " points, expected " +
                    std::to_string(expected.points.size()));
    // Each cell's points, in file order.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::vector<cleanup::GridPoint>>
        cells;
    for (const cleanup::GridPoint& p : expected.points) {
        const cleanup::CellKey k = cleanup::grid_cell(p.x, p.y, p.z, radius);
        cells[{k.x, k.y, k.z}].push_back(p);
    }
    fuzz::check(grid->cell_count() == cells.size(),
                "the grid has " + std::to_string(grid->cell_count()) + " cells, expected " +
                    std::to_string(cells.size()));
    for (const auto& [key, points] : cells) {
        const auto held = grid->cell({std::get<0>(key), std::get<1>(key), std::get<2>(key)});
        bool ok = held.size() == points.size();
        for (std::size_t i = 0; ok && i < points.size(); ++i) ok = same(held[i], points[i]);
        fuzz::check(ok, "a cell does not hold its points in file order");
    }
    return 0;
}
