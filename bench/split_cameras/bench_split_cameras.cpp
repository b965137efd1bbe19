// Benchmark of the COLMAP model splitting.
//
//   bench_split_cameras generate DIR     writes one model into DIR/model_<order>
//                                        three times, its records in ascending,
//                                        descending and shuffled id order
//   bench_split_cameras call MODEL OUT   the whole split of MODEL into OUT/<patch>
//   bench_split_cameras phases MODEL OUT loading and the per-patch steps apart
//   bench_split_cameras io MODEL OUT BYTES N   reading the inputs, writing BYTES
//   bench_split_cameras load MODEL       loading alone, which may fail (a model
//                                        whose count promises more records than
//                                        a file holds)
//
// The generated model: 2,500 images with 1,200 observations each, 1,000,000
// points on a 1 km square with tracks of 3 on average, consistent with the
// observations (about 150 MB), split into a 4 x 4 grid of patches. The three
// copies hold the same records; only the order of the records of images.bin
// and points3D.bin differs. Each mode prints key=value lines; run.sh runs
// each in a fresh process (a first call, as from Python) and sums them up.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "colmap/model.hpp"
#include "common/parallel.hpp"
#include "split_cameras/splitter.hpp"

namespace fs = std::filesystem;
using namespace splat;
using namespace splat::colmap;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t image_count = 2500;
constexpr std::uint32_t observations_per_image = 1200;
constexpr std::uint64_t point_count = 1000000;
constexpr double extent = 1000.0;
constexpr int grid = 100;  // cells per side for picking nearby points

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void generate(const fs::path& dir) {
    std::mt19937_64 random(2024);
    std::uniform_real_distribution<double> coord(0, extent);
    std::uniform_real_distribution<double> height(0, 10);

    std::vector<Point3D> points(point_count);
    std::vector<std::vector<std::uint64_t>> cell_points(grid * grid);
    auto cell_of = [](double v) {
        int c = static_cast<int>(v / extent * grid);
        return c < 0 ? 0 : c >= grid ? grid - 1 : c;
    };
    for (std::uint64_t i = 0; i < point_count; ++i) {
        Point3D& p = points[i];
        p.point3d_id = i * 3 + 1;  // sparse ids
        p.x = coord(random);
        p.y = coord(random);
        p.z = height(random);
        p.r = static_cast<std::uint8_t>(i);
        p.g = static_cast<std::uint8_t>(i >> 8);
        p.b = 7;
        p.error = 0.5;
        cell_points[cell_of(p.y) * grid + cell_of(p.x)].push_back(i);
    }

    std::vector<Camera> cameras;
    for (std::uint32_t c = 1; c <= 4; ++c) {
        Camera cam;
        cam.camera_id = c;
        cam.model_id = c;  // models 1 to 4
        cam.width = 4000;
        cam.height = 3000;
        cam.params.assign(CAMERA_MODEL_PARAMS[c], 1000.0 + c);
        cameras.push_back(cam);
    }

    std::vector<Image> images(image_count);
    std::uniform_int_distribution<int> window(-2, 2);
    for (std::uint32_t i = 0; i < image_count; ++i) {
        Image& im = images[i];
        im.image_id = i * 2 + 1;
        im.qvec = {1, 0, 0, 0};
        const double cx = coord(random), cy = coord(random), cz = 50;
        im.tvec = {-cx, -cy, -cz};
        im.camera_id = i % 4 + 1;
        im.name = "frames/image_" + std::to_string(i) + ".jpg";
        im.points2d.reserve(observations_per_image);
        for (std::uint32_t k = 0; k < observations_per_image; ++k) {
            const int gx = std::clamp(cell_of(cx) + window(random), 0, grid - 1);
            const int gy = std::clamp(cell_of(cy) + window(random), 0, grid - 1);
            const auto& cell = cell_points[gy * grid + gx];
            if (cell.empty()) {
                im.points2d.push_back(Point2D{1.0 * k, 2.0, NO_POINT3D});
                continue;
            }
            std::uniform_int_distribution<std::size_t> pick(0, cell.size() - 1);
            Point3D& p = points[cell[pick(random)]];
            p.track.push_back(TrackElement{im.image_id, k});
            im.points2d.push_back(Point2D{1.0 * k, 0.5 * k, p.point3d_id});
        }
    }

    // The same records in three orders: as generated (ids ascending),
    // reversed, and shuffled.
    std::vector<std::size_t> image_order(images.size()), point_order(points.size());
    for (std::size_t i = 0; i < image_order.size(); ++i) image_order[i] = i;
    for (std::size_t i = 0; i < point_order.size(); ++i) point_order[i] = i;
    for (const char* order : {"ascending", "descending", "shuffled"}) {
        const std::string name = order;
        std::vector<std::size_t> io = image_order, po = point_order;
        if (name == "descending") {
            std::reverse(io.begin(), io.end());
            std::reverse(po.begin(), po.end());
        } else if (name == "shuffled") {
            std::mt19937_64 shuffle(7);
            std::shuffle(io.begin(), io.end(), shuffle);
            std::shuffle(po.begin(), po.end(), shuffle);
        }
        const fs::path model = dir / ("model_" + name);
        fs::create_directories(model);
        write_cameras_bin(model.string(), cameras);
        write_model_file(model.string(), "images.bin", [&](BufWriter& out) {
            put_count(out, io.size());
            for (const std::size_t i : io) {
                const Image& im = images[i];
                put_image_start(out, {im.image_id, im.qvec, im.tvec, im.camera_id}, im.name,
                                im.points2d.size());
                put_list(out, std::span<const Point2D>(im.points2d));
            }
        });
        write_model_file(model.string(), "points3D.bin", [&](BufWriter& out) {
            put_count(out, po.size());
            for (const std::size_t i : po) {
                const Point3D& p = points[i];
                put_point3d(out,
                            {p.point3d_id, p.x, p.y, p.z, p.r, p.g, p.b, p.error, p.track.size()},
                            std::span<const TrackElement>(p.track));
            }
        });
        std::printf("generated %s: %u images x %u observations, %llu points\n", model.c_str(),
                    image_count, observations_per_image,
                    static_cast<unsigned long long>(point_count));
    }
}

