#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>

#include "alloc_probe.hpp"
#include "common/io.hpp"
#include "common/memory_sink.hpp"
#include "model_builder.hpp"

namespace {

using namespace model_builder;

// The display text of the IoError that `read` throws.
std::string failure_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const splat::IoError& error) {
        return error.display();
    }
    return "<no failure>";
}

std::string read_cameras_failure(const std::string& path) {
    return failure_of([&] { read_cameras_bin(path); });
}
std::string read_images_failure(const std::string& path) {
    return failure_of([&] { read_images_bin(path); });
}
std::string read_points_failure(const std::string& path) {
    return failure_of([&] { read_points3d_bin(path); });
}

TEST(ColmapRead, RecordsRoundTripFieldByField) {
    TempDir dir;
    std::vector<Camera> cameras;
    for (std::uint32_t model = 0; model < 6; ++model) cameras.push_back(camera(10 + model, model));
    Image with_points = image_at(7, 11, 1, 2, 3, {obs(5, 0.25, -0.5), obs(NO_POINT3D, 3, 4)});
    with_points.qvec = {0.5, -0.5, 0.25, 2};
    with_points.name = "dir/ümlaut.png";
    Image empty = image_at(8, 99, 0, 0, 0);
    empty.name = "";
    Point3D seen = point_at(5, 1.5, -2.5, 3.5, {{7, 0}, {7, 0}, {3, 9}});
    seen.r = 255;
    Point3D unseen = point_at(1ull << 40, 0, 0, 0);

    write_file(dir / "cameras.bin", cameras_bytes(cameras));
    write_file(dir / "images.bin", images_bytes({with_points, empty}));
    write_file(dir / "points3D.bin", points_bytes({seen, unseen}));

    CameraMap cams = read_cameras_bin(dir / "cameras.bin");
    ASSERT_EQ(cams.size(), 6u);
    for (const Camera& c : cameras) {
        const Camera& got = cams.at(c.camera_id);
        EXPECT_EQ(got.model_id, c.model_id);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(got.params, c.params);
    }
    EXPECT_EQ(cams.at(12).params.size(), 4u);  // model 2
    EXPECT_EQ(cams.at(15).params.size(), 8u);  // model 5

    ImageMap imgs = read_images_bin(dir / "images.bin");
    ASSERT_EQ(imgs.size(), 2u);
    const Image& got = imgs.at(7);
    EXPECT_EQ(got.qvec, with_points.qvec);
    EXPECT_EQ(got.tvec, with_points.tvec);
    EXPECT_EQ(got.camera_id, 11u);
    EXPECT_EQ(got.name, "dir/ümlaut.png");
    ASSERT_EQ(got.points2d.size(), 2u);
    EXPECT_EQ(got.points2d[0].x, 0.25);
    EXPECT_EQ(got.points2d[0].y, -0.5);
    EXPECT_EQ(got.points2d[0].point3d_id, 5u);
    EXPECT_EQ(got.points2d[1].point3d_id, NO_POINT3D);
    EXPECT_EQ(imgs.at(8).name, "");
    EXPECT_TRUE(imgs.at(8).points2d.empty());

    Point3DMap pts = read_points3d_bin(dir / "points3D.bin");
    ASSERT_EQ(pts.size(), 2u);
    const Point3D& p = pts.at(5);
    EXPECT_EQ(p.x, 1.5);
    EXPECT_EQ(p.y, -2.5);
    EXPECT_EQ(p.z, 3.5);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 20);
    EXPECT_EQ(p.b, 30);
    EXPECT_EQ(p.error, 0.25);
    EXPECT_EQ(p.track, (std::vector<TrackElement>{{7, 0}, {7, 0}, {3, 9}}));
    EXPECT_TRUE(pts.at(1ull << 40).track.empty());
}

TEST(ColmapRead, CountZeroAndTrailingBytes) {
    TempDir dir;
    Bytes zero;
    zero.u64(0).raw("anything at all");
    write_file(dir / "c", zero.str());
    EXPECT_TRUE(read_cameras_bin(dir / "c").empty());
    EXPECT_TRUE(read_images_bin(dir / "c").empty());
    EXPECT_TRUE(read_points3d_bin(dir / "c").empty());

    // Bytes after the last record are never read.
    write_file(dir / "one", cameras_bytes({camera(3)}) + "\x01\x02garbage");
    EXPECT_EQ(read_cameras_bin(dir / "one").size(), 1u);
}

TEST(ColmapRead, LaterRecordWithSameIdReplacesEarlier) {
    TempDir dir;
    Camera first = camera(4, 0);
    Camera second = camera(4, 3);
    write_file(dir / "cameras.bin", cameras_bytes({first, camera(5), second}));
    CameraMap cams = read_cameras_bin(dir / "cameras.bin");
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams.at(4).model_id, 3u);
    EXPECT_EQ(cams.at(4).params.size(), 5u);

    Image a = image_at(2, 1, 0, 0, 0, {obs(1)});
    Image b = image_at(2, 1, 0, 0, 0);
    b.name = "second";
    write_file(dir / "images.bin", images_bytes({a, b}));
    EXPECT_EQ(read_images_bin(dir / "images.bin").at(2).name, "second");

    write_file(dir / "points3D.bin",
               points_bytes({point_at(9, 1, 1, 1, {{1, 1}}), point_at(9, 2, 2, 2)}));
    Point3DMap pts = read_points3d_bin(dir / "points3D.bin");
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts.at(9).x, 2);
    EXPECT_TRUE(pts.at(9).track.empty());
}

