// Binding the interpreter's (tuple, dict) arguments to declared parameters,
// and converting each bound object by the parameter's kind.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/errors.hpp"

namespace splat::binding {

// A callable's parameters: every one positional-or-keyword and required.
struct Params {
    const char* class_name;     // null for a module function
    const char* function_name;  // "__new__" for a constructor
    std::initializer_list<const char*> names;

    // "split_ply()" or "Config.add_patch()".
    std::string display_name() const;
};

// Matches the arguments to the parameters: one borrowed object per parameter,
// in parameter order, or a TypeError in the interpreter's own words.
std::vector<PyObject*> bind(const Params& params, PyObject* args, PyObject* kwargs);

template <size_t N>
std::array<PyObject*, N> bind_n(const Params& params, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound = bind(params, args, kwargs);
    std::array<PyObject*, N> out{};
    for (size_t i = 0; i < N && i < bound.size(); ++i) out[i] = bound[i];
    return out;
}

// The conversion TypeError: "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void throw_conversion_error(PyObject* object, const char* target);

// Target names shown for the built-in kinds.
inline constexpr const char* text_target = "PyString";
inline constexpr const char* bytes_target = "PyBytes";
inline constexpr const char* list_target = "PyList";
inline constexpr const char* tuple_target = "PyTuple";
inline constexpr const char* sequence_target = "Sequence";

// Conversions by kind. Each throws PythonError or PendingError.
double to_float(PyObject* object);
std::uint64_t to_unsigned(PyObject* object);
std::string to_text(PyObject* object);
std::span<const std::byte> to_bytes(PyObject* object);  // valid while the object lives
PyObject* to_list(PyObject* object);                    // borrowed, checked to be a list
std::pair<double, double> to_float_pair(PyObject* object);

template <typename Convert>
auto to_optional(PyObject* object, Convert convert) -> std::optional<decltype(convert(object))> {
    if (object == Py_None) return std::nullopt;
    return convert(object);
}

// A sequence (not a str) whose items are each converted by convert.
template <typename Convert>
auto to_sequence(PyObject* object, Convert convert) -> std::vector<decltype(convert(object))>;

// The naming rule: a conversion error whose type is exactly TypeError is
// replaced by a TypeError "argument '{name}': {text}" (keeping its cause);
// every other error passes unchanged.
template <typename Convert>
auto convert_arg(const char* name, PyObject* object, Convert convert) -> decltype(convert(object));

// ---- implementation details ----

namespace detail {
// Called inside a catch block: rethrows the error being handled under the
// naming rule.
[[noreturn]] void rethrow_named(const char* name);
// Refuses a str and anything the sequence check refuses; returns the
// length hint (0 when the length cannot be read).
Py_ssize_t check_sequence(PyObject* object);
}  // namespace detail

template <typename Convert>
auto to_sequence(PyObject* object, Convert convert) -> std::vector<decltype(convert(object))> {
    Py_ssize_t hint = detail::check_sequence(object);
    std::vector<decltype(convert(object))> out;
    // The length is only a hint: cap what is reserved ahead of the items.
    out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 1 << 20)));
    Ref iterator = Ref::steal(check(PyObject_GetIter(object)));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw_python_error();
            break;
        }
        out.push_back(convert(item.get()));
    }
    return out;
}

template <typename Convert>
auto convert_arg(const char* name, PyObject* object, Convert convert) -> decltype(convert(object)) {
    try {
        return convert(object);
    } catch (const PythonError&) {
        detail::rethrow_named(name);
    } catch (const PendingError&) {
        detail::rethrow_named(name);
    }
}

}  // namespace splat::binding
