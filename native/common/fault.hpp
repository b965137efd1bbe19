// Faults: broken internal assumptions and exhausted resources that the code
// cannot report as an ordinary error value.
//
// A fault is reported on standard error the moment it is raised (so a fault on
// a worker thread is reported by that thread), then travels as a C++
// exception up to the entry that the interpreter called, which raises the
// module's fault exception. Never rely on undefined behaviour to "crash":
// check the condition and call raise_fault.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace splat {

class Fault : public std::exception {
public:
    Fault(std::optional<std::string> text, std::source_location where)
        : text_(std::move(text)), where_(where) {}

    // The fault's message, or none for a fault raised without one.
    const std::optional<std::string>& text() const noexcept { return text_; }
    const std::source_location& where() const noexcept { return where_; }
    const char* what() const noexcept override {
        return text_ ? text_->c_str() : "fault in native code";
    }

private:
    std::optional<std::string> text_;
    std::source_location where_;
};

// Writes the fault report to standard error, unbuffered: the thread's name,
// its numeric id and the source position, then the text. The first report in
// the process adds a hint on how to get a backtrace.
void report_fault(const Fault& fault) noexcept;

// Reports and throws a fault with a text.
[[noreturn]] void raise_fault(std::string text,
                              std::source_location where = std::source_location::current());

// Reports and throws a fault without a text.
[[noreturn]] void raise_fault_without_text(
    std::source_location where = std::source_location::current());

// Turns an exception that escaped to an entry and is not one of the known
// error types (std::bad_alloc, std::length_error, anything else) into a
// reported fault.
Fault fault_from_foreign_exception(std::exception_ptr error,
                                   std::source_location where = std::source_location::current());

// Checked arithmetic for sizes and counts: an overflow is a fault.
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) raise_fault("attempt to add with overflow", where);
    return r;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) raise_fault("attempt to multiply with overflow", where);
    return r;
}

inline std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b,
                                 std::source_location where = std::source_location::current()) {
    std::uint64_t r;
    if (__builtin_sub_overflow(a, b, &r)) raise_fault("attempt to subtract with overflow", where);
    return r;
}

}  // namespace splat

// Asserts an internal assumption; a broken one is a fault with the given text.
#define SPLAT_ASSERT(condition, text)                 \
    do {                                              \
        if (!(condition)) ::splat::raise_fault(text); \
    } while (0)
