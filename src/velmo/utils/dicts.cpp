// velmo.utils.dicts: recursive merging of nested mappings, and the %EXTEND_LIST{name} key markup.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::for_each_item;
using glue::set_item;

namespace {

// The lazy group with blanks allowed on both sides drops the padding: "%EXTEND_LIST{ my list }"
// gives "my list". At least one character is needed, so "%EXTEND_LIST{}" does not match and stays
// an ordinary key.
constexpr const char *list_extend_pattern = "^%EXTEND_LIST{ *(.+?) *}$";

// The abstract classes as collections.abc defines them, as the module body imported them. While
// the module globals `Mapping` and `MutableSequence` are these, the built-in types answer their
// isinstance tests directly.
struct State {
    nb::object mapping, mutable_sequence;
    auto members() { return std::array{&mapping, &mutable_sequence}; }
};
using Module = glue::ModuleState<State>;

// Compares identity, not equality. Without a current module state the answer is false, which costs
// speed but not correctness, since Kinds then uses the full isinstance test.
bool is_stock(nb::handle global, nb::object State::*stock) {
    auto state = Module::current();
    return state && global.ptr() == ((*state).*stock).ptr();
}

// The type tests of one call, against the module globals as they are now.
class Kinds {
public:
    explicit Kinds(const Call &c)
        : mapping_(c.global(GLUE_NAME("Mapping"))),
          fast_mapping_(is_stock(mapping_, &State::mapping)) {}

    bool is_mapping(nb::handle v) const {
        PyTypeObject *t = Py_TYPE(v.ptr());
        if (fast_mapping_) {
            if (t == &PyDict_Type) return true;
            if (plain_non_mapping(v.ptr(), t)) return false;
        }
        return glue::is_instance(v, mapping_);
    }

    bool is_mutable_sequence(const Call &c, nb::handle v) {
        if (!sequence_.is_valid()) {
            sequence_ = c.global(GLUE_NAME("MutableSequence"));
            fast_sequence_ = is_stock(sequence_, &State::mutable_sequence);
        }
        PyTypeObject *t = Py_TYPE(v.ptr());
        if (fast_sequence_) {
            if (t == &PyList_Type) return true;
            if (t == &PyDict_Type || plain_non_mapping(v.ptr(), t)) return false;
        }
        return glue::is_instance(v, sequence_);
    }

private:
    // mapping_ has to be declared before fast_mapping_: members are initialised in declaration
    // order, and the flag is computed from the reference.
    nb::object mapping_, sequence_;
    bool fast_mapping_, fast_sequence_ = false;

