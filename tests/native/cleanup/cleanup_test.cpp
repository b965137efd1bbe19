// The cleanup's internals that Python cannot reach: the cell of a
// coordinate against floor and saturation, the neighbour grid against a scan
// of every point, the tiled points reader across many tile ends, and the
// writer's count replacement and runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/grid.hpp"
#include "colmap/records.hpp"
#include "common/io.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using splat::cleanup::cell_index;
using splat::cleanup::CellKey;
using splat::cleanup::grid_cell;
using splat::cleanup::GridPoint;
using splat::cleanup::NeighbourGrid;

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

struct CellCase {
    double v;
    double radius;
    std::int32_t cell;
};

TEST(GridCell, FloorsSaturatesAndMapsNanToZero) {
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

// The cell index as the cleanup defines it, with the library's floor.
std::int32_t plain_cell_index(double v, double radius) {
    const double cell = std::floor(v / radius);
    if (std::isnan(cell)) return 0;
    if (cell < -2147483648.0) return int_min;
    if (cell > 2147483647.0) return int_max;
    return static_cast<std::int32_t>(cell);
}

TEST(GridCell, MatchesFloorAndSaturationEverywhere) {
    std::mt19937_64 rng(7);
    std::vector<double> values = {0.0,
                                  -0.0,
                                  nan,
                                  -nan,
                                  inf,
                                  -inf,
                                  1e-310,
                                  -1e-310,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest()};
    // Around every power of two up to far beyond the 32-bit range, and
    // around the ends of that range: whole numbers and their neighbours.
    for (int e = 0; e < 70; ++e) {
        for (double sign : {1.0, -1.0}) {
            const double v = sign * std::ldexp(1.0, e);
            for (double w : {v, v - 1, v + 1, v - 0.5, v + 0.5})
                values.insert(values.end(), {w, std::nextafter(w, inf), std::nextafter(w, -inf)});
        }
    }
    for (double v : {2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0})
        for (double d : {-1.0, -0.5, -1e-7, 0.0, 1e-7, 0.5, 1.0}) values.push_back(v + d);
    std::uniform_real_distribution<double> wide(-1e10, 1e10), narrow(-10, 10);
    for (int i = 0; i < 20000; ++i) values.push_back(i % 2 ? wide(rng) : narrow(rng));
    for (double radius : {1.0, 0.1, 0.3, -0.5, 1e-300, 1e300, 3.0, -1.0}) {
        for (double v : values) {
            SCOPED_TRACE(testing::Message() << v << " / " << radius);
            ASSERT_EQ(cell_index(v, radius), plain_cell_index(v, radius));
        }
    }
}

// Whether cell p is one of the 27 around c, each axis wrapping in 32 bits.
bool around(CellKey c, CellKey p) {
    auto near = [](std::int32_t a, std::int32_t b) {
        const std::uint32_t d = static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a);
        return d == 0 || d == 1 || d == 0xFFFFFFFFu;
    };
    return near(c.x, p.x) && near(c.y, p.y) && near(c.z, p.z);
}

// The points within radius in the 27 cells around (x, y, z), by a scan of
// every point (cells: the points' cells).
std::uint64_t scanned_count(const std::vector<GridPoint>& points, const std::vector<CellKey>& cells,
                            double radius, double x, double y, double z) {
    const CellKey c = grid_cell(x, y, z, radius);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!around(c, cells[i])) continue;
        const double ex = points[i].x - x, ey = points[i].y - y, ez = points[i].z - z;
        if ((ex * ex + ey * ey) + ez * ez <= radius * radius) ++count;
    }
    return count;
}

