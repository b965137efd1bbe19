#include "common/io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/syscall.hpp"
#include "common/utf8.hpp"

namespace splat {

const char* os_error_class_name(IoKind kind) noexcept {
    switch (kind) {
#define SPLAT_IO_KIND(kind, name) \
    case IoKind::kind: return #name;
        SPLAT_IO_KIND_SUBCLASSES
#undef SPLAT_IO_KIND
        default: return "OSError";
    }
}

IoKind io_kind_of_errno(int e) noexcept {
    switch (e) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case ECONNABORTED: return IoKind::ConnectionAborted;
        case EPIPE: return IoKind::BrokenPipe;
        case EEXIST: return IoKind::AlreadyExists;
        case EAGAIN: return IoKind::WouldBlock;
        case ENOTDIR: return IoKind::NotADirectory;
        case EISDIR: return IoKind::IsADirectory;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINTR: return IoKind::Interrupted;
        case EINVAL: return IoKind::InvalidInput;
        default: return IoKind::Other;
    }
}

std::string os_error_text(int e) {
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in buffer.
    const char* message = ::strerror_r(e, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(e) + ")";
}

IoError IoError::from_errno(int e) { return IoError(io_kind_of_errno(e), e, os_error_text(e)); }
IoError IoError::fixed(IoKind kind, std::string text) { return IoError(kind, 0, std::move(text)); }
IoError IoError::unexpected_eof() {
    return fixed(IoKind::UnexpectedEof, "failed to fill whole buffer");
}
IoError IoError::invalid_utf8() {
    return fixed(IoKind::InvalidData, "stream did not contain valid UTF-8");
}
IoError IoError::nul_in_path() {
    return fixed(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
}
IoError IoError::buffered_write_zero() {
    return fixed(IoKind::WriteZero, "failed to write the buffered data");
}
IoError IoError::whole_write_zero() {
    return fixed(IoKind::WriteZero, "failed to write whole buffer");
}

std::string checked_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw IoError::nul_in_path();
    return std::string(path);
}

// ---- opening files ----
//
// open() hands out the lowest free descriptor. In a process started with
// `>&-`, or a daemon that closed descriptors 0-2, that is a standard one, and
// a file there would take every console line for that descriptor (from any
// thread, the console's writer threads included). So no file is opened while
// one of 0-2 is free: each free one is first filled with a placeholder, "/"
// opened O_PATH, on which a write, a poll or a terminal query fails or answers
// as on a closed descriptor, so that the console drops its text for it just as
// before; the file then gets a descriptor above 2, and the placeholders are
// closed again. As the file never holds 0-2, there is no moment in which a
// console write could reach it, and the console needs no lock or check of its
// own.
//
// Openers exclude each other through one reader-writer lock, which only they
// take. The normal case (0-2 all in use: three fcntl calls) opens under the
// shared lock, so that opens on many threads still run side by side; filling
// and emptying the free descriptors takes it exclusively. Without it, an
// opener could see a placeholder as a used descriptor and open just after it
// was closed again, onto the freed one. Only code outside the module (Python
// closing a standard descriptor on another thread between the check and the
// open) can still free one at that moment; a descriptor that lands there is
// moved above 2 at once, before it is used.
namespace {

// Made on first use. A forked child sets the parent's lock aside (a thread
// that held it does not exist there) and makes its own.
std::atomic<std::shared_mutex*> open_lock_slot{nullptr};

std::shared_mutex& open_lock() {
    std::shared_mutex* lock = open_lock_slot.load(std::memory_order_acquire);
    if (lock != nullptr) return *lock;
    auto* fresh = new std::shared_mutex;
    if (open_lock_slot.compare_exchange_strong(lock, fresh, std::memory_order_acq_rel))
        return *fresh;
    delete fresh;
    return *lock;
}

void renew_open_lock_after_fork() noexcept {
    open_lock_slot.store(nullptr, std::memory_order_relaxed);
}

[[maybe_unused]] const int open_fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, &renew_open_lock_after_fork);

bool is_free(int fd) noexcept { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

bool standard_in_use() noexcept { return !is_free(0) && !is_free(1) && !is_free(2); }

// fd itself when it is above 2 (or -1); else a copy above 2, the low one
// closed. -1 with errno when no copy can be made.
int moved_above_standard(int fd) noexcept {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace

int open_above_standard(const std::string& path, int flags, mode_t mode) {
    const auto open_file = [&] {
        return moved_above_standard(
            retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
    };
    std::shared_mutex& lock = open_lock();
    {
        std::shared_lock<std::shared_mutex> shared(lock);
        if (standard_in_use()) return open_file();
    }
    std::unique_lock<std::shared_mutex> exclusive(lock);
    int placeholders[3];
    int held = 0;
    int error = 0;
    for (int fd = 0; fd < 3 && error == 0; ++fd) {
        if (!is_free(fd)) continue;
        const int placeholder = retry_interrupted([] { return ::open("/", O_PATH | O_CLOEXEC); });
        if (placeholder < 0)
            error = errno;  // the file would not open either (no descriptor or no memory)
        else if (placeholder > 2)
            ::close(placeholder);  // the free one was taken meanwhile
        else
            placeholders[held++] = placeholder;
    }
    const int fd = error == 0 ? open_file() : -1;
    if (fd < 0 && error == 0) error = errno;
    for (int i = 0; i < held; ++i) ::close(placeholders[i]);
    errno = error;
    return fd;
}

// ---- File ----

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

void File::close() {
    if (fd_ >= 0) {
        int fd = fd_;
        fd_ = -1;
        ::close(fd);
    }
}

namespace {

// What kind of file a mode names, as the refusal of a non-regular input
// says it.
const char* file_kind_name(mode_t mode) noexcept {
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

// The one rule for inputs (see File::open_read): regular files and
// directories pass; anything else is refused. The descriptor was opened
// non-blocking so that a FIFO without a writer does not hang the open; a
// file that passes is made blocking again.
void require_sized_input(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw IoError::fixed(IoKind::InvalidInput,
                             path + " is a " + file_kind_name(st.st_mode) + ", not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw IoError::from_errno(errno);
}

}  // namespace

File File::open_read(std::string_view path) {
    std::string c_path = checked_path(path);
    const int fd = open_above_standard(c_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) throw IoError::from_errno(errno);
    File file(fd);
    require_sized_input(fd, c_path);
    return file;
}

File File::create(std::string_view path) {
    std::string c_path = checked_path(path);
    const int fd = open_above_standard(c_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) throw IoError::from_errno(errno);
    return File(fd);
}

namespace test_seams {
void (*between_output_opens)(const std::string& path) = nullptr;
}  // namespace test_seams

OpenedOutput open_output(std::string_view path) {
    OpenedOutput output;
    output.path = checked_path(path);
    // Both opens name the path as the caller gave it, with O_CREAT, so that
    // the kernel follows its links and judges them, and the files and FIFOs
    // at them, as it judges any program's open for writing (its protections
    // of links, files and FIFOs in sticky world-writable folders included).
    // O_EXCL tells whether the first makes the file: it fails on anything at
    // the path, a link included, whether or not its target exists. The second
    // opens what is there; a link to a missing target gets that target made,
    // which the call cannot tell from a file that came there meanwhile, so
    // it counts as not made.
    int fd = open_above_standard(output.path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    output.created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        if (test_seams::between_output_opens != nullptr)
            test_seams::between_output_opens(output.path);
        fd = open_above_standard(output.path, O_WRONLY | O_CREAT, 0666);
    }
    if (fd < 0) throw IoError::from_errno(errno);
    output.file = File(fd);
    return output;
}

void truncate_output(OpenedOutput& output) {
    struct stat st;
    if (::fstat(output.file.fd(), &st) != 0) throw IoError::from_errno(errno);
    if (S_ISREG(st.st_mode) && st.st_size != 0 &&
        retry_interrupted([&] { return ::ftruncate(output.file.fd(), 0); }) != 0)
        throw IoError::from_errno(errno);
}

void remove_created_output(const OpenedOutput& output) noexcept {
    if (!output.created || !output.file.is_open()) return;
    const char* path = output.path.c_str();
    struct stat at_path, opened;
    if (::lstat(path, &at_path) != 0 || ::fstat(output.file.fd(), &opened) != 0) return;
    if (S_ISREG(opened.st_mode) && opened.st_size == 0 && at_path.st_dev == opened.st_dev &&
        at_path.st_ino == opened.st_ino)
        ::unlink(path);
}

size_t File::read_some(std::span<std::byte> out) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd_, out.data(), out.size()); });
    if (n < 0) throw IoError::from_errno(errno);
    return static_cast<size_t>(n);
}

void File::read_exact(std::span<std::byte> out) {
    while (!out.empty()) {
        size_t n = read_some(out);
        if (n == 0) throw IoError::unexpected_eof();
        out = out.subspan(n);
    }
}

size_t File::write_some(std::span<const std::byte> data) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) throw IoError::from_errno(errno);
    return static_cast<size_t>(n);
}

