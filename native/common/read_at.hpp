// Reading large parts of a file at given offsets, on the worker pool: record
// blocks and the cleanup's points file are read this way, in pieces of 1 MiB
// or more that the workers copy side by side (and whose fresh pages they
// fault in side by side), where one thread alone copies only a few GB/s.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "common/io.hpp"
#include "common/parallel.hpp"
#include "common/syscall.hpp"

namespace splat {

// Reads up to size bytes of the file at offset into out, fewer only where
// the file ends (no file reaches beyond the largest offset). Throws IoError
// for a failed read.
inline std::size_t read_at(const File& file, std::byte* out, std::size_t size,
                           std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t n = retry_interrupted([&] {
            return ::pread(file.fd(), out + done, size - done, static_cast<off_t>(offset + done));
        });
        if (n < 0) throw IoError::from_errno(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Fills out with the file's bytes from offset on, in pieces read by the
// workers; a file that ends first is "failed to fill whole buffer" (the
// failure of the first failing piece is the one thrown).
inline void read_exact_at(const File& file, std::span<std::byte> out, std::uint64_t offset,
                          std::size_t piece) {
    parallel::for_each((out.size() + piece - 1) / piece,
                       [&](std::size_t k) {
                           const std::size_t size = std::min(piece, out.size() - k * piece);
                           if (read_at(file, out.data() + k * piece, size, offset + k * piece) <
                               size)
                               throw IoError::unexpected_eof();
                       },
                       parallel::Grain{1});
}

}  // namespace splat
