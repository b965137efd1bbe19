#include "patches/planner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/error.hpp"
#include "common/fault.hpp"
#include "console/console.hpp"

namespace splat::patches {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr const char* no_solution_text =
    "No solution found - try increasing max_cameras or reducing buffer";

// The order of both sorts: ascending, NaN last. It is a strict weak order,
// so a stable sort keeps equal coordinates (and all NaNs) in input order.
bool less_nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

[[noreturn]] void allocation_fault(std::uint64_t count, std::size_t item_size) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(item_size), &bytes))
        raise_fault("capacity overflow");
    raise_fault("memory allocation of " + std::to_string(bytes) + " bytes failed");
}

// A vector of count values; a size that cannot be allocated is a fault.
template <typename T>
std::vector<T> allocate(std::uint64_t count, const T& value = T()) {
    std::vector<T> out;
    if (count > out.max_size()) allocation_fault(count, sizeof(T));
    try {
        out.assign(static_cast<std::size_t>(count), value);
    } catch (const std::bad_alloc&) {
        allocation_fault(count, sizeof(T));
    } catch (const std::length_error&) {
        allocation_fault(count, sizeof(T));
    }
    return out;
}

// Cuts a list sorted along one axis into chunks of max_cameras and hands
// each chunk's buffered centre and half length along that axis to emit.
template <typename Emit>
void chunks_along(std::span<const Position> sorted, std::uint64_t max_cameras, double buffer,
                  double Position::*axis, Emit emit) {
    if (sorted.empty()) return;
    if (max_cameras == 0) raise_fault("chunk size must be non-zero");
    const std::size_t n = sorted.size();
    for (std::size_t first = 0; first < n;) {
        const std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(max_cameras, n - first));
        const Position& f = sorted[first];
        const Position& l = sorted[first + len - 1];
        const double c = (f.*axis + l.*axis) * 0.5;
        const double half = std::fmax(2.0 * buffer + (l.*axis - f.*axis), min_box_size) * 0.5;
        emit(c, half);
        first += len;
    }
}

// Cuts an x-sorted list into chunks of max_cameras and adds one rectangle
// per chunk around the chunk's first and last point.
void horizontal_chunks(std::span<const Position> sorted, std::uint64_t max_cameras, double buffer,
                       double y, std::vector<Rect>& out) {
    const double hh = std::fmax(2.0 * buffer, min_box_size) * 0.5;
    chunks_along(sorted, max_cameras, buffer, &Position::x, [&](double c, double hw) {
        out.push_back({c - hw, c + hw, y - hh, y + hh});
    });
}

// The rectangle of a row of the rows fallback that is not cut.
Rect row_rect(double min_x, double max_x, double y0, double buffer) {
    return {min_x - buffer, max_x + buffer, y0 - buffer, y0 + buffer};
}

bool row_is_dense(std::uint64_t len, double x_extent) {
    return static_cast<double>(len) / std::fmax(x_extent, min_box_size) > row_density_min;
}

void check_range(double min, double max) {
    if (!(max > min))
        raise_fault("Invalid range: [" + display_float(min) + ", " + display_float(max) + "]");
}

void set_infeasible(StripPlan& out) {
    out.boxes.clear();
    out.count = infeasible_count;
    out.cost = infinity;
}

void finish(StripPlan& out) {
    out.count = out.boxes.size();
    out.cost = aspect_cost(out.boxes);
}

