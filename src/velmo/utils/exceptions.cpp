// velmo.utils.exceptions: the errors with which schema validation reports data that does not
// match its schema, with the source positions of the offending items taken from the locations
// tree of the loaded data.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::truth;
using glue::text;
using glue::append;
using glue::contains;

namespace {

// ---------------------------------------------------------------------------------------------
// Small object-protocol helpers.

// `format % args` with the interpreter's printf-style formatting (a tuple is the operands).
nb::object percent(nb::handle format, nb::handle args) {
    PyObject *res = PyUnicode_Format(format.ptr(), args.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

// `seq[:-1]`
nb::object all_but_last(nb::handle seq) {
    if (PyList_CheckExact(seq.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
        PyObject *res = PyList_GetSlice(seq.ptr(), 0, n > 0 ? n - 1 : 0);
        if (!res) glue::fail();
        return nb::steal(res);
    }
    nb::object minus_one = nb::int_(-1);
    nb::object cut = nb::steal(PySlice_New(nullptr, minus_one.ptr(), nullptr));
    if (!cut.is_valid()) glue::fail();
    PyObject *res = PyObject_GetItem(seq.ptr(), cut.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

nb::object concat(const nb::list &parts) {
    PyObject *res = PyUnicode_Join(GLUE_NAME("").ptr(), parts.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

// The items of an iterable, in a new list (one pass over it).
nb::list items_of(nb::handle iterable) {
    PyObject *res = PySequence_List(iterable.ptr());
    if (!res) glue::fail();
    return nb::steal<nb::list>(res);
}

// The items of `iterable`, leaving out every item equal to one already taken.
nb::list unique(nb::handle iterable) {
    nb::list out = glue::new_list();
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) glue::fail();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!contains(out, item)) append(out, item);
    }
    if (PyErr_Occurred()) glue::fail();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Key paths and the look-up in a locations tree.

nb::object join_path(nb::handle path) {
    if (!truth(path)) return nb::none();
    // A snapshot of a list, so a `__str__` that changes the list cannot disturb the walk.
    nb::object items = nb::steal(PyList_CheckExact(path.ptr()) ? PyList_AsTuple(path.ptr())
                                                                : PySequence_Tuple(path.ptr()));
    if (!items.is_valid()) glue::fail();
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    PyObject *made = PyList_New(n);
    if (!made) glue::fail();
    nb::list texts = nb::steal<nb::list>(made);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyUnicode_CheckExact(PyTuple_GET_ITEM(items.ptr(), i))
                             ? Py_NewRef(PyTuple_GET_ITEM(items.ptr(), i))
                             : PyObject_Str(PyTuple_GET_ITEM(items.ptr(), i));
        if (!item) glue::fail();
        PyList_SET_ITEM(texts.ptr(), i, item);
    }
    PyObject *res = PyUnicode_Join(GLUE_NAME(".").ptr(), texts.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

nb::object join_path_method(Call &c) { return join_path(c[0]); }

// The instance's own `joinPath`, so that an override applies.
nb::object joined(Call &c, nb::handle path) {
    if (glue::resolves_to<join_path_method>(c.self, GLUE_NAME("joinPath"))) return join_path(path);
    return c.self.attr(GLUE_NAME("joinPath"))(path);
}


// `chainget(tree, path)`, retried once without the last step after a TypeError. Returns a new
// reference, or nullptr with the error set: no C++ exception on the way, as a missing step is
// the common answer of a position look-up.
PyObject *lookup(PyObject *chainget, PyObject *tree, PyObject *path) {
    PyObject *args[] = {tree, path};
    PyObject *found = PyObject_Vectorcall(chainget, args, 2, nullptr);
    if (found || !PyErr_ExceptionMatches(PyExc_TypeError)) return found;
    // An item that cannot be a step (a list or mapping value): the node of the path without
    // it. Anything raised here chains to the first TypeError, as inside `except TypeError:`.
    nb::object first = nb::steal(glue::take_raised_exception());
    glue::ExceptScope handling(first.ptr());
    try {
        nb::object shorter = all_but_last(nb::handle(path));
        args[1] = shorter.ptr();
        return PyObject_Vectorcall(chainget, args, 2, nullptr);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

nb::object safe_chainget(Call &c) {
    nb::object chainget = c.global(GLUE_NAME("chainget"));
    PyObject *found = lookup(chainget.ptr(), c[0].ptr(), c[1].ptr());
    if (!found) glue::fail();
    return nb::steal(found);
}

// The position look-up of one `format` call. It reaches `safe_chainget`, `chainget` and
// `Location` through the module's globals, read at the first look-up of the call, so that
// replacements assigned to the module apply.
class Positions {
public:
    Positions(Call &c, nb::handle tree) : c_(c), tree_(tree) {}

    // Finds the position of one item at `key_path` in the tree. When the tree holds a
    // `Location` there, appends `open`, its text and ")" to the message parts and records its
    // `extract()` in the instance's `locations`. A step that the tree lacks (KeyError) gives no
    // position; so does the absence of a tree.
    template <typename MakePath> void report(MakePath make_path, nb::list &parts, nb::handle open) {
        try {
            nb::object key_path = make_path();
            nb::object found = nb::steal(find(key_path));
            if (!found.is_valid()) {
                if (PyErr_ExceptionMatches(PyExc_KeyError) ||
                    (tree_.is_none() && PyErr_ExceptionMatches(PyExc_TypeError))) {
                    PyErr_Clear();
                    return;
                }
                glue::fail();
            }
            if (!location_.is_valid()) location_ = c_.global(GLUE_NAME("Location"));
            if (!glue::is_instance(found, location_)) return;
            nb::object shown = text(found);
            parts.append(open);
            parts.append(shown);
            parts.append(GLUE_NAME(")"));
            nb::object recorded = c_.self.attr(GLUE_NAME("locations"));
            append(recorded, found.attr(GLUE_NAME("extract"))());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }

private:
    // safe_chainget(tree, key_path): a new reference, or nullptr with the error set.
    PyObject *find(nb::handle key_path) {
        if (!finder_.is_valid()) {
            finder_ = c_.global(GLUE_NAME("safe_chainget"));
            own_finder_ = glue::is_own_function<safe_chainget>(finder_);
            if (own_finder_) chainget_ = c_.global(GLUE_NAME("chainget"));
        }
        if (own_finder_) return lookup(chainget_.ptr(), tree_.ptr(), key_path.ptr());
        PyObject *args[] = {tree_.ptr(), key_path.ptr()};
        return PyObject_Vectorcall(finder_.ptr(), args, 2, nullptr);
    }

    Call &c_;
    nb::handle tree_;
    nb::object finder_, chainget_, location_;
    bool own_finder_ = false;
};

void reset_locations(Call &c) { nb::setattr(c.self, GLUE_NAME("locations"), glue::new_list()); }

// `super().__init__(message)`
void init_base(Call &c, nb::handle message) { c.super(GLUE_NAME("__init__"))(message); }

// ---------------------------------------------------------------------------------------------
// SchemaError

nb::object schema_error_init(Call &c) {
    nb::object base_init = c.super(GLUE_NAME("__init__"));
    if (!nb::steal(PyObject_Call(base_init.ptr(), c.varargs().ptr(), c.varkw().ptr())).is_valid())
        glue::fail();
    if (!glue::optional_attr(c.self, GLUE_NAME("locations")).is_valid()) reset_locations(c);
    nb::handle given = c[0];
    if (truth(given)) {
        nb::object it = nb::steal(PyObject_GetIter(given.ptr()));
        if (!it.is_valid()) glue::fail();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object location = nb::steal(raw);
            nb::object recorded = c.self.attr(GLUE_NAME("locations"));
            append(recorded, location.attr(GLUE_NAME("extract"))());
        }
        if (PyErr_Occurred()) glue::fail();
    }
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// SchemaMissingKeyError, SchemaUnsupportedKeyError

// A copy of `parent` (its own `copy()`) with `key` appended unless it already holds it.
nb::object full_path(nb::handle parent, nb::handle key) {
    nb::object full = nb::steal(PyList_CheckExact(parent.ptr()) ? PyList_GetSlice(parent.ptr(), 0, PY_SSIZE_T_MAX)
                                                                : nullptr);
    if (!full.is_valid()) {
        if (PyErr_Occurred()) glue::fail();
        full = parent.attr(GLUE_NAME("copy"))();
    }
    if (!contains(full, key)) append(full, key);
    return full;
}

nb::object missing_message(Call &c, nb::handle path, nb::handle keys, nb::handle tree) {
    reset_locations(c);
    nb::object message;
    nb::list missing = glue::new_list();
    if (!truth(path)) {
        missing = unique(keys);
        nb::list parts = glue::new_list();
        parts.append(GLUE_NAME("Missing keys: "));
        parts.append(text(missing));
        message = concat(parts);
    } else {
        nb::list parts = glue::new_list();
        parts.append(GLUE_NAME("Missing keys:"));
        nb::object parents = nb::steal(PyObject_GetIter(path.ptr()));
        if (!parents.is_valid()) glue::fail();
        nb::object key_iter = nb::steal(PyObject_GetIter(keys.ptr()));
        if (!key_iter.is_valid()) glue::fail();
        Positions positions(c, tree);
        for (;;) {
            nb::object parent = nb::steal(PyIter_Next(parents.ptr()));
            if (!parent.is_valid()) break;
            nb::object key = nb::steal(PyIter_Next(key_iter.ptr()));
            if (!key.is_valid()) break;
            nb::object full = full_path(parent, key);
            nb::object parent_path = all_but_last(full);
            parts.append(GLUE_NAME("\n  \""));
            parts.append(text(key));
            parts.append(GLUE_NAME("\"  parent: ["));
            parts.append(text(joined(c, parent_path)));
            parts.append(GLUE_NAME("]"));
            positions.report([&] { return parent_path; }, parts, GLUE_NAME(" ("));
            append(missing, joined(c, full));
        }
        if (PyErr_Occurred()) glue::fail();
        message = concat(parts);
    }
    nb::setattr(c.self, GLUE_NAME("missing_list"), missing);
    return message;
}

nb::object missing_format(Call &c) { return missing_message(c, c[0], c[1], c[2]); }

nb::object unsupported_message(Call &c, nb::handle path, nb::handle keys, nb::handle tree) {
    reset_locations(c);
    nb::list unsupported = glue::new_list();
    nb::list parts = glue::new_list();
    if (truth(path)) {
        parts.append(percent(GLUE_NAME("%s: Unsupported keys:"), path));
        nb::object it = nb::steal(PyObject_GetIter(keys.ptr()));
        if (!it.is_valid()) glue::fail();
        Positions positions(c, tree);
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(raw);
            nb::object full = full_path(c.self.attr(GLUE_NAME("path")), key);
            append(unsupported, full);
            if (PyTuple_Check(key.ptr())) {
                // A tuple is the operands of the `%` formatting.
                parts.append(percent(GLUE_NAME("\n  \"%s\""), key));
            } else {
                parts.append(GLUE_NAME("\n  \""));
                parts.append(text(key));
                parts.append(GLUE_NAME("\""));
            }
            positions.report([&] { return full; }, parts, GLUE_NAME(" ("));
        }
        if (PyErr_Occurred()) glue::fail();
    } else {
        // One pass over the keys serves the list and the message, so an iterator is shown whole.
        nb::list given = items_of(keys);
        unsupported = unique(given);
        // Walked as a list iterator walks it: the texts run Python code, which may change it.
        nb::list texts = glue::new_list();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i)
            texts.append(text(nb::borrow(PyList_GET_ITEM(given.ptr(), i))));
        parts.append(GLUE_NAME("Unsupported keys: "));
        parts.append(text(texts));
    }
    nb::setattr(c.self, GLUE_NAME("unsupported_keys"), unsupported);
    return concat(parts);
}

nb::object unsupported_format(Call &c) { return unsupported_message(c, c[0], c[1], c[2]); }

// Each constructor calls `self.format(...)`; the class's own body runs directly while nothing
// (a subclass override, an instance attribute) stands in its place.
nb::object missing_init(Call &c) {
    nb::setattr(c.self, GLUE_NAME("path"), c[0]);
    nb::setattr(c.self, GLUE_NAME("keys"), c[1]);
    nb::setattr(c.self, GLUE_NAME("missing_list"), glue::new_list());
    nb::object message = glue::resolves_to<missing_format>(c.self, GLUE_NAME("format"))
                             ? missing_message(c, c[0], c[1], c[2])
                             : c.self.attr(GLUE_NAME("format"))(c[0], c[1], c[2]);
    init_base(c, message);
    return nb::none();
}

nb::object unsupported_init(Call &c) {
    nb::setattr(c.self, GLUE_NAME("path"), c[0]);
    nb::setattr(c.self, GLUE_NAME("keys"), c[1]);
    nb::setattr(c.self, GLUE_NAME("unsupported_keys"), glue::new_list());
    nb::object message = glue::resolves_to<unsupported_format>(c.self, GLUE_NAME("format"))
                             ? unsupported_message(c, c[0], c[1], c[2])
                             : c.self.attr(GLUE_NAME("format"))(c[0], c[1], c[2]);
    init_base(c, message);
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// SchemaTypeError, SchemaValueError, SchemaClassError: one offending item.

enum class Item { type, value, cls };

// "Expected type 'S' but got type 'D'(T)", "Expected 'S' but got 'D'" or
// "Could not instantiate class 'C' with 'D'", after `lead`.
template <Item K> void expectation(nb::list &parts, nb::handle lead, nb::handle expected, nb::handle data) {
    switch (K) {
    case Item::type:
        parts.append(lead);
        parts.append(GLUE_NAME("Expected type '"));
        parts.append(text(expected));
        parts.append(GLUE_NAME("' but got type '"));
        parts.append(text(data));
        parts.append(GLUE_NAME("'("));
        // `type(data)` held while its text is made: that may run Python code that gives
        // `data` another class.
        parts.append(text(nb::borrow((PyObject *) Py_TYPE(data.ptr()))));
        parts.append(GLUE_NAME(")"));
        break;
    case Item::value:
        parts.append(lead);
        parts.append(GLUE_NAME("Expected '"));
        parts.append(text(expected));
        parts.append(GLUE_NAME("' but got '"));
        parts.append(text(data));
        parts.append(GLUE_NAME("'"));
        break;
    case Item::cls:
        parts.append(lead);
        parts.append(GLUE_NAME("Could not instantiate class '"));
        parts.append(text(expected));
        parts.append(GLUE_NAME("' with '"));
        parts.append(text(data));
        parts.append(GLUE_NAME("'"));
        break;
    }
}

template <Item K>
nb::object item_message(Call &c, nb::handle path, nb::handle expected, nb::handle data, nb::handle detail,
                        nb::handle tree) {
    reset_locations(c);
    nb::list parts = glue::new_list();
    if (!truth(path)) {
        expectation<K>(parts, GLUE_NAME(""), expected, data);
    } else {
        parts.append(joined(c, path));
        auto key_path = [&] {
            nb::list last = glue::new_list();
            last.append(data);
            PyObject *res = PyNumber_Add(path.ptr(), last.ptr());
            if (!res) glue::fail();
            return nb::steal(res);
        };
        Positions(c, tree).report(key_path, parts, GLUE_NAME("("));
        if (K == Item::cls)
            expectation<K>(parts, GLUE_NAME(": "), expected.attr(GLUE_NAME("__name__")), data);
        else
            expectation<K>(parts, GLUE_NAME(":\n  "), expected, data);
    }
    if (truth(detail)) parts.append(percent(GLUE_NAME("\nDetails: '%s'"), detail));
    return concat(parts);
}

template <Item K> nb::object item_format(Call &c) { return item_message<K>(c, c[0], c[1], c[2], c[3], c[4]); }

template <Item K> nb::object item_init(Call &c) {
    if (K == Item::type) {
        nb::setattr(c.self, GLUE_NAME("path"), c[0]);
        nb::setattr(c.self, GLUE_NAME("data"), c[2]);
        nb::setattr(c.self, GLUE_NAME("type"), c[1]);
    }
    nb::object message = glue::resolves_to<item_format<K>>(c.self, GLUE_NAME("format"))
                             ? item_message<K>(c, c[0], c[1], c[2], c[3], c[4])
                             : c.self.attr(GLUE_NAME("format"))(c[0], c[1], c[2], c[3], c[4]);
    init_base(c, message);
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Fallback errors: their paths are joined before `format`, which never looks a position up.

// One instantiation per class: each keeps its own parameter names.
template <int Class> nb::object fallback_init(Call &c) {
    nb::object message = c.self.attr(GLUE_NAME("format"))(joined(c, c[0]), c[1]);
    init_base(c, message);
    return nb::none();
}

nb::object fallback_format(Call &c) {
    nb::list parts = glue::new_list();
    parts.append(text(c[0]));
    parts.append(GLUE_NAME(" not found in "));
    parts.append(text(c[1]));
    return concat(parts);
}

nb::object loop_init(Call &c) {
    nb::object a = joined(c, c[0]);
    nb::object b = joined(c, c[1]);
    nb::object message = c.self.attr(GLUE_NAME("format"))(a, b);
    init_base(c, message);
    return nb::none();
}

nb::object loop_format(Call &c) {
    nb::object same = nb::steal(PyObject_RichCompare(c[0].ptr(), c[1].ptr(), Py_EQ));
    if (!same.is_valid()) glue::fail();
    nb::list parts = glue::new_list();
    if (truth(same)) {
        parts.append(GLUE_NAME("cannot fallback to self: '"));
        parts.append(text(c[0]));
        parts.append(GLUE_NAME("'"));
    } else {
        parts.append(GLUE_NAME("Detected infinite fallback loop: '"));
        parts.append(text(c[0]));
        parts.append(GLUE_NAME("' <---> '"));
        parts.append(text(c[1]));
        parts.append(GLUE_NAME("'"));
    }
    return concat(parts);
}

nb::object call_format(Call &c) {
    nb::handle path = c[0], used = c[1];
    if (!truth(path)) return percent(GLUE_NAME("%s parser fallback type has been used"), used);
    nb::list parts = glue::new_list();
    parts.append(text(path));
    parts.append(GLUE_NAME(": "));
    parts.append(text(used));
    parts.append(GLUE_NAME(" parser fallback type has been used"));
    return concat(parts);
}

nb::object empty_parser_init(Call &c) {
    init_base(c, GLUE_NAME("Parser Output is empty"));
    return nb::none();
}

} // namespace

GLUE_MODULE(exceptions, m) {
    m.attr("__doc__") = "The errors with which a schema validator reports loaded YAML data that does not match\n"
                        "its schema. Each builds its whole message when constructed; given the locations tree\n"
                        "of the data (velmo.utils.locations), it names the file, line and column of every\n"
                        "offending item in the message and keeps those positions (0-based) in `locations`.";
    m.attr("Location") = glue::from_import(m, "locations", "Location");
    m.attr("chainget") = glue::from_import(m, "utils", "chainget");

    glue::function<safe_chainget>(m, "safe_chainget", "d, path",
                                  "Return the node of the locations tree (or nested data) *d* at the key path\n"
                                  "*path*, as chainget finds it. When that look-up raises TypeError (an item that\n"
                                  "cannot be a key, such as a list value), return the node of the path without\n"
                                  "its last item instead. KeyError passes through.");

    nb::object schema_error =
        glue::ClassBuilder(m, "SchemaError", {PyExc_Exception}, "Error during Schema validation.")
            .method<schema_error_init>("__init__", "self, *args, locations=None, **kwargs")
            .method<join_path_method>("joinPath", "self, path")
            .build();

    glue::ClassBuilder(m, "SchemaMissingKeyError", {schema_error})
        .method<missing_init>("__init__", "self, path, keys, locations=None")
        .method<missing_format>("format", "self, path, keys, locations")
        .build();
    glue::ClassBuilder(m, "SchemaTypeError", {schema_error})
        .method<item_init<Item::type>>("__init__", "self, path, schema, data, detail=None, locations=None")
        .method<item_format<Item::type>>("format", "self, path, schema, data, detail, locations")
        .build();
    glue::ClassBuilder(m, "SchemaValueError", {schema_error})
        .method<item_init<Item::value>>("__init__", "self, path, schema, data, detail=None, locations=None")
        .method<item_format<Item::value>>("format", "self, path, schema, data, detail, locations")
        .build();
    glue::ClassBuilder(m, "SchemaUnsupportedKeyError", {schema_error})
        .method<unsupported_init>("__init__", "self, path, keys, locations=None")
        .method<unsupported_format>("format", "self, path, keys, locations")
        .build();
    glue::ClassBuilder(m, "SchemaClassError", {schema_error})
        .method<item_init<Item::cls>>("__init__", "self, path, cls, data, detail=None, locations=None")
        .method<item_format<Item::cls>>("format", "self, path, cls, data, detail, locations")
        .build();
    glue::ClassBuilder(m, "SchemaFallbackError", {schema_error})
        .method<fallback_init<0>>("__init__", "self, path, data")
        .method<fallback_format>("format", "self, path, data")
        .build();
    glue::ClassBuilder(m, "SchemaFallbackLoopError", {schema_error})
        .method<loop_init>("__init__", "self, a, b")
        .method<loop_format>("format", "self, a, b")
        .build();
    glue::ClassBuilder(m, "SchemaFallbackCall", {schema_error})
        .method<fallback_init<1>>("__init__", "self, path, diff_context_retry")
        .method<call_format>("format", "self, path, diff_context_retry")
        .build();
    glue::ClassBuilder(m, "SchemaEmptyParserError", {PyExc_Exception})
        .method<empty_parser_init>("__init__", "self, data")
        .build();
}
