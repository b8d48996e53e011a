// velmo.utils.import_utils.legacy: legacy dotted names that import as their current modules.
//
// LegacyImporter holds the process-wide translation registries (name mappings that also cover
// every name below a key, and pairs of translator functions) and serves, as the class itself,
// as a meta-path finder; LegacyLoader imports the current module and registers it under the
// legacy names of the loaded modules.
#include <glue/glue.h>

#include <cstring>
#include <vector>

namespace nb = nanobind;
using glue::Call;
using glue::append;

namespace {

// ---------------------------------------------------------------------------------------------
// Translation

nb::object add(nb::handle a, nb::handle b) {
    PyObject *res = PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())
                        ? PyUnicode_Concat(a.ptr(), b.ptr())
                        : PyNumber_Add(a.ptr(), b.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

// Whether the text `n` begins with the text `key` of length `klen` (at most n's length).
bool starts_with(PyObject *n, PyObject *key, Py_ssize_t klen) {
    const int kind = PyUnicode_KIND(n), key_kind = PyUnicode_KIND(key);
    // A text is stored in the narrowest kind its characters allow: a wider key cannot match.
    if (key_kind > kind) return false;
    if (key_kind == kind) return memcmp(PyUnicode_DATA(n), PyUnicode_DATA(key), (size_t) klen * kind) == 0;
    Py_ssize_t match = PyUnicode_Tailmatch(n, key, 0, klen, -1);
    if (match < 0) glue::fail();
    return match == 1;
}

// `name.startswith(key + ".")`: the key followed by a dot begins the name.
bool under_key(nb::handle name, nb::handle key) {
    PyObject *n = name.ptr(), *k = key.ptr();
    if (PyUnicode_CheckExact(n) && PyUnicode_CheckExact(k)) {
        Py_ssize_t klen = PyUnicode_GET_LENGTH(k);
        if (PyUnicode_GET_LENGTH(n) <= klen || PyUnicode_READ_CHAR(n, klen) != '.') return false;
        return starts_with(n, k, klen);
    }
    nb::object prefix = add(key, GLUE_NAME("."));
    return glue::truth(glue::checked(PyObject_CallMethodOneArg(n, GLUE_NAME("startswith").ptr(), prefix.ptr())));
}

// `value + name[len(key):]`: the name with its leading key replaced by the key's value.
nb::object replace_key(nb::handle name, nb::object key, nb::object value) {
    Py_ssize_t klen = PyObject_Length(key.ptr());
    if (klen < 0) glue::fail();
    nb::object rest;
    if (PyUnicode_Check(name.ptr())) {
        PyObject *tail = PyUnicode_Substring(name.ptr(), klen, PyUnicode_GET_LENGTH(name.ptr()));
        if (!tail) glue::fail();
        rest = nb::steal(tail);
    } else {
        nb::object start = nb::steal(PyLong_FromSsize_t(klen));
        nb::object slice = nb::steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!slice.is_valid()) glue::fail();
        rest = name[slice];
    }
    return add(value, rest);
}

// Steps 1 and 2 of a translation: the exact name, then the first key that is a dotted prefix.
// Returns an invalid object when the mapping does not translate the name.
nb::object translate_by_mapping(nb::handle mapping, nb::handle name) {
    PyObject *map = mapping.ptr();
    if (PyDict_CheckExact(map)) {
        PyObject *exact = PyDict_GetItemWithError(map, name.ptr());
        if (exact) return nb::borrow(exact);
        if (PyErr_Occurred()) glue::fail();
        // `for key in mapping`, with the checks of the dict's own iterator: the code that other
        // keys run (their `+`, the name's `startswith`) may change the registry.
        PyObject *n = name.ptr(), *key, *value;
        const bool text = PyUnicode_CheckExact(n);
        const Py_ssize_t length = text ? PyUnicode_GET_LENGTH(n) : 0;
        glue::DictItems items(mapping);
        while (items.next_borrowed(key, value)) {
            if (text && PyUnicode_CheckExact(key)) {
                // Texts: compared in place, no Python code runs.
                Py_ssize_t klen = PyUnicode_GET_LENGTH(key);
                if (length <= klen || PyUnicode_READ_CHAR(n, klen) != '.') continue;
                if (starts_with(n, key, klen)) return replace_key(name, nb::borrow(key), nb::borrow(value));
                continue;
            }
            // Other keys: the key and value stay alive while Python code runs.
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            if (under_key(name, k)) return replace_key(name, k, v);
        }
        return nb::object();
    }
    int has = PySequence_Contains(map, name.ptr());
    if (has < 0) glue::fail();
    if (has) return mapping[name];
    nb::object keys = nb::steal(PySequence_List(mapping.ptr()));
    if (!keys.is_valid()) glue::fail();
    for (nb::handle k : keys) {
        if (under_key(name, k)) return replace_key(name, nb::borrow(k), mapping[k]);
    }
    return nb::object();
}

// Step 3: the first translator function whose answer is not None.
nb::object translate_by_functions(nb::handle functions, nb::handle name) {
    PyObject *fns = functions.ptr();
    if (PyList_CheckExact(fns)) {
        // Indexed as a Python for loop does: a function registered meanwhile is reached too.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fns); ++i) {
            nb::object fn = nb::borrow(PyList_GET_ITEM(fns, i));
            PyObject *arg = name.ptr();
            PyObject *res = PyObject_Vectorcall(fn.ptr(), &arg, 1, nullptr);
            if (!res) glue::fail();
            if (res != Py_None) return nb::steal(res);
            Py_DECREF(res);
        }
        return nb::none();
    }
    for (nb::handle fn : functions) {
        nb::object res = fn(name);
        if (!res.is_none()) return res;
    }
    return nb::none();
}