// The sweep over the y bins of one strip: bins are stacked into one
// rectangle while its buffered window holds no more than max_cameras points.
// count(k, low, e, high) gives the number of buffered points with
// low <= y <= high, where low belongs to bin k and high to bin e;
// fallback(out) fills the result of the rows fallback.
template <typename Count, typename Fallback>
void sweep_strip(double x_start, double x_end, double smin, double smax, bool has_buffered,
                 double buffer, std::uint64_t max_cameras, const YGrid& grid, Count&& count,
                 Fallback&& fallback, StripPlan& out) {
    out.boxes.clear();
    const std::uint64_t lo_raw = saturating_index((smin - grid.start) / grid.step);
    const std::uint64_t hi_raw = saturating_index((smax - grid.start) / grid.step);
    const std::uint64_t lo = std::min(lo_raw, grid.last_bin);
    if (hi_raw < lo) {
        out.count = 0;
        out.cost = 1.0;
        return;
    }
    const std::uint64_t hi = std::min(hi_raw, grid.last_bin);
    const double left = x_start - buffer;
    const double right = x_end + buffer;
    if (!has_buffered) {
        out.boxes.push_back({left, right, grid_line(grid.start, grid.step, lo) - buffer,
                             grid_line(grid.start, grid.step, hi + 1) + buffer});
        finish(out);
        return;
    }
    std::uint64_t k = lo;
    for (;;) {
        const double low = grid_line(grid.start, grid.step, k) - buffer;
        bool accepted = false;
        std::uint64_t e = k;
        std::uint64_t close;
        for (;;) {
            const double high = grid_line(grid.start, grid.step, e + 1) + buffer;
            const std::uint64_t n = count(k, low, e, high);
            if (n <= max_cameras) {
                accepted = true;
                if (e >= hi) {
                    close = e;
                    break;
                }
                ++e;
                continue;
            }
            if (accepted) {
                close = e - 1;
                break;
            }
            // The patch's first bin alone is too full.
            out.boxes.clear();
            fallback(out);
            return;
        }
        out.boxes.push_back(
            {left, right, low, grid_line(grid.start, grid.step, close + 1) + buffer});
        if (close + 1 > hi) break;
        k = close + 1;
    }
    finish(out);
}

// ---- the fast strip programme ----
//
// Every strip (j, i) is tiled by the sweep, without filtering and sorting
// the positions per strip:
// - a strip's points are the range [begin[j], end of column i - 1) of the
//   x-sorted copy, so its y range folds per-column minima and maxima;
// - its buffered points (x_start - b <= x <= x_end + b) are also a range of
//   the x-sorted copy. For a fixed i that range only grows leftwards as j
//   falls, so the programme keeps a histogram of their y values over the
//   slots between the y thresholds that the sweep can ask about, and counts
//   a window from its prefix sums. The two forward-only indices of the
//   sweep over a y-sorted list (NaN last) stop at exactly those counts.
// - the rows fallback needs a row with more than max_cameras points; only
//   row keys that hold that many points overall can give one, so those
//   "heavy" keys are checked first, and the rows are grouped only when the
//   fallback applies.

constexpr std::size_t no_slot = std::numeric_limits<std::size_t>::max();

// Rows of the x-sorted copy by key, built on the first fallback.
class RowIndex {
public:
    RowIndex(std::span<const Position> by_x, std::size_t limit, std::uint64_t max_cameras)
        : by_x_(by_x), max_cameras_(max_cameras) {
        // Points by key, and within a key in x-sorted order.
        std::vector<std::pair<std::int64_t, std::size_t>> order(limit);
        for (std::size_t p = 0; p < limit; ++p) order[p] = {row_key(by_x[p].y), p};
        {
            // Most inputs have no key above max_cameras points at all: then
            // the fallback never applies, and nothing else is needed.
            std::vector<std::int64_t> keys(limit);
            for (std::size_t p = 0; p < limit; ++p) keys[p] = order[p].first;
            std::sort(keys.begin(), keys.end());
            bool any_heavy = false;
            for (std::size_t at = 0; at < limit && !any_heavy;) {
                std::size_t end = at;
                while (end < limit && keys[end] == keys[at]) ++end;
                any_heavy = end - at > max_cameras_;
                at = end;
            }
            if (!any_heavy) return;
        }
        std::sort(order.begin(), order.end());
        group_.resize(limit);
        std::size_t groups = 0;
        std::size_t largest = 0;
        for (std::size_t at = 0; at < limit;) {
            std::size_t end = at;
            while (end < limit && order[end].first == order[at].first) ++end;
            const std::size_t len = end - at;
            for (std::size_t q = at; q < end; ++q) group_[order[q].second] = groups;
            heavy_of_.push_back(no_slot);
            if (len > max_cameras_) {
                heavy_of_.back() = heavy_.size();
                heavy_.emplace_back();
                for (std::size_t q = at; q < end; ++q) heavy_.back().push_back(order[q].second);
                largest = std::max(largest, len);
            }
            ++groups;
            at = end;
        }
        std::size_t log = 1;
        while ((std::size_t{1} << log) < largest) ++log;
        heavy_check_cost_ = heavy_.size() * 2 * log;
        counts_.assign(groups, 0);
        first_.assign(groups, 0);
        last_.assign(groups, 0);
    }

