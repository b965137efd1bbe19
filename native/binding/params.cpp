/*
 * Matches call arguments to a callable's declared parameters and converts each bound object to a
 * C++ value. bind fills one slot per parameter, first from the positional tuple and then from the
 * keyword dict. It raises TypeErrors whose wording follows the interpreter's own for too many,
 * unknown, duplicate or missing arguments. The to_* functions each convert one object and throw a
 * PendingError or PythonError on failure. rethrow_named adds the parameter name to exact
 * TypeErrors during conversion, keeping their cause, and passes any other error through unchanged.
 */
#include "binding/params.hpp"

#include <cstring>

namespace splat::binding {

// For example, class "Config" with function "add_patch" gives "Config.add_patch()", and a null
// class_name gives just "split_ply()".
std::string Params::display_name() const {
    std::string out;
    if (class_name != nullptr) {
        out += class_name;
        out += '.';
    }
    out += function_name;
    out += "()";
    return out;
}

namespace {

[[noreturn]] void type_error(std::string text) {
    throw PendingError(PyExc_TypeError, std::move(text));
}

// Joins names in prose form: ['a'] gives 'a', ['a','b'] gives 'a' and 'b', and ['a','b','c'] gives
// 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// The UTF-8 bytes of a str, or nullopt for something else.
std::optional<std::string> utf8_of(PyObject* text) {
    if (!PyUnicode_Check(text)) return std::nullopt;
    // Strict encoding: a str holding a lone surrogate raises here and is thrown as a PythonError,
    // unlike keyword_bytes.
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(text));
    if (!bytes) throw_python_error();
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
    return std::string(data, static_cast<size_t>(size));
}

// The UTF-8 bytes of a keyword name. A lone surrogate passes as its
// three-byte form: such a name matches no parameter, and the text that says
// so shows it as the interpreter would.
std::optional<std::string> keyword_bytes(PyObject* key) {
    if (!PyUnicode_Check(key)) return std::nullopt;
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
    if (!bytes) throw_python_error();
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::vector<PyObject*> bind(const Params& params, PyObject* args, PyObject* kwargs) {
    const size_t count = params.names.size();
    const char* const* names = params.names.begin();
    // Slots hold borrowed references from args and kwargs, and a null slot means the parameter is
    // still unbound.
    std::vector<PyObject*> slots(count, nullptr);

    const Py_ssize_t given = args != nullptr ? check(PyTuple_Size(args)) : 0;
    const size_t positional = static_cast<size_t>(given);
    for (size_t i = 0; i < positional && i < count; ++i)
        slots[i] = check(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    // Checked after the fill, so with two parameters and three positionals the text reads "f()
    // takes 2 positional arguments but 3 were given".
    if (positional > count)
        type_error(params.display_name() + " takes " + std::to_string(count) +
                   " positional arguments but " + std::to_string(positional) +
                   (positional == 1 ? " was" : " were") + " given");

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::optional<std::string> name = keyword_bytes(key);
            size_t index = count;
            if (name) {
                for (size_t i = 0; i < count; ++i) {
                    if (*name == names[i]) {
                        index = i;
                        break;
                    }
                }
            }
            // index stays at count when the key is not a str or matches no name; a non-str key is
            // shown through display_object.
            if (index == count) {
                std::string shown = name ? *name : display_object(key);
                type_error(params.display_name() + " got an unexpected keyword argument '" + shown +
                           "'");
            }
            // Dict keys are unique, so a slot is already set here only when a positional argument
            // filled it.
            if (slots[index] != nullptr)
                type_error(params.display_name() + " got multiple values for argument '" + *name +
                           "'");
            slots[index] = value;
        }
    }

    // With names (a, b, c) and a call f(1, c=3), b is missing, giving "f() missing 1 required
    // positional argument: 'b'".
    if (positional < count) {
        std::vector<const char*> missing;
        for (size_t i = 0; i < count; ++i)
            if (slots[i] == nullptr) missing.push_back(names[i]);
        if (!missing.empty())
            type_error(params.display_name() + " missing " + std::to_string(missing.size()) +
                       " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                       ": " + quoted_list(missing));
    }
    return slots;
}

void throw_conversion_error(PyObject* object, const char* target) {
    type_error("'" + type_name_of(object) + "' object cannot be converted to '" + target + "'");
}

double to_float(PyObject* object) {
    // -1.0 is also a valid result, so only an error that is actually pending marks a failure.
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
#ifdef PYPY_VERSION
        // PyPy's float conversion stops at objects without __float__; the
        // interpreter's own float() goes on to __index__.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && PyIndex_Check(object)) {
            PyErr_Clear();
            Ref index = Ref::steal(check(PyNumber_Index(object)));
            value = PyLong_AsDouble(index.get());
            if (value == -1.0 && PyErr_Occurred()) throw_python_error();
            return value;
        }
#endif
        throw_python_error();
    }
    return value;
}

