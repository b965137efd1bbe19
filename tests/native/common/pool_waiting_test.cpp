// How the worker pool (common/parallel.hpp) waits between loops: the wait settings it reads, and
// loops that come in quick succession, after the workers have gone to sleep, and after the team has
// changed size, under every wait setting.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/parallel.hpp"
#include "rerun_in_child.hpp"

namespace {

namespace parallel = splat::parallel;

// Sets (or with nullptr unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PoolWaiting, SpinsFollowTheWaitSettingsAsLibgompReadsThem) {
    constexpr std::uint64_t forever = ~std::uint64_t{0};
    struct Case {
        const char* spincount;  // nullptr: unset
        const char* policy;
        std::uint64_t spins;
    };
    const std::uint64_t fallback = [] {
        ScopedEnv a("GOMP_SPINCOUNT", nullptr), b("OMP_WAIT_POLICY", nullptr);
        return parallel::detail::idle_spins();
    }();
    EXPECT_GT(fallback, 0u);
    EXPECT_LT(fallback, 1000000u);  // far below libgomp's own 300000 spins of work
    const Case cases[] = {
        {nullptr, "passive", 0},
        {nullptr, " PASSIVE ", 0},
        {nullptr, "Active", forever},
        {nullptr, "sometimes", fallback},  // not a policy: the default stands
        {"0", "active", 0},                // the spin count wins over the policy
        {"250", nullptr, 250},
        {"10k", nullptr, 10000},
        {"3M", "passive", 3000000},
        {"2G", nullptr, 2000000000},
        {"1T", nullptr, 1000000000000},
        {" 42 ", nullptr, 42},
        {"infinite", nullptr, forever},
        {"INFINITY", nullptr, forever},
        {"99999999999999999999999", "passive", 0},  // past 2^64 - 1: not a count
        {"1 G", "passive", 1000000000},
        {"+1G", nullptr, 1000000000},
        {"12q", "passive", 0},  // not a count: the policy decides
        {"", nullptr, fallback},
        {"k", nullptr, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.spincount ? c.spincount : "(unset)") << " / "
                                        << (c.policy ? c.policy : "(unset)"));
        ScopedEnv a("GOMP_SPINCOUNT", c.spincount), b("OMP_WAIT_POLICY", c.policy);
        EXPECT_EQ(parallel::detail::idle_spins(), c.spins);
    }
}

// Puts the "C" locale back at the end of the scope.
class RestoreCLocale {
public:
    RestoreCLocale() = default;
    RestoreCLocale(const RestoreCLocale&) = delete;
    RestoreCLocale& operator=(const RestoreCLocale&) = delete;
    ~RestoreCLocale() { std::setlocale(LC_ALL, "C"); }
};

// The interpreters set LC_CTYPE from the environment before the module is
// loaded, and in a Turkish locale the C library lowers 'I' to a dotless i
// (0xFD in latin5) or leaves it as it is (UTF-8), and lowers a dotted capital
// I (0xDD in latin5) to 'i'. The settings still read as in the "C" locale. A
// locale this machine cannot make is left out, and said so.
TEST(PoolWaiting, WaitSettingsReadAlikeInEveryLocale) {
    constexpr std::uint64_t forever = ~std::uint64_t{0};
    const std::uint64_t fallback = [] {
        ScopedEnv a("GOMP_SPINCOUNT", nullptr), b("OMP_WAIT_POLICY", nullptr);
        return parallel::detail::idle_spins();
    }();
    const char* const locales[] = {"C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9"};
    const struct {
        const char* spincount;  // nullptr: unset
        const char* policy;
        std::uint64_t spins;
    } cases[] = {
        {nullptr, "ACTIVE", forever},
        {nullptr, " Active ", forever},
        {nullptr, "\tACTIVE\n", forever},
        {nullptr, "PASSIVE", 0},
        {nullptr, "passIve", 0},
        {nullptr, "ACT\xDDVE", fallback},  // a dotted capital I is no 'i'
        {nullptr, "act\xFDve", fallback},  // nor is a dotless small one
        {"INFINITE", "PASSIVE", forever},
        {" INFINITY ", nullptr, forever},
        {"10K", "ACTIVE", 10000},
        {"12Q", "PASSIVE", 0},
    };
    RestoreCLocale restore;
    for (const char* name : locales) {
        if (!std::setlocale(LC_ALL, name)) {
            std::cout << "locale " << name << " cannot be made here: its cases are left out\n";
            RecordProperty(std::string("locale_missing_") + name, "cases left out");
            continue;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << name << ": " << (c.spincount ? c.spincount : "(unset)") << " / "
                         << (c.policy ? c.policy : "(unset)"));
            ScopedEnv a("GOMP_SPINCOUNT", c.spincount), b("OMP_WAIT_POLICY", c.policy);
            EXPECT_EQ(parallel::detail::idle_spins(), c.spins);
        }
    }
}

