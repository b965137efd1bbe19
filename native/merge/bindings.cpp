// Python surface of PLY merging: merge_ply_files_py(config_json).
#include <Python.h>

#include <string>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/json_config.hpp"
#include "binding/params.hpp"
#include "binding/registrations.hpp"
#include "common/error.hpp"
#include "json/records.hpp"
#include "merge/merge.hpp"

namespace splat::binding {
namespace {

const Params merge_params{nullptr, "merge_ply_files_py", {"config_json"}};

PyObject* merge_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [config_json] = bind_n<1>(merge_params, args, kwargs);
        std::string text = convert_arg("config_json", config_json, to_text);
        json::MergeConfig config = parse_config_text(text, json::parse_merge_config);
        // A failed metadata query arrives as an IoError, which the guard
        // raises as the OSError subclass of its kind.
        merge::merge_ply_files(config);
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef* merge_ply_files_py_function() {
    static PyMethodDef record{"merge_ply_files_py", as_method(&merge_entry),
                              METH_VARARGS | METH_KEYWORDS,
                              "merge_ply_files_py(config_json)\n--\n\n"};
    return &record;
}

}  // namespace splat::binding
