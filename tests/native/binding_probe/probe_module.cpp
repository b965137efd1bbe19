// A test-only extension module that drives parts of the binding layer from
// Python, so that they can be tested on every interpreter: the signal check
// (PyPy runs pending handlers only when Python code runs), and console lines,
// fault reports and loops of the worker pool written or run from an entry.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "console/console.hpp"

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
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               limit) {
            check_signals();
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return check(PyLong_FromLong(checks));
    });
}

const Params lines_params{nullptr, "lines", {"count", "text", "where"}};

// Writes `count` copies of text: where 0 prints them on standard output from
// the calling thread, 1 writes them on standard error from pool workers, 2
// raises a fault on each of `count` pool workers (each reported on standard
// error), 3 raises one fault on the calling thread, 4 writes them on standard
// error from the calling thread.
PyObject* lines(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [count_arg, text_arg, where_arg] = bind_n<3>(lines_params, args, kwargs);
        const std::uint64_t count = convert_arg("count", count_arg, to_unsigned);
        const std::string text = convert_arg("text", text_arg, to_text);
        const std::uint64_t where = convert_arg("where", where_arg, to_unsigned);
        if (where == 0) {
            for (std::uint64_t i = 0; i < count; ++i) console::print(text);
        } else if (where == 1) {
            parallel::for_each(
                count, [&](std::size_t) { console::print_error(text); }, parallel::Grain{1});
        } else if (where == 2) {
            parallel::for_each(
                count, [&](std::size_t) { raise_fault(text); }, parallel::Grain{1});
        } else if (where == 3) {
            raise_fault(text);
        } else {
            for (std::uint64_t i = 0; i < count; ++i) console::print_error(text);
        }
        Py_RETURN_NONE;
    });
}

const Params loop_params{nullptr, "pool_loop", {"count"}};

// Runs a loop of `count` iterations of a millisecond each on the worker pool;
// returns how many distinct workers took part.
PyObject* pool_loop(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [count_arg] = bind_n<1>(loop_params, args, kwargs);
        const std::uint64_t count = convert_arg("count", count_arg, to_unsigned);
        std::vector<std::atomic<int>> used(parallel::worker_count());
        parallel::for_each(
            count,
            [&](std::size_t) {
                used[parallel::worker_index()].store(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            parallel::Grain{1});
        long workers = 0;
        for (auto& flag : used) workers += flag.load();
        return check(PyLong_FromLong(workers));
    });
}

PyMethodDef methods[] = {
    {"check_signals_for", as_method(&check_signals_for), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lines", as_method(&lines), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pool_loop", as_method(&pool_loop), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {PyModuleDef_HEAD_INIT,
                         "_binding_probe",
                         nullptr,
                         0,
                         methods,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};

}  // namespace
}  // namespace splat::binding

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__binding_probe(void);

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__binding_probe(void) {
    splat::binding::install_lock_hooks();
    return PyModule_Create2(&splat::binding::probe_def, PYTHON_ABI_VERSION);
}
