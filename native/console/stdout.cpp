// The process-wide standard-output writer: line-buffered, on fd 1, behind a
// re-entrant lock so that one printed text never interleaves with another.
// The lock and the writes follow the rules of common/stream_write.hpp, so a
// caller holding the interpreter lock never waits for a pipe that a Python
// thread drains.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "common/fault.hpp"
#include "common/io.hpp"
#include "common/stream_write.hpp"
#include "console/console.hpp"

namespace splat::console {
namespace {

class StdoutWriter {
public:
    static constexpr size_t capacity = 1024;

    StdoutWriter() { buffer_.reserve(capacity); }

    // At exit nothing else prints: what a partial line left is written plainly.
    void flush_at_exit() noexcept {
        if (!buffer_.empty()) splat::write_all(1, buffer_);
    }

    void print(std::string_view text) {
        // Declared first: the interpreter lock, if let go, is taken back only
        // after the writer's lock has been released.
        LockPause pause;
        std::unique_lock<std::recursive_mutex> guard = lock_pausing(lock_, pause);
        // A print re-entered on this thread keeps the pause of the outer one.
        struct PauseSlot {
            LockPause*& slot;
            LockPause* outer;
            ~PauseSlot() { slot = outer; }
        } slot{pause_, pause_ != nullptr ? pause_ : &pause};
        pause_ = slot.outer;
        try {
            size_t newline = text.rfind('\n');
            if (newline == std::string_view::npos) {
                // A new partial line: a completed line still buffered goes first.
                if (!buffer_.empty() && buffer_.back() == '\n') flush_buffer();
                buffer_text(text);
                return;
            }
            std::string_view lines = text.substr(0, newline + 1);
            std::string_view tail = text.substr(newline + 1);
            if (buffer_.empty()) {
                write_out(lines, false);
            } else if (buffer_.size() + lines.size() <= capacity) {
                buffer_.append(lines);
                flush_buffer();
            } else {
                flush_buffer();
                write_out(lines, false);
            }
            buffer_text(tail);
        } catch (const IoError& error) {
            buffer_.clear();
            raise_fault("failed printing to stdout: " + error.display());
        }
    }

    // Called through print only, with lock_ held.
    LockPause& pause() { return *pause_; }

private:
    void buffer_text(std::string_view text) {
        if (buffer_.size() + text.size() > capacity) flush_buffer();
        if (text.size() >= capacity)
            write_out(text, false);
        else
            buffer_.append(text);
    }

    void flush_buffer() {
        if (buffer_.empty()) return;
        std::string pending;
        pending.swap(buffer_);
        buffer_.reserve(capacity);
        write_out(pending, true);
    }

    // Writes everything to fd 1. A closed descriptor takes the text silently.
    void write_out(std::string_view text, bool buffered) {
        const WriteOutcome outcome = write_stream(1, text, pause());
        if (outcome.complete(text.size()) || outcome.error == EBADF) return;
        if (outcome.error != 0) throw IoError::from_errno(outcome.error);
        throw buffered ? IoError::buffered_write_zero() : IoError::whole_write_zero();
    }

    std::recursive_mutex lock_;
    std::string buffer_;
    LockPause* pause_ = nullptr;  // the pause of the outermost print holding lock_

public:
    StdoutWriter* retired_next = nullptr;  // writers a forked child left behind
};

// Made on first use. A forked child sets the parent's writer aside without
// using it (its lock may be held by a thread that does not exist there, and
// its partial line is the parent's) and makes its own.
std::atomic<StdoutWriter*> current{nullptr};
StdoutWriter* retired = nullptr;

StdoutWriter& writer() {
    StdoutWriter* instance = current.load(std::memory_order_acquire);
    if (instance != nullptr) return *instance;
    StdoutWriter* fresh = new StdoutWriter;
    if (current.compare_exchange_strong(instance, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *instance;
}

void renew_writer_after_fork() noexcept {
    if (StdoutWriter* old = current.exchange(nullptr, std::memory_order_relaxed)) {
        old->retired_next = retired;
        retired = old;
    }
}

[[maybe_unused]] const int fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, &renew_writer_after_fork);

struct FlushAtExit {
    ~FlushAtExit() {
        if (StdoutWriter* instance = current.load(std::memory_order_acquire))
            instance->flush_at_exit();
    }
} exit_flush;

}  // namespace

void print(std::string_view text) { writer().print(text); }

void print_error(std::string_view text) {
    // One write_stream call never interleaves with another on the same
    // descriptor; a worker's line is queued for the console's writer rather
    // than waited for. Failures are dropped.
    LockPause pause;
    write_stream(2, text, pause);
}

}  // namespace splat::console