    // The rows fallback of the strip whose points are by_x[s, e).
    void evaluate(std::size_t s, std::size_t e, double buffer, StripPlan& out) {
        out.boxes.clear();
        bool grouped = false;
        if (!applies(s, e, grouped)) {
            if (grouped) clear_groups();
            set_infeasible(out);
            return;
        }
        if (!grouped) group(s, e);
        std::sort(touched_.begin(), touched_.end());  // rows by ascending key
        for (std::size_t g : touched_) {
            const Position& first = by_x_[first_[g]];
            if (counts_[g] > max_cameras_) {
                SPLAT_ASSERT(heavy_of_[g] != no_slot, "a full row outside the heavy rows");
                const std::vector<std::size_t>& members = heavy_[heavy_of_[g]];
                auto from = std::lower_bound(members.begin(), members.end(), s);
                auto to = std::lower_bound(from, members.end(), e);
                row_points_.clear();
                for (auto it = from; it != to; ++it) row_points_.push_back(by_x_[*it]);
                horizontal_chunks(row_points_, max_cameras_, buffer, first.y, out.boxes);
            } else {
                out.boxes.push_back(row_rect(first.x, by_x_[last_[g]].x, first.y, buffer));
            }
        }
        clear_groups();
        finish(out);
    }

private:
    bool applies(std::size_t s, std::size_t e, bool& grouped) {
        if (heavy_.empty()) return false;
        if (heavy_check_cost_ < e - s) {
            for (const std::vector<std::size_t>& members : heavy_) {
                auto from = std::lower_bound(members.begin(), members.end(), s);
                auto to = std::lower_bound(from, members.end(), e);
                const std::uint64_t len = static_cast<std::uint64_t>(to - from);
                if (len > max_cameras_ && row_is_dense(len, by_x_[*(to - 1)].x - by_x_[*from].x))
                    return true;
            }
            return false;
        }
        group(s, e);
        grouped = true;
        for (std::size_t g : touched_)
            if (counts_[g] > max_cameras_ &&
                row_is_dense(counts_[g], by_x_[last_[g]].x - by_x_[first_[g]].x))
                return true;
        return false;
    }

    void group(std::size_t s, std::size_t e) {
        for (std::size_t p = s; p < e; ++p) {
            const std::size_t g = group_[p];
            if (counts_[g] == 0) {
                touched_.push_back(g);
                first_[g] = p;
            }
            ++counts_[g];
            last_[g] = p;
        }
    }

    void clear_groups() {
        for (std::size_t g : touched_) counts_[g] = 0;
        touched_.clear();
    }

    std::span<const Position> by_x_;
    std::uint64_t max_cameras_;
    std::vector<std::size_t> group_;               // group of each point, by key order
    std::vector<std::size_t> heavy_of_;            // group -> heavy slot or no_slot
    std::vector<std::vector<std::size_t>> heavy_;  // points of each heavy group, ascending
    std::size_t heavy_check_cost_ = 0;
    std::vector<std::uint64_t> counts_;      // scratch per group
    std::vector<std::size_t> first_, last_;  // scratch per group
    std::vector<std::size_t> touched_;
    std::vector<Position> row_points_;
};

struct DpState {
    std::vector<Rect> boxes;  // the rectangles of this plan's last strip only
    std::uint64_t count = infeasible_count;
    double cost = infinity;
    std::uint64_t first_column = 0;  // j of the last strip; the rest is entry j - 1
};

