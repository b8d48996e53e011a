// The requirement search of velmo.utils.objects, as its parts share it: the Python expressions
// it is written with, what a running method reads of its instance and module, and the steps
// that reach one another through the instance. Private to the module's own sources.
#pragma once
#include <glue/glue.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
using glue::Call;
using glue::is_instance;
using glue::text;
using glue::truth;
using glue::append;
using glue::attr;
using glue::call_method;
using glue::checked;
using glue::contains;
using glue::equal;
using glue::fail;
using glue::formatted;
using glue::get_index;
using glue::get_item;
using glue::length;
using glue::lookup;
using glue::new_dict;
using glue::new_list;
using glue::set_attr;
using glue::set_item;
using glue::slice_from;
using glue::unpack_pair;

namespace velmo_objects {


// ==========================================================================================
// Python expressions over the C API

inline nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

/// `a == b` (the object the comparison gives).
inline nb::object compare_eq(nb::handle a, nb::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

/// `a != b` in a condition: a on the left.
inline bool not_equal(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr() && PyUnicode_CheckExact(a.ptr())) return false;
    return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

/// `o.startswith(prefix)`: exact texts directly, anything else through its own method.
inline bool starts_with(nb::handle o, nb::handle prefix) {
    if (PyUnicode_CheckExact(o.ptr()) && PyUnicode_GET_LENGTH(prefix.ptr()) == 1) {
        return PyUnicode_GET_LENGTH(o.ptr()) > 0 &&
               PyUnicode_READ_CHAR(o.ptr(), 0) == PyUnicode_READ_CHAR(prefix.ptr(), 0);
    }
    if (PyUnicode_CheckExact(o.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(o.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) fail();
        return r != 0;
    }
    return truth(checked(PyObject_CallMethodOneArg(o.ptr(), GLUE_NAME("startswith").ptr(), prefix.ptr())));
}

/// `isinstance(o, str) and o.startswith(prefix)`.
inline bool is_text_with(nb::handle o, nb::handle prefix) { return PyUnicode_Check(o.ptr()) && starts_with(o, prefix); }

inline nb::handle paren() { return GLUE_NAME("("); }
inline nb::handle named_group() { return GLUE_NAME("(?P<"); }

/// `list_.insert(0, item)`.
inline void insert_front(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Insert(list.ptr(), 0, item.ptr()) < 0) fail();
        return;
    }
    nb::object zero = checked(PyLong_FromLong(0));
    PyObject *args[] = {list.ptr(), zero.ptr(), item.ptr()};
    checked(PyObject_VectorcallMethod(GLUE_NAME("insert").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The items are taken before the container is made: making it may start a collection (before
// 3.12), whose callbacks and finalizers could otherwise release an item only borrowed here.
inline nb::object pair(nb::handle a, nb::handle b) {
    nb::object first = nb::borrow(a), second = nb::borrow(b);
    nb::object t = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(t.ptr(), 0, first.release().ptr());
    PyTuple_SET_ITEM(t.ptr(), 1, second.release().ptr());
    return t;
}
inline nb::object list_of(nb::handle a) {
    nb::object item = nb::borrow(a);
    nb::object l = checked(PyList_New(1));
    PyList_SET_ITEM(l.ptr(), 0, item.release().ptr());
    return l;
}

/// `for item in seq`: exact lists and tuples by position (the length re-read at each step, as
/// the interpreter's list iterator does), anything else through its iterator. Items are held.
class Iter {
public:
    explicit Iter(nb::handle seq) : seq_(nb::borrow(seq)) {
        PyObject *p = seq.ptr();
        if (!PyList_CheckExact(p) && !PyTuple_CheckExact(p)) iter_ = checked(PyObject_GetIter(p));
    }
    /// Goes on from position `start` of an exact list or tuple, as if the items before it had
    /// been taken.
    Iter(nb::handle seq, Py_ssize_t start) : Iter(seq) {
        if (!iter_.is_valid()) pos_ = start;
    }
    bool next(nb::object &item) {
        PyObject *p = seq_.ptr();
        if (!iter_.is_valid()) {
            if (PyList_CheckExact(p)) {
                if (pos_ >= PyList_GET_SIZE(p)) return false;
                item = nb::borrow(PyList_GET_ITEM(p, pos_++));
                return true;
            }
            if (pos_ >= PyTuple_GET_SIZE(p)) return false;
            item = nb::borrow(PyTuple_GET_ITEM(p, pos_++));
            return true;
        }
        PyObject *v = PyIter_Next(iter_.ptr());
        if (!v) {
            if (PyErr_Occurred()) fail();
            return false;
        }
        item = nb::steal(v);
        return true;
    }

private:
    nb::object seq_, iter_;
    Py_ssize_t pos_ = 0;
};

/// `for k, v in mapping.items()`: exact dicts are walked directly (glue::DictItems); a subclass
/// through its own `items()`.
class Items {
public:
    explicit Items(nb::handle mapping) {
        if (PyDict_CheckExact(mapping.ptr())) direct_.emplace(mapping);
        else iter_ = checked(PyObject_GetIter(call_method(mapping, GLUE_NAME("items"), {}).ptr()));
    }
    bool next(nb::object &key, nb::object &value) {
        if (direct_) return direct_->next(key, value);
        PyObject *item = PyIter_Next(iter_.ptr());
        if (!item) {
            if (PyErr_Occurred()) fail();
            return false;
        }
        std::tie(key, value) = unpack_pair(nb::steal(item));
        return true;
    }

private:
    std::optional<glue::DictItems> direct_;
    nb::object iter_;
};

// ==========================================================================================
// What a running method reads of its instance and module

/// The methods of `Find` that the search reaches through the instance, and the instance
/// attributes that hold a search's state.
enum Own : size_t {
    own_formalize,
    own_match,
    own_intersection,
    own_remove,
    own_reset_keys,
    own_find,
    own_normalize,
    own_build_dict,
    attr_initial_object,
    attr_initial_requirements,
    attr_to_find_dict,
    attr_found_objects,
    attr_initial_found_objects,
};

glue::OwnMethods &find_methods();

inline nb::handle state_name(size_t attr) {
    switch (attr) {
    case attr_initial_object: return GLUE_NAME("initial_object");
    case attr_initial_requirements: return GLUE_NAME("initial_requirements");
    case attr_to_find_dict: return GLUE_NAME("to_find_dict");
    case attr_found_objects: return GLUE_NAME("found_objects");
    default: return GLUE_NAME("initial_found_objects");
    }
}

/// Module globals that the search tests against at every step; read once per call of a method
/// from Python (a whole search is one call).
enum Global : size_t { g_Operator, g_NotExists, g_BaseLogic, g_Iterable, g_R, n_globals };

inline nb::handle global_name(size_t g) {
    switch (g) {
    case g_Operator: return GLUE_NAME("Operator");
    case g_NotExists: return GLUE_NAME("NotExists");
    case g_BaseLogic: return GLUE_NAME("BaseLogic");
    case g_Iterable: return GLUE_NAME("Iterable");
    default: return GLUE_NAME("R");
    }
}

struct Env {
    nb::handle self;
    nb::handle globals;
    /// Which steps of `self` are the class's own, as resolved when the running search began.
    glue::OwnMethods::View hooks;
    mutable nb::object cached[n_globals];

    /// A module global as Python code reads it: the module namespace, then builtins.
    nb::object global(nb::handle name) const { return glue::read_global(globals, name); }

    /// One of the module globals above, read on first use.
    nb::handle cls(Global g) const {
        if (!cached[g].is_valid()) cached[g] = global(global_name(g));
        return cached[g];
    }

    void resolve() { hooks = find_methods().resolve(self); }
    bool own(size_t step) const { return hooks.has(step); }

    /// `getattr(self, name, None)` for a state attribute: a null object when it is missing.
    nb::object optional_state(size_t attr) const {
        if (hooks.has(attr) && hooks.dict.is_valid()) {
            PyObject *value = PyDict_GetItemWithError(hooks.dict.ptr(), state_name(attr).ptr());
            if (!value && PyErr_Occurred()) fail();
            return nb::borrow(value);
        }
        return glue::optional_attr(self, state_name(attr));
    }
    /// `self.<name>` for a state attribute.
    nb::object state(size_t attr) const {
        nb::object value = optional_state(attr);
        if (!value.is_valid()) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                         state_name(attr).ptr());
            fail();
        }
        return value;
    }
};

inline Env env_of(Call &c) { return {c.self, c.globals(), {}, {}}; }

/// The `collections.abc.Iterable` the module was built with, so that `isinstance(x, Iterable)`
/// can answer directly for the built-in collections while the module global is still that class;
/// and the interpreter's compiled-pattern class, whose patterns a search may test by their text.
struct State {
    nb::object iterable, pattern_type;
    auto members() { return std::array{&iterable, &pattern_type}; }
};
using Module = glue::ModuleState<State>;

inline bool is_stock_iterable(nb::handle iterable) {
    auto state = Module::current();
    return state && iterable.ptr() == state->iterable.ptr();
}

inline bool is_iterable(const Env &env, nb::handle o) {
    nb::handle iterable = env.cls(g_Iterable);
    if (is_stock_iterable(iterable)) {
        PyTypeObject *t = Py_TYPE(o.ptr());
        if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PyUnicode_Type ||
            t == &PySet_Type || t == &PyFrozenSet_Type || t == &PyBytes_Type)
            return true;
        if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o.is_none()) return false;
    }
    return is_instance(o, iterable);
}

/// `re.compile(text)`; a failure raises ValueError("'{text}' is not a valid regex expression")
/// with the failure as its cause.
inline nb::object compile(const Env &env, nb::handle text_obj) {
    try {
        nb::object re = env.global(GLUE_NAME("re"));
        return checked(PyObject_CallMethodOneArg(re.ptr(), GLUE_NAME("compile").ptr(), text_obj.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message = checked(PyUnicode_FromFormat("'%U' is not a valid regex expression", formatted(text_obj).ptr()));
        glue::raise_from(nb::handle(PyExc_ValueError)(message), e);
    }
}

/// The literal prefix that decides `pattern.match(s)` for the patterns (LIT.*), (LIT),
/// (?P<name>LIT.*) and (?P<name>LIT) of the interpreter's own `re` with no flags: LIT has no
/// special character, and `.*` matches anything from there (an empty text too), so the match
/// succeeds exactly when the text begins with LIT. Null for any other pattern, and for anything
/// else that a replaced `re` compiles (its own `match` answers).
inline nb::object literal_prefix(nb::handle pattern) {
    auto state = Module::current();
    if (!state || (PyObject *) Py_TYPE(pattern.ptr()) != state->pattern_type.ptr()) return {};
    nb::object flags = glue::optional_attr(pattern, GLUE_NAME("flags"));
    nb::object source = glue::optional_attr(pattern, GLUE_NAME("pattern"));
    if (!flags.is_valid() || !source.is_valid() || !PyLong_CheckExact(flags.ptr()) ||
        !PyUnicode_CheckExact(source.ptr()))
        return {};
    int overflow = 0;
    long flag_bits = PyLong_AsLongAndOverflow(flags.ptr(), &overflow);
    if (flag_bits == -1 && PyErr_Occurred()) fail();
    if (overflow || flag_bits != 32 /* re.UNICODE */) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(source.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(source.ptr(), i); };
    if (n < 2 || at(0) != '(' || at(n - 1) != ')') return {};
    Py_ssize_t start = 1, end = n - 1;
    if (n >= 4 && at(1) == '?') {
        if (at(2) != 'P' || at(3) != '<') return {};
        start = 4;
        while (start < end && at(start) != '>') ++start;
        if (start == end) return {};
        ++start;
    }
    if (end - start >= 2 && at(end - 2) == '.' && at(end - 1) == '*') end -= 2;
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = at(i);
        if (c < 128 && std::strchr(".^$*+?{}[]\\|()", (int) c)) return {};
    }
    return checked(PyUnicode_Substring(source.ptr(), start, end));
}

/// `text.startswith(prefix)` for two exact texts.
inline bool begins_with(PyObject *text, PyObject *prefix) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    if (PyUnicode_GET_LENGTH(text) < n) return false;
    int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_KIND(prefix)) return std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(prefix), (size_t) n * kind) == 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(text, i) != PyUnicode_READ_CHAR(prefix, i)) return false;
    return true;
}