// GOMP_SPINCOUNT forms, each as libgomp takes it (its count as
// OMP_DISPLAY_ENV=verbose shows it) or refuses it ("Invalid value for
// environment variable GOMP_SPINCOUNT", then counted as unset).
TEST(PoolWaiting, SpinCountFormsAsLibgompReadsThem) {
    constexpr std::uint64_t largest = ~std::uint64_t{0};
    const std::optional<std::uint64_t> refused;
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"0", 0},
        {"250", 250},
        {"010", 10},
        {" 42 ", 42},
        {"\t42\n", 42},
        {"\v\f\r7", 7},
        {"+1G", 1000000000},
        {"1 G", 1000000000},
        {"5 k ", 5000},
        {"5\tg", 5000000000},
        {"10k", 10000},
        {"10K", 10000},
        {"3m", 3000000},
        {"3M", 3000000},
        {"2g", 2000000000},
        {"1T", 1000000000000},
        {"1t", 1000000000000},
        {"-0", 0},
        {"-1", largest},  // negated modulo 2^64
        {"-2", largest - 1},
        {"-18446744073709551615", 1},
        {"-1k", largest},  // a product past 2^64 - 1 is the largest
        {"18446744073709551615", largest},
        {"18446744073709551615k", largest},
        {"20000000T", largest},
        {"18446744073t", largest},
        {"18446744t", 18446744000000000000u},
        {"infinite", largest},
        {"INFINITY", largest},
        {"Infinite  ", largest},
        {"  infinity", largest},
        {"iNfInItY\n", largest},
        // refused
        {"", refused},
        {" ", refused},
        {"k", refused},
        {"- 5", refused},
        {"+ 5", refused},
        {"+-5", refused},
        {"--5", refused},
        {"++5", refused},
        {"5k k", refused},
        {"5kk", refused},
        {"5 x", refused},
        {"1P", refused},
        {"12q", refused},
        {"0x10", refused},
        {"1e3", refused},
        {"1.5k", refused},
        {"18446744073709551616", refused},  // past 2^64 - 1: not clamped
        {"99999999999999999999999", refused},
        {"-18446744073709551616", refused},
        {"infinite x", refused},
        {"infinitely", refused},
        {"infinite5", refused},
        {"infinit", refused},
        {"inf", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(parallel::detail::parse_spincount(c.text), c.count);
    }
}

// Many loops of every size, some right after one another and some after the
// workers have gone to sleep, a failing one, and a change of team size;
// every index runs exactly once.
bool run_loops() {
    std::mt19937 rng(5);
    for (int round = 0; round < 1500; ++round) {
        if (round % 150 == 149) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (round == 700) omp_set_num_threads(2);
        if (round == 900)
            omp_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
        const std::size_t count = rng() % 300;
        std::vector<std::atomic<int>> visits(count);
        std::atomic<int> running{0}, peak{0};
        parallel::for_each(
            count,
            [&](std::size_t i) {
                const int now = running.fetch_add(1) + 1;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                visits[i].fetch_add(1);
                running.fetch_sub(1);
            },
            parallel::Grain{1 + rng() % 9});
        for (std::size_t i = 0; i < count; ++i)
            if (visits[i].load() != 1) return false;
        if (round > 700 && round < 900 && peak.load() > 2) return false;
    }
    try {
        parallel::for_each(100, [](std::size_t i) {
            if (i == 60) throw std::runtime_error("sixty");
        });
        return false;
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "sixty") return false;
    }
    const std::vector<std::size_t> squares = parallel::map(
        5000, [](std::size_t i) { return i * i; }, parallel::Grain{3});
    for (std::size_t i = 0; i < squares.size(); ++i)
        if (squares[i] != i * i) return false;
    return true;
}

// Run alone it starts itself once per wait setting in a child process, each
// bounded in time: a loop that never ends fails the test instead of hanging.
TEST(PoolWaiting, LoopsRunWholeUnderEveryWaitSetting) {
    if (std::getenv("SPLAT_POOL_LOOPS")) {
        alarm(60);
        EXPECT_TRUE(run_loops());
        return;
    }
    const char* settings[] = {"SPLAT_POOL_LOOPS=default", "OMP_WAIT_POLICY=passive",
                              "GOMP_SPINCOUNT=0", "GOMP_SPINCOUNT=40", "OMP_WAIT_POLICY=active"};
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        const int status = splat::test::rerun_in_child(
            "PoolWaiting.LoopsRunWholeUnderEveryWaitSetting", {"SPLAT_POOL_LOOPS=1", setting},
            [](const std::string& entry) {
                return entry.rfind("OMP_", 0) == 0 || entry.rfind("GOMP_", 0) == 0;
            });
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status)) << "the loops did not end";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
