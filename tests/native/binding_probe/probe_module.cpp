// A test-only extension module that drives the binding layer's signal check
// from Python, so that it can be tested on every interpreter (PyPy runs
// pending handlers only when Python code runs).
#include <Python.h>

#include <chrono>
#include <thread>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"

namespace splat::binding {
namespace {

const Params check_params{nullptr, "check_signals_for", {"seconds"}};

// Checks for signals every millisecond for up to `seconds`; returns the
// number of checks made, or raises what a signal handler raised.
PyObject* check_signals_for(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [seconds] = bind_n<1>(check_params, args, kwargs);
        const double limit = convert_arg("seconds", seconds, to_float);
        const auto start = std::chrono::steady_clock::now();
        long checks = 0;
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < limit) {
            check_signals();
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return check(PyLong_FromLong(checks));
    });
}

PyMethodDef methods[] = {
    {"check_signals_for", as_method(&check_signals_for), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_binding_probe", nullptr, 0, methods,
                         nullptr,        nullptr,          nullptr, nullptr};

}  // namespace
}  // namespace splat::binding

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__binding_probe(void);

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__binding_probe(void) {
    return PyModule_Create2(&splat::binding::probe_def, PYTHON_ABI_VERSION);
}
