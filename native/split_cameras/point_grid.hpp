// The points of a loaded point map bucketed by position on a grid over the
// x-y plane, so that a patch visits the points of the cells its rectangle
// overlaps instead of every point of the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "colmap/model.hpp"

namespace splat::split_cameras {

class PointGrid {
public:
    // An empty grid: it offers no point.
    PointGrid() = default;
    // Buckets every point of the map that has no NaN coordinate.
    explicit PointGrid(const colmap::Point3DMap& points);

    // Calls visit(rank) for the points of every cell that the rectangle
    // [min_x, max_x] x [min_y, max_y] overlaps, rank being the point's
    // position in the map's ascending id order (Point3DMap::by_rank). Every
    // point inside the rectangle is among them, each point at most once, and
    // never a point with a NaN coordinate. A rectangle with a NaN bound or a
    // minimum above its maximum holds no point and visits none.
    //
    // ahead(rank), when given, is called for the candidate `lookahead`
    // places further on, so that the caller can start loading its record.
    template <typename Visit, typename Ahead>
    void for_each_candidate(double min_x, double max_x, double min_y, double max_y, Visit&& visit,
                            Ahead&& ahead, std::size_t lookahead = 16) const {
        if (cell_begin_.empty() || !(min_x <= max_x) || !(min_y <= max_y)) return;
        const std::size_t cx0 = x_.cell(min_x), cx1 = x_.cell(max_x);
        const std::size_t cy0 = y_.cell(min_y), cy1 = y_.cell(max_y);
        for (std::size_t cy = cy0; cy <= cy1; ++cy) {
            const std::size_t row = cy * x_.cells;
            const std::uint64_t end = cell_begin_[row + cx1 + 1];
            for (std::uint64_t at = cell_begin_[row + cx0]; at < end; ++at) {
                if (at + lookahead < end) ahead(ranks_[at + lookahead]);
                visit(ranks_[at]);
            }
        }
    }
    template <typename Visit>
    void for_each_candidate(double min_x, double max_x, double min_y, double max_y,
                            Visit&& visit) const {
        for_each_candidate(min_x, max_x, min_y, max_y, visit, [](std::uint64_t) {});
    }

private:
    // One axis of the grid: `cells` cells of equal width from `origin`;
    // values below the first cell or beyond the last (infinities included)
    // fall into the edge cells. cell() never decreases as its argument grows,
    // so the cells of the bounds enclose the cells of every value between.
    struct Axis {
        double origin = 0;
        double scale = 0;  // cells per unit; 0 with a single cell
        std::size_t cells = 1;

        std::size_t cell(double v) const noexcept {
            const double f = (v - origin) * scale;
            if (!(f >= 1.0)) return 0;  // NaN only when scale is 0 and v infinite
            if (f >= static_cast<double>(cells - 1)) return cells - 1;
            return static_cast<std::size_t>(f);
        }
    };

    Axis x_;
    Axis y_;
    // The ranks of the points of cell c (row-major, y rows of x cells) are
    // ranks_[cell_begin_[c]] to ranks_[cell_begin_[c + 1] - 1].
    std::vector<std::uint64_t> cell_begin_;
    std::vector<std::uint64_t> ranks_;
};

}  // namespace splat::split_cameras
