// Records the largest single allocation made through operator new, so that
// tests can show that a hostile count reserves nothing large, and counts the
// allocations from a chosen size up, so that they can show how often storage
// moves.
#pragma once

#include <cstddef>

namespace alloc_probe {

// Forgets what was seen; from now on allocations of at least count_from
// bytes are counted.
void reset(std::size_t count_from = ~std::size_t{0}) noexcept;
std::size_t largest() noexcept;
std::size_t counted() noexcept;

}  // namespace alloc_probe