void File::write_all(std::span<const std::byte> data) {
    const WriteOutcome outcome =
        splat::write_all(fd_,
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (outcome.complete(data.size())) return;
    if (outcome.error != 0) throw IoError::from_errno(outcome.error);
    throw IoError::whole_write_zero();
}

std::uint64_t File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw IoError::from_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw IoError::from_errno(errno);
}

// ---- BufReader ----

BufReader::BufReader(File file) : file_(std::move(file)) {}

bool BufReader::fill() {
    start_ = 0;
    end_ = file_.read_some(std::span<std::byte>(buffer_, capacity));
    return end_ > 0;
}

size_t BufReader::read_some(std::span<std::byte> out) {
    if (out.empty()) return 0;
    if (start_ == end_) {
        // A large request bypasses the buffer, as it would only be copied twice.
        if (out.size() >= capacity) {
            size_t n = file_.read_some(out);
            consumed_ += n;
            return n;
        }
        if (!fill()) return 0;
    }
    size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buffer_ + start_, n);
    start_ += n;
    consumed_ += n;
    return n;
}

void BufReader::read_exact(std::span<std::byte> out) {
    while (!out.empty()) {
        size_t n = read_some(out);
        if (n == 0) throw IoError::unexpected_eof();
        out = out.subspan(n);
    }
}