/// A compiled pattern with its `match` method, for tests against many texts.
struct Matcher {
    nb::object fn, prefix;
    explicit Matcher(nb::handle pattern) : fn(attr(pattern, GLUE_NAME("match"))), prefix(literal_prefix(pattern)) {}
    /// `pattern.match(s)`, by its truth value.
    bool operator()(nb::handle s) const {
        if (prefix.is_valid() && PyUnicode_CheckExact(s.ptr())) return begins_with(s.ptr(), prefix.ptr());
        PyObject *r = PyObject_CallOneArg(fn.ptr(), s.ptr());
        if (!r) fail();
        if (r == Py_None) {
            Py_DECREF(r);
            return false;
        }
        return truth(nb::steal(r));
    }
};

/// `list(pattern.groupindex)[0]`: the first group name of a compiled pattern.
inline nb::object first_group_name(nb::handle pattern) {
    nb::object groups = attr(pattern, GLUE_NAME("groupindex"));
    nb::object iter = checked(PyObject_GetIter(groups.ptr()));
    PyObject *name = PyIter_Next(iter.ptr());
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "list index out of range");
        fail();
    }
    return nb::steal(name);
}

/// Asks the processor to fetch what a walk over records will read of `o` soon: the object and,
/// for a dict already fetched, the start of its table. Walks over many records are bound by
/// memory latency, which this overlaps.
inline void prefetch_object(PyObject *o) { __builtin_prefetch(o); }
inline void prefetch_table(PyObject *o) {
    if (Py_TYPE(o) != &PyDict_Type) return;
    const char *keys = (const char *) ((PyDictObject *) o)->ma_keys;
    for (int line = 0; line < 4; ++line) __builtin_prefetch(keys + 64 * line);
}

