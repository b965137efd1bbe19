// The one rule for system calls that a signal may interrupt, and the one loop
// that writes a whole block to a descriptor. What a failure means is left to
// each caller: a lost terminal is nothing, a failed file write is an error.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace splat {

// Calls call() again for as long as it fails with EINTR: a signal that
// arrives during a read or write is no failure of that read or write.
template <typename Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

struct WriteOutcome {
    std::size_t written = 0;  // bytes that reached the descriptor
    int error = 0;            // the errno of the failing write, 0 when none failed
    // True when everything was written; otherwise a write failed (error) or
    // accepted no bytes (error 0).
    bool complete(std::size_t size) const noexcept { return written == size; }
};

// Writes every byte to fd, retrying interrupted writes and continuing after
// partial ones. Stops at the first write that fails or accepts nothing.
WriteOutcome write_all(int fd, std::string_view bytes) noexcept;

}  // namespace splat
