// Times the patch planner on positions spread in two dimensions, uniform and
// clustered, with the default arguments (700 cameras, buffer 1.5, 100 bins).
// Each size runs REPEAT times; the best and the median time are printed.
//
//     bench/patches/run.sh BUILD_DIR [REPEAT]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "common/error.hpp"
#include "patches/planner.hpp"

using splat::patches::Position;

namespace {

std::vector<Position> uniform(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> x(0, 2000), y(0, 1500);
    std::vector<Position> out(n);
    for (Position& p : out) p = {x(rng), y(rng)};
    return out;
}

// Flight blocks of a survey: 200 clusters of different sizes and spreads.
// The grid follows the extent, so a cell holds about n / 10,000 positions on
// average; at 1,000,000 the clusters' cores hold more than 700 in one cell,
// and the planner (rightly) finds no plan after running the whole programme.
std::vector<Position> clustered(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> cx(0, 10000), cy(0, 6000), spread(300, 900);
    std::vector<Position> centres(200);
    std::vector<double> sigma(200), weight(200);
    for (std::size_t c = 0; c < centres.size(); ++c) {
        centres[c] = {cx(rng), cy(rng)};
        sigma[c] = spread(rng);
        weight[c] = 1.0 + static_cast<double>(c % 7);
    }
    std::discrete_distribution<std::size_t> pick(weight.begin(), weight.end());
    std::normal_distribution<double> normal(0, 1);
    std::vector<Position> out(n);
    for (Position& p : out) {
        std::size_t c = pick(rng);
        p = {centres[c].x + sigma[c] * normal(rng), centres[c].y + sigma[c] * normal(rng)};
    }
    return out;
}

// Runs the planner `repeat` times on the positions and prints the outcome
// and the best and median time.
void time_case(const char* label, std::size_t n, const std::vector<Position>& positions,
               std::optional<std::uint64_t> target_bins, int repeat) {
    std::vector<double> times;
    long rects = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        try {
            rects =
                static_cast<long>(splat::patches::patches(positions, {}, {}, target_bins).size());
        } catch (const splat::Error&) {
            rects = -1;  // no plan: the whole programme ran all the same
        }
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    char outcome[32];
    if (rects < 0)
        std::snprintf(outcome, sizeof outcome, "no plan");
    else
        std::snprintf(outcome, sizeof outcome, "%ld patches", rects);
    std::fprintf(stderr, "%-9s %8zu positions: %-13s best %8.1f ms, median %8.1f ms\n", label, n,
                 outcome, times.front() * 1e3, times[times.size() / 2] * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::atoi(argv[1]) : 5;
    std::mt19937_64 rng(12345);
    std::vector<Position> last_clustered;
    for (const char* kind : {"uniform", "clustered"}) {
        for (std::size_t n : {10000u, 100000u, 1000000u}) {
            std::vector<Position> positions = kind[0] == 'u' ? uniform(n, rng) : clustered(n, rng);
            time_case(kind, n, positions, {}, repeat);
            if (kind[0] == 'c') last_clustered = std::move(positions);
        }
    }
    // The clustered million finds no plan with the defaults (its densest
    // cells hold more than 700 positions); with twice the bins it plans.
    time_case("clustered, 200 bins", last_clustered.size(), last_clustered, 200, repeat);
}
