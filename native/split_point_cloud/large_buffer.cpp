#include "split_point_cloud/large_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {
namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(std::size_t bytes) {
    if (bytes == 0) return;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        raise_fault("memory allocation of " + std::to_string(bytes) +
                    " bytes failed: " + os_error_text(errno));
    data_ = static_cast<std::byte*>(p);
    size_ = bytes;
    // Only a hint: the whole 2 MiB pages inside the buffer. Small buffers
    // are left alone.
    if (bytes >= 4 * huge_page_bytes) {
        const auto begin = reinterpret_cast<std::uintptr_t>(data_);
        const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
        const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void LargeBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace splat::split_point_cloud
