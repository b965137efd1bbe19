// The registration functions of the tools' bindings: one declaration per name
// that the module offers, in the order of the registration list in
// native/module.cpp. Each is defined in the bindings.cpp of its tool, which
// includes this header so that the compiler checks the two agree.
//
// A class gives its type cell (built on first use from its ClassSpec, see
// binding/classes.hpp); a function gives its static record:
//   PyMethodDef* patches_function() {
//       static PyMethodDef record{"patches", as_method(&patches_entry),
//                                 METH_VARARGS | METH_KEYWORDS, "patches(...)\n--\n\n"};
//       return &record;
//   }
// where patches_entry(self, args, kwargs) runs its body inside guard().
//
// A new name gets its line here at its place in the list, named
// <name in snake_case>_type for a class and <name>_function for a function.
#pragma once

#include <Python.h>

namespace splat::binding {

PyTypeObject* config_type();                 // Config
PyTypeObject* patch_type();                  // Patch
PyMethodDef* split_ply_function();           // split_ply
PyTypeObject* bounding_box_type();           // BoundingBox
PyMethodDef* patches_function();             // patches
PyMethodDef* cleanup_splats_function();      // cleanup_splats
PyMethodDef* merge_ply_files_py_function();  // merge_ply_files_py
PyMethodDef* split_cameras_json_function();  // split_cameras_json
PyTypeObject* ortho_cells_type();            // OrthoCells

}  // namespace splat::binding
