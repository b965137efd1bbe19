// Standard output and standard error as the tools meet them: a pseudo-terminal,
// a regular file, a closed descriptor, a full device.
//
// The bar scenarios run in a fresh copy of this program (re-executed with
// SPLAT_CONSOLE_SCENARIO set), so that the colour decision, taken once per
// process, is made from that process's own descriptors and environment.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bar_cells.hpp"
#include "common/fault.hpp"
#include "console/console.hpp"

// Lets spawn_scenario copy this process's environment into the child's envp.
extern char** environ;

namespace {

using splat::console::print;
using splat::console::ProgressBar;

// Checked by scenario_hook when the program starts. spawn_scenario drops any inherited value of
// this variable and appends its own, so a child never sees two of them.
const char* const scenario_variable = "SPLAT_CONSOLE_SCENARIO";
const char* const per_sec_template = "{msg} [{bar:40.cyan/blue}] {pos}/{len} ({per_sec})";
const char* const plain_template = "{msg} [{bar:40.cyan/blue}] {pos}/{len}";

// Returns the child's exit code: 0 when a named scenario ran, 100 for an unknown name. These stay
// apart from 101 and 102, which spawn_scenario uses when redirection or execve fails.
int run_scenario(std::string_view name) {
    if (name == "finish") {
        ProgressBar bar(100);
        bar.set_style(per_sec_template);
        bar.set_message("Extracting points");
        // Eleven updates, from 0 to 100 in steps of 10, on the real clock, so the bar's limiters
        // decide which of them are drawn.
        for (std::uint64_t i = 0; i <= 100; i += 10) bar.set_position(i);
        bar.finish_with_message("Extraction complete");
        return 0;
    }
    // The bar is destroyed while the exception unwinds, without finish;
    // AbandonedBarIsShownFullWithItsLastMessage expects that last draw to show it full.
    if (name == "abandon") {
        try {
            ProgressBar bar(100);
            bar.set_style(plain_template);
            bar.set_message("Reading scene.ply");
            bar.set_position(30);
            // Leaves the bar's scope through the exception rather than by finishing it.
            throw std::runtime_error("failed in mid-phase");
        } catch (const std::runtime_error&) {
        }
        return 0;
    }
    // The first bar is finished. The second is left at 1024 of 2048 when its scope ends, and
    // PrintedLinesUnchangedBesideATerminal expects it shown full.
    if (name == "tool") {  // printed lines around two bars
        print("Starting PLY cleanup process...\n");
        {
            ProgressBar bar(10);
            bar.set_style(per_sec_template);
            bar.set_message("Assigning splats to cells");
            for (int i = 0; i < 10; ++i) bar.inc();
            bar.finish_with_message("Assignment complete");
        }
        {
            ProgressBar bar(2048);
            bar.set_style("{msg} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})");
            bar.set_message("Reading x.ply");
            bar.set_position(1024);
        }
        print("Loaded 10 splats in 1.5ms\n");
        return 0;
    }
    // An unknown scenario name.
    return 100;
}

// Runs a scenario instead of the tests when this program was started for one.
const int scenario_hook = [] {
    // Runs during static initialisation, before the test runner's main, so a child started for a
    // scenario never runs the tests.
    const char* name = std::getenv(scenario_variable);
    // _exit leaves without returning into main or running static destructors. Every scenario's
    // printed text ends with a line feed, and a whole line is written at once.
    if (name != nullptr) ::_exit(run_scenario(name));
    return 0;
}();

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts this program again for a scenario, with the given descriptors as its
// standard output and standard error and the given changes to the environment.
pid_t spawn_scenario(const char* scenario, int out_fd, int err_fd, const EnvChanges& changes) {
    // Keeps each inherited entry whose name is neither the scenario variable nor named in changes.
    // A change with a value then adds a replacement, and one with nullopt leaves the variable
    // removed; for example, an inherited NO_COLOR is dropped by no_colour_env.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // An entry without '=' makes find return npos, and substr then takes the whole entry as
        // the name.
        std::string name = entry.substr(0, entry.find('='));
        bool changed = name == scenario_variable;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) env.push_back(entry);
    }
    for (const auto& change : changes)
        if (change.second) env.push_back(change.first + "=" + *change.second);
    env.push_back(std::string(scenario_variable) + "=" + scenario);
    std::vector<char*> envp;
    // envp points into the strings of env, which stay alive in this frame until execve has copied
    // them.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Re-executes this same binary through the Linux /proc link to the running executable.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    pid_t pid = ::fork();
    if (pid == 0) {
        // Copies made by dup2 do not carry close-on-exec, so descriptors 1 and 2 survive execve
        // even when the originals were opened with O_CLOEXEC.
        if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(101);
        ::execve(self, argv, envp.data());
        ::_exit(102);
    }
    return pid;
}

