/*
 * Turns the C++ errors thrown by binding code into Python exceptions, and Python exceptions into
 * C++ ones. Every guarded entry point ends in raise_current_exception, which picks one Python
 * exception for whatever was thrown: fetched PythonErrors are restored, PendingErrors and splat
 * errors are created from their texts, and faults become the lazily created PanicException class.
 * PythonError::fetch and check() go the other way, throwing the pending interpreter error as C++.
 * The text helpers read str() of objects as UTF-8 that never fails, so error messages can always
 * be built. check_signals runs signal handlers and throws whatever they raise.
 */
#include "binding/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/utf8.hpp"

namespace splat::binding {
namespace {

// Decodes UTF-8 replacing every maximal invalid subpart with U+FFFD.
std::string utf8_lossy(const char* data, size_t size) {
    // U+FFFD in UTF-8, appended once per invalid subpart that decode_utf8 reports.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    std::string_view rest(data, size);
    while (!rest.empty()) {
        // Each step covers step.length bytes, either one valid character or one invalid subpart,
        // so the loop advances by that length whether or not the step was valid.
        const Utf8Step step = decode_utf8(rest);
        if (step.fault == Utf8Fault::None)
            out.append(rest.substr(0, step.length));
        else
            out.append(replacement);
        rest.remove_prefix(step.length);
    }
    return out;
}

// The Python type that a plain error type names.
PyObject* python_type(ErrorType type) noexcept {
    switch (type) {
        case ErrorType::ValueError: return PyExc_ValueError;
        case ErrorType::OSError: return PyExc_OSError;
        case ErrorType::RuntimeError: return PyExc_RuntimeError;
        case ErrorType::KeyboardInterrupt: return PyExc_KeyboardInterrupt;
        case ErrorType::TypeError: return PyExc_TypeError;
        case ErrorType::AttributeError: return PyExc_AttributeError;
        case ErrorType::SystemError: return PyExc_SystemError;
    }
    // Reached only for a value outside the listed enumerators, which then still raises something.
    return PyExc_RuntimeError;
}

// Cache for fault_exception_type; it is set on the first call and kept for the life of the
// process.
PyObject* fault_type = nullptr;

// The thread state is passed back as an opaque pointer, and restore_lock must receive that same
// pointer to take the lock back.
void* release_lock() { return PyEval_SaveThread(); }
void restore_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

// Raises the fault exception for a fault; a fault (or any exception) while
// doing so ends the process, as nothing sane can be reported any more.
void raise_fault_exception(const Fault& fault) noexcept {
    PyObject* type = fault_exception_type();
    const std::string text =
        fault.text() ? *fault.text() : std::string("a fault arose in native code");
    // The fault exception is created from the fault's text, or from a fixed text when the fault
    // carries none.
    set_error(type, text);
}

}  // namespace

// surrogatepass is tried first so that lone surrogates encoded as three bytes decode back to
// themselves. Only when the bytes are not UTF-8 even under that rule is the error cleared and the
// text decoded again with each bad byte replaced.
Ref text_object(std::string_view text) {
    PyObject* object =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (object == nullptr) {
        PyErr_Clear();
        object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    return Ref::steal(object);
}

void set_error(PyObject* type, std::string_view text) noexcept {
    Ref object = text_object(text);
    if (object) PyErr_SetObject(type, object.get());
}

void install_lock_hooks() noexcept {
    install_interpreter_lock_hooks({&release_lock, &restore_lock});
}

// Ref::steal takes over the references that PyErr_Fetch handed out, and the interpreter's error
// indicator is left clear.
PythonError PythonError::fetch() {
    PythonError error;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    // Normalising makes value a real exception instance. The traceback is then attached to it, so
    // value alone carries the whole exception wherever it is re-raised.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    error.type_ = Ref::steal(type);
    error.value_ = Ref::steal(value);
    error.traceback_ = Ref::steal(traceback);
    return error;
}

// PyException_GetTraceback returns a new reference or null, which is why steal fits; the type is
// read from the object itself.
PythonError PythonError::from_exception(Ref exception) {
    PythonError error;
    error.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    error.traceback_ = Ref::steal(PyException_GetTraceback(exception.get()));
    error.value_ = std::move(exception);
    return error;
}

// Rvalue-qualified, because PyErr_Restore steals all three references and leaves this error empty.
// Call it as std::move(error).restore().
void PythonError::restore() && {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void PendingError::raise() const noexcept { set_error(type_, text_); }

void throw_python_error() { throw PythonError::fetch(); }

// SPLAT_IO_KIND_SUBCLASSES expands to one case per listed kind, each returning the PyExc_ object
// of that name; any other kind maps to OSError.
PyObject* exception_type_for(IoKind kind) noexcept {
    switch (kind) {
#define SPLAT_IO_KIND(kind, name) \
    case IoKind::kind: return PyExc_##name;
        SPLAT_IO_KIND_SUBCLASSES
#undef SPLAT_IO_KIND
        default: return PyExc_OSError;
    }
}

// On each failure the error is cleared and out is left as it was, so callers can supply their own
// fallback text.
bool str_lossy(PyObject* object, std::string& out) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    // Lone surrogates pass through as their three-byte forms, which the lossy
    // decoding then shows as replacement characters.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
        PyErr_Clear();
        return false;
    }
    out = utf8_lossy(data, static_cast<size_t>(size));
    return true;
}

std::string type_name_of(PyObject* object) {
    Ref name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    std::string out;
    // A __qualname__ that is not a str also falls back, just as a missing one does.
    if (!name || !PyUnicode_Check(name.get()) || !str_lossy(name.get(), out)) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return out;
}

std::string display_exception(PyObject* exception) {
    Ref name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
    std::string type_name;
    // Unlike type_name_of, an unreadable type name here is treated as a fault instead of being
    // shown as fallback text.
    if (!name || !str_lossy(name.get(), type_name)) {
        PyErr_Clear();
        raise_fault("the type name of an exception could not be read");
    }
    std::string text;
    if (!str_lossy(exception, text)) return type_name + ": <exception str() failed>";
    return type_name + ": " + text;
}

std::string display_object(PyObject* object) {
    Ref text = Ref::steal(PyObject_Str(object));
    std::string out;
    if (text) {
        Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (bytes && PyBytes_AsStringAndSize(bytes.get(), &data, &size) == 0)
            return utf8_lossy(data, static_cast<size_t>(size));
    }
    // Whatever failed, str() or the encoding, is still pending here; it is reported to the
    // unraisable hook with the object as context, which clears it. The type's __name__ is then
    // used, so an object of class Foo shows as "<unprintable Foo object>".
    PyErr_WriteUnraisable(object);
    Ref name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (name && str_lossy(name.get(), out)) return "<unprintable " + out + " object>";
    PyErr_Clear();
    return "<unprintable object>";
}

// The class is built on first use and reused after that, and the pointer returned is never
// released.
PyObject* fault_exception_type() noexcept {
    if (fault_type == nullptr) {
        fault_type = PyErr_NewExceptionWithDoc(
            "tarnbeck.splat._core.PanicException",
            "A fault in the native code of tarnbeck.splat (a broken internal assumption or an "
            "exhausted resource).\n\nIt derives from BaseException, not from Exception, so that "
            "it normally propagates up to the interpreter's top level instead of being caught "
            "by handlers for ordinary errors.",
            PyExc_BaseException, nullptr);
        if (fault_type == nullptr) {
            PyErr_Print();
            std::fputs("tarnbeck.splat: the fault exception class could not be created\n", stderr);
            std::abort();
        }
    }
    return fault_type;
}

// Catch clauses are tried from top to bottom, so an exception that matches several of them is
// handled by the first. Anything outside the known kinds goes through fault_from_foreign_exception
// and becomes the fault exception.
void raise_current_exception() noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        std::move(error).restore();
    } catch (const PendingError& error) {
        error.raise();
    } catch (const Error& error) {
        set_error(python_type(error.type()), error.text());
    } catch (const IoError& error) {
        set_error(exception_type_for(error.kind()), error.display());
    } catch (const Fault& fault) {
        raise_fault_exception(fault);
    } catch (...) {
        raise_fault_exception(fault_from_foreign_exception(std::current_exception()));
    }
}

