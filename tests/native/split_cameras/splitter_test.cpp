#include "split_cameras/splitter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "colmap/model_builder.hpp"

namespace {

using namespace model_builder;
using splat::json::CameraPatchConfig;
using splat::json::SplitCamerasConfig;
using splat::split_cameras::ColmapSplitter;
using splat::split_cameras::SplitResult;

CameraPatchConfig patch(double min_x, double min_y, double max_x, double max_y,
                        std::string output_path) {
    return CameraPatchConfig{min_x, min_y, max_x, max_y, std::move(output_path)};
}

SplitCamerasConfig config(std::string input_path, std::vector<CameraPatchConfig> patches,
                          bool save_points3d = true, double min_z = -100, double max_z = 100) {
    return SplitCamerasConfig{std::move(input_path), min_z, max_z, save_points3d,
                              std::move(patches)};
}

SplitResult split(SplitCamerasConfig c) { return ColmapSplitter(std::move(c)).split_cameras(); }

std::string split_failure(SplitCamerasConfig c) {
    try {
        split(std::move(c));
    } catch (const splat::IoError& error) {
        return error.display();
    }
    return "<no failure>";
}

// A written patch model, read back.
struct Written {
    CameraMap cameras;
    ImageMap images;
    Point3DMap points;
};
Written read_back(const std::string& dir, bool with_points = true) {
    Written w{read_cameras_bin(dir + "/cameras.bin"), read_images_bin(dir + "/images.bin"), {}};
    if (with_points) w.points = read_points3d_bin(dir + "/points3D.bin");
    return w;
}

std::vector<std::uint64_t> point_ids_of(const Image& image) {
    std::vector<std::uint64_t> ids;
    for (const Point2D& p : image.points2d) ids.push_back(p.point3d_id);
    return ids;
}

TEST(CameraCenter, RotatesTheTranslationBackWithoutNormalising) {
    Image im = image_at(1, 1, 3, -4, 5);
    auto c = splat::split_cameras::camera_center(im);
    EXPECT_EQ(c.x, 3);
    EXPECT_EQ(c.y, -4);
    EXPECT_EQ(c.z, 5);

    // A quaternion of norm 2 scales the rotation terms: 90 degrees about z
    // given as (2, 0, 0, 2) is used as stored.
    im.qvec = {2, 0, 0, 2};
    im.tvec = {1, 0, 0};
    c = splat::split_cameras::camera_center(im);
    // R00 = 1 - 2*4 = -7, R01 = 2*(0 - 4) = -8, R02 = 0.
    EXPECT_EQ(c.x, 7);
    EXPECT_EQ(c.y, 8);
    EXPECT_EQ(c.z, 0);
}

TEST(CameraCenter, EveryStepIsRoundedOnItsOwn) {
    // Each product and sum rounded separately (volatile forces the rounding),
    // in the grouping (tx term + ty term) + tz term; a fused multiply-add
    // anywhere would change low bits for some of these values.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    for (int n = 0; n < 2000; ++n) {
        Image im;
        for (double& q : im.qvec) q = value(random);
        for (double& t : im.tvec) t = value(random) * 1000;
        volatile double w = im.qvec[0], x = im.qvec[1], y = im.qvec[2], z = im.qvec[3];
        volatile double tx = im.tvec[0], ty = im.tvec[1], tz = im.tvec[2];
        auto mul = [](double a, double b) {
            volatile double r = a * b;
            return static_cast<double>(r);
        };
        auto add = [](double a, double b) {
            volatile double r = a + b;
            return static_cast<double>(r);
        };
        auto sub = [](double a, double b) {
            volatile double r = a - b;
            return static_cast<double>(r);
        };
        const double r00 = sub(1.0, mul(2.0, add(mul(y, y), mul(z, z))));
        const double r10 = mul(2.0, add(mul(x, y), mul(w, z)));
        const double r20 = mul(2.0, sub(mul(x, z), mul(w, y)));
        const double r01 = mul(2.0, sub(mul(x, y), mul(w, z)));
        const double r11 = sub(1.0, mul(2.0, add(mul(x, x), mul(z, z))));
        const double r21 = mul(2.0, add(mul(w, x), mul(y, z)));
        const double r02 = mul(2.0, add(mul(w, y), mul(x, z)));
        const double r12 = mul(2.0, sub(mul(y, z), mul(w, x)));
        const double r22 = sub(1.0, mul(2.0, add(mul(x, x), mul(y, y))));
        const double cx = -add(add(mul(r00, tx), mul(r10, ty)), mul(r20, tz));
        const double cy = -add(add(mul(r01, tx), mul(r11, ty)), mul(r21, tz));
        const double cz = -add(add(mul(r02, tx), mul(r12, ty)), mul(r22, tz));
        auto c = splat::split_cameras::camera_center(im);
        ASSERT_EQ(c.x, cx) << n;
        ASSERT_EQ(c.y, cy) << n;
        ASSERT_EQ(c.z, cz) << n;
    }
}

class SplitTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string model = dir / "model";
};

