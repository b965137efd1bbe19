// Large fresh buffers of the cleanup: allocated without zeroing, and faulted
// in by the worker pool when a single thread is about to fill them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "common/parallel.hpp"

namespace splat::cleanup {

// An array of n trivially constructible values, left uninitialised.
template <typename T>
std::unique_ptr<T[]> uninitialised_array(std::size_t n) {
    return std::unique_ptr<T[]>(n > 0 ? new T[n] : nullptr);
}

// Touches every page of a fresh buffer on the worker pool. Filling many
// megabytes of fresh memory costs a page fault per 4 KiB; taken inside one
// read or one loop on the calling thread, they are served one after the
// other, while the workers take them side by side. Buffers below min_bytes
// are left alone: their faults cost less than starting the workers.
inline void fault_in(std::span<std::byte> buffer, std::size_t min_bytes) {
    constexpr std::size_t page = 4096;
    if (buffer.size() < min_bytes) return;
    parallel::for_each((buffer.size() + page - 1) / page,
                       [&](std::size_t i) { buffer[i * page] = std::byte{0}; });
}

}  // namespace splat::cleanup
