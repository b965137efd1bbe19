// The loops of the reading and assignment phases: items of work spread over
// the calling thread and as many other threads as the worker pool has
// workers beside it, the calling thread checking for Python signals between
// the items it takes.
//
// Only the calling thread may run the signal check, so it takes items from
// the queue like the other workers and checks before each item it takes but
// its first, that is after every item of its own: with items of 10,000
// records or points, as often as a single thread checking every 10,000
// would. A failed check (or a failure in any item) stops the others at their
// next item.
//
// The other workers are threads of the loop's own, as many as the worker
// pool has workers beside the calling thread, rather than the pool itself: a
// signal handler run by the check may call any tool of the module, pool
// loops included, and such a loop would wait for the pool while the pool's
// workers waited for this loop, which waits for the handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "split_point_cloud/signal_check.hpp"

namespace splat::split_point_cloud {

class WatchedLoop {
public:
    explicit WatchedLoop(const SignalCheck& check_signals)
        : check_signals_(check_signals), workers_(parallel::worker_count()) {}

    // The number of workers, the calling thread included: body's worker
    // argument is always below it.
    std::size_t workers() const noexcept { return workers_; }

    // On the calling thread: runs a signal check. False when it failed; the
    // other workers then stop at their next item.
    bool check() {
        try {
            failure_ = check_signals_();
        } catch (...) {
            stop();
            throw;
        }
        if (failure_) stop();
        return !failure_;
    }

    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void stop() noexcept { stop_.store(true, std::memory_order_relaxed); }

    // The text of the failed check, if one failed.
    const std::optional<std::string>& failure() const noexcept { return failure_; }

    // Runs body(item, worker) for every item in [0, count) until stopped,
    // worker being 0 on the calling thread and below workers() on the others
    // (for storage of their own); after each check that
    // passes the calling thread runs between_items(). Returns when every item begun has ended;
    // rethrows the first failure of an item.
    template <typename Body, typename Between>
    void run(std::size_t count, Body&& body, Between&& between_items) {
        std::atomic<std::size_t> next{0};
        auto take = [&]() -> std::optional<std::size_t> {
            if (stopped()) return std::nullopt;
            const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
            if (item >= count) return std::nullopt;
            return item;
        };
        const std::size_t helpers =
            workers_ > 1 && count > 1 ? std::min(workers_ - 1, count - 1) : 0;
        std::vector<std::exception_ptr> helper_failures(helpers);
        std::vector<std::thread> threads;
        threads.reserve(helpers);
        // Whatever ends the calling thread's part, the helpers are stopped
        // and waited for before anything they use goes away.
        struct Join {
            WatchedLoop& loop;
            std::vector<std::thread>& threads;
            bool finished = false;
            ~Join() {
                if (!finished) loop.stop();
                for (std::thread& thread : threads)
                    if (thread.joinable()) thread.join();
            }
        } join{*this, threads};
        for (std::size_t h = 0; h < helpers; ++h) {
            try {
                threads.emplace_back([&, h] {
                    try {
                        while (std::optional<std::size_t> item = take()) body(*item, h + 1);
                    } catch (...) {
                        stop();
                        helper_failures[h] = std::current_exception();
                    }
                });
            } catch (const std::system_error& error) {
                raise_fault(std::string("failed to spawn thread: ") + error.what());
            }
        }
        bool first = true;
        while (std::optional<std::size_t> item = take()) {
            if (!first) {
                if (!check()) break;
                between_items();
            }
            first = false;
            body(*item, std::size_t{0});
        }
        join.finished = true;
        for (std::thread& thread : threads) thread.join();
        for (const std::exception_ptr& failure : helper_failures)
            if (failure) std::rethrow_exception(failure);
    }

private:
    const SignalCheck& check_signals_;
    const std::size_t workers_;
    std::atomic<bool> stop_{false};
    std::optional<std::string> failure_;
};

}  // namespace splat::split_point_cloud
