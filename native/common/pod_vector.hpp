// A growable array of trivially copyable values whose new room is left
// uninitialised: the long lists of a loaded model (observations, track
// elements) are read straight into it, with no zero fill of hundreds of
// megabytes beforehand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

namespace splat {

template <typename T>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    PodVector() = default;
    PodVector(const PodVector& other) { append(std::span<const T>(other.data(), other.size())); }
    PodVector& operator=(const PodVector& other) {
        if (this != &other) {
            size_ = 0;
            append(std::span<const T>(other.data(), other.size()));
        }
        return *this;
    }
    PodVector(PodVector&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    PodVector& operator=(PodVector&& other) noexcept {
        if (this != &other) {
            ::operator delete(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    ~PodVector() { ::operator delete(data_); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }

    // Room for n values in all; never shrinks.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        T* grown = static_cast<T*>(::operator new(n * sizeof(T)));
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        ::operator delete(data_);
        data_ = grown;
        capacity_ = n;
    }

    // Adds n values whose bytes the caller fills in; returns the first.
    // Storage that has to grow takes half as much again as it holds.
    T* extend(std::size_t n) {
        if (n > capacity_ - size_) reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
        T* first = data_ + size_;
        size_ += n;
        return first;
    }

    void append(std::span<const T> values) {
        if (values.empty()) return;
        std::memcpy(extend(values.size()), values.data(), values.size_bytes());
    }

    // Drops the last values beyond n (n <= size()).
    void truncate(std::size_t n) noexcept { size_ = n; }
    void clear() noexcept { size_ = 0; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace splat