class FastStrips {
public:
    FastStrips(std::span<const Position> by_x, double buffer, std::uint64_t max_cameras,
               const GridAxis& x_axis, const YGrid& y_grid)
        : by_x_(by_x),
          buffer_(buffer),
          max_cameras_(max_cameras),
          y_(y_grid),
          x_axis_(x_axis),
          columns_(x_axis.bins) {
        const std::uint64_t nx = columns_;
        // Points with a NaN x go last in by_x and lie in no strip.
        limit_ = static_cast<std::size_t>(
            std::partition_point(by_x.begin(), by_x.end(),
                                 [](const Position& p) { return !std::isnan(p.x); }) -
            by_x.begin());
        const auto first_not_below = [&](double v) {
            return static_cast<std::size_t>(
                std::partition_point(by_x.begin(), by_x.begin() + limit_,
                                     [v](const Position& p) { return p.x < v; }) -
                by_x.begin());
        };
        const auto first_above = [&](double v) {
            return static_cast<std::size_t>(
                std::partition_point(by_x.begin(), by_x.begin() + limit_,
                                     [v](const Position& p) { return p.x <= v; }) -
                by_x.begin());
        };
        begin_ = allocate<std::size_t>(nx);
        window_left_ = allocate<std::size_t>(nx);
        window_right_ = allocate<std::size_t>(nx + 1);
        column_min_ = allocate<double>(nx, infinity);
        column_max_ = allocate<double>(nx, -infinity);
        for (std::uint64_t k = 0; k < nx; ++k) {
            const double line = grid_line(x_axis.start, x_axis.step, k);
            begin_[k] = first_not_below(line);
            window_left_[k] = first_not_below(line - buffer);
        }
        for (std::uint64_t k = 1; k <= nx; ++k)
            window_right_[k] = first_above(grid_line(x_axis.start, x_axis.step, k) + buffer);
        end_last_ = first_above(grid_line(x_axis.start, x_axis.step, nx));
        for (std::uint64_t c = 0; c < nx; ++c) {
            const std::size_t to = c + 1 < nx ? begin_[c + 1] : end_last_;
            for (std::size_t p = begin_[c]; p < to; ++p) {
                const double y = by_x[p].y;
                if (y < column_min_[c]) column_min_[c] = y;
                if (y > column_max_[c]) column_max_[c] = y;
            }
        }
        build_y_slots();
    }

    // Tiles every strip (j, i) for j = 0 .. i - 1 into results[j].
    void tile_column_end(std::uint64_t i, std::vector<StripPlan>& results) {
        const std::size_t right = window_right_[i];
        const std::size_t strip_end = i == columns_ ? end_last_ : begin_[i];
        std::fill(histogram_.begin(), histogram_.end(), 0);
        std::size_t window_begin = right;
        double smin = infinity, smax = -infinity;
        for (std::uint64_t j = i; j-- > 0;) {
            if (column_min_[j] < smin) smin = column_min_[j];
            if (column_max_[j] > smax) smax = column_max_[j];
            const std::size_t target = window_left_[j];
            while (window_begin > target) {
                --window_begin;
                const std::size_t slot = y_slot_[window_begin];
                if (slot != no_slot) ++histogram_[slot];
            }
            StripPlan& out = results[j];
            const std::size_t strip_begin = begin_[j];
            if (strip_begin >= strip_end) {
                out.boxes.clear();
                out.count = 0;
                out.cost = 1.0;
                continue;
            }
            bool prefix_ready = false;
            std::uint64_t lower = 0, upper = 0;
            const auto count = [&](std::uint64_t k, double, std::uint64_t e,
                                   double) -> std::uint64_t {
                if (!prefix_ready) {
                    prefix_[0] = 0;
                    for (std::size_t s = 0; s < histogram_.size(); ++s)
                        prefix_[s + 1] = prefix_[s] + histogram_[s];
                    prefix_ready = true;
                }
                // Points below low: slots up to 2q; points up to high: up to
                // 2q + 1. The indices only move forward and a NaN threshold
                // moves neither, exactly as over the y-sorted list.
                const std::size_t ql = low_threshold_[k];
                const std::size_t qh = high_threshold_[e];
                const std::uint64_t below = ql == no_slot ? 0 : prefix_[2 * ql + 1];
                const std::uint64_t upto = qh == no_slot ? 0 : prefix_[2 * qh + 2];
                lower = std::max(lower, below);
                upper = std::max(upper, upto);
                return upper < lower ? 0 : upper - lower;
            };
            const auto fallback = [&](StripPlan& result) {
                if (!rows_) rows_.emplace(by_x_, limit_, max_cameras_);
                rows_->evaluate(strip_begin, strip_end, buffer_, result);
            };
            sweep_strip(grid_x(j), grid_x(i), smin, smax, window_begin < right, buffer_,
                        max_cameras_, y_, count, fallback, out);
        }
    }

private:
    double grid_x(std::uint64_t k) const { return grid_line(x_axis_.start, x_axis_.step, k); }

