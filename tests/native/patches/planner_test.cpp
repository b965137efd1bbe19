// The planner on hand-made cases: the entry and its one-dimensional plans,
// the grid, the strip programme, strip tiling and the rows fallback, the
// closing line and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "patches/planner.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

using namespace splat::patches;
using patches_test::in_order;
using patches_test::near_rects;
using patches_test::run;
using patches_test::same_rects;
using reference::partition_rows;
using reference::tile_strip;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const std::string check_mark = "\xE2\x9C\x85";

std::vector<Position> horizontal_line(int n, double y) {
    std::vector<Position> out;
    for (int i = 0; i < n; ++i) out.push_back({static_cast<double>(i), y});
    return out;
}

// ---- entry and one-dimensional plans ----

TEST(Entry, OnePositionWithDefaults) {
    auto r = run({{3, 4}}, {}, {}, {});
    EXPECT_TRUE(same_rects(r.boxes, {{1.5, 4.5, 2.5, 5.5}}));
    EXPECT_EQ(r.printed, "");
}

TEST(Entry, PositionsOnOnePointAreNeverSplit) {
    std::vector<Position> ten(10, {7, -2});
    EXPECT_TRUE(same_rects(run(ten, 3, 1.5, {}).boxes, {{5.5, 8.5, -3.5, -0.5}}));
    // Not even with max_cameras 0, and with no minimum size.
    EXPECT_TRUE(same_rects(run(ten, 0, 0.0, {}).boxes, {{7, 7, -2, -2}}));
}

TEST(Entry, EmptyListIsValueErrorAfterConversion) {
    auto r = run({}, 0, 0.0, 0);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, splat::ErrorType::ValueError);
    EXPECT_EQ(r.error_text, "Camera positions cannot be empty");
    EXPECT_EQ(r.printed, "");
}

TEST(Entry, HorizontalLineIsCutIntoChunks) {
    auto line = horizontal_line(1000, 2);
    auto r = run(line, 300, 1.5, {});
    EXPECT_TRUE(same_rects(r.boxes, {{-1.5, 300.5, 0.5, 3.5},
                                     {298.5, 600.5, 0.5, 3.5},
                                     {598.5, 900.5, 0.5, 3.5},
                                     {898.5, 1000.5, 0.5, 3.5}}));
    EXPECT_EQ(r.printed, "");

    // The input order does not matter: the chunks follow x.
    std::vector<Position> reversed(line.rbegin(), line.rend());
    EXPECT_TRUE(same_rects(run(reversed, 300, 1.5, {}).boxes, r.boxes));

    // Buffer 0: the height is the minimum box size.
    auto thin = run(line, 300, 0.0, {}).boxes;
    ASSERT_EQ(thin.size(), 4u);
    for (const Rect& rect : thin) {
        EXPECT_DOUBLE_EQ(rect.min_y, 1.95);
        EXPECT_DOUBLE_EQ(rect.max_y, 2.05);
    }
    EXPECT_TRUE(same_rects({thin[0]}, {{0, 299, 2 - 0.05, 2 + 0.05}}));
}

TEST(Entry, DefaultMaxCamerasIs700) {
    EXPECT_TRUE(
        same_rects(run(horizontal_line(700, 2), {}, 1.5, {}).boxes, {{-1.5, 700.5, 0.5, 3.5}}));
    EXPECT_TRUE(same_rects(run(horizontal_line(701, 2), {}, 1.5, {}).boxes,
                           {{-1.5, 700.5, 0.5, 3.5}, {698.5, 701.5, 0.5, 3.5}}));
}

TEST(Entry, VerticalLineIsCutAlongY) {
    std::vector<Position> line;
    for (int i = 999; i >= 0; --i) line.push_back({5, static_cast<double>(i)});
    auto r = run(line, 300, 1.5, {});
    EXPECT_TRUE(same_rects(r.boxes, {{3.5, 6.5, -1.5, 300.5},
                                     {3.5, 6.5, 298.5, 600.5},
                                     {3.5, 6.5, 598.5, 900.5},
                                     {3.5, 6.5, 898.5, 1000.5}}));
    auto thin = run(line, 300, 0.0, {}).boxes;
    ASSERT_EQ(thin.size(), 4u);
    EXPECT_DOUBLE_EQ(thin[0].min_x, 4.95);
    EXPECT_DOUBLE_EQ(thin[0].max_x, 5.05);
}

