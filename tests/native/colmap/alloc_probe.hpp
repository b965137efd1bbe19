// Records the largest single allocation made through operator new, so that
// tests can show that a hostile count reserves nothing large, and counts the
// allocations from a chosen size up, so that they can show how often storage
// moves. It can also set a flag at an allocation, so that a test can tell a
// reader to stop at a known step of its read, and then tell how much of that
// allocation had been touched when it was released.
#pragma once

#include <atomic>
#include <cstddef>

namespace alloc_probe {

// Forgets what was seen; from now on allocations of at least count_from
// bytes are counted.
void reset(std::size_t count_from = ~std::size_t{0}) noexcept;
std::size_t largest() noexcept;
std::size_t counted() noexcept;

// Sets *flag at the next allocation of at least from_bytes, once, and
// watches that allocation.
void set_flag_at(std::size_t from_bytes, std::atomic<bool>* flag) noexcept;
// The pages of the allocation that set the flag that were in memory when
// it was released (0 while it is not released), and all its pages.
std::size_t flagged_pages_resident() noexcept;
std::size_t flagged_pages() noexcept;

}  // namespace alloc_probe