nb::object translate_with(Call &c, nb::handle map_name, nb::handle functions_name) {
    nb::handle name = c[0];
    nb::object found = translate_by_mapping(nb::getattr(c.self, map_name), name);
    if (found.is_valid()) return found;
    return translate_by_functions(nb::getattr(c.self, functions_name), name);
}

nb::object translate(Call &c) {
    return translate_with(c, GLUE_NAME("_importmap"), GLUE_NAME("_custom_translators"));
}

nb::object reverse_translate(Call &c) {
    return translate_with(c, GLUE_NAME("_reverse_importmap"), GLUE_NAME("_custom_reverse_translators"));
}

void update(nb::handle mapping, nb::handle pairs) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyDict_Update(mapping.ptr(), pairs.ptr()) < 0) glue::fail();
    } else {
        mapping.attr(GLUE_NAME("update"))(pairs);
    }
}

nb::object register_(Call &c) {
    nb::tuple functions = c.varargs();
    nb::dict names = c.varkw();
    size_t n = nb::len(functions);
    // Checked in every mode: a registry entry that cannot be called would break every import.
    if (n && (n != 2 || !PyCallable_Check(functions[0].ptr()) || !PyCallable_Check(functions[1].ptr()))) {
        glue::raise(PyExc_ValueError,
                    glue::format("Must supply two functions to register: \n"
                                 "  - one to translate from legacy to modern\n"
                                 "  - one to translate from modern to legacy\nGot: %R",
                                 functions.ptr()));
    }
    // The inverse pairs are made first, so that a value that cannot be a key changes nothing.
    nb::dict inverse = glue::new_dict();
    glue::DictItems pairs(names);
    nb::object legacy, current;
    while (pairs.next(legacy, current)) { // a value's hash runs Python code
        if (PyDict_SetItem(inverse.ptr(), current.ptr(), legacy.ptr()) < 0) glue::fail();
    }
    if (n) {
        append(nb::getattr(c.self, GLUE_NAME("_custom_translators")), functions[0]);
        append(nb::getattr(c.self, GLUE_NAME("_custom_reverse_translators")), functions[1]);
    }
    if (PyDict_GET_SIZE(names.ptr())) {
        update(nb::getattr(c.self, GLUE_NAME("_importmap")), names);
        update(nb::getattr(c.self, GLUE_NAME("_reverse_importmap")), inverse);
    }
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Finder and loader

// Legacy names that this thread's finder or loader is working on. A translation that leads
// back to such a name (a name registered as its own translation, two names registered for
// each other, a prefix mapped below itself) reaches the finder again for it; declining there
// ends the search instead of recursing without end. Each entry is a strong reference owned by
// the Working object that pushed it, so the list is empty whenever no search runs.
thread_local std::vector<PyObject *> working_on;

// `name in working_on`, as for a Python list: a comparison runs the names' own `__eq__`, which
// may start another search (pushing onto the list, which may move its storage), so each entry is
// held while it is compared and the length is read again at every step.
bool is_working_on(nb::handle name) {
    for (size_t i = 0; i < working_on.size(); ++i) {
        nb::object other = nb::borrow(working_on[i]);
        if (other.ptr() == name.ptr()) return true;
        int same = PyObject_RichCompareBool(other.ptr(), name.ptr(), Py_EQ);
        if (same < 0) glue::fail();
        if (same) return true;
    }
    return false;
}

class Working {
public:
    explicit Working(nb::handle name) : name_(nb::borrow(name)) { working_on.push_back(name_.ptr()); }
    ~Working() { working_on.pop_back(); }
    Working(const Working &) = delete;
    Working &operator=(const Working &) = delete;

private:
    nb::object name_;
};

bool same_text(nb::handle a, nb::handle b) {
    return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

nb::object find_spec(Call &c) {
    glue::RecursionGuard guard(" while finding a legacy module");
    nb::handle name = c[0];
    if (is_working_on(name)) return nb::none();
    Working working(name);

    nb::object translated = c.self.attr(GLUE_NAME("translate"))(name);
    // A name that translates into itself is no legacy name: the other finders handle it.
    if (translated.is_none() || same_text(translated, name)) return nb::none();

    nb::object importlib = c.global(GLUE_NAME("importlib"));
    nb::object found = importlib.attr(GLUE_NAME("util")).attr(GLUE_NAME("find_spec"))(translated);
    if (found.is_none()) return nb::none();

    nb::object loader = c.global(GLUE_NAME("LegacyLoader"))(translated);
    return importlib.attr(GLUE_NAME("machinery"))
        .attr(GLUE_NAME("ModuleSpec"))(nb::arg("name") = name, nb::arg("loader") = loader);
}

nb::object invalidate_caches(Call &) { return nb::none(); }

nb::object install(Call &c) {
    nb::object meta_path = c.global(GLUE_NAME("sys")).attr(GLUE_NAME("meta_path"));
    int present = PySequence_Contains(meta_path.ptr(), c.self.ptr());
    if (present < 0) glue::fail();
    if (present) return nb::none();
    if (PyList_CheckExact(meta_path.ptr())) {
        if (PyList_Insert(meta_path.ptr(), 0, c.self.ptr()) < 0) glue::fail();
    } else {
        meta_path.attr(GLUE_NAME("insert"))(0, c.self);
    }
    return nb::none();
}

nb::object loader_init(Call &c) {
    nb::setattr(c.self, GLUE_NAME("_module_name"), c[0]);
    return nb::none();
}

nb::object create_module(Call &c) {
    glue::RecursionGuard guard(" while loading a legacy module");
    // While the current module is imported, the legacy name being loaded is declined by the
    // finder, should the import lead back to it.
    nb::object legacy_name;
    try {
        legacy_name = nb::getattr(c[0], GLUE_NAME("name"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    nb::object module_name = nb::getattr(c.self, GLUE_NAME("_module_name"));
    nb::object import = c.global(GLUE_NAME("__import__"));
    if (legacy_name.is_valid()) {
        Working working(legacy_name);
        import(module_name);
    } else {
        import(module_name);
    }
    return nb::none();
}

nb::object exec_module(Call &c) {
    nb::object modules = c.global(GLUE_NAME("sys")).attr(GLUE_NAME("modules"));
    nb::object names = nb::steal(PySequence_List(modules.ptr()));
    if (!names.is_valid()) glue::fail();
    nb::object reverse = c.global(GLUE_NAME("LegacyImporter")).attr(GLUE_NAME("reverse_translate"));

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object held = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        PyObject *name = held.ptr();
        PyObject *legacy = PyObject_Vectorcall(reverse.ptr(), &name, 1, nullptr);
        if (!legacy) glue::fail();
        nb::object alias = nb::steal(legacy);
        if (alias.is_none()) continue;
        PyObject *module = PyObject_GetItem(modules.ptr(), name);
        if (!module) glue::fail();
        int rc = PyObject_SetItem(modules.ptr(), alias.ptr(), module);
        Py_DECREF(module);
        if (rc < 0) glue::fail();
    }

    // The requested name holds the current module itself, in place of the empty one.
    nb::object requested = nb::getattr(c[0], GLUE_NAME("__name__"));
    nb::object current = modules[nb::getattr(c.self, GLUE_NAME("_module_name"))];
    modules[requested] = current;
    return nb::none();
}

} // namespace

GLUE_NB_MODULE(legacy, m) {
    m.attr("__doc__") = "Legacy module names that import as the modules that provide them now.";
    nb::object importlib = glue::import("importlib");
    nb::object abc = glue::import("importlib.abc");
    glue::import("importlib.machinery");
    glue::import("importlib.util");
    m.attr("importlib") = importlib;
    m.attr("logging") = glue::import("logging");
    m.attr("sys") = glue::import("sys");
    m.attr("logger") = m.attr("logging").attr("getLogger")("velmo.utils.import_utils.legacy");

    nb::object finder_base = abc.attr("MetaPathFinder");
    glue::ClassBuilder(m, "LegacyImporter", {finder_base},
                       "Translates legacy dotted names into current ones and back, and serves as the\n"
                       "meta-path finder (the class itself) that makes legacy names import as their\n"
                       "current modules once installed.")
        .metaclass(nb::handle((PyObject *) Py_TYPE(finder_base.ptr())))
        .attr("_importmap", glue::new_dict())
        .attr("_reverse_importmap", glue::new_dict())
        .attr("_custom_translators", glue::new_list())
        .attr("_custom_reverse_translators", glue::new_list())
        .classmethod<register_>("register", "cls, *args, **kwargs",
                                "Register a translator pair (legacy to current, current to legacy)\n"
                                "given as two positional functions, and legacy=current names given\n"
                                "as keywords; a legacy name also stands for every name below it.")
        .classmethod<translate>("translate", "cls, name",
                                "Return the current name of the legacy dotted *name*, or None.")
        .classmethod<reverse_translate>("reverse_translate", "cls, name",
                                        "Return the legacy name of the current dotted *name*, or None.")
        .classmethod<find_spec>("find_spec", "cls, name, path=None, target=None",
                                "Return a spec that loads the legacy *name* as its current module, or\n"
                                "None when the name does not translate or its translation is not found.")
        .classmethod<invalidate_caches>("invalidate_caches", "cls", "Do nothing: the finder keeps no cache.")
        .classmethod<install>("install", "cls",
                              "Put the class at the front of sys.meta_path, unless it is there already.")
        .build();

    nb::object loader_base = abc.attr("Loader");
    glue::ClassBuilder(m, "LegacyLoader", {loader_base},
                       "Loads a legacy name as the module of the current name *module_name*.")
        .metaclass(nb::handle((PyObject *) Py_TYPE(loader_base.ptr())))
        .method<loader_init>("__init__", "self, module_name")
        .method<create_module>("create_module", "self, spec",
                               "Import the current module; return None for the default module creation.")
        .method<exec_module>("exec_module", "self, legacy_module",
                             "Register every loaded module under its legacy name, and the current\n"
                             "module under the requested legacy name.")
        .build();
}