// Points of every kind the grid must bin: dense clusters with repeated
// points, thin columns with gaps along z, positions on cell borders, and
// coordinates whose cells saturate, wrap or come from a NaN.
std::vector<GridPoint> awkward_points(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<GridPoint> points;
    const double edges[] = {3e9, -3e9, 2147483647.5, -2147483648.0, nan, inf, -inf, 0.0};
    while (points.size() < n) {
        const double u = unit(rng);
        if (u < 0.45) {  // a dense cluster
            points.push_back({2 + unit(rng) * 3, -1 + unit(rng) * 3, unit(rng) * 2});
        } else if (u < 0.65) {  // thin columns, cells spread along z
            points.push_back({10.5 + std::floor(unit(rng) * 4), 0.5, unit(rng) * 60 - 30});
        } else if (u < 0.75) {  // on the cell borders
            points.push_back({std::floor(unit(rng) * 8), std::floor(unit(rng) * 8), 1.0});
        } else if (u < 0.85 && !points.empty()) {  // the same point again
            points.push_back(points[static_cast<std::size_t>(unit(rng) * points.size())]);
        } else if (u < 0.92) {  // at the ends of the cell range
            points.push_back({edges[rng() % 8] + unit(rng) * 0.5, edges[rng() % 8],
                              edges[rng() % 8] - unit(rng) * 0.5});
        } else {  // thinly anywhere nearby
            points.push_back({unit(rng) * 40 - 20, unit(rng) * 40 - 20, unit(rng) * 40 - 20});
        }
    }
    return points;
}

struct KeyLess {
    bool operator()(const CellKey& a, const CellKey& b) const {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    }
};

// Every cell holds exactly its points in file order, and the count of every
// probe equals the scan, for grids small enough for one bucket and large
// enough for many.
TEST(NeighbourGrid, CellsAndCountsMatchAScanOfEveryPoint) {
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{3000}, std::size_t{40000}}) {
        SCOPED_TRACE(n);
        const std::vector<GridPoint> points = awkward_points(n, n);
        const double radius = 1.0;
        const NeighbourGrid grid = NeighbourGrid::build(points, radius);
        ASSERT_EQ(grid.point_count(), n);

        std::map<CellKey, std::vector<std::size_t>, KeyLess> cells;
        std::vector<CellKey> cell_of;
        for (std::size_t i = 0; i < n; ++i) {
            cell_of.push_back(grid_cell(points[i].x, points[i].y, points[i].z, radius));
            cells[cell_of.back()].push_back(i);
        }
        EXPECT_EQ(grid.cell_count(), cells.size());
        CellKey low{int_max, int_max, int_max}, high{int_min, int_min, int_min};
        for (const auto& [key, members] : cells) {
            const auto span = grid.cell(key);
            ASSERT_EQ(span.size(), members.size());
            for (std::size_t j = 0; j < members.size(); ++j)
                ASSERT_EQ(std::memcmp(&span[j], &points[members[j]], sizeof(GridPoint)), 0);
            low = {std::min(low.x, key.x), std::min(low.y, key.y), std::min(low.z, key.z)};
            high = {std::max(high.x, key.x), std::max(high.y, key.y), std::max(high.z, key.z)};
            // The gaps of a column hold nothing.
            const CellKey above{key.x, key.y, static_cast<std::int32_t>(key.z + 1u)};
            if (cells.count(above) == 0) {
                EXPECT_TRUE(grid.cell(above).empty());
            }
        }
        EXPECT_EQ(grid.low_corner(), low);
        EXPECT_EQ(grid.high_corner(), high);

        std::mt19937_64 rng(n + 1);
        const std::vector<GridPoint> probes = awkward_points(std::min<std::size_t>(n, 1500), n + 2);
        for (const GridPoint& s : probes) {
            const GridPoint q = {s.x + std::uniform_real_distribution<double>(-0.7, 0.7)(rng), s.y,
                                 s.z};
            for (const GridPoint& p : {s, q}) {
                const CellKey c = grid_cell(p.x, p.y, p.z, radius);
                const std::uint64_t all = scanned_count(points, cell_of, radius, p.x, p.y, p.z);
                // The count stops at enough; enough 0 counts everything.
                for (std::uint64_t enough : {0, 1, 3, 10, 1000000}) {
                    ASSERT_EQ(grid.count_near(c, p.x, p.y, p.z, radius * radius, enough),
                              enough > 0 ? std::min(all, enough) : all)
                        << p.x << " " << p.y << " " << p.z << " enough " << enough;
                }
            }
        }
    }
}

std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}

// A points3D.bin of the given points, point i with a track of tracks[i]
// elements.
std::string points_file(const std::vector<GridPoint>& points,
                        const std::vector<std::uint64_t>& tracks) {
    std::string out = le64(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        splat::colmap::Point3DHead head;
        head.point3d_id = i + 1;
        head.x = points[i].x;
        head.y = points[i].y;
        head.z = points[i].z;
        head.error = 0.25;
        head.track_length = tracks[i];
        std::string bytes(splat::colmap::point3d_head_size, '\0');
        splat::colmap::encode_point3d_head(reinterpret_cast<std::byte*>(bytes.data()), head);
        out += bytes;
        out.append(tracks[i] * splat::colmap::track_element_size, static_cast<char>(i & 0x7F));
    }
    return out;
}

