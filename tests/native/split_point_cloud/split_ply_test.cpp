// Internals of split_ply that Python cannot reach or cannot make happen on
// cue: signal checks failing in each phase, the sampling generator's
// reseeding, faults on writer threads, the order in which patches sharing one
// file are written, and the layout rules.
#include "split_point_cloud/split_ply.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/fault.hpp"
#include "split_point_cloud/cloud_reader.hpp"
#include "split_point_cloud/patch_writer.hpp"
#include "split_point_cloud/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace splat;
using namespace splat::split_point_cloud;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "split_ply_test_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string path(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& root() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
void append(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A cloud of count points with float x, y, z and uchar colours; point i lies
// at (i, i, i) with colour (i, 2i, 3i) mod 256.
std::string cloud_file(const TempDir& dir, std::size_t count) {
    std::string content = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                          std::to_string(count) +
                          "\nproperty float x\nproperty float y\nproperty float z\n"
                          "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                          "end_header\n";
    for (std::size_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(i);
        append(content, v);
        append(content, v);
        append(content, v);
        append(content, static_cast<std::uint8_t>(i));
        append(content, static_cast<std::uint8_t>(2 * i));
        append(content, static_cast<std::uint8_t>(3 * i));
    }
    const std::string path = dir.path("cloud.ply");
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

json::PatchRecord patch(std::string output_file, double min_x = -INFINITY,
                        double max_x = INFINITY) {
    json::PatchRecord p;
    p.output_file = std::move(output_file);
    p.min_x = min_x;
    p.max_x = max_x;
    return p;
}

// A check that counts its calls and fails at call number fail_at (from 1).
struct CountingCheck {
    int calls = 0;
    int fail_at = 0;
    SignalCheck as_check() {
        return [this]() -> std::optional<std::string> {
            if (++calls == fail_at) return std::string("KeyboardInterrupt: ");
            return std::nullopt;
        };
    }
};

// The expected file of points i in ids order.
std::string expected_file(const std::vector<std::size_t>& ids) {
    std::string out;
    append(out, static_cast<std::uint64_t>(ids.size()));
    std::uint64_t n = 0;
    for (std::size_t i : ids) {
        append(out, ++n);
        for (int k = 0; k < 3; ++k) append(out, static_cast<double>(i));
        append(out, static_cast<std::uint8_t>(i));
        append(out, static_cast<std::uint8_t>(2 * i));
        append(out, static_cast<std::uint8_t>(3 * i));
        append(out, -1.0);
        append(out, std::uint64_t{0});
    }
    return out;
}

std::vector<std::size_t> range(std::size_t first, std::size_t last) {
    std::vector<std::size_t> out;
    for (std::size_t i = first; i < last; ++i) out.push_back(i);
    return out;
}

// ---- header and layout ----

TEST(Layout, LastPropertyOfANameCountsAndUnknownTypesAreFourBytes) {
    const std::vector<PlyProperty> properties = {
        {"float64", "x"},  {"double", "z"}, {"uchar", "r"},   {"uint8", "y"}, {"uchar", "red"},
        {"list", "uchar"}, {"uchar", "g"},  {"char", "blue"}, {"uchar", "b"},
    };
    const RecordLayout layout = layout_of(properties);
    EXPECT_EQ(layout.x_offset, 0u);
    EXPECT_EQ(layout.z_offset, 4u);
    EXPECT_EQ(layout.y_offset, 13u);
    EXPECT_EQ(layout.red.offset, 17u);  // "red" after "r"
    EXPECT_EQ(layout.green.offset, 22u);
    EXPECT_EQ(layout.blue.offset, 27u);  // "b" after "blue"
    EXPECT_TRUE(layout.red.present && layout.green.present && layout.blue.present);
    EXPECT_EQ(layout.vertex_size, 28u);

    const RecordLayout bare = layout_of({{"float", "z"}});
    EXPECT_EQ(bare.x_offset, 0u);
    EXPECT_EQ(bare.y_offset, 0u);
    EXPECT_FALSE(bare.red.present);
    EXPECT_EQ(bare.vertex_size, 4u);
}

TEST(ParentOf, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.bin", ""},        {"dir/a.bin", "dir"}, {"/a.bin", "/"}, {"/", ""},
        {"a/b/c.bin", "a/b"}, {"a//b.bin", "a"},    {"a/b/", "a"},   {"", ""},
        {"./a.bin", "."},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(parent_of(path), parent) << path;
}

// ---- the writer ----

TEST(WriteColmapFile, OnePointIsA59ByteFileAndDirectoriesAreCreated) {
    TempDir dir;
    const std::vector<CloudPoint> points = {{1.5f, -2.25f, 3.0f, 10, 20, 30}};
    const std::vector<std::size_t> indices = {0};
    const std::string path = dir.path("new/deeper/p.bin");
    write_colmap_file(path, points, indices);
    const std::string bytes = slurp(path);
    ASSERT_EQ(bytes.size(), 59u);
    std::string expected;
    append(expected, std::uint64_t{1});
    append(expected, std::uint64_t{1});
    append(expected, 1.5);
    append(expected, -2.25);
    append(expected, 3.0);
    expected += std::string("\x0a\x14\x1e", 3);
    append(expected, -1.0);
    append(expected, std::uint64_t{0});
    EXPECT_EQ(bytes, expected);
}

TEST(WriteColmapFile, ManyRecordsCrossTheBufferAndKeepListOrder) {
    TempDir dir;
    std::vector<CloudPoint> points;
    for (std::size_t i = 0; i < 1000; ++i) {
        const float v = static_cast<float>(i);
        points.push_back({v, v, v, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                          static_cast<std::uint8_t>(3 * i)});
    }
    const std::vector<std::size_t> indices = {999, 0, 500, 3, 3};
    std::vector<std::size_t> all = range(0, 1000);
    write_colmap_file(dir.path("a.bin"), points, indices);
    write_colmap_file(dir.path("b.bin"), points, all);
    EXPECT_EQ(slurp(dir.path("a.bin")), expected_file(indices));
    EXPECT_EQ(slurp(dir.path("b.bin")), expected_file(all));
}

TEST(WriteColmapFile, ParentThatIsAFileFails) {
    TempDir dir;
    std::ofstream(dir.path("plain")) << "x";
    const std::vector<CloudPoint> points = {{0, 0, 0, 0, 0, 0}};
    try {
        write_colmap_file(dir.path("plain/p.bin"), points, std::vector<std::size_t>{0});
        FAIL() << "no error";
    } catch (const IoError& error) {
        EXPECT_EQ(error.display(), "File exists (os error 17)");
    }
}

// ---- signal checks ----

TEST(SignalChecks, FailingWhileReadingIsAPlyReadError) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = cloud_file(dir, 30000);
    config.patches = {patch(dir.path("p.bin"))};
    CountingCheck check{.fail_at = 1};
    try {
        split_ply(config, check.as_check());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.type(), ErrorType::OSError);
        EXPECT_EQ(error.text(), "PLY read error: KeyboardInterrupt: ");
    }
    EXPECT_FALSE(fs::exists(dir.path("p.bin")));
}