TEST_F(SplitTest, RenumbersFromTheLargestOldIdDown) {
    // Image 1 sees 5, 12, nothing, 9 and a point outside the box.
    write_model(model, {camera(1), camera(2)},
                {image_at(1, 1, 1, 1, 0,
                          {obs(5, 0.5), obs(12, 1.5), obs(NO_POINT3D), obs(9, 3.5), obs(77)})},
                {point_at(5, 1, 1, 1, {{1, 0}}), point_at(12, 2, 2, 2, {{1, 1}}),
                 point_at(9, 3, 3, 3, {{1, 3}}), point_at(77, 50, 50, 0, {{1, 4}})});
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, dir / "p")}));
    EXPECT_EQ(r, (SplitResult{2, 1, 4, 1, 1, 1, 3}));

    Written w = read_back(dir / "p");
    ASSERT_EQ(w.cameras.size(), 1u);
    EXPECT_EQ(w.cameras.count(1), 1u);
    const Image& im = w.images.at(1);
    // Old index 0 -> 0, 1 -> 1, 3 -> 2, with the new ids.
    EXPECT_EQ(point_ids_of(im), (std::vector<std::uint64_t>{3, 1, 2}));
    EXPECT_EQ(im.points2d[2].x, 3.5);
    ASSERT_EQ(w.points.size(), 3u);
    EXPECT_EQ(w.points.at(1).x, 2);  // old 12
    EXPECT_EQ(w.points.at(1).r, 12);
    EXPECT_EQ(w.points.at(2).x, 3);  // old 9
    EXPECT_EQ(w.points.at(3).x, 1);  // old 5
    EXPECT_EQ(w.points.at(1).track, (std::vector<TrackElement>{{1, 1}}));
    EXPECT_EQ(w.points.at(2).track, (std::vector<TrackElement>{{1, 2}}));
    EXPECT_EQ(w.points.at(3).track, (std::vector<TrackElement>{{1, 0}}));
    for (const StoredPoint3D& p : w.points.records()) EXPECT_EQ(p.error, -1.0) << p.point3d_id;

    // The file itself carries ids 1, 2, 3 in order.
    const std::string bytes = read_file(dir.path() / "p/points3D.bin");
    std::uint64_t first_id;
    std::memcpy(&first_id, bytes.data() + 8, 8);
    EXPECT_EQ(first_id, 1u);
}

TEST_F(SplitTest, PointSeenOnlyFromOutsideTakesNoId) {
    write_model(model, {camera(1)},
                {image_at(1, 1, 1, 1, 0, {obs(5), obs(12)}), image_at(2, 1, 50, 50, 0, {obs(9)})},
                {point_at(5, 1, 1, 1, {{1, 0}}), point_at(12, 2, 2, 2, {{1, 1}}),
                 point_at(9, 3, 3, 3, {{2, 0}})});
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, dir / "p")}));
    EXPECT_EQ(r.total_images_written, 1u);
    EXPECT_EQ(r.total_points3d_written, 2u);
    Written w = read_back(dir / "p");
    EXPECT_EQ(w.points.at(1).x, 2);  // old 12
    EXPECT_EQ(w.points.at(2).x, 1);  // old 5
    EXPECT_EQ(point_ids_of(w.images.at(1)), (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(SplitTest, TracksAreRebuiltAgainstSurvivingObservations) {
    // Point 5's track: an element of an image outside, one beyond image 1's
    // list, one whose observation (of an unselected point) was dropped, and a
    // duplicate.
    write_model(model, {camera(1)},
                {image_at(2, 1, 2, 2, 0, {obs(5)}),
                 image_at(1, 1, 1, 1, 0, {obs(5), obs(88), obs(5)}),
                 image_at(3, 1, 60, 60, 0, {obs(5)})},
                {point_at(5, 1, 1, 1, {{2, 0}, {1, 2}, {3, 0}, {1, 0}, {1, 1}, {1, 99}, {1, 0}}),
                 point_at(88, 70, 70, 0, {{1, 1}})});
    split(config(model, {patch(0, 0, 10, 10, dir / "p")}));
    Written w = read_back(dir / "p");
    ASSERT_EQ(w.points.size(), 1u);
    EXPECT_EQ(w.points.at(1).track, (std::vector<TrackElement>{{1, 0}, {1, 0}, {1, 1}, {2, 0}}));
    EXPECT_EQ(point_ids_of(w.images.at(1)), (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(SplitTest, ModelsWhoseTracksAndObservationsDisagree) {
    // Point 5 is inside and observed by image 1, but its track lists nothing
    // that survives: it is dropped and the observation keeps its old id.
    // Image 1 names camera 42, which does not exist.
    write_model(model, {camera(1)},
                {image_at(1, 42, 1, 1, 0, {obs(5), obs(6)}), image_at(2, 1, 2, 2, 0)},
                {point_at(5, 1, 1, 1, {{9, 0}}), point_at(6, 2, 2, 2, {{1, 1}})});
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, dir / "p")}));
    EXPECT_EQ(r.total_cameras_written, 1u);  // camera 1 of image 2 only
    EXPECT_EQ(r.total_images_written, 2u);
    EXPECT_EQ(r.total_points3d_written, 1u);
    Written w = read_back(dir / "p");
    EXPECT_EQ(w.images.at(1).camera_id, 42u);
    EXPECT_EQ(point_ids_of(w.images.at(1)), (std::vector<std::uint64_t>{5, 1}));
    EXPECT_TRUE(w.images.at(2).points2d.empty());
}

TEST_F(SplitTest, BoxIsClosedOnAllSides) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    write_model(model, {camera(1)},
                {image_at(1, 1, 0, 0, -1, {obs(1)}), image_at(2, 1, 10, 10, 1),
                 image_at(3, 1, 5, 5, 1.5), image_at(4, 1, nan, 5, 0), image_at(5, 1, 5, 5, nan)},
                {point_at(1, 0, 10, -1, {{1, 0}}), point_at(2, 5, 5, 1.0000001),
                 point_at(3, 5, nan, 0)});
    struct Case {
        CameraPatchConfig patch;
        std::uint64_t images;
    };
    const Case cases[] = {
        {patch(0, 0, 10, 10, "a"), 2},                  // centres on the corners are inside
        {patch(0, 0, 0, 0, "b"), 1},                    // a degenerate box still holds its corner
        {patch(10, 0, 0, 10, "c"), 0},                  // min_x above max_x selects nothing
        {patch(0, 10, 10, 0, "d"), 0},                  // min_y above max_y selects nothing
        {patch(-1e300, -1e300, 1e300, 1e300, "e"), 2},  // NaN centres and z=1.5 stay out
    };
    std::vector<CameraPatchConfig> patches;
    for (const Case& c : cases) patches.push_back(c.patch);
    for (auto& p : patches) p.output_path = dir / p.output_path;
    SplitResult r = split(config(model, patches, true, -1, 1));
    EXPECT_EQ(r.patches_written, 5u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Written w = read_back(patches[i].output_path);
        EXPECT_EQ(w.images.size(), cases[i].images) << patches[i].output_path;
    }
    // Point 1 on the corner (z on the lower bound) is kept by patch a; points
    // just above max_z or with a NaN coordinate never.
    EXPECT_EQ(read_back(patches[0].output_path).points.size(), 1u);
    EXPECT_EQ(read_back(patches[4].output_path).points.size(), 1u);
}