// ==========================================================================================
// Requirements and operators

/// The `Operator` test: a pattern match on the text of `other` when there is a pattern and
/// `other` is true, else the value's own equality with `other`.
inline nb::object operator_test(const Env &env, nb::handle self, nb::handle other) {
    nb::object regex = attr(self, GLUE_NAME("regex"));
    if (truth(regex) && truth(other)) {
        nb::object s = text(other);
        return checked(PyObject_CallMethodOneArg(regex.ptr(), GLUE_NAME("match").ptr(), s.ptr()));
    }
    (void) env;
    nb::object value = attr(self, GLUE_NAME("value"));
    return compare_eq(value, other);
}



// ==========================================================================================
// The search engine. Each step is a C++ function; `call_*` reaches a step through the
// instance and runs its body directly when nothing replaces it.

nb::object formalize_body(Call &c);
nb::object match_body(Call &c);
nb::object intersection_body(Call &c);
nb::object remove_body(Call &c);
nb::object reset_keys_body(Call &c);
nb::object find_body(Call &c);
nb::object populate_body(Call &c);
nb::object normalize_body(Call &c);
nb::object build_dict_body(Call &c);

/// A requirement mapping: a mapping object, or the one entry {key: value} that a two-item path
/// stands for (made into a dict only when a replaced `_match` has to receive it).
struct Wanted {
    nb::handle mapping;
    nb::handle key, value;
};

