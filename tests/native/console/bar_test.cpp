// A bar's state, limiters and draws, on a fake clock and a recording target.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bar_cells.hpp"
#include "common/fault.hpp"
#include "console/console.hpp"
#include "console/detail.hpp"

namespace {

using namespace splat::console;
using namespace splat::console::detail;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct RecordingTarget : DrawTarget {
    bool terminal = true;
    std::size_t columns = 200;
    std::vector<std::string> writes;
    bool is_terminal() override { return terminal; }
    std::size_t width() override { return columns; }
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
};

struct FakeClock {
    TimePoint now = TimePoint{} + seconds(1000);
    void advance(Nanos d) { now += d; }
};

struct Fixture {
    FakeClock clock;
    RecordingTarget target;
    bool colours = false;
    std::unique_ptr<BarShared> make(std::uint64_t length) {
        return std::make_unique<BarShared>(
            length, [this] { return clock.now; }, target, [this] { return colours; });
    }
};

// The line a write leaves on the screen: what follows the clearing of the
// previous line, without the padding.
std::string shown(const std::string& write) {
    std::string line = write;
    auto at = line.rfind("\x1b[2K");
    if (at != std::string::npos) line = line.substr(at + 4);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

using splat_console_test::cells;

TEST(TokenBucket, BurstThenRefill) {
    TimePoint t0 = TimePoint{} + seconds(5);
    TokenBucket bucket(10, milliseconds(1), t0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.allow(t0)) << i;
    EXPECT_FALSE(bucket.allow(t0));
    EXPECT_FALSE(bucket.allow(t0 + std::chrono::microseconds(999)));
    EXPECT_TRUE(bucket.allow(t0 + milliseconds(1)));
    EXPECT_FALSE(bucket.allow(t0 + milliseconds(1)));
    // A long pause refills to the burst, never beyond.
    TimePoint later = t0 + seconds(10);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.allow(later)) << i;
    EXPECT_FALSE(bucket.allow(later));
    // An instant before the last grant is refused.
    EXPECT_FALSE(bucket.allow(t0));
}

TEST(TokenBucket, KeepsPartialIntervals) {
    TimePoint t0{};
    TokenBucket bucket(1, milliseconds(50), t0);
    EXPECT_TRUE(bucket.allow(t0));
    EXPECT_FALSE(bucket.allow(t0 + milliseconds(30)));
    EXPECT_TRUE(bucket.allow(t0 + milliseconds(70)));   // 70 ms: one token, 20 ms kept
    EXPECT_TRUE(bucket.allow(t0 + milliseconds(100)));  // 20 + 30 ms make the next one
    EXPECT_FALSE(bucket.allow(t0 + milliseconds(149)));
}

TEST(RateEstimator, WeightAndSteadyRate) {
    EXPECT_DOUBLE_EQ(estimator_weight(0.0), 1.0);
    EXPECT_NEAR(estimator_weight(15.0), 0.1, 1e-12);
    EXPECT_NEAR(estimator_weight(30.0), 0.01, 1e-12);

    TimePoint t0{};
    RateEstimator est(t0);
    EXPECT_EQ(est.steps_per_second(t0), 0.0);
    EXPECT_EQ(est.steps_per_second(t0 + seconds(1)), 0.0);  // nothing observed yet
    for (int i = 1; i <= 20; ++i) est.record(100u * i, t0 + seconds(i));
    EXPECT_NEAR(est.steps_per_second(t0 + seconds(20)), 100.0, 1e-9);
}

TEST(RateEstimator, FollowsAChangeAndForgetsSlowly) {
    TimePoint t0{};
    RateEstimator est(t0);
    std::uint64_t steps = 0;
    int t = 0;
    for (; t < 60; ++t) est.record(steps += 10, t0 + seconds(t + 1));
    EXPECT_NEAR(est.steps_per_second(t0 + seconds(t)), 10.0, 1e-9);
    // After 15 s at 100/s the old rate keeps a tenth of the weight.
    for (int k = 0; k < 15; ++k, ++t) est.record(steps += 100, t0 + seconds(t + 1));
    EXPECT_NEAR(est.steps_per_second(t0 + seconds(t)), 0.1 * 10 + 0.9 * 100, 0.01);
}

TEST(RateEstimator, IgnoresStillnessAndRestartsAfterMovingBack) {
    TimePoint t0{};
    RateEstimator est(t0);
    est.record(0, t0 + seconds(1));  // no steps: nothing observed
    est.record(50, t0 + seconds(1));
    est.record(50, t0 + seconds(1));  // no time: ignored
    EXPECT_NEAR(est.steps_per_second(t0 + seconds(1)), 50.0, 1e-9);
    est.record(10, t0 + seconds(2));  // backwards: starts afresh
    EXPECT_EQ(est.steps_per_second(t0 + seconds(2)), 0.0);
    est.record(30, t0 + seconds(3));
    EXPECT_NEAR(est.steps_per_second(t0 + seconds(3)), 20.0, 1e-9);
}

TEST(Bar, NothingDrawnWithoutTerminal) {
    Fixture f;
    f.target.terminal = false;
    auto bar = f.make(100);
    bar->set_style("{msg} {pos}/{len}");
    bar->set_message("Working");
    bar->set_position(10);
    bar->inc();
    EXPECT_EQ(bar->position(), 11u);
    std::string done = "Done";
    bar->finish(&done);
    EXPECT_EQ(bar->position(), 100u);
    EXPECT_TRUE(f.target.writes.empty());
}

TEST(Bar, PositionLimiter) {
    Fixture f;
    auto bar = f.make(1000);
    bar->set_style("{pos}");
    // Fifteen updates in one instant: ten refreshes, the rest only stored.
    for (int i = 1; i <= 15; ++i) bar->set_position(i);
    EXPECT_EQ(f.target.writes.size(), 10u);
    EXPECT_EQ(shown(f.target.writes.back()), "10");
    EXPECT_EQ(bar->position(), 15u);
    f.clock.advance(milliseconds(1));
    bar->inc();
    ASSERT_EQ(f.target.writes.size(), 11u);
    EXPECT_EQ(shown(f.target.writes.back()), "16");
}

TEST(Bar, DrawLimiter) {
    Fixture f;
    auto bar = f.make(1000);
    bar->set_style("{pos}");
    // One update per millisecond passes the position limiter every time;
    // the draws stop after a burst of 20.
    for (int i = 1; i <= 30; ++i) {
        f.clock.advance(milliseconds(1));
        bar->set_position(i);
    }
    EXPECT_EQ(f.target.writes.size(), 20u);
    // The message is subject to the draw limiter too (30 ms since the start
    // gave no new draw yet)...
    bar->set_message("m");
    EXPECT_EQ(f.target.writes.size(), 20u);
    // ...which gives one draw per 50 ms.
    f.clock.advance(milliseconds(20));
    bar->set_message("m");
    EXPECT_EQ(f.target.writes.size(), 21u);
    bar->set_message("m");
    EXPECT_EQ(f.target.writes.size(), 21u);
    // Finishing always draws.
    std::string done = "done";
    bar->finish(&done);
    ASSERT_EQ(f.target.writes.size(), 22u);
    EXPECT_EQ(shown(f.target.writes.back()), "1000");
}

TEST(Bar, FinishAndLeave) {
    Fixture f;
    auto bar = f.make(40);
    bar->set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len}");
    bar->set_message("Writing patches");
    bar->set_position(10);
    ASSERT_EQ(f.target.writes.size(), 2u);
    // The first draw writes the line; later draws clear the previous one first.
    EXPECT_EQ(f.target.writes[0].rfind("\r", 0), std::string::npos);
    EXPECT_EQ(f.target.writes[1].rfind("\r\x1b[2K", 0), 0u);
    EXPECT_EQ(shown(f.target.writes[1]), "Writing patches [" + cells(10, 30) + "] 10/40");
    // Without a new message the bar is shown full with the last one.
    bar->finish(nullptr);
    EXPECT_TRUE(bar->finished());
    EXPECT_EQ(shown(f.target.writes.back()), "Writing patches [" + cells(40, 0) + "] 40/40");
    // Once finished the bar is not drawn again.
    std::size_t count = f.target.writes.size();
    f.clock.advance(seconds(1));
    bar->set_position(3);
    bar->inc();
    bar->set_message("later");
    EXPECT_EQ(f.target.writes.size(), count);
}