// Retries waitpid when a signal interrupts it. It returns the exit code, or 128 plus the signal
// number when the child was killed, as a shell reports it.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pseudo-terminal in raw mode with a given width.
struct Pty {
    // -1 marks a side that is closed or was never opened; the destructor closes only the others.
    int master = -1;
    int slave = -1;

    explicit Pty(unsigned short columns) {
        // O_CLOEXEC keeps both sides out of children except as their redirected 1 and 2. That way
        // the end of the output depends only on the scenario process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("cannot open the terminal side");
        // Raw mode turns off output processing, so a line feed is not turned into carriage return
        // plus line feed. The bytes read back are then exactly those the child wrote.
        termios mode{};
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        // Set on the master side; the child asks its own terminal for the width and sees these
        // columns. The 24 rows are not checked.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ::ioctl(master, TIOCSWINSZ, &size);
    }
    // Closes only the sides still open, since read_until_closed may already have closed the slave.
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }

    // Everything written on the terminal side until the last writer closes it.
    std::string read_until_closed() {
        ::close(slave);
        // This process's own slave is closed first, so that only the children hold the terminal
        // side. Without this, the read loop would never see that the last writer left.
        slave = -1;
        std::string out;
        // A hung child cannot block the test for more than 30 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            // A 100 ms poll that times out just loops, so the deadline is checked again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            // Data written before the child exited is still read; the end is reported only after
            // it has been drained.
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;  // EIO: no writer left
            }
        }
        return out;
    }
};

// A file in gtest's temporary directory. The descriptor is handed to children, and the file is
// removed when this object is destroyed.
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        std::string pattern = testing::TempDir() + "console_XXXXXX";
        // mkstemp replaces the X's in place, so path is copied from pattern only after the call.
        fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("no temporary file");
        path = pattern;
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Reopens the file by path, so it reads everything the children wrote, whatever the offset of
    // the shared descriptor.
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The draws in a terminal's output: each draw after the first begins by
// clearing the previous line.
std::vector<std::string> draws(const std::string& output) {
    // Splits the output at each clear sequence. For example, "A\r\x1b[2KB" gives "A" and "B". An
    // empty output gives a single empty draw.
    std::vector<std::string> result;
    const std::string clear = "\r\x1b[2K";
    std::size_t start = 0;
    while (true) {
        // The search starts one byte past start, so the clear that begins the current part is not
        // found again.
        std::size_t next = output.find(clear, start + 1);
        // A length of npos makes substr take the rest of the output.
        std::string part = output.substr(start, next == std::string::npos ? next : next - start);
        if (part.rfind(clear, 0) == 0) part = part.substr(clear.size());
        result.push_back(part);
        if (next == std::string::npos) break;
        start = next;
    }
    return result;
}

