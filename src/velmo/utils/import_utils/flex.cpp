// velmo.utils.import_utils.flex: a loader that turns what a user gave for a module (a loaded
// module's name, a module object, a source file path or a dotted name) into the module.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::truth;
using glue::Level;

namespace {

// Turns a user's description of a module into the module itself, trying the cheapest
// interpretation first. The constructor fixes a name prefix, and load() then tests its argument as
// a sys.modules key, a module object, a file path and a dotted name, in that order, stopping at
// the first that fits. Files go through load_module_from_file(), which reads the stored prefix, so
// the constructor must have run. Python modules are reached through globals that the module setup
// at the end binds. A prefix "pkg" is stored as "pkg.", while "pkg." and an empty one stay
// unchanged.
nb::object flex_init(Call &c) {
    nb::object prefix = nb::borrow(c[0]);
    if (truth(prefix) && !truth(glue::call_method(prefix, GLUE_NAME("endswith"), {GLUE_NAME(".")}))) {
        PyObject *joined = PyNumber_InPlaceAdd(prefix.ptr(), GLUE_NAME(".").ptr());
        if (!joined) glue::fail();
        prefix = nb::steal(joined);
    }
    nb::setattr(c.self, GLUE_NAME("module_prefix"), prefix);
    return nb::none();
}

nb::object load(Call &c) {
    nb::handle obj = c[0];
    // The level is tested first so that the argument's str() does not run when debug logging is
    // off.
    if (glue::log_enabled(c, Level::debug)) glue::log(c, Level::debug, glue::format("Loading: %S", obj.ptr()));

    nb::object module;
    nb::object modules = c.global(GLUE_NAME("sys")).attr(GLUE_NAME("modules"));
    // This lookup hashes the argument, so an unhashable one raises here before the later cases are
    // tried. A registered name also wins over a file of the same name.
    int registered = PySequence_Contains(modules.ptr(), obj.ptr());
    if (registered < 0) glue::fail();
    if (registered) {
        module = modules[obj];
    } else {
        nb::object module_type = c.global(GLUE_NAME("types")).attr(GLUE_NAME("ModuleType"));
        if (glue::is_instance(obj, module_type)) {
            // A module object is handed back as it is, without being entered in sys.modules.
            module = nb::borrow(obj);
        } else {
            nb::object path = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path"));
            if (truth(path.attr(GLUE_NAME("isfile"))(obj))) {
                // Called through the instance, so a subclass that overrides the method is
                // respected.
                module = c.self.attr(GLUE_NAME("load_module_from_file"))(obj);
            } else {
                nb::object importlib = c.global(GLUE_NAME("importlib"));
                try {
                    module = importlib.attr(GLUE_NAME("import_module"))(obj);
                } catch (nb::python_error &e) {
                    // Only a module that cannot be found gets the friendlier message; a
                    // SyntaxError or a plain ImportError reaches the caller unchanged.
                    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
                    nb::object failure = glue::make_exception(
                        PyExc_Exception,
                        glue::format("failure to load %S.\n> Did you provide a valid file or module name?",
                                     obj.ptr()));
                    glue::raise_from_none(failure, &e);
                }
            }
        }
    }

    if (glue::log_enabled(c, Level::debug)) glue::log(c, Level::debug, glue::format("Loaded: %R", module.ptr()));
    return module;
}

nb::object load_module_from_file(Call &c) {
    nb::object os_path = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path"));
    // The ~ must be expanded before abspath, which would otherwise put the working directory in
    // front of it.
    nb::object path = os_path.attr(GLUE_NAME("abspath"))(os_path.attr(GLUE_NAME("expanduser"))(c[0]));
    nb::object directory = os_path.attr(GLUE_NAME("dirname"))(path);

    // The file's directory joins the search path so that the file can import its neighbours.
    nb::object search_path = c.global(GLUE_NAME("sys")).attr(GLUE_NAME("path"));
    int present = PySequence_Contains(search_path.ptr(), directory.ptr());
    if (present < 0) glue::fail();
    // Appending leaves earlier search path entries with precedence, and the check keeps repeated
    // loads from adding the directory again.
    if (!present) search_path.attr(GLUE_NAME("append"))(directory);

    // Only the last extension is dropped: "/a/tool.py" gives "tool", "/a/tool.v2.py" gives
    // "tool.v2".
    nb::object stem = os_path.attr(GLUE_NAME("splitext"))(os_path.attr(GLUE_NAME("basename"))(path))[0];
    nb::object prefix = nb::getattr(c.self, GLUE_NAME("module_prefix"));
    // With the prefix "pkg." and the stem "tool", the module is named "pkg.tool".
    PyObject *fullname = PyNumber_Add(prefix.ptr(), stem.ptr());
    if (!fullname) glue::fail();
    nb::object name = nb::steal(fullname);

    nb::object loader_class =
        c.global(GLUE_NAME("importlib")).attr(GLUE_NAME("machinery")).attr(GLUE_NAME("SourceFileLoader"));
    nb::object loader = loader_class(nb::arg("fullname") = name, nb::arg("path") = path);
    // load_module() registers the module in sys.modules under its full name; if that name is
    // already there, the file runs again in the existing module.
    return loader.attr(GLUE_NAME("load_module"))();
}

} // namespace

GLUE_NB_MODULE(flex, m) {
    m.attr("__doc__") = "Loading modules from names, module objects and source files.";
    m.attr("importlib") = glue::import("importlib");
    // Imported for its effect alone: it makes the machinery attribute available on importlib,
    // which the file loader reads.
    glue::import("importlib.machinery");
    m.attr("logging") = glue::import("logging");
    m.attr("os") = glue::import("os");
    m.attr("sys") = glue::import("sys");
    m.attr("types") = glue::import("types");
    m.attr("logger") = m.attr("logging").attr("getLogger")("velmo.utils.import_utils.flex");

    glue::ClassBuilder(m, "FlexImporter", {},
                       "Loads a module from a loaded module's name, a module object, the path of a\n"
                       "source file or a dotted module name.\n\n"
                       "Files are loaded under the name prefix *module_prefix* (empty, or ending in\n"
                       "\".\"), and their directory is appended to sys.path.")
        .method<flex_init>("__init__", "self, module_prefix=''")
        .method<load>("load", "self, obj",
                      "Return the module that *obj* stands for: the module registered in sys.modules\n"
                      "under it, the module object itself, the module loaded from the file it names,\n"
                      "or the module imported under the dotted name.")
        .method<load_module_from_file>("load_module_from_file", "self, target",
                                       "Load the source file *target* (a leading ~ is expanded) as the\n"
                                       "module module_prefix + its base name without extension.")
        .build();
}
