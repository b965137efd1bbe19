#include "binding/classes.hpp"

#include <deque>
#include <string_view>

namespace splat::binding {

void throw_no_attribute(PyObject* self, PyObject* name) {
    std::string attribute = display_object(name);
    throw PendingError(PyExc_AttributeError,
                       "'" + type_name_of(self) + "' object has no attribute '" + attribute + "'");
}

namespace detail {
namespace {

constexpr std::string_view module_prefix = "tarnbeck.splat._core.";

// The name the interpreter's own messages give a type: the bare name of a
// class made by a class statement, the dotted one of a type made in C
// outside the builtins.
std::string shown_type_name(PyObject* type) {
    std::string name;
    Ref bare = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    if (!bare || !str_lossy(bare.get(), name)) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    if (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type)) & Py_TPFLAGS_HEAPTYPE) return name;
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    std::string module_name;
    if (!module || !PyUnicode_Check(module.get()) || !str_lossy(module.get(), module_name)) {
        PyErr_Clear();
        return name;
    }
    return module_name == "builtins" ? name : module_name + "." + name;
}

// Assigning __name__ gives the type the bare name as its own, the one the
// interpreter's messages show ("'Patch' object has no attribute 'x'",
// "cannot pickle 'Patch' object"); __module__ and __qualname__ stay as they
// are.
bool rename_bare(PyObject* type, const char* name) {
    Ref bare = text_object(name);
    return bare && PyObject_SetAttrString(type, "__name__", bare.get()) == 0;
}

}  // namespace

void throw_not_built(PyObject* object, const char* class_name) {
    throw PendingError(PyExc_TypeError, "'" + type_name_of(object) + "' object is not a '" +
                                            class_name + "' built by its constructor");
}

void check_constructed_type(PyTypeObject* given, PyTypeObject* own, const char* name) {
    if (given == own && own != nullptr) return;
    const std::string own_name(name);
    if (given == nullptr)
        throw PendingError(PyExc_TypeError, own_name + ".__new__(): not enough arguments");
    PyObject* object = reinterpret_cast<PyObject*>(given);
    if (!PyType_Check(object))
        throw PendingError(PyExc_TypeError, own_name + ".__new__(X): X is not a type object (" +
                                                type_name_of(object) + ")");
    const std::string shown = shown_type_name(object);
    throw PendingError(PyExc_TypeError, own_name + ".__new__(" + shown + "): " + shown +
                                            " is not a subtype of " + own_name);
}

int refuse_assignment(PyObject* self, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name))
        throw PendingError(PyExc_TypeError,
                           "attribute name must be string, not '" + type_name_of(name) + "'");
#ifdef PYPY_VERSION
    // PyPy gives every instance a __dict__ that the generic assignment would
    // fill; refuse what an object without one refuses. __class__ cannot be
    // changed either, as CPython refuses it for these types.
    if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
        if (value == nullptr)
            throw PendingError(PyExc_TypeError, "can't delete __class__ attribute");
        throw PendingError(PyExc_TypeError,
                           "__class__ assignment only supported for mutable types or ModuleType "
                           "subclasses");
    }
    throw_no_attribute(self, name);
#else
    // Without an instance dictionary the interpreter's own assignment refuses
    // every attribute the class does not define, each in its own words.
    return check(PyObject_GenericSetAttr(self, name, value));
#endif
}

#ifdef PYPY_VERSION
PyObject* refuse_reduce(const char* name, PyObject* args) {
    if (args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) > 0) {
        const long protocol = PyLong_AsLong(PyTuple_GetItem(args, 0));
        if (protocol == -1 && PyErr_Occurred()) throw_python_error();
    }
    // Every protocol is refused with the type's name, as CPython refuses it.
    throw PendingError(PyExc_TypeError, "cannot pickle '" + std::string(name) + "' object");
}
#endif

bool name_in(PyObject* name, const std::vector<const char*>& names) {
    if (!PyUnicode_Check(name)) return false;
    for (const char* candidate : names)
        if (PyUnicode_CompareWithASCIIString(name, candidate) == 0) return true;
    return false;
}

PyTypeObject* build_type(const char* name, const char* doc, size_t basic_size,
                         std::vector<PyType_Slot>& slots) {
    // The interpreter keeps pointing at the name it was given: keep it for the life
    // of the process. The dotted form gives the type its __module__ (a bare
    // one would leave it out, with a warning) and a bare __name__; the type's
    // own name, which the interpreter's messages show, is made bare below.
    static std::deque<std::string> full_names;
    full_names.push_back(std::string(module_prefix) + name);

    std::vector<PyType_Slot> all = slots;
    all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    all.push_back({0, nullptr});
    PyType_Spec spec{full_names.back().c_str(), static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT,
                     all.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type != nullptr && !rename_bare(type, name)) Py_CLEAR(type);
    if (type == nullptr) {
        PythonError cause = PythonError::fetch();
        std::string text = std::string("An error occurred while initializing class ") + name;
        Ref text_arg = text_object(text);
        if (!text_arg) throw_python_error();
        Ref error = Ref::steal(
            check(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text_arg.get(), nullptr)));
        PyException_SetCause(error.get(), Ref::borrow(cause.value()).release());
        throw PythonError::from_exception(std::move(error));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace detail
}  // namespace splat::binding
