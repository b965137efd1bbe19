// Memory for the split's two big arrays, the record block and the kept
// points: mapped straight from the kernel and zero-filled. The mapping is not
// charged against the commit limit up front; pages count only once they are
// touched, so the kept list can be laid out for the worst case (every record
// kept) and cost only what is filled.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace splat::split_point_cloud {

class LargeBuffer {
public:
    LargeBuffer() noexcept = default;
    // A zero-filled buffer of bytes bytes. A size the kernel refuses to map
    // is a fault.
    explicit LargeBuffer(std::size_t bytes);
    LargeBuffer(LargeBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    LargeBuffer& operator=(LargeBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer() { release(); }

    std::byte* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

private:
    void release() noexcept;
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace splat::split_point_cloud