size_t BufReader::read_line(std::string& line) {
    const size_t old_size = line.size();
    size_t total = 0;
    for (;;) {
        if (start_ == end_ && !fill()) break;
        const std::byte* begin = buffer_ + start_;
        const void* nl = std::memchr(begin, '\n', end_ - start_);
        size_t take =
            nl ? static_cast<size_t>(static_cast<const std::byte*>(nl) - begin) + 1 : end_ - start_;
        line.append(reinterpret_cast<const char*>(begin), take);
        start_ += take;
        consumed_ += take;
        total += take;
        if (nl) break;
    }
    if (!is_valid_utf8(std::string_view(line).substr(old_size))) {
        line.resize(old_size);
        throw IoError::invalid_utf8();
    }
    return total;
}

// ---- BufWriter ----

BufWriter::BufWriter(File file) : file_(std::move(file)) {}

BufWriter::~BufWriter() {
    try {
        flush_buffer();
    } catch (...) {
    }
}

void BufWriter::flush_buffer() {
    size_t written = 0;
    while (written < used_) {
        size_t n;
        try {
            n = file_.write_some(std::span<const std::byte>(buffer_ + written, used_ - written));
        } catch (...) {
            // Keep what was not written so that the bytes are not duplicated.
            std::memmove(buffer_, buffer_ + written, used_ - written);
            used_ -= written;
            throw;
        }
        if (n == 0) {
            std::memmove(buffer_, buffer_ + written, used_ - written);
            used_ -= written;
            throw IoError::buffered_write_zero();
        }
        written += n;
    }
    used_ = 0;
}

void BufWriter::write(std::span<const std::byte> data) {
    // An empty write (a chunk that encodes nothing) may come with no data
    // pointer at all, which memcpy must never see.
    if (data.empty()) return;
    if (used_ + data.size() > capacity) flush_buffer();
    if (data.size() >= capacity) {
        file_.write_all(data);
        return;
    }
    std::memcpy(buffer_ + used_, data.data(), data.size());
    used_ += data.size();
}

void BufWriter::flush() { flush_buffer(); }

// ---- helpers ----

std::string read_utf8_file(std::string_view path) {
    File file = File::open_read(path);
    // The size is only where to start: a file may grow while it is read, and
    // some files (pipes, /proc) report 0.
    std::string text(static_cast<size_t>(file.size()) + 1, '\0');
    size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        std::span<char> room(text.data() + used, text.size() - used);
        size_t n = file.read_some(std::as_writable_bytes(room));
        if (n == 0) break;
        used += n;
    }
    text.resize(used);
    file.close();
    if (!is_valid_utf8(text)) throw IoError::invalid_utf8();
    return text;
}

void create_dir_all(std::string_view path_view) {
    std::string path = checked_path(path_view);
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int e = errno;
    if (e == ENOENT) {
        // Create the parent first, then try again.
        std::string_view trimmed(path);
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
        auto slash = trimmed.rfind('/');
        if (slash != std::string_view::npos && slash > 0) {
            create_dir_all(trimmed.substr(0, slash));
            if (::mkdir(path.c_str(), 0777) == 0) return;
            e = errno;
        }
    }
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // made meanwhile
    throw IoError::from_errno(e);
}

FileIdentity file_identity(std::string_view path_view) {
    std::string path = checked_path(path_view);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw IoError::from_errno(errno);
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace splat
