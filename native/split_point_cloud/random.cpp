#include "split_point_cloud/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {
namespace {

// The thread's own generator, seeded by its first reservation.
thread_local constinit RandomGenerator thread_own;

// A child has one thread, the one that forked, and starts with a copy of its
// generator: the handler, run on that thread in the child, makes it reseed
// before its next draw, so that the child never draws what its parent (or a
// sibling forked from the same state) draws. It only stores a count; there
// is no prepare handler, so a fork never waits on the generators.
void on_fork_child() noexcept { thread_own.expire(); }

// Registered when the module is loaded, before any generator is seeded.
const int fork_watch = ::pthread_atfork(nullptr, nullptr, on_fork_child);

}  // namespace

RandomGenerator::RandomGenerator(FromState, const std::array<std::uint64_t, 4>& state) noexcept {
    for (std::size_t i = 0; i < 4; ++i) state_[i] = state[i];
    draws_left_ = reseed_interval;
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
    thread_own.reserve(draws);
    return thread_own;
}

}  // namespace splat::split_point_cloud