TEST_F(SplitTest, PointsOfALargeModelAreSelectedExactlyOnEveryEdge) {
    // Enough points that they are bucketed on a grid of several cells a side:
    // a lattice with points on every integer line (so on patch edges and near
    // cell edges), far outliers that share the edge cells, infinities, NaNs
    // and a negative zero. Each patch holds an image that observes every
    // point, so a patch keeps exactly the points inside its box.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Point3D> points;
    for (int gy = 0; gy <= 120; ++gy)
        for (int gx = 0; gx <= 120; ++gx)
            points.push_back(point_at(points.size() + 1, gx * 0.5, gy * 0.5, (gx + gy) % 3 - 1.0));
    for (auto [x, y, z] : std::vector<std::array<double, 3>>{{1e300, 5, 0},
                                                             {-1e300, 5, 0},
                                                             {5, 1e300, 0},
                                                             {inf, 5, 0},
                                                             {5, -inf, 0},
                                                             {-inf, inf, 0},
                                                             {nan, 5, 0},
                                                             {5, nan, 0},
                                                             {5, 5, nan},
                                                             {-0.0, 3, 0},
                                                             {3, -0.0, 1}})
        points.push_back(point_at(points.size() + 1, x, y, z));

    const CameraPatchConfig patches[] = {
        patch(10, 10, 20, 20, "edges"),      // every bound on a lattice line
        patch(10.25, 0, 10.25, 60, "thin"),  // zero width between lines
        patch(10, 0, 10, 60, "line"),        // zero width on a line
        patch(-inf, -inf, inf, inf, "all"),  // infinities are inside
        patch(0, 0, inf, 60, "to_infinity"),
        patch(-inf, 5, 0, 5, "negative_zero"),
        patch(-1e300, -1e300, 1e300, 1e300, "wide"),
        patch(59.5, 59.5, 1e300, 1e300, "corner"),
        patch(20, 0, 10, 60, "inverted"),
        patch(nan, 0, 60, 60, "nan_bound"),
    };
    std::vector<Image> images;
    for (const CameraPatchConfig& p : patches) {
        const double x = std::isfinite(p.min_x) ? p.min_x : std::isfinite(p.max_x) ? p.max_x : 0;
        const double y = std::isfinite(p.min_y) ? p.min_y : std::isfinite(p.max_y) ? p.max_y : 0;
        Image im = image_at(images.size() + 1, 1, x, y, 0);
        for (Point3D& point : points) {
            point.track.push_back(
                TrackElement{im.image_id, static_cast<std::uint32_t>(im.points2d.size())});
            im.points2d.push_back(obs(point.point3d_id));
        }
        images.push_back(std::move(im));
    }
    write_model(model, {camera(1)}, images, points);

    std::vector<CameraPatchConfig> runs(std::begin(patches), std::end(patches));
    for (auto& p : runs) p.output_path = dir / p.output_path;
    split(config(model, runs, true, -0.5, 1));
    for (const CameraPatchConfig& p : runs) {
        std::multiset<std::pair<double, double>> expected, written;
        for (const Point3D& point : points)
            if (p.min_x <= point.x && point.x <= p.max_x && p.min_y <= point.y &&
                point.y <= p.max_y && -0.5 <= point.z && point.z <= 1)
                expected.emplace(point.x, point.y);
        read_back(p.output_path).points.for_each_by_id([&](const StoredPoint3D& point, auto) {
            written.emplace(point.x, point.y);
        });
        EXPECT_EQ(written, expected) << p.output_path;
        const bool holds_none = p.output_path.ends_with("thin") ||
                                p.output_path.ends_with("inverted") ||
                                p.output_path.ends_with("nan_bound");
        EXPECT_EQ(holds_none, expected.empty()) << p.output_path;
    }
}

