// The process-wide worker pool of common/parallel.hpp.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "rerun_in_child.hpp"

namespace {

namespace parallel = splat::parallel;

TEST(WorkerPool, MapKeepsIndexOrder) {
    const std::size_t n = 10007;
    std::vector<std::uint64_t> got =
        parallel::map(n, [](std::size_t i) { return static_cast<std::uint64_t>(i) * i; });
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i * i) << i;

    // Results that cannot be default-constructed or copied.
    struct MoveOnly {
        explicit MoveOnly(std::size_t v) : value(std::make_unique<std::size_t>(v)) {}
        std::unique_ptr<std::size_t> value;
    };
    auto moved = parallel::map(100, [](std::size_t i) { return MoveOnly(i + 1); });
    for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(*moved[i].value, i + 1);

    EXPECT_TRUE(parallel::map(0, [](std::size_t i) { return i; }).empty());
}

TEST(WorkerPool, ForEachVisitsEveryIndexOnceOnSeveralThreads) {
    const std::size_t n = 200000;
    std::vector<std::atomic<int>> visits(n);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallel::for_each(n, [&](std::size_t i) {
        visits[i].fetch_add(1);
        if (i % 97 == 0) {
            // Slow some iterations so that work spreads over the workers.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
    if (parallel::worker_count() > 1) {
        EXPECT_GT(threads.size(), 1u);
    }
}

TEST(WorkerPool, FailureIsRethrownAfterEveryIterationRan) {
    std::atomic<std::size_t> ran{0};
    try {
        parallel::for_each(
            64,
            [&](std::size_t i) {
                ran.fetch_add(1);
                if (i == 40) throw splat::IoError::unexpected_eof();
                if (i == 7) throw std::runtime_error("seven");
                if (i == 50) throw 42;  // not even an exception class
            },
            parallel::Grain{1});
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "seven");  // the lowest failing index
    }
    EXPECT_EQ(ran.load(), 64u);

    // A fault raised on a worker reaches the caller as the same Fault.
    try {
        parallel::map(16, [](std::size_t i) -> int {
            if (i == 3) splat::raise_fault("broken on a worker");
            return 0;
        });
        FAIL() << "no fault";
    } catch (const splat::Fault& fault) {
        ASSERT_TRUE(fault.text().has_value());
        EXPECT_EQ(*fault.text(), "broken on a worker");
    }
}

TEST(WorkerPool, LoopInsideALoopRunsOnItsWorker) {
    std::vector<std::vector<std::size_t>> inner = parallel::map(8, [](std::size_t outer) {
        const auto self = std::this_thread::get_id();
        std::atomic<bool> same_thread{true};
        auto values = parallel::map(50, [&](std::size_t i) {
            if (std::this_thread::get_id() != self) same_thread = false;
            return outer * 100 + i;
        });
        EXPECT_TRUE(same_thread.load());
        return values;
    });
    for (std::size_t o = 0; o < 8; ++o)
        for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(inner[o][i], o * 100 + i);
}

TEST(WorkerPool, WorkerIndexIsOwnedByOneRunningBodyAtATime) {
    // Storage indexed by worker_index() is never used by two bodies at once.
    const std::size_t workers = parallel::worker_count();
    std::vector<std::atomic<int>> busy(workers);
    std::atomic<bool> clash{false}, beyond{false};
    std::set<std::size_t> seen;
    std::mutex seen_mutex;
    parallel::for_each(
        2000,
        [&](std::size_t) {
            const std::size_t w = parallel::worker_index();
            if (w >= workers) {
                beyond = true;
                return;
            }
            if (busy[w].fetch_add(1) != 0) clash = true;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            busy[w].fetch_sub(1);
            // A loop inside the loop runs on this worker alone, as worker 0.
            parallel::for_each(3, [&](std::size_t) {
                if (parallel::worker_index() != 0) beyond = true;
            });
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(w);
        },
        parallel::Grain{1});
    EXPECT_FALSE(clash.load());
    EXPECT_FALSE(beyond.load());
    EXPECT_EQ(parallel::worker_index(), 0u);
    if (workers > 1) {
        EXPECT_GT(seen.size(), 1u);
    }
}

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Run alone it checks the default; it then runs itself in a child process
// whose environment fixes the number of workers.
TEST(WorkerPool, WorkerCountFollowsTheEnvironment) {
    if (const char* fixed = std::getenv("OMP_NUM_THREADS")) {
        EXPECT_EQ(parallel::worker_count(), std::stoul(fixed));
        std::atomic<std::size_t> peak{0}, running{0};
        parallel::for_each(
            64,
            [&](std::size_t) {
                std::size_t now = running.fetch_add(1) + 1;
                std::size_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                running.fetch_sub(1);
            },
            parallel::Grain{1});
        EXPECT_LE(peak.load(), std::stoul(fixed));
        return;
    }
    EXPECT_EQ(parallel::worker_count(), available_processors());

    const int status = splat::test::rerun_in_child("WorkerPool.WorkerCountFollowsTheEnvironment",
                                                   {"OMP_NUM_THREADS=3"});
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the pool did not follow OMP_NUM_THREADS=3";
}

}  // namespace

namespace {

// Runs a loop that needs several workers' worth of iterations and returns
// the sum of its indices, computed on the workers.
std::uint64_t parallel_sum(std::size_t count) {
    std::vector<std::uint64_t> values = splat::parallel::map(
        count, [](std::size_t i) { return static_cast<std::uint64_t>(i); },
        splat::parallel::Grain{1});
    std::uint64_t sum = 0;
    for (std::uint64_t v : values) sum += v;
    return sum;
}

}  // namespace

TEST(WorkerPool, ForkedChildRunsLoopsOnItsOwnThread) {
    // The pool has started in this process; a forked child has none of its
    // workers and must still finish its loops, with the same results.
    ASSERT_EQ(parallel_sum(1000), 999u * 1000u / 2);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang ends the child instead of the test run
        bool ok = parallel::worker_count() == 1 && parallel_sum(1000) == 999u * 1000u / 2;
        bool failure_kept = false;
        try {
            parallel::for_each(10, [](std::size_t i) {
                if (i == 3) throw std::runtime_error("three");
            });
        } catch (const std::runtime_error& e) {
            failure_kept = std::string(e.what()) == "three";
        }
        _exit(ok && failure_kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the forked child did not finish its loops";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parallel_sum(1000), 999u * 1000u / 2) << "the parent keeps its pool";
}
