// velmo.utils.import_utils.misc: import by dotted name, import-time hooks, host name resolution.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;

namespace {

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
    nb::object parts[3]; // module, separator, attribute
    glue::unpack_into(name.attr("rpartition")("."), parts, 3);
    const nb::object &module_part = parts[0], &attribute = parts[2];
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

GLUE_NB_MODULE(misc, m) {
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