nb::object formalize_impl(const Env &env, nb::handle obj);
nb::object match_impl(const Env &env, nb::handle obj, const Wanted &wanted, nb::handle use_syntax,
                      nb::handle filter_obj, bool internal = false);
nb::object intersection_impl(const Env &env, nb::handle lists, bool *pure);
nb::object remove_impl(nb::handle unhashables);
/// A new list of `items`, borrowed from objects that nothing has changed since they were read
/// (each is taken before the list is made).
nb::object list_from(const std::vector<PyObject *> &items);
/// A new list of `items` (as above) with repeats of one object dropped, in order of first
/// occurrence: what the class's own de-duplication gives for a list of them.
nb::object distinct_list(const std::vector<PyObject *> &items);
void reset_keys_impl(const Env &env);
nb::object normalize_impl(const Env &env, nb::handle requirements);
nb::object build_dict_impl(const Env &env, nb::handle from_, nb::handle keys, nb::handle index);

inline nb::object call_formalize(const Env &env, nb::handle obj) {
    if (env.own(own_formalize)) return formalize_impl(env, obj);
    return call_method(env.self, GLUE_NAME("_formalize_loopable"), {obj});
}

enum class MatchCall {
    path,    // self._match(item, {key: expected}, use__syntax=False, filter_=filter_)
    keyword, // self._match(item, req.kwargs, filter_=filter_)
    nested,  // self._match(child, value, use__syntax, filter_=filter_)
};

