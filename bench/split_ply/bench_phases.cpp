// The three phases of split_ply timed apart, on the benchmark's cloud:
//   bench_phases CLOUD OUT_DIR [SAMPLE]
// prints key=value lines (read_s, assign_s, write_s, kept, written); run.sh
// builds it (target bench_split_ply_phases) in a development build.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "split_point_cloud/split_ply.hpp"

using namespace splat;
using namespace splat::split_point_cloud;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    // Without a cloud path and an output directory the program exits with status 2 and prints
    // nothing.
    if (argc < 3) return 2;
    json::ConfigRecord config;
    config.input_file = argv[1];
    // When no third argument is given, the sample percentage is 50.
    config.sample_percentage = argc > 3 ? std::stod(argv[3]) : 50.0;
    config.min_z = -1;
    config.max_z = 25;
    // The patches form a 4 by 4 grid of 250-unit squares over 0 to 1000 in x and y. For example, i
    // = 1 and j = 2 covers x 250 to 500 and y 500 to 750, and is written to OUT_DIR/patch_1_2.bin.
    const double step = 1000.0 / 4;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            json::PatchRecord p;
            p.min_x = i * step;
            p.max_x = (i + 1) * step;
            p.min_y = j * step;
            p.max_y = (j + 1) * step;
            p.output_file = std::string(argv[2]) + "/patch_" + std::to_string(i) + "_" +
                            std::to_string(j) + ".bin";
            config.patches.push_back(p);
        }
    // This signal check never reports anything, so no phase stops early.
    const SignalCheck none = [] { return std::optional<std::string>(); };
    auto seconds = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    auto t = Clock::now();
    KeptPoints kept = read_points(config, none);
    const double read_s = seconds(t);
    t = Clock::now();
    PatchAssignments assignments = assign_to_patches(kept, config.patches, none);
    const double assign_s = seconds(t);
    std::vector<std::string> files;
    // The output files are listed in the same order as config.patches, so each patch index matches
    // its file.
    for (const auto& p : config.patches) files.push_back(p.output_file);
    // The kept count is taken here because kept is moved into write_patches below.
    const std::size_t kept_count = kept.size();
    t = Clock::now();
    const std::uint64_t written =
        write_patches(std::move(kept), std::move(assignments), files, none);
    const double write_s = seconds(t);
    std::printf("read_s=%.4f\nassign_s=%.4f\nwrite_s=%.4f\nkept=%zu\nwritten=%llu\n", read_s,
                assign_s, write_s, kept_count, static_cast<unsigned long long>(written));
    return 0;
}
