/*
 * Plans rectangular patches over camera positions. `patches` sorts the input, finds its bounds and
 * picks one of four paths: a single buffered rectangle when the spread is flat on both axes; a
 * one-dimensional chunk cut when it is flat on one axis and holds too many positions; otherwise a
 * dynamic programme over the x grid's columns. That programme tiles each candidate strip with
 * `tile_strip`, which turns to `partition_rows` when even one y bin holds too many positions. Each
 * failure is raised as `ReferenceFault` and caught in `patches`, which reports it as a Fault
 * outcome.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace reference {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double epsilon = 2.220446049250313e-16;
constexpr double min_box_size = 0.1;
// Marks a strip or plan with no solution; it lies above the 999998 limit that `programme` rejects,
// so any plan containing it fails.
constexpr std::uint64_t infeasible_count = 999999;

// Ascending, stable; a position goes first only when its coordinate is
// less; NaN last.
bool before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// The sort is stable, so positions with equal x keep their input order, and NaN x values go last.
std::vector<Position> sort_x(std::vector<Position> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Position& a, const Position& b) { return before(a.x, b.x); });
    return v;
}

std::vector<Position> sort_y(std::vector<Position> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Position& a, const Position& b) { return before(a.y, b.y); });
    return v;
}

// max and min that take the other value when one is NaN.
double max_of(double a, double b) {
    // With one NaN argument the other wins: `max_of(NaN, 0.1)` is 0.1. This is why a NaN buffer
    // falls back to `min_box_size`.
    return std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a);
}
double min_of(double a, double b) {
    return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a);
}

// Saturating conversion: NaN, negatives and -0.0 give 0, values at or above 2^64 give UINT64_MAX,
// and others truncate, so 7.9 gives 7.
std::uint64_t to_index(double v) {
    if (std::isnan(v) || v < 0) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// Signed counterpart of `to_index`: NaN gives 0, and out-of-range values clamp to INT64_MIN or
// INT64_MAX.
std::int64_t to_key(double v) {
    if (std::isnan(v)) return 0;
    if (v < -9223372036854775808.0) return INT64_MIN;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

// The cost is a product of longer-over-shorter side ratios, and an empty list gives 1. For
// example, {0,2,0,1} and {0,1,0,3} give 2*3 = 6. A zero-width side gives inf, and a point gives
// 0/0 = NaN.
double aspect_cost(const std::vector<Rect>& rects) {
    double cost = 1.0;
    for (const Rect& r : rects) {
        double w = r.max_x - r.min_x, h = r.max_y - r.min_y;
        cost *= max_of(w, h) / min_of(w, h);
    }
    return cost;
}

// Sorts the positions by x and cuts them into runs of `max_cameras`. Each rectangle spans its
// run's x range plus the buffer on both sides, centred on the run, with width and height at least
// `min_box_size`. Example: x 0..999, chunk 300, b 1.5. The first run, 0..299, has centre 149.5 and
// half width (3+299)/2 = 151, giving -1.5..300.5.
std::vector<Rect> partition_1d_horizontal(const std::vector<Position>& positions,
                                          std::uint64_t max_cameras, double buffer, double y) {
    std::vector<Rect> out;
    if (positions.empty()) return out;
    std::vector<Position> sorted = sort_x(positions);
    // This check follows the empty test, so an empty list returns no rectangles even when
    // `max_cameras` is 0.
    if (max_cameras == 0) throw ReferenceFault{"chunk size must be non-zero"};
    // Half height is max(2b, 0.1)/2; with b 0 the row is 0.05 above and below y.
    double hh = max_of(2 * buffer, min_box_size) * 0.5;
    for (std::size_t at = 0; at < sorted.size(); at += max_cameras) {
        std::size_t end = std::min<std::uint64_t>(sorted.size(), at + max_cameras);
        const Position& f = sorted[at];
        const Position& l = sorted[end - 1];
        double c = (f.x + l.x) * 0.5;
        double hw = max_of(2 * buffer + (l.x - f.x), min_box_size) * 0.5;
        out.push_back({c - hw, c + hw, y - hh, y + hh});
        // The loop only continues when at + `max_cameras` < size, so `at` can never wrap around.
        if (end == sorted.size()) break;
    }
    return out;
}

// Same as the horizontal cut with the axes swapped: runs are taken along y, and every rectangle is
// centred on column x.
std::vector<Rect> partition_1d_vertical(const std::vector<Position>& positions,
                                        std::uint64_t max_cameras, double buffer, double x) {
    std::vector<Rect> out;
    if (positions.empty()) return out;
    std::vector<Position> sorted = sort_y(positions);
    if (max_cameras == 0) throw ReferenceFault{"chunk size must be non-zero"};
    double hw0 = max_of(2 * buffer, min_box_size) * 0.5;
    for (std::size_t at = 0; at < sorted.size(); at += max_cameras) {
        std::size_t end = std::min<std::uint64_t>(sorted.size(), at + max_cameras);
        const Position& f = sorted[at];
        const Position& l = sorted[end - 1];
        double c = (f.y + l.y) * 0.5;
        double hh = max_of(2 * buffer + (l.y - f.y), min_box_size) * 0.5;
        out.push_back({x - hw0, x + hw0, c - hh, c + hh});
        if (end == sorted.size()) break;
    }
    return out;
}

}  // namespace

// Groups points into rows by y rounded to thousandths. The fallback applies only if some row holds
// more than `max_cameras` points at a density above 10 per unit of x span, where the span is at
// least 0.1. For example, 30 points 0.1 apart span 2.9, giving 10.3, so the fallback applies; at
// 0.11 apart they span 3.19, giving 9.4, so it does not.
StripPlan partition_rows(const std::vector<Position>& strip_points, double b,
                         std::uint64_t max_cameras) {
    std::map<std::int64_t, std::vector<Position>> rows;
    // `std::round` rounds halves away from zero, and the map keeps the rows in ascending key
    // order.
    for (const Position& p : strip_points) rows[to_key(std::round(p.y * 1000.0))].push_back(p);
    auto lo_x = [](const std::vector<Position>& row) {
        double v = inf;
        for (const Position& p : row)
            if (p.x < v) v = p.x;
        return v;
    };
    auto hi_x = [](const std::vector<Position>& row) {
        double v = -inf;
        for (const Position& p : row)
            if (p.x >= v) v = p.x;
        return v;
    };
    bool applies = false;
    for (const auto& [key, row] : rows) {
        double len = static_cast<double>(row.size());
        if (row.size() > max_cameras && len / max_of(hi_x(row) - lo_x(row), min_box_size) > 10.0)
            applies = true;
    }
    // No dense row was found, so the strip is infeasible.
    if (!applies) return {{}, infeasible_count, inf};
    StripPlan out;
    for (const auto& [key, row] : rows) {
        // Each row is placed at the y of its first point, not at a mean.
        double y0 = row[0].y;
        if (row.size() > max_cameras) {
            for (const Rect& r : partition_1d_horizontal(row, max_cameras, b, y0))
                out.boxes.push_back(r);
        } else {
            // A sparse row gets one buffered rectangle. With b 0 and a single point, this
            // rectangle is a point, so the strip's cost becomes NaN.
            out.boxes.push_back({lo_x(row) - b, hi_x(row) + b, y0 - b, y0 + b});
        }
    }
    out.count = out.boxes.size();
    out.cost = aspect_cost(out.boxes);
    return out;
}

namespace {

// Rounds range/target up to 1, 2, 5 or 10 times a power of ten. Example: 0..1234 with target 100
// gives raw 12.34 and mag 10; since 2*10 >= 12.34, the step is 20. The guard also rejects NaN
// bounds.
double nice_step(double min, double max, double target) {
    if (!(max > min)) throw ReferenceFault{"Invalid range"};
    double raw = (max - min) / target;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double nice = 10.0;
    if (1.0 * mag >= raw)
        nice = 1.0;
    else if (2.0 * mag >= raw)
        nice = 2.0;
    else if (5.0 * mag >= raw)
        nice = 5.0;
    return mag * nice;
}

// Defaults to infeasible, so the first feasible candidate always replaces it.
struct DpState {
    std::vector<Rect> boxes;
    std::uint64_t count = infeasible_count;
    double cost = inf;
};

// `table[i-1]` holds the best plan covering the first i x columns. Each split j < i joins
// `table[j-1]` with one strip running from line j to line i.
Outcome programme(const std::vector<Position>& positions, const std::vector<Position>& by_x,
                  double min_x, double max_x, double min_y, double max_y, std::uint64_t max_cameras,
                  double b, double target) {
    double step_x = nice_step(min_x, max_x, target);
    // The order of these checks fixes which fault a bad input reports: the x range first, then the
    // y range, then the table size, then zero columns.
    if (!(max_y > min_y)) throw ReferenceFault{"Invalid range"};
    double start_x = step_x * std::floor(min_x / step_x);
    std::uint64_t nbins_x = to_index(std::ceil((max_x - start_x) / step_x));
    double step_y = nice_step(min_y, max_y, target);
    if (nbins_x > 100000) throw ReferenceFault{"table too large for the reference"};
    std::vector<DpState> table(nbins_x);
    if (nbins_x == 0) throw ReferenceFault{"no columns"};
    double start_y = step_y * std::floor(min_y / step_y);
    std::uint64_t nbins_y = to_index(std::ceil((max_y - start_y) / step_y));
    std::uint64_t last_bin_y = nbins_y == 0 ? 0 : nbins_y - 1;

    for (std::uint64_t i = 1; i <= nbins_x; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) {
            double x_start = start_x + step_x * static_cast<double>(j);
            double x_end = start_x + step_x * static_cast<double>(i);
            std::vector<Position> strip_points;
            for (const Position& p : by_x) {
                // Only the last strip is closed on its right edge, so a position on the final grid
                // line still belongs to a column.
                bool inside = i == nbins_x ? (x_start <= p.x && p.x <= x_end)
                                           : (x_start <= p.x && p.x < x_end);
                if (inside) strip_points.push_back(p);
            }
            StripPlan strip;
            if (!strip_points.empty())
                strip = tile_strip(x_start, x_end, strip_points, positions, b, max_cameras,
                                   YGrid{start_y, step_y, last_bin_y});
            DpState candidate;
            if (j == 0) {
                candidate.boxes = strip.boxes;
                candidate.count = strip.count;
                candidate.cost = strip.cost;
            } else {
                candidate.boxes = table[j - 1].boxes;
                candidate.boxes.insert(candidate.boxes.end(), strip.boxes.begin(),
                                       strip.boxes.end());
                candidate.count = table[j - 1].count + strip.count;
                // Costs multiply, which matches `aspect_cost`'s product over rectangles.
                candidate.cost = strip.cost * table[j - 1].cost;
            }
            DpState& entry = table[i - 1];
            // The count decides first, and cost only breaks ties. A NaN cost never wins a tie,
            // because the comparison is false.
            if (candidate.count < entry.count ||
                (candidate.count == entry.count && candidate.cost < entry.cost))
                entry = candidate;
        }
    }
    const DpState& last = table[nbins_x - 1];
    Outcome out;
    if (last.count > 999998) {
        out.kind = Kind::ValueError;
        out.text = "No solution found - try increasing max_cameras or reducing buffer";
        return out;
    }
    out.boxes = last.boxes;
    out.printed = true;
    out.count = last.count;
    out.cost = last.cost;
    return out;
}

}  // namespace

// Works greedily upward from the strip's lowest bin. The window grows bin by bin while it holds no
// more than `max_cameras` positions, where positions are taken from the x range widened by b,
// within [line(k)-b, line(e+1)+b]. The window then closes at its last fitting bin, and the next
// one starts at the following bin.
StripPlan tile_strip(double x_start, double x_end, const std::vector<Position>& strip_points,
                     const std::vector<Position>& positions, double b, std::uint64_t max_cameras,
                     const YGrid& grid) {
    const double start_y = grid.start, step_y = grid.step;
    const std::uint64_t last_bin_y = grid.last_bin;
    auto line = [&](std::uint64_t k) { return start_y + step_y * static_cast<double>(k); };
    double smin = inf, smax = -inf;
    for (const Position& p : strip_points) {
        if (p.y < smin) smin = p.y;
        if (p.y > smax) smax = p.y;
    }
    std::vector<Position> buffered;
    for (const Position& p : positions)
        if (x_start - b <= p.x && p.x <= x_end + b) buffered.push_back(p);
    buffered = sort_y(buffered);

    // A point below the grid start saturates to bin 0. If every y is NaN, smin stays inf, which
    // makes lo_raw UINT64_MAX and hi_raw 0.
    std::uint64_t lo_raw = to_index((smin - start_y) / step_y);
    std::uint64_t hi_raw = to_index((smax - start_y) / step_y);
    std::uint64_t lo = std::min(lo_raw, last_bin_y);
    if (hi_raw < lo) return {{}, 0, 1.0};
    std::uint64_t hi = std::min(hi_raw, last_bin_y);
    StripPlan out;
    if (buffered.empty()) {
        out.boxes.push_back({x_start - b, x_end + b, line(lo) - b, line(hi + 1) + b});
        out.count = 1;
        out.cost = aspect_cost(out.boxes);
        return out;
    }
    // Both pointers only advance, because low and high only grow. A point lying exactly on a bin
    // line counts in both adjacent windows, since `lower` skips with `<` and `upper` takes with
    // `<=`.
    std::size_t lower = 0, upper = 0;
    std::uint64_t k = lo;
    while (true) {
        double low = line(k) - b;
        bool accepted = false;
        std::uint64_t e = k;
        std::uint64_t close = 0;
        while (true) {
            double high = line(e + 1) + b;
            while (lower < buffered.size() && buffered[lower].y < low) ++lower;
            while (upper < buffered.size() && buffered[upper].y <= high) ++upper;
            // With a negative buffer, high can fall below low, so the count is clamped to 0.
            std::uint64_t n = upper < lower ? 0 : upper - lower;
            if (n <= max_cameras) {
                accepted = true;
                if (e >= hi) {
                    close = e;
                    break;
                }
                e = e + 1;
            } else if (accepted) {
                close = e - 1;
                break;
            } else {
                // Even the first bin of this window overflows, so the whole strip falls back to
                // row cutting.
                return partition_rows(strip_points, b, max_cameras);
            }
        }
        out.boxes.push_back({x_start - b, x_end + b, low, line(close + 1) + b});
        if (close + 1 > hi) break;
        k = close + 1;
    }
    out.count = out.boxes.size();
    out.cost = aspect_cost(out.boxes);
    return out;
}

// The defaults are `max_cameras` 700, buffer 1.5 and target bins 100.
Outcome patches(const std::vector<Position>& camera_positions,
                std::optional<std::uint64_t> max_cameras_in, std::optional<double> buffer_in,
                std::optional<std::uint64_t> target_in) {
    std::uint64_t max_cameras = max_cameras_in ? *max_cameras_in : 700;
    double b = buffer_in ? *buffer_in : 1.5;
    double target = static_cast<double>(target_in ? *target_in : 100);
    Outcome out;
    if (camera_positions.empty()) {
        out.kind = Kind::ValueError;
        out.text = "Camera positions cannot be empty";
        return out;
    }
    std::vector<Position> positions = camera_positions;
    std::vector<Position> by_x = sort_x(positions);
    double min_x = inf, max_x = -inf, min_y = inf, max_y = -inf;
    for (const Position& p : positions) {
        if (p.x < min_x) min_x = p.x;
        if (p.x > max_x) max_x = p.x;
        if (p.y < min_y) min_y = p.y;
        if (p.y > max_y) max_y = p.y;
    }
    double width = std::fabs(min_x - max_x), height = std::fabs(min_y - max_y);
    // The comparison is strict, so a spread of exactly `epsilon` counts as not flat and goes to
    // the programme.
    bool flat_x = width < epsilon, flat_y = height < epsilon;
    bool fits = positions.size() <= max_cameras;
    Rect single{min_x - b, max_x + b, min_y - b, max_y + b};
    try {
        if (flat_x && flat_y) {
            out.boxes = {single};
        } else if (!flat_x && flat_y) {
            // A horizontal line is placed at row `min_y`, with its height taken from the buffer
            // alone.
            out.boxes = fits ? std::vector<Rect>{single}
                             : partition_1d_horizontal(positions, max_cameras, b, min_y);
        } else if (flat_x && !flat_y) {
            out.boxes = fits ? std::vector<Rect>{single}
                             : partition_1d_vertical(positions, max_cameras, b, min_x);
        } else {
            out = programme(positions, by_x, min_x, max_x, min_y, max_y, max_cameras, b, target);
        }
    } catch (const ReferenceFault& fault) {
        // The outcome is reset, so a fault returns no rectangles.
        out = Outcome{};
        out.kind = Kind::Fault;
        out.text = fault.text;
    }
    return out;
}

}  // namespace reference
