// The text forms: elapsed times, rates, binary sizes, times left, bar cells,
// whole templates, colours, display widths and the redraw sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "console/console.hpp"
#include "console/detail.hpp"

namespace {

using namespace splat::console;
using namespace splat::console::detail;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The full and empty bar glyphs, U+2588 and U+2591.
const std::string full_cell = "\u2588";
const std::string empty_cell = "\u2591";
// Standard SGR sequences: 36 is cyan, 34 is blue, 0 resets.
const std::string cyan = "\x1b[36m";
const std::string blue = "\x1b[34m";
const std::string reset = "\x1b[0m";

// Whole seconds and nanoseconds are shown in the largest unit that is at least 1, with exact
// digits and no trailing zeros. For example, 1 s and 1000 ns give 1.000001s, and 1001 ns gives
// 1.001µs.
TEST(ElapsedText, Examples) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
        const char* text;
    };
    const Case cases[] = {
        {2, 0, "2s"},
        {0, 1'500'000, "1.5ms"},
        {12, 345'678'912, "12.345678912s"},
        {1, 1'000, "1.000001s"},
        {0, 250'000, "250\u00b5s"},
        {0, 999, "999ns"},
        {0, 0, "0ns"},
        {1, 0, "1s"},
        {0, 1'000, "1\u00b5s"},
        {1, 500'000'000, "1.5s"},
        {1, 1, "1.000000001s"},
        {0, 999'999'999, "999.999999ms"},
        {0, 1'001, "1.001\u00b5s"},
        {0, 1'000'000, "1ms"},
        {0, 10'000'000, "10ms"},
        {0, 1, "1ns"},
        {3600, 10, "3600.00000001s"},
        {std::numeric_limits<std::uint64_t>::max(), 0, "18446744073709551615s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_elapsed(c.seconds, c.nanoseconds), c.text)
            << c.seconds << "s " << c.nanoseconds << "ns";
    }
}

TEST(ElapsedText, MicroSignIsThreeBytes) {
    // The micro sign U+00B5 is encoded as the two bytes C2 B5.
    EXPECT_EQ(format_elapsed(0, 250'000), std::string("250\xc2\xb5s"));
}

TEST(ElapsedText, Durations) {
    using namespace std::chrono;
    EXPECT_EQ(format_elapsed(duration_cast<steady_clock::duration>(milliseconds(1500))), "1.5s");
    EXPECT_EQ(format_elapsed(duration_cast<steady_clock::duration>(nanoseconds(999))), "999ns");
    // A negative duration clamps to 0ns.
    EXPECT_EQ(format_elapsed(duration_cast<steady_clock::duration>(seconds(-3))), "0ns");
    // Nanoseconds of a second or more carry into the seconds.
    EXPECT_EQ(format_elapsed(0, 1'500'000'000u), "1.5s");
    // The time since a start instant is at least what has passed.
    auto start = steady_clock::now() - seconds(2);
    std::string since = elapsed_since(start);
    ASSERT_GE(since.size(), 2u);
    EXPECT_EQ(since.back(), 's');
    // The real clock may add a fraction, so only the leading digit and the unit are checked.
    EXPECT_EQ(since.substr(0, 1), "2");
    // A start in the future counts as no time at all.
    EXPECT_EQ(elapsed_since(steady_clock::now() + seconds(60)), "0ns");
}

// Rates are rounded to at most four decimals, trailing zeros are dropped, and the integer part is
// grouped by commas.
TEST(RateText, RoundingAndGroups) {
    struct Case {
        double rate;
        const char* text;
    };
    const Case cases[] = {
        {1234.5, "1,234.5/s"},
        {15.0, "15/s"},
        {0.0, "0/s"},
        {100.0, "100/s"},
        {999.0, "999/s"},
        {1000.0, "1,000/s"},
        {123456.0, "123,456/s"},
        {1234567.89, "1,234,567.89/s"},
        {1e9, "1,000,000,000/s"},
        {123.45678, "123.4568/s"},  // four decimals, rounded
        {0.12344, "0.1234/s"},
        {999.99996, "1,000/s"},  // rounding carries into the integer part
        {999999.99999, "1,000,000/s"},
        {0.00004, "0/s"},  // rounds to zero: no bare "."
        {0.1, "0.1/s"},
        {2.50001, "2.5/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_rate(c.rate), c.text) << c.rate;
}

// Below 1024, the plain byte count is shown. Larger sizes are divided by 1024 per unit, up to EiB,
// and shown with two decimals.
TEST(BinarySizeText, Examples) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1572864, "1.50 MiB"},
        {1048575, "1024.00 KiB"},  // below 1024 KiB, two decimals round up
        {1048576, "1.00 MiB"},
        {1073741824, "1.00 GiB"},
        {1099511627776ull, "1.00 TiB"},
        {1125899906842624ull, "1.00 PiB"},
        {1152921504606846976ull, "1.00 EiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_binary_size(c.bytes), c.text) << c.bytes;
}

// Half a second is added, and then the largest unit is taken whose count reaches 1.5. The count is
// rounded to the nearest whole: 150 s is 2.5 minutes, shown as 3m.
TEST(TimeLeftText, UnitsAndBoundaries) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "0s"},
        {0, 400'000'000, "0s"},
        {0, 500'000'000, "1s"},
        {4, 0, "4s"},
        {89, 0, "89s"},
        {89, 499'999'999, "89s"},
        {89, 500'000'000, "2m"},  // 89.5 s + half a second reaches 1.5 minutes
        {90, 0, "2m"},
        {149, 0, "2m"},
        {150, 0, "3m"},
        {3600, 0, "60m"},
        {5369, 0, "89m"},
        {5370, 0, "2h"},  // at least 2 of every unit but the second
        {127799, 0, "35h"},
        {127800, 0, "2d"},  // 35.5 h + half an hour reaches 1.5 days
        {863999, 0, "10d"},
        {864000, 0, "2w"},  // 10 days + half a day reaches 1.5 weeks
        {47001599, 0, "78w"},
        {47001600, 0, "2y"},  // 544 days + half a week reaches 1.5 years
        {365ull * 86400 * 10, 0, "10y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_time_left(c.seconds, c.nanoseconds), c.text)
            << c.seconds << "s " << c.nanoseconds << "ns";
    // The largest time left still gives a number of years.
    EXPECT_EQ(format_time_left(std::numeric_limits<std::uint64_t>::max(), 999'999'999).back(), 'y');
}

// Returns (len - pos) / rate as seconds and nanoseconds. It gives zero when finished, when pos is
// at or past len, or when the rate is zero, infinite or NaN.
TEST(TimeLeft, FromRate) {
    auto left = [](std::uint64_t len, std::uint64_t pos, double rate, bool finished) {
        Duration d = time_left(len, pos, rate, finished);
        return std::make_pair(d.seconds, d.nanoseconds);
    };
    EXPECT_EQ(left(1000, 100, 10.0, false), std::make_pair(std::uint64_t{90}, 0u));
    // 3 steps left at 2 per second: 1.5 s.
    EXPECT_EQ(left(3, 0, 2.0, false), std::make_pair(std::uint64_t{1}, 500'000'000u));
    EXPECT_EQ(left(1000, 100, 10.0, true), std::make_pair(std::uint64_t{0}, 0u));  // finished
    EXPECT_EQ(left(1000, 100, 0.0, false), std::make_pair(std::uint64_t{0}, 0u));  // no rate yet
    EXPECT_EQ(left(100, 200, 10.0, false), std::make_pair(std::uint64_t{0}, 0u));  // past the end
    EXPECT_EQ(left(100, 0, std::numeric_limits<double>::infinity(), false),
              std::make_pair(std::uint64_t{0}, 0u));
    EXPECT_EQ(left(100, 0, std::numeric_limits<double>::quiet_NaN(), false),
              std::make_pair(std::uint64_t{0}, 0u));
    // A tiny rate saturates at the largest count of seconds.
    EXPECT_EQ(left(std::numeric_limits<std::uint64_t>::max(), 0, 1e-300, false).first,
              std::numeric_limits<std::uint64_t>::max());
}

// Full cells are floor(position × 40 / length). A head cell follows when position is above 0 and
// below length. Length 0, or a position at or past length, fills all 40.
TEST(BarCells, FillRule) {
    struct Case {
        std::uint64_t position;
        std::uint64_t length;
        int full;
        bool head;
    };
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {0, 0, 40, false},  // length 0: all full
        {5, 0, 40, false},
        {0, 100, 0, false},  // nothing done: no head cell
        {1, 100, 0, true},   // 0.4 cells: the head cell only
        {50, 100, 20, true},
        {99, 100, 39, true},
        {100, 100, 40, false},
        {250, 100, 40, false},  // at most full
        {1, 40, 1, true},
        {39, 40, 39, true},
        {big / 2 + 1, big, 20, true},  // exact for large counts
        {big - 1, big, 39, true},
    };
    for (const Case& c : cases) {
        // The head is drawn with the empty glyph and counts toward the 40 cells.
        std::string expected = repeat(full_cell, c.full) + (c.head ? empty_cell : "") +
                               repeat(empty_cell, 40 - c.full - (c.head ? 1 : 0));
        EXPECT_EQ(render_bar_cells(c.position, c.length, 40, Colour::Cyan, Colour::Blue, false),
                  expected)
            << c.position << "/" << c.length;
    }
}

// An empty run is left out with its colour codes: at 0 of 100 there is only the blue run, and at 0
// of 0 only the cyan one.
TEST(BarCells, Colours) {
    // The full cells and the head cell in cyan, the rest in blue.
    EXPECT_EQ(render_bar_cells(50, 100, 40, Colour::Cyan, Colour::Blue, true),
              cyan + repeat(full_cell, 20) + empty_cell + reset + blue + repeat(empty_cell, 19) +
                  reset);
    EXPECT_EQ(render_bar_cells(0, 100, 40, Colour::Cyan, Colour::Blue, true),
              blue + repeat(empty_cell, 40) + reset);
    EXPECT_EQ(render_bar_cells(0, 0, 40, Colour::Cyan, Colour::Blue, true),
              cyan + repeat(full_cell, 40) + reset);
    EXPECT_EQ(render_bar_cells(1, 100, 40, Colour::Cyan, Colour::Blue, true),
              cyan + empty_cell + reset + blue + repeat(empty_cell, 39) + reset);
}

TEST(Render, ToolTemplates) {
    BarView bar;
    bar.message = "Extracting points";
    bar.position = 50000;
    bar.length = 100000;
    bar.rate = 1234.5;
    EXPECT_EQ(render("{msg} [{bar:40.cyan/blue}] {pos}/{len} ({per_sec})", bar, false),
              "Extracting points [" + repeat(full_cell, 20) + empty_cell + repeat(empty_cell, 19) +
                  "] 50000/100000 (1,234.5/s)");
    EXPECT_EQ(render("{msg} [{bar:40.cyan/blue}] {pos}/{len}", bar, true),
              "Extracting points [" + cyan + repeat(full_cell, 20) + empty_cell + reset + blue +
                  repeat(empty_cell, 19) + reset + "] 50000/100000");

    BarView bytes;
    bytes.message = "Reading scene.ply";
    bytes.position = 512;
    bytes.length = 1572864;
    // The rate is 1 MiB a minute, about 17476.27 steps per second. 1572352 steps left take about
    // 89.97 s, which is shown as 2m.
    bytes.rate = 1048576.0 / 60.0;  // 1.5 MiB minus 512 B at 1 MiB a minute: 90 s
    EXPECT_EQ(render("{msg} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})", bytes, false),
              "Reading scene.ply [" + empty_cell + repeat(empty_cell, 39) +
                  "] 512 B/1.50 MiB (2m)");
    // A finished bar shows no time left, whatever its rate.
    bytes.finished = true;
    bytes.position = bytes.length;
    EXPECT_EQ(render("{msg} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})", bytes, false),
              "Reading scene.ply [" + repeat(full_cell, 40) + "] 1.50 MiB/1.50 MiB (0s)");

    BarView empty;
    empty.message = "PLY data loaded";
    empty.finished = true;
    // Length 0 and finished: all cells full, shown as 0/0.
    EXPECT_EQ(render("{msg} [{bar:40.cyan/blue}] {pos}/{len}", empty, false),
              "PLY data loaded [" + repeat(full_cell, 40) + "] 0/0");
}

TEST(Render, OtherText) {
    BarView bar;
    bar.message = "m";
    bar.position = 3;
    bar.length = 4;
    EXPECT_EQ(render("", bar, false), "");
    EXPECT_EQ(render("plain text", bar, false), "plain text");
    // An unknown name, or a brace that is never closed, is copied as it stands.
    EXPECT_EQ(render("{unknown} {pos", bar, false), "{unknown} {pos");  // copied unchanged
    // A placeholder with a format spec is not recognised either.
    EXPECT_EQ(render("{pos:>5}|{msg}{msg}", bar, false), "{pos:>5}|mm");
    const std::string cells = repeat(full_cell, 3) + empty_cell;
    // Without styles, no colour codes are written even with colours on; 3 of 4 gives 3 full cells
    // and the head.
    EXPECT_EQ(render("[{bar:4}]", bar, true), "[" + cells + "]");  // no styles
    // Green is SGR 32.
    EXPECT_EQ(render("[{bar:4.green}]", bar, true), std::string("[\x1b[32m") + cells + reset + "]");
    // The message is not a template.
    bar.message = "{pos}";
    EXPECT_EQ(render("{msg}", bar, false), "{pos}");
}

// Escape sequences count 0 columns, wide characters 2 and combining marks 0. Each invalid part of
// the text counts 1.
TEST(DisplayWidth, CountsColumns) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width(cyan + "ab" + reset), 2u);
    EXPECT_EQ(display_width(repeat(full_cell, 40)), 40u);
    EXPECT_EQ(display_width("\u00b5s"), 2u);
    EXPECT_EQ(display_width("\u65e5\u672c"), 4u);  // wide characters
    EXPECT_EQ(display_width("e\u0301"), 1u);       // a combining mark
    EXPECT_EQ(display_width("a\xff"), 2u);         // a stray byte counts one column
    // Each bad part counts one column, as a terminal's U+FFFD would.
    EXPECT_EQ(display_width("\xe2\x82"
                            "a"),
              2u);                                 // a cut sequence is one part
    EXPECT_EQ(display_width("\xc0\x80"), 2u);      // overlong: lead and stray byte
    EXPECT_EQ(display_width("\xed\xa0\x80"), 3u);  // a surrogate is three parts
}

// redraw takes the line, the number of screen lines of the previous draw, and the width. It
// returns the bytes to write and the lines the new draw fills.
TEST(Redraw, Sequences) {
    // No previous draw: no clearing, only padding up to the width.
    Redraw first = redraw("abc", 0, 10);
    EXPECT_EQ(first.bytes, "abc" + std::string(7, ' '));
    EXPECT_EQ(first.lines, 1u);

    Redraw again = redraw("abcd", 1, 10);
    EXPECT_EQ(again.bytes, "\r\x1b[2Kabcd" + std::string(6, ' '));
    EXPECT_EQ(again.lines, 1u);

    // A line wider than the terminal wraps and counts as several lines.
    Redraw wide = redraw(std::string(25, 'x'), 1, 10);
    // 25 columns at width 10 fill 3 screen lines, padded to 30 columns.
    EXPECT_EQ(wide.lines, 3u);
    EXPECT_EQ(wide.bytes, "\r\x1b[2K" + std::string(25, 'x') + std::string(5, ' '));

    Redraw after_wide = redraw("ok", 3, 10);
    // Moves up 2 lines to the top of the previous draw and clears each of its three lines,
    // stepping down. It then moves back up 2 and writes.
    EXPECT_EQ(after_wide.bytes,
              "\x1b[2A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[2Aok" + std::string(8, ' '));
    EXPECT_EQ(after_wide.lines, 1u);

    Redraw exact = redraw(std::string(20, 'x'), 0, 10);
    // Exactly two widths: two lines and no padding.
    EXPECT_EQ(exact.lines, 2u);
    EXPECT_EQ(exact.bytes, std::string(20, 'x'));

    Redraw empty = redraw("", 0, 10);
    // An empty line still fills one screen line of padding.
    EXPECT_EQ(empty.lines, 1u);
    EXPECT_EQ(empty.bytes, std::string(10, ' '));

    // Padding counts visible columns only.
    Redraw coloured = redraw(cyan + "ab" + reset, 0, 5);
    EXPECT_EQ(coloured.bytes, cyan + "ab" + reset + "   ");
}

// A CLICOLOR_FORCE other than "0" turns colours on. Otherwise NO_COLOR being set, standard output
// not a terminal, TERM missing or "dumb", or CLICOLOR "0" each turns them off.
TEST(Colours, EnvironmentRule) {
    struct Case {
        bool stdout_terminal;
        std::map<std::string, std::string> env;
        bool enabled;
    };
    const Case cases[] = {
        {true, {{"TERM", "xterm-256color"}}, true},
        {true, {}, false},  // no TERM
        {true, {{"TERM", "dumb"}}, false},
        {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},  // set, even empty
        {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {false, {{"TERM", "xterm"}}, false},  // stdout not a terminal
        {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
        {true, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, true},
        {true, {{"TERM", "xterm"}, {"CLICOLOR", ""}}, true},
        {false, {{"CLICOLOR_FORCE", "1"}}, true},
        {false, {{"CLICOLOR_FORCE", ""}}, true},  // anything but "0"
        {false, {{"CLICOLOR_FORCE", "0"}}, false},
        {true, {{"TERM", "dumb"}, {"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "yes"}}, true},
        {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, true},
        {true, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "0"}}, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Reads only the case's map, never the real environment.
        auto getenv = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(colours_from_environment(c.stdout_terminal, getenv), c.enabled)
            << "case " << index;
        ++index;
    }
}

}  // namespace

namespace {

TEST(PrintError, WritesWholeLinesToStandardError) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Keeps the real standard error so it can be put back before the pipe is read.
    int saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    splat::console::print_error("first line\n");
    splat::console::print_error("second line\n");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe_fds[1]);
    char buffer[64] = {};
    // Both lines, 23 bytes, fit in one read of 64 bytes.
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "first line\nsecond line\n");
}

}  // namespace
