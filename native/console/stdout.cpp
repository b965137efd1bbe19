// The process-wide standard-output writer: line-buffered, on fd 1, behind a
// re-entrant lock so that one printed text never interleaves with another.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/fault.hpp"
#include "common/io.hpp"
#include "console/console.hpp"

namespace splat::console {
namespace {

class StdoutWriter {
public:
    static constexpr size_t capacity = 1024;

    StdoutWriter() { buffer_.reserve(capacity); }
    ~StdoutWriter() {
        try {
            flush_buffer();
        } catch (...) {
        }
    }

    void print(std::string_view text) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        try {
            size_t newline = text.rfind('\n');
            if (newline == std::string_view::npos) {
                // A new partial line: a completed line still buffered goes first.
                if (!buffer_.empty() && buffer_.back() == '\n') flush_buffer();
                buffer_text(text);
                return;
            }
            std::string_view lines = text.substr(0, newline + 1);
            std::string_view tail = text.substr(newline + 1);
            if (buffer_.empty()) {
                write_all(lines, false);
            } else if (buffer_.size() + lines.size() <= capacity) {
                buffer_.append(lines);
                flush_buffer();
            } else {
                flush_buffer();
                write_all(lines, false);
            }
            buffer_text(tail);
        } catch (const IoError& error) {
            buffer_.clear();
            raise_fault("failed printing to stdout: " + error.display());
        }
    }

private:
    void buffer_text(std::string_view text) {
        if (buffer_.size() + text.size() > capacity) flush_buffer();
        if (text.size() >= capacity)
            write_all(text, false);
        else
            buffer_.append(text);
    }

    void flush_buffer() {
        if (buffer_.empty()) return;
        std::string pending;
        pending.swap(buffer_);
        buffer_.reserve(capacity);
        write_all(pending, true);
    }

    // Writes everything to fd 1. A closed descriptor takes the text silently.
    static void write_all(std::string_view text, bool buffered) {
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(1, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EBADF) return;
                throw IoError::from_errno(errno);
            }
            if (n == 0)
                throw buffered ? IoError::buffered_write_zero() : IoError::whole_write_zero();
            data += n;
            left -= static_cast<size_t>(n);
        }
    }

    std::recursive_mutex lock_;
    std::string buffer_;
};

StdoutWriter& writer() {
    static StdoutWriter instance;
    return instance;
}

}  // namespace

void print(std::string_view text) { writer().print(text); }

void print_error(std::string_view text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace splat::console
