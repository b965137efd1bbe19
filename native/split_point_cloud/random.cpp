#include "split_point_cloud/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {

RandomGenerator::RandomGenerator() {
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
}

RandomGenerator& thread_generator() {
    thread_local RandomGenerator generator;
    return generator;
}

}  // namespace splat::split_point_cloud