TEST(SignalChecks, FailingWhileAssigningTouchesNoFile) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = cloud_file(dir, 10);
    config.patches = {patch(dir.path("p.bin"))};
    // 10 records: one check while reading, then the first while assigning.
    CountingCheck check{.fail_at = 2};
    try {
        split_ply(config, check.as_check());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.type(), ErrorType::OSError);
        EXPECT_EQ(error.text(), "Assignment error: Signal check failed: KeyboardInterrupt: ");
    }
    EXPECT_EQ(check.calls, 2);
    EXPECT_FALSE(fs::exists(dir.path("p.bin")));
}

TEST(SignalChecks, FailingWhileWritingLeavesTheWritersToFinish) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = cloud_file(dir, 200000);
    for (int j = 0; j < 12; ++j)
        config.patches.push_back(patch(dir.path("p" + std::to_string(j) + ".bin")));
    // One check while reading and one while assigning at the least; the
    // writing phase's first check comes right after the writers start.
    int calls = 0;
    bool writing = false;
    SignalCheck check = [&]() -> std::optional<std::string> {
        ++calls;
        if (writing) return std::string("KeyboardInterrupt: ");
        return std::nullopt;
    };
    KeptPoints kept = read_points(config, check);
    PatchAssignments assignments = assign_to_patches(kept, config.patches, check);
    std::vector<std::string> files;
    for (const auto& p : config.patches) files.push_back(p.output_file);
    writing = true;
    try {
        write_patches(std::move(kept), std::move(assignments), files, check);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.type(), ErrorType::KeyboardInterrupt);
        EXPECT_EQ(error.text(), "Interrupted: KeyboardInterrupt: ");
    }
    const std::string expected = expected_file(range(0, 200000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const std::string& file : files) {
        while (slurp(file) != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(slurp(file), expected) << file;
    }
}

TEST(SignalChecks, NoneForAnEmptyFileAndOneForASmallOne) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = dir.path("empty.ply");
    std::ofstream(config.input_file).close();
    CountingCheck check;
    EXPECT_EQ(read_points(config, check.as_check()).size(), 0u);
    EXPECT_EQ(check.calls, 0);
    config.input_file = cloud_file(dir, 3);
    EXPECT_EQ(read_points(config, check.as_check()).size(), 3u);
    EXPECT_EQ(check.calls, 1);
}

