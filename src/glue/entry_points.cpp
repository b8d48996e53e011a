// The entry-point API of setuptools' pkg_resources, with a stand-in where setuptools has none.
#include "entry_points.h"

#include "define.h"
#include "names.h"

namespace glue {
namespace {

// EntryPoint(entry_point): an importlib.metadata entry point as pkg_resources shows one.
nb::object entry_init(Call &c) {
    nb::handle entry = c[0];
    // Both names are read once, here, so an entry lacking either fails at construction. load()
    // afterwards needs only the entry kept in _entry_point.
    nb::setattr(c.self, GLUE_NAME("name"), nb::getattr(entry, GLUE_NAME("name")));
    nb::setattr(c.self, GLUE_NAME("module_name"), nb::getattr(entry, GLUE_NAME("module")));
    nb::setattr(c.self, GLUE_NAME("_entry_point"), entry);
    return nb::none();
}

nb::object entry_load(Call &c) {
    return nb::getattr(c.self, GLUE_NAME("_entry_point")).attr(GLUE_NAME("load"))();
}

// iter_entry_points(group, name=None): the group's entry points (only those called `name`
// when it is given) in the order of the installed distributions.
nb::object iter_entry_points(Call &c) {
    nb::handle group = c[0], name = c[1];
    nb::object found = c.global(GLUE_NAME("metadata")).attr(GLUE_NAME("entry_points"))(nb::arg("group") = group);
    nb::object wrap = c.global(GLUE_NAME("EntryPoint"));
    nb::list entries = new_list();
    for (nb::handle entry : found) {
        if (!name.is_none()) {
            // The comparison gives 1, 0 or -1, and -1 means it raised. That case must be tested
            // first: -1 counts as true, so the entry would otherwise be kept with an error still
            // set.
            int same = PyObject_RichCompareBool(nb::getattr(entry, GLUE_NAME("name")).ptr(), name.ptr(), Py_EQ);
            if (same < 0) fail();
            if (!same) continue;
        }
        entries.append(wrap(entry));
    }
    // The list is complete before its iterator is handed out, so a failure while comparing or
    // wrapping is raised by the call itself, not midway through the caller's loop. No match gives
    // an empty iterator.
    return nb::iter(entries);
}

nb::object metadata_adapter() {
    nb::object module = nb::steal(PyModule_New("pkg_resources_adapter"));
    if (!module.is_valid()) fail();
    nb::setattr(module, "__doc__",
                nb::str("Entry points read through importlib.metadata, offered as setuptools' "
                        "pkg_resources offers them."));
    nb::setattr(module, "metadata", nb::module_::import_("importlib.metadata"));
    ClassBuilder(module, "EntryPoint", {}, "An installed entry point: its name, module name and object.")
        .method<entry_init>("__init__", "self, entry_point")
        .method<entry_load>("load", "self", "Import the entry point's module and return its object.")
        .build();
    function<iter_entry_points>(module, "iter_entry_points", "group, name=None",
                                "Yield the entry points of *group* (only those called *name*, when given).");
    return module;
}

// Tells a missing pkg_resources from a missing module that pkg_resources itself imports: both
// raise ModuleNotFoundError, but only the first carries the name "pkg_resources".
bool names_pkg_resources(const nb::python_error &e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    PyObject *name = PyObject_GetAttrString(e.value().ptr(), "name");
    if (!name) { PyErr_Clear(); return false; }
    bool same = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "pkg_resources") == 0;
    Py_DECREF(name);
    return same;
}

} // namespace

nb::object pkg_resources() {
    nb::object warnings = nb::module_::import_("warnings");
    nb::object scope = warnings.attr("catch_warnings")();
    // Entering saves the warning filters and exiting puts them back, so this must come before
    // filterwarnings for the ignore rule to end with the import.
    scope.attr("__enter__")();
    nb::object module;
    try {
        warnings.attr("filterwarnings")("ignore", nb::arg("message") = "pkg_resources is deprecated");
        module = nb::module_::import_("pkg_resources");
    } catch (nb::python_error &e) {
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
        if (names_pkg_resources(e)) return metadata_adapter();
        throw;
    }
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return module;
}

} // namespace glue
