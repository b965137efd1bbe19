#include "common/fault.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/stream_write.hpp"

namespace splat {
namespace {

std::atomic<bool> hint_given{false};

// Source paths are shown from the native/ folder on, as a reader of the
// repository would name them.
std::string_view short_path(const char* file) {
    std::string_view path(file);
    auto at = path.rfind("native/");
    return at == std::string_view::npos ? path : path.substr(at);
}

std::string thread_name() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0')
        return name;
    return "<unnamed>";
}

bool backtrace_wanted() {
    const char* value = std::getenv("TARNBECK_SPLAT_BACKTRACE");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

// The report goes where console lines go and by the same rules: a faulting
// worker never waits for a pipe, a faulting caller lets go of the
// interpreter lock before it would. Failures are dropped: nothing is left to
// report them on.
void write_all_stderr(const std::string& text) noexcept {
    LockPause pause;
    write_stream(2, text, pause);
}

// Called inside report_fault's try block (the lines are built in memory).
void write_backtrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::string lines = "stack backtrace:\n";
    if (char** symbols = ::backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) {
            lines += symbols[i];
            lines += '\n';
        }
        std::free(symbols);
    }
    write_all_stderr(lines);
}

}  // namespace

void report_fault(const Fault& fault) noexcept {
    try {
        std::string report =
            "thread '" + thread_name() + "' (" +
            std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ") faulted at " +
            std::string(short_path(fault.where().file_name())) + ":" +
            std::to_string(fault.where().line()) + ":" + std::to_string(fault.where().column()) +
            ":\n" + (fault.text() ? *fault.text() : std::string("fault in native code")) + "\n";
        bool trace = backtrace_wanted();
        if (!trace && !hint_given.exchange(true))
            report +=
                "note: run with `TARNBECK_SPLAT_BACKTRACE=1` environment variable to display a "
                "backtrace\n";
        write_all_stderr(report);
        if (trace) write_backtrace();
    } catch (...) {
        write_all_stderr("fault in native code (the report could not be formatted)\n");
    }
}

void raise_fault(std::string text, std::source_location where) {
    Fault fault(std::move(text), where);
    report_fault(fault);
    throw fault;
}

void raise_fault_without_text(std::source_location where) {
    Fault fault(std::nullopt, where);
    report_fault(fault);
    throw fault;
}

Fault fault_from_foreign_exception(std::exception_ptr error, std::source_location where) {
    std::optional<std::string> text;
    try {
        std::rethrow_exception(error);
    } catch (const Fault& fault) {
        return fault;  // already reported where it was raised
    } catch (const std::bad_alloc&) {
        text = "memory allocation failed";
    } catch (const std::length_error& e) {
        text = std::string("capacity overflow: ") + e.what();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    Fault fault(std::move(text), where);
    report_fault(fault);
    return fault;
}

}  // namespace splat
