// Console output shared by every tool: the process-wide standard-output
// writer, the elapsed-time text and the progress bars drawn on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace splat::console {

// Writes a complete text (normally ending with '\n') to the process-wide
// line-buffered standard-output writer on fd 1, in one locked write (the lock
// is process-wide and re-entrant). A closed descriptor (EBADF) drops the text
// silently; any other write error is a fault "failed printing to stdout: <display>".
// A caller holding the interpreter lock lets go of it before it would wait
// (common/stream_write.hpp).
void print(std::string_view text);

// Writes a complete line (ending with '\n') to standard error, fd 2,
// unbuffered and whole: lines of at most PIPE_BUF bytes are never cut by
// other writers of a pipe. Safe to call from worker threads, which never wait
// here: their lines are queued for the console's writer thread, so a caller
// waiting for the pool is never held up by a pipe that a Python thread
// drains. Write errors are dropped: nothing is left to report them on.
void print_error(std::string_view text);

// Elapsed-time text in the largest unit of s, ms, µs, ns in which the value is
// at least 1, with every non-zero fractional digit and no trailing zeros:
// 2s, 1.5ms, 12.345678912s, 250µs, 999ns, 0ns.
std::string format_elapsed(std::uint64_t seconds, std::uint32_t nanoseconds);
std::string format_elapsed(std::chrono::steady_clock::duration elapsed);

// The time elapsed since a start instant, formatted.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

namespace detail {
struct BarShared;
}

// A progress bar on standard error, drawn only when standard error is a
// terminal (tested when the bar is created); otherwise every operation only
// updates its state. Updates pass a position limiter (10, one more per ms) and
// draws a rate limiter (20, one more per 50 ms); finishing always draws. The
// colours of the bar cells are decided once per process from standard output
// and the environment. Move-only; a bar destroyed without a finish is drawn
// once more as full with its last message. The rendering lives in detail.hpp.
class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t length);
    ~ProgressBar();
    ProgressBar(ProgressBar&&) noexcept;
    ProgressBar& operator=(ProgressBar&&) noexcept;
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Replaces the template (the default is "{msg} [{bar:40.cyan/blue}] {pos}/{len}").
    void set_style(std::string_view tmpl);
    void set_message(std::string message);
    void set_position(std::uint64_t position);
    // Thread-safe; increments from many threads are all counted.
    void inc(std::uint64_t delta = 1);
    void finish_with_message(std::string message);
    std::uint64_t position() const;

private:
    std::unique_ptr<detail::BarShared> shared_;
};

}  // namespace splat::console
