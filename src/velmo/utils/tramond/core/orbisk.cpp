// velmo.utils.tramond.core.orbisk: the registry of file-utility plugins, per operating system,
// and of their sub-plugins, per protocol key.
//
// The registry fills itself at its first look-up: the built-in plugin package first, then the
// packages that installed distributions advertise as entry points. A name keeps the first
// module registered under it.
#include <glue/glue.h>

#include <utility>

namespace nb = nanobind;
using glue::Call;
using glue::Level;
using glue::truth;

namespace {

// Resolves an operating system name, and optionally a dotted sub-plugin key, to an imported Python
// module. Look-ups go through load_plugins, which runs the two loading steps until both have
// completed once and then answers from two dicts on the instance: one maps an OS to its module,
// the other an OS to a table of sub-plugin modules. Both steps write with setdefault, so the order
// of loading decides which module holds a contested name. The functions find their Python helpers
// in the module namespace at call time, which the module initializer at the end must therefore
// fill.
constexpr const char *deprecation_text =
    "The following deprecated Tramond plugins were detected :\n{}.\n"
    "Please upgrade these plugins soon.  This warning becomes an error in the next release.";

// `list(iterable)`.
nb::object as_list(nb::handle iterable) {
    nb::object items = nb::steal(PySequence_List(iterable.ptr()));
    if (!items.is_valid()) glue::fail();
    return items;
}

// `table.setdefault(key, value)` on a mapping held by the registry.
nb::object setdefault(nb::handle table, nb::handle key, nb::handle value) {
    return table.attr(GLUE_NAME("setdefault"))(key, value);
}

// `self._subplugins.setdefault(os, {})`: the operating system's sub-plugin table.
nb::object subplugin_table(nb::handle self, nb::handle os) {
    // The result is the dict stored in the registry, not a copy, so what callers add to it is
    // registered. The fresh dict is dropped when the OS already has a table.
    return setdefault(nb::getattr(self, GLUE_NAME("_subplugins")), os, glue::new_dict());
}

// `from ..plugins import __available_plugins__`, run in this module's package.
nb::object available_plugins(Call &c) {
    nb::object fromlist = nb::make_tuple(GLUE_NAME("__available_plugins__"));
    // Level 2 climbs from velmo.utils.tramond.core to velmo.utils.tramond, so this imports
    // velmo.utils.tramond.plugins. The globals are needed because the import system reads the
    // calling package from them.
    PyObject *imported = PyImport_ImportModuleLevelObject(GLUE_NAME("plugins").ptr(), c.globals().ptr(), nullptr,
                                                          fromlist.ptr(), 2);
    if (!imported) glue::fail();
    nb::object package = nb::steal(imported);
    // The import call does not raise when only the requested name is missing, so the attribute is
    // checked here and the ImportError of a `from` import is built by hand below.
    nb::object value = glue::optional_attr(package, GLUE_NAME("__available_plugins__"));
    if (value.is_valid()) return value;
    nb::object package_name = glue::optional_attr(package, GLUE_NAME("__name__"));
    if (!package_name.is_valid()) package_name = nb::str("<unknown module name>");
    nb::object path = glue::optional_attr(package, GLUE_NAME("__file__"));
    nb::str message = path.is_valid()
                          ? nb::str("cannot import name '__available_plugins__' from {!r} ({})").format(package_name, path)
                          : nb::str("cannot import name '__available_plugins__' from {!r} (unknown location)")
                                .format(package_name);
    PyErr_SetImportError(message.ptr(), package_name.ptr(), path.is_valid() ? path.ptr() : nullptr);
    glue::fail();
}

nb::object orbisk_init(Call &c) {
    // Construction imports no plugin; it only sets up the empty tables and the flag that
    // load_plugins tests.
    nb::setattr(c.self, GLUE_NAME("_plugins"), glue::new_dict());
    nb::setattr(c.self, GLUE_NAME("_subplugins"), glue::new_dict());
    nb::setattr(c.self, GLUE_NAME("_plugins_loaded"), nb::bool_(false));
    return nb::none();
}

// Both loading steps, through the instance, when no look-up has completed them yet.
void load_plugins(Call &c) {
    if (truth(nb::getattr(c.self, GLUE_NAME("_plugins_loaded")))) return;
    // Built-in plugins must come first: with the steps swapped, an external package could take the
    // name of a built-in one.
    c.self.attr(GLUE_NAME("populate_builtin_plugins"))();
    c.self.attr(GLUE_NAME("discover_external_plugins"))();
    // Set only after both steps return. If one raises, the flag stays false and the next look-up
    // runs both again; names registered before the failure keep their modules.
    nb::setattr(c.self, GLUE_NAME("_plugins_loaded"), nb::bool_(true));
}

nb::object get_plugin(Call &c) {
    load_plugins(c);
    // An unknown OS gives None, not a KeyError.
    return nb::getattr(c.self, GLUE_NAME("_plugins")).attr(GLUE_NAME("get"))(c[0]);
}

nb::object get_subplugin(Call &c) {
    load_plugins(c);
    nb::object table = nb::getattr(c.self, GLUE_NAME("_subplugins")).attr(GLUE_NAME("get"))(c[0]);
    // An OS without sub-plugins has no table at all, so the second look-up must not be tried on
    // None.
    if (table.is_none()) return nb::none();
    return table.attr(GLUE_NAME("get"))(c[1]);
}

// Each item pairs an OS with its sub-plugin names. For example, "linux" with ["ftp"] imports
// velmo.utils.tramond.plugins.linux and velmo.utils.tramond.plugins.linux.ftp, stored under
// "linux" and under "linux", "ftp". A failing import propagates and ends the step.
nb::object populate_builtin_plugins(Call &c) {
    nb::object available = available_plugins(c);
    nb::object import_module = c.global(GLUE_NAME("import_module"));
    nb::object plugins = nb::getattr(c.self, GLUE_NAME("_plugins"));
    for (nb::handle item : available.attr(GLUE_NAME("items"))()) {
        auto [os, subplugins] = glue::unpack_pair(item);
        nb::object module = import_module(nb::str("velmo.utils.tramond.plugins.{}").format(os));
        setdefault(plugins, os, module);
        for (nb::handle subplugin : subplugins) {
            // Fetched inside the loop so that an OS with no sub-plugins gets no table.
            nb::object table = subplugin_table(c.self, os);
            nb::object submodule = import_module(nb::str("velmo.utils.tramond.plugins.{}.{}").format(os, subplugin));
            setdefault(table, subplugin, submodule);
        }
    }
    return nb::none();
}

// The sub-plugin key of a walked package name: its dotted path below the os-level package,
// after the last ".plugins."; empty when there is none.
nb::object subplugin_key(nb::handle name) {
    // For "acme.plugins.linux.ftp.active" the split leaves "linux.ftp.active"; dropping its first
    // part, the OS-level package, gives "ftp.active". For "acme.plugins.linux" nothing remains and
    // the key is empty.
    nb::object after = name.attr(GLUE_NAME("rsplit"))(GLUE_NAME(".plugins."), 1);
    nb::object tail = nb::steal(PySequence_GetItem(after.ptr(), -1));
    if (!tail.is_valid()) glue::fail();
    nb::object parts = tail.attr(GLUE_NAME("split"))(GLUE_NAME("."));
    nb::object below = nb::steal(PySequence_GetSlice(parts.ptr(), 1, PY_SSIZE_T_MAX));
    if (!below.is_valid()) glue::fail();
    return nb::str(".").attr(GLUE_NAME("join"))(below);
}

// Registers, under `os`, every package below the plugin package `package` whose name marks it
// as a sub-plugin. A plain module (no `__path__`) has no sub-plugins: nothing is walked.
void register_subplugins(Call &c, nb::handle os, nb::handle package) {
    nb::object path = glue::optional_attr(package, GLUE_NAME("__path__"));
    if (!path.is_valid()) return;
    nb::object name = glue::optional_attr(package, GLUE_NAME("__name__"));
    if (!name.is_valid()) return;

    // walk_packages imports the packages it finds in order to descend into them, so it needs the
    // full dotted prefix, such as "acme.plugins.linux.", to yield importable names.
    nb::object prefix = nb::steal(PyNumber_Add(name.ptr(), GLUE_NAME(".").ptr()));
    if (!prefix.is_valid()) glue::fail();
    nb::object walked = c.global(GLUE_NAME("walk_packages"))(path, prefix);
    for (nb::handle item : walked) {
        nb::object info[3]; // finder, name, is-package
        glue::unpack_into(item, info, 3);
        const nb::object &module_name = info[1], &is_package = info[2];
        if (!truth(is_package)) continue;
        // The result has three cases: 1 for found, 0 for not found and -1 for a raised Python
        // error, which must not be taken for a match.
        int marked = PySequence_Contains(module_name.ptr(), GLUE_NAME(".plugins.").ptr());
        if (marked < 0) glue::fail();
        if (!marked) continue;
        nb::object key = subplugin_key(module_name);
        // An entry point may load a package above the OS level: walking "acme" meets
        // "acme.plugins.linux", whose key is empty and names no sub-plugin.
        if (!truth(key)) continue;
        glue::log(c, Level::debug, nb::str("Loading subplugin {} from {}").format(key, module_name));
        nb::object table = subplugin_table(c.self, os);
        nb::object module = c.global(GLUE_NAME("import_module"))(module_name);
        setdefault(table, key, module);
    }
}

nb::object discover_external_plugins(Call &c) {
    nb::object iter_entry_points = c.global(GLUE_NAME("iter_entry_points"));
    // Both results are made into lists because the deprecated entries are counted and then
    // iterated twice, once for the warning and once for loading.
    nb::object current = as_list(iter_entry_points(nb::arg("group") = c.global(GLUE_NAME("ENTRYPOINT_GROUP"))));
    nb::object deprecated =
        as_list(iter_entry_points(nb::arg("group") = c.global(GLUE_NAME("DEPRECATED_ENTRYPOINT_GROUP"))));

    if (nb::len(deprecated)) {
        nb::list names = glue::new_list();
        for (nb::handle entry_point : deprecated) names.append(nb::getattr(entry_point, GLUE_NAME("module_name")));
        nb::object listed = nb::str("\n").attr(GLUE_NAME("join"))(names);
        glue::warn(c, PyExc_DeprecationWarning, nb::str(deprecation_text).format(listed));
    }

    nb::object plugins = nb::getattr(c.self, GLUE_NAME("_plugins"));
    // The current group goes first, so when both groups advertise the same OS the current entry
    // supplies its module. The handles only borrow the two lists, which the locals above keep
    // alive.
    for (nb::handle group : {nb::handle(current), nb::handle(deprecated)}) {
        for (nb::handle entry_point : group) {
            nb::object os = nb::getattr(entry_point, GLUE_NAME("name"));
            glue::log(c, Level::debug,
                      nb::str("Loading external plugin {} from {}")
                          .format(os, nb::getattr(entry_point, GLUE_NAME("module_name"))));
            nb::object package = entry_point.attr(GLUE_NAME("load"))();
            setdefault(plugins, os, package);
            // Runs even when the OS name was already taken. An external "linux" package then
            // leaves the built-in module in place but still adds its own sub-plugins under keys
            // that are free.
            register_subplugins(c, os, package);
        }
    }
    return nb::none();
}

} // namespace