TEST_F(SplitTest, EmptyPatchWritesEightByteFiles) {
    write_model(model, {camera(1)}, {image_at(1, 1, 1, 1, 0, {obs(1)})},
                {point_at(1, 1, 1, 1, {{1, 0}})});
    SplitResult r = split(config(model, {patch(100, 100, 200, 200, dir / "empty/nested")}));
    EXPECT_EQ(r, (SplitResult{1, 1, 1, 1, 0, 0, 0}));
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
        EXPECT_EQ(read_file(dir.path() / "empty/nested" / name), std::string(8, '\0')) << name;
}

TEST_F(SplitTest, WithoutPoints3dAnOldPointsFileStaysUntouched) {
    write_model(model, {camera(1)}, {image_at(1, 1, 1, 1, 0, {obs(1), obs(2)})},
                {point_at(1, 1, 1, 1, {{1, 0}}), point_at(2, 1, 1, 1, {{1, 1}})});
    fs::create_directories(dir.path() / "p");
    write_file(dir.path() / "p/points3D.bin", "an old file");
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, dir / "p")}, false));
    EXPECT_EQ(r.total_points3d_written, 2u);
    EXPECT_EQ(read_file(dir.path() / "p/points3D.bin"), "an old file");
    EXPECT_EQ(read_back(dir / "p", false).images.size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "q/points3D.bin"));
    split(config(model, {patch(0, 0, 10, 10, dir / "q")}, false));
    EXPECT_FALSE(fs::exists(dir.path() / "q/points3D.bin"));
    EXPECT_TRUE(fs::exists(dir.path() / "q/images.bin"));
}

TEST_F(SplitTest, LoadFailuresNameNoPath) {
    const std::string missing = "No such file or directory (os error 2)";
    EXPECT_EQ(split_failure(config(dir / "nowhere", {})), missing);

    // Loading goes cameras, images, points: the first bad file is reported.
    write_model(model, {}, {image_at(1, 1, 0, 0, 0)}, {});
    Bytes model_six;
    model_six.u64(1).u32(1).u32(6).u64(1).u64(1);
    write_file(fs::path(model) / "cameras.bin", model_six.str());
    fs::remove(fs::path(model) / "points3D.bin");
    EXPECT_EQ(split_failure(config(model, {patch(0, 0, 1, 1, dir / "p")})),
              "Unknown camera model: 6");
    write_model(model, {camera(1)}, {image_at(1, 1, 0, 0, 0)}, {});
    write_file(fs::path(model) / "images.bin", std::string("\x01\0\0\0", 4));
    fs::remove(fs::path(model) / "points3D.bin");
    EXPECT_EQ(split_failure(config(model, {patch(0, 0, 1, 1, dir / "p")})),
              "failed to fill whole buffer");
    write_model(model, {camera(1)}, {image_at(1, 1, 0, 0, 0)}, {});
    fs::remove(fs::path(model) / "points3D.bin");
    // Read even when no patch is given and no points file is asked for.
    EXPECT_EQ(split_failure(config(model, {}, false)), missing);
    EXPECT_FALSE(fs::exists(dir.path() / "p"));

    Image bad = image_at(1, 1, 0, 0, 0);
    bad.name = "a\xFF";
    write_model(model, {camera(1)}, {bad}, {});
    EXPECT_EQ(split_failure(config(model, {})), "invalid utf-8 sequence of 1 bytes from index 1");

    EXPECT_EQ(split_failure(config(model + std::string("\0x", 2), {})),
              "file name contained an unexpected NUL byte");
}

// The load's order with readers that stand in for images.bin and
// points3D.bin, each a script of what its calls do: the outcome must not
// depend on which of the two the pool runs first, or how far the other has
// come.
enum class Step { load, no_descriptor, fail };

