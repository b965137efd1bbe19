// Times the grid build (reading the points file included) and the keep test
// (the parallel filter over the splats) alone, on the configuration that
// cleanup_splats gets, without the splat reading and the writing around them:
//   bench_keep CONFIG_JSON ROUNDS
// Prints grid_s and keep_s (each the best of the rounds), workers and kept.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "cleanup/cleanup.hpp"
#include "cleanup/grid.hpp"
#include "common/parallel.hpp"
#include "json/records.hpp"

int main(int argc, char** argv) {
    using namespace splat;
    // Exactly two arguments are needed, the configuration path and the number of rounds; anything
    // else prints the usage and exits with status 2.
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_keep CONFIG_JSON ROUNDS\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    // The whole configuration file is read into one string. A path that cannot be opened gives
    // empty text, which goes to the parser as it is.
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const json::CleanConfig config = json::parse_clean_config(text);
    const int rounds = std::stoi(argv[2]);

    double best_grid = 1e300;
    std::optional<cleanup::NeighbourGrid> grid;
    for (int r = 0; r < rounds; ++r) {
        // Dropping the previous round's grid before the clock starts keeps the cost of freeing it
        // out of the timed span. Each round then builds the grid from nothing.
        grid.reset();
        const auto start = std::chrono::steady_clock::now();
        grid = cleanup::read_colmap_points(*config.colmap_points_file, config.radius);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Only the fastest round counts: rounds of 0.31, 0.28 and 0.30 seconds report 0.28.
        if (s < best_grid) best_grid = s;
    }
    BufReader reader(File::open_read(config.input_file));
    const cleanup::PlyHeader header = cleanup::read_ply_header(reader);
    // The vertex block is read raw as count records of stride bytes each. For example, 1,000,000
    // records of 62 bytes need a 62,000,000 byte buffer.
    const std::size_t count = header.vertex_count, stride = header.vertex_size;
    std::unique_ptr<std::byte[]> block(new std::byte[count * stride]);
    // Seeking to header_size skips the header text, so the buffer starts at the first vertex
    // record.
    reader.file().seek(header.header_size);
    reader.file().read_exact(std::span<std::byte>(block.get(), count * stride));

    cleanup::KeepRules rules;
    // The box applies only when all six limits are given; with any one missing, rules.bounds keeps
    // its default.
    if (config.min_x && config.min_y && config.min_z && config.max_x && config.max_y &&
        config.max_z)
        rules.bounds = std::array<double, 6>{*config.min_x, *config.min_y, *config.min_z,
                                             *config.max_x, *config.max_y, *config.max_z};
    rules.max_area = config.max_area;
    rules.min_neighbors = config.min_neighbors;
    rules.radius = config.radius;
    // The rules point into the grid left from the last build round, so that grid must stay alive
    // through every filter call below.
    rules.grid = &*grid;

    // There is one flag byte per splat, and every round writes into the same array.
    std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[count]);
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        cleanup::filter_splats(block.get(), count, header, rules, flags.get());
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    std::size_t kept = 0;
    // The flags left by the last round are added up as the count of kept splats.
    for (std::size_t i = 0; i < count; ++i) kept += flags[i];
    std::printf("grid_s=%.6f\nkeep_s=%.6f\nworkers=%zu\nkept=%zu\n", best_grid, best,
                parallel::worker_count(), kept);
    return 0;
}
