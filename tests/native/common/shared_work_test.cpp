// SharedLoop and SharedWrite, driven by an owner thread and helper threads
// that keep calling take_one(), as idle workers of the pool do.
#include "common/shared_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads that call take(), until stopped, as idle workers do.
class Helpers {
public:
    template <typename Take>
    Helpers(int count, Take take) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, take] {
                while (!stop_.load(std::memory_order_acquire))
                    if (take()) helped_.fetch_add(1);
            });
    }
    ~Helpers() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : threads_) t.join();
    }
    std::size_t helped() const { return helped_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> helped_{0};
    std::vector<std::thread> threads_;
};

TEST(SharedLoop, EveryChunkRunsOnceWhoeverTakesIt) {
    splat::SharedLoop loop;
    EXPECT_FALSE(loop.take_one());  // nothing published yet
    Helpers helpers(3, [&] { return loop.take_one(); });
    for (std::size_t round = 0; round < 200; ++round) {
        const std::size_t chunks = 1 + round % 50;
        std::vector<std::atomic<int>> runs(chunks);
        auto body = [&](std::size_t c) {
            // Some work, so that helpers get a share.
            volatile std::size_t sink = 0;
            for (std::size_t k = 0; k < 2000; ++k) sink = sink + k * c;
            runs[c].fetch_add(1);
        };
        loop.run(chunks, body);
        // Everything the chunks did is visible once run() returns.
        for (std::size_t c = 0; c < chunks; ++c) ASSERT_EQ(runs[c].load(), 1) << round << " " << c;
    }
    EXPECT_FALSE(loop.take_one());  // a finished loop offers nothing
}

TEST(SharedLoop, LowestFailingChunkIsRethrownAfterAllEnded) {
    splat::SharedLoop loop;
    Helpers helpers(2, [&] { return loop.take_one(); });
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> ran{0};
        auto body = [&](std::size_t c) {
            ran.fetch_add(1);
            if (c == 7 || c == 3 || c == 12) throw std::runtime_error("chunk " + std::to_string(c));
        };
        try {
            loop.run(16, body);
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "chunk 3");
        }
        EXPECT_EQ(ran.load(), 16);
    }
}

TEST(SharedWrite, ChunksReachTheOutputInOrderWhoeverEncodesThem) {
    splat::SharedWrite write;
    EXPECT_FALSE(write.take_one());
    Helpers helpers(3, [&] { return write.take_one(); });
    for (std::size_t round = 0; round < 100; ++round) {
        const std::size_t chunks = 1 + round % 40;
        std::vector<std::byte> out;
        splat::MemorySink sink{out};
        const std::thread::id owner = std::this_thread::get_id();
        auto encode = [&](std::size_t c, splat::MemorySink& chunk) {
            // The owner is slow, so that helpers get ahead of it.
            if (std::this_thread::get_id() == owner) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            // Chunk c: c % 5 bytes (some encode nothing), each of value c.
            for (std::size_t k = 0; k < c % 5; ++k)
                chunk.write(std::span<const std::byte>(
                    std::vector<std::byte>(1, static_cast<std::byte>(c)).data(), 1));
        };
        write.run(sink, chunks, encode);
        std::vector<std::byte> expected;
        for (std::size_t c = 0; c < chunks; ++c)
            expected.insert(expected.end(), c % 5, static_cast<std::byte>(c));
        ASSERT_EQ(out, expected) << round;
    }
    EXPECT_GT(helpers.helped(), 0u);
}

TEST(SharedWrite, StopsAtTheFirstFailingChunkInFileOrder) {
    splat::SharedWrite write;
    Helpers helpers(2, [&] { return write.take_one(); });
    for (int round = 0; round < 50; ++round) {
        std::vector<std::byte> out;
        splat::MemorySink sink{out};
        auto encode = [&](std::size_t c, splat::MemorySink& chunk) {
            if (c == 5 || c == 9) throw std::runtime_error("chunk " + std::to_string(c));
            const std::byte b = static_cast<std::byte>(c);
            chunk.write(std::span<const std::byte>(&b, 1));
        };
        try {
            write.run(sink, 20, encode);
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "chunk 5");
        }
        // The chunks before the failing one, in order, and nothing after.
        ASSERT_EQ(out.size(), 5u);
        for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(out[c], static_cast<std::byte>(c));
    }
}

}  // namespace
