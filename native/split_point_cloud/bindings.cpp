// Python surface of the point-cloud split's configuration: the Patch and
// Config classes and the Config JSON text. Both classes hold plain records
// (json::PatchRecord, json::ConfigRecord); records cross between objects only
// as copies, so no two Python objects ever share one.
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/json_config.hpp"
#include "binding/params.hpp"
#include "binding/registrations.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "json/records.hpp"

namespace splat::binding {

namespace {

using json::ConfigRecord;
using json::PatchRecord;

// Builds a Python str from the text's bytes with its length given, so a zero byte inside the text
// does not cut it short.
PyObject* new_text(const std::string& text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A getter for any std::string member, picked at compile time by the member pointer, so one
// template serves output_file and input_file.
template <typename T, std::string T::*Field>
PyObject* get_text(const T& value) {
    return new_text(value.*Field);
}

// The new value is converted before the object is borrowed, so a value of the wrong type leaves
// the field as it was. The swap then moves the converted text into the field without copying it.
template <typename T, std::string T::*Field>
void set_text(PyObject* self, PyObject* new_value, const char* name) {
    std::string converted = convert_arg(name, new_value, to_text);
    ExclusiveBorrow<T> borrow(self);
    (borrow.value().*Field).swap(converted);
}

// ---- Patch ----

const Params patch_params{"Patch", "__new__", {"output_file"}};
// The names are in the order that bind_n<5> returns them in the structured binding below.
const Params with_bounds_params{"Patch",
                                "with_bounds",
                                {"output_file", "min_x", "min_y", "max_x", "max_y"}};

// Only output_file is set here. The four bounds keep the defaults of PatchRecord until they are
// assigned or with_bounds is used.
PatchRecord construct_patch(PyObject* args, PyObject* kwargs) {
    auto [output_file] = bind_n<1>(patch_params, args, kwargs);
    PatchRecord patch;
    patch.output_file = convert_arg("output_file", output_file, to_text);
    return patch;
}

// A class method by its signature, but the class it is called on is not
// used: the result is always a Patch.
PyObject* with_bounds(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [output_file, min_x, min_y, max_x, max_y] =
            bind_n<5>(with_bounds_params, args, kwargs);
        PatchRecord patch;
        patch.output_file = convert_arg("output_file", output_file, to_text);
        patch.min_x = convert_arg("min_x", min_x, to_float);
        patch.min_y = convert_arg("min_y", min_y, to_float);
        patch.max_x = convert_arg("max_x", max_x, to_float);
        patch.max_y = convert_arg("max_y", max_y, to_float);
        // The record is moved into the new object, so the Patch owns its own copy.
        return new_instance(patch_type(), std::move(patch));
    });
}

const ClassSpec<PatchRecord>& patch_spec() {
    using P = PatchRecord;
    // A function-local static, built once on the first call. Every later call returns the same
    // spec, which config_type and patch_type pass to type_object.
    static const ClassSpec<P> spec{
        "Patch",
        "Patch(output_file)\n--\n\n",
        &construct_patch,
        {
            {"min_x", &get_float<P, &P::min_x>, &set_float<P, &P::min_x>},
            {"min_y", &get_float<P, &P::min_y>, &set_float<P, &P::min_y>},
            {"max_x", &get_float<P, &P::max_x>, &set_float<P, &P::max_x>},
            {"max_y", &get_float<P, &P::max_y>, &set_float<P, &P::max_y>},
            {"output_file", &get_text<P, &P::output_file>, &set_text<P, &P::output_file>},
        },
        {
            {"with_bounds", as_method(&with_bounds), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
             "with_bounds($cls, output_file, min_x, min_y, max_x, max_y)\n--\n\n"},
        },
    };
    return spec;
}

// A copy of a Patch object's record, taken under a shared borrow of it.
PatchRecord copy_patch(PyObject* object) {
    return copy_instance<PatchRecord>(object, patch_type(), "Patch");
}

// Applies copy_patch to each item of the sequence, so the resulting vector holds only copies and
// no reference into any Patch object.
std::vector<PatchRecord> copy_patches(PyObject* object) { return to_sequence(object, copy_patch); }

// ---- Config ----

const Params config_params{"Config", "__new__", {"input_file"}};
const Params add_patch_params{"Config", "add_patch", {"patch"}};
const Params from_json_params{"Config", "from_json", {"json_str"}};
const Params from_file_params{"Config", "from_file", {"file_path"}};

ConfigRecord construct_config(PyObject* args, PyObject* kwargs) {
    auto [input_file] = bind_n<1>(config_params, args, kwargs);
    ConfigRecord config;
    config.input_file = convert_arg("input_file", input_file, to_text);
    return config;
}

PyObject* get_patches(const ConfigRecord& config) {
    // The list owns its slots from the start. If new_instance throws partway through, the Ref
    // frees the list along with the items already placed in it.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(config.patches.size()))));
    for (size_t i = 0; i < config.patches.size(); ++i) {
        // Each item is a new Patch built from a copy of the stored record. Changing a Patch read
        // from config.patches therefore leaves the Config unchanged, and reading the attribute
        // twice gives distinct objects.
        PyObject* patch = new_instance(patch_type(), PatchRecord(config.patches[i]));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), patch);  // steals patch
    }
    // The caller takes over the list's reference.
    return list.release();
}