struct ScriptedFile {
    std::vector<Step> steps;  // one per call; the last repeats
    const char* failure;      // the text of a failing call
    std::atomic<int> calls{0};

    // What a reader does: the stop flag first, as the readers look at it
    // before they open their file, then the call's step.
    template <typename Map>
    Map call(const std::atomic<bool>* stop, Map loaded) {
        const int k = calls.fetch_add(1);
        if (stop != nullptr && stop->load()) throw ReadStopped{};
        switch (steps[std::min<std::size_t>(static_cast<std::size_t>(k), steps.size() - 1)]) {
            case Step::no_descriptor: throw splat::IoError::from_errno(EMFILE);
            case Step::fail: throw splat::IoError::fixed(splat::IoKind::InvalidData, failure);
            case Step::load: break;
        }
        return loaded;
    }
};

struct LoadCase {
    const char* name;
    std::vector<Step> images, points;
    const char* outcome;  // the failure's text, or "" for a load
    int image_calls, point_calls;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadOrder : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadOrder, FailuresAndShortagesOfDescriptors) {
    const LoadCase& c = GetParam();
    TempDir dir;
    write_file(dir / "cameras.bin", cameras_bytes({camera(1)}));
    const std::string images = images_bytes({image_at(1, 1, 0, 0, 0), image_at(2, 1, 0, 0, 0)});
    const std::string points = points_bytes({point_at(1, 0, 0, 0), point_at(2, 0, 0, 0)});
    ScriptedFile image_file{c.images, "images broken", {}};
    ScriptedFile point_file{c.points, "points broken", {}};
    const splat::split_cameras::LargeFileReaders readers{
        [&](const std::string&, const std::atomic<bool>* stop) {
            return image_file.call(stop, read_images_bin(std::as_bytes(std::span(images))));
        },
        [&](const std::string&, const std::atomic<bool>* stop) {
            return point_file.call(stop, read_points3d_bin(std::as_bytes(std::span(points))));
        }};
    std::string outcome;
    try {
        const auto model = splat::split_cameras::load_model(dir.path().string(), readers);
        EXPECT_EQ(model.images.size(), 2u);
        EXPECT_EQ(model.points3d.size(), 2u);
    } catch (const splat::IoError& e) {
        outcome = e.display();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(image_file.calls.load(), c.image_calls);
    EXPECT_EQ(point_file.calls.load(), c.point_calls);
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Scripts, LoadOrder,
    testing::Values(
        LoadCase{"both_load", {load}, {load}, "", 1, 1},
        LoadCase{"images_wait_for_a_descriptor", {no_descriptor, load}, {load}, "", 2, 1},
        LoadCase{"points_wait_for_a_descriptor", {load}, {no_descriptor, load}, "", 1, 2},
        LoadCase{"both_wait", {no_descriptor, load}, {no_descriptor, load}, "", 2, 2},
        // The images' failure stands: postponed points are not read at all.
        LoadCase{"images_broken_points_waiting", {fail}, {no_descriptor}, "images broken", 1, 1},
        LoadCase{"images_broken", {fail}, {fail}, "images broken", 1, 1},
        // Postponed images are read, as their failure would come first.
        LoadCase{
            "images_waiting_points_broken", {no_descriptor, load}, {fail}, "points broken", 2, 1},
        LoadCase{
            "images_waiting_then_broken", {no_descriptor, fail}, {fail}, "images broken", 2, 1}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// A points3D.bin that fails at once does not stop the images, which fail
// later, at their end: the images' failure is the one reported. The images
// end only once the points have failed, so this holds whichever runs first.
TEST(LoadOrderSideBySide, PointsFailingFirstLeaveTheImagesToTheirOwnFailure) {
    if (splat::parallel::worker_count() < 2)
        GTEST_SKIP() << "needs two workers, to read the two files side by side";
    TempDir dir;
    write_file(dir / "cameras.bin", cameras_bytes({camera(1)}));
    std::mutex mutex;
    std::condition_variable changed;
    bool points_failed = false;
    const splat::split_cameras::LargeFileReaders readers{
        [&](const std::string&, const std::atomic<bool>* stop) -> ImageMap {
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return points_failed; }))
                throw std::runtime_error("the points never failed");
            lock.unlock();
            // The records still to come, each after a look at a stop flag,
            // for as long as the load takes to see the points' failure.
            if (stop != nullptr) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (std::chrono::steady_clock::now() < end) {
                    if (stop->load()) throw ReadStopped{};
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            throw splat::IoError::fixed(splat::IoKind::InvalidData, "images broken at their end");
        },
        [&](const std::string&, const std::atomic<bool>*) -> Point3DMap {
            {
                std::lock_guard<std::mutex> lock(mutex);
                points_failed = true;
            }
            changed.notify_all();
            throw splat::IoError::from_errno(ENOENT);
        }};
    std::string outcome = "<no failure>";
    try {
        splat::split_cameras::load_model(dir.path().string(), readers);
    } catch (const splat::IoError& e) {
        outcome = e.display();
    }
    EXPECT_EQ(outcome, "images broken at their end");
}

TEST_F(SplitTest, NoPatchesStillLoadsAndCounts) {
    write_model(model, {camera(1), camera(2), camera(1)},
                {image_at(1, 1, 0, 0, 0), image_at(1, 1, 0, 0, 0), image_at(2, 1, 0, 0, 0)},
                {point_at(1, 0, 0, 0), point_at(2, 0, 0, 0), point_at(3, 0, 0, 0),
                 point_at(3, 0, 0, 0)});
    EXPECT_EQ(split(config(model, {})), (SplitResult{2, 2, 3, 0, 0, 0, 0}));
}

TEST_F(SplitTest, OnlyTheLaterRecordOfAnIdIsSelected) {
    // Point 4 is first inside, then outside; point 2 the other way round.
    write_model(model, {camera(1)}, {image_at(1, 1, 1, 1, 0, {obs(4), obs(2)})},
                {point_at(4, 1, 1, 1, {{1, 0}}), point_at(2, 90, 90, 0, {{1, 1}}),
                 point_at(4, 90, 90, 0, {{1, 0}}), point_at(2, 2, 2, 2, {{1, 1}})});
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, dir / "p")}));
    EXPECT_EQ(r.points3d_loaded, 2u);
    EXPECT_EQ(r.total_points3d_written, 1u);
    Written w = read_back(dir / "p");
    EXPECT_EQ(w.points.at(1).x, 2);
    EXPECT_EQ(point_ids_of(w.images.at(1)), (std::vector<std::uint64_t>{1}));
}