// Ids of one model: close together, at the top of the id range, and spread
// wide over it.
std::vector<std::uint64_t> point_ids_of(int kind) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t k = 0; k < 500; ++k) {
        if (kind == 0) ids.push_back(1 + 3 * k);
        if (kind == 1) ids.push_back(std::numeric_limits<std::uint64_t>::max() - 2 * k);
        if (kind == 2) ids.push_back((k + 1) * 0x9E3779B97F4A7C15ull);
    }
    if (kind == 2) ids.push_back(std::numeric_limits<std::uint64_t>::max());
    return ids;
}

// The records of `ids` in descending (order 0), shuffled (1) or strictly
// descending (2) order; in the first two every third id comes twice, its
// earlier record with another value, which the later one replaces.
template <typename Make>
auto records_in_order(std::vector<std::uint64_t> ids, int order, Make make) {
    std::vector<decltype(make(0, 0.0))> records;
    std::sort(ids.rbegin(), ids.rend());
    if (order == 1) {
        std::uint64_t state = 12345;
        for (std::size_t i = ids.size(); i > 1; --i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(ids[i - 1], ids[(state >> 33) % i]);
        }
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (order != 2 && k % 3 == 0) records.push_back(make(ids[k], -1.0));
        records.push_back(make(ids[k], static_cast<double>(ids[k] % 1000)));
    }
    return records;
}

TEST(ColmapRead, RecordsInAnyOrderAreFoundAndRankedByIdLaterOnesReplacingEarlier) {
    for (int kind = 0; kind < 3; ++kind) {
        for (int order = 0; order < 3; ++order) {
            SCOPED_TRACE("ids " + std::to_string(kind) + ", order " + std::to_string(order));
            const std::vector<std::uint64_t> ids = point_ids_of(kind);
            const auto points = records_in_order(ids, order, [](std::uint64_t id, double x) {
                return point_at(id, x, 0, 0, {{static_cast<std::uint32_t>(id), 1}});
            });
            const std::string bytes = points_bytes(points);
            const Point3DMap map = read_points3d_bin(std::as_bytes(std::span(bytes)));
            std::vector<std::uint64_t> ascending = ids;
            std::sort(ascending.begin(), ascending.end());
            ASSERT_EQ(map.size(), ascending.size());
            for (std::size_t r = 0; r < ascending.size(); ++r) {
                const StoredPoint3D& p = map.by_rank(r);
                ASSERT_EQ(p.point3d_id, ascending[r]);
                EXPECT_EQ(p.x, static_cast<double>(p.point3d_id % 1000));
                EXPECT_EQ(map.find(p.point3d_id), &p);
                ASSERT_EQ(map.track(p).size(), 1u);
                EXPECT_EQ(map.track(p)[0].image_id, static_cast<std::uint32_t>(p.point3d_id));
            }
            EXPECT_EQ(map.find(ascending[0] - 1), nullptr);
            std::size_t current = 0;
            for (const StoredPoint3D& p : map.records()) current += p.current;
            EXPECT_EQ(current, ascending.size());

            // Image ids: the low 32 bits of the point ids, the largest at the top.
            std::vector<std::uint64_t> image_ids;
            for (std::size_t k = 0; k < 60; ++k)
                image_ids.push_back(kind == 1 ? 0xFFFFFFFFull - 3 * k
                                              : static_cast<std::uint32_t>(ids[k]) | 1);
            std::sort(image_ids.begin(), image_ids.end());
            image_ids.erase(std::unique(image_ids.begin(), image_ids.end()), image_ids.end());
            const auto images = records_in_order(image_ids, order, [](std::uint64_t id, double x) {
                return image_at(static_cast<std::uint32_t>(id), 1, x, 0, 0);
            });
            const std::string image_bytes = images_bytes(images);
            const ImageMap image_map = read_images_bin(std::as_bytes(std::span(image_bytes)));
            ASSERT_EQ(image_map.size(), image_ids.size());
            for (std::size_t r = 0; r < image_ids.size(); ++r) {
                const StoredImage& image = image_map.by_rank(r);
                ASSERT_EQ(image.image_id, image_ids[r]);
                EXPECT_EQ(image.tvec[0], -static_cast<double>(image_ids[r] % 1000));
                EXPECT_EQ(image_map.find(image.image_id), &image);
            }
        }
    }
}

