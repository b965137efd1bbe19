#include "common/stream_write.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <string>
#include <thread>

namespace splat {
namespace {

InterpreterLockHooks hooks;
std::atomic<bool> hooks_installed{false};

thread_local int entry_depth = 0;  // entries of the module on this thread's stack
thread_local int pause_depth = 0;  // LockPause objects alive on this thread
thread_local bool let_go_now = false;
thread_local void* saved_state = nullptr;

// The console's state for one descriptor: bytes waiting for the writer
// thread, and whether some thread is writing to it at this moment.
struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    std::string queue;
    bool writing = false;
    bool writer_started = false;
};

// Never destroyed: the writer threads may still run while the process exits.
Stream* const streams[2] = {new Stream, new Stream};
const pid_t owner = ::getpid();

Stream* stream_for(int fd) noexcept {
    if (fd != 1 && fd != 2) return nullptr;
    // A forked child has no writer threads: it writes as plain code does.
    if (::getpid() != owner) return nullptr;
    return streams[fd - 1];
}

// True when a write to fd would not wait: poll says it takes bytes, or says
// something is wrong with it (the write then reports what).
bool takes_bytes_now(int fd) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    const int n = retry_interrupted([&] { return ::poll(&entry, 1, 0); });
    return n != 0;
}

// A descriptor that polls writable takes PIPE_BUF bytes without waiting
// (a pipe has a whole free page then), but not necessarily more.
constexpr std::size_t no_wait_chunk = PIPE_BUF;

void writer_loop(Stream& stream, int fd) {
    std::unique_lock<std::mutex> lock(stream.mutex);
    for (;;) {
        stream.changed.wait(lock, [&] { return !stream.queue.empty() && !stream.writing; });
        std::string pending;
        pending.swap(stream.queue);
        stream.writing = true;
        lock.unlock();
        write_all(fd, pending);  // nobody is left to hear of a failure
        lock.lock();
        stream.writing = false;
        stream.changed.notify_all();
    }
}

// Called with the stream's mutex held.
void queue_bytes(Stream& stream, int fd, std::string_view bytes) {
    stream.queue.append(bytes);
    if (!stream.writer_started) {
        std::thread(writer_loop, std::ref(stream), fd).detach();
        stream.writer_started = true;
    }
    stream.changed.notify_all();
}

// A thread that must not wait: writes what the descriptor takes at once and
// queues the rest.
WriteOutcome write_without_waiting(Stream& stream, int fd, std::string_view bytes) noexcept {
    try {
        std::unique_lock<std::mutex> lock(stream.mutex);
        if (stream.writing || !stream.queue.empty()) {
            queue_bytes(stream, fd, bytes);
            return {bytes.size(), 0};
        }
        stream.writing = true;
        lock.unlock();
        std::size_t done = 0;
        bool failed = false;
        while (done < bytes.size() && takes_bytes_now(fd)) {
            const std::string_view chunk = bytes.substr(done, no_wait_chunk);
            const WriteOutcome step = write_all(fd, chunk);
            done += step.written;
            if (!step.complete(chunk.size())) {
                failed = true;
                break;
            }
        }
        lock.lock();
        stream.writing = false;
        if (!failed && done < bytes.size()) queue_bytes(stream, fd, bytes.substr(done));
        stream.changed.notify_all();
    } catch (...) {
        // Out of memory for the queue or no thread for the writer: the line is
        // lost rather than a worker stalled.
    }
    return {bytes.size(), 0};
}

// A thread that may wait (after letting go of the interpreter lock).
WriteOutcome write_in_turn(Stream& stream, int fd, std::string_view bytes, LockPause& pause) {
    std::unique_lock<std::mutex> lock(stream.mutex);
    if (stream.writing || !stream.queue.empty()) {
        lock.unlock();
        pause.let_go();
        lock.lock();
        stream.changed.wait(lock, [&] { return !stream.writing && stream.queue.empty(); });
    }
    stream.writing = true;
    lock.unlock();

    WriteOutcome total;
    while (total.written < bytes.size()) {
        std::string_view rest = bytes.substr(total.written);
        if (pause.holds_lock()) {
            if (!takes_bytes_now(fd)) {
                pause.let_go();
                continue;
            }
            rest = rest.substr(0, no_wait_chunk);
        }
        const WriteOutcome step = write_all(fd, rest);
        total.written += step.written;
        if (!step.complete(rest.size())) {
            total.error = step.error;
            break;
        }
    }

    lock.lock();
    stream.writing = false;
    stream.changed.notify_all();
    return total;
}

// Waits, without the interpreter lock, until every byte queued for the
// writer threads has reached its descriptor.
void drain_queues() noexcept {
    if (::getpid() != owner) return;
    try {
        LockPause pause;
        for (Stream* stream : streams) {
            std::unique_lock<std::mutex> lock(stream->mutex);
            if (stream->queue.empty() && !stream->writing) continue;
            lock.unlock();
            pause.let_go();
            lock.lock();
            stream->changed.wait(lock, [&] { return stream->queue.empty() && !stream->writing; });
        }
    } catch (...) {
        // A broken mutex: the lines reach their descriptor later, if at all.
    }
}

}  // namespace

void install_interpreter_lock_hooks(InterpreterLockHooks installed) noexcept {
    if (hooks_installed.load()) return;
    hooks = installed;
    hooks_installed.store(true);
}

InterpreterLockScope::InterpreterLockScope() noexcept { ++entry_depth; }
InterpreterLockScope::~InterpreterLockScope() {
    // Lines that workers queued during the call reach their descriptor before
    // the call returns, so that they come before whatever the caller writes
    // next and are not lost when the process ends soon after.
    if (entry_depth == 1 && hooks_installed.load(std::memory_order_relaxed)) drain_queues();
    --entry_depth;
}

LockPause::LockPause() noexcept : outermost_(pause_depth++ == 0) {}

LockPause::~LockPause() {
    --pause_depth;
    if (outermost_ && let_go_now) {
        let_go_now = false;
        hooks.restore(saved_state);
    }
}

bool LockPause::holds_lock() const noexcept {
    return hooks_installed.load(std::memory_order_relaxed) && entry_depth > 0 && !let_go_now;
}

bool LockPause::may_wait() const noexcept {
    return !hooks_installed.load(std::memory_order_relaxed) || entry_depth > 0;
}

void LockPause::let_go() noexcept {
    if (!holds_lock()) return;
    saved_state = hooks.release();
    let_go_now = true;
}

WriteOutcome write_stream(int fd, std::string_view bytes, LockPause& pause) noexcept {
    if (bytes.empty()) return {};
    Stream* stream = stream_for(fd);
    if (stream == nullptr) {
        pause.let_go();
        return write_all(fd, bytes);
    }
    if (!pause.may_wait()) return write_without_waiting(*stream, fd, bytes);
    try {
        return write_in_turn(*stream, fd, bytes, pause);
    } catch (...) {
        // Only the stream's own mutex can throw here (a broken system); write
        // the bytes as plain code would.
        pause.let_go();
        return write_all(fd, bytes);
    }
}

}  // namespace splat
