// velmo.utils.__vintrel__: importing this module switches legacy imports on for the process.
//
// The import warns, registers with LegacyImporter every translation that installed packages
// advertise as entry points of the group named after this module, and installs the finder.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;

namespace {

constexpr const char *banner = "+-------------------------------------+\n"
                               "|   You have legacy imports enabled   |\n"
                               "+-------------------------------------+";

// One advertised object: a mapping of legacy to current names, or a translator pair.
void register_translations(Call &c, nb::handle advertised) {
    nb::object translations = nb::borrow(advertised);
    if (!glue::truth(translations)) translations = glue::new_dict();

    nb::object importer = c.global(GLUE_NAME("LegacyImporter"));
    nb::object register_ = importer.attr(GLUE_NAME("register"));
    const bool is_mapping = glue::is_instance(translations, c.global(GLUE_NAME("Mapping")));
    PyObject *res;
    if (is_mapping) {
        nb::dict names = glue::new_dict();
        if (PyDict_Merge(names.ptr(), translations.ptr(), 1) < 0) glue::fail();
        nb::tuple none = nb::steal<nb::tuple>(PyTuple_New(0));
        res = PyObject_Call(register_.ptr(), none.ptr(), names.ptr());
    } else {
        nb::object functions = nb::steal(PySequence_Tuple(translations.ptr()));
        if (!functions.is_valid()) glue::fail();
        res = PyObject_Call(register_.ptr(), functions.ptr(), nullptr);
    }
    if (!res) glue::fail();
    Py_DECREF(res);
}

nb::object initialize(Call &c) {
    c.global(GLUE_NAME("warnings"))
        .attr(GLUE_NAME("warn"))(nb::arg("message") = banner, nb::arg("category") = nb::handle(PyExc_ImportWarning));

    nb::object entry_points = c.global(GLUE_NAME("pkg_resources"))
                                  .attr(GLUE_NAME("iter_entry_points"))(c.global(GLUE_NAME("LEGACY_IMPORT_ENTRYPOINT")));
    for (nb::handle entry_point : entry_points) {
        nb::object advertised = entry_point.attr(GLUE_NAME("load"))();
        register_translations(c, advertised);
    }

    c.global(GLUE_NAME("LegacyImporter")).attr(GLUE_NAME("install"))();
    return nb::none();
}

} // namespace

GLUE_MODULE(__vintrel__, m) {
    m.attr("__doc__") = "Importing this module enables legacy imports: the legacy module names that\n"
                        "installed packages advertise import as their current modules.";
    m.attr("warnings") = glue::import("warnings");
    m.attr("pkg_resources") = glue::pkg_resources();
    m.attr("Mapping") = glue::import("collections.abc").attr("Mapping");
    m.attr("LegacyImporter") = glue::from_import(m, "import_utils", "LegacyImporter");
    m.attr("on_import") = glue::from_import(m, "import_utils", "on_import");
    m.attr("LEGACY_IMPORT_ENTRYPOINT") = "velmo.utils.__vintrel__";

    // Decorated by on_import, which runs the set-up now; the name is bound only once it succeeded.
    nb::object setup = glue::function_object<initialize>(m, "_initialize", "",
                                                         "Warn, register the advertised legacy translations and\n"
                                                         "install LegacyImporter; run once at import.");
    m.attr("_initialize") = m.attr("on_import")(setup);
}
