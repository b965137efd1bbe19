// Shared helpers of the planner tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/fault.hpp"
#include "patches/planner.hpp"

namespace splat::patches {

// Declared in splat::patches beside Rect so that gtest finds it by argument-dependent lookup when
// it prints a failing rectangle. The order is min_x, max_x, min_y, max_y, which is not the order
// the sorting key in in_order uses.
inline std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.min_x << ", " << r.max_x << ", " << r.min_y << ", " << r.max_y << ")";
}

}  // namespace splat::patches

namespace patches_test {

using splat::patches::Position;
using splat::patches::Rect;

// Equal bit for bit, any NaN equal to any NaN.
inline bool same(double a, double b) {
    // NaNs are settled first, so two NaNs with different sign or payload bits still count as the
    // same, and a NaN never matches a number.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Compares the bits rather than using ==, so 0.0 and -0.0 differ here although == would call
    // them equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same(const Rect& a, const Rect& b) {
    return same(a.min_x, b.min_x) && same(a.max_x, b.max_x) && same(a.min_y, b.min_y) &&
           same(a.max_y, b.max_y);
}

// Checks the sizes first, so indexing both vectors in the loop stays in range. It then reports
// only the first differing rectangle, with its index.
inline ::testing::AssertionResult same_rects(const std::vector<Rect>& got,
                                             const std::vector<Rect>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure()
               << "got " << got.size() << " rectangles, want " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!same(got[i], want[i]))
            return ::testing::AssertionFailure()
                   << "rectangle " << i << ": got " << got[i] << ", want " << want[i];
    return ::testing::AssertionSuccess();
}

// Close to within a few units in the last place, for worked examples whose
// values are written as decimals.
inline ::testing::AssertionResult near_rects(const std::vector<Rect>& got,
                                             const std::vector<Rect>& want) {
    const auto close = [](double a, double b) {
        // The tolerance is relative to the wanted value b, with a floor of 1. For b = 1000 a
        // difference of up to 1e-9 passes, and for b = 0.001 only 1e-12. The a == b test lets
        // equal infinities pass, since their difference is NaN. A NaN on either side never passes.
        return a == b || std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
    };
    if (got.size() != want.size())
        return ::testing::AssertionFailure()
               << "got " << got.size() << " rectangles, want " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Rect& g = got[i];
        const Rect& w = want[i];
        if (!close(g.min_x, w.min_x) || !close(g.max_x, w.max_x) || !close(g.min_y, w.min_y) ||
            !close(g.max_y, w.max_y))
            return ::testing::AssertionFailure()
                   << "rectangle " << i << ": got " << g << ", want " << w;
    }
    return ::testing::AssertionSuccess();
}

// Rectangles in a fixed order, for plans whose order is not specified.
inline std::vector<Rect> in_order(std::vector<Rect> rects) {
    // std::tie compares lexicographically, so rectangles are ordered by min_y first, then min_x,
    // max_y and max_x.
    std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) {
        return std::tie(a.min_y, a.min_x, a.max_y, a.max_x) <
               std::tie(b.min_y, b.min_x, b.max_y, b.max_x);
    });
    return rects;
}

// The planner's outcome with what it printed on standard output.
struct Run {
    std::vector<Rect> boxes;
    std::string printed;
    std::optional<splat::ErrorType> error;
    std::string error_text;
    bool fault = false;
    std::string fault_text;
};

// The output of patches is captured around the call. splat::Error and splat::Fault are caught
// separately: an Error fills error and error_text, a Fault fills fault and fault_text, and in both
// cases boxes stay empty.
inline Run run(const std::vector<Position>& positions, std::optional<std::uint64_t> max_cameras,
               std::optional<double> buffer, std::optional<std::uint64_t> target_bins) {
    Run out;
    ::testing::internal::CaptureStdout();
    try {
        out.boxes = splat::patches::patches(positions, max_cameras, buffer, target_bins);
    } catch (const splat::Error& error) {
        out.error = error.type();
        out.error_text = error.text();
    } catch (const splat::Fault& fault) {
        out.fault = true;
        out.fault_text = fault.what();
    }
    // Read after the try block, so the printed text is kept even when the call threw one of the
    // two caught types.
    out.printed = ::testing::internal::GetCapturedStdout();
    return out;
}

}  // namespace patches_test
