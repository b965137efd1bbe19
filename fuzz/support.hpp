// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then keeps the input), the peak of heap memory that one call
// holds, and an in-memory file that the readers open by path.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// ---- heap held by one call ----

namespace detail {
inline std::atomic<bool> counting{false};
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const std::int64_t now =
        live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

inline void on_free(const volatile void* p) {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    live.fetch_sub(
        static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}
}  // namespace detail

// Counts the heap that the calls made between start() and the destructor
// hold at most at one time (blocks freed that were allocated before start()
// only lower the count, so the figure never overstates).
class HeapPeak {
public:
    HeapPeak() {
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, detail::on_free) != 0;
        check(installed, "could not install the allocation hooks");
        detail::live = 0;
        detail::peak = 0;
        detail::counting = true;
    }
    ~HeapPeak() { detail::counting = false; }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    std::int64_t bytes() const { return detail::peak.load(); }

    // Fails unless the peak stayed within what an input of this size
    // justifies: `per_byte` bytes per input byte plus a fixed allowance.
    void check_within(std::size_t input_size, std::int64_t per_byte, std::int64_t fixed,
                      const char* what) const {
        const std::int64_t budget = per_byte * static_cast<std::int64_t>(input_size) + fixed;
        if (bytes() > budget)
            fail(std::string(what) + " held " + std::to_string(bytes()) +
                 " bytes of heap for an input of " + std::to_string(input_size) +
                 " bytes (budget " + std::to_string(budget) + ")");
    }
};

// ---- an in-memory regular file ----

// One anonymous in-memory file for the life of the process, rewritten for
// every input, that a reader opens through its /proc/self/fd path.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("fuzz-input", 0)) {
        check(fd_ >= 0, "memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void set(std::string_view bytes) {
        check(::ftruncate(fd_, 0) == 0, "ftruncate failed");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            check(n > 0, "pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A fresh directory for output files, removed with its files at exit.
inline const std::string& scratch_directory() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/splat-fuzz-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
        return pattern;
    }();
    static const bool cleaned_at_exit = [] {
        std::atexit([] { std::filesystem::remove_all(dir); });
        return true;
    }();
    (void)cleaned_at_exit;
    return dir;
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// True when s is one or more ASCII digits without a redundant leading zero.
inline bool is_decimal(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace fuzz