    // The thresholds the sweep can ask about are low (line k - b) and high
    // (line k + 1 + b) for every bin k; sorted and distinct, they cut the y
    // axis into slots: 2q is between thresholds q - 1 and q, 2q + 1 is
    // threshold q itself.
    void build_y_slots() {
        const std::uint64_t bins = y_.last_bin + 1;
        low_threshold_ = allocate<std::size_t>(bins, no_slot);
        high_threshold_ = allocate<std::size_t>(bins, no_slot);
        std::vector<double> values = allocate<double>(checked_mul(2, bins));
        std::size_t m = 0;
        for (std::uint64_t k = 0; k < bins; ++k) {
            const double low = grid_line(y_.start, y_.step, k) - buffer_;
            const double high = grid_line(y_.start, y_.step, k + 1) + buffer_;
            if (!std::isnan(low)) values[m++] = low;
            if (!std::isnan(high)) values[m++] = high;
        }
        values.resize(m);
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        const auto index_of = [&](double v) {
            if (std::isnan(v)) return no_slot;
            auto it = std::lower_bound(values.begin(), values.end(), v);
            SPLAT_ASSERT(it != values.end() && *it == v, "y threshold missing from its table");
            return static_cast<std::size_t>(it - values.begin());
        };
        for (std::uint64_t k = 0; k < bins; ++k) {
            low_threshold_[k] = index_of(grid_line(y_.start, y_.step, k) - buffer_);
            high_threshold_[k] = index_of(grid_line(y_.start, y_.step, k + 1) + buffer_);
        }
        histogram_ = allocate<std::uint64_t>(2 * values.size() + 1);
        prefix_ = allocate<std::uint64_t>(2 * values.size() + 2);
        y_slot_.resize(limit_);
        for (std::size_t p = 0; p < limit_; ++p) {
            const double y = by_x_[p].y;
            if (std::isnan(y)) {
                y_slot_[p] = no_slot;
                continue;
            }
            auto it = std::lower_bound(values.begin(), values.end(), y);
            const std::size_t q = static_cast<std::size_t>(it - values.begin());
            y_slot_[p] = (it != values.end() && *it == y) ? 2 * q + 1 : 2 * q;
        }
    }

    std::span<const Position> by_x_;
    double buffer_;
    std::uint64_t max_cameras_;
    YGrid y_;
    GridAxis x_axis_;
    std::uint64_t columns_;
    std::size_t limit_ = 0;
    std::size_t end_last_ = 0;
    std::vector<std::size_t> begin_, window_left_, window_right_;
    std::vector<double> column_min_, column_max_;
    std::vector<std::size_t> low_threshold_, high_threshold_;
    std::vector<std::size_t> y_slot_;
    std::vector<std::uint64_t> histogram_, prefix_;
    std::optional<RowIndex> rows_;
};

}  // namespace

// ---- sorting, extent, one-dimensional plans ----

std::vector<Position> sorted_by_x(std::span<const Position> positions) {
    std::vector<Position> out(positions.begin(), positions.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const Position& a, const Position& b) { return less_nan_last(a.x, b.x); });
    return out;
}

std::vector<Position> sorted_by_y(std::span<const Position> positions) {
    std::vector<Position> out(positions.begin(), positions.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const Position& a, const Position& b) { return less_nan_last(a.y, b.y); });
    return out;
}