// Enough records for the index's passes to run in several chunks, each
// comparing its last id with the next chunk's first: orders that differ from
// ascending or descending only where two chunks meet, and shuffled ids with
// and without a replaced record in another chunk than its replacement.
TEST(ColmapRead, ManyRecordsOutOfOrderAcrossTheIndexChunks) {
    constexpr std::size_t n = 300000;  // four chunks of 75,000 records
    std::vector<std::uint64_t> ascending(n);
    for (std::size_t k = 0; k < n; ++k) ascending[k] = 7 + 2 * k;
    std::vector<std::uint64_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<std::uint64_t> shuffled = ascending;
    std::uint64_t state = 99;
    for (std::size_t i = n; i > 1; --i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(shuffled[i - 1], shuffled[(state >> 33) % i]);
    }
    struct Case {
        const char* what;
        std::vector<std::uint64_t> ids;  // in file order
        bool replaced;                   // the first record comes again at the end, with x 1
    };
    std::vector<Case> cases;
    cases.push_back({"ascending", ascending, false});
    cases.push_back({"ascending but at a chunk edge", ascending, false});
    std::swap(cases.back().ids[n / 4 - 1], cases.back().ids[n / 4]);
    cases.push_back({"descending", descending, false});
    cases.push_back({"descending but at a chunk edge", descending, false});
    std::swap(cases.back().ids[n / 2 - 1], cases.back().ids[n / 2]);
    cases.push_back({"shuffled", shuffled, false});
    cases.push_back({"shuffled, a record replaced", shuffled, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Point3D> points;
        for (const std::uint64_t id : c.ids) points.push_back(point_at(id, 0, 0, 0, {}));
        if (c.replaced) points.push_back(point_at(c.ids[0], 1, 0, 0, {}));
        const std::string bytes = points_bytes(points);
        const Point3DMap map = read_points3d_bin(std::as_bytes(std::span(bytes)));
        ASSERT_EQ(map.size(), n);
        for (std::size_t r = 0; r < n; ++r) {
            const StoredPoint3D& p = map.by_rank(r);
            ASSERT_EQ(p.point3d_id, ascending[r]) << "rank " << r;
            ASSERT_EQ(map.find(p.point3d_id), &p);
            ASSERT_EQ(p.x, c.replaced && p.point3d_id == c.ids[0] ? 1 : 0);
        }
        EXPECT_EQ(map.find(8), nullptr);
        std::size_t current = 0;
        for (const StoredPoint3D& p : map.records()) current += p.current;
        EXPECT_EQ(current, n);
        EXPECT_EQ(map.records()[0].current, !c.replaced);
    }
}

// A record replaced by the first record of the next index chunk: the chunks
// fill the ranks side by side, and the one ending with the replaced record
// reaches it last, so only its being skipped keeps the later record in the
// map.
TEST(ColmapRead, RecordsReplacedWhereTwoIndexChunksMeet) {
    constexpr std::size_t n = 300000;  // distinct ids: 7, 9, 11, ...
    constexpr std::size_t chunks = 4;
    constexpr std::size_t total = n + chunks - 1;  // a repeat at each edge
    static_assert(total / 65536 == chunks);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t k = 0; k < n; ++k) ids[k] = 7 + 2 * k;
    std::uint64_t state = 5;
    for (std::size_t i = n; i > 1; --i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(ids[i - 1], ids[(state >> 33) % i]);
    }
    std::vector<Point3D> points;
    std::vector<std::size_t> replaced;
    for (std::size_t at = 0, next = 0; at < total; ++at) {
        bool edge = false;  // the first record of a chunk but the first
        for (std::size_t c = 1; c < chunks; ++c) edge = edge || at == total * c / chunks;
        if (edge) {
            // The record before the edge turns into the replaced one.
            points.back().x = 1;
            replaced.push_back(at - 1);
            points.push_back(point_at(points.back().point3d_id, 0, 0, 0, {}));
        } else {
            points.push_back(point_at(ids[next++], 0, 0, 0, {}));
        }
    }
    ASSERT_EQ(replaced.size(), chunks - 1);
    const std::string bytes = points_bytes(points);
    // Whichever order the chunks run in: side by side, or one after the
    // other either way round (a chunk that ends in a replaced record may
    // finish before or after the next one, which holds its replacement).
    using splat::colmap::test_seams::ChunkOrder;
    for (const ChunkOrder order :
         {ChunkOrder::pool, ChunkOrder::first_to_last, ChunkOrder::last_to_first}) {
        SCOPED_TRACE(static_cast<int>(order));
        splat::colmap::test_seams::index_chunk_order = order;
        const Point3DMap map = read_points3d_bin(std::as_bytes(std::span(bytes)));
        splat::colmap::test_seams::index_chunk_order = ChunkOrder::pool;
        ASSERT_EQ(map.size(), n);
        for (std::size_t r = 0; r < n; ++r) {
            const StoredPoint3D& p = map.by_rank(r);
            ASSERT_EQ(p.point3d_id, 7 + 2 * r) << "rank " << r;
            ASSERT_EQ(map.find(p.point3d_id), &p);
            ASSERT_EQ(p.x, 0) << "id " << p.point3d_id;
        }
        for (const std::size_t at : replaced) EXPECT_FALSE(map.records()[at].current) << at;
    }
}

