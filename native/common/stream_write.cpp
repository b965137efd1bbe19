#include "common/stream_write.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// How long a thread keeps the interpreter lock while the writer writes its
// bytes. A hand-off to a descriptor with room takes tens of microseconds,
// and some milliseconds when the machine is busy: within the bound the call
// keeps the lock throughout, as it does for a descriptor that takes the bytes
// at once. A writer that finds no room says so at once; the bound only
// limits how long other Python threads wait when a write that found room
// blocks after all (another writer filled the pipe in between).
constexpr std::chrono::milliseconds lock_held_wait{5};

// The bytes of one waiting caller in the stream's sequence of queued bytes,
// and what became of them.
struct Ticket {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    WriteOutcome outcome;
    bool done = false;
    Ticket* next = nullptr;
};

// The console's state for one descriptor.
struct Stream {
    std::mutex mutex;
    std::condition_variable work;      // the writer waits here for bytes
    std::condition_variable progress;  // callers wait here for their bytes
    std::string queue;                 // bytes the writer has not taken yet
    Ticket* first = nullptr;           // waiting callers, in the order of their bytes
    Ticket* last = nullptr;
    std::uint64_t queued = 0;   // bytes ever queued
    std::uint64_t settled = 0;  // of those, bytes written or given up
    bool busy = false;          // a thread is writing to the descriptor
    bool would_wait = false;    // the writer is about to write without room
    bool writer_started = false;
    Stream* retired_next = nullptr;  // streams a forked child left behind
};

// Created on first use and never destroyed: a writer thread may still run
// while the process exits. A forked child sets the parent's streams aside
// without using them (their mutexes may be held by threads that do not exist
// there; they stay reachable, as leaked memory is not a leak) and makes its
// own.
std::atomic<Stream*> streams[2] = {nullptr, nullptr};
Stream* retired = nullptr;

void renew_console_after_fork() noexcept {
    for (std::atomic<Stream*>& slot : streams) {
        if (Stream* old = slot.exchange(nullptr, std::memory_order_relaxed)) {
            old->retired_next = retired;
            retired = old;
        }
    }
}

// Registered when the library loads, before any stream exists. No prepare
// handler: the parent is never held up by a fork.
[[maybe_unused]] const int fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, &renew_console_after_fork);

