#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/grid.hpp"
#include "common/io.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using splat::cleanup::CellKey;
using splat::cleanup::grid_cell;
using splat::cleanup::GridPoint;
using splat::cleanup::NeighbourGrid;

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

struct CellCase {
    double v;
    double radius;
    std::int32_t cell;
};

TEST(GridCell, FloorsSaturatesAndMapsNanToZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CellCase cases[] = {
        {0.25, 0.1, 2},
        {-0.05, 0.1, -1},
        {0.1, 0.1, 1},
        {0.3, 0.1, 2},  // 0.3 / 0.1 is just below 3
        {0.25, -0.5, -1},
        {1e300, 0.1, int_max},
        {-1e300, 0.1, int_min},
        {inf, 1.0, int_max},
        {-inf, 1.0, int_min},
        {nan, 1.0, 0},
        {2147483647.5, 1.0, int_max},  // exactly the largest cell
        {2147483648.0, 1.0, int_max},  // one past it saturates
        {-2147483648.0, 1.0, int_min},
        {-2147483649.0, 1.0, int_min},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(grid_cell(c.v, 0, 0, c.radius).x, c.cell);
        EXPECT_EQ(grid_cell(0, c.v, 0, c.radius).y, c.cell);
        EXPECT_EQ(grid_cell(0, 0, c.v, c.radius).z, c.cell);
    }
}

// Many cells, so that the tables grow several times while they fill, in
// columns of several cells; every cell must then hold exactly its points,
// in the order they came.
CellKey key_of(int c) { return {c % 17 - 8, (c / 17) % 19 - 9, c / (17 * 19) - 7}; }

TEST(NeighbourGrid, CellsKeepTheirPointsInFileOrderAcrossGrowth) {
    std::vector<GridPoint> points;
    const int cells = 5000;
    for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < cells; ++c) {
            const CellKey k = key_of(c);
            points.push_back({k.x + 0.1 + 0.2 * round, k.y + 0.5, k.z + 0.5});
        }
    }
    NeighbourGrid grid = NeighbourGrid::build(points, 1.0);
    EXPECT_EQ(grid.point_count(), points.size());
    EXPECT_EQ(grid.cell_count(), static_cast<std::size_t>(cells));
    for (int c = 0; c < cells; ++c) {
        const CellKey k = key_of(c);
        auto span = grid.cell(k);
        ASSERT_EQ(span.size(), 3u) << c;
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(span[round].x, k.x + 0.1 + 0.2 * round);
            EXPECT_EQ(span[round].y, k.y + 0.5);
        }
    }
    EXPECT_TRUE(grid.cell({100, 100, 100}).empty());
    EXPECT_TRUE(grid.cell({int_max, int_min, 0}).empty());
}

// The count visits the 27 cells around the centre, wrapping at the ends of
// the 32-bit range, and stops once it has enough.
TEST(NeighbourGrid, CountNearWrapsAndStopsEarly) {
    const double big = 3e9;  // beyond the last cell with radius 1
    std::vector<GridPoint> points = {{big, 0, 0}, {-big, 0, 0}, {big, 0.5, 0}, {big, 0, -0.5}};
    NeighbourGrid grid = NeighbourGrid::build(points, 1.0);
    const CellKey centre = grid_cell(big, 0, 0, 1.0);
    EXPECT_EQ(centre.x, int_max);
    EXPECT_EQ(grid.count_near(centre, big, 0, 0, 1.0, 10), 3u);
    EXPECT_EQ(grid.count_near(centre, big, 0, 0, 1.0, 2), 2u);
    // the far point sits in the wrapped neighbour cell but is too far away
    EXPECT_EQ(grid.cell({int_min, 0, 0}).size(), 1u);
    EXPECT_EQ(grid.count_near({int_min, 0, 0}, -big, 0, 0, 1.0, 10), 1u);
}

TEST(NeighbourGrid, EmptyGridFindsNothing) {
    NeighbourGrid grid = NeighbourGrid::build({}, 1.0);
    EXPECT_EQ(grid.cell_count(), 0u);
    EXPECT_TRUE(grid.cell({0, 0, 0}).empty());
    EXPECT_EQ(grid.count_near({0, 0, 0}, 0, 0, 0, 1.0, 1), 0u);
}

using splat::testing::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The replacement is plain text without overlaps: "element vertex 11"
// contains the search text for the count 1 too.
TEST(WritePlyData, ReplacesEveryPlainOccurrence) {
    TempDir dir;
    const std::string path = dir.path("out.ply");
    const std::string header =
        "ply\r\ncomment element vertex 1 and element vertex 11\r\nelement vertex 1\r\n"
        "element vertex +1\r\nelement vertex  1\r\nend_header\r\n";
    const std::byte records[] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    const std::uint8_t flags[] = {1, 0};
    {
        splat::BufWriter writer(splat::File::create(path));
        splat::cleanup::write_ply_data(writer, header, 1, 7, {records, flags, 2, 2, 0});
        writer.flush();
    }
    EXPECT_EQ(slurp(path),
              "ply\r\ncomment element vertex 7 and element vertex 71\r\nelement vertex 7\r\n"
              "element vertex +1\r\nelement vertex  1\r\nend_header\r\n\x03\x04");
}

// A side larger than one write piece arrives whole and in order, the
// other side's records left out.
TEST(WritePlyData, SideSpanningManyPieces) {
    TempDir dir;
    const std::string path = dir.path("out.ply");
    const std::size_t stride = 248, count = 20000;
    std::vector<std::byte> records(stride * count);
    std::vector<std::uint8_t> flags(count);
    std::string expected = "h";
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < stride; ++b)
            records[i * stride + b] = static_cast<std::byte>((i * 31 + b) & 0xFF);
        flags[i] = (i % 3 != 0) ? 1 : 0;
        if (flags[i]) expected.append(reinterpret_cast<const char*>(&records[i * stride]), stride);
    }
    {
        splat::BufWriter writer(splat::File::create(path));
        splat::cleanup::write_ply_data(writer, "h", 0, 0,
                                       {records.data(), flags.data(), count, stride, 1});
        writer.flush();
    }
    EXPECT_EQ(slurp(path), expected);
}

}  // namespace
