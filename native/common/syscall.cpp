/*
 * Loops write until every byte is out, advancing past partial writes and recording the errno of
 * the first call that fails.
 */
#include "common/syscall.hpp"

#include <unistd.h>

namespace splat {

WriteOutcome write_all(int fd, std::string_view bytes) noexcept {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t n = retry_interrupted([&] {
            return ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        });
        if (n < 0) {
            outcome.error = errno;
            break;
        }
        // A write that accepts zero bytes ends the loop with error left at 0.
        if (n == 0) break;
        outcome.written += static_cast<std::size_t>(n);
    }
    return outcome;
}

}  // namespace splat
