// The loops of the reading and assignment phases: items of work spread over
// the worker pool and the calling thread at once, the calling thread
// checking for Python signals between the items it takes.
//
// The pool runs its loops on a host thread of its own while the caller
// waits, and only the calling thread may run the signal check; so the pool's
// loop is started from a helper thread, and the calling thread takes items
// from the same queue meanwhile. It checks before each item it takes but its
// first, that is after every item of its own: with items of 10,000 records or
// points, as often as a single thread checking every 10,000 would. A failed
// check (or a failure in any item) stops the others at their next item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/parallel.hpp"
#include "split_point_cloud/signal_check.hpp"

namespace splat::split_point_cloud {

class WatchedLoop {
public:
    explicit WatchedLoop(const SignalCheck& check_signals) : check_signals_(check_signals) {}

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

    // Runs body(item, on_calling_thread) for every item in [0, count) until
    // stopped; after each check that passes the calling thread runs
    // between_items(). Returns when every item begun has ended; rethrows the
    // first failure of an item.
    template <typename Body, typename Between>
    void run(std::size_t count, Body&& body, Between&& between_items) {
        std::atomic<std::size_t> next{0};
        auto take = [&]() -> std::optional<std::size_t> {
            if (stopped()) return std::nullopt;
            const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
            if (item >= count) return std::nullopt;
            return item;
        };
        auto helper_turn = [&](std::size_t) {
            try {
                while (std::optional<std::size_t> item = take()) body(*item, false);
            } catch (...) {
                stop();
                throw;
            }
        };
        const std::size_t workers = parallel::worker_count();
        const std::size_t helpers = workers > 1 && count > 1 ? std::min(workers - 1, count - 1) : 0;
        std::exception_ptr helper_failure;
        std::thread runner;
        if (helpers > 0) {
            runner = std::thread([&] {
                try {
                    parallel::for_each(helpers, helper_turn, parallel::Grain{1});
                } catch (...) {
                    helper_failure = std::current_exception();
                }
            });
        }
        // Whatever ends the calling thread's part, the helpers are stopped
        // and waited for before anything they use goes away.
        struct Join {
            WatchedLoop& loop;
            std::thread& runner;
            bool finished = false;
            ~Join() {
                if (!finished) loop.stop();
                if (runner.joinable()) runner.join();
            }
        } join{*this, runner};
        bool first = true;
        while (std::optional<std::size_t> item = take()) {
            if (!first) {
                if (!check()) break;
                between_items();
            }
            first = false;
            body(*item, true);
        }
        join.finished = true;
        if (runner.joinable()) runner.join();
        if (helper_failure) std::rethrow_exception(helper_failure);
    }

private:
    const SignalCheck& check_signals_;
    std::atomic<bool> stop_{false};
    std::optional<std::string> failure_;
};

}  // namespace splat::split_point_cloud
