// Large fresh buffers of the cleanup, allocated without zeroing.
#pragma once

#include <cstddef>
#include <memory>

#include "common/huge_pages.hpp"

namespace splat::cleanup {

// An array of n trivially constructible values, left uninitialised.
template <typename T>
std::unique_ptr<T[]> uninitialised_array(std::size_t n) {
    return std::unique_ptr<T[]>(n > 0 ? new T[n] : nullptr);
}

// The same, its memory advised huge pages before it is first written: the
// grid's arrays are filled by all workers at once and then read at random,
// and 2 MiB pages cut both the page faults and the misses of the address
// translation by a factor of 512.
template <typename T>
std::unique_ptr<T[]> huge_array(std::size_t n) {
    std::unique_ptr<T[]> array = uninitialised_array<T>(n);
    advise_huge_pages(array.get(), n * sizeof(T));
    return array;
}

}  // namespace splat::cleanup
