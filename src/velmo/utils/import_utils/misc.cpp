// velmo.utils.import_utils.misc: import by dotted name, import-time hooks, host name resolution.
#include <glue/glue.h>

#include <array>

namespace nb = nanobind;
using glue::Call;

namespace {

// `first, second, third = seq`, with the interpreter's errors for anything that is not three
// items.
std::array<nb::object, 3> unpack_three(nb::handle seq) {
    PyObject *p = seq.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 3)
        return {nb::borrow(PyTuple_GET_ITEM(p, 0)), nb::borrow(PyTuple_GET_ITEM(p, 1)),
                nb::borrow(PyTuple_GET_ITEM(p, 2))};
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        // As the interpreter words it, for what has no iteration at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(p)->tp_iter && !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        glue::fail();
    }
    nb::object iterator = nb::steal(it);
    std::array<nb::object, 3> items;
    for (int i = 0; i < 3; ++i) {
        PyObject *next = PyIter_Next(it);
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            glue::fail();
        }
        items[(size_t) i] = nb::steal(next);
    }
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        glue::set_too_many_values_error(p, 3);
        glue::fail();
    }
    if (PyErr_Occurred()) glue::fail();
    return items;
}

nb::object import_module(const Call &c, nb::handle name) {
    return c.global(GLUE_NAME("importlib")).attr(GLUE_NAME("import_module"))(name);
}

// The whole name as a module, else the attribute after the last dot of the module before it.
nb::object import_from_name(Call &c) {
    nb::handle name = c[0];
    try {
        return import_module(c, name);
    } catch (nb::python_error &e) {
        // A failed module import is dropped without a trace; anything else is the caller's.
        if (!e.matches(PyExc_ImportError)) glue::reraise(e);
    }
    auto [module_part, separator, attribute] = unpack_three(name.attr("rpartition")("."));
    try {
        nb::object module = import_module(c, nb::len(module_part) ? module_part : nb::borrow(name));
        return nb::getattr(module, attribute);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) glue::reraise(e);
        nb::str message = glue::format("Failed to import '%S'", name.ptr());
        glue::raise_from(nb::handle(PyExc_ImportError)(message), e);
    }
}

// Runs `f` once, now, and gives it back unchanged: a module-level setup step.
nb::object on_import(Call &c) {
    c[0]();
    return nb::borrow(c[0]);
}

// The address text of the resolver's first answer for `hostname`.
nb::object translate_host(Call &c) {
    nb::object answers = c.global(GLUE_NAME("socket")).attr(GLUE_NAME("getaddrinfo"))(c[0], nb::none());
    return answers[0][4][0];
}

} // namespace

NB_MODULE(misc, m) {
    m.attr("__doc__") = "Import by dotted name, import-time hooks and host name resolution.";
    m.attr("importlib") = glue::import("importlib");
    m.attr("socket") = glue::import("socket");
    glue::function<import_from_name>(
        m, "import_from_name", "name",
        "Return the module named *name*, else the attribute after its last dot taken from the\n"
        "module before it; ImportError \"Failed to import '<name>'\" when neither exists.");
    glue::function<on_import>(m, "on_import", "f",
                              "Decorator: call *f* once with no arguments, now, and return *f* unchanged.");
    glue::function<translate_host>(m, "translate_host", "hostname",
                                   "Return the address text of the resolver's first answer for *hostname*.");
}
