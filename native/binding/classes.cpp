#include "binding/classes.hpp"

#include <deque>

namespace splat::binding {

void throw_no_attribute(PyObject* self, PyObject* name) {
    std::string attribute = display_object(name);
    throw PendingError(PyExc_AttributeError, "'" + type_name_of(self) + "' object has no attribute '" +
                                                 attribute + "'");
}

namespace detail {

bool name_in(PyObject* name, const std::vector<const char*>& names) {
    if (!PyUnicode_Check(name)) return false;
    for (const char* candidate : names)
        if (PyUnicode_CompareWithASCIIString(name, candidate) == 0) return true;
    return false;
}

PyTypeObject* build_type(const char* name, const char* doc, size_t basic_size,
                         std::vector<PyType_Slot>& slots) {
    // The interpreter keeps pointing at the name it was given: keep it for the life
    // of the process. The dotted form gives __module__; __name__ stays bare.
    static std::deque<std::string> full_names;
    full_names.push_back(std::string("tarnbeck.splat._core.") + name);

    std::vector<PyType_Slot> all = slots;
    all.push_back({Py_tp_doc, const_cast<char*>(doc)});
    all.push_back({0, nullptr});
    PyType_Spec spec{full_names.back().c_str(), static_cast<int>(basic_size), 0,
                     Py_TPFLAGS_DEFAULT, all.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        PythonError cause = PythonError::fetch();
        std::string text = std::string("An error occurred while initializing class ") + name;
        Ref error = Ref::steal(check(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str())));
        PyException_SetCause(error.get(), Ref::borrow(cause.value()).release());
        throw PythonError::from_exception(std::move(error));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace detail
}  // namespace splat::binding