std::string trim_padding(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

using splat_console_test::cells;

// Columns of a draw without colour sequences (all cells are one column).
std::size_t columns_of(const std::string& draw) {
    // Skips each escape sequence through its final 'm'. It counts every byte that is not a UTF-8
    // continuation byte (10xxxxxx), so the three bytes of a bar cell count as one column.
    std::size_t n = 0;
    for (std::size_t i = 0; i < draw.size(); ++i) {
        auto c = static_cast<unsigned char>(draw[i]);
        if (c == 0x1b) {
            while (i < draw.size() && draw[i] != 'm') ++i;
            continue;
        }
        if ((c & 0xc0) != 0x80) ++n;
    }
    return n;
}

// nullopt removes a variable from the child's environment. TERM is fixed to xterm, so with
// standard output a file, colours are off only because of that descriptor.
const EnvChanges no_colour_env = {{"NO_COLOR", std::nullopt},
                                  {"TERM", "xterm"},
                                  {"CLICOLOR", std::nullopt},
                                  {"CLICOLOR_FORCE", std::nullopt}};

TEST(TerminalBar, FinishedBarShowsItsClosingMessage) {
    Pty pty(200);
    TempFile out;  // standard output a file: no colours
    // Standard output goes to a file and standard error to the terminal, so the bar is drawn on
    // standard error.
    pid_t pid = spawn_scenario("finish", out.fd, pty.slave, no_colour_env);
    std::string output = pty.read_until_closed();
    ASSERT_EQ(wait_for(pid), 0);

    // Searches for the start of any foreground colour sequence, ESC [ 3.
    EXPECT_EQ(output.find("\x1b["
                          "3"),
              std::string::npos)
        << "no colours with standard output a file";
    std::vector<std::string> all = draws(output);
    // At least the first draw, one draw in progress and the final one.
    ASSERT_GE(all.size(), 3u);
    // Drawn at position 0, before any rate has been observed, so it shows 0/s.
    EXPECT_EQ(trim_padding(all.front()), "Extracting points [" + cells(0, 40) + "] 0/100 (0/s)");
    // At 10 of 100, 40 cells give 4 full ones followed by the head cell, which is drawn like an
    // empty one: 4 full and 36 empty in all.
    EXPECT_NE(output.find("Extracting points [" + cells(4, 36) + "] 10/100 ("), std::string::npos);
    const std::string last = all.back();
    const std::string head = "Extraction complete [" + cells(40, 0) + "] 100/100 (";
    // The rate comes from the real clock, so only the prefix and the "/s)" ending are checked.
    EXPECT_EQ(last.rfind(head, 0), 0u) << last;
    EXPECT_NE(trim_padding(last).find("/s)"), std::string::npos) << last;
    // Every draw is padded to the terminal width.
    for (const std::string& d : all) EXPECT_EQ(columns_of(d) % 200, 0u) << d;
    // Bar output goes only to standard error.
    EXPECT_EQ(out.contents(), "");
}

TEST(TerminalBar, AbandonedBarIsShownFullWithItsLastMessage) {
    Pty pty(80);
    TempFile out;
    pid_t pid = spawn_scenario("abandon", out.fd, pty.slave, no_colour_env);
    std::string output = pty.read_until_closed();
    ASSERT_EQ(wait_for(pid), 0);
    std::vector<std::string> all = draws(output);
    // Exactly three draws: at position 0, at 30, and the full one when the bar is destroyed.
    ASSERT_EQ(all.size(), 3u) << output;
    EXPECT_EQ(trim_padding(all[0]), "Reading scene.ply [" + cells(0, 40) + "] 0/100");
    // 30 of 100 across 40 cells is 12 full cells, then the head: 12 full and 28 empty glyphs.
    EXPECT_EQ(trim_padding(all[1]), "Reading scene.ply [" + cells(12, 28) + "] 30/100");
    EXPECT_EQ(trim_padding(all[2]), "Reading scene.ply [" + cells(40, 0) + "] 100/100");
}

// The same "finish" scenario runs with standard output on the terminal or on a file; standard
// error is always the terminal. Only the environment and that descriptor vary.
TEST(TerminalBar, ColoursFollowStandardOutput) {
    struct Case {
        const char* what;
        bool stdout_terminal;
        EnvChanges env;
        bool colours;
    };
    const Case cases[] = {
        {"colour terminal", true, no_colour_env, true},
        {"NO_COLOR",
         true,
         {{"NO_COLOR", "1"},
          {"TERM", "xterm"},
          {"CLICOLOR", std::nullopt},
          {"CLICOLOR_FORCE", std::nullopt}},
         false},
        {"dumb terminal",
         true,
         {{"NO_COLOR", std::nullopt},
          {"TERM", "dumb"},
          {"CLICOLOR", std::nullopt},
          {"CLICOLOR_FORCE", std::nullopt}},
         false},
        {"CLICOLOR=0",
         true,
         {{"NO_COLOR", std::nullopt},
          {"TERM", "xterm"},
          {"CLICOLOR", "0"},
          {"CLICOLOR_FORCE", std::nullopt}},
         false},
        {"stdout a file", false, no_colour_env, false},
        {"stdout a file, forced",
         false,
         {{"NO_COLOR", std::nullopt},
          {"TERM", "xterm"},
          {"CLICOLOR", std::nullopt},
          {"CLICOLOR_FORCE", "1"}},
         true},
    };
    // A fresh terminal and file per case, so one case's output is never read by another.
    for (const Case& c : cases) {
        Pty pty(200);
        TempFile out;
        pid_t pid =
            spawn_scenario("finish", c.stdout_terminal ? pty.slave : out.fd, pty.slave, c.env);
        std::string output = pty.read_until_closed();
        ASSERT_EQ(wait_for(pid), 0) << c.what;
        // With colours on, the cells are coloured and the bar's text is unchanged, so the last
        // draw can be compared against either form.
        std::string last = draws(output).back();
        if (c.colours) {
            // With 100 of 100 there are no empty cells, so the whole bar is one cyan run with no
            // blue run after it.
            EXPECT_EQ(last.rfind(
                          "Extraction complete [\x1b[36m" + cells(40, 0) + "\x1b[0m] 100/100 (", 0),
                      0u)
                << c.what << ": " << last;
            // At 10 of 100: the 4 full cells and the head cell in cyan, then the remaining 35
            // empty cells in blue.
            EXPECT_NE(output.find("\x1b[36m" + cells(4, 0) + "\u2591\x1b[0m\x1b[34m" +
                                  cells(0, 35) + "\x1b[0m"),
                      std::string::npos)
                << c.what;
        } else {
            EXPECT_EQ(output.find("\x1b[3"), std::string::npos) << c.what;
            EXPECT_EQ(last.rfind("Extraction complete [" + cells(40, 0) + "] 100/100 (", 0), 0u)
                << c.what << ": " << last;
        }
    }
}

// With standard error a regular file, the bars write nothing at all, and only the printed lines
// reach standard output.
TEST(TerminalBar, NothingOnStandardErrorThatIsAFile) {
    TempFile out;
    TempFile err;
    pid_t pid = spawn_scenario("tool", out.fd, err.fd, no_colour_env);
    ASSERT_EQ(wait_for(pid), 0);
    EXPECT_EQ(err.contents(), "");
    EXPECT_EQ(out.contents(), "Starting PLY cleanup process...\nLoaded 10 splats in 1.5ms\n");
}

TEST(TerminalBar, PrintedLinesUnchangedBesideATerminal) {
    Pty pty(80);
    TempFile out;
    pid_t pid = spawn_scenario("tool", out.fd, pty.slave, no_colour_env);
    std::string output = pty.read_until_closed();
    ASSERT_EQ(wait_for(pid), 0);
    EXPECT_EQ(out.contents(), "Starting PLY cleanup process...\nLoaded 10 splats in 1.5ms\n");
    // The first bar's closing draw, found anywhere in the output since later draws follow it.
    EXPECT_NE(output.find("Assignment complete [" + cells(40, 0) + "] 10/10 ("), std::string::npos);
    // The second bar was left at 1024 of 2048, but is shown full: 2.00 KiB of 2.00 KiB, with no
    // time left.
    EXPECT_EQ(trim_padding(draws(output).back()),
              "Reading x.ply [" + cells(40, 0) + "] 2.00 KiB/2.00 KiB (0s)");
}

// Runs body in a forked child with the given descriptor as standard output
// (or none: -1 closes it) and standard error going to err_fd; returns its exit code.
int in_child(int out_fd, int err_fd, const std::function<int()>& body) {
    // A Fault thrown by body becomes exit code 90 and any other exception 91, so the parent sees
    // failures in the child as codes. Closing 1 lets print meet a closed standard output.
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc;
        if (out_fd >= 0)
            ::dup2(out_fd, 1);
        else
            ::close(1);
        ::dup2(err_fd, 2);
        try {
            rc = body();
        } catch (const splat::Fault&) {
            rc = 90;
        } catch (...) {
            rc = 91;
        }
        ::_exit(rc);
    }
    return wait_for(pid);
}