// Every item is copied before the Config is touched, so a failing item
// leaves the old list in place.
void set_patches(PyObject* self, PyObject* new_value, const char* name) {
    std::vector<PatchRecord> converted = convert_arg(name, new_value, copy_patches);
    // The borrow is taken only after every item has been copied, so no Config is held while Python
    // objects are being read.
    ExclusiveBorrow<ConfigRecord> borrow(self);
    borrow.value().patches.swap(converted);
}

PyObject* add_patch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [patch] = bind_n<1>(add_patch_params, args, kwargs);
        // The instance is borrowed before its argument is converted.
        ExclusiveBorrow<ConfigRecord> borrow(self);
        PatchRecord copy = convert_arg("patch", patch, copy_patch);
        // Adding the same Patch twice stores two separate records. Later changes to that Patch
        // object do not reach either one.
        borrow.value().patches.push_back(std::move(copy));
        Py_RETURN_NONE;
    });
}

// The parsed record is moved into a new Config. from_json and from_file both end here, so the same
// text gives the same object and the same parse errors.
PyObject* new_config(std::string_view text) {
    return new_instance(config_type(), parse_config_text(text, json::parse_config));
}

// from_json and from_file are static: callable on the class or an instance,
// which is not used.
PyObject* from_json(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [json_str] = bind_n<1>(from_json_params, args, kwargs);
        std::string text = convert_arg("json_str", json_str, to_text);
        return new_config(text);
    });
}

PyObject* from_file(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [file_path] = bind_n<1>(from_file_params, args, kwargs);
        std::string path = convert_arg("file_path", file_path, to_text);
        std::string text;
        try {
            // Only IoError is turned into the OSError below. Any other exception from the read
            // passes through to guard unchanged.
            text = read_utf8_file(path);
        } catch (const IoError& error) {
            // A plain OSError whatever the kind, as the error's text.
            throw Error(ErrorType::OSError, "File read error: " + error.display());
        }
        return new_config(text);
    });
}

PyObject* to_json(PyObject* self, PyObject* /*no_args*/) {
    return guard([&]() -> PyObject* {
        // A shared borrow is enough because the record is only read while it is serialised.
        SharedBorrow<ConfigRecord> borrow(self);
        return new_text(json::config_to_json(borrow.value()));
    });
}

const ClassSpec<ConfigRecord>& config_spec() {
    using C = ConfigRecord;
    // Built once, like the Patch spec. The patches property copies in both directions, through
    // get_patches and set_patches, so a Config never shares a record with a Patch.
    static const ClassSpec<C> spec{
        "Config",
        "Config(input_file)\n--\n\n",
        &construct_config,
        {
            {"input_file", &get_text<C, &C::input_file>, &set_text<C, &C::input_file>},
            {"sample_percentage", &get_float<C, &C::sample_percentage>,
             &set_float<C, &C::sample_percentage>},
            {"min_z", &get_float<C, &C::min_z>, &set_float<C, &C::min_z>},
            {"max_z", &get_float<C, &C::max_z>, &set_float<C, &C::max_z>},
            {"patches", &get_patches, &set_patches},
        },
        {
            {"add_patch", as_method(&add_patch), METH_VARARGS | METH_KEYWORDS,
             "add_patch($self, patch)\n--\n\n"},
            {"from_json", as_method(&from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
             "from_json(json_str)\n--\n\n"},
            {"from_file", as_method(&from_file), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
             "from_file(file_path)\n--\n\n"},
            {"to_json", &to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
        },
    };
    return spec;
}

}  // namespace

// The type objects come from the static specs. patch_type is also what with_bounds, get_patches
// and copy_patch use, so a Patch made by any of them has this one type.
PyTypeObject* config_type() { return type_object(config_spec()); }
PyTypeObject* patch_type() { return type_object(patch_spec()); }

}  // namespace splat::binding