TEST(ColmapRead, FilesEndingEarlyFailToFillTheBuffer) {
    TempDir dir;
    const std::string eof = "failed to fill whole buffer";
    const std::string cams = cameras_bytes({camera(1, 4)});
    const std::string imgs = images_bytes({image_at(1, 1, 0, 0, 0, {obs(3), obs(4)})});
    const std::string pts = points_bytes({point_at(1, 0, 0, 0, {{1, 0}, {1, 1}})});
    // Every proper prefix of a file fails the same way: before the count,
    // inside the fixed fields, inside the name, inside a list.
    for (std::size_t n = 0; n < cams.size(); ++n) {
        write_file(dir / "f", cams.substr(0, n));
        EXPECT_EQ(read_cameras_failure(dir / "f"), eof) << "cameras.bin cut at " << n;
    }
    for (std::size_t n = 0; n < imgs.size(); ++n) {
        write_file(dir / "f", imgs.substr(0, n));
        EXPECT_EQ(read_images_failure(dir / "f"), eof) << "images.bin cut at " << n;
    }
    for (std::size_t n = 0; n < pts.size(); ++n) {
        write_file(dir / "f", pts.substr(0, n));
        EXPECT_EQ(read_points_failure(dir / "f"), eof) << "points3D.bin cut at " << n;
    }
}

TEST(ColmapRead, UnknownCameraModel) {
    TempDir dir;
    // Decided after width and height, before any parameter: the file may end
    // right there.
    Bytes six;
    six.u64(1).u32(1).u32(6).u64(640).u64(480);
    write_file(dir / "six", six.str());
    EXPECT_EQ(read_cameras_failure(dir / "six"), "Unknown camera model: 6");

    Bytes all_ones;
    all_ones.u64(2);
    append_camera(all_ones, camera(1, 0));
    all_ones.u32(2).u32(0xFFFFFFFFu).u64(1).u64(1);
    write_file(dir / "ones", all_ones.str());
    EXPECT_EQ(read_cameras_failure(dir / "ones"), "Unknown camera model: 4294967295");

    // Width and height must still be complete.
    write_file(dir / "short", six.str().substr(0, six.size() - 1));
    EXPECT_EQ(read_cameras_failure(dir / "short"), "failed to fill whole buffer");
}

TEST(ColmapRead, ImageNames) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string expected;  // empty: loads
    };
    const Case cases[] = {
        {"plain.jpg", ""},
        {"abc\xFF.jpg", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"ok\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},    // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
        {"\xF0\x9F\x98\x80 smile", ""},
    };
    for (const Case& c : cases) {
        Image im = image_at(1, 1, 0, 0, 0, {obs(2)});
        im.name = c.name;
        write_file(dir / "images.bin", images_bytes({im}));
        if (c.expected.empty()) {
            EXPECT_EQ(read_images_bin(dir / "images.bin").at(1).name, c.name);
        } else {
            EXPECT_EQ(read_images_failure(dir / "images.bin"), c.expected) << c.name;
        }
    }

    // No terminating zero byte before the end of the file.
    Bytes open_name;
    open_name.u64(1).u32(1);
    for (int i = 0; i < 7; ++i) open_name.f64(0);
    open_name.u32(1).raw("no end");
    write_file(dir / "open", open_name.str());
    EXPECT_EQ(read_images_failure(dir / "open"), "failed to fill whole buffer");
}

TEST(ColmapRead, HostileCountsReserveNothingLarge) {
    TempDir dir;
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::string bytes;
        std::function<void(const std::string&)> read;
    };
    Bytes cam_count, img_count, pt_count, obs_count, track_count, big_track;
    cam_count.u64(huge);
    append_camera(cam_count, camera(1));
    img_count.u64(huge);
    append_image(img_count, image_at(1, 1, 0, 0, 0));
    pt_count.u64(huge);
    append_point(pt_count, point_at(1, 0, 0, 0));
    obs_count.u64(1).u32(1);
    for (int i = 0; i < 7; ++i) obs_count.f64(0);
    obs_count.u32(1).raw("n").u8(0).u64(huge).f64(1).f64(2).u64(3);
    track_count.u64(1).u64(1).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(huge).u32(1).u32(2);
    // A count just beyond the entries present, with many entries present.
    big_track.u64(1).u64(1).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(300001);
    for (int i = 0; i < 300000; ++i) big_track.u32(1).u32(i);
    // Two points promised, the first of them a track that fills the file:
    // the count is false from the first list on, whose room is still only
    // what the file holds.
    Bytes filling_track;
    filling_track.u64(2).u64(1).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(1000000);
    for (int i = 0; i < 1000000; ++i) filling_track.u32(1).u32(i);

    const Case cases[] = {
        {"camera count", cam_count.str(), [](const std::string& p) { read_cameras_bin(p); }},
        {"image count", img_count.str(), [](const std::string& p) { read_images_bin(p); }},
        {"point count", pt_count.str(), [](const std::string& p) { read_points3d_bin(p); }},
        {"observation count", obs_count.str(), [](const std::string& p) { read_images_bin(p); }},
        {"track length", track_count.str(), [](const std::string& p) { read_points3d_bin(p); }},
        {"track one too long", big_track.str(), [](const std::string& p) { read_points3d_bin(p); }},
        {"first track fills the file", filling_track.str(),
         [](const std::string& p) { read_points3d_bin(p); }},
    };
    for (const Case& c : cases) {
        write_file(dir / "f", c.bytes);
        const std::string path = dir / "f";
        alloc_probe::reset();
        EXPECT_EQ(failure_of([&] { c.read(path); }), "failed to fill whole buffer") << c.what;
        // The storage needed for what the file really holds, never what the
        // count promises (nor a step of storage towards it).
        EXPECT_LE(alloc_probe::largest(), 2 * c.bytes.size() + (64u << 10)) << c.what;
    }
}

