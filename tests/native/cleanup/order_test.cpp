// The order in which the keep test judges splats, and the keep test run in
// that order against the keep test of each record on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/grid.hpp"
#include "cleanup/order.hpp"

namespace {

using splat::cleanup::CellKey;
using splat::cleanup::CellOrder;
using splat::cleanup::radix_sort;

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

// Every size, key width and spread of keys sorts as a stable sort does:
// few distinct keys, all keys equal (a pass that moves nothing), keys that
// use every bit, and sizes on both sides of a chunk.
TEST(RadixSort, SortsStablyLikeAStableSort) {
    std::mt19937_64 rng(1);
    for (std::size_t n : {0, 1, 2, 3, 100, 16383, 16385, 70000, 300001}) {
        for (unsigned bits : {1u, 5u, 11u, 12u, 22u, 23u, 30u, 32u}) {
            for (int spread : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << n << " values, " << bits << " bits, spread " << spread);
                const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
                std::vector<std::uint64_t> a(n), b(n + 5);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint64_t key = spread == 0   ? 3 & mask
                                              : spread == 1 ? rng() % 7 & mask
                                                            : rng() & mask;
                    a[i] = key << 32 | i;  // the index below shows stability
                }
                std::vector<std::uint64_t> want = a;
                std::stable_sort(want.begin(), want.end(), [](std::uint64_t x, std::uint64_t y) {
                    return (x >> 32) < (y >> 32);
                });
                const auto got =
                    radix_sort(std::span<std::uint64_t>(a), std::span<std::uint64_t>(b), bits,
                               [](std::uint64_t v) { return v >> 32; });
                ASSERT_EQ(got.size(), n);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
            }
        }
    }
}

// Within a box narrow enough for full resolution every cell has its own
// key; every key stays below 2^bits(); cells outside the box take the key
// of the nearest cell inside.
TEST(CellOrder, KeysAreDistinctInsideAndClampedOutside) {
    const CellOrder small({-3, 5, 0}, {12, 9, 40});
    std::set<std::uint32_t> keys;
    for (int x = -3; x <= 12; ++x)
        for (int y = 5; y <= 9; ++y)
            for (int z = 0; z <= 40; ++z) {
                const std::uint32_t k = small.key({x, y, z});
                EXPECT_LT(std::uint64_t{k}, std::uint64_t{1} << small.bits());
                keys.insert(k);
            }
    EXPECT_EQ(keys.size(), 16u * 5u * 41u);
    EXPECT_EQ(small.key({-100, 5, 0}), small.key({-3, 5, 0}));
    EXPECT_EQ(small.key({int_max, int_min, int_max}), small.key({12, 5, 40}));

    // The whole 32-bit range on every axis, and a box of one cell.
    const CellOrder wide({int_min, int_min, int_min}, {int_max, int_max, int_max});
    EXPECT_EQ(wide.bits(), 30u);
    for (CellKey c : {CellKey{int_min, int_min, int_min}, CellKey{int_max, int_max, int_max},
                      CellKey{0, -1, 1}})
        EXPECT_LT(std::uint64_t{wide.key(c)}, std::uint64_t{1} << 30);
    EXPECT_NE(wide.key({int_min, 0, 0}), wide.key({int_max, 0, 0}));
    const CellOrder one({4, 4, 4}, {4, 4, 4});
    EXPECT_EQ(one.bits(), 0u);
    EXPECT_EQ(one.key({4, 4, 4}), 0u);
    EXPECT_EQ(one.key({-9, 9, 0}), 0u);
}

// Records of x, y, z and the three scales, as little-endian floats.
constexpr std::size_t record_size = 24;

splat::cleanup::PlyHeader layout() {
    splat::cleanup::PlyHeader h;
    h.vertex_size = record_size;
    h.x_offset = 0;
    h.y_offset = 4;
    h.z_offset = 8;
    h.scale_0_offset = 12;
    h.scale_1_offset = 16;
    h.scale_2_offset = 20;
    return h;
}