// ---- the random generator ----

TEST(RandomGenerator, ReseedsFromTheSystemAfterItsInterval) {
    // Two generators from one state draw the same numbers while the draws
    // reserved fit in the interval, and numbers of their own once a
    // reservation does not (equal only by a chance of 2^-64).
    constexpr std::uint64_t interval = RandomGenerator::reseed_interval;
    const std::array<std::uint64_t, 4> state = {1, 2, 3, 4};
    // Runs of 10,000 draws, as the reading phase reserves them, and the
    // whole interval in one reservation.
    for (const std::uint64_t run : {std::uint64_t{10000}, interval}) {
        SCOPED_TRACE(run);
        RandomGenerator a = RandomGenerator::with_state_for_testing(state);
        RandomGenerator b = RandomGenerator::with_state_for_testing(state);
        std::uint64_t differing = 0;
        for (std::uint64_t r = 0; r < interval / run; ++r) {
            a.reserve(run);
            b.reserve(run);
            for (std::uint64_t k = 0; k < run; ++k) differing += a.next_u64() != b.next_u64();
        }
        EXPECT_EQ(differing, 0u);
        a.reserve(run);
        b.reserve(run);
        EXPECT_NE(a.next_u64(), b.next_u64());
    }
    // An explicit reseed, or an expiry (a forked child's) and a reservation
    // of one draw, also leave the shared stream; a reservation of none does
    // not reseed.
    RandomGenerator c = RandomGenerator::with_state_for_testing(state);
    RandomGenerator d = RandomGenerator::with_state_for_testing(state);
    RandomGenerator e = RandomGenerator::with_state_for_testing(state);
    c.reseed();
    d.expire();
    d.reserve(0);
    const std::uint64_t shared = RandomGenerator::with_state_for_testing(state).next_u64();
    EXPECT_EQ(d.next_u64(), shared);
    e.expire();
    e.reserve(1);
    EXPECT_NE(c.next_u64(), shared);
    EXPECT_NE(e.next_u64(), shared);
}

