// Each thread's own random generator for the sampling: seeded from the
// operating system's random source the first time the thread uses it, and
// reseeded from that source from time to time, so runs cannot be repeated
// and threads never share or lock a generator. A forked child reseeds the
// generator of the thread that forked before its first draw, so that it never
// repeats the numbers its parent goes on to draw (nor those of its siblings).
#pragma once

#include <array>
#include <cstdint>

namespace splat::split_point_cloud {

// xoshiro256**: 256 bits of state and a full uniform 64-bit value per step,
// fast enough that a draw per point costs little beside reading the point.
class RandomGenerator {
public:
    // Draws between two reseeds, counted by reservation (see reserve). A
    // reseed is one getrandom call for 32 bytes, a quarter of a microsecond;
    // 2^20 draws come with as many records read and tested, a few
    // milliseconds of work, so reseeds cost far below 0.1 %, and the draw
    // itself counts nothing.
    static constexpr std::uint64_t reseed_interval = std::uint64_t{1} << 20;

    // A generator not seeded yet: it has no draws left, so its first
    // reservation seeds it from the kernel's random source. Constant, so
    // that a thread's generator needs no initialisation of its own.
    constexpr RandomGenerator() noexcept = default;

    // For tests only: a generator that starts from a given state (which must
    // not be all zero) with a whole interval of draws before it reseeds, so
    // that its draws up to the first reseed are known.
    static RandomGenerator with_state_for_testing(const std::array<std::uint64_t, 4>& state);

    // Replaces the state with fresh bytes from the kernel's random source
    // and starts the count to the next reseed again. A source that fails is
    // a fault.
    void reseed();

    // Leaves no draws, so that the next reservation of a draw reseeds first.
    void expire() noexcept { draws_left_ = 0; }

    // Makes room for up to `draws` draws before the next reservation:
    // reseeds first when they would take the draws since the last reseed
    // beyond reseed_interval (a reservation larger than that is served from
    // one seed). Callers reserve once per run of draws, so that the per-draw
    // path stays as cheap as the generator itself.
    void reserve(std::uint64_t draws) {
        if (draws > draws_left_) [[unlikely]]
            reseed();
        draws_left_ -= draws < draws_left_ ? draws : draws_left_;
    }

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
    struct FromState {};
    RandomGenerator(FromState, const std::array<std::uint64_t, 4>& state) noexcept;

    static std::uint64_t rotl(std::uint64_t x, int k) noexcept {
        return (x << k) | (x >> (64 - k));
    }
    std::uint64_t state_[4] = {};
    std::uint64_t draws_left_ = 0;
};

// The calling thread's generator with room reserved for up to `draws` draws
// (see RandomGenerator::reserve): seeded on the first such reservation, and
// reseeded first in a forked child. Fetch it again for each run of draws
// rather than keeping the reference.
RandomGenerator& thread_generator(std::uint64_t draws);

}  // namespace splat::split_point_cloud