Extent extent_of(std::span<const Position> positions) {
    Extent e{infinity, -infinity, infinity, -infinity};
    for (const Position& p : positions) {
        if (p.x < e.min_x) e.min_x = p.x;
        if (p.x > e.max_x) e.max_x = p.x;
        if (p.y < e.min_y) e.min_y = p.y;
        if (p.y > e.max_y) e.max_y = p.y;
    }
    return e;
}

std::vector<Rect> partition_1d_horizontal(std::span<const Position> positions,
                                          std::uint64_t max_cameras, double buffer, double y) {
    std::vector<Rect> out;
    if (positions.empty()) return out;
    const std::vector<Position> sorted = sorted_by_x(positions);
    horizontal_chunks(sorted, max_cameras, buffer, y, out);
    return out;
}

std::vector<Rect> partition_1d_vertical(std::span<const Position> positions,
                                        std::uint64_t max_cameras, double buffer, double x) {
    std::vector<Rect> out;
    if (positions.empty()) return out;
    if (max_cameras == 0) raise_fault("chunk size must be non-zero");
    const std::vector<Position> sorted = sorted_by_y(positions);
    const double hw = std::fmax(2.0 * buffer, min_box_size) * 0.5;
    chunks_along(sorted, max_cameras, buffer, &Position::y, [&](double c, double hh) {
        out.push_back({x - hw, x + hw, c - hh, c + hh});
    });
    return out;
}

// ---- grid ----

double nice_step(double min, double max, double target_bins) {
    check_range(min, max);
    const double raw = (max - min) / target_bins;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double nice = 10.0;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * mag >= raw) {
            nice = m;
            break;
        }
    }
    return mag * nice;
}

std::uint64_t saturating_index(double value) {
    if (!(value > 0.0)) return 0;  // NaN, zero and negatives
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

GridAxis grid_axis(double step, double min, double max) {
    const double start = step * std::floor(min / step);
    return {step, start, saturating_index(std::ceil((max - start) / step))};
}

// ---- rows and cost ----

std::int64_t row_key(double y) {
    const double v = std::round(y * row_key_scale);
    if (std::isnan(v)) return 0;
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

double aspect_cost(std::span<const Rect> rects) {
    double cost = 1.0;
    for (const Rect& r : rects) {
        const double w = r.max_x - r.min_x;
        const double h = r.max_y - r.min_y;
        cost *= std::fmax(w, h) / std::fmin(w, h);
    }
    return cost;
}

// ---- the strip programme ----

StripPlan plan_strips(std::span<const Position> by_x, const Extent& extent,
                      std::uint64_t max_cameras, double buffer, double target_bins) {
    // Set-up, in an order that fixes which failure wins: the x range, the
    // y range, the x grid, the table, then the y grid.
    const double step_x = nice_step(extent.min_x, extent.max_x, target_bins);
    check_range(extent.min_y, extent.max_y);
    const GridAxis x_axis = grid_axis(step_x, extent.min_x, extent.max_x);
    const double step_y = nice_step(extent.min_y, extent.max_y, target_bins);
    // The table is reserved whole here, its entries made as the programme
    // reaches them.
    std::vector<DpState> table;
    if (x_axis.bins > table.max_size()) allocation_fault(x_axis.bins, sizeof(DpState));
    try {
        table.reserve(static_cast<std::size_t>(x_axis.bins));
    } catch (const std::bad_alloc&) {
        allocation_fault(x_axis.bins, sizeof(DpState));
    } catch (const std::length_error&) {
        allocation_fault(x_axis.bins, sizeof(DpState));
    }
    if (x_axis.bins == 0)
        raise_fault("the x grid has no columns: the strip programme has no last entry");
    const GridAxis y_axis = grid_axis(step_y, extent.min_y, extent.max_y);
    const YGrid y_grid{y_axis.start, y_axis.step, y_axis.bins == 0 ? 0 : y_axis.bins - 1};

    FastStrips strips(by_x, buffer, max_cameras, x_axis, y_grid);
    const std::uint64_t nx = x_axis.bins;
    std::vector<StripPlan> results;
    for (std::uint64_t i = 1; i <= nx; ++i) {
        results.resize(static_cast<std::size_t>(i));
        strips.tile_column_end(i, results);
        table.emplace_back();
        DpState& entry = table.back();
        std::uint64_t winner = nx;  // none
        for (std::uint64_t j = 0; j < i; ++j) {
            const StripPlan& strip = results[j];
            std::uint64_t count = strip.count;
            double cost = strip.cost;
            if (j > 0) {
                const DpState& before = table[j - 1];
                count = before.count + strip.count;
                cost = strip.cost * before.cost;
            }
            if (count < entry.count || (count == entry.count && cost < entry.cost)) {
                entry.count = count;
                entry.cost = cost;
                entry.first_column = j;
                winner = j;
            }
        }
        if (winner != nx) entry.boxes = std::move(results[winner].boxes);
    }

    const DpState& last = table.back();
    if (last.count > infeasible_count - 1) raise_error(ErrorType::ValueError, no_solution_text);

    // Walk back from the last entry: each entry's last strip, right to left.
    std::vector<const DpState*> chain;
    for (std::uint64_t e = nx - 1;;) {
        const DpState& entry = table[e];
        chain.push_back(&entry);
        if (entry.first_column == 0) break;
        SPLAT_ASSERT(entry.first_column <= e, "strip plan refers to a later entry");
        e = entry.first_column - 1;
    }
    StripPlan plan;
    plan.count = last.count;
    plan.cost = last.cost;
    plan.boxes.reserve(static_cast<std::size_t>(last.count));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        plan.boxes.insert(plan.boxes.end(), (*it)->boxes.begin(), (*it)->boxes.end());
    SPLAT_ASSERT(plan.boxes.size() == plan.count, "strip plan lost rectangles");
    return plan;
}

// ---- texts ----

std::string display_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[512];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) raise_fault("could not format a float");
    return std::string(buffer, end);
}