// A count twice the records present (a copy cut short): the lists still
// grow by doubling as the entries arrive, so their storage moves a
// logarithmic number of times before the file fails, not once for every
// few records.
TEST(ColmapRead, CountTwiceTheRecordsMovesListsLogarithmically) {
    TempDir dir;
    constexpr std::uint32_t present = 40000;
    Bytes points, images;
    points.u64(2 * present);
    images.u64(2 * present);
    for (std::uint32_t k = 1; k <= present; ++k) {
        append_point(points, point_at(k, 0, 0, 0, {{k, 0}}));
        append_image(images, image_at(k, 1, 0, 0, 0, {obs(k), obs(k), obs(k), obs(k)}));
    }
    const struct {
        const char* what;
        std::string bytes;
        std::function<void(const std::string&)> read;
    } cases[] = {
        {"points3D.bin", points.str(), [](const std::string& p) { read_points3d_bin(p); }},
        {"images.bin", images.str(), [](const std::string& p) { read_images_bin(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "f", c.bytes);
        const std::string path = dir / "f";
        alloc_probe::reset(256);
        EXPECT_EQ(failure_of([&] { c.read(path); }), "failed to fill whole buffer");
        // log2 of 40,000 lists is about 15: a few more for the records and
        // the first room.
        EXPECT_LE(alloc_probe::counted(), 30u);
        EXPECT_LE(alloc_probe::largest(), 2 * c.bytes.size());
    }
}

TEST(ColmapRead, PathsThatCannotBeRead) {
    TempDir dir;
    EXPECT_EQ(read_cameras_failure(dir / "missing.bin"), "No such file or directory (os error 2)");
    EXPECT_EQ(read_images_failure(dir.path().string()), "Is a directory (os error 21)");
    EXPECT_EQ(read_points_failure(std::string("points\0.bin", 11)),
              "file name contained an unexpected NUL byte");
}

TEST(ColmapRead, AStopFlagEndsTheReadBeforeTheFileIsOpenedOrBetweenRecords) {
    TempDir dir;
    std::atomic<bool> stop{true};
    // Set before the read: nothing is opened, so a missing file is no failure.
    EXPECT_THROW(read_images_bin(dir / "missing", Indexing::now, &stop), ReadStopped);
    EXPECT_THROW(read_points3d_bin(dir / "missing", Indexing::now, &stop), ReadStopped);
    // Unset: the file is read as without a flag.
    stop = false;
    write_file(dir / "points3D.bin", points_bytes({point_at(1, 0, 0, 0, {{1, 0}})}));
    EXPECT_EQ(read_points3d_bin(dir / "points3D.bin", Indexing::now, &stop).size(), 1u);
}

// A flag set at a known step of a points read, as the load sets it when
// images.bin fails while points3D.bin is read beside it: each step that
// looks at it ends the read there, before the storage of what is still to
// come is made or touched. The steps are found by the allocations they make:
// the path's copy as the file opens, the records' storage, a track's storage.
class StoppedPointsRead : public testing::Test {
protected:
    void SetUp() override { alloc_probe::reset(); }
    void TearDown() override { alloc_probe::set_flag_at(~std::size_t{0}, nullptr); }

    // The read of `bytes`, stopped at the first allocation of at least
    // `from_bytes`: whether it stopped.
    bool stopped_at(const std::string& bytes, std::size_t from_bytes) {
        write_file(dir / "points3D.bin", bytes);
        const std::string path = dir / "points3D.bin";
        std::atomic<bool> stop{false};
        alloc_probe::reset();
        alloc_probe::set_flag_at(from_bytes, &stop);
        bool stopped = false;
        try {
            read_points3d_bin(path, Indexing::now, &stop);
        } catch (const ReadStopped&) {
            stopped = true;
        }
        EXPECT_TRUE(stop.load()) << "no allocation of " << from_bytes << " bytes set the flag";
        return stopped;
    }

    static std::string points_without_tracks(std::uint64_t n) {
        Bytes b;
        b.u64(n);
        for (std::uint64_t k = 1; k <= n; ++k)
            b.u64(k).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(0);
        return b.str();
    }

    TempDir dir;
};

TEST_F(StoppedPointsRead, AfterTheCountNothingIsReserved) {
    // 200,000 records: 12.8 MB of storage, which is not made.
    const std::string bytes = points_without_tracks(200000);
    EXPECT_TRUE(stopped_at(bytes, 1));
    EXPECT_LT(alloc_probe::largest(), std::size_t{1} << 20);
}

TEST_F(StoppedPointsRead, WhileTheRecordsStorageIsMappedItIsLeftUntouched) {
    const std::string bytes = points_without_tracks(200000);
    EXPECT_TRUE(stopped_at(bytes, 8u << 20));
    ASSERT_GT(alloc_probe::flagged_pages(), 2000u);
    // The malloc header's page, and a huge page at most, not the 3,000 and
    // more of the whole storage.
    EXPECT_LT(alloc_probe::flagged_pages_resident(), alloc_probe::flagged_pages() / 4);
}

TEST_F(StoppedPointsRead, BeforeTheNextRecord) {
    // Records without tracks, on storage too small to be mapped ahead: only
    // the look before each record sees the flag.
    EXPECT_TRUE(stopped_at(points_without_tracks(20000), 64u << 10));
}

TEST_F(StoppedPointsRead, InsideATrackThatFillsTheFile) {
    // One point whose 900,000 track elements (7.2 MB, too little to be mapped
    // ahead) are the whole file: the flag is seen between the pieces of its
    // list, with no record after it.
    Bytes b;
    b.u64(1).u64(1).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(900000);
    for (std::uint32_t i = 0; i < 900000; ++i) b.u32(1).u32(i);
    EXPECT_TRUE(stopped_at(b.str(), 4u << 20));
}

// ---- writers ----

TEST(ColmapWrite, LayoutsMatchTheBuilderAndSortById) {
    TempDir dir;
    std::vector<Camera> cameras = {camera(9, 5), camera(2, 0), camera(4294967295u, 3)};
    std::vector<Image> images = {
        image_at(30, 9, 1, 2, 3, {obs(1), obs(NO_POINT3D, -1, 7)}),
        image_at(3, 2, 0, 0, 0),
    };
    images[1].name = "";
    std::vector<Point3D> points = {point_at(2, 1, 2, 3, {{30, 1}, {3, 0}}), point_at(1, 4, 5, 6)};
    points[0].error = -1.0;

    write_cameras_bin(dir.path().string(), cameras);
    write_images_bin(dir.path().string(), images);
    write_points3d_bin(dir.path().string(), point_map(points));

    EXPECT_EQ(read_file(dir.path() / "cameras.bin"),
              cameras_bytes({cameras[1], cameras[0], cameras[2]}));
    EXPECT_EQ(read_file(dir.path() / "images.bin"), images_bytes({images[1], images[0]}));
    EXPECT_EQ(read_file(dir.path() / "points3D.bin"), points_bytes({points[1], points[0]}));
}

TEST(ColmapWrite, PointsReadInAnyOrderAreWrittenAscending) {
    TempDir dir;
    std::vector<Point3D> points = {point_at(40, 1, 1, 1, {{1, 2}}), point_at(7, 2, 2, 2),
                                   point_at(~0ull, 3, 3, 3, {{5, 5}, {6, 6}}),
                                   point_at(40, 9, 9, 9), point_at(0, 4, 4, 4)};
    write_file(dir.path() / "in.bin", points_bytes(points));
    Point3DMap map = read_points3d_bin(dir / "in.bin");
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(40).x, 9);  // the later record of id 40
    EXPECT_EQ(map.find(41), nullptr);
    write_points3d_bin(dir / "out", map);
    EXPECT_EQ(read_file(dir.path() / "out/points3D.bin"),
              points_bytes({points[4], points[1], points[3], points[2]}));
}

TEST(ColmapWrite, EmptyCollectionsWriteOnlyTheCount) {
    TempDir dir;
    write_cameras_bin(dir.path().string(), {});
    write_images_bin(dir.path().string(), {});
    write_points3d_bin(dir.path().string(), {});
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
        EXPECT_EQ(read_file(dir.path() / name), std::string(8, '\0')) << name;
}

TEST(ColmapWrite, CreatesParentsAndReportsPathErrors) {
    TempDir dir;
    const std::string nested = dir / "a/b/c";
    write_cameras_bin(nested, std::vector<Camera>{camera(1)});
    EXPECT_EQ(read_cameras_bin(nested + "/cameras.bin").size(), 1u);

    write_file(dir.path() / "plain", "x");
    EXPECT_EQ(failure_of([&] { write_images_bin(dir / "plain", {}); }),
              "File exists (os error 17)");
    EXPECT_EQ(read_file(dir.path() / "plain"), "x");
    EXPECT_EQ(failure_of([&] { write_images_bin(dir / "plain/sub", {}); }),
              "Not a directory (os error 20)");
    EXPECT_EQ(failure_of([&] { write_points3d_bin(dir / "bad" + std::string("\0name", 5), {}); }),
              "file name contained an unexpected NUL byte");
}

TEST(ColmapWrite, JoinPath) {
    EXPECT_EQ(join_path("", "cameras.bin"), "cameras.bin");
    EXPECT_EQ(join_path("out", "cameras.bin"), "out/cameras.bin");
    EXPECT_EQ(join_path("out/", "cameras.bin"), "out/cameras.bin");
    EXPECT_EQ(join_path("/", "images.bin"), "/images.bin");
}

}  // namespace

namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string string_of(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- record layouts ----

TEST(ColmapRecords, HeadsEncodeTheBuilderLayoutAndDecodeBack) {
    const Camera cam = camera(4000000001u, 5);
    Bytes cam_bytes;
    cam_bytes.u32(cam.camera_id).u32(cam.model_id).u64(cam.width).u64(cam.height);
    std::byte cam_head[camera_head_size];
    encode_camera_head(cam_head, {cam.camera_id, cam.model_id, cam.width, cam.height});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cam_head), sizeof cam_head),
              cam_bytes.str());
    const CameraHead cam_back = decode_camera_head(cam_head);
    EXPECT_EQ(cam_back.camera_id, cam.camera_id);
    EXPECT_EQ(cam_back.model_id, 5u);
    EXPECT_EQ(cam_back.width, cam.width);
    EXPECT_EQ(cam_back.height, cam.height);

    const ImageHead head{77, {0.5, -0.25, 1e300, -0.0}, {1, 2, 3}, 4294967295u};
    Bytes img_bytes;
    img_bytes.u32(head.image_id);
    for (double q : head.qvec) img_bytes.f64(q);
    for (double t : head.tvec) img_bytes.f64(t);
    img_bytes.u32(head.camera_id);
    std::byte img_head[image_head_size];
    encode_image_head(img_head, head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img_head), sizeof img_head),
              img_bytes.str());
    const ImageHead img_back = decode_image_head(img_head);
    EXPECT_EQ(img_back.image_id, head.image_id);
    EXPECT_EQ(img_back.qvec, head.qvec);
    EXPECT_EQ(img_back.tvec, head.tvec);
    EXPECT_EQ(img_back.camera_id, head.camera_id);

    const Point2D observation{-1.5, 2.25, NO_POINT3D};
    Bytes obs_bytes;
    obs_bytes.f64(observation.x).f64(observation.y).u64(observation.point3d_id);
    std::byte obs_record[point2d_size];
    encode_point2d(obs_record, observation);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(obs_record), sizeof obs_record),
              obs_bytes.str());
    EXPECT_EQ(decode_point2d(obs_record), observation);
    // A list is its own encoding, element by element.
    const Point2D list[2] = {observation, {3, 4, 5}};
    Bytes list_bytes_expected;
    list_bytes_expected.f64(-1.5).f64(2.25).u64(NO_POINT3D).f64(3).f64(4).u64(5);
    const auto encoded = list_bytes(std::span<const Point2D>(list));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.data()), encoded.size()),
              list_bytes_expected.str());

    EXPECT_EQ(image_record_size(0, 0), least_image_record_size);
    EXPECT_EQ(image_record_size(5, 2), 64u + 5 + 1 + 8 + 48);
}