TEST_F(SplitTest, FirstFailingPatchInPatchOrderAfterAllRan) {
    write_model(model, {camera(1)}, {image_at(1, 1, 1, 1, 0, {obs(1)})},
                {point_at(1, 1, 1, 1, {{1, 0}})});
    write_file(dir.path() / "plain", "x");
    std::vector<CameraPatchConfig> patches = {
        patch(0, 0, 10, 10, dir / "one"),
        patch(0, 0, 10, 10, dir / "plain"),  // exists as a regular file
        patch(0, 0, 10, 10, dir / "three"),
        patch(0, 0, 10, 10, dir / "plain/four"),  // below a regular file
        patch(0, 0, 10, 10, dir / "five"),
    };
    EXPECT_EQ(split_failure(config(model, patches)), "File exists (os error 17)");
    for (const char* ok : {"one", "three", "five"})
        EXPECT_EQ(read_back(dir / ok).points.size(), 1u) << ok;
    EXPECT_EQ(read_file(dir.path() / "plain"), "x");

    patches.erase(patches.begin() + 1);
    EXPECT_EQ(split_failure(config(model, patches)), "Not a directory (os error 20)");

    EXPECT_EQ(split_failure(config(model, {patch(0, 0, 1, 1, dir / "n" + std::string("\0", 1))})),
              "file name contained an unexpected NUL byte");
}

TEST_F(SplitTest, EmptyOutputPathWritesIntoTheWorkingDirectory) {
    write_model(model, {camera(1)}, {image_at(1, 1, 1, 1, 0)}, {});
    const fs::path before = fs::current_path();
    fs::create_directories(dir.path() / "cwd");
    fs::current_path(dir.path() / "cwd");
    SplitResult r = split(config(model, {patch(0, 0, 10, 10, "")}));
    fs::current_path(before);
    EXPECT_EQ(r.total_images_written, 1u);
    EXPECT_EQ(read_images_bin(dir / "cwd/images.bin").size(), 1u);
}

TEST_F(SplitTest, PatchesSharingADirectoryRunInPatchOrder) {
    // Patch 0 and 2 write the same directory, spelled differently; patch 2's
    // files are the ones left, also when it has no points to write.
    write_model(model, {camera(1), camera(2)},
                {image_at(1, 1, 1, 1, 0, {obs(1)}), image_at(2, 2, 21, 1, 0)},
                {point_at(1, 1, 1, 1, {{1, 0}})});
    for (int round = 0; round < 20; ++round) {
        SplitResult r = split(
            config(model, {patch(0, 0, 10, 10, dir / "same"), patch(0, 0, 10, 10, dir / "other"),
                           patch(20, 0, 30, 10, dir / ".//same/")}));
        EXPECT_EQ(r.patches_written, 3u);
        EXPECT_EQ(r.total_images_written, 3u);
        Written w = read_back(dir / "same");
        ASSERT_EQ(w.images.size(), 1u);
        EXPECT_EQ(w.images.find(2) != nullptr, true);
        EXPECT_EQ(w.cameras.count(2), 1u);
        EXPECT_TRUE(w.points.empty());
        EXPECT_EQ(read_back(dir / "other").images.find(1) != nullptr, true);
    }

    std::vector<CameraPatchConfig> patches = {
        patch(0, 0, 0, 0, "a/b"),   patch(0, 0, 0, 0, "c"),     patch(0, 0, 0, 0, "a//b/"),
        patch(0, 0, 0, 0, "./a/b"), patch(0, 0, 0, 0, "/a/b"),  patch(0, 0, 0, 0, ""),
        patch(0, 0, 0, 0, "."),     patch(0, 0, 0, 0, "a/./b"),
    };
    EXPECT_EQ(splat::split_cameras::group_by_output_path(patches),
              (std::vector<std::vector<std::size_t>>{{0, 2, 3, 7}, {1}, {4}, {5, 6}}));
}