std::string closing_line(std::uint64_t count, double cost) {
    std::string shown;
    if (std::isnan(cost)) {
        shown = "NaN";
    } else if (std::isinf(cost)) {
        shown = cost > 0 ? "inf" : "-inf";
    } else {
        char buffer[400];
        const int n = std::snprintf(buffer, sizeof buffer, "%.2f", cost);
        SPLAT_ASSERT(n > 0 && static_cast<std::size_t>(n) < sizeof buffer,
                     "could not format the aspect cost");
        shown.assign(buffer, static_cast<std::size_t>(n));
    }
    return "\xE2\x9C\x85 Created " + std::to_string(count) + " patches (aspect cost: " + shown +
           ")\n";
}

// ---- the entry ----

std::vector<Rect> patches(std::vector<Position> camera_positions,
                          std::optional<std::uint64_t> max_cameras,
                          std::optional<double> buffer_meters,
                          std::optional<std::uint64_t> target_bins) {
    const std::uint64_t limit = max_cameras.value_or(default_max_cameras);
    const double buffer = buffer_meters.value_or(default_buffer_meters);
    const double bins = static_cast<double>(target_bins.value_or(default_target_bins));
    if (camera_positions.empty())
        raise_error(ErrorType::ValueError, "Camera positions cannot be empty");

    const std::vector<Position>& positions = camera_positions;
    const Extent extent = extent_of(positions);
    const bool flat_x = std::fabs(extent.min_x - extent.max_x) < epsilon;
    const bool flat_y = std::fabs(extent.min_y - extent.max_y) < epsilon;
    const bool fits = positions.size() <= limit;
    const auto single = [&] {
        return std::vector<Rect>{{extent.min_x - buffer, extent.max_x + buffer,
                                  extent.min_y - buffer, extent.max_y + buffer}};
    };
    if (flat_x && flat_y) return single();
    if (flat_y)
        return fits ? single() : partition_1d_horizontal(positions, limit, buffer, extent.min_y);
    if (flat_x)
        return fits ? single() : partition_1d_vertical(positions, limit, buffer, extent.min_x);

    const std::vector<Position> by_x = sorted_by_x(positions);
    StripPlan plan = plan_strips(by_x, extent, limit, buffer, bins);
    console::print(closing_line(plan.count, plan.cost));
    return std::move(plan.boxes);
}

}  // namespace splat::patches
