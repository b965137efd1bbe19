// The retry rule, the write-everything helper and the writes to standard
// error under the interpreter-lock rules, with stand-in hooks in place of an
// interpreter. fd 2 is swapped for a small pipe during the stream tests
// (GoogleTest reports on fd 1).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/stream_write.hpp"
#include "common/syscall.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RetryInterrupted, CallsAgainOnlyAfterEintr) {
    int calls = 0;
    auto result = splat::retry_interrupted([&] {
        ++calls;
        if (calls < 3) {
            errno = EINTR;
            return -1;
        }
        return 5;
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(calls, 3);

    calls = 0;
    result = splat::retry_interrupted([&] {
        ++calls;
        errno = EBADF;
        return -1;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(calls, 1);
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text(100000, 'q');  // more than a pipe holds: partial writes
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
    });
    const splat::WriteOutcome outcome = splat::write_all(fds[1], text);
    ::close(fds[1]);
    reader.join();
    EXPECT_TRUE(outcome.complete(text.size()));
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(got, text);

    const splat::WriteOutcome closed = splat::write_all(fds[1], "x");
    EXPECT_EQ(closed.written, 0u);
    EXPECT_EQ(closed.error, EBADF);

    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    const splat::WriteOutcome broken = splat::write_all(fds[1], "x");
    EXPECT_EQ(broken.error, EPIPE);
    ::close(fds[1]);
}

// The pieces that a text is cut into: each ends at a line end and holds at
// most `limit` bytes, except a line longer than that (alone) and the end of
// the text without a line end.
std::vector<std::string> pieces_of(std::string_view text, std::size_t limit) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const std::size_t n = splat::line_piece(text, limit);
        pieces.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return pieces;
}

TEST(LinePiece, EndsAtLineEndsAndHoldsAtMostTheLimit) {
    struct Case {
        std::string_view text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {"abc\n", {"abc\n"}},
        {"ab\ncd\nef\n", {"ab\ncd\nef\n"}},              // exactly the limit: one piece
        {"ab\ncd\nef\ngh\n", {"ab\ncd\nef\n", "gh\n"}},  // consecutive lines share a piece
        {"a\nbb\nccc\ndddd\n", {"a\nbb\nccc\n", "dddd\n"}},
        {"0123456789abc\nx\n", {"0123456789abc\n", "x\n"}},  // a longer line goes alone
        {"x\n0123456789abc\ny\n", {"x\n", "0123456789abc\n", "y\n"}},
        {"0123456789abc", {"0123456789abc"}},        // no line end at all
        {"ab\ncd\ne", {"ab\ncd\ne"}},                // a partial tail that fits
        {"ab\ncd\nef\ngh", {"ab\ncd\nef\n", "gh"}},  // one that does not
        {"ab\ncd\nefghijklmn", {"ab\ncd\n", "efghijklmn"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(pieces_of(c.text, 9), c.pieces);
    }

    // The default limit is PIPE_BUF: a pipe keeps such a write whole.
    const std::string line(99, 'l');
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += line + "\n";
    const std::vector<std::string> pieces = pieces_of(lines, PIPE_BUF);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 4000u);
    EXPECT_EQ(pieces[1].size(), 4000u);
}

// Stand-in for the interpreter lock: the reader of the pipe "needs" it and
// drains only while the writer has let go of it.
std::atomic<int> releases{0}, restores{0};
std::atomic<bool> lock_free{false};

void* fake_release() {
    ++releases;
    lock_free = true;
    return &releases;
}
void fake_restore(void* state) {
    EXPECT_EQ(state, &releases);
    ++restores;
    lock_free = false;
}

// Puts a small pipe on fd 2 for the life of the object, with a reader that
// drains it when `may_read` says so.
class PipeOnStderr {
public:
    template <typename MayRead>
    explicit PipeOnStderr(MayRead may_read) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        saved_ = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        read_end_ = fds[0];
        reader_ = std::thread([this, may_read] {
            char buffer[512];
            for (;;) {
                while (!may_read()) std::this_thread::sleep_for(1ms);
                const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
                if (n <= 0) return;
                got_.append(buffer, n);
            }
        });
    }
    // Restores fd 2 and returns everything that reached the pipe.
    std::string finish() {
        ::dup2(saved_, 2);
        ::close(saved_);
        reader_.join();
        ::close(read_end_);
        return got_;
    }

private:
    int saved_ = -1, read_end_ = -1;
    std::thread reader_;
    std::string got_;
};