TEST_F(SplitTest, OneDirectoryUnderEverySpellingIsOneGroup) {
    // A relative path and its absolute form, a ".." detour and a symbolic
    // link name one directory, existing or still to be created.
    fs::create_directories(dir.path() / "sub");
    fs::create_directories(dir.path() / "there");
    fs::create_directory_symlink(dir.path() / "there", dir.path() / "link");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    std::vector<CameraPatchConfig> patches = {
        patch(0, 0, 0, 0, "there"),
        patch(0, 0, 0, 0, dir / "there"),
        patch(0, 0, 0, 0, "sub/../there"),
        patch(0, 0, 0, 0, "link"),
        patch(0, 0, 0, 0, "link/"),
        patch(0, 0, 0, 0, "new"),
        patch(0, 0, 0, 0, dir / "sub/../new"),
        patch(0, 0, 0, 0, "sub"),
        patch(0, 0, 0, 0, "./sub//"),
    };
    const auto groups = splat::split_cameras::group_by_output_path(patches);
    fs::current_path(before);
    EXPECT_EQ(groups, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4}, {5, 6}, {7, 8}}));
}

TEST_F(SplitTest, ParallelRunWritesWhatEachPatchWritesAlone) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coord(0, 100);
    std::uniform_int_distribution<int> pick(0, 599);
    std::vector<Camera> cameras;
    for (std::uint32_t c = 1; c <= 5; ++c) cameras.push_back(camera(c, c % 6));
    std::vector<Point3D> points;
    for (std::uint64_t p = 0; p < 600; ++p)
        points.push_back(point_at(p * 7 + 3, coord(random), coord(random), 0));
    std::vector<Image> images;
    for (std::uint32_t i = 1; i <= 150; ++i) {
        Image im = image_at(i * 3, i % 5 + 1, coord(random), coord(random), 0);
        for (int k = 0; k < 40; ++k) {
            const int p = pick(random);
            points[p].track.push_back(
                TrackElement{im.image_id, static_cast<std::uint32_t>(im.points2d.size())});
            im.points2d.push_back(obs(points[p].point3d_id, k, -k));
        }
        images.push_back(std::move(im));
    }
    write_model(model, cameras, images, points);

    std::vector<CameraPatchConfig> patches;
    for (int gx = 0; gx < 4; ++gx)
        for (int gy = 0; gy < 4; ++gy)
            patches.push_back(
                patch(gx * 25 - 5, gy * 25 - 5, gx * 25 + 30, gy * 25 + 30,
                      dir / ("all/" + std::to_string(gx) + "_" + std::to_string(gy))));
    const SplitResult together = split(config(model, patches));
    EXPECT_EQ(together.patches_written, 16u);

    std::uint64_t points_alone = 0;
    for (CameraPatchConfig p : patches) {
        const std::string together_dir = p.output_path;
        p.output_path = dir / "alone";
        points_alone += split(config(model, {p})).total_points3d_written;
        for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
            EXPECT_EQ(read_file(fs::path(together_dir) / name),
                      read_file(dir.path() / "alone" / name))
                << together_dir << " " << name;
    }
    EXPECT_EQ(points_alone, together.total_points3d_written);
    EXPECT_GT(together.total_points3d_written, 0u);
}

