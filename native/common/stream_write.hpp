// Writing to standard output and standard error from code that the
// interpreter may have called with its lock held.
//
// A descriptor can be a pipe that a thread of this very process drains (what
// notebook kernels and output-capturing libraries do), and that other writers
// which need no interpreter lock fill as well (a child process that inherited
// the descriptor, or the console's own writer for the other descriptor when
// both are one pipe). A write that finds such a pipe full waits for the
// draining thread, and that thread waits for the interpreter lock. Asking
// poll() for room first does not help: another writer can fill the pipe
// between the answer and the write. The rules here:
//
// - A write that may wait is made only by the console's writer thread for
//   that descriptor (one per descriptor and process, started on first use),
//   which holds no lock while it writes.
// - A thread that may wait and finds nothing queued writes its bytes itself
//   as far as that cannot wait for anyone: a regular file with plain writes
//   (it never waits for a reader), any other descriptor with writes that the
//   kernel refuses rather than lets wait for room (RWF_NOWAIT). What is left
//   goes to the writer, in front of anything queued meanwhile.
// - A thread that holds the interpreter lock and has handed bytes to the
//   writer waits for them keeping the lock only for a short bounded wait,
//   which ends early when the bytes are written; after the bound, or as soon
//   as the writer finds the descriptor without room, it lets go of the lock
//   (through the hooks that the binding layer installs) and waits on. It
//   takes the lock back only when its LockPause ends, after every console
//   lock has been released, so no thread ever waits for the interpreter lock
//   while holding a console lock. Where the descriptor takes the bytes at
//   once, the lock is kept throughout.
// - Any other thread (a pool worker, whose caller may wait for it with the
//   lock held) queues its bytes and returns at once; the entry that started
//   the workers waits for them, as above, before it returns.
// - Bytes reach the descriptor in the order in which they were handed over.
//   Anything but a regular file gets them in pieces that end at a line end
//   and hold at most PIPE_BUF bytes, so that a pipe keeps each piece whole
//   beside other writers' lines; a longer line goes alone in its own write.
// - A forked child starts with a console of its own: no queue, no writer
//   thread and fresh locks, whatever the parent's threads were doing at the
//   fork; the parent's pending bytes stay the parent's.
//
// Without installed hooks (no interpreter in the process) every thread may
// wait: it writes what it can itself and waits for the writer to write the
// rest.
#pragma once

#include <climits>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/syscall.hpp"

namespace splat {

// How plain code lets go of the interpreter lock: release() lets go of the
// lock the calling thread holds and returns what restore() needs to take it
// back. Installed once by the binding layer when the module is loaded.
struct InterpreterLockHooks {
    void* (*release)() = nullptr;
    void (*restore)(void*) = nullptr;
};
void install_interpreter_lock_hooks(InterpreterLockHooks hooks) noexcept;

// Marks the calling thread, for the scope, as one that the interpreter
// called with its lock held (every entry of the module makes one). The
// outermost scope waits, before it ends, for every byte queued for the
// console's writers so far.
class InterpreterLockScope {
public:
    InterpreterLockScope() noexcept;
    ~InterpreterLockScope();
    InterpreterLockScope(const InterpreterLockScope&) = delete;
    InterpreterLockScope& operator=(const InterpreterLockScope&) = delete;
};

// A stretch of console work during which the interpreter lock may be let go
// (once) and is taken back when the outermost pause of the thread ends.
// Inner pauses join the outermost one.
class LockPause {
public:
    LockPause() noexcept;
    ~LockPause();
    LockPause(const LockPause&) = delete;
    LockPause& operator=(const LockPause&) = delete;

    // True while the thread holds the interpreter lock.
    bool holds_lock() const noexcept;
    // True when the thread may wait: it holds no lock that a waiting writer
    // needs, or has let go of it here.
    bool may_wait() const noexcept;
    // Lets go of the interpreter lock if the thread holds it.
    void let_go() noexcept;

private:
    bool outermost_;
};

// Locks a console lock without waiting for it while the interpreter lock is
// held: on contention the interpreter lock is let go first.
template <typename Mutex>
std::unique_lock<Mutex> lock_pausing(Mutex& mutex, LockPause& pause) {
    std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        pause.let_go();
        lock.lock();
    }
    return lock;
}

// Writes bytes to fd (1 or 2) under the rules above. A thread that may wait
// gets the outcome of its own bytes; for a thread that may not, bytes count
// as written when queued and their failures are dropped.
WriteOutcome write_stream(int fd, std::string_view bytes, LockPause& pause) noexcept;

// The length of the first piece in which the writer writes bytes: all of
// them when they are at most limit bytes, else up to the last line end within
// limit bytes, else (a first line longer than limit) up to and including the
// first line end, or all of them when there is none.
std::size_t line_piece(std::string_view bytes, std::size_t limit = PIPE_BUF) noexcept;

}  // namespace splat