std::uint64_t to_unsigned(PyObject* object) {
    unsigned long long value;
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        Ref index = Ref::steal(check(PyNumber_Index(object)));
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // A negative value or one above 64 bits makes the conversion fail with the sentinel and an
    // error set, and that error is thrown.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return value;
}

std::string to_text(PyObject* object) {
    std::optional<std::string> text = utf8_of(object);
    if (!text) throw_conversion_error(object, text_target);
    return std::move(*text);
}

// The span points into the bytes object's own buffer. bytes and its subclasses pass, while
// bytearray is refused.
std::span<const std::byte> to_bytes(PyObject* object) {
    if (!PyBytes_Check(object)) throw_conversion_error(object, bytes_target);
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(object, &data, &size));
    return {reinterpret_cast<const std::byte*>(data), static_cast<size_t>(size)};
}

PyObject* to_list(PyObject* object) {
    if (!PyList_Check(object)) throw_conversion_error(object, list_target);
    return object;
}

std::pair<double, double> to_float_pair(PyObject* object) {
    if (!PyTuple_Check(object)) throw_conversion_error(object, tuple_target);
    Py_ssize_t size = check(PyTuple_Size(object));
    // A wrong length is a ValueError, so convert_arg's naming rule leaves it without the argument
    // prefix.
    if (size != 2)
        throw PendingError(PyExc_ValueError,
                           "expected tuple of length 2, but got tuple of length " +
                               std::to_string(size));
    double first = to_float(check(PyTuple_GetItem(object, 0)));
    double second = to_float(check(PyTuple_GetItem(object, 1)));
    return {first, second};
}

namespace detail {

Py_ssize_t check_sequence(PyObject* object) {
    // A str is itself a sequence, so it is refused explicitly before the generic check; otherwise
    // each character would become an item.
    if (PyUnicode_Check(object)) type_error("a 'str' cannot be converted to a sequence of items");
    if (!PySequence_Check(object)) throw_conversion_error(object, sequence_target);
    Py_ssize_t hint = PySequence_Size(object);
    // The length is only used to reserve space, so an error in reading it is cleared and treated
    // as zero.
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    return hint;
}

void rethrow_named(const char* name) {
    const std::string prefix = std::string("argument '") + name + "': ";
    try {
        throw;
    } catch (const PendingError& error) {
        // PendingErrors of any other type are rethrown unchanged.
        if (error.type() != PyExc_TypeError) throw;
        // Testing the type of an error of our own means making it a Python
        // object first; the interpreter lock is let go for that moment.
        PyThreadState* state = PyEval_SaveThread();
        PyEval_RestoreThread(state);
        throw PendingError(PyExc_TypeError, prefix + error.text());
    } catch (const PythonError& error) {
        // Only an exception whose type is exactly TypeError is renamed, and subclasses pass
        // through as they were. For name "path", "'int' object cannot be converted to 'PyString'"
        // becomes "argument 'path': 'int' object cannot be converted to 'PyString'".
        if (reinterpret_cast<PyObject*>(Py_TYPE(error.value())) != PyExc_TypeError) throw;
        std::string text = prefix + display_object(error.value());
        Ref text_arg = text_object(text);
        if (!text_arg) throw_python_error();
        Ref replacement = Ref::steal(
            check(PyObject_CallFunctionObjArgs(PyExc_TypeError, text_arg.get(), nullptr)));
        PyObject* cause = PyException_GetCause(error.value());  // new reference or null
        if (cause != nullptr) PyException_SetCause(replacement.get(), cause);  // steals
        // Only the cause is copied over; the replacement takes neither the original's traceback
        // nor its context.
        throw PythonError::from_exception(std::move(replacement));
    }
}

}  // namespace detail

}  // namespace splat::binding
