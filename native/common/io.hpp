// Files and their errors: the one place that knows how an I/O failure is
// shown as text, plus an owning file handle and the 8 KiB buffered reader and
// writer that every tool reads and writes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace splat {

enum class IoKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    TimedOut,
    Interrupted,
    InvalidInput,   // e.g. a path holding a NUL byte
    InvalidData,    // e.g. a line that is not UTF-8
    UnexpectedEof,  // a read that needs more bytes than the file holds
    WriteZero,      // a write that accepts no bytes
    Other,
};

// An I/O failure: either an operating-system error number or a fixed text.
class IoError : public std::exception {
public:
    static IoError from_errno(int os_errno);
    static IoError fixed(IoKind kind, std::string text);
    static IoError unexpected_eof();       // "failed to fill whole buffer"
    static IoError invalid_utf8();         // "stream did not contain valid UTF-8"
    static IoError nul_in_path();          // "file name contained an unexpected NUL byte"
    static IoError buffered_write_zero();  // "failed to write the buffered data"
    static IoError whole_write_zero();     // "failed to write whole buffer"

    IoKind kind() const noexcept { return kind_; }
    // The error number, or 0 for an error with a fixed text.
    int os_errno() const noexcept { return errno_; }
    // The text shown wherever the error appears inside a message.
    const std::string& display() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    IoError(IoKind kind, int os_errno, std::string text)
        : kind_(kind), errno_(os_errno), text_(std::move(text)) {}
    IoKind kind_;
    int errno_;
    std::string text_;
};

// The kinds that Python shows as a subclass of OSError, with that subclass's
// name: the one table of them. Every other kind shows as OSError itself.
// Use: #define SPLAT_IO_KIND(kind, name) ... SPLAT_IO_KIND_SUBCLASSES
#define SPLAT_IO_KIND_SUBCLASSES                             \
    SPLAT_IO_KIND(NotFound, FileNotFoundError)               \
    SPLAT_IO_KIND(PermissionDenied, PermissionError)         \
    SPLAT_IO_KIND(ConnectionRefused, ConnectionRefusedError) \
    SPLAT_IO_KIND(ConnectionReset, ConnectionResetError)     \
    SPLAT_IO_KIND(ConnectionAborted, ConnectionAbortedError) \
    SPLAT_IO_KIND(BrokenPipe, BrokenPipeError)               \
    SPLAT_IO_KIND(AlreadyExists, FileExistsError)            \
    SPLAT_IO_KIND(WouldBlock, BlockingIOError)               \
    SPLAT_IO_KIND(NotADirectory, NotADirectoryError)         \
    SPLAT_IO_KIND(IsADirectory, IsADirectoryError)           \
    SPLAT_IO_KIND(TimedOut, TimeoutError)                    \
    SPLAT_IO_KIND(Interrupted, InterruptedError)

// The name of the Python exception class that an error of this kind shows as.
const char* os_error_class_name(IoKind kind) noexcept;

// The kind that an operating-system error number belongs to.
IoKind io_kind_of_errno(int os_errno) noexcept;

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int os_errno);

// Opens path as open(2) does, with O_CLOEXEC added, as a descriptor above 2:
// never as 0, 1 or 2, even while one of them is closed (see io.cpp). Returns
// the descriptor, or -1 with errno set. Every file of the module is opened
// here.
int open_above_standard(const std::string& path, int flags, mode_t mode = 0);

// An owning file descriptor. Move-only; the destructor closes and never throws.
class File {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing file for reading. Only a regular file is read:
    // every reader bounds what it keeps (a header line, a list reserved
    // from a count) by the file's size, and a pipe, a device or a socket
    // has none, so such an input (/dev/zero, /dev/urandom, a FIFO) would
    // grow one line or list until memory ran out, or block. It is refused
    // with kind InvalidInput and the text "{path} is a {what}, not a regular
    // file", without waiting for a FIFO's writer. A directory opens, and
    // reading it fails with the system's "Is a directory" error.
    static File open_read(std::string_view path);
    // Creates the file, or truncates an existing one, for writing (mode 0666
    // less the umask).
    static File create(std::string_view path);

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // One read of at most out.size() bytes; 0 at the end of the file.
    size_t read_some(std::span<std::byte> out);
    // Fills out completely or throws "failed to fill whole buffer".
    void read_exact(std::span<std::byte> out);
    // One write of at most data.size() bytes; returns how many were taken.
    size_t write_some(std::span<const std::byte> data);
    // Writes everything or throws ("failed to write whole buffer" when a write
    // takes nothing).
    void write_all(std::span<const std::byte> data);
    // The file's size from its metadata.
    std::uint64_t size() const;
    void seek(std::uint64_t offset);
    void close();

private:
    int fd_ = -1;
};

