// How much faster a plain memory copy runs on all cores than on one: each
// thread copies its own 64 MiB buffer four times, best of three rounds. It
// puts the split's speed-up in proportion on machines whose memory does not
// keep up with their cores.
//   memory_copy THREADS     prints copy_gbs=<GB/s copied by all threads>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (threads < 1) return 2;
    const std::size_t bytes = std::size_t{64} << 20;
    std::vector<std::vector<char>> from(threads), to(threads);
    for (int t = 0; t < threads; ++t) {
        from[t].assign(bytes, 1);
        to[t].assign(bytes, 2);
    }
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int k = 0; k < 4; ++k) std::memcpy(to[t].data(), from[t].data(), bytes);
            });
        for (auto& w : workers) w.join();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, 4.0 * bytes * threads / s / 1e9);
    }
    std::printf("copy_gbs=%.2f\n", best);
    return 0;
}