TEST(Bar, FinishedRateAndWidth) {
    Fixture f;
    f.target.columns = 30;
    auto bar = f.make(500);
    bar->set_style("{msg} {pos}/{len} ({per_sec})");
    bar->set_message("Extracting points");
    f.clock.advance(seconds(5));
    std::string done = "Extraction complete";
    bar->finish(&done);
    const std::string& last = f.target.writes.back();
    EXPECT_EQ(shown(last), "Extraction complete 500/500 (100/s)");
    // 35 columns on a terminal of 30: two screen lines, padded to 60 columns,
    // and the next draw would move up over both.
    std::string line = "Extraction complete 500/500 (100/s)";
    EXPECT_EQ(last, "\r\x1b[2K" + line + std::string(25, ' '));
}

TEST(Bar, RateWhileInProgress) {
    Fixture f;
    auto bar = f.make(1000);
    bar->set_style("{per_sec} {eta}");
    for (int i = 1; i <= 4; ++i) {
        f.clock.advance(seconds(1));
        bar->set_position(10u * i);
    }
    // 10 steps per second with 960 to go: 96 s.
    EXPECT_EQ(shown(f.target.writes.back()), "10/s 2m");
}

TEST(Bar, ColoursFollowTheDecision) {
    Fixture f;
    f.colours = true;
    auto bar = f.make(2);
    bar->set_style("[{bar:4.cyan/blue}]");
    bar->set_position(1);
    EXPECT_EQ(shown(f.target.writes.back()),
              "[\x1b[36m\u2588\u2588\u2591\x1b[0m\x1b[34m\u2591\x1b[0m]");
}

TEST(Bar, IncrementsFromManyThreadsAreAllCounted) {
    for (bool terminal : {false, true}) {
        RecordingTarget target;
        target.terminal = terminal;
        BarShared bar(
            1, [] { return Clock::now(); }, target, [] { return false; });
        bar.set_style("{pos}");
        constexpr int threads = 8;
        constexpr int per_thread = 50000;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) bar.inc();
            });
        for (auto& th : pool) th.join();
        EXPECT_EQ(bar.position(), std::uint64_t{threads} * per_thread) << terminal;
    }
}

TEST(ProgressBar, PublicBarCountsFromManyThreads) {
    ProgressBar bar(400000);
    bar.set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len}");
    bar.set_message("Writing cells");
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) bar.inc();
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(bar.position(), 400000u);
    bar.finish_with_message("done");
    EXPECT_EQ(bar.position(), 400000u);
}

TEST(ProgressBar, MovedFromBarIsAFault) {
    ProgressBar a(10);
    a.set_position(3);
    ProgressBar b(std::move(a));
    EXPECT_EQ(b.position(), 3u);
    EXPECT_THROW(a.set_position(1), splat::Fault);  // NOLINT(bugprone-use-after-move)
    ProgressBar c(5);
    c = std::move(b);
    EXPECT_EQ(c.position(), 3u);
}

}  // namespace
