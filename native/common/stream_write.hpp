// Writing to standard output and standard error from code that the
// interpreter may have called with its lock held.
//
// A descriptor can be a pipe that a thread of this very process drains (what
// notebook kernels and output-capturing libraries do). A write that fills
// such a pipe waits for that thread, and that thread waits for the
// interpreter lock: a thread that holds the lock must never wait in a write,
// nor for a lock that a waiting writer holds. The rules here:
//
// - A thread that holds the interpreter lock writes while the descriptor
//   takes bytes without waiting, and lets go of the lock (through the hooks
//   that the binding layer installs) before a write that would wait, or
//   before it waits for another writer (whether a write would wait is asked
//   of poll() just before it, so a writer outside the console that fills the
//   pipe in between can still make that one write wait). It takes the lock
//   back only when its LockPause ends, after every console lock has been
//   released, so no thread ever waits for the interpreter lock while holding
//   a console lock.
// - Any other thread (a pool worker, whose caller may wait for it with the
//   lock held) never waits: what the descriptor does not take at once is
//   queued, in order, for a writer thread of the console that writes it;
//   the entry that started the workers waits (without the interpreter lock)
//   for the queue to empty before it returns.
// - Writes from all threads to one descriptor keep their order and never
//   interleave within one call.
//
// Without installed hooks (no interpreter in the process) every thread
// simply writes and waits.
#pragma once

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
// called with its lock held (every entry of the module makes one).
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
// gets the outcome of its own writes; for a thread that may not, bytes that
// had to be queued count as written and their failures are dropped.
WriteOutcome write_stream(int fd, std::string_view bytes, LockPause& pause) noexcept;

}  // namespace splat
