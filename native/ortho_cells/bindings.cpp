// Python surface of orthographic cells: the OrthoCells class, which loads a
// splat PLY once and answers get_bounds, write_ply_file and
// extract_all_cells from the copy in memory.
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/params.hpp"
#include "binding/registrations.hpp"
#include "ortho_cells/ortho_cells.hpp"

namespace splat::binding {
namespace {

using Value = ortho_cells::OrthoCells;

const Params construct_params{"OrthoCells", "__new__", {"ply_path"}};
const Params write_params{"OrthoCells",
                          "write_ply_file",
                          {"output_path", "vertex_data", "vertex_count"}};
const Params extract_params{"OrthoCells", "extract_all_cells", {"cells"}};

Value construct(PyObject* args, PyObject* kwargs) {
    auto [ply_path] = bind_n<1>(construct_params, args, kwargs);
    const std::string path = convert_arg("ply_path", ply_path, to_text);
    // File errors come out as IoError, which the guard raises as the OSError
    // subclass of their kind.
    return ortho_cells::load(path);
}

PyObject* get_bounds(PyObject* self, PyObject* /*unused*/) {
    return guard([&]() -> PyObject* {
        SharedBorrow<Value> borrow(self);
        const ortho_cells::Bounds b = ortho_cells::get_bounds(borrow.value());
        return check(Py_BuildValue("(ddddd)", b.min_x, b.max_x, b.min_y, b.max_y, b.mean_z));
    });
}

PyObject* write_ply_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [output_path, vertex_data, vertex_count] = bind_n<3>(write_params, args, kwargs);
        SharedBorrow<Value> borrow(self);
        const std::string path = convert_arg("output_path", output_path, to_text);
        // Written from the bytes object in place: the argument tuple keeps it
        // alive for the call.
        const std::span<const std::byte> records =
            convert_arg("vertex_data", vertex_data, to_bytes);
        const std::uint64_t count = convert_arg("vertex_count", vertex_count, to_unsigned);
        if (std::optional<IoError> error =
                ortho_cells::write_ply_file(borrow.value().header_lines, path, records, count))
            throw *error;
        Py_RETURN_NONE;
    });
}

// One item of the cells list: a tuple whose items 0 to 3 are the bounds and
// item 4 the output path, each taken and converted in turn.
ortho_cells::CellSpec to_cell(PyObject* item) {
    if (!PyTuple_Check(item)) throw_conversion_error(item, tuple_target);
    auto take = [&](Py_ssize_t index) { return check(PyTuple_GetItem(item, index)); };
    ortho_cells::CellSpec cell;
    cell.x_min = to_float(take(0));
    cell.x_max = to_float(take(1));
    cell.y_min = to_float(take(2));
    cell.y_max = to_float(take(3));
    cell.output_path = to_text(take(4));
    return cell;
}

std::vector<ortho_cells::CellSpec> to_cells(PyObject* list) {
    std::vector<ortho_cells::CellSpec> cells;
    // The items' __float__ may run Python code that changes the list, so its
    // length is read afresh and each item is held while it is converted.
    for (Py_ssize_t i = 0;; ++i) {
        const Py_ssize_t size = PyList_Size(list);
        if (size < 0) throw_python_error();
        if (i >= size) break;
        Ref item = Ref::borrow(check(PyList_GetItem(list, i)));
        cells.push_back(to_cell(item.get()));
    }
    return cells;
}

PyObject* extract_all_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto [cells_arg] = bind_n<1>(extract_params, args, kwargs);
        SharedBorrow<Value> borrow(self);
        PyObject* list = convert_arg("cells", cells_arg, to_list);
        const std::vector<ortho_cells::CellSpec> cells = to_cells(list);
        ortho_cells::extract_all_cells(borrow.value(), cells);
        Py_RETURN_NONE;
    });
}

const ClassSpec<Value>& ortho_cells_spec() {
    static const ClassSpec<Value> spec{
        "OrthoCells",
        "OrthoCells(ply_path)\n--\n\n",
        &construct,
        {},
        {
            {"get_bounds", &get_bounds, METH_NOARGS, "get_bounds($self)\n--\n\n"},
            {"write_ply_file", as_method(&write_ply_file), METH_VARARGS | METH_KEYWORDS,
             "write_ply_file($self, output_path, vertex_data, vertex_count)\n--\n\n"},
            {"extract_all_cells", as_method(&extract_all_cells), METH_VARARGS | METH_KEYWORDS,
             "extract_all_cells($self, cells)\n--\n\n"},
        },
    };
    return spec;
}

}  // namespace

PyTypeObject* ortho_cells_type() { return type_object(ortho_cells_spec()); }

}  // namespace splat::binding
