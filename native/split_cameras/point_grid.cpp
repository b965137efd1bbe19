#include "split_cameras/point_grid.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"

namespace splat::split_cameras {
namespace {

using colmap::Point3DMap;
using colmap::StoredPoint3D;

// Points per cell that the grid aims at.
constexpr double points_per_cell = 256;
// Cells along one axis at most.
constexpr std::size_t max_cells_per_axis = 256;
// The bucketing splits the ranks into at most this many blocks, each counted
// and placed by one worker.
constexpr std::size_t max_blocks = 32;
constexpr std::size_t least_block_size = 16384;
// How many ranks ahead the bucketing starts loading a record.
constexpr std::size_t prefetch_distance = 16;
// Positions sampled to place the grid.
constexpr std::size_t sample_size = 4096;

bool has_nan(const StoredPoint3D& p) {
    return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
}

}  // namespace

PointGrid::PointGrid(const Point3DMap& points) {
    const std::size_t n = points.size();
    if (n == 0) return;

    // The grid spans the bulk of the positions, from a sample: a few points
    // far away (bad triangulations are common) then share the edge cells
    // instead of squeezing every other point into one cell.
    std::vector<double> xs, ys;
    const std::size_t samples = std::min(n, sample_size);
    for (std::size_t i = 0; i < samples; ++i) {
        const StoredPoint3D& p = points.by_rank(i * n / samples);
        if (std::isfinite(p.x) && std::isfinite(p.y)) {
            xs.push_back(p.x);
            ys.push_back(p.y);
        }
    }
    const std::size_t per_axis = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::sqrt(static_cast<double>(n) / points_per_cell)), 1,
        max_cells_per_axis);
    auto place = [&](std::vector<double>& values) {
        Axis axis;
        if (values.empty()) return axis;
        std::sort(values.begin(), values.end());
        const double lo = values[values.size() / 200];
        const double hi = values[values.size() - 1 - values.size() / 200];
        const double scale = static_cast<double>(per_axis) / (hi - lo);
        if (per_axis > 1 && hi > lo && std::isfinite(scale) && scale > 0) {
            axis.origin = lo;
            axis.scale = scale;
            axis.cells = per_axis;
        }
        return axis;
    };
    x_ = place(xs);
    y_ = place(ys);

    // The cell of every point (none for a NaN coordinate), then a counting
    // sort of the ranks by cell, block by block: each block counts its cells,
    // then places its ranks after those of the earlier blocks, so that the
    // ranks of a cell ascend.
    const std::size_t cell_count = x_.cells * y_.cells;
    constexpr std::uint32_t no_cell = ~std::uint32_t{0};
    const std::size_t blocks = std::clamp<std::size_t>(n / least_block_size, 1, max_blocks);
    auto block_begin = [&](std::size_t b) { return n / blocks * b + std::min(b, n % blocks); };
    std::vector<std::uint32_t> cell_of(n);
    std::vector<std::uint64_t> at(blocks * cell_count, 0);  // per block and cell
    parallel::for_each(
        blocks,
        [&](std::size_t b) {
            std::uint64_t* count = at.data() + b * cell_count;
            for (std::size_t r = block_begin(b), end = block_begin(b + 1); r < end; ++r) {
                // Records in another order than their ids lie scattered: the
                // one some ranks ahead starts loading now.
                if (r + prefetch_distance < end)
                    __builtin_prefetch(&points.by_rank(r + prefetch_distance));
                const StoredPoint3D& p = points.by_rank(r);
                if (has_nan(p)) {
                    cell_of[r] = no_cell;
                    continue;
                }
                const auto c = static_cast<std::uint32_t>(y_.cell(p.y) * x_.cells + x_.cell(p.x));
                cell_of[r] = c;
                ++count[c];
            }
        },
        parallel::Grain{1});
    cell_begin_.resize(cell_count + 1);
    std::uint64_t placed = 0;
    for (std::size_t c = 0; c < cell_count; ++c) {
        cell_begin_[c] = placed;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint64_t count = at[b * cell_count + c];
            at[b * cell_count + c] = placed;
            placed += count;
        }
    }
    cell_begin_[cell_count] = placed;
    ranks_.resize(placed);
    parallel::for_each(
        blocks,
        [&](std::size_t b) {
            std::uint64_t* next = at.data() + b * cell_count;
            for (std::size_t r = block_begin(b), end = block_begin(b + 1); r < end; ++r)
                if (cell_of[r] != no_cell) ranks_[next[cell_of[r]]++] = r;
        },
        parallel::Grain{1});
}

}  // namespace splat::split_cameras
