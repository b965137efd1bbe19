// Files opened while standard descriptors are closed: they never hold 0, 1 or
// 2, the closed ones are closed again afterwards, and a line written to a
// closed one meanwhile reaches no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "temp_dir.hpp"

namespace {

bool is_free(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

bool closes_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Runs body in a forked child that first closes the descriptors in closed;
// returns the child's exit code (body's result), or -1 when it did not exit
// within a minute or by itself.
template <typename Body>
int in_child_without(std::vector<int> closed, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (int fd : closed) ::close(fd);
        int code;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    if (child < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenAboveStandardTest : public testing::TestWithParam<std::vector<int>> {};

TEST_P(OpenAboveStandardTest, FilesGetDescriptorsAboveTwoAndTheClosedOnesStayClosed) {
    splat::testing::TempDir dir;
    const std::string input = dir.file("in.txt", "input\n");
    const std::string output = dir.path("out.txt");
    const std::vector<int> closed = GetParam();
    const int code = in_child_without(closed, [&] {
        splat::File reader = splat::File::open_read(input);
        splat::File writer = splat::File::create(output);
        if (reader.fd() <= 2) return 1;
        if (writer.fd() <= 2) return 2;
        for (int fd = 0; fd < 3; ++fd) {
            const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            if (is_free(fd) != was_closed) return 3;
        }
        writer.write_all(std::as_bytes(std::span<const char>("output\n", 7)));
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(content_of(output), "output\n");
}

INSTANTIATE_TEST_SUITE_P(ClosedSets, OpenAboveStandardTest,
                         testing::Values(std::vector<int>{0}, std::vector<int>{1},
                                         std::vector<int>{2}, std::vector<int>{0, 1},
                                         std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}));

// Every file is opened close-on-exec: a program that the host starts
// (subprocess, say) would otherwise inherit it and hold it open, so that a
// pipe's reader would never see its end. The same with 0-2 open and with a
// standard descriptor closed, when the file opens behind placeholders.
class CloseOnExecTest : public testing::TestWithParam<std::vector<int>> {};

TEST_P(CloseOnExecTest, EveryOpenedFileIsClosedOnExec) {
    splat::testing::TempDir dir;
    const std::string input = dir.file("in.txt", "input\n");
    const std::string existing = dir.file("old.ply", "old");
    const int code = in_child_without(GetParam(), [&] {
        splat::File reader = splat::File::open_read(input);
        splat::File created = splat::File::create(dir.path("created.ply"));
        splat::OpenedOutput fresh = splat::open_output(dir.path("new.ply"));
        splat::OpenedOutput old = splat::open_output(existing);
        if (!fresh.created || old.created) return 10;
        const int fds[] = {reader.fd(), created.fd(), fresh.file.fd(), old.file.fd()};
        for (int i = 0; i < 4; ++i)
            if (!closes_on_exec(fds[i])) return i + 1;
        return 0;
    });
    EXPECT_EQ(code, 0) << "not closed on exec: 1 open_read, 2 create, 3 open_output of a new "
                          "file, 4 open_output of an existing file";
}

INSTANTIATE_TEST_SUITE_P(ClosedSets, CloseOnExecTest,
                         testing::Values(std::vector<int>{}, std::vector<int>{0},
                                         std::vector<int>{2}));

// A file that lands on a standard descriptor all the same, because one was
// closed between the check and the open, is moved above 2, and the copy is
// closed on exec as well. Made to happen here: the open of a FIFO waits for
// a reader; while it waits, a thread closes fd 2 and interrupts it with a
// signal, and the open, tried again, is given fd 2.
TEST(OpenAboveStandard, AFileOpenedOntoAStandardDescriptorIsMovedAndClosedOnExec) {
    splat::testing::TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int code = in_child_without({}, [&] {
        struct sigaction wake {};
        wake.sa_handler = [](int) {};  // no SA_RESTART: the waiting open fails with EINTR
        if (::sigaction(SIGUSR1, &wake, nullptr) != 0) return 20;
        const pid_t opener = ::gettid();
        const pthread_t opener_thread = ::pthread_self();
        std::thread interrupter([&] {
            const std::string state = "/proc/self/task/" + std::to_string(opener) + "/syscall";
            const std::string in_openat = std::to_string(SYS_openat) + " ";
            while (content_of(state).rfind(in_openat, 0) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::close(2);
            ::pthread_kill(opener_thread, SIGUSR1);
            // The reader opens in a process of its own, where it takes none
            // of this process's descriptors.
            const pid_t reader = ::fork();
            if (reader == 0) {
                const int fd = ::open(fifo.c_str(), O_RDONLY);
                ::_exit(fd < 0 ? 1 : 0);
            }
            int status;
            if (reader > 0) ::waitpid(reader, &status, 0);
        });
        splat::File file = splat::File::create(fifo);
        interrupter.join();
        if (file.fd() <= 2) return 1;
        if (!is_free(2)) return 2;  // the descriptor it was given is closed again
        return closes_on_exec(file.fd()) ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(OpenAboveStandard, LinesForAClosedDescriptorReachNoFileOpenedMeanwhile) {
    // Threads create and write files while other threads write lines to the
    // closed fd 2 as fast as they can: no line may land in a file.
    splat::testing::TempDir dir;
    constexpr int openers = 4;
    constexpr int files_each = 150;
    const int code = in_child_without({2}, [&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed))
                    if (::write(2, "console\n", 8) == 8) stop = true;  // landed somewhere
            });
        std::vector<std::thread> threads;
        std::atomic<int> low{0};
        for (int t = 0; t < openers; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < files_each; ++i) {
                    const std::string text = "file " + std::to_string(t * files_each + i) + "\n";
                    splat::File file =
                        splat::File::create(dir.path("f" + std::to_string(t * files_each + i)));
                    if (file.fd() <= 2) ++low;
                    file.write_all(std::as_bytes(std::span<const char>(text.data(), text.size())));
                }
            });
        for (std::thread& t : threads) t.join();
        const bool landed = stop.exchange(true);
        for (std::thread& w : writers) w.join();
        return landed ? 1 : low.load() != 0 ? 2 : 0;
    });
    EXPECT_EQ(code, 0);
    for (int n = 0; n < openers * files_each; ++n)
        ASSERT_EQ(content_of(dir.path("f" + std::to_string(n))),
                  "file " + std::to_string(n) + "\n");
}

}  // namespace
