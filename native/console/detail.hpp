// The parts of the console output that do not need a terminal: the text forms
// of a bar's elements, template rendering, the redraw sequence, the two rate
// limiters, the rate estimate and the state of one bar with an injectable
// clock and draw target. ProgressBar in console.hpp wraps BarShared with the
// steady clock and standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace splat::console::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// ---- Text forms -----------------------------------------------------------

// A rate as "{per_sec}" shows it: rounded to four decimals, "," between groups
// of three integer digits, trailing fractional zeros (and a bare ".") dropped,
// then "/s": 1,234.5/s, 15/s.
std::string format_rate(double steps_per_second);

// A count of bytes as a binary size: "512 B", "1.50 MiB".
std::string format_binary_size(std::uint64_t bytes);

// A time left in whole units with a one-letter unit: 89s, 2m, 3h, 2d, 2w, 2y.
std::string format_time_left(std::uint64_t seconds, std::uint32_t nanoseconds);

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// The time left of a bar: zero once finished or while the rate is 0, else
// (length - position) / rate seconds.
Duration time_left(std::uint64_t length, std::uint64_t position, double rate, bool finished);

// What a template needs to know about a bar.
struct BarView {
    std::string_view message;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    double rate = 0.0;  // steps per second
    bool finished = false;
};

// The terminal colours a bar element may name.
enum class Colour { None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// The cells of a bar element: `width` cells, the full ones and the one after
// them in `filled`, the rest in `rest`, as colour sequences when `colours`.
std::string render_bar_cells(std::uint64_t position, std::uint64_t length, std::size_t width,
                             Colour filled, Colour rest, bool colours);

// Renders one line from a template; text outside the elements is copied.
std::string render(std::string_view tmpl, const BarView& bar, bool colours);

// The number of terminal columns a line takes, escape sequences excluded.
std::size_t display_width(std::string_view line);

struct Redraw {
    std::string bytes;  // everything to write to the terminal
    std::size_t lines;  // screen lines the new line takes, for the next draw
};

// The bytes that replace the `last_lines` screen lines drawn last time with
// `line`, padded with blanks to the end of its last screen line.
Redraw redraw(std::string_view line, std::size_t last_lines, std::size_t terminal_width);

// ---- Limiters and the rate estimate ---------------------------------------

// A bucket of at most `burst` tokens, full at the start, that gains one token
// per `interval`. allow() takes a token, or says no when there is none.
class TokenBucket {
public:
    TokenBucket(std::uint32_t burst, Nanos interval, TimePoint start)
        : burst_(burst), interval_(interval), capacity_(burst), prev_(start) {}
    bool allow(TimePoint now);

private:
    std::uint32_t burst_;
    Nanos interval_;
    std::uint32_t capacity_;
    TimePoint prev_;
};

// An exponentially weighted average of the observed steps per second, in
// which an observation's weight falls to one tenth over 15 seconds.
class RateEstimator {
public:
    explicit RateEstimator(TimePoint start) : start_(start), prev_time_(start) {}
    void record(std::uint64_t steps, TimePoint now);
    double steps_per_second(TimePoint now) const;

private:
    double smoothed_ = 0.0;
    std::uint64_t prev_steps_ = 0;
    TimePoint start_;
    TimePoint prev_time_;
};

// The weight that an observation of the given age keeps: 0.1^(age / 15 s).
double estimator_weight(double age_seconds);

// ---- Drawing ----------------------------------------------------------------

class DrawTarget {
public:
    virtual ~DrawTarget() = default;
    virtual bool is_terminal() = 0;
    virtual std::size_t width() = 0;
    // Writes and flushes; failures are ignored.
    virtual void write(std::string_view bytes) = 0;
};

// Standard error (fd 2): a terminal when isatty says so, its width from
// TIOCGWINSZ (80 when unknown).
DrawTarget& stderr_target();

// The colour decision from standard output being a terminal and the
// environment (NO_COLOR, TERM, CLICOLOR, CLICOLOR_FORCE).
bool colours_from_environment(bool stdout_is_terminal,
                              const std::function<const char*(const char*)>& getenv);

// The process-wide colour decision, taken on first use.
bool colours_enabled();

inline constexpr std::string_view default_template = "{msg} [{bar:40.cyan/blue}] {pos}/{len}";

// The state of one bar behind its own lock. The position is atomic so that
// increments from many threads are all counted.
class BarShared {
public:
    BarShared(std::uint64_t length, std::function<TimePoint()> clock, DrawTarget& target,
              std::function<bool()> colours);

    void set_style(std::string_view tmpl);
    void set_message(std::string message);
    void set_position(std::uint64_t position);
    void inc(std::uint64_t delta = 1);
    // Sets the position to the length, marks the bar finished and draws it.
    // Without a message the last one stays.
    void finish(const std::string* message);
    std::uint64_t position() const { return position_.load(std::memory_order_relaxed); }
    bool finished() const;

private:
    void refresh(TimePoint now);  // after the position limiter let it through
    void draw(bool force, TimePoint now);

    const std::uint64_t length_;
    std::atomic<std::uint64_t> position_{0};
    std::function<TimePoint()> clock_;
    DrawTarget& target_;
    std::function<bool()> colours_;

    mutable std::mutex mutex_;
    std::string template_{default_template};
    std::string message_;
    TimePoint start_;
    RateEstimator estimator_;
    TokenBucket position_limiter_;
    TokenBucket draw_limiter_;
    const bool drawing_;  // the target was a terminal when the bar was created
    bool finished_ = false;
    std::size_t last_lines_ = 0;
};

}  // namespace splat::console::detail
