#include "binding/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/error.hpp"
#include "common/fault.hpp"

namespace splat::binding {
namespace {

// Decodes UTF-8 replacing every maximal invalid subpart with U+FFFD.
std::string utf8_lossy(const char* data, size_t size) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need && i + j < size; ++j) {
            unsigned char b = p[i + j];
            unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
        }
        if (j == need + 1) {
            out.append(data + i, need + 1);
        } else {
            out += replacement;
        }
        i += j;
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
    return PyExc_RuntimeError;
}

PyObject* fault_type = nullptr;

// Raises the fault exception for a fault; a fault (or any exception) while
// doing so ends the process, as nothing sane can be reported any more.
void raise_fault_exception(const Fault& fault) noexcept {
    PyObject* type = fault_exception_type();
    const std::string text =
        fault.text() ? *fault.text() : std::string("a fault arose in native code");
    PyErr_SetString(type, text.c_str());
}

}  // namespace

PythonError PythonError::fetch() {
    PythonError error;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    error.type_ = Ref::steal(type);
    error.value_ = Ref::steal(value);
    error.traceback_ = Ref::steal(traceback);
    return error;
}

PythonError PythonError::from_exception(Ref exception) {
    PythonError error;
    error.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    error.traceback_ = Ref::steal(PyException_GetTraceback(exception.get()));
    error.value_ = std::move(exception);
    return error;
}

void PythonError::restore() && {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void PendingError::raise() const noexcept { PyErr_SetString(type_, text_.c_str()); }

void throw_python_error() { throw PythonError::fetch(); }

PyObject* exception_type_for(IoKind kind) noexcept {
    switch (kind) {
        case IoKind::NotFound: return PyExc_FileNotFoundError;
        case IoKind::PermissionDenied: return PyExc_PermissionError;
        case IoKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
        case IoKind::ConnectionReset: return PyExc_ConnectionResetError;
        case IoKind::ConnectionAborted: return PyExc_ConnectionAbortedError;
        case IoKind::BrokenPipe: return PyExc_BrokenPipeError;
        case IoKind::AlreadyExists: return PyExc_FileExistsError;
        case IoKind::WouldBlock: return PyExc_BlockingIOError;
        case IoKind::NotADirectory: return PyExc_NotADirectoryError;
        case IoKind::IsADirectory: return PyExc_IsADirectoryError;
        case IoKind::TimedOut: return PyExc_TimeoutError;
        case IoKind::Interrupted: return PyExc_InterruptedError;
        default: return PyExc_OSError;
    }
}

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
    PyErr_WriteUnraisable(object);
    Ref name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    if (name && str_lossy(name.get(), out)) return "<unprintable " + out + " object>";
    PyErr_Clear();
    return "<unprintable object>";
}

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

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        std::move(error).restore();
    } catch (const PendingError& error) {
        error.raise();
    } catch (const Error& error) {
        PyErr_SetString(python_type(error.type()), error.text().c_str());
    } catch (const IoError& error) {
        PyErr_SetString(exception_type_for(error.kind()), error.display().c_str());
    } catch (const Fault& fault) {
        raise_fault_exception(fault);
    } catch (...) {
        raise_fault_exception(fault_from_foreign_exception(std::current_exception()));
    }
}

void check_signals() {
#ifdef PYPY_VERSION
    // PyPy runs pending handlers (the default one for Ctrl-C included) only
    // when Python bytecode runs; calling a function written in Python gives
    // them that chance.
    static PyObject* tick = nullptr;
    if (tick == nullptr) {
        Ref code = Ref::steal(
            check(Py_CompileString("def tick():\n    return None\n", "<signal check>", Py_file_input)));
        Ref globals = Ref::steal(check(PyDict_New()));
        check(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
        Ref done = Ref::steal(check(PyEval_EvalCode(code.get(), globals.get(), globals.get())));
        PyObject* function = PyDict_GetItemString(globals.get(), "tick");  // borrowed
        if (function == nullptr) throw PendingError(PyExc_SystemError, "the signal check could not be set up");
        tick = Ref::borrow(function).release();
    }
    Ref result = Ref::steal(check(PyObject_CallObject(tick, nullptr)));
#endif
    if (PyErr_CheckSignals() != 0) throw_python_error();
}

}  // namespace splat::binding
