// The process-wide worker pool: a parallel for-each and an ordered parallel
// map over an index range.
//
// The pool is OpenMP's (libgomp): one worker per processor available to the
// process unless OMP_NUM_THREADS fixes the number, started the first time a
// loop runs and kept for the life of the process. libgomp keeps a team for
// every thread that starts a parallel region, so the pool's team is started
// from one host thread alone, whichever thread calls a loop: the threads of
// the process do not grow with the number of threads that have run a loop.
// The team stays inside one parallel region and takes the loops that the
// calling threads submit, one at a time, each worker taking the next chunk
// of indices as it becomes free; the calling thread waits and returns only
// when all iterations have ended.
//
// Between loops an idle worker spins only briefly (20,000 times, a fraction
// of a millisecond) before it sleeps until the next loop, rather than the
// milliseconds that libgomp's idle workers spin: on a machine shared with
// other programs that spinning takes their CPU time, and a loop whose
// workers have lost their processors to others waits for the slowest of
// them. A user's own OMP_WAIT_POLICY or
// GOMP_SPINCOUNT still decides, as libgomp reads them in the "C" locale:
// "active" waits without sleeping, "passive" sleeps at once, and a spin count
// (with the suffixes k, M, G, T, or "infinite") sets how long to spin first.
// They are read so whatever locale the process has set: libgomp itself reads
// them in the locale in force when it is loaded, which under Python is the
// one of the environment, so in a Turkish locale it may refuse a word such as
// "ACTIVE" that the pool takes.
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
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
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

// Blanks and letters as libgomp reads them in the "C" locale, whatever
// locale the process has set.
inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A GOMP_SPINCOUNT value read as libgomp reads it, or nothing when libgomp
// refuses it (and so counts it as unset): blanks around it; "infinite" or
// "infinity" in any case for no limit; otherwise a decimal number with an
// optional sign right before its digits (a "-" negates modulo 2^64, so "-1"
// is the largest count; a number past 2^64 - 1 is refused), then, after
// optional blanks, optionally one of the suffixes k, M, G and T in either
// case (a count that the suffix takes past 2^64 - 1 becomes the largest).
inline std::optional<std::uint64_t> parse_spincount(std::string_view text) noexcept {
    constexpr std::uint64_t largest = ~std::uint64_t{0};
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && is_blank(text[i])) ++i;
    };
    auto only_blanks_left = [&] {
        skip_blanks();
        return i == text.size();
    };
    skip_blanks();
    if (i == text.size()) return std::nullopt;
    constexpr std::string_view words[] = {"infinite", "infinity"};
    for (std::string_view word : words) {
        if (text.size() - i < word.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k)
            same = ascii_lower(text[i + k]) == word[k];
        if (same) {
            i += word.size();
            return only_blanks_left() ? std::optional<std::uint64_t>(largest) : std::nullopt;
        }
    }
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    const std::size_t first_digit = i;
    std::uint64_t count = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (count > (largest - digit) / 10) return std::nullopt;  // past 2^64 - 1
        count = count * 10 + digit;
    }
    if (i == first_digit) return std::nullopt;
    if (negative) count = std::uint64_t{0} - count;
    skip_blanks();
    if (i < text.size()) {
        std::uint64_t scale = 0;
        switch (text[i]) {
            case 'k':
            case 'K': scale = 1000; break;
            case 'm':
            case 'M': scale = 1000000; break;
            case 'g':
            case 'G': scale = 1000000000; break;
            case 't':
            case 'T': scale = 1000000000000; break;
            default: return std::nullopt;
        }
        ++i;
        if (!only_blanks_left()) return std::nullopt;
        count = count > largest / scale ? largest : count * scale;
    }
    return count;
}

// How many times an idle worker (or a caller waiting for its loop) looks
// for work before it sleeps: from GOMP_SPINCOUNT, else OMP_WAIT_POLICY, as
// libgomp reads them in the "C" locale, else 20,000 (0.2-0.4 ms on the
// development machine).
inline std::uint64_t idle_spins() noexcept {
    constexpr std::uint64_t forever = ~std::uint64_t{0};
    if (const char* text = std::getenv("GOMP_SPINCOUNT")) {
        if (const std::optional<std::uint64_t> count = parse_spincount(text)) return *count;
    }
    // In ASCII whatever the process's locale: CPython and PyPy set LC_CTYPE
    // from the environment, and in a Turkish locale tolower('I') is not 'i'.
    auto trimmed = [](std::string_view v) {
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
        return v;
    };
    auto is = [](std::string_view v, std::string_view word) {
        if (v.size() != word.size()) return false;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (ascii_lower(v[i]) != word[i]) return false;
        return true;
    };
    if (const char* text = std::getenv("OMP_WAIT_POLICY")) {
        const std::string_view v = trimmed(text);
        if (is(v, "active")) return forever;
        if (is(v, "passive")) return 0;
    }
    return 20000;
}

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Waits until value differs from old: spins first, then sleeps.
inline std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old,
                                     std::uint64_t spins) noexcept {
    for (std::uint64_t i = 0; i < spins; ++i) {
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        relax();
    }
    for (;;) {
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        value.wait(old, std::memory_order_acquire);
    }
}

// The host of the pool's team: a thread that starts the team's parallel
// region and takes part in it. Created on first use and never destroyed
// (its team may still wait while the process exits).
//
// A loop is done when its last chunk is done, whichever workers took part:
// a worker that wakes late (its processor lent to another program) joins
// the loop that is current when it comes, or none, and a loop never waits
// for it. A worker is inside a loop while it reads the loop's description
// and takes chunks; the next loop's description is written only while no
// worker is inside.
class PoolHost {
public:
    static PoolHost& instance() {
        static PoolHost* host = new PoolHost;
        return *host;
    }