TEST(Entry, TinySpreadInXWithFewPositionsGivesOneRectangleWithoutMinimumSize) {
    const double dx = 1e-17;  // below epsilon
    auto r = run({{0, 0}, {dx, 10}, {0, 5}}, 10, 1.5, {});
    EXPECT_TRUE(same_rects(r.boxes, {{-1.5, dx + 1.5, -1.5, 11.5}}));
    EXPECT_TRUE(same_rects(run({{0, 0}, {dx, 10}}, 10, 0.0, {}).boxes, {{0, dx, 0, 10}}));
    EXPECT_EQ(r.printed, "");
}

TEST(Entry, ExactlyEpsIsNotFlat) {
    // A spread of epsilon itself is not flat: the strip programme runs.
    auto r = run({{1, 0}, {1 + epsilon, 10}}, 10, 1.5, 10);
    EXPECT_NE(r.printed, "");
    EXPECT_EQ(r.boxes.size(), 1u);
}

TEST(Entry, ZeroMaxCamerasOnALineIsAFault) {
    auto r = run(horizontal_line(5, 2), 0, 1.5, {});
    EXPECT_TRUE(r.fault);
    EXPECT_EQ(r.fault_text, "chunk size must be non-zero");
    std::vector<Position> vertical{{1, 0}, {1, 3}};
    EXPECT_TRUE(run(vertical, 0, 1.5, {}).fault);
    // A line that fits needs no chunks: not with max_cameras >= n.
    EXPECT_FALSE(run(horizontal_line(5, 2), 5, 1.5, {}).fault);
}

TEST(Entry, OneDimensionalPlansDirectly) {
    EXPECT_TRUE(partition_1d_horizontal({}, 0, 1.5, 0).empty());
    EXPECT_TRUE(partition_1d_vertical({}, 0, 1.5, 0).empty());
    // A NaN buffer makes both sums NaN, and the minimum size takes over.
    auto r = partition_1d_horizontal(std::vector<Position>{{1, 0}, {0, 0}}, 1, nan, 0);
    EXPECT_TRUE(same_rects(r, {{-0.05, 0.05, -0.05, 0.05}, {1 - 0.05, 1 + 0.05, -0.05, 0.05}}));
}

TEST(Entry, LineWithTargetBinsZeroDoesNotUseIt) {
    EXPECT_EQ(run(horizontal_line(1000, 2), 300, 1.5, 0).boxes.size(), 4u);
}

// ---- grid ----

TEST(Grid, StepStartAndBins) {
    struct Case {
        double min, max, target;
        double step, start;
        std::uint64_t bins;
    };
    const Case cases[] = {
        {0, 1234, 100, 20, 0, 62}, {-7, 1234, 100, 20, -20, 63}, {0, 3, 1, 5, 0, 1},
        {0, 95, 10, 10, 0, 10},    {0, 1, 1, 1, 0, 1},           {0, 1, 100, 0.01, 0, 100},
        {0, 102, 10, 20, 0, 6},    {0, 1, 10, 0.1, 0, 10},       {0, 9, 2, 5, 0, 2},
        {0, 1, 2, 0.5, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << " " << c.max << " " << c.target);
        const double step = nice_step(c.min, c.max, c.target);
        EXPECT_DOUBLE_EQ(step, c.step);
        const GridAxis axis = grid_axis(step, c.min, c.max);
        EXPECT_DOUBLE_EQ(axis.start, c.start);
        EXPECT_EQ(axis.bins, c.bins);
    }
}