// The reading phase draws one number per record in range from the calling
// thread's generator, keeps the record when the top 53 bits of the draw, as a
// fraction, lie below the share, and reserves its draws chunk by chunk, so
// that the generator reseeds in the middle of a read once its interval is
// used up.
TEST(RandomGenerator, TheReadingPhaseSamplesWithTheThreadsGeneratorAndReseedsIt) {
    TempDir dir;
    const std::size_t n = 30000;  // three chunks
    json::ConfigRecord config;
    config.input_file = cloud_file(dir, n);
    config.sample_percentage = 50;
    std::vector<bool> kept(n, false), predicted(n, false);
    std::thread([&] {
        omp_set_num_threads(1);  // every chunk on this thread, in order
        // Room for 15,000 more draws: the first chunk fits, the second does not.
        thread_generator(RandomGenerator::reseed_interval - 15000);
        RandomGenerator copy = thread_generator(0);
        CountingCheck check;
        const KeptPoints points = read_points(config, check.as_check());
        for (std::size_t c = 0; c < points.chunk_count(); ++c)
            for (const CloudPoint& p : points.chunk(c)) kept[static_cast<std::size_t>(p.x)] = true;
        for (std::size_t k = 0; k < n; ++k)
            predicted[k] = static_cast<double>(copy.next_u64() >> 11) * 0x1.0p-53 < 0.5;
    }).join();
    std::size_t before_reseed = 0, after_reseed = 0;
    for (std::size_t k = 0; k < n; ++k)
        (k < 10000 ? before_reseed : after_reseed) += kept[k] != predicted[k];
    EXPECT_EQ(before_reseed, 0u);
    EXPECT_GT(after_reseed, 5000u);  // about half of 20,000
}

// ---- layout limits ----

TEST(LayoutLimits, PositionOutsideTheRecordIsAFaultAfterTheFirstCheck) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = dir.path("short.ply");
    // x is a uchar at the record's end: 4 bytes from there leave the record.
    std::ofstream(config.input_file, std::ios::binary)
        << "ply\nelement vertex 2\nproperty float z\nproperty uchar x\nend_header\n"
        << std::string(10, '\0');
    CountingCheck check;
    EXPECT_THROW(read_points(config, check.as_check()), Fault);
    EXPECT_EQ(check.calls, 1);
}

TEST(LayoutLimits, BlockSizeThatOverflowsIsAFault) {
    TempDir dir;
    json::ConfigRecord config;
    config.input_file = dir.path("huge.ply");
    std::ofstream(config.input_file, std::ios::binary)
        << "ply\nelement vertex 18446744073709551615\nproperty float x\nend_header\n";
    CountingCheck check;
    EXPECT_THROW(read_points(config, check.as_check()), Fault);
    EXPECT_EQ(check.calls, 0);
}

// ---- assignment ----

// Both ways of assigning (by chunks with few patches, by patches with many)
// give every patch the ascending slots of the points inside it, edges and
// non-finite values included.
TEST(Assignment, MatchesATestOfEveryPointAgainstEveryPatch) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> grid(-3, 12);
    constexpr float largest = std::numeric_limits<float>::max();
    const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, 10.0f, largest, -largest};
    std::vector<CloudPoint> points;
    for (int i = 0; i < 25000; ++i) {
        float x = static_cast<float>(grid(random)), y = static_cast<float>(grid(random)) * 0.5f;
        if (i % 97 == 0) x = specials[(i / 97) % 7];
        if (i % 89 == 0) y = specials[(i / 89) % 7];
        points.push_back({x, y, 0, 1, 2, 3});
    }
    const KeptPoints kept = KeptPoints::from_points(points);
    // Bounds on the points' values, just beside them (between two floats),
    // beyond the float range, infinite and NaN.
    const double nudges[] = {0, 1e-9, -1e-9, 1e-30, 0.25};
    const double far[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 3.4028235677973366e38};
    for (const std::size_t patch_count : {0, 1, 7, 64, 4097}) {
        std::vector<json::PatchRecord> patches;
        for (std::size_t j = 0; j < patch_count; ++j) {
            json::PatchRecord p;
            p.min_x = grid(random) + nudges[j % 5];
            p.max_x = p.min_x + grid(random) % 5 + 1 + nudges[(j / 5) % 5];
            p.min_y = grid(random) * 0.5 - nudges[(j / 3) % 5];
            p.max_y = p.min_y + 2;
            if (j % 5 == 0) p.max_y = INFINITY;
            if (j % 11 == 0) p.min_x = -INFINITY;
            if (j % 13 == 0) p.max_x = far[(j / 13) % 6];
            if (j % 17 == 0) p.min_y = -far[(j / 17) % 6];
            patches.push_back(p);
        }
        CountingCheck check;
        const PatchAssignments got = assign_to_patches(kept, patches, check.as_check());
        ASSERT_EQ(got.size(), patch_count);
        EXPECT_GE(check.calls, 1);
        for (std::size_t j = 0; j < patch_count; ++j) {
            std::vector<std::size_t> want;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const double x = points[i].x, y = points[i].y;
                const auto& p = patches[j];
                if (p.min_x <= x && x < p.max_x && p.min_y <= y && y < p.max_y) want.push_back(i);
            }
            ASSERT_EQ(got[j], want) << patch_count << " patches, patch " << j;
        }
    }
}

