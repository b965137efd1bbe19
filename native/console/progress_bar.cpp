// Progress bars on standard error: limiters, the rate estimate, the state of
// one bar and its draws.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/fault.hpp"
#include "common/stream_write.hpp"
#include "console/console.hpp"
#include "console/detail.hpp"

namespace splat::console {
namespace detail {
namespace {

double seconds_between(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

class StderrTarget final : public DrawTarget {
public:
    bool is_terminal() override { return ::isatty(2) == 1; }

    std::size_t width() override {
        struct winsize size {};
        if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
            return size.ws_col;
        return 80;
    }

    // A failing terminal never stops the work: the outcome is dropped.
    void write(std::string_view bytes) override {
        LockPause pause;
        write_stream(2, bytes, pause);
    }
};

}  // namespace

bool TokenBucket::allow(TimePoint now) {
    if (now < prev_) return false;
    const Nanos elapsed = now - prev_;
    if (capacity_ == 0 && elapsed < interval_) return false;
    const auto gained = static_cast<std::uint64_t>(elapsed / interval_);
    const Nanos remainder = elapsed % interval_;
    // The bucket holds at most burst_ tokens; it has at least one here, and
    // this call takes it.
    const std::uint64_t tokens =
        std::min<std::uint64_t>(burst_, static_cast<std::uint64_t>(capacity_) + gained);
    capacity_ = static_cast<std::uint32_t>(tokens - 1);
    prev_ = now - remainder;
    return true;
}

double estimator_weight(double age_seconds) { return std::pow(0.1, age_seconds / 15.0); }

void RateEstimator::record(std::uint64_t steps, TimePoint now) {
    if (steps <= prev_steps_ || now <= prev_time_) {
        if (steps < prev_steps_) {  // moved back: start the estimate afresh
            prev_steps_ = steps;
            smoothed_ = 0.0;
            start_ = now;
            prev_time_ = now;
        }
        return;
    }
    const double dt = seconds_between(prev_time_, now);
    const double observed = static_cast<double>(steps - prev_steps_) / dt;
    const double weight = estimator_weight(dt);
    smoothed_ = smoothed_ * weight + observed * (1.0 - weight);
    prev_steps_ = steps;
    prev_time_ = now;
}

double RateEstimator::steps_per_second(TimePoint now) const {
    if (now < prev_time_) now = prev_time_;
    // The average so far covers the time since the start with a total weight
    // of 1 - w(age); dividing by it removes the bias of starting from 0. Time
    // since the last observation counts as time without steps.
    const double total = 1.0 - estimator_weight(seconds_between(start_, now));
    if (!(total > 0.0)) return 0.0;
    return smoothed_ * estimator_weight(seconds_between(prev_time_, now)) / total;
}

// Plain namespace-scope state, made when the library loads: a function-local
// static would leave its guard taken in a child forked during its first use.
namespace {
StderrTarget stderr_draw_target;
}  // namespace

DrawTarget& stderr_target() { return stderr_draw_target; }

bool colours_from_environment(bool stdout_is_terminal,
                              const std::function<const char*(const char*)>& getenv) {
    const char* no_color = getenv("NO_COLOR");
    const char* term = getenv("TERM");
    const char* clicolor = getenv("CLICOLOR");
    const char* force = getenv("CLICOLOR_FORCE");
    const bool colour_terminal = stdout_is_terminal && no_color == nullptr && term != nullptr &&
                                 std::string_view(term) != "dumb";
    return (colour_terminal && (clicolor == nullptr || std::string_view(clicolor) != "0")) ||
           (force != nullptr && std::string_view(force) != "0");
}

bool colours_enabled() {
    // 0: not decided yet. Two threads that decide at once decide alike; no
    // lock or guard that a forked child could inherit taken.
    static std::atomic<int> decided{0};
    int state = decided.load(std::memory_order_relaxed);
    if (state == 0) {
        const bool enabled = colours_from_environment(
            ::isatty(1) == 1, [](const char* name) -> const char* { return std::getenv(name); });
        state = enabled ? 2 : 1;
        int expected = 0;
        if (!decided.compare_exchange_strong(expected, state, std::memory_order_relaxed))
            state = expected;
    }
    return state == 2;
}

BarShared::BarShared(std::uint64_t length, std::function<TimePoint()> clock, DrawTarget& target,
                     std::function<bool()> colours)
    : length_(length),
      clock_(std::move(clock)),
      target_(target),
      colours_(std::move(colours)),
      start_(clock_()),
      estimator_(start_),
      position_limiter_(10, std::chrono::milliseconds(1), start_),
      draw_limiter_(20, std::chrono::milliseconds(50), start_),
      drawing_(target.is_terminal()) {}

void BarShared::set_style(std::string_view tmpl) {
    std::lock_guard<std::mutex> guard(mutex_);
    template_.assign(tmpl);
}

void BarShared::set_message(std::string message) {
    std::lock_guard<std::mutex> guard(mutex_);
    message_ = std::move(message);
    if (finished_) return;
    refresh(clock_());
}

void BarShared::set_position(std::uint64_t position) {
    position_.store(position, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(mutex_);
    if (finished_) return;
    TimePoint now = clock_();
    if (position_limiter_.allow(now)) refresh(now);
}

void BarShared::inc(std::uint64_t delta) {
    position_.fetch_add(delta, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(mutex_);
    if (finished_) return;
    TimePoint now = clock_();
    if (position_limiter_.allow(now)) refresh(now);
}

void BarShared::finish(const std::string* message) {
    std::lock_guard<std::mutex> guard(mutex_);
    position_.store(length_, std::memory_order_relaxed);
    if (message != nullptr) message_ = *message;
    finished_ = true;
    draw(true, clock_());
}

bool BarShared::finished() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_;
}

void BarShared::refresh(TimePoint now) {
    estimator_.record(position(), now);
    draw(false, now);
}

void BarShared::draw(bool force, TimePoint now) {
    if (!drawing_) return;
    if (!force && !draw_limiter_.allow(now)) return;
    BarView view;
    view.message = message_;
    view.position = position();
    view.length = length_;
    view.finished = finished_;
    if (finished_) {
        view.rate = static_cast<double>(view.position) / seconds_between(start_, now);
    } else {
        view.rate = estimator_.steps_per_second(now);
    }
    std::string line = render(template_, view, colours_());
    Redraw out = redraw(line, last_lines_, target_.width());
    last_lines_ = out.lines;
    target_.write(out.bytes);
}

}  // namespace detail

// Each operation runs inside a LockPause, so that a draw that lets go of the
// interpreter lock takes it back only after the bar's own lock is released.
namespace {

detail::BarShared& shared_of(const std::unique_ptr<detail::BarShared>& shared) {
    SPLAT_ASSERT(shared != nullptr, "use of a moved-from progress bar");
    return *shared;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t length)
    : shared_(std::make_unique<detail::BarShared>(
          length, [] { return detail::Clock::now(); }, detail::stderr_target(),
          [] { return detail::colours_enabled(); })) {}

ProgressBar::~ProgressBar() {
    if (shared_ == nullptr) return;
    try {
        LockPause pause;
        if (!shared_->finished()) shared_->finish(nullptr);
    } catch (...) {
        // Showing the bar once more must not turn a failure into another one.
    }
}

ProgressBar::ProgressBar(ProgressBar&&) noexcept = default;

ProgressBar& ProgressBar::operator=(ProgressBar&& other) noexcept {
    if (this != &other) {
        ProgressBar old(std::move(*this));  // the bar replaced here ends as a destroyed one
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void ProgressBar::set_style(std::string_view tmpl) { shared_of(shared_).set_style(tmpl); }
void ProgressBar::set_message(std::string message) {
    LockPause pause;
    shared_of(shared_).set_message(std::move(message));
}
void ProgressBar::set_position(std::uint64_t position) {
    LockPause pause;
    shared_of(shared_).set_position(position);
}
void ProgressBar::inc(std::uint64_t delta) {
    LockPause pause;
    shared_of(shared_).inc(delta);
}
void ProgressBar::finish_with_message(std::string message) {
    LockPause pause;
    shared_of(shared_).finish(&message);
}
std::uint64_t ProgressBar::position() const { return shared_of(shared_).position(); }

}  // namespace splat::console
