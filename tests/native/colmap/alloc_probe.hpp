// Records the largest single allocation made through operator new, so that
// tests can show that a hostile count reserves nothing large.
#pragma once

#include <cstddef>

namespace alloc_probe {

void reset() noexcept;
std::size_t largest() noexcept;

}  // namespace alloc_probe
