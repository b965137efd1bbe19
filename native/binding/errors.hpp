// Errors at the boundary with the interpreter: the errors binding code throws,
// the texts shared by every tool, and the entry guard through which every
// function, method, getter and setter of the module passes.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include "binding/ref.hpp"
#include "common/io.hpp"
#include "common/stream_write.hpp"

namespace splat::binding {

// An error that the interpreter reported, held as the exception it produced.
class PythonError : public std::exception {
public:
    // Takes the interpreter's pending exception; without one, a SystemError
    // "attempted to fetch exception but none was set".
    static PythonError fetch();
    // Holds an exception object that binding code made itself.
    static PythonError from_exception(Ref exception);

    // Sets the interpreter's error indicator to this exception again.
    void restore() &&;

    // The exception object (normalised).
    PyObject* value() const noexcept { return value_.get(); }
    PyObject* type() const noexcept { return type_.get(); }
    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref type_, value_, traceback_;
};

// An error not yet turned into a Python object: a type and one text. The
// exception is created (the type called with the text) only when raised.
class PendingError : public std::exception {
public:
    PendingError(PyObject* type, std::string text) : type_(type), text_(std::move(text)) {}
    PyObject* type() const noexcept { return type_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    void raise() const noexcept;

private:
    PyObject* type_;  // one of the interpreter's exception types (never freed)
    std::string text_;
};

// A str made from UTF-8 text of any length, NULs included. Lone surrogates
// that binding code carried through as their three-byte forms come back as
// they were; bytes that are no UTF-8 at all show as U+FFFD. Null (with the
// interpreter's error set) only when memory runs out.
Ref text_object(std::string_view text);

// Sets the interpreter's error indicator to type called with the text.
void set_error(PyObject* type, std::string_view text) noexcept;

// Throws the interpreter's pending exception as a PythonError.
[[noreturn]] void throw_python_error();

// Throws when the interpreter call reported failure (null or -1).
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw_python_error();
    return result;
}
inline int check(int result) {
    if (result == -1) throw_python_error();
    return result;
}

// The type object that an I/O error's kind maps to (FileNotFoundError for a
// missing file, PermissionError, ... and plain OSError for everything else).
PyObject* exception_type_for(IoKind kind) noexcept;

// The qualified name of an object's type; "<failed to extract type name>"
// when it cannot be read.
std::string type_name_of(PyObject* object);

// str() of an object as UTF-8, characters that cannot be encoded shown as
// U+FFFD; false when str() fails (the failure is cleared).
bool str_lossy(PyObject* object, std::string& out);

// The text showing a Python exception inside a message: its type's
// qualified name, ": " and its str(); ": <exception str() failed>" when
// str() fails.
std::string display_exception(PyObject* exception);

// str() of an arbitrary object for use inside a text; when str() fails the
// failure goes to the unraisable hook and "<unprintable {type} object>"
// stands in its place.
std::string display_object(PyObject* object);

// The module's fault exception class, derived directly from BaseException.
// Created once per process; if it cannot be created the process stops.
PyObject* fault_exception_type() noexcept;

// Raises whatever C++ exception is being handled as exactly one Python
// exception: PythonError and PendingError as they are, splat::Error as its
// type, splat::IoError by its kind, a fault (and anything unknown, such as a
// failed allocation) as the fault exception. Call only inside a catch block.
void raise_current_exception() noexcept;

// The entry guard: runs the body and turns every C++ exception into one
// Python exception, returning null (or -1 for setters).
// The body runs marked as holding the interpreter lock, so that the console
// knows to let go of it before a write that would wait.
template <typename Body>
PyObject* guard(Body&& body) noexcept {
    InterpreterLockScope holds_lock;
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

template <typename Body>
int guard_int(Body&& body) noexcept {
    InterpreterLockScope holds_lock;
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return -1;
    }
}

// Gives the console the way to let go of the interpreter lock around writes
// that would wait (see common/stream_write.hpp). Called when the module loads.
void install_lock_hooks() noexcept;

// Runs the interpreter's pending signal handlers. Throws the PythonError that
// a handler raised (a KeyboardInterrupt from Ctrl-C, for example).
void check_signals();

}  // namespace splat::binding