void expect_same_grid(const NeighbourGrid& got, const NeighbourGrid& want,
                      const std::vector<GridPoint>& points, double radius) {
    ASSERT_EQ(got.point_count(), want.point_count());
    ASSERT_EQ(got.cell_count(), want.cell_count());
    for (const GridPoint& p : points) {
        const auto a = got.cell(grid_cell(p.x, p.y, p.z, radius));
        const auto b = want.cell(grid_cell(p.x, p.y, p.z, radius));
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size_bytes()), 0);
    }
}

// Records whose heads and tracks straddle the ends of tiles of many sizes,
// tracks longer than many tiles, and a file whose size alone would allow far
// more points than it holds.
TEST(ReadColmapPoints, EveryTileSizeReadsTheSamePoints) {
    TempDir dir;
    std::mt19937_64 rng(3);
    const std::vector<GridPoint> points = awkward_points(2500, 11);
    std::vector<std::uint64_t> tracks(points.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        tracks[i] = i % 97 == 5 ? 700 + rng() % 300 : rng() % 12;  // some reach past tiles
    const std::string bytes = points_file(points, tracks);
    const std::string path = dir.file("points3D.bin", bytes);
    const NeighbourGrid want = NeighbourGrid::build(points, 0.5);
    for (std::size_t tile : {std::size_t{64}, std::size_t{100}, std::size_t{4096},
                             std::size_t{65537}, bytes.size(), std::size_t{32} << 20}) {
        SCOPED_TRACE(tile);
        expect_same_grid(splat::cleanup::read_colmap_points(path, 0.5, tile), want, points, 0.5);
    }
    // Bytes after the last counted point are never looked at.
    const std::string fewer = le64(1000) + bytes.substr(8) + "trailing junk";
    const std::string part = dir.file("part.bin", fewer);
    const std::vector<GridPoint> first(points.begin(), points.begin() + 1000);
    for (std::size_t tile : {std::size_t{64}, std::size_t{4096}, std::size_t{32} << 20})
        expect_same_grid(splat::cleanup::read_colmap_points(part, 0.5, tile),
                         NeighbourGrid::build(first, 0.5), first, 0.5);
}

TEST(ReadColmapPoints, AnEarlyEndAnywhereFailsToFillTheBuffer) {
    TempDir dir;
    const std::vector<GridPoint> points = awkward_points(300, 5);
    std::vector<std::uint64_t> tracks(points.size(), 3);
    tracks.back() = 2000;  // the last track runs past many small tiles
    const std::string bytes = points_file(points, tracks);
    const std::size_t last_head = bytes.size() - 2000 * 8 - splat::colmap::point3d_head_size;
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"inside the count", bytes.substr(0, 5)},
        {"inside a head", bytes.substr(0, 8 + 51 * 10 + 20)},
        {"at the start of the last head", bytes.substr(0, last_head)},
        {"inside the last head", bytes.substr(0, last_head + 30)},
        {"inside the last track", bytes.substr(0, bytes.size() - 1)},
        {"one point more than the file holds", le64(points.size() + 1) + bytes.substr(8)},
        {"a hostile count", le64(std::uint64_t{1} << 62) + bytes.substr(8)},
        {"a track whose bytes overflow",
         bytes.substr(0, 8 + 43) + le64(std::uint64_t{1} << 61) + bytes.substr(8 + 51)},
        {"a track reaching past the largest offset",
         bytes.substr(0, 8 + 43) + le64((std::uint64_t{1} << 60) + 3) + bytes.substr(8 + 51)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("bad.bin", c.content);
        for (std::size_t tile : {std::size_t{64}, std::size_t{1000}, std::size_t{32} << 20}) {
            SCOPED_TRACE(testing::Message() << c.what << ", tile " << tile);
            try {
                splat::cleanup::read_colmap_points(path, 1.0, tile);
                ADD_FAILURE() << "no error";
            } catch (const splat::IoError& error) {
                EXPECT_STREQ(error.what(), "failed to fill whole buffer");
            }
        }
    }
}

}  // namespace