// ---- readers and writers on memory ----

TEST(ColmapMemory, ReadersOnBytesAgreeWithReadersOnFiles) {
    TempDir dir;
    const std::string cams = cameras_bytes({camera(3, 0), camera(1, 4), camera(3, 2)});
    const std::string imgs = images_bytes(
        {image_at(9, 1, 1, 2, 3, {obs(5), obs(NO_POINT3D, 7, 8)}), image_at(2, 3, 0, 0, 0)});
    const std::string pts =
        points_bytes({point_at(5, 1, 2, 3, {{9, 0}, {2, 4}}), point_at(1, 0, 0, 0)});
    write_file(dir / "c", cams);
    write_file(dir / "i", imgs);
    write_file(dir / "p", pts);

    const CameraMap from_file = read_cameras_bin(dir / "c");
    const CameraMap from_bytes = read_cameras_bin(bytes_of(cams));
    ASSERT_EQ(from_bytes.size(), 2u);
    EXPECT_EQ(from_bytes.at(3).model_id, 2u);  // the later record of id 3
    EXPECT_EQ(from_bytes.at(3).params, from_file.at(3).params);

    const ImageMap images = read_images_bin(bytes_of(imgs));
    ASSERT_EQ(images.size(), 2u);
    const Image nine = images.at(9);
    EXPECT_EQ(nine.points2d, read_images_bin(dir / "i").at(9).points2d);
    EXPECT_EQ(nine.name, "image_9.jpg");

    const Point3DMap points = read_points3d_bin(bytes_of(pts));
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.at(5).track, (std::vector<TrackElement>{{9, 0}, {2, 4}}));

    // Ends and faults read as they do from a file.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, imgs.size() - 1})
        EXPECT_EQ(failure_of([&] { read_images_bin(bytes_of(imgs.substr(0, cut))); }),
                  "failed to fill whole buffer")
            << cut;
    Bytes bad;
    bad.u64(1).u32(1).u32(6).u64(1).u64(1);
    EXPECT_EQ(failure_of([&] { read_cameras_bin(bytes_of(bad.str())); }),
              "Unknown camera model: 6");
}