TEST_F(SplitTest, PatchHelpedByIdleWorkersWritesWhatItWritesUnhelped) {
    // One large patch among small ones: the workers done with the small ones
    // take chunks of the large one's filtering, track rebuilding and file
    // encoding. Its files must be those of split_patch on its own, which
    // runs every chunk on the calling thread. Tracks are shuffled and some
    // name dropped observations, so that the rebuilt tracks need sorting
    // and some points are dropped.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> coord(0, 100);
    std::vector<Point3D> points;
    for (std::uint64_t p = 0; p < 20000; ++p)
        points.push_back(point_at(p * 5 + 2, coord(random), coord(random), 0));
    std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
    std::vector<Image> images;
    for (std::uint32_t i = 1; i <= 400; ++i) {
        Image im = image_at(i * 2, i % 3 + 1, coord(random), coord(random), 0);
        for (int k = 0; k < 150; ++k) {
            Point3D& point = points[pick(random)];
            point.track.push_back(
                TrackElement{im.image_id, static_cast<std::uint32_t>(im.points2d.size())});
            im.points2d.push_back(obs(k % 9 == 0 ? 1 : point.point3d_id, k, -k));
        }
        images.push_back(std::move(im));
    }
    for (Point3D& point : points) std::shuffle(point.track.begin(), point.track.end(), random);
    write_model(model, {camera(1), camera(2), camera(3)}, images, points);

    std::vector<CameraPatchConfig> patches{patch(-1, -1, 101, 101, dir / "together/large")};
    for (int k = 0; k < 15; ++k)
        patches.push_back(
            patch(k, k, k + 0.5, k + 0.5, dir / ("together/small" + std::to_string(k))));
    const SplitResult together = split(config(model, patches));
    EXPECT_EQ(together.patches_written, 16u);

    const auto loaded = splat::split_cameras::load_model(model);
    CameraPatchConfig alone = patches[0];
    alone.output_path = dir / "alone";
    const auto outcome =
        splat::split_cameras::split_patch(loaded, alone,
                                          splat::split_cameras::RunSettings{-100, 100, true});
    ASSERT_TRUE(std::holds_alternative<splat::split_cameras::PatchCounts>(outcome));
    const auto& counts = std::get<splat::split_cameras::PatchCounts>(outcome);
    EXPECT_GT(counts.points3d, 10000u);
    EXPECT_LT(counts.points3d, points.size());
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
        EXPECT_EQ(read_file(dir.path() / "together/large" / name),
                  read_file(dir.path() / "alone" / name))
            << name;
    // images.bin is encoded in several chunks here: read back, it holds every
    // image with the observations of existing points, in their order.
    const Written written = read_back((dir.path() / "alone").string());
    ASSERT_EQ(written.images.size(), images.size());
    for (const Image& original : images) {
        const Image image = written.images.at(original.image_id);
        std::vector<std::uint64_t> kept_x;
        for (const Point2D& p : original.points2d)
            if (p.point3d_id != 1) kept_x.push_back(static_cast<std::uint64_t>(p.x));
        std::vector<std::uint64_t> read_x;
        for (const Point2D& p : image.points2d) read_x.push_back(static_cast<std::uint64_t>(p.x));
        EXPECT_EQ(read_x, kept_x) << original.image_id;
    }
}

TEST_F(SplitTest, PointIdsSpreadWideSplitLikeIdsCloseTogether) {
    // One model written twice: with point ids 2, 4, 6, ... and with the same
    // ids times 2^40, which keeps their order but spreads them too wide for
    // the compact selection. New ids follow the order alone, so every file
    // must come out the same. Observations of ids that name no point (below,
    // between and beyond the model's ids) never survive.
    auto write_with = [&](const std::string& path, std::uint64_t scale) {
        std::mt19937_64 random(23);
        std::uniform_real_distribution<double> coord(0, 100);
        std::vector<Point3D> points;
        for (std::uint64_t p = 1; p <= 3000; ++p) {
            points.push_back(point_at(2 * p * scale, coord(random), coord(random), 0));
            points.back().r = static_cast<std::uint8_t>(p);  // not from the id
        }
        std::uniform_int_distribution<std::size_t> pick(0, points.size() - 1);
        std::vector<Image> images;
        const std::uint64_t missing[] = {0, 6002 * scale, 3 * scale,
                                         std::numeric_limits<std::uint64_t>::max()};
        for (std::uint32_t i = 1; i <= 120; ++i) {
            Image im = image_at(i, 1, coord(random), coord(random), 0);
            for (int k = 0; k < 60; ++k) {
                if (k % 15 == 0) {
                    im.points2d.push_back(obs(missing[k / 15], k, k));
                    continue;
                }
                Point3D& point = points[pick(random)];
                point.track.push_back(
                    TrackElement{im.image_id, static_cast<std::uint32_t>(im.points2d.size())});
                im.points2d.push_back(obs(point.point3d_id, k, -k));
            }
            images.push_back(std::move(im));
        }
        write_model(path, {camera(1)}, images, points);
    };
    const std::string wide = dir / "wide_model";
    write_with(model, 1);
    write_with(wide, std::uint64_t{1} << 40);
    std::vector<CameraPatchConfig> close_patches, wide_patches;
    for (int g = 0; g < 4; ++g) {
        const double at = g * 25;
        close_patches.push_back(
            patch(at - 5, at - 5, at + 30, at + 80, dir / ("close/" + std::to_string(g))));
        wide_patches.push_back(
            patch(at - 5, at - 5, at + 30, at + 80, dir / ("wide/" + std::to_string(g))));
    }
    const SplitResult close_result = split(config(model, close_patches));
    EXPECT_EQ(split(config(wide, wide_patches)), close_result);
    EXPECT_GT(close_result.total_points3d_written, 0u);
    for (int g = 0; g < 4; ++g)
        for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
            EXPECT_TRUE(read_file(dir.path() / "close" / std::to_string(g) / name) ==
                        read_file(dir.path() / "wide" / std::to_string(g) / name))
                << g << " " << name;
    const Written written = read_back((dir.path() / "close/0").string());
    EXPECT_GT(written.images.size(), 0u);
    for (const auto& image : written.images.records())
        for (const Point2D& p : written.images.points2d(image)) EXPECT_LE(p.point3d_id, 3000u);
}

}  // namespace
