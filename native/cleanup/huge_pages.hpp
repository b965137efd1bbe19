// Asking the kernel to back the cleanup's large buffers (the vertex block,
// the output blocks and the grid) with transparent huge pages: filling a
// fresh buffer of hundreds of megabytes then takes one page fault per 2 MiB
// instead of per 4 KiB, and the grid's look-ups, which land anywhere in it,
// miss the TLB far less often. Only a hint: where the kernel does not offer
// huge pages nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace splat::cleanup {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes),
// before the buffer is first written. Small buffers are left alone.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes < 4 * huge_page_bytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace splat::cleanup