void check_signals() {
#ifdef PYPY_VERSION
    // PyPy runs pending handlers (the default one for Ctrl-C included) only
    // where its interpreter or its compiled code looks at the ticker, that is
    // when Python code runs. The function holds a loop because a loop-free
    // one, once the JIT has compiled it (after a few thousand calls), never
    // looks; a loop does so on every turn.
    static PyObject* tick = nullptr;
    // The helper is compiled once per process and its function kept in a static;
    // borrow().release() gives it its own reference, so it outlives the globals dict freed at the
    // end of this block.
    if (tick == nullptr) {
        Ref code =
            Ref::steal(check(Py_CompileString("def tick():\n    for _ in (0, 1):\n        pass\n",
                                              "<signal check>", Py_file_input)));
        Ref globals = Ref::steal(check(PyDict_New()));
        check(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
        Ref done = Ref::steal(check(PyEval_EvalCode(code.get(), globals.get(), globals.get())));
        PyObject* function = PyDict_GetItemString(globals.get(), "tick");  // borrowed
        if (function == nullptr)
            throw PendingError(PyExc_SystemError, "the signal check could not be set up");
        tick = Ref::borrow(function).release();
    }
    // Calling tick lets PyPy run pending handlers; the returned value is dropped, and an error it
    // raised is thrown by check.
    Ref result = Ref::steal(check(PyObject_CallObject(tick, nullptr)));
#endif
    // Returns nonzero when a handler raised, for example KeyboardInterrupt, and that exception is
    // then thrown as a PythonError.
    if (PyErr_CheckSignals() != 0) throw_python_error();
}

}  // namespace splat::binding
