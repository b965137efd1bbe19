// The module _core: its one exported symbol, the initialiser, and the
// registration list, the only list of the names that the module offers.
#include <Python.h>

#include <cstdlib>

#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "binding/ref.hpp"
#include "binding/registrations.hpp"
#include "common/fault.hpp"

namespace splat::binding {

namespace {

struct Registration {
    const char* class_name;      // for a class
    PyTypeObject* (*type)();     // for a class: its type cell
    PyMethodDef* (*function)();  // for a function: its record
};

constexpr Registration add_class(const char* name, PyTypeObject* (*type)()) {
    return {name, type, nullptr};
}
constexpr Registration add_function(PyMethodDef* (*record)()) { return {nullptr, nullptr, record}; }

// In this order: Config, Patch, split_ply, BoundingBox, patches,
// cleanup_splats, merge_ply_files_py, split_cameras_json, OrthoCells.
// Each entry keeps its place; an entry is listed only once it works.
const Registration registrations[] = {
    add_class("Config", &config_type),
    add_class("Patch", &patch_type),
    add_function(&split_ply_function),
    add_class("BoundingBox", &bounding_box_type),
    add_function(&patches_function),
    add_function(&cleanup_splats_function),
    add_function(&merge_ply_files_py_function),
    add_function(&split_cameras_json_function),
    add_class("OrthoCells", &ortho_cells_type),
};

// A single-phase module without per-module state: the names live in the
// module's dictionary, filled once by register_all.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_core",
    .m_doc = "The main native module of tarnbeck.splat.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* module_cell = nullptr;

// Appends name to the module's __all__ (creating the list on first use),
// then sets the attribute.
void add_step(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = Ref::steal(check(PyList_New(0)));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) throw_conversion_error(all.get(), list_target);
    Ref text = Ref::steal(check(PyUnicode_FromString(name)));
    if (PyList_Append(all.get(), text.get()) != 0) {
        PyErr_Clear();
        raise_fault(std::string("could not append __name__ to __all__: ") + name);
    }
    check(PyObject_SetAttrString(module, name, value));
}

void register_all(PyObject* module) {
    for (const Registration& entry : registrations) {
        if (entry.type != nullptr) {
            PyTypeObject* type = entry.type();
            add_step(module, entry.class_name, reinterpret_cast<PyObject*>(type));
        } else {
            Ref module_name = Ref::steal(check(PyObject_GetAttrString(module, "__name__")));
            Ref function =
                Ref::steal(check(PyCFunction_NewEx(entry.function(), module, module_name.get())));
            Ref name = Ref::steal(check(PyObject_GetAttrString(function.get(), "__name__")));
            if (!PyUnicode_Check(name.get())) throw_conversion_error(name.get(), text_target);
            std::string text = to_text(name.get());
            add_step(module, text.c_str(), function.get());
        }
    }
}

PyObject* initialise() noexcept {
    return guard([]() -> PyObject* {
        if (module_cell != nullptr) {
            Py_INCREF(module_cell);
            return module_cell;
        }
        install_lock_hooks();
        Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
        if (!module) throw_python_error();
        register_all(module.get());
        module_cell = module.get();
        Py_INCREF(module_cell);  // the cell's own reference, never released
        return module.release();
    });
}

}  // namespace
}  // namespace splat::binding

// The interpreter finds the initialiser by its name alone.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void);

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
    return splat::binding::initialise();
}