Stream* stream_for(int fd) {
    std::atomic<Stream*>& slot = streams[fd - 1];
    Stream* stream = slot.load(std::memory_order_acquire);
    if (stream != nullptr) return stream;
    Stream* fresh = new Stream;
    if (slot.compare_exchange_strong(stream, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return stream;
}

// False when poll says that a write to fd would wait; a descriptor that is
// wrong in some way counts as taking bytes (the write then reports what).
bool takes_bytes_now(int fd) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    return retry_interrupted([&] { return ::poll(&entry, 1, 0); }) != 0;
}

bool is_regular_file(int fd) noexcept {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Called with the stream's mutex held, after the writer has settled bytes up
// to stream.settled: the tickets that end there are done. Bytes from
// failed_at on were not written (failed_at == settled when none failed).
void settle_tickets(Stream& stream, std::uint64_t failed_at, int error) noexcept {
    while (stream.first != nullptr && stream.first->end <= stream.settled) {
        Ticket& ticket = *stream.first;
        if (failed_at >= ticket.end) {
            ticket.outcome = {static_cast<std::size_t>(ticket.end - ticket.begin), 0};
        } else {
            const std::uint64_t written = failed_at > ticket.begin ? failed_at - ticket.begin : 0;
            ticket.outcome = {static_cast<std::size_t>(written), error};
        }
        ticket.done = true;
        stream.first = ticket.next;
        if (stream.first == nullptr) stream.last = nullptr;
    }
}

// Writes one taken block in pieces. A failed write ends the block: the rest
// of it shares that failure, as a descriptor that is closed, full or broken
// fails the next write alike.
void write_block(Stream& stream, int fd, std::string_view block, std::uint64_t start,
                 std::unique_lock<std::mutex>& lock) {
    std::size_t done = 0;
    while (done < block.size()) {
        const std::string_view piece = block.substr(done, line_piece(block.substr(done)));
        if (!takes_bytes_now(fd)) {
            lock.lock();
            stream.would_wait = true;
            stream.progress.notify_all();
            lock.unlock();
        }
        const WriteOutcome outcome = write_all(fd, piece);
        lock.lock();
        stream.would_wait = false;
        std::uint64_t failed_at;
        if (outcome.complete(piece.size())) {
            done += piece.size();
            stream.settled = start + done;
            failed_at = stream.settled;
        } else {
            failed_at = start + done + outcome.written;
            done = block.size();
            stream.settled = start + done;
        }
        settle_tickets(stream, failed_at, outcome.error);
        stream.progress.notify_all();
        lock.unlock();
    }
}

void writer_loop(Stream& stream, int fd) {
    std::string block;
    std::unique_lock<std::mutex> lock(stream.mutex);
    for (;;) {
        stream.work.wait(lock, [&] { return !stream.queue.empty() && !stream.busy; });
        block.clear();
        block.swap(stream.queue);
        const std::uint64_t start = stream.settled;
        stream.busy = true;
        lock.unlock();
        write_block(stream, fd, block, start, lock);
        lock.lock();
        stream.busy = false;
    }
}

// Called with the stream's mutex held. Throws when the writer cannot start.
void start_writer(Stream& stream, int fd) {
    if (stream.writer_started) return;
    std::thread(writer_loop, std::ref(stream), fd).detach();
    stream.writer_started = true;
}

// Called with the stream's mutex held. Throws when the queue cannot grow or
// the writer cannot start; nothing is queued then.
void queue_bytes(Stream& stream, int fd, std::string_view bytes, Ticket* ticket) {
    start_writer(stream, fd);
    stream.queue.append(bytes);
    if (ticket != nullptr) {
        ticket->begin = stream.queued;
        ticket->end = stream.queued + bytes.size();
        if (stream.last != nullptr)
            stream.last->next = ticket;
        else
            stream.first = ticket;
        stream.last = ticket;
    }
    stream.queued += bytes.size();
    stream.work.notify_one();
}

// Waits, with the stream's mutex held by lock, until done() holds. A thread
// holding the interpreter lock keeps it for lock_held_wait at most, and not
// at all once the writer has said it would wait.
template <typename Done>
void wait_for_writer(Stream& stream, std::unique_lock<std::mutex>& lock, LockPause& pause,
                     Done done) {
    if (pause.holds_lock()) {
        stream.progress.wait_for(lock, lock_held_wait, [&] { return done() || stream.would_wait; });
        if (done()) return;
        lock.unlock();
        pause.let_go();
        lock.lock();
    }
    stream.progress.wait(lock, done);
}

// Writes bytes without waiting for another thread of the process: a regular
// file with plain writes (it never waits for a reader), any other descriptor
// piece by piece with writes that the kernel refuses (EAGAIN) rather than
// lets wait for room; a descriptor that cannot promise that (a terminal, an
// older kernel) refuses them all. Stops at the first piece that is not
// written whole: its error is `needs_writer` when the rest is for the writer
// thread, whose plain write tells what a refused write would have done.
constexpr int needs_writer = -1;

WriteOutcome write_without_waiting(int fd, std::string_view bytes, bool regular) noexcept {
    if (regular) return write_all(fd, bytes);
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const std::string_view rest = bytes.substr(outcome.written);
        iovec piece{const_cast<char*>(rest.data()), line_piece(rest)};
        const ssize_t n =
            retry_interrupted([&] { return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
        if (n > 0) outcome.written += static_cast<std::size_t>(n);
        if (n <= 0 || static_cast<std::size_t>(n) < piece.iov_len) {
            outcome.error = needs_writer;
            break;
        }
    }
    return outcome;
}

// Called with the stream's mutex held by lock. A caller that finds nothing
// queued and nobody writing writes its bytes itself as far as that cannot
// wait, and hands the rest to the writer, in front of whatever other threads
// queued meanwhile. Returns true when the ticket is settled.
bool write_while_idle(Stream& stream, int fd, std::string_view bytes, Ticket& ticket,
                      std::unique_lock<std::mutex>& lock) {
    const bool regular = is_regular_file(fd);
    ticket.begin = stream.queued;
    ticket.end = stream.queued + bytes.size();
    stream.queued = ticket.end;
    stream.busy = true;
    lock.unlock();
    const WriteOutcome direct = write_without_waiting(fd, bytes, regular);
    lock.lock();
    stream.busy = false;
    stream.work.notify_one();
    stream.progress.notify_all();  // a drain may wait for these bytes
    if (direct.error != needs_writer) {
        stream.settled = ticket.end;
        ticket.outcome = direct;
        return true;
    }
    try {
        start_writer(stream, fd);
        stream.queue.insert(0, bytes.substr(direct.written));
    } catch (...) {
        // No writer and no room for the rest: the caller writes it plainly
        // (write_stream lets go of the interpreter lock first).
        stream.settled = ticket.end;
        ticket.outcome = {direct.written, needs_writer};
        return true;
    }
    stream.settled = ticket.begin + direct.written;
    ticket.next = stream.first;
    stream.first = &ticket;
    if (stream.last == nullptr) stream.last = &ticket;
    return false;
}

WriteOutcome write_waiting(Stream& stream, int fd, std::string_view bytes, LockPause& pause) {
    Ticket ticket;
    std::unique_lock<std::mutex> lock(stream.mutex);
    if (!stream.busy && stream.queue.empty()) {
        if (write_while_idle(stream, fd, bytes, ticket, lock)) return ticket.outcome;
    } else {
        queue_bytes(stream, fd, bytes, &ticket);
    }
    wait_for_writer(stream, lock, pause, [&] { return ticket.done; });
    return ticket.outcome;
}

// Waits until every byte queued for the writers so far has been settled.
void drain_streams() noexcept {
    LockPause pause;
    for (std::atomic<Stream*>& slot : streams) {
        Stream* stream = slot.load(std::memory_order_acquire);
        if (stream == nullptr) continue;
        std::unique_lock<std::mutex> lock(stream->mutex);
        const std::uint64_t target = stream->queued;
        wait_for_writer(*stream, lock, pause, [&] { return stream->settled >= target; });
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
    if (entry_depth == 1 && hooks_installed.load(std::memory_order_relaxed)) drain_streams();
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
    if (fd != 1 && fd != 2) {
        pause.let_go();
        return write_all(fd, bytes);
    }
    const bool waits = pause.may_wait();
    std::size_t done = 0;
    try {
        Stream& stream = *stream_for(fd);
        if (!waits) {
            std::lock_guard<std::mutex> lock(stream.mutex);
            queue_bytes(stream, fd, bytes, nullptr);
            return {bytes.size(), 0};
        }
        const WriteOutcome outcome = write_waiting(stream, fd, bytes, pause);
        if (outcome.error != needs_writer) return outcome;
        done = outcome.written;
    } catch (...) {
        // No memory for the queue or no thread for the writer (nothing was
        // queued then): a worker's bytes are lost rather than the worker
        // stalled.
        if (!waits) return {bytes.size(), 0};
    }
    // A caller that may wait writes what the writer could not take, without
    // the interpreter lock.
    pause.let_go();
    const WriteOutcome rest = write_all(fd, bytes.substr(done));
    return {done + rest.written, rest.error};
}

std::size_t line_piece(std::string_view bytes, std::size_t limit) noexcept {
    if (bytes.size() <= limit) return bytes.size();
    if (limit > 0) {
        const std::size_t last = bytes.rfind('\n', limit - 1);
        if (last != std::string_view::npos) return last + 1;
    }
    const std::size_t first = bytes.find('\n', limit);
    return first == std::string_view::npos ? bytes.size() : first + 1;
}

}  // namespace splat