TEST(Grid, SaturatingIndex) {
    EXPECT_EQ(saturating_index(nan), 0u);
    EXPECT_EQ(saturating_index(-3.5), 0u);
    EXPECT_EQ(saturating_index(-0.0), 0u);
    EXPECT_EQ(saturating_index(0.99), 0u);
    EXPECT_EQ(saturating_index(7.9), 7u);
    EXPECT_EQ(saturating_index(18446744073709549568.0), 18446744073709549568u);
    EXPECT_EQ(saturating_index(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(saturating_index(inf), UINT64_MAX);
}

TEST(Grid, InvalidRangeIsAFaultShowingTheBounds) {
    try {
        nice_step(inf, -inf, 100);
        FAIL() << "no fault";
    } catch (const splat::Fault& fault) {
        EXPECT_EQ(std::string(fault.what()), "Invalid range: [inf, -inf]");
    }
    try {
        nice_step(inf, inf, 100);
        FAIL() << "no fault";
    } catch (const splat::Fault& fault) {
        EXPECT_EQ(std::string(fault.what()), "Invalid range: [inf, inf]");
    }
    try {
        nice_step(2.5, 1, 100);
        FAIL() << "no fault";
    } catch (const splat::Fault& fault) {
        EXPECT_EQ(std::string(fault.what()), "Invalid range: [2.5, 1]");
    }
}

TEST(Grid, DisplayFloat) {
    EXPECT_EQ(display_float(inf), "inf");
    EXPECT_EQ(display_float(-inf), "-inf");
    EXPECT_EQ(display_float(nan), "NaN");
    EXPECT_EQ(display_float(-nan), "NaN");
    EXPECT_EQ(display_float(1.0), "1");
    EXPECT_EQ(display_float(-0.0), "-0");
    EXPECT_EQ(display_float(0.1), "0.1");
    EXPECT_EQ(display_float(1e21), "1000000000000000000000");
    EXPECT_EQ(display_float(1.5e-7), "0.00000015");
}

// ---- set-up failures, in their order ----

TEST(SetUp, FailuresAndTheirOrder) {
    struct Case {
        const char* name;
        std::vector<Position> positions;
        std::uint64_t target;
        std::string text;  // fault text, or a prefix ending in '*'
    };
    const std::uint64_t huge = UINT64_MAX;
    const Case cases[] = {
        {"every x NaN", {{nan, 0}, {nan, 1}}, 100, "Invalid range: [inf, -inf]"},
        {"every x the same infinity", {{inf, 0}, {inf, 1}}, 100, "Invalid range: [inf, inf]"},
        {"every y NaN", {{0, nan}, {1, nan}}, 100, "Invalid range: [inf, -inf]"},
        {"x range before y range", {{inf, nan}, {inf, nan}}, 100, "Invalid range: [inf, inf]"},
        {"y range before the table", {{0, nan}, {1, nan}}, huge, "Invalid range: [inf, -inf]"},
        {"target_bins 0", {{0, 0}, {1, 1}}, 0, "the x grid has no columns*"},
        {"an infinite x among finite ones", {{0, 0}, {inf, 1}}, 100, "the x grid has no columns*"},
        {"a table beyond the address space", {{0, 0}, {1, 1}}, huge, "capacity overflow"},
        {"a table that cannot be allocated",
         {{0, 0}, {1, 1}},
         100000000000000000u,
         "memory allocation of *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's allocator ends the process on a request it cannot
        // meet instead of throwing std::bad_alloc, so this path is not there.
        if (c.text.starts_with("memory allocation of")) continue;
#endif
        auto r = run(c.positions, 10, 1.5, c.target);
        ASSERT_TRUE(r.fault);
        if (c.text.back() == '*')
            EXPECT_EQ(r.fault_text.substr(0, c.text.size() - 1),
                      c.text.substr(0, c.text.size() - 1));
        else
            EXPECT_EQ(r.fault_text, c.text);
        EXPECT_EQ(r.printed, "");
    }
}

TEST(SetUp, InfiniteYAmongFiniteOnesGivesNanYBounds) {
    auto r = run({{0, 0}, {1, 1}, {2, inf}}, 10, 1.5, 10);
    ASSERT_FALSE(r.fault);
    ASSERT_FALSE(r.error);
    ASSERT_FALSE(r.boxes.empty());
    for (const Rect& rect : r.boxes) {
        EXPECT_TRUE(std::isnan(rect.min_y));
        EXPECT_TRUE(std::isnan(rect.max_y));
    }
}

// ---- the strip programme ----

TEST(Programme, TwoPointsWithDefaults) {
    auto r = run({{0, 0}, {1, 1}}, {}, {}, {});
    EXPECT_TRUE(same_rects(r.boxes, {{-1.5, 2.5, -1.5, 2.5}}));
    EXPECT_EQ(r.printed, check_mark + " Created 1 patches (aspect cost: 1.00)\n");
}

TEST(Programme, TwoClustersStayOneColumnWide) {
    std::vector<Position> positions;
    for (double shift : {0.0, 100.0})
        for (double x : {0.0, 1.0, 2.0})
            for (double y : {0.0, 1.0}) positions.push_back({x + shift, y});
    auto r = run(positions, 6, 1.5, 10);
    EXPECT_TRUE(same_rects(r.boxes, {{-1.5, 21.5, -1.5, 2.5}, {98.5, 121.5, -1.5, 2.5}}));
    EXPECT_EQ(r.printed, check_mark + " Created 2 patches (aspect cost: 33.06)\n");
}

TEST(Programme, TwoVerticalLines) {
    std::vector<Position> positions;
    for (int y = 0; y < 10; ++y) {
        positions.push_back({0, static_cast<double>(y)});
        positions.push_back({1, static_cast<double>(y)});
    }
    auto narrow = run(positions, 10, 0.2, 2);
    EXPECT_TRUE(near_rects(narrow.boxes, {{-0.2, 0.7, -0.2, 10.2}, {0.3, 1.2, -0.2, 10.2}}));
    EXPECT_EQ(narrow.printed.substr(0, check_mark.size() + 19), check_mark + " Created 2 patches ");

    auto wide = run(positions, 10, 0.5, 2);
    ASSERT_TRUE(wide.error.has_value());
    EXPECT_EQ(*wide.error, splat::ErrorType::ValueError);
    EXPECT_EQ(wide.error_text, "No solution found - try increasing max_cameras or reducing buffer");
    EXPECT_EQ(wide.printed, "");
}

TEST(Programme, FewPositionsGetTheWholeGridWidenedByTheBuffer) {
    std::vector<Position> positions{{0.3, 0.7}, {2.2, 9.1}, {7.7, 4.4}, {5.0, 5.0}};
    const double b = 0.75;
    auto r = run(positions, 4, b, 10);
    const GridAxis x = grid_axis(nice_step(0.3, 7.7, 10), 0.3, 7.7);
    const GridAxis y = grid_axis(nice_step(0.7, 9.1, 10), 0.7, 9.1);
    EXPECT_TRUE(same_rects(r.boxes, {{x.start - b, x.start + x.step * x.bins + b, y.start - b,
                                      y.start + y.step * y.bins + b}}));
    EXPECT_EQ(r.printed.substr(0, check_mark.size() + 19), check_mark + " Created 1 patches ");
}

TEST(Programme, PositionOnTheLastGridLineBelongsToTheLastColumn) {
    // x lines 0, 5, 10 and y lines 0, 10, 20: the strip of both columns
    // reaches up to y = 20 only because (10, 20) belongs to it.
    auto r = run({{0, 0}, {10, 20}}, 10, 0.0, 2);
    EXPECT_TRUE(same_rects(r.boxes, {{0, 10, 0, 20}}));
}

TEST(Programme, SingleColumnIsClosedOnBothSides) {
    // x grid 0..5 with one column: the position on its right line belongs to it.
    auto r = run({{0, 0}, {5, 1}, {2, 5}}, 10, 0.0, 1);
    EXPECT_TRUE(same_rects(r.boxes, {{0, 5, 0, 5}}));
}

TEST(Programme, RowsFallbackInThePlan) {
    // One column and one y bin: the window holds all 31 positions, and the
    // dense row at y = 5 is cut into chunks; the single position has its own row.
    std::vector<Position> positions{{0, 0}};
    for (int i = 0; i < 30; ++i) positions.push_back({i * 0.1, 5.0});
    auto r = run(positions, 10, 0.5, 1);
    ASSERT_FALSE(r.error) << r.error_text;
    std::vector<Position> row(positions.begin() + 1, positions.end());
    std::vector<Rect> want = partition_1d_horizontal(row, 10, 0.5, 5.0);
    want.push_back({-0.5, 0.5, -0.5, 0.5});
    EXPECT_TRUE(same_rects(in_order(r.boxes), in_order(want)));
    EXPECT_EQ(r.printed, check_mark + " Created 4 patches (aspect cost: 6.86)\n");
}

TEST(Programme, ZeroMaxCamerasInTwoDimensions) {
    // Rows of one position each never pass the density test: no plan.
    auto sparse = run({{0, 0}, {1, 1}}, 0, 1.5, 10);
    ASSERT_TRUE(sparse.error.has_value());
    EXPECT_EQ(sparse.error_text,
              "No solution found - try increasing max_cameras or reducing buffer");
    // A row that passes it goes to the one-dimensional cut with 0: a fault.
    auto dense = run({{0, 0}, {0.01, 0}, {1, 1}}, 0, 1.5, 10);
    EXPECT_TRUE(dense.fault);
    EXPECT_EQ(dense.fault_text, "chunk size must be non-zero");
    EXPECT_EQ(dense.printed, "");
}

// ---- strip tiling ----
//
// The worked cases of one strip's tiling and of the rows fallback, on the
// reference planner: the equivalence tests hold the fast strip programme to
// it, so these pin the rules it follows.

TEST(TileStrip, StacksBinsWhileTheWindowFits) {
    std::vector<Position> points{{0.5, 0.5}, {0.5, 1.5}, {0.5, 2.5}};
    StripPlan r = tile_strip(0, 1, points, points, 0, 2, YGrid{0, 1, 2});
    EXPECT_TRUE(same_rects(r.boxes, {{0, 1, 0, 2}, {0, 1, 2, 3}}));
    EXPECT_EQ(r.count, 2u);
    EXPECT_DOUBLE_EQ(r.cost, 2.0 * 1.0);
}

TEST(TileStrip, PointOnABinLineCountsForBothWindows) {
    const YGrid grid{0, 1, 3};
    // y = 2.0 lies in the window ending at 2 and in the one starting at 2:
    // with max_cameras 1 each pair overfills its first bin.
    for (auto points : {std::vector<Position>{{0.5, 1.5}, {0.5, 2.0}},
                        std::vector<Position>{{0.5, 2.0}, {0.5, 2.5}}}) {
        StripPlan r = tile_strip(0, 1, points, points, 0, 1, grid);
        EXPECT_EQ(r.count, infeasible_count);
        EXPECT_TRUE(r.boxes.empty());
        EXPECT_EQ(r.cost, inf);
    }
    std::vector<Position> apart{{0.5, 1.5}, {0.5, 2.0001}};
    StripPlan r = tile_strip(0, 1, apart, apart, 0, 1, grid);
    EXPECT_TRUE(same_rects(r.boxes, {{0, 1, 1, 2}, {0, 1, 2, 3}}));
}

TEST(TileStrip, BufferedNeighboursCount) {
    // The strip holds one point, but its buffered window takes in two more
    // from beside the strip.
    std::vector<Position> strip{{0.5, 0.5}};
    std::vector<Position> all{{1.2, 0.5}, {0.5, 0.5}, {-0.2, 0.6}};
    EXPECT_EQ(tile_strip(0, 1, strip, all, 0.25, 2, YGrid{0, 1, 0}).count, infeasible_count);
    EXPECT_EQ(tile_strip(0, 1, strip, all, 0.25, 3, YGrid{0, 1, 0}).count, 1u);
    EXPECT_EQ(tile_strip(0, 1, strip, all, 0.1, 2, YGrid{0, 1, 0}).count, 1u);
}

TEST(TileStrip, EmptyBinsAreNotSkipped) {
    std::vector<Position> points{{0.5, 0.5}, {0.5, 4.5}};
    StripPlan r = tile_strip(0, 1, points, points, 0, 5, YGrid{0, 1, 9});
    EXPECT_TRUE(same_rects(r.boxes, {{0, 1, 0, 5}}));
}

TEST(TileStrip, NoBufferedPointsGivesOneRectangleUncounted) {
    // A negative buffer shrinks the window until it holds nothing.
    std::vector<Position> points{{0.5, 0.5}, {0.5, 2.5}};
    StripPlan r = tile_strip(0, 1, points, points, -0.6, 0, YGrid{0, 1, 5});
    EXPECT_TRUE(same_rects(r.boxes, {{0.6, 0.4, 0.6, 2.4}}));
    EXPECT_EQ(r.count, 1u);
}

TEST(TileStrip, BinRangeOutsideTheGrid) {
    // A point below the grid start gives bin 0 (its own window counts nothing);
    // a strip whose y values are all NaN has lo above hi and no rectangles.
    std::vector<Position> points{{0.5, -5}};
    StripPlan below = tile_strip(0, 1, points, points, 0, 5, YGrid{0, 1, 3});
    EXPECT_TRUE(same_rects(below.boxes, {{0, 1, 0, 1}}));
    std::vector<Position> nan_y{{0.5, nan}};
    StripPlan none = tile_strip(0, 1, nan_y, nan_y, 0, 5, YGrid{0, 1, 3});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.cost, 1.0);
}

// ---- the rows fallback ----

TEST(RowsFallback, RowsOfFewPointsHaveNoPlan) {
    std::vector<Position> points{{0.5, 0.1}, {0.5, 0.2}, {0.5, 0.3}};
    StripPlan r = tile_strip(0, 1, points, points, 0, 2, YGrid{0, 1, 0});
    EXPECT_EQ(r.count, infeasible_count);
    EXPECT_EQ(r.cost, inf);
    EXPECT_TRUE(r.boxes.empty());
}

TEST(RowsFallback, DenseRowIsCutSparseRowIsNot) {
    std::vector<Position> dense, sparse;
    for (int i = 0; i < 30; ++i) {
        dense.push_back({i * 0.1, 5.0});
        sparse.push_back({i * 0.11, 5.0});
    }
    StripPlan r = tile_strip(0, 3, dense, dense, 0, 10, YGrid{0, 10, 0});
    ASSERT_EQ(r.count, 3u);
    EXPECT_TRUE(same_rects(r.boxes, partition_1d_horizontal(dense, 10, 0, 5.0)));
    EXPECT_TRUE(near_rects({r.boxes[0]}, {{0, 0.9, 4.95, 5.05}}));
    EXPECT_EQ(tile_strip(0, 4, sparse, sparse, 0, 10, YGrid{0, 10, 0}).count, infeasible_count);
}

TEST(RowsFallback, RowKeys) {
    EXPECT_EQ(row_key(2.0004), 2000);
    EXPECT_EQ(row_key(2.0006), 2001);
    EXPECT_EQ(row_key(0.0005), 1);  // half away from zero
    EXPECT_EQ(row_key(-0.0005), -1);
    EXPECT_EQ(row_key(-2.0006), -2001);
    EXPECT_EQ(row_key(nan), 0);
    EXPECT_EQ(row_key(1e300), INT64_MAX);
    EXPECT_EQ(row_key(-1e300), INT64_MIN);
    EXPECT_EQ(row_key(inf), INT64_MAX);
}

TEST(RowsFallback, SinglePointRowWithZeroBufferCostsNaN) {
    std::vector<Position> points{{0, 0}, {0.01, 0}, {3, 1}};
    StripPlan r = partition_rows(points, 0, 1);
    ASSERT_EQ(r.count, 3u);
    EXPECT_TRUE(same_rects(in_order(r.boxes), in_order({{-0.05, 0.05, -0.05, 0.05},
                                                        {0.01 - 0.05, 0.01 + 0.05, -0.05, 0.05},
                                                        {3, 3, 1, 1}})));
    EXPECT_TRUE(std::isnan(r.cost));
}

TEST(RowsFallback, OtherRowsTakenInByTheBufferAreNotCounted) {
    // Two rows 0.001 apart: each holds 2 points <= max_cameras 2, yet the
    // dense row of 3 makes the fallback apply.
    std::vector<Position> points{{0, 0}, {0.01, 0}, {0.02, 0}, {0, 0.001}, {0.01, 0.001}};
    StripPlan r = partition_rows(points, 1.0, 2);
    ASSERT_EQ(r.count, 3u);  // two chunks of the dense row, one rectangle for the other
}

// ---- cost and closing line ----

TEST(Cost, AspectCost) {
    EXPECT_EQ(aspect_cost({}), 1.0);
    std::vector<Rect> two{{0, 2, 0, 1}, {0, 1, 0, 3}};
    EXPECT_EQ(aspect_cost(two), 6.0);
    EXPECT_EQ(aspect_cost(std::vector<Rect>{{0, 0, 0, 1}}), inf);
    EXPECT_TRUE(std::isnan(aspect_cost(std::vector<Rect>{{1, 1, 2, 2}})));
    EXPECT_EQ(aspect_cost(std::vector<Rect>{{0, nan, 0, 2}}), 1.0);  // NaN side: the other
}

TEST(Cost, ClosingLine) {
    struct Case {
        std::uint64_t count;
        double cost;
        const char* shown;
    };
    const Case cases[] = {
        {1, 1.0, "1.00"},
        {2, 33.0625, "33.06"},  // an exact tie goes to even
        {3, 0.125, "0.12"},
        {3, 0.375, "0.38"},
        {3, 2.675, "2.67"},  // 2.67499...
        {3, 1.005, "1.00"},
        {3, 6.859, "6.86"},
        {3, 1e20, "100000000000000000000.00"},
        {0, inf, "inf"},
        {0, -inf, "-inf"},
        {0, nan, "NaN"},
        {0, -0.001, "-0.00"},
        {999998, 12345.678, "12345.68"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(closing_line(c.count, c.cost), check_mark + " Created " +
                                                     std::to_string(c.count) +
                                                     " patches (aspect cost: " + c.shown + ")\n");
}

}  // namespace