// ---- writer threads ----

TEST(Writers, AFaultOnAWriterIsAThreadJoinFailureInPatchOrder) {
    TempDir dir;
    auto points_of = [](std::size_t n) {
        const std::vector<CloudPoint> v(n, CloudPoint{1, 2, 3, 4, 5, 6});
        return KeptPoints::from_points(v);
    };
    CountingCheck check;
    // Patch 1 names a point that does not exist: a fault on its writer.
    try {
        write_patches(points_of(2), {{0, 1}, {0, 7}, {1}},
                      {dir.path("a.bin"), dir.path("b.bin"), dir.path("c.bin")}, check.as_check());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.type(), ErrorType::RuntimeError);
        EXPECT_EQ(error.text(), "Thread join failed");
    }
    EXPECT_EQ(slurp(dir.path("c.bin")).size(), 59u);
    // A write error in an earlier patch is the one reported.
    std::ofstream(dir.path("plain")) << "x";
    try {
        write_patches(points_of(2), {{0}, {0, 7}}, {dir.path("plain/a.bin"), dir.path("b.bin")},
                      check.as_check());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.type(), ErrorType::OSError);
        EXPECT_EQ(error.text(), "Write error: File exists (os error 17)");
    }
}

// Sets the worker count of loops started from this thread for a scope.
class PoolSize {
public:
    explicit PoolSize(int workers) : before_(omp_get_max_threads()) {
        omp_set_num_threads(workers);
    }
    ~PoolSize() { omp_set_num_threads(before_); }

private:
    int before_;
};

TEST(Writers, PatchesNamingOneFileAreWrittenInPatchOrder) {
    TempDir dir;
    const std::size_t n = 300000;
    std::vector<CloudPoint> v;
    for (std::size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(i);
        v.push_back({f, f, f, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                     static_cast<std::uint8_t>(3 * i)});
    }
    fs::create_directory(dir.path("d"));
    fs::create_symlink(dir.path("d"), dir.path("link"));
    // Five spellings of one file, each patch with other points, the last
    // patch the largest. Writers take the larger jobs first, so a patch
    // written on its own rather than with the others of its file in patch
    // order would be written before the earlier ones: with one writer the
    // file would be left to an earlier patch, every time; with several, the
    // writers would cut into each other's files.
    const std::vector<std::string> files = {
        dir.path("d/same.bin"),  dir.path("link/same.bin"), dir.path("d/../d/same.bin"),
        dir.path("d//same.bin"), dir.path("other.bin"),     dir.path("d/./same.bin"),
    };
    const PatchAssignments assignments = {range(1, n), range(10, 20), range(2, n),
                                          range(3, n), range(0, 5),   range(0, n)};
    const std::string expected = expected_file(range(0, n));
    for (const int workers : {1, 0}) {
        SCOPED_TRACE(workers == 1 ? "one writer" : "a writer per worker");
        std::optional<PoolSize> size;
        if (workers > 0) size.emplace(workers);
        fs::remove(dir.path("d/same.bin"));
        CountingCheck check;
        const std::uint64_t total =
            write_patches(KeptPoints::from_points(v), assignments, files, check.as_check());
        EXPECT_EQ(total, 4 * n - 6 + 10 + 5);
        const std::string same = slurp(dir.path("d/same.bin"));
        EXPECT_EQ(same.size(), expected.size());
        EXPECT_TRUE(same == expected) << "the file holds other records than the last patch's";
        EXPECT_EQ(slurp(dir.path("other.bin")), expected_file(range(0, 5)));
    }
}

}  // namespace
