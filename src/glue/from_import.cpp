// `from .sibling import name` in a module body.
#include "from_import.h"

#include "fail.h"

namespace glue {

nb::object from_import(nb::handle module, const char *sibling, const char *name) {
    nb::str own_name = nb::borrow<nb::str>(nb::getattr(module, "__name__"));
    // For a module named "a.b.c" this gives "a.b", so sibling "d" is imported as "a.b.d".
    nb::object package = own_name.attr("rpartition")(".")[0];
    nb::str full = nb::str("{}.{}").format(package, sibling);
    nb::object target = nb::steal(PyImport_Import(full.ptr()));
    if (!target.is_valid()) fail();
    nb::str attr(name);
    PyObject *value = PyObject_GetAttr(target.ptr(), attr.ptr());
    if (value) return nb::steal(value);
    // Only AttributeError means the name is absent. Anything else, such as an error from a
    // module-level __getattr__, propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    // A submodule of that name that is already imported, as the import statement accepts.
    nb::str submodule = nb::str("{}.{}").format(full, attr);
    // The result is borrowed, and null without an error means no such entry.
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) fail();
    PyObject *path = PyModule_Check(target.ptr()) ? PyModule_GetFilenameObject(target.ptr()) : nullptr;
    // A module without a usable __file__ leaves an error set here. It is dropped so that the
    // ImportError below is raised, with "unknown location".
    if (!path) PyErr_Clear();
    nb::object path_obj = nb::steal(path);
    nb::str message = path_obj.is_valid()
                          ? nb::str("cannot import name {!r} from {!r} ({})").format(attr, full, path_obj)
                          : nb::str("cannot import name {!r} from {!r} (unknown location)").format(attr, full);
    PyErr_SetImportError(message.ptr(), full.ptr(), path_obj.is_valid() ? path_obj.ptr() : nullptr);
    fail();
}

} // namespace glue