// The size of the file behind the descriptor: the bytes print has actually written, not those it
// still holds.
off_t size_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_size;
}

TEST(Print, WritesLinesToDescriptorOne) {
    TempFile out;
    TempFile err;
    int rc = in_child(out.fd, err.fd, [&] {
        print("Starting PLY cleanup process...\n");
        // "Starting PLY cleanup process..." is 31 characters, plus the line feed: 32.
        if (size_of(1) != 32) return 1;  // a line is written at once
        print("two\nlines\n");
        // A text without a line feed waits in the buffer...
        print("partial");
        // "two\nlines\n" added 10 bytes; "partial" is held back.
        if (size_of(1) != 32 + 10) return 2;
        // ...until a line feed comes.
        print(" line\ntail");
        // "partial line\n" goes out as 13 bytes (7 + 6), and "tail" is held.
        if (size_of(1) != 32 + 10 + 13) return 3;
        // A partial line that fills the buffer goes out.
        print(std::string(2000, 'x'));
        // The held "tail" (4 bytes) goes out together with the 2000 x's.
        if (size_of(1) != 32 + 10 + 13 + 4 + 2000) return 4;
        print("\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.contents(), "Starting PLY cleanup process...\ntwo\nlines\npartial line\ntail" +
                                  std::string(2000, 'x') + "\n");
    EXPECT_EQ(err.contents(), "");
}

TEST(Print, ClosedDescriptorDropsTheText) {
    TempFile err;
    // Standard output is closed in the child; print must neither throw nor report anything on
    // standard error.
    int rc = in_child(-1, err.fd, [] {
        print("nobody reads this\n");
        print("partial");
        print(std::string(5000, 'y') + "\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err.contents(), "");
}

TEST(Print, OtherWriteErrorIsAFault) {
    // Every write to /dev/full fails with ENOSPC, which is errno 28 on Linux.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    TempFile err;
    std::string text;
    int rc = in_child(full, err.fd, [&] {
        try {
            print("a line\n");
        } catch (const splat::Fault& fault) {
            // Exit code 0 only when the fault carries exactly this text; 1 for any other text, 2
            // when nothing was thrown.
            return fault.text() && *fault.text() ==
                                       "failed printing to stdout: No space left on device "
                                       "(os error 28)"
                       ? 0
                       : 1;
        }
        return 2;
    });
    ::close(full);
    EXPECT_EQ(rc, 0);
    // The child's standard error must also carry the same report.
    EXPECT_NE(err.contents().find(
                  "failed printing to stdout: No space left on device (os error 28)"),
              std::string::npos);
}

// Eight threads each print 2000 lines of 99 copies of their own letter. Any interleaving would
// show up as a short line or a line with mixed letters.
TEST(Print, ThreadsNeverInterleave) {
    TempFile out;
    TempFile err;
    constexpr int threads = 8;
    constexpr int lines = 2000;
    int rc = in_child(out.fd, err.fd, [&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t] {
                std::string line(99, static_cast<char>('a' + t));
                line += '\n';
                for (int i = 0; i < lines; ++i) print(line);
            });
        for (auto& th : pool) th.join();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::istringstream in(out.contents());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 99u);
        // Every character of the line must match its first.
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
        ++count;
    }
    // 8 × 2000 = 16000 whole lines, none lost.
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
