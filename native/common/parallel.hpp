// The process-wide worker pool: a parallel for-each and an ordered parallel
// map over an index range.
//
// The pool is OpenMP's (libgomp): one worker per processor available to the
// process unless OMP_NUM_THREADS fixes the number, started the first time a
// loop runs and kept for the life of the process. libgomp keeps a team for
// every thread that starts a parallel region, so loops are started from one
// host thread of the pool alone, whichever thread calls them: the threads of
// the process do not grow with the number of threads that have run a loop.
// The host runs one loop at a time and takes part in it; the calling thread
// waits and returns only when all iterations have ended.
//
// Bodies run on worker threads, so they must never call into the Python
// interpreter; they work on plain data. An exception thrown by a body (a
// Fault, an IoError, std::bad_alloc, anything) never leaves its worker: it is
// captured, the remaining iterations still run to their end, and after the
// loop the exception of the lowest failing index is re-thrown on the calling
// thread.
//
// A loop started from inside a running loop runs on the worker that started
// it, one iteration after the other.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace splat::parallel {

namespace detail {

// libgomp's workers do not survive fork(): in a child of a process whose pool
// has started, a parallel loop would wait forever for workers that exist only
// in the parent. The process that starts the pool is remembered, and in any
// other process (a forked child) loops run on the calling thread alone.
inline std::atomic<pid_t>& pool_owner() noexcept {
    static std::atomic<pid_t> owner{0};
    return owner;
}

inline bool in_forked_child() noexcept {
    pid_t owner = pool_owner().load(std::memory_order_relaxed);
    return owner != 0 && owner != ::getpid();
}

// Called before a loop that will use the workers.
inline void claim_pool() noexcept {
    pid_t expected = 0;
    pool_owner().compare_exchange_strong(expected, ::getpid(), std::memory_order_relaxed);
}

// The thread that starts every parallel region of the process. Created on
// first use and never destroyed (it may still wait while the process exits).
class PoolHost {
public:
    static PoolHost& instance() {
        static PoolHost* host = new PoolHost;
        return *host;
    }

    // Runs job on the host thread and waits for it to end. job must not throw.
    template <typename Job>
    void run(Job& job) {
        std::lock_guard<std::mutex> one_loop_at_a_time(submit_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = [](void* context) { (*static_cast<Job*>(context))(); };
        context_ = &job;
        done_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
    }

private:
    PoolHost() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        ::pthread_setname_np(::pthread_self(), "splat-pool");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return job_ != nullptr; });
            void (*job)(void*) = job_;
            void* context = context_;
            lock.unlock();
            job(context);
            lock.lock();
            job_ = nullptr;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex submit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    void (*job_)(void*) = nullptr;
    void* context_ = nullptr;
    bool done_ = true;
};

}  // namespace detail

// The number of workers that a loop started now would use.
inline std::size_t worker_count() noexcept {
    if (detail::in_forked_child()) return 1;
    int n = omp_get_max_threads();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The index of the worker that runs the calling loop body, from 0 to one less
// than the worker_count() of the moment the loop started, so that a loop can
// give each worker storage of its own. 0 outside a loop and in a loop started
// from inside another (which runs on one worker).
inline std::size_t worker_index() noexcept {
    int i = omp_get_thread_num();
    return i > 0 ? static_cast<std::size_t>(i) : 0;
}

// How many consecutive indices a worker takes at a time. Automatic picks a
// chunk small enough to balance iterations of uneven cost and large enough
// that handing out work costs little against the work itself.
struct Grain {
    std::size_t chunk = 0;  // 0: automatic
};

namespace detail {

// Keeps the exception of the lowest failing index. Taken only on failure, so
// loops that do not fail never lock.
class FirstFailure {
public:
    void offer(std::size_t index, std::exception_ptr error) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || index < index_) {
            index_ = index;
            error_ = std::move(error);
        }
    }
    void rethrow_if_any() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::size_t index_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error_;
};

inline std::size_t chunk_for(std::size_t count, Grain grain) noexcept {
    if (grain.chunk > 0) return grain.chunk;
    std::size_t per_worker_share = count / (worker_count() * 16);
    return per_worker_share > 0 ? per_worker_share : 1;
}

template <typename Body>
void run(std::size_t count, Grain grain, Body& body) {
    if (count == 0) return;
    FirstFailure failure;
    const std::size_t chunk = chunk_for(count, grain);
    auto run_one = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            failure.offer(i, std::current_exception());
        }
    };
    if (in_forked_child()) {
        // No OpenMP construct at all here: even a one-thread region would
        // touch the pool inherited from the parent.
        for (std::size_t i = 0; i < count; ++i) run_one(i);
        failure.rethrow_if_any();
        return;
    }
    const bool spread = count > 1 && !omp_in_parallel() && worker_count() > 1;
    // The chunk is an int for OpenMP; a chunk beyond that range is no
    // different in effect from the largest int.
    const int omp_chunk = chunk > static_cast<std::size_t>(std::numeric_limits<int>::max())
                              ? std::numeric_limits<int>::max()
                              : static_cast<int>(chunk);
    if (!spread) {
        // A team of one on this thread (no threads are started), so that
        // worker_index() is 0 in the body as documented.
#pragma omp parallel for schedule(dynamic, omp_chunk) if (false)
        for (std::size_t i = 0; i < count; ++i) run_one(i);
        failure.rethrow_if_any();
        return;
    }
    claim_pool();
    // The host's team has the size that worker_count() gave the caller.
    const int workers = static_cast<int>(worker_count());
    auto loop = [&]() noexcept {
#pragma omp parallel for schedule(dynamic, omp_chunk) num_threads(workers)
        for (std::size_t i = 0; i < count; ++i) run_one(i);
    };
    PoolHost::instance().run(loop);
    failure.rethrow_if_any();
}

}  // namespace detail

// Calls body(i) for every i in [0, count), spread over the workers, in no
// particular order.
template <typename Body>
void for_each(std::size_t count, Body&& body, Grain grain = {}) {
    detail::run(count, grain, body);
}

// Calls body(i) for every i in [0, count) on the workers and returns the
// results in index order: the i-th element is body(i), whatever order the
// iterations finished in.
template <typename Body>
auto map(std::size_t count, Body&& body, Grain grain = {})
    -> std::vector<std::decay_t<std::invoke_result_t<Body&, std::size_t>>> {
    using Result = std::decay_t<std::invoke_result_t<Body&, std::size_t>>;
    std::vector<std::optional<Result>> slots(count);
    auto fill = [&](std::size_t i) { slots[i].emplace(body(i)); };
    detail::run(count, grain, fill);
    std::vector<Result> results;
    results.reserve(count);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
}

}  // namespace splat::parallel