    // Runs body(i) for every i in [0, count) on a team of workers threads,
    // chunk consecutive indices at a time, and waits for them all to end.
    // body must not throw.
    template <typename Body>
    void run(std::size_t count, std::size_t chunk, int workers, Body& body) {
        std::lock_guard<std::mutex> one_loop_at_a_time(submit_);
        start_team(workers);
        // Close the last loop once its stragglers have left it.
        for (std::uint32_t open = 0;
             !inside_.compare_exchange_weak(open, closed, std::memory_order_acquire,
                                            std::memory_order_relaxed);
             open = 0)
            relax();
        loop_.count = count;
        loop_.chunk = chunk < count ? chunk : count;
        loop_.call = [](void* context, std::size_t i) { (*static_cast<Body*>(context))(i); };
        loop_.context = &body;
        loop_.next.store(0, std::memory_order_relaxed);
        loop_.done.store(0, std::memory_order_relaxed);
        const std::uint32_t loop = submitted_.load(std::memory_order_relaxed) + 1;
        submitted_.store(loop, std::memory_order_relaxed);
        inside_.store(0, std::memory_order_release);
        submitted_.notify_all();
        std::uint32_t seen = finished_.load(std::memory_order_acquire);
        while (seen != loop) seen = wait_for_change(finished_, seen, spins_);
    }

private:
    struct Loop {
        std::size_t count = 0;
        std::size_t chunk = 1;
        void (*call)(void*, std::size_t) = nullptr;
        void* context = nullptr;
        std::atomic<std::size_t> next{0};  // the first index not yet taken
        std::atomic<std::size_t> done{0};  // indices whose body has ended
    };
    // The flag in inside_ while a loop's description is written.
    static constexpr std::uint32_t closed = 0x80000000u;

    PoolHost() : spins_(idle_spins()) {
        std::thread([this] { serve(); }).detach();
    }

    // Makes sure a team of the wanted size runs: a team of another size is
    // ended first.
    void start_team(int workers) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wanted_ == workers && running_) return;
        if (running_) {
            stop_.store(true, std::memory_order_relaxed);
            submitted_.fetch_add(1, std::memory_order_release);
            submitted_.notify_all();
            changed_.wait(lock, [&] { return !running_; });
        }
        wanted_ = workers;
        changed_.notify_all();
        changed_.wait(lock, [&] { return running_; });
    }

    void serve() {
        ::pthread_setname_np(::pthread_self(), "splat-pool");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return wanted_ > 0 && !running_; });
            const int workers = wanted_;
            const std::uint32_t start = submitted_.load(std::memory_order_relaxed);
            stop_.store(false, std::memory_order_relaxed);
            running_ = true;
            changed_.notify_all();
            lock.unlock();
#pragma omp parallel num_threads(workers)
            member(start);
            lock.lock();
            running_ = false;
            wanted_ = 0;  // until a caller asks for a team again
            changed_.notify_all();
        }
    }

    // One thread of the team: takes part in the loops submitted after the
    // start-th, until the team is stopped.
    void member(std::uint32_t seen) {
        for (;;) {
            wait_for_change(submitted_, seen, spins_);
            // Enter the current loop; its description stays while inside.
            std::uint32_t in = inside_.load(std::memory_order_relaxed);
            for (;;) {
                if (in & closed) {
                    relax();
                    in = inside_.load(std::memory_order_relaxed);
                } else if (inside_.compare_exchange_weak(in, in + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
                    break;
                }
            }
            seen = submitted_.load(std::memory_order_relaxed);
            if (stop_.load(std::memory_order_relaxed)) {
                inside_.fetch_sub(1, std::memory_order_release);
                return;
            }
            const Loop& loop = loop_;
            for (;;) {
                const std::size_t begin =
                    loop_.next.fetch_add(loop.chunk, std::memory_order_relaxed);
                if (begin >= loop.count) break;
                const std::size_t end =
                    loop.count - begin < loop.chunk ? loop.count : begin + loop.chunk;
                for (std::size_t i = begin; i < end; ++i) loop.call(loop.context, i);
                if (loop_.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) ==
                    loop.count) {
                    finished_.store(seen, std::memory_order_release);
                    finished_.notify_all();
                }
            }
            inside_.fetch_sub(1, std::memory_order_release);
        }
    }

    const std::uint64_t spins_;
    std::mutex submit_;  // one loop at a time
    std::mutex mutex_;   // the team's start and stop
    std::condition_variable changed_;
    int wanted_ = 0;        // the team size asked for
    bool running_ = false;  // whether the team's region runs
    std::atomic<bool> stop_{false};
    Loop loop_;
    std::atomic<std::uint32_t> submitted_{0};  // loops submitted (and stops)
    std::atomic<std::uint32_t> inside_{0};     // workers inside the current loop, or closed
    std::atomic<std::uint32_t> finished_{0};   // the last loop that ended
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
    if (!spread) {
        // A team of one on this thread (no threads are started), so that
        // worker_index() is 0 in the body as documented.
#pragma omp parallel if (false)
        for (std::size_t i = 0; i < count; ++i) run_one(i);
        failure.rethrow_if_any();
        return;
    }
    claim_pool();
    // The host's team has the size that worker_count() gave the caller.
    const int workers = static_cast<int>(worker_count());
    PoolHost::instance().run(count, chunk, workers, run_one);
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
