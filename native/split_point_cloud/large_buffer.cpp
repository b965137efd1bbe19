#include "split_point_cloud/large_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {

// No huge pages: where they must be assembled on the spot, the kernel's
// compaction can stall a fault for far longer than the small pages' faults
// cost, which the fill spreads over the workers.
LargeBuffer::LargeBuffer(std::size_t bytes) {
    if (bytes == 0) return;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        raise_fault("memory allocation of " + std::to_string(bytes) +
                    " bytes failed: " + os_error_text(errno));
    data_ = static_cast<std::byte*>(p);
    size_ = bytes;
}

void LargeBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace splat::split_point_cloud
