// Python surface of camera patch planning: the BoundingBox class.
#include <Python.h>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"

namespace splat::binding {
namespace {

struct BoundingBoxValue {
    double min_x;
    double max_x;
    double min_y;
    double max_y;
};

const Params bounding_box_params{"BoundingBox", "__new__", {"min_x", "max_x", "min_y", "max_y"}};

BoundingBoxValue construct_bounding_box(PyObject* args, PyObject* kwargs) {
    auto [min_x, max_x, min_y, max_y] = bind_n<4>(bounding_box_params, args, kwargs);
    BoundingBoxValue value;
    value.min_x = convert_arg("min_x", min_x, to_float);
    value.max_x = convert_arg("max_x", max_x, to_float);
    value.min_y = convert_arg("min_y", min_y, to_float);
    value.max_y = convert_arg("max_y", max_y, to_float);
    return value;
}

PyObject* get_width(const BoundingBoxValue& box) { return check(PyFloat_FromDouble(box.max_x - box.min_x)); }
PyObject* get_height(const BoundingBoxValue& box) { return check(PyFloat_FromDouble(box.max_y - box.min_y)); }

using Box = BoundingBoxValue;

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

PyTypeObject* bounding_box_type() { return type_object(bounding_box_spec()); }

// A new BoundingBox object holding the four bounds.
PyObject* new_bounding_box(double min_x, double max_x, double min_y, double max_y) {
    return new_instance(bounding_box_type(), Box{min_x, max_x, min_y, max_y});
}

}  // namespace splat::binding
