// Asking the kernel to back large buffers with transparent huge pages.
//
// The loaded model lies in a few buffers of hundreds of megabytes that the
// per-patch steps read at random: with 4 KiB pages nearly every such read
// misses the TLB, and filling a fresh buffer takes one page fault per 4 KiB.
// Huge pages (2 MiB) cut both by a factor of 512. The advice is only a hint:
// where the kernel does not offer them nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace splat {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes).
// Buffers smaller than a few huge pages are left alone.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes < 4 * huge_page_bytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace splat