TEST(ColmapMemory, EncodersIntoASinkWriteWhatTheFileWritersWrite) {
    TempDir dir;
    const std::vector<Camera> cameras = {camera(8, 3), camera(2, 1)};
    const std::vector<Image> images = {image_at(5, 2, 0, 0, 0, {obs(1)}), image_at(1, 8, 1, 1, 1)};
    const Point3DMap points = point_map({point_at(4, 1, 1, 1, {{5, 0}}), point_at(2, 0, 0, 0)});
    std::vector<std::byte> c, i, p;
    splat::MemorySink cs{c}, is{i}, ps{p};
    encode_cameras_bin(cs, std::span<const Camera>(cameras));
    encode_images_bin(is, std::span<const Image>(images));
    encode_points3d_bin(ps, points);
    write_cameras_bin(dir.path().string(), cameras);
    write_images_bin(dir.path().string(), images);
    write_points3d_bin(dir.path().string(), points);
    EXPECT_EQ(string_of(c), read_file(dir.path() / "cameras.bin"));
    EXPECT_EQ(string_of(i), read_file(dir.path() / "images.bin"));
    EXPECT_EQ(string_of(p), read_file(dir.path() / "points3D.bin"));
    EXPECT_EQ(string_of(c), cameras_bytes({cameras[1], cameras[0]}));
    EXPECT_EQ(string_of(i), images_bytes({images[1], images[0]}));
}

// ---- storage sized from the counts ----

// A file of `head` followed by `zeros` zero bytes, which take no disk space.
void write_with_zeros(const std::string& path, const std::string& head, std::uint64_t zeros) {
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + zeros)), 0);
}

TEST(ColmapRead, BytesAfterTheLastRecordReserveNothing) {
    // One image and one point, each file followed by 300 MiB of zeros: the
    // storage follows the records, not the size of the file.
    TempDir dir;
    const std::uint64_t zeros = std::uint64_t{300} << 20;
    write_with_zeros(dir / "images.bin", images_bytes({image_at(1, 1, 0, 0, 0, {obs(1)})}), zeros);
    write_with_zeros(dir / "points3D.bin", points_bytes({point_at(1, 0, 0, 0, {{1, 0}})}), zeros);
    alloc_probe::reset();
    EXPECT_EQ(read_images_bin(dir / "images.bin").size(), 1u);
    EXPECT_EQ(read_points3d_bin(dir / "points3D.bin").size(), 1u);
    EXPECT_LT(alloc_probe::largest(), std::size_t{64} << 10);

    // Many records followed by zeros: about twice what the records take at
    // the most, however large the rest of the file.
    std::vector<Image> images;
    std::vector<Point3D> points;
    for (std::uint32_t k = 1; k <= 2000; ++k) {
        images.push_back(image_at(k, 1, 0, 0, 0, std::vector<Point2D>(100, obs(k))));
        points.push_back(point_at(k, 0, 0, 0, std::vector<TrackElement>(100, TrackElement{k, 0})));
    }
    write_with_zeros(dir / "images.bin", images_bytes(images), zeros);
    write_with_zeros(dir / "points3D.bin", points_bytes(points), zeros);
    alloc_probe::reset();
    EXPECT_EQ(read_images_bin(dir / "images.bin").size(), 2000u);
    EXPECT_LE(alloc_probe::largest(), 3 * 2000 * 100 * point2d_size);
    alloc_probe::reset();
    EXPECT_EQ(read_points3d_bin(dir / "points3D.bin").size(), 2000u);
    EXPECT_LE(alloc_probe::largest(), 3 * 2000 * 100 * track_element_size);
}

TEST(ColmapRead, ListsGrowingAlongTheFileKeepEveryEntry) {
    // The first records are small, so the storage extrapolated from them is
    // outgrown and moves several times: every list must survive the moves.
    std::vector<Point3D> points;
    for (std::uint32_t k = 0; k < 300; ++k) {
        std::vector<TrackElement> track;
        for (std::uint32_t e = 0; e < k * k / 10; ++e) track.push_back({k, e});
        points.push_back(point_at(k + 1, k, 0, 0, std::move(track)));
    }
    const std::string bytes = points_bytes(points);
    const Point3DMap map = read_points3d_bin(bytes_of(bytes));
    ASSERT_EQ(map.size(), points.size());
    for (const Point3D& p : points) EXPECT_EQ(map.at(p.point3d_id).track, p.track) << p.point3d_id;
}

}  // namespace
