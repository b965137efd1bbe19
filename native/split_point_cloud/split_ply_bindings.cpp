// Python surface of the point-cloud split: split_ply(config).
#include <Python.h>

#include <optional>
#include <string>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "binding/ref.hpp"
#include "binding/registrations.hpp"
#include "json/records.hpp"
#include "split_point_cloud/split_ply.hpp"

namespace splat::binding {
namespace {

const Params split_ply_params{nullptr, "split_ply", {"config"}};

#ifdef PYPY_VERSION
// PyPy runs signal handlers only where its interpreter or its compiled code
// looks at the ticker. A function without a loop, once the JIT has compiled
// it (after a few thousand calls), never looks; a loop does so on every turn.
void pypy_run_pending_actions() {
    static PyObject* turn = nullptr;
    if (turn == nullptr) {
        Ref code =
            Ref::steal(check(Py_CompileString("def turn():\n    for _ in (0, 1):\n        pass\n",
                                              "<signal check>", Py_file_input)));
        Ref globals = Ref::steal(check(PyDict_New()));
        check(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
        Ref done = Ref::steal(check(PyEval_EvalCode(code.get(), globals.get(), globals.get())));
        PyObject* function = PyDict_GetItemString(globals.get(), "turn");  // borrowed
        if (function == nullptr)
            throw PendingError(PyExc_SystemError, "the signal check could not be set up");
        turn = Ref::borrow(function).release();
    }
    Ref result = Ref::steal(check(PyObject_CallObject(turn, nullptr)));
}
#endif

// The check the core makes at its fixed points: runs the pending signal
// handlers and hands back, as text, the exception one of them raised (which
// is thereby taken off the interpreter). A handler may touch the Config
// under the call's borrow; an assignment there fails in the handler.
std::optional<std::string> check_for_signals() {
    try {
#ifdef PYPY_VERSION
        pypy_run_pending_actions();
#endif
        check_signals();
        return std::nullopt;
    } catch (const PythonError& error) {
        return display_exception(error.value());
    }
}

void set_count(PyObject* dict, const char* key, std::uint64_t value) {
    Ref number = Ref::steal(check(PyLong_FromUnsignedLongLong(value)));
    check(PyDict_SetItemString(dict, key, number.get()));
}

PyObject* split_ply_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [config_arg] = bind_n<1>(split_ply_params, args, kwargs);
        // Held until the call returns: the Config stays readable, and no
        // property of it can change while the split reads it.
        SharedBorrow<json::ConfigRecord> config =
            convert_arg("config", config_arg, [](PyObject* o) {
                return borrow_instance<json::ConfigRecord>(o, config_type(), "Config");
            });
        Ref result = Ref::steal(check(PyDict_New()));
        const split_point_cloud::SplitResult counts =
            split_point_cloud::split_ply(config.value(), check_for_signals);
        set_count(result.get(), "points_loaded", counts.points_loaded);
        set_count(result.get(), "total_points_written", counts.total_points_written);
        set_count(result.get(), "patches_written", counts.patches_written);
        return result.release();
    });
}

}  // namespace

PyMethodDef* split_ply_function() {
    static PyMethodDef record{"split_ply", as_method(&split_ply_entry),
                              METH_VARARGS | METH_KEYWORDS, "split_ply(config)\n--\n\n"};
    return &record;
}

}  // namespace splat::binding
