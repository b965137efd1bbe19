// Little-endian loads and stores of fixed-size values at any byte address:
// the one place that knows the file formats' byte order. The host is
// little-endian (checked below), so a load or store is a plain copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace splat {

static_assert(std::endian::native == std::endian::little,
              "the file formats assume a little-endian host");

template <typename T>
inline T load_le(const void* at) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
inline void store_le(void* at, T value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(at, &value, sizeof(T));
}

}  // namespace splat
