// Camera patch planning: covering 2-D camera positions with buffered
// rectangles that each account for no more than max_cameras positions.
//
// Positions on one point get one rectangle, positions on a horizontal or
// vertical line get the one-dimensional plans, and positions spread in both
// directions go to the strip programme: a grid whose steps are 1, 2, 5 or 10
// times a power of ten, every run of consecutive columns (a strip) tiled by
// stacking y bins while the strip's buffered window holds no more than
// max_cameras positions (else by its rows, where one is dense enough), and a
// dynamic programme choosing the division of the columns into strips with
// the fewest rectangles, then the lowest aspect cost.
//
// Plain C++: failures are splat::Error (ValueError) or faults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace splat::patches {

struct Position {
    double x;
    double y;
};

// A rectangle in the field order of BoundingBox.
struct Rect {
    double min_x;
    double max_x;
    double min_y;
    double max_y;
};

// The bounds of a set of positions, in the same fields.
using Extent = Rect;

// Machine epsilon of doubles: an extent below it counts as flat.
inline constexpr double epsilon = 2.220446049250313e-16;
// The smallest width or height of a one-dimensional rectangle.
inline constexpr double min_box_size = 0.1;
// The count of a strip that cannot be tiled, and of a plan not found.
inline constexpr std::uint64_t infeasible_count = 999999;
// Rows of the rows fallback are keyed by round(y * row_key_scale).
inline constexpr double row_key_scale = 1000.0;
// A row must hold more points than this per unit of x for the fallback.
inline constexpr double row_density_min = 10.0;

inline constexpr std::uint64_t default_max_cameras = 700;
inline constexpr double default_buffer_meters = 1.5;
inline constexpr std::uint64_t default_target_bins = 100;

// The planning entry. Absent arguments take the defaults above. Throws
// ValueError "Camera positions cannot be empty" for no positions, the strip
// programme's ValueError when no plan exists, and faults. On the
// two-dimensional path the closing line is printed on standard output.
std::vector<Rect> patches(std::vector<Position> camera_positions,
                          std::optional<std::uint64_t> max_cameras,
                          std::optional<double> buffer_meters,
                          std::optional<std::uint64_t> target_bins);

// ---- building blocks ----

// Stable ascending sorts; a position goes first only when its coordinate is
// less. Positions with a NaN coordinate go last, in their input order.
std::vector<Position> sorted_by_x(std::span<const Position> positions);
std::vector<Position> sorted_by_y(std::span<const Position> positions);

// Extent in input order; NaN coordinates leave it unchanged.
Extent extent_of(std::span<const Position> positions);

// Rectangles for positions on the horizontal line at height y: the x-sorted
// positions cut into chunks of max_cameras. A fault when max_cameras is 0
// and there are positions.
std::vector<Rect> partition_1d_horizontal(std::span<const Position> positions,
                                          std::uint64_t max_cameras, double buffer, double y);
// The vertical twin, for positions on the vertical line at x.
std::vector<Rect> partition_1d_vertical(std::span<const Position> positions,
                                        std::uint64_t max_cameras, double buffer, double x);

// The grid step of one axis; a fault "Invalid range: [min, max]" unless
// max > min.
double nice_step(double min, double max, double target_bins);

// A double to an unsigned index: fraction dropped, NaN and negatives 0,
// 2^64 and above 2^64 - 1.
std::uint64_t saturating_index(double value);

struct GridAxis {
    double step;
    double start;
    std::uint64_t bins;
};

// start = step * floor(min / step); bins = ceil((max - start) / step), saturated.
GridAxis grid_axis(double step, double min, double max);

// Grid line k: start + step * k.
inline double grid_line(double start, double step, std::uint64_t k) {
    return start + step * static_cast<double>(k);
}

// The y grid that a strip's tiling stacks its rectangles on.
struct YGrid {
    double start;
    double step;
    std::uint64_t last_bin;
};

// round(y * 1000), halves away from zero, saturated to a signed 64-bit key
// (NaN gives 0).
std::int64_t row_key(double y);

// The product of max(w, h) / min(w, h) over the rectangles; 1.0 when empty.
double aspect_cost(std::span<const Rect> rects);

// Rectangles with their count and aspect cost: the tiling of one strip, or
// the whole plan. A strip that cannot be tiled has no rectangles, the count
// infeasible_count and an infinite cost.
struct StripPlan {
    std::vector<Rect> boxes;
    std::uint64_t count = 0;
    double cost = 1.0;
};

// The strip programme without its closing line, on the x-sorted copy of the
// positions (the buffered points of a strip are a range of it too). Throws
// the ValueError "No solution found - try increasing max_cameras or reducing
// buffer" when no plan exists.
StripPlan plan_strips(std::span<const Position> by_x, const Extent& extent,
                      std::uint64_t max_cameras, double buffer, double target_bins);

// "✅ Created {count} patches (aspect cost: {cost:.2})\n".
std::string closing_line(std::uint64_t count, double cost);

// A double as the closing line and fault texts show it: "inf", "-inf",
// "NaN", otherwise the shortest decimal that reads back, without exponent.
std::string display_float(double value);

}  // namespace splat::patches
