// Python surface of camera patch planning: the BoundingBox class and the
// patches function.
#include <Python.h>

#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "binding/registrations.hpp"
#include "patches/planner.hpp"

namespace splat::binding {
namespace {

// The four bounds a BoundingBox object holds; width and height are computed from them on each
// read, not stored.
struct BoundingBoxValue {
    double min_x;
    double max_x;
    double min_y;
    double max_y;
};

const Params bounding_box_params{"BoundingBox", "__new__", {"min_x", "max_x", "min_y", "max_y"}};

// Binds the four arguments by position or keyword, then converts each to a float in signature
// order, passing the name of the argument being converted.
BoundingBoxValue construct_bounding_box(PyObject* args, PyObject* kwargs) {
    auto [min_x, max_x, min_y, max_y] = bind_n<4>(bounding_box_params, args, kwargs);
    BoundingBoxValue value;
    value.min_x = convert_arg("min_x", min_x, to_float);
    value.max_x = convert_arg("max_x", max_x, to_float);
    value.min_y = convert_arg("min_y", min_y, to_float);
    value.max_y = convert_arg("max_y", max_y, to_float);
    return value;
}

// Not clamped: max_x 5.0 and min_x 2.0 give 3.0, and a box whose min_x is above its max_x gives a
// negative width.
PyObject* get_width(const BoundingBoxValue& box) {
    return check(PyFloat_FromDouble(box.max_x - box.min_x));
}
PyObject* get_height(const BoundingBoxValue& box) {
    return check(PyFloat_FromDouble(box.max_y - box.min_y));
}

using Box = BoundingBoxValue;

// Built once, on the first call. The docstring's signature line followed by "--" and a blank line
// is the CPython text-signature form. Width and height are given no setter, unlike the four
// bounds.
const ClassSpec<Box>& bounding_box_spec() {
    static const ClassSpec<Box> spec{
        "BoundingBox",
        "BoundingBox(min_x, max_x, min_y, max_y)\n--\n\n",
        &construct_bounding_box,
        {
            {"min_x", &get_float<Box, &Box::min_x>, &set_float<Box, &Box::min_x>},
            {"max_x", &get_float<Box, &Box::max_x>, &set_float<Box, &Box::max_x>},
            {"min_y", &get_float<Box, &Box::min_y>, &set_float<Box, &Box::min_y>},
            {"max_y", &get_float<Box, &Box::max_y>, &set_float<Box, &Box::max_y>},
            {"width", &get_width, nullptr},
            {"height", &get_height, nullptr},
        },
        {},
    };
    return spec;
}

}  // namespace

// Outside the unnamed namespace so other files can reach the type; every call goes through the one
// static spec.
PyTypeObject* bounding_box_type() { return type_object(bounding_box_spec()); }

namespace {

// A new BoundingBox object holding the four bounds.
PyObject* new_bounding_box(double min_x, double max_x, double min_y, double max_y) {
    return new_instance(bounding_box_type(), Box{min_x, max_x, min_y, max_y});
}

// No class name, as patches is a module function rather than a method.
const Params patches_params{nullptr,
                            "patches",
                            {"camera_positions", "max_cameras", "buffer_meters", "target_bins"}};

patches::Position to_position(PyObject* object) {
    auto [x, y] = to_float_pair(object);
    return {x, y};
}

std::vector<patches::Position> to_positions(PyObject* object) {
    return to_sequence(object, to_position);
}

// An empty value lets the planner apply its own default through value_or.
std::optional<std::uint64_t> to_optional_unsigned(PyObject* object) {
    return to_optional(object, to_unsigned);
}

std::optional<double> to_optional_float(PyObject* object) { return to_optional(object, to_float); }

PyObject* patches_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [positions, max_cameras, buffer_meters, target_bins] =
            bind_n<4>(patches_params, args, kwargs);
        // The positions are converted before the three optional settings, so arguments are checked
        // in signature order.
        std::vector<patches::Position> converted =
            convert_arg("camera_positions", positions, to_positions);
        const auto limit = convert_arg("max_cameras", max_cameras, to_optional_unsigned);
        const auto buffer = convert_arg("buffer_meters", buffer_meters, to_optional_float);
        const auto bins = convert_arg("target_bins", target_bins, to_optional_unsigned);

        // The planner raises ValueError for empty positions or when no plan fits, and prints its
        // closing line when the strip programme runs.
        const std::vector<patches::Rect> rects =
            patches::patches(std::move(converted), limit, buffer, bins);
        Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rects.size()))));
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const patches::Rect& r = rects[i];
            PyObject* box = new_bounding_box(r.min_x, r.max_x, r.min_y, r.max_y);
            // The list is freshly made and i is always in range, so the returned status is not
            // checked.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), box);  // steals box
        }
        return list.release();
    });
}

}  // namespace

PyMethodDef* patches_function() {
    // Static so the pointer returned below stays valid; METH_VARARGS | METH_KEYWORDS matches
    // patches_entry taking an argument tuple and a keyword dictionary.
    static PyMethodDef record{"patches", as_method(&patches_entry), METH_VARARGS | METH_KEYWORDS,
                              "patches(camera_positions, max_cameras, buffer_meters, target_bins)"
                              "\n--\n\n"};
    return &record;
}

}  // namespace splat::binding
