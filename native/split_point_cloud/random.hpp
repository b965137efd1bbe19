// Each thread's own random generator for the sampling: seeded from the
// operating system's random source the first time the thread uses it, and
// kept for the thread's life, so runs cannot be repeated and threads never
// share or lock a generator.
#pragma once

#include <cstdint>

namespace splat::split_point_cloud {

// xoshiro256**: 256 bits of state and a full uniform 64-bit value per step,
// fast enough that a draw per point costs little beside reading the point.
class RandomGenerator {
public:
    // Seeds the state from the kernel's random source.
    RandomGenerator();

    std::uint64_t next_u64() noexcept {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // A uniform value in [0, 1) with 53 random bits: the top 53 bits of a
    // draw scaled by 2^-53.
    double next_unit() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) noexcept {
        return (x << k) | (x >> (64 - k));
    }
    std::uint64_t state_[4];
};

// The calling thread's generator, created and seeded on its first use.
RandomGenerator& thread_generator();

}  // namespace splat::split_point_cloud