    // Built-in leaf and container types that are neither mappings nor mutable sequences
    // (lists are answered before this is asked for sequences).
    static bool plain_non_mapping(PyObject *v, PyTypeObject *t) {
        return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
               v == Py_None || t == &PyTuple_Type || t == &PyBytes_Type || t == &PyList_Type;
    }
};

// `a.get(k, {})`.
nb::object get_or_new(nb::handle a, nb::handle k) {
    if (PyDict_CheckExact(a.ptr())) {
        // The result is a borrowed reference, null both for a missing key and for a failed look-up
        // such as an unhashable key; the error indicator tells them apart. A new dict handed back
        // is not stored in the mapping, so the caller has to do that.
        PyObject *found = PyDict_GetItemWithError(a.ptr(), k.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) glue::fail();
        return glue::new_dict();
    }
    return a.attr(GLUE_NAME("get"))(k, glue::new_dict());
}

// `a.setdefault(k, v)`.
nb::object set_default(nb::handle a, nb::handle k, nb::handle v) {
    if (PyDict_CheckExact(a.ptr())) {
        PyObject *res = PyDict_SetDefault(a.ptr(), k.ptr(), v.ptr());
        if (!res) glue::fail();
        return nb::borrow(res);
    }
    return a.attr(GLUE_NAME("setdefault"))(k, v);
}

nb::object update(const Call &c, nb::handle a, nb::handle b, bool list_extend);
nb::object setdefault(const Call &c, nb::handle a, nb::handle b);
nb::object cast(const Call &c, nb::handle d, nb::handle type);

nb::object recursive_update(Call &c);
nb::object recursive_setdefault(Call &c);
nb::object recursive_cast(Call &c);

// The nested merges go through the module globals, as calls by name do: while a global is the
// module's own function the walk stays in C++, a replacement is called instead.
nb::object nested_update(const Call &c, nb::handle a, nb::handle b) {
    // The walk passes list_extend as false, so the markup counts at the top level only; a nested
    // "%EXTEND_LIST{x}" key is stored like any other.
    nb::object fn = c.global(GLUE_NAME("recursive_update"));
    if (glue::is_own_function<recursive_update>(fn)) return update(c, a, b, false);
    return fn(a, b);
}

nb::object nested_setdefault(const Call &c, nb::handle a, nb::handle b) {
    nb::object fn = c.global(GLUE_NAME("recursive_setdefault"));
    if (glue::is_own_function<recursive_setdefault>(fn)) return setdefault(c, a, b);
    return fn(a, b);
}

nb::object nested_cast(const Call &c, nb::handle d, nb::handle type) {
    nb::object fn = c.global(GLUE_NAME("recursive_cast"));
    if (glue::is_own_function<recursive_cast>(fn)) return cast(c, d, type);
    return fn(d, type);
}

// a={"x": {"p": 1}, "y": 1} with b={"x": {"q": 2}, "y": {"z": 3}} becomes {"x": {"p": 1, "q": 2},
// "y": {"z": 3}}. For y the nested call sees that 1 is no mapping and returns b's own dict, which
// a then shares with b; a key missing from a gets a fresh dict filled from b instead.
nb::object update(const Call &c, nb::handle a, nb::handle b, bool list_extend) {
    glue::RecursionGuard guard;
    Kinds kinds(c);
    if (!kinds.is_mapping(a) || !kinds.is_mapping(b)) return nb::borrow(b);
    for_each_item(b, [&](nb::handle k, nb::handle v) {
        if (kinds.is_mapping(v)) {
            nb::object merged = nested_update(c, get_or_new(a, k), v);
            set_item(a, k, merged);
            return;
        }
        if (list_extend && kinds.is_mutable_sequence(c, v)) {
            // A %EXTEND_LIST{name} key extends the list under name instead of being stored.
            nb::object pattern = c.global(GLUE_NAME("LIST_EXTEND_PATTERN"));
            // The key must be text here: the compiled pattern raises TypeError for, say, an
            // integer key whose value is a list.
            nb::object match = pattern.attr(GLUE_NAME("match"))(k);
            if (glue::truth(match)) {
                nb::object name = match.attr(GLUE_NAME("groups"))()[0];
                // With a={"xs": [1]}, the key "%EXTEND_LIST{xs}" holding [2, 3] makes xs [1, 2, 3]
                // in the same list object. A missing name starts from a new list, so b's list is
                // not shared; a value that is no mutable sequence is replaced by b's list itself.
                nb::object target = set_default(a, name, glue::new_list());
                if (kinds.is_mutable_sequence(c, target)) target.attr(GLUE_NAME("extend"))(v);
                else set_item(a, name, v);
                return;
            }
        }
        set_item(a, k, v);
    });
    return nb::borrow(a);
}

// Values already in a win: a={"x": 1, "y": {"p": 1}} with b={"x": 2, "y": {"p": 9, "q": 3}, "z":
// 4} becomes {"x": 1, "y": {"p": 1, "q": 3}, "z": 4}.
nb::object setdefault(const Call &c, nb::handle a, nb::handle b) {
    glue::RecursionGuard guard;
    Kinds kinds(c);
    for_each_item(b, [&](nb::handle k, nb::handle v) {
        // A missing key yields an empty dict here and so counts as a mapping, which gets filled
        // and stored; a key that holds a non-mapping falls through to set_default and keeps its
        // value.
        if (kinds.is_mapping(v) && kinds.is_mapping(get_or_new(a, k))) {
            nb::object filled = nested_setdefault(c, get_or_new(a, k), v);
            set_item(a, k, filled);
            return;
        }
        set_default(a, k, v);
    });
    return nb::borrow(a);
}

nb::object cast(const Call &c, nb::handle d, nb::handle type) {
    glue::RecursionGuard guard;
    // Converting the outer level first gives, for a type such as dict, a new mapping, so the
    // nested values are replaced there and d keeps its own. Mappings inside lists are not reached,
    // since just the direct values are tested.
    nb::object result = type(d);
    Kinds kinds(c);
    for_each_item(result, [&](nb::handle k, nb::handle v) {
        if (kinds.is_mapping(v)) {
            nb::object converted = nested_cast(c, get_or_new(result, k), type);
            set_item(result, k, converted);
        }
    });
    return result;
}

nb::object recursive_update(Call &c) {
    return update(c, c[0], c[1], glue::truth(c[2]));
}

nb::object recursive_setdefault(Call &c) { return setdefault(c, c[0], c[1]); }

nb::object recursive_cast(Call &c) { return cast(c, c[0], c[1]); }

} // namespace

GLUE_NB_MODULE(dicts, m) {
    m.attr("__doc__") = "Recursive merging of nested mappings, with the %EXTEND_LIST{name} key markup.";

    nb::object re = glue::import("re");
    nb::object abc = glue::import("collections.abc");
    m.attr("re") = re;
    m.attr("Mapping") = abc.attr("Mapping");
    m.attr("MutableSequence") = abc.attr("MutableSequence");
    State &state = Module::make(m);
    state.mapping = abc.attr("Mapping");
    state.mutable_sequence = abc.attr("MutableSequence");

    m.attr("LIST_EXTEND_PATTERN") = re.attr("compile")(list_extend_pattern);

    // The three registered names must stay equal to those the nested_ helpers look up, or the walk
    // no longer finds its own functions.
    glue::function<recursive_update>(
        m, "recursive_update", "a, b, *, list_extend=False",
        "Merge mapping *b* into mapping *a* level by level, in place, and return *a*; when either\n"
        "is not a mapping, return *b*. With *list_extend*, a top-level key of *b* written\n"
        "%EXTEND_LIST{name} holding a list extends the list under *name* instead.");
    glue::function<recursive_setdefault>(
        m, "recursive_setdefault", "a, b",
        "Fill in, level by level and in place, what mapping *a* lacks of mapping *b*; return *a*.");
    glue::function<recursive_cast>(
        m, "recursive_cast", "d, type_",
        "Return ``type_(d)`` with every mapping nested in it (through mappings) converted the same way.");
}