std::vector<json::CameraPatchConfig> grid_patches(const fs::path& out) {
    std::vector<json::CameraPatchConfig> patches;
    const double step = extent / 4;
    for (int gy = 0; gy < 4; ++gy)
        for (int gx = 0; gx < 4; ++gx)
            patches.push_back(json::CameraPatchConfig{
                gx * step - 10, gy * step - 10, (gx + 1) * step + 10, (gy + 1) * step + 10,
                (out / ("patch_" + std::to_string(gy * 4 + gx))).string()});
    return patches;
}

std::uint64_t tree_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// Reads the three input files whole, each into a fresh buffer of its size
// (as Python's read() of a whole file does), and writes `out_bytes` into as
// many files as the split wrote, with plain 1 MiB writes.
double io_baseline(const fs::path& model, const fs::path& out, std::uint64_t out_bytes,
                   std::size_t out_files) {
    std::vector<char> buffer(1 << 20, 'x');
    const auto start = Clock::now();
    for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
        int fd = ::open((model / name).c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
        std::unique_ptr<char[]> whole(new char[static_cast<std::size_t>(st.st_size)]);
        for (off_t done = 0; done < st.st_size;) {
            const ssize_t n =
                ::read(fd, whole.get() + done, static_cast<std::size_t>(st.st_size - done));
            if (n <= 0) std::abort();
            done += n;
        }
        ::close(fd);
    }
    fs::create_directories(out);
    const std::uint64_t per_file = out_bytes / out_files;
    for (std::size_t f = 0; f < out_files; ++f) {
        int fd = ::open((out / ("file_" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                        0644);
        std::uint64_t left = f + 1 == out_files ? out_bytes - per_file * f : per_file;
        while (left > 0) {
            const std::size_t n = left < buffer.size() ? left : buffer.size();
            if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) std::abort();
            left -= n;
        }
        ::close(fd);
    }
    return seconds_since(start);
}

double peak_memory_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// The whole call, as split_cameras_json runs it, alone in its process as it
// would be from Python.
int run_call(const fs::path& model, const fs::path& out) {
    fs::remove_all(out);
    const auto patches = grid_patches(out);
    ::sync();
    const auto start = Clock::now();
    const auto result = split_cameras::ColmapSplitter(
                            json::SplitCamerasConfig{model.string(), -1000, 1000, true, patches})
                            .split_cameras();
    const double call = seconds_since(start);
    std::printf("workers=%zu\n", parallel::worker_count());
    std::printf("loaded=%llu cameras, %llu images, %llu points\n",
                static_cast<unsigned long long>(result.cameras_loaded),
                static_cast<unsigned long long>(result.images_loaded),
                static_cast<unsigned long long>(result.points3d_loaded));
    std::printf("written=%llu patches, %llu cameras, %llu images, %llu points\n",
                static_cast<unsigned long long>(result.patches_written),
                static_cast<unsigned long long>(result.total_cameras_written),
                static_cast<unsigned long long>(result.total_images_written),
                static_cast<unsigned long long>(result.total_points3d_written));
    std::printf("input_bytes=%llu\noutput_bytes=%llu\noutput_files=%zu\n",
                static_cast<unsigned long long>(tree_bytes(model)),
                static_cast<unsigned long long>(tree_bytes(out)), patches.size() * 3);
    std::printf("call_s=%.6f\npeak_mb=%.0f\n", call, peak_memory_mb());
    return 0;
}

// The page faults of the process so far that mapped memory without reading
// from disk.
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Loading and the per-patch steps on the pool, timed apart.
int run_phases(const fs::path& model, const fs::path& out) {
    fs::remove_all(out);
    const auto patches = grid_patches(out);
    ::sync();
    auto start = Clock::now();
    split_cameras::LoadedModel loaded = split_cameras::load_model(model.string());
    const double load = seconds_since(start);

    const split_cameras::RunSettings settings{-1000, 1000, true};
    const long faults_before = minor_faults();
    start = Clock::now();
    const auto outcomes = split_cameras::split_patches(loaded, patches, settings);
    const double split = seconds_since(start);
    const long split_faults = minor_faults() - faults_before;
    for (const auto& o : outcomes)
        if (std::holds_alternative<IoError>(o)) {
            std::printf("patch failed: %s\n", std::get<IoError>(o).display().c_str());
            return 1;
        }
    start = Clock::now();
    loaded = {};
    const double release = seconds_since(start);
    std::printf("load_s=%.6f\nsplit_s=%.6f\nrelease_s=%.6f\nsplit_faults=%ld\n", load, split,
                release, split_faults);
    return 0;
}

// Loading alone, to its end or to its failure.
int run_load(const fs::path& model) {
    ::sync();
    const auto start = Clock::now();
    std::string failure = "none";
    try {
        split_cameras::LoadedModel loaded = split_cameras::load_model(model.string());
    } catch (const IoError& error) {
        failure = error.display();
    }
    std::printf("load_s=%.6f\nfailure=%s\n", seconds_since(start), failure.c_str());
    return 0;
}

// The time to read the three input files and write the bytes that the split
// writes: the best of five, each after the dirty pages of the last are on
// disk.
int run_io(const fs::path& model, const fs::path& out, std::uint64_t out_bytes,
           std::size_t out_files) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(out);
        ::sync();
        best = std::min(best, io_baseline(model, out, out_bytes, out_files));
    }
    fs::remove_all(out);
    std::printf("io_s=%.6f\n", best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "generate" && argc == 3) {
            generate(argv[2]);
            return 0;
        }
        if (mode == "call" && argc == 4) return run_call(argv[2], argv[3]);
        if (mode == "phases" && argc == 4) return run_phases(argv[2], argv[3]);
        if (mode == "load" && argc == 3) return run_load(argv[2]);
        if (mode == "io" && argc == 6)
            return run_io(argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]));
    } catch (const IoError& error) {
        std::fprintf(stderr, "I/O error: %s\n", error.display().c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s generate DIR, call|phases MODEL OUT, load MODEL, or io MODEL OUT "
                 "OUT_BYTES OUT_FILES\n",
                 argv[0]);
    return 2;
}