// A reader with an 8 KiB buffer in front of a file.
class BufReader {
public:
    static constexpr size_t capacity = 8192;

    explicit BufReader(File file);

    // Fills out completely or throws "failed to fill whole buffer".
    void read_exact(std::span<std::byte> out);
    // Appends the next line to line, up to and including its line feed (or to
    // the end of the file). Returns the number of bytes read; 0 at the end.
    // Throws "stream did not contain valid UTF-8" when the line is not UTF-8;
    // the bytes are consumed all the same.
    size_t read_line(std::string& line);
    // Reads up to out.size() bytes, from the buffer first; 0 at the end.
    size_t read_some(std::span<std::byte> out);
    // The bytes read through this reader so far.
    std::uint64_t position() const noexcept { return consumed_; }

    File& file() noexcept { return file_; }

private:
    bool fill();
    File file_;
    std::byte buffer_[capacity];
    size_t start_ = 0;
    size_t end_ = 0;
    std::uint64_t consumed_ = 0;
};

// A writer with an 8 KiB buffer in front of a file. Call flush() before the
// writer goes out of scope: the destructor flushes too but drops any error.
class BufWriter {
public:
    static constexpr size_t capacity = 8192;

    explicit BufWriter(File file);
    BufWriter(const BufWriter&) = delete;
    BufWriter& operator=(const BufWriter&) = delete;
    ~BufWriter();

    void write(std::span<const std::byte> data);
    void write(std::string_view text) {
        write(std::as_bytes(std::span<const char>(text.data(), text.size())));
    }
    template <typename T>
    void write_le(const T& value) {  // the host is little-endian
        write(std::as_bytes(std::span<const T, 1>(&value, 1)));
    }
    // Empties the buffer into the file ("failed to write the buffered data"
    // when a write takes nothing).
    void flush();

    File& file() noexcept { return file_; }

private:
    void flush_buffer();
    File file_;
    std::byte buffer_[capacity];
    size_t used_ = 0;
};

// Reads a whole file into memory as one text: every byte kept (a byte-order
// mark included), "stream did not contain valid UTF-8" when it is not UTF-8.
std::string read_utf8_file(std::string_view path);

// Creates a directory and all its missing parents.
void create_dir_all(std::string_view path);

// An output opened in two steps, so that it can be compared with another
// output before either of them changes: open_output() opens the file for
// writing as File::create() does, through the path as given and with
// O_CREAT (the kernel follows its links and applies its protections), but an
// existing file keeps its bytes until truncate_output() empties it.
struct OpenedOutput {
    File file;
    // The open made the file at the path itself: nothing was there before.
    // A file made at the missing target of a link counts as not made, as
    // the open cannot tell it from one that came there meanwhile.
    bool created = false;
    std::string path;
};
OpenedOutput open_output(std::string_view path);
// Empties the file when it is a regular one, as File::create() would have.
void truncate_output(OpenedOutput& output);
// Removes the file again when the open made it, its path still leads to it
// and it is still empty; does nothing otherwise, and never throws.
void remove_created_output(const OpenedOutput& output) noexcept;

namespace test_seams {
// When set, called by open_output() between its two opens (when the first
// found something at the path), so that a test can change what the second
// open finds there.
extern void (*between_output_opens)(const std::string& path);
}  // namespace test_seams

// The identity of an existing file, from its metadata.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(std::string_view path);

// Throws nul_in_path() when the path holds a NUL byte; returns it as a C
// string otherwise.
std::string checked_path(std::string_view path);

}  // namespace splat
