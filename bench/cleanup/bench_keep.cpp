// Times the keep test alone (the parallel map over the splats) on the
// configuration that cleanup_splats gets, without the reading, the split and
// the writing around it:
//   bench_keep CONFIG_JSON ROUNDS
// Prints keep_s (best of the rounds), workers and kept.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cleanup/cleanup.hpp"
#include "cleanup/grid.hpp"
#include "common/parallel.hpp"
#include "json/records.hpp"

int main(int argc, char** argv) {
    using namespace splat;
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_keep CONFIG_JSON ROUNDS\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const json::CleanConfig config = json::parse_clean_config(text);
    const int rounds = std::stoi(argv[2]);

    const cleanup::NeighbourGrid grid =
        cleanup::read_colmap_points(*config.colmap_points_file, config.radius);
    BufReader reader(File::open_read(config.input_file));
    const cleanup::PlyHeader header = cleanup::read_ply_header(reader);
    const std::size_t count = header.vertex_count, stride = header.vertex_size;
    std::unique_ptr<std::byte[]> block(new std::byte[count * stride]);
    reader.file().seek(header.header_size);
    reader.file().read_exact(std::span<std::byte>(block.get(), count * stride));

    cleanup::KeepRules rules;
    rules.bounds = std::array<double, 6>{*config.min_x, *config.min_y, *config.min_z,
                                         *config.max_x, *config.max_y, *config.max_z};
    rules.max_area = config.max_area;
    rules.min_neighbors = config.min_neighbors;
    rules.radius = config.radius;
    rules.grid = &grid;

    std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[count]);
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        parallel::for_each(count, [&](std::size_t i) {
            flags[i] = cleanup::keep_splat(block.get() + i * stride, header, rules) ? 1 : 0;
        });
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) kept += flags[i];
    std::printf("keep_s=%.6f\nworkers=%zu\nkept=%zu\n", best, parallel::worker_count(), kept);
    return 0;
}
