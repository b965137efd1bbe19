// Python surface of COLMAP model splitting: split_cameras_json(config_json).
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/json_config.hpp"
#include "binding/params.hpp"
#include "binding/ref.hpp"
#include "binding/registrations.hpp"
#include "common/error.hpp"
#include "json/records.hpp"
#include "split_cameras/splitter.hpp"

namespace splat::binding {
namespace {

const Params split_cameras_params{nullptr, "split_cameras_json", {"config_json"}};

void set_count(PyObject* dict, const char* key, std::uint64_t value) {
    // Ref owns the new integer's reference; PyDict_SetItemString takes its own reference, so the
    // dict keeps the value after the Ref drops its reference at scope end.
    Ref number = Ref::steal(check(PyLong_FromUnsignedLongLong(value)));
    check(PyDict_SetItemString(dict, key, number.get()));
}

PyObject* split_cameras_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [config_json] = bind_n<1>(split_cameras_params, args, kwargs);
        std::string text = convert_arg("config_json", config_json, to_text);
        json::SplitCamerasConfig config = parse_config_text(text, json::parse_split_cameras_config);
        split_cameras::SplitResult result;
        // Only IoError from the splitter is rewrapped, as a RuntimeError prefixed "Camera
        // splitting failed: "; other errors, such as those from binding or parsing the config
        // above, pass through unchanged.
        try {
            result = split_cameras::ColmapSplitter(std::move(config)).split_cameras();
        } catch (const IoError& error) {
            throw Error(ErrorType::RuntimeError, "Camera splitting failed: " + error.display());
        }
        // The result is a dict of seven counts, each keyed by the name of its SplitResult field.
        Ref counts = Ref::steal(check(PyDict_New()));
        set_count(counts.get(), "cameras_loaded", result.cameras_loaded);
        set_count(counts.get(), "images_loaded", result.images_loaded);
        set_count(counts.get(), "points3d_loaded", result.points3d_loaded);
        set_count(counts.get(), "patches_written", result.patches_written);
        set_count(counts.get(), "total_cameras_written", result.total_cameras_written);
        set_count(counts.get(), "total_images_written", result.total_images_written);
        set_count(counts.get(), "total_points3d_written", result.total_points3d_written);
        // release hands the dict's reference to the caller, so it outlives the Ref.
        return counts.release();
    });
}

}  // namespace

PyMethodDef* split_cameras_json_function() {
    // Static so the returned pointer stays valid after the call; the "name(args)\n--\n\n"
    // docstring head is CPython's form for a text signature.
    static PyMethodDef record{"split_cameras_json", as_method(&split_cameras_entry),
                              METH_VARARGS | METH_KEYWORDS,
                              "split_cameras_json(config_json)\n--\n\n"};
    return &record;
}

}  // namespace splat::binding