std::vector<std::byte> awkward_records(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {3e9f, -3e9f, 2147483648.0f, -2147483648.0f, nan, inf, -inf, 0.0f};
    std::vector<std::byte> records(n * record_size);
    for (std::size_t i = 0; i < n; ++i) {
        float v[6];
        const float u = unit(rng);
        if (u < 0.6f) {  // among the points
            v[0] = unit(rng) * 12 - 2, v[1] = unit(rng) * 6 - 2, v[2] = unit(rng) * 4 - 1;
        } else if (u < 0.8f) {  // along the thin columns
            v[0] = 10 + unit(rng) * 5, v[1] = unit(rng), v[2] = unit(rng) * 70 - 35;
        } else if (u < 0.9f) {  // at the ends of the cell range
            v[0] = edges[rng() % 8], v[1] = edges[rng() % 8], v[2] = edges[rng() % 8];
        } else if (i > 0 && u < 0.95f) {  // the same splat again
            std::memcpy(v, records.data() + (rng() % i) * record_size, 12);
        } else {  // far off
            v[0] = unit(rng) * 2e5f - 1e5f, v[1] = unit(rng) * 2e5f, v[2] = -unit(rng) * 1e5f;
        }
        v[3] = unit(rng) * 3 - 3, v[4] = unit(rng) * 3 - 3, v[5] = u < 0.02f ? nan : unit(rng) - 2;
        std::memcpy(records.data() + i * record_size, v, sizeof v);
    }
    return records;
}

std::vector<splat::cleanup::GridPoint> points_near_records(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double edges[] = {3e9, -3e9, 2147483648.0, -2147483648.0,
                            std::numeric_limits<double>::quiet_NaN()};
    std::vector<splat::cleanup::GridPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = unit(rng);
        if (u < 0.7)
            points.push_back({unit(rng) * 12 - 2, unit(rng) * 6 - 2, unit(rng) * 4 - 1});
        else if (u < 0.9)
            points.push_back({10 + std::floor(unit(rng) * 5), 0.5, unit(rng) * 70 - 35});
        else if (u < 0.95)
            points.push_back({edges[rng() % 5], edges[rng() % 5], edges[rng() % 5]});
        else
            points.push_back(points.empty() ? splat::cleanup::GridPoint{0, 0, 0}
                                            : points[rng() % points.size()]);
    }
    return points;
}

// The filter in cell order gives each record the flag that the keep test
// of that record alone gives, for every neighbour requirement, with and
// without bounds, on counts that span many chunks.
TEST(FilterSplats, GivesEveryRecordItsOwnKeepTestResult) {
    const splat::cleanup::PlyHeader h = layout();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{70001}}) {
        const std::vector<std::byte> records = awkward_records(n, n + 1);
        for (double radius : {1.0, 0.35, -2.0}) {
            const splat::cleanup::NeighbourGrid grid =
                splat::cleanup::NeighbourGrid::build(points_near_records(30000, 9), radius);
            for (std::uint64_t need : {0, 1, 4, 50, 100000}) {
                for (bool bounded : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << n << " records, radius " << radius << ", min_neighbors " << need
                                 << (bounded ? ", bounds" : ""));
                    splat::cleanup::KeepRules rules;
                    if (bounded) rules.bounds = std::array<double, 6>{-1, -1.5, -0.5, 9, 3, 2};
                    rules.max_area = 0.3;
                    rules.min_neighbors = need;
                    rules.radius = radius;
                    rules.grid = &grid;
                    std::vector<std::uint8_t> flags(n, 7);
                    splat::cleanup::filter_splats(records.data(), n, h, rules, flags.data());
                    std::size_t kept = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        const bool want =
                            splat::cleanup::keep_splat(records.data() + i * record_size, h, rules);
                        ASSERT_EQ(flags[i], want ? 1 : 0) << "record " << i;
                        kept += want;
                    }
                    if (n > 1000 && need == 4 && radius == 1.0) {  // both outcomes occur
                        EXPECT_GT(kept, 0u);
                        EXPECT_LT(kept, n);
                    }
                }
            }
        }
    }
}

}  // namespace