TEST(WriteStream, CallerHoldingTheLockLetsGoBeforeItWouldWait) {
    splat::install_interpreter_lock_hooks({&fake_release, &fake_restore});
    PipeOnStderr pipe([] { return lock_free.load(); });
    const std::string text(50000, 'c');
    {
        splat::InterpreterLockScope entry;
        splat::LockPause pause;
        EXPECT_TRUE(pause.holds_lock());
        const splat::WriteOutcome outcome = splat::write_stream(2, text, pause);
        EXPECT_TRUE(outcome.complete(text.size()));
        EXPECT_EQ(releases.load(), 1);
        EXPECT_EQ(restores.load(), 0);  // taken back only when the pause ends
        EXPECT_FALSE(pause.holds_lock());
    }
    EXPECT_EQ(restores.load(), 1);
    lock_free = true;
    EXPECT_EQ(pipe.finish(), text);
    lock_free = false;
}

TEST(WriteStream, WorkersNeverWaitAndKeepTheOrder) {
    splat::install_interpreter_lock_hooks({&fake_release, &fake_restore});
    std::atomic<bool> drain{false};
    PipeOnStderr pipe([&] { return drain.load(); });
    std::string expected;
    std::thread worker([&] {
        splat::LockPause pause;  // no entry on this thread: a pool worker
        EXPECT_FALSE(pause.may_wait());
        for (int i = 0; i < 200; ++i) {
            const std::string line =
                "worker line " + std::to_string(i) + std::string(100, '.') + "\n";
            expected += line;
            EXPECT_TRUE(splat::write_stream(2, line, pause).complete(line.size()));
        }
    });
    worker.join();  // returned although nothing drains the pipe yet
    drain = true;
    {
        // A line of the calling thread waits for the queued ones.
        splat::InterpreterLockScope entry;
        splat::LockPause pause;
        splat::write_stream(2, "END\n", pause);
    }
    expected += "END\n";
    EXPECT_EQ(pipe.finish(), expected);
}

TEST(WriteStream, WriterWritesWholeLinesOfAtMostPipeBufEach) {
    // fd 2 is a socket that keeps each write as one message. Its small send
    // buffer stops the writer while a worker queues many lines, so that the
    // writer has a long block to cut into pieces afterwards.
    splat::install_interpreter_lock_hooks({&fake_release, &fake_restore});
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int buffer = 16384;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const int saved = ::dup(2);
    ::dup2(fds[0], 2);
    ::close(fds[0]);

    std::string expected;
    std::thread worker([&] {
        splat::LockPause pause;  // no entry on this thread: a pool worker
        for (int i = 0; i < 400; ++i) {
            std::string line = "worker line " + std::to_string(i) + std::string(i % 150, '.');
            if (i == 200) line += std::string(3 * PIPE_BUF, '+');
            line += "\n";
            expected += line;
            splat::write_stream(2, line, pause);
        }
        expected += "and a tail";
        splat::write_stream(2, "and a tail", pause);
    });
    worker.join();

    std::vector<std::string> messages;
    std::thread reader([&] {
        std::string message(8 * PIPE_BUF, '\0');
        ssize_t n;
        while ((n = ::recv(fds[1], message.data(), message.size(), 0)) > 0)
            messages.emplace_back(message.data(), static_cast<std::size_t>(n));
    });
    { splat::InterpreterLockScope entry; }  // waits for the queued bytes
    ::dup2(saved, 2);
    ::close(saved);
    reader.join();
    ::close(fds[1]);

    std::string got;
    std::size_t shared = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        SCOPED_TRACE(testing::Message() << "message " << i << " of " << m.size() << " bytes");
        got += m;
        const std::size_t lines = static_cast<std::size_t>(std::count(m.begin(), m.end(), '\n'));
        if (i + 1 < messages.size()) {
            EXPECT_EQ(m.back(), '\n');
        }
        if (m.size() > PIPE_BUF) {
            EXPECT_EQ(lines, 1u);
        }
        if (lines > 1) ++shared;
    }
    EXPECT_EQ(got, expected);
    EXPECT_GT(shared, 0u);  // consecutive lines went in one write
}

}  // namespace
