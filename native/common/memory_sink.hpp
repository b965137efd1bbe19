// A sink that appends what is written to a byte vector, with the writing
// interface of BufWriter: bytes meant for a file can be encoded ahead into
// memory by code that also writes straight to a file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace splat {

struct MemorySink {
    std::vector<std::byte>& bytes;

    void write(std::span<const std::byte> data) {
        if (data.empty()) return;  // an empty span may carry no data pointer
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void write(std::string_view text) {
        write(std::as_bytes(std::span<const char>(text.data(), text.size())));
    }
    template <typename T>
    void write_le(const T& value) {  // the host is little-endian
        write(std::as_bytes(std::span<const T, 1>(&value, 1)));
    }
};

}  // namespace splat