GLUE_NB_MODULE(orbisk, m) {
    m.attr("__doc__") = " Plugin manager for velmo.utils.tramond ";
    // The attributes set from here on are the globals that the methods look up by name on each
    // call, so renaming one here breaks its users at run time, not at compile time.
    m.attr("logging") = glue::import("logging");
    m.attr("warnings") = glue::import("warnings");
    m.attr("import_module") = glue::import("importlib").attr("import_module");
    m.attr("walk_packages") = glue::import("pkgutil").attr("walk_packages");
    m.attr("iter_entry_points") = glue::pkg_resources().attr("iter_entry_points");

    m.attr("ENTRYPOINT_GROUP") = "velmo.utils.tramond.plugins";
    m.attr("DEPRECATED_ENTRYPOINT_GROUP") = "orvo.utils.tramond.plugins";
    nb::list all = glue::new_list();
    all.append("ENTRYPOINT_GROUP");
    all.append("Orbisk");
    m.attr("__all__") = all;
    m.attr("logger") = m.attr("logging").attr("getLogger")("velmo.utils.tramond.core.orbisk");

    // load_plugins calls the two loading methods by these Python names on the instance, so a
    // subclass that overrides one changes what a look-up loads.
    glue::ClassBuilder(m, "Orbisk", {})
        .method<orbisk_init>("__init__", "self")
        .method<get_plugin>("get_plugin", "self, os")
        .method<get_subplugin>("get_subplugin", "self, os, subplugin_dotted_name")
        .method<populate_builtin_plugins>("populate_builtin_plugins", "self",
                                          " register all built-in os-level plugins and their subplugins.\n"
                                          "        ")
        .method<discover_external_plugins>(
            "discover_external_plugins", "self",
            "Register the file-utility plugins that installed packages advertise.\n\n"
            "A package that provides plugins advertises one entry point per operating system\n"
            "in the group named by ENTRYPOINT_GROUP (\"velmo.utils.tramond.plugins\"): its name is\n"
            "the operating system, its object the os-level plugin package. Every sub-package\n"
            "of that package whose dotted name contains \".plugins.\" is then discovered and\n"
            "registered automatically as a sub-plugin, keyed by its dotted path below the\n"
            "os-level package (\"ftp\", \"ftp.active\"). Entry points of the deprecated group\n"
            "DEPRECATED_ENTRYPOINT_GROUP are still read, with a DeprecationWarning.\n"
            "Names already registered keep their modules.")
        .build();
}
