#include "split_point_cloud/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {
namespace {

// Counts the forks this process descends from since the module was loaded:
// a child's handler bumps it in the child, so every thread generator that
// the child inherited sees a generation other than its own. The handler only
// adds to a lock-free atomic, which is safe in a child of a threaded
// process; there is no prepare handler, so a fork never waits on the
// generators.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the module is loaded, before any generator exists.
const int fork_watch = ::pthread_atfork(nullptr, nullptr, on_fork_child);

struct ThreadGenerator {
    std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    RandomGenerator generator;
};

}  // namespace

RandomGenerator::RandomGenerator() { reseed(); }

RandomGenerator::RandomGenerator(FromState, const std::array<std::uint64_t, 4>& state) noexcept {
    for (std::size_t i = 0; i < 4; ++i) state_[i] = state[i];
}

RandomGenerator RandomGenerator::with_state_for_testing(const std::array<std::uint64_t, 4>& state) {
    return RandomGenerator(FromState{}, state);
}

void RandomGenerator::reseed() {
    auto* out = reinterpret_cast<std::byte*>(state_);
    std::size_t left = sizeof state_;
    while (left > 0) {
        ssize_t n = ::getrandom(out, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_fault("the random generator could not be seeded: " + os_error_text(errno));
        }
        out += n;
        left -= static_cast<std::size_t>(n);
    }
    // The all-zero state is the one state the generator never leaves.
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
    draws_left_ = reseed_interval;
}

RandomGenerator& thread_generator(std::uint64_t draws) {
    // Without the fork handler a child would draw its parent's numbers.
    if (fork_watch != 0)
        raise_fault("the random generator cannot watch for fork: " + os_error_text(fork_watch));
    thread_local ThreadGenerator own;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (own.generation != generation) {
        own.generator.reseed();
        own.generation = generation;
    }
    own.generator.reserve(draws);
    return own.generator;
}

}  // namespace splat::split_point_cloud