/// `self._match(...)` in one of its three call forms. `filter` is the truth of `filter_obj`:
/// with it, the caller only tests the answer's truth.
inline nb::object call_match(const Env &env, MatchCall how, nb::handle obj, const Wanted &wanted, nb::handle use_syntax,
                      nb::handle filter_obj, bool filter) {
    if (env.own(own_match)) {
        if (!wanted.mapping && PyObject_Hash(wanted.key.ptr()) == -1) fail(); // as building {key: expected}
        return match_impl(env, obj, wanted, how == MatchCall::keyword ? nb::handle(Py_True) : use_syntax, filter_obj,
                          filter);
    }
    nb::object mapping = nb::borrow(wanted.mapping);
    if (!mapping.is_valid()) {
        mapping = new_dict();
        set_item(mapping, wanted.key, wanted.value);
    }
    switch (how) {
    case MatchCall::path:
        return call_method(env.self, GLUE_NAME("_match"), {obj, mapping},
                           {{GLUE_NAME("use__syntax"), Py_False}, {GLUE_NAME("filter_"), filter_obj}});
    case MatchCall::keyword:
        return call_method(env.self, GLUE_NAME("_match"), {obj, mapping}, {{GLUE_NAME("filter_"), filter_obj}});
    default:
        return call_method(env.self, GLUE_NAME("_match"), {obj, mapping, use_syntax},
                           {{GLUE_NAME("filter_"), filter_obj}});
    }
}

inline nb::object call_intersection(const Env &env, nb::handle lists) {
    if (env.own(own_intersection))
        return intersection_impl(env, lists, nullptr);
    return call_method(env.self, GLUE_NAME("_unhashable_intersection"), {lists});
}

inline nb::object call_remove(const Env &env, nb::handle unhashables) {
    if (env.own(own_remove)) return remove_impl(unhashables);
    return call_method(env.self, GLUE_NAME("_unhashable_remove"), {unhashables});
}

inline void call_reset_keys(const Env &env) {
    if (env.own(own_reset_keys)) return reset_keys_impl(env);
    call_method(env.self, GLUE_NAME("reset_keys"), {});
}

inline nb::object call_normalize(const Env &env, nb::handle requirements) {
    if (env.own(own_normalize)) return normalize_impl(env, requirements);
    return call_method(env.self, GLUE_NAME("_normalize_r"), {requirements});
}

inline nb::object call_build_dict(const Env &env, nb::handle from_, nb::handle keys, nb::handle index, bool by_keyword) {
    if (env.own(own_build_dict)) return build_dict_impl(env, from_, keys, index);
    if (by_keyword)
        return call_method(env.self, GLUE_NAME("_build_dict"), {},
                           {{GLUE_NAME("from_"), from_}, {GLUE_NAME("keys"), keys}, {GLUE_NAME("index"), index}});
    return call_method(env.self, GLUE_NAME("_build_dict"), {from_, keys}, {{GLUE_NAME("index"), index}});
}


} // namespace velmo_objects
