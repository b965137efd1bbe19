// Python surface of the splat cleanup: cleanup_splats(config_json).
#include <Python.h>

#include <string>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/json_config.hpp"
#include "binding/params.hpp"
#include "binding/registrations.hpp"
#include "cleanup/cleanup.hpp"
#include "common/error.hpp"
#include "json/records.hpp"

namespace splat::binding {
namespace {

const Params cleanup_params{nullptr, "cleanup_splats", {"config_json"}};

PyObject* cleanup_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [config_json] = bind_n<1>(cleanup_params, args, kwargs);
        std::string text = convert_arg("config_json", config_json, to_text);
        // A config that fails to convert or parse ends the call here, before cleanup_ply opens any
        // file.
        json::CleanConfig config = parse_config_text(text, json::parse_clean_config);
        try {
            // Only IoError is remapped; the Error values that cleanup_ply throws, such as
            // ValueError for a zero radius, pass through unchanged.
            cleanup::cleanup_ply(config);
        } catch (const IoError& error) {
            // Every file error of the cleanup is a plain OSError, whatever
            // its kind.
            throw Error(ErrorType::OSError, error.display());
        }
        // None is returned only after the kept file, and the discarded file if one was asked for,
        // are written.
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef* cleanup_splats_function() {
    // The record is built once and returned by address on every call.
    static PyMethodDef record{"cleanup_splats", as_method(&cleanup_entry),
                              METH_VARARGS | METH_KEYWORDS, "cleanup_splats(config_json)\n--\n\n"};
    return &record;
}

}  // namespace splat::binding
