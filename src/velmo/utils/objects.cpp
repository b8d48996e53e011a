// velmo.utils.objects: the requirement search. `find` walks collections of nested objects,
// dictionaries and lists for the items that satisfy requirements (`R`: key paths that end in an
// expected value, with regex keys and values, operators, logic objects and callables), and can
// join the results of several requirements on the values of named regex groups.
//
// Every step of a search is reached through the instance (`self._match`, `self.find`, ...), so a
// subclass or an instance attribute that replaces a step takes part; when nothing replaces it,
// the step's C++ body is called directly. Module globals (`R`, `Operator`, `re`, `logger`, ...)
// are read from the module namespace when they are used, so a monkeypatch applies.
#include <glue/dispatch.h>
#include <glue/glue.h>
#include <glue/state.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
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

namespace {

// ==========================================================================================
// Python expressions over the C API

nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

/// `a == b` (the object the comparison gives).
nb::object compare_eq(nb::handle a, nb::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

/// `a != b` in a condition: a on the left.
bool not_equal(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr() && PyUnicode_CheckExact(a.ptr())) return false;
    return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

/// `format(o, '')`, as `str.format` fills a replacement field.
nb::object formatted(nb::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return nb::borrow(o);
    return checked(PyObject_Format(o.ptr(), nullptr));
}

/// `o.startswith(prefix)`: exact texts directly, anything else through its own method.
bool starts_with(nb::handle o, nb::handle prefix) {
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
bool is_text_with(nb::handle o, nb::handle prefix) { return PyUnicode_Check(o.ptr()) && starts_with(o, prefix); }

nb::handle paren() { return GLUE_NAME("("); }
nb::handle named_group() { return GLUE_NAME("(?P<"); }

/// `list_.insert(0, item)`.
void insert_front(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Insert(list.ptr(), 0, item.ptr()) < 0) fail();
        return;
    }
    nb::object zero = checked(PyLong_FromLong(0));
    PyObject *args[] = {list.ptr(), zero.ptr(), item.ptr()};
    checked(PyObject_VectorcallMethod(GLUE_NAME("insert").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object pair(nb::handle a, nb::handle b) { return checked(PyTuple_Pack(2, a.ptr(), b.ptr())); }
nb::object list_of(nb::handle a) {
    nb::object l = checked(PyList_New(1));
    PyList_SET_ITEM(l.ptr(), 0, Py_NewRef(a.ptr()));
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

/// `for k, v in mapping.items()`: exact dicts are walked directly (each key and value held, a
/// change of size raising as the interpreter's iteration does); a subclass through its own
/// `items()`.
class Items {
public:
    explicit Items(nb::handle mapping) : map_(nb::borrow(mapping)) {
        if (PyDict_CheckExact(mapping.ptr())) size_ = PyDict_GET_SIZE(mapping.ptr());
        else iter_ = checked(PyObject_GetIter(call_method(mapping, GLUE_NAME("items"), {}).ptr()));
    }
    bool next(nb::object &key, nb::object &value) {
        if (!iter_.is_valid()) {
            if (PyDict_GET_SIZE(map_.ptr()) != size_) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                fail();
            }
            PyObject *k, *v;
            if (!PyDict_Next(map_.ptr(), &pos_, &k, &v)) return false;
            key = nb::borrow(k);
            value = nb::borrow(v);
            return true;
        }
        PyObject *item = PyIter_Next(iter_.ptr());
        if (!item) {
            if (PyErr_Occurred()) fail();
            return false;
        }
        std::tie(key, value) = unpack_pair(nb::steal(item));
        return true;
    }

private:
    nb::object map_, iter_;
    Py_ssize_t pos_ = 0, size_ = 0;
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

nb::handle state_name(size_t attr) {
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

nb::handle global_name(size_t g) {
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
    nb::object global(nb::handle name) const {
        PyObject *value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
        if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
        if (value) return nb::borrow(value);
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        fail();
    }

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

Env env_of(Call &c) { return {c.self, c.globals(), {}, {}}; }

/// The `collections.abc.Iterable` the module was built with, so that `isinstance(x, Iterable)`
/// can answer directly for the built-in collections while the module global is still that class.
struct State {
    nb::object iterable;
    auto members() { return std::array{&iterable}; }
};
using Module = glue::ModuleState<State>;

bool is_stock_iterable(nb::handle iterable) {
    State *state = Module::current();
    return state && iterable.ptr() == state->iterable.ptr();
}

bool is_iterable(const Env &env, nb::handle o) {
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
nb::object compile(const Env &env, nb::handle text_obj) {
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
/// succeeds exactly when the text begins with LIT. Null for any other pattern.
nb::object literal_prefix(nb::handle pattern) {
    if (std::strcmp(Py_TYPE(pattern.ptr())->tp_name, "re.Pattern") != 0) return {};
    nb::object flags = glue::optional_attr(pattern, GLUE_NAME("flags"));
    nb::object source = glue::optional_attr(pattern, GLUE_NAME("pattern"));
    if (!flags.is_valid() || !source.is_valid() || !PyLong_CheckExact(flags.ptr()) ||
        !PyUnicode_CheckExact(source.ptr()) || PyLong_AsLong(flags.ptr()) != 32 /* re.UNICODE */)
        return {};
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
bool begins_with(PyObject *text, PyObject *prefix) {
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
nb::object first_group_name(nb::handle pattern) {
    nb::object groups = attr(pattern, GLUE_NAME("groupindex"));
    nb::object iter = checked(PyObject_GetIter(groups.ptr()));
    PyObject *name = PyIter_Next(iter.ptr());
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "list index out of range");
        fail();
    }
    return nb::steal(name);
}

// ==========================================================================================
// Requirements and operators

/// The `Operator` test: a pattern match on the text of `other` when there is a pattern and
/// `other` is true, else the value's own equality with `other`.
nb::object operator_test(const Env &env, nb::handle self, nb::handle other) {
    nb::object regex = attr(self, GLUE_NAME("regex"));
    if (truth(regex) && truth(other)) {
        nb::object s = text(other);
        return checked(PyObject_CallMethodOneArg(regex.ptr(), GLUE_NAME("match").ptr(), s.ptr()));
    }
    (void) env;
    nb::object value = attr(self, GLUE_NAME("value"));
    return compare_eq(value, other);
}

nb::object r_init(Call &c) {
    set_attr(c.self, GLUE_NAME("args"), c.varargs());
    set_attr(c.self, GLUE_NAME("kwargs"), c.varkw());
    return nb::none();
}

nb::object operator_init(Call &c) {
    Env env = env_of(c);
    nb::handle self = c.self, value = c[0];
    set_attr(self, GLUE_NAME("value"), value);
    set_attr(self, GLUE_NAME("regex"), Py_None);
    set_attr(self, GLUE_NAME("parent"), Py_None);
    if (PyUnicode_Check(value.ptr()) && starts_with(value, paren())) {
        try {
            nb::object re = env.global(GLUE_NAME("re"));
            nb::object regex = checked(PyObject_CallMethodOneArg(re.ptr(), GLUE_NAME("compile").ptr(), value.ptr()));
            set_attr(self, GLUE_NAME("regex"), regex);
        } catch (nb::python_error &e) {
            // A text that only looks like a pattern compares by plain equality.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return nb::none();
}

nb::object operator_hash(Call &c) {
    nb::object value = attr(c.self, GLUE_NAME("value"));
    nb::object hash = attr(value, GLUE_NAME("__hash__"));
    return checked(PyObject_CallNoArgs(hash.ptr()));
}

nb::object operator_match(Call &c) { return compare_eq(c.self, c[0]); }

nb::object operator_eq(Call &c) { return operator_test(env_of(c), c.self, c[0]); }

nb::object operator_deepcopy(Call &c) {
    Env env = env_of(c);
    nb::handle self = c.self, memo = c[0];
    nb::object key = checked(PyLong_FromVoidPtr(self.ptr()));
    nb::object existing = call_method(memo, GLUE_NAME("get"), {key});
    if (existing.is_none()) {
        nb::object copy = env.global(GLUE_NAME("copy"));
        nb::object value = attr(self, GLUE_NAME("value"));
        nb::object value_copy = call_method(copy, GLUE_NAME("deepcopy"), {value, memo});
        existing = checked(PyObject_CallOneArg((PyObject *) Py_TYPE(self.ptr()), value_copy.ptr()));
        set_item(memo, key, existing);
    }
    return existing;
}

nb::object negation_eq(Call &c) { return py_bool(!truth(operator_test(env_of(c), c.self, c[0]))); }

/// "Name('{value}')".
nb::object quoted_repr(nb::handle self, const char *name) {
    nb::object value = formatted(attr(self, GLUE_NAME("value")));
    return checked(PyUnicode_FromFormat("%s('%U')", name, value.ptr()));
}

nb::object negation_repr(Call &c) { return quoted_repr(c.self, "Not"); }

nb::object contains_eq(Call &c) {
    Env env = env_of(c);
    nb::handle self = c.self, other = c[0];
    nb::object value = attr(self, GLUE_NAME("value"));
    if (value.is_none() || other.is_none()) return py_bool(false);
    if (PyDict_Check(other.ptr())) {
        nb::object values = call_method(other, GLUE_NAME("values"), {});
        if (contains(values, value)) return py_bool(true);
    }
    if (is_iterable(env, other) && contains(other, value)) return py_bool(true);
    return operator_test(env, self, other);
}

nb::object not_exists_eq(Call &c) {
    nb::handle self = c.self;
    nb::object parent = attr(self, GLUE_NAME("parent"));
    nb::object value = attr(self, GLUE_NAME("value"));
    if (PyDict_Check(parent.ptr()) && contains(parent, value)) return py_bool(false);
    nb::object found = glue::optional_attr(parent, text(value));
    return py_bool(!(found.is_valid() && truth(found)));
}

nb::object not_exists_repr(Call &c) { return quoted_repr(c.self, "NotExists"); }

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
void reset_keys_impl(const Env &env);
nb::object normalize_impl(const Env &env, nb::handle requirements);
nb::object build_dict_impl(const Env &env, nb::handle from_, nb::handle keys, nb::handle index);

nb::object call_formalize(const Env &env, nb::handle obj) {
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
nb::object call_match(const Env &env, MatchCall how, nb::handle obj, const Wanted &wanted, nb::handle use_syntax,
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

nb::object call_intersection(const Env &env, nb::handle lists) {
    if (env.own(own_intersection))
        return intersection_impl(env, lists, nullptr);
    return call_method(env.self, GLUE_NAME("_unhashable_intersection"), {lists});
}

nb::object call_remove(const Env &env, nb::handle unhashables) {
    if (env.own(own_remove)) return remove_impl(unhashables);
    return call_method(env.self, GLUE_NAME("_unhashable_remove"), {unhashables});
}

void call_reset_keys(const Env &env) {
    if (env.own(own_reset_keys)) return reset_keys_impl(env);
    call_method(env.self, GLUE_NAME("reset_keys"), {});
}

nb::object call_normalize(const Env &env, nb::handle requirements) {
    if (env.own(own_normalize)) return normalize_impl(env, requirements);
    return call_method(env.self, GLUE_NAME("_normalize_r"), {requirements});
}

nb::object call_build_dict(const Env &env, nb::handle from_, nb::handle keys, nb::handle index, bool by_keyword) {
    if (env.own(own_build_dict)) return build_dict_impl(env, from_, keys, index);
    if (by_keyword)
        return call_method(env.self, GLUE_NAME("_build_dict"), {},
                           {{GLUE_NAME("from_"), from_}, {GLUE_NAME("keys"), keys}, {GLUE_NAME("index"), index}});
    return call_method(env.self, GLUE_NAME("_build_dict"), {from_, keys}, {{GLUE_NAME("index"), index}});
}

// ------------------------------------------------------------------------------------------
// Matching one object

nb::object formalize_impl(const Env &env, nb::handle obj) {
    if (PyUnicode_Check(obj.ptr()))
        glue::raise(PyExc_TypeError,
                    checked(PyUnicode_FromFormat("object '%U' is a string which is not allowed.", formatted(obj).ptr())));
    if (PyDict_Check(obj.ptr())) return call_method(obj, GLUE_NAME("values"), {});
    if (is_iterable(env, obj) && !is_instance(obj, env.global(GLUE_NAME("TopologyObject")))) return nb::borrow(obj);
    nb::object type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
    glue::raise(PyExc_TypeError, checked(PyUnicode_FromFormat("object '%U' of type %U is not allowed.", formatted(obj).ptr(),
                                                          formatted(type).ptr())));
}

/// Whether `_formalize_loopable` (the class's own) would refuse `obj` with nothing but its
/// message to build: texts and the built-in scalars.
bool refused_plainly(const Env &env, nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return true;
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || obj.is_none())
        return is_stock_iterable(env.cls(g_Iterable));
    return false;
}

/// One `_match` call in progress.
struct Match {
    const Env &env;
    nb::handle obj;
    const Wanted &wanted;
    nb::handle use_syntax, filter_obj;
    bool filter;
    bool internal; // called by the search itself, which only tests the truth of a filtering answer
    bool mapping;  // isinstance(obj, dict)
    nb::object rets; // list of result pairs (made on first use; with `filter_`, only counted)
    size_t n_rets = 0;
    nb::object ret; // the latest pair or nested result; null stands for the starting []

    nb::object wanted_item(nb::handle key) const {
        if (!wanted.mapping) return nb::borrow(wanted.value);
        return get_item(wanted.mapping, key);
    }
    nb::handle Operator() const { return env.cls(g_Operator); }
    nb::handle NotExists() const { return env.cls(g_NotExists); }
    nb::handle BaseLogic() const { return env.cls(g_BaseLogic); }
    void add(nb::handle value, nb::handle key) {
        ++n_rets;
        if (filter) return; // `True if filter_ else rets`: the pairs are never seen
        if (!rets.is_valid()) rets = new_list();
        append(rets, pair(value, list_of(key)));
    }
    nb::object found_all() { // `True if filter_ else rets`
        if (filter) return py_bool(true);
        if (!rets.is_valid()) rets = new_list();
        return rets;
    }
    nb::object failed_or_empty() const { return filter ? py_bool(false) : new_list(); }
};

enum class Next { key, done };

Next nested_stage(Match &m, nb::handle key, nb::handle value, nb::object &result) {
    glue::RecursionGuard guard(" while matching an object");
    nb::object child;
    if (m.mapping) {
        child = lookup(m.obj, key);
        if (!child.is_valid()) return result = py_bool(false), Next::done;
    } else {
        try {
            child = glue::optional_attr(m.obj, key);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!child.is_valid()) return result = py_bool(false), Next::done;
    }
    Wanted nested{value, {}, {}};
    bool retry = false;
    if (!PyDict_Check(child.ptr()) && m.env.own(own_formalize) &&
        refused_plainly(m.env, child)) {
        retry = true;
    } else {
        try {
            if (PyDict_Check(child.ptr())) {
                m.ret = call_match(m.env, MatchCall::nested, child, nested, m.use_syntax, m.filter_obj, m.filter);
                if (!truth(m.ret)) return result = py_bool(false), Next::done;
            } else {
                nb::object loop = call_formalize(m.env, child);
                Iter elements(loop);
                nb::object element;
                bool passed = false;
                while (elements.next(element)) {
                    m.ret = call_match(m.env, MatchCall::nested, element, nested, m.use_syntax, m.filter_obj, m.filter);
                    if (truth(m.ret)) {
                        passed = true;
                        break;
                    }
                }
                if (!passed) return result = py_bool(false), Next::done;
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            retry = true;
        }
    }
    if (retry) {
        // Not a collection to loop over: the nested requirement applies to the child itself.
        m.ret = call_match(m.env, MatchCall::nested, child, nested, m.use_syntax, m.filter_obj, m.filter);
        if (!truth(m.ret)) return result = py_bool(false), Next::done;
    }
    return Next::key;
}

Next logic_stage(Match &m, nb::handle key, nb::handle logic, nb::object &result) {
    try {
        nb::object value = m.mapping ? lookup(m.obj, key) : glue::optional_attr(m.obj, key);
        if (!value.is_valid() || !truth(checked(PyObject_CallOneArg(logic.ptr(), value.ptr()))))
            return result = py_bool(false), Next::done;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AssertionError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_AttributeError)) throw;
        return result = py_bool(false), Next::done;
    }
    return Next::key;
}

Next callable_stage(Match &m, nb::handle key, nb::handle fn, nb::object &result) {
    try {
        if (equal(key, GLUE_NAME("callable_"))) {
            if (!truth(checked(PyObject_CallOneArg(fn.ptr(), m.obj.ptr())))) return result = py_bool(false), Next::done;
            return Next::key;
        }
        if (m.mapping) {
            nb::object value = lookup(m.obj, key);
            if (!value.is_valid() || !truth(checked(PyObject_CallOneArg(fn.ptr(), value.ptr()))))
                return result = py_bool(false), Next::done;
            nb::object again = get_item(m.obj, key);
            m.add(again, key);
            return result = m.found_all(), Next::done;
        }
        nb::object value = glue::optional_attr(m.obj, key);
        if (!value.is_valid() || !truth(checked(PyObject_CallOneArg(fn.ptr(), value.ptr()))))
            return result = py_bool(false), Next::done;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return result = py_bool(false), Next::done;
    }
    return Next::key;
}

/// Comparison on a mapping object with an operator key: decides the call.
nb::object operator_key(Match &m, nb::handle key, nb::handle expected) {
    const Env &env = m.env;
    set_attr(key, GLUE_NAME("parent"), m.obj);
    Items items(m.obj);
    nb::object k, v;
    if (is_instance(expected, m.Operator()) && truth(attr(expected, GLUE_NAME("regex")))) {
        while (items.next(k, v))
            if (equal(key, text(k)) && equal(expected, text(v))) m.add(v, k);
    } else if (is_text_with(expected, paren())) {
        Matcher pattern(compile(env, expected));
        bool not_exists = is_instance(key, m.NotExists());
        while (items.next(k, v)) {
            if (not_exists) {
                if (equal(key, text(k))) m.add(v, k);
                break;
            }
            if (equal(key, text(k)) && pattern(text(v))) m.add(v, k);
        }
    } else {
        while (items.next(k, v))
            if (equal(key, k) && equal(v, expected)) m.add(v, k);
    }
    if (m.n_rets) return m.found_all();
    return py_bool(false);
}

/// Comparison on a mapping object with a pattern key: decides the call.
nb::object pattern_key(Match &m, nb::handle key, nb::handle expected) {
    const Env &env = m.env;
    Matcher key_pattern(compile(env, key));
    Items items(m.obj);
    nb::object k, v;
    if (is_text_with(expected, paren())) {
        Matcher value_pattern(compile(env, expected));
        while (items.next(k, v))
            if (key_pattern(text(k)) && value_pattern(text(v))) m.add(v, k);
    } else {
        while (items.next(k, v)) {
            if (!key_pattern(text(k))) continue;
            if (is_instance(expected, m.NotExists())) set_attr(expected, GLUE_NAME("parent"), v);
            if (equal(expected, v)) m.add(v, k);
        }
    }
    if (m.n_rets) return m.found_all();
    return py_bool(false);
}

/// `str(expected).startswith('(')`, where an AttributeError means no.
bool text_form_is_pattern(nb::handle expected) {
    PyTypeObject *t = Py_TYPE(expected.ptr());
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || expected.is_none()) return false;
    try {
        return starts_with(text(expected), paren());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

/// Comparison on a mapping object with a plain key: decides the call on a plain expected
/// value, else records the pattern's match in `ret` and goes on.
Next plain_key(Match &m, nb::handle key, nb::handle expected, nb::object &result) {
    const Env &env = m.env;
    nb::object k, v;
    if (is_instance(expected, m.Operator()) && truth(attr(expected, GLUE_NAME("regex")))) {
        Items items(m.obj);
        while (items.next(k, v)) {
            if (not_equal(k, key)) continue;
            if (is_instance(expected, m.NotExists())) {
                nb::object parent = lookup(m.obj, key);
                if (!parent.is_valid()) return result = py_bool(false), Next::done;
                set_attr(expected, GLUE_NAME("parent"), parent);
            }
            if (equal(expected, text(v))) m.ret = pair(v, new_list());
        }
    } else if (text_form_is_pattern(expected)) {
        Matcher pattern(compile(env, expected));
        Items items(m.obj);
        while (items.next(k, v))
            if (!not_equal(k, key) && pattern(text(v))) m.ret = pair(v, new_list());
    } else {
        if (is_instance(expected, m.NotExists())) {
            nb::object parent = lookup(m.obj, key);
            if (!parent.is_valid()) return result = py_bool(false), Next::done;
            set_attr(expected, GLUE_NAME("parent"), parent);
        }
        nb::object value = lookup(m.obj, key);
        if (!value.is_valid() || !equal(expected, value)) return result = py_bool(false), Next::done;
        if (m.filter) return result = m.internal ? py_bool(true) : pair(Py_True, list_of(key)), Next::done;
        nb::object again = PyDict_CheckExact(m.obj.ptr()) ? value : get_item(m.obj, key);
        return result = pair(again, list_of(key)), Next::done;
    }
    if (!m.ret.is_valid() || !truth(m.ret)) return result = m.failed_or_empty(), Next::done;
    return Next::key;
}

/// Comparison on an other object: each key must pass; records (attribute, [key]).
Next attribute_key(Match &m, nb::handle key, nb::handle value, nb::object &result) {
    const Env &env = m.env;
    if (is_instance(value, m.Operator()) && truth(attr(value, GLUE_NAME("regex")))) {
        nb::object found = glue::optional_attr(m.obj, key);
        if (!found.is_valid()) return result = py_bool(false), Next::done;
        if (!equal(value, text(found))) return result = m.failed_or_empty(), Next::done;
        nb::object again = glue::optional_attr(m.obj, key);
        if (!again.is_valid()) return result = py_bool(false), Next::done;
        m.ret = pair(again, list_of(key));
    } else if (is_text_with(value, paren())) {
        Matcher pattern(compile(env, value));
        nb::object found = glue::optional_attr(m.obj, key);
        if (!found.is_valid()) return result = py_bool(false), Next::done;
        if (!pattern(text(found))) return result = m.failed_or_empty(), Next::done;
        nb::object again = glue::optional_attr(m.obj, key);
        if (!again.is_valid()) return result = py_bool(false), Next::done;
        m.ret = pair(again, list_of(key));
    } else {
        nb::object found = glue::optional_attr(m.obj, key);
        if (!found.is_valid()) return result = py_bool(false), Next::done;
        if (!equal(value, found)) return result = m.failed_or_empty(), Next::done;
        m.ret = pair(found, list_of(key));
    }
    return Next::key;
}

Next compare_stage(Match &m, nb::handle key, nb::handle value, nb::handle expected, nb::object &result) {
    try {
        if (m.mapping) {
            if (is_instance(key, m.Operator())) return result = operator_key(m, key, expected), Next::done;
            if (starts_with(text(key), paren())) return result = pattern_key(m, key, expected), Next::done;
            return plain_key(m, key, expected, result);
        }
        return attribute_key(m, key, value, result);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_AssertionError) && !e.matches(PyExc_AttributeError)) throw;
        return result = py_bool(false), Next::done;
    }
}

/// One key of the regrouped requirement, through the stages in order. Keys stored whole are
/// listed in `not_multilevel` (null: the one key of a two-item path, stored whole).
Next match_key(Match &m, nb::handle key, nb::handle value, nb::handle not_multilevel, nb::object &result) {
    if (not_multilevel && PyDict_Check(value.ptr()) && truth(value) && !contains(not_multilevel, key))
        return nested_stage(m, key, value, result);
    nb::object expected = m.wanted_item(key);
    if (is_instance(expected, m.BaseLogic())) return logic_stage(m, key, expected, result);
    if (PyCallable_Check(expected.ptr())) return callable_stage(m, key, expected, result);
    return compare_stage(m, key, value, expected, result);
}

/// The answer once every key went on.
nb::object match_end(Match &m, nb::handle last_key) {
    if (m.filter) return py_bool(true);
    if (!m.ret.is_valid() || !truth(m.ret)) return nb::none();
    if (PyList_Check(m.ret.ptr())) {
        // A nested requirement answered with several pairs: each gets the key in front.
        nb::object out = new_list();
        Iter pairs(m.ret);
        nb::object item, first, second;
        while (pairs.next(item)) {
            std::tie(first, second) = unpack_pair(item);
            if (m.mapping) insert_front(second, last_key);
            append(out, pair(first, second));
        }
        return out;
    }
    nb::object first, second;
    std::tie(first, second) = unpack_pair(m.ret);
    if (m.mapping) insert_front(second, last_key);
    return pair(first, second);
}

/// Splits `key` at its first "__" as `key.split('__', 1)` does, when that gives two parts.
bool split_key(nb::handle key, nb::object &first, nb::object &rest) {
    if (PyUnicode_CheckExact(key.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
        Py_ssize_t at = PyUnicode_Find(key.ptr(), GLUE_NAME("__").ptr(), 0, n, 1);
        if (at == -2) fail();
        if (at < 0) return false;
        first = checked(PyUnicode_Substring(key.ptr(), 0, at));
        rest = checked(PyUnicode_Substring(key.ptr(), at + 2, n));
        return true;
    }
    nb::object two = checked(PyLong_FromLong(1));
    nb::object parts = call_method(key, GLUE_NAME("split"), {GLUE_NAME("__"), two});
    std::tie(first, rest) = unpack_pair(parts);
    return true;
}

nb::object match_impl(const Env &env, nb::handle obj, const Wanted &wanted, nb::handle use_syntax,
                      nb::handle filter_obj, bool internal) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    bool builtin = t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type ||
                   t == &PyLong_Type || t == &PyFloat_Type;
    if (obj.is_none() || (!builtin && equal(obj, Py_None))) return py_bool(false);
    const bool filter = truth(filter_obj);
    Match m{env, obj, wanted, use_syntax, filter_obj, filter, internal && filter, PyDict_Check(obj.ptr()) != 0};
    nb::object result;

    if (!wanted.mapping) {
        // A two-item path: the one key is stored whole and never nests.
        if (match_key(m, wanted.key, wanted.value, nb::handle(), result) == Next::done) return result;
        return match_end(m, wanted.key);
    }

    // Regroup: keys written first__rest gather, under first, into nested requirements.
    nb::object keys = new_dict(), not_multilevel = new_list();
    {
        const bool exact = PyDict_CheckExact(wanted.mapping.ptr());
        Items entries(exact ? wanted.mapping : keys); // walked only for an exact dict
        nb::object iter_keys;
        if (!exact) iter_keys = checked(PyObject_GetIter(wanted.mapping.ptr()));
        nb::object key, value;
        while (true) {
            if (exact) {
                if (!entries.next(key, value)) break;
            } else {
                PyObject *k = PyIter_Next(iter_keys.ptr());
                if (!k) {
                    if (PyErr_Occurred()) fail();
                    break;
                }
                key = nb::steal(k);
                value = nb::object();
            }
            auto item = [&]() { return value.is_valid() ? value : m.wanted_item(key); };
            bool stored = false;
            try {
                if (truth(use_syntax)) {
                    nb::object first, rest;
                    if (split_key(key, first, rest)) {
                        nb::object expected = item();
                        PyObject *entry = PyDict_GetItemWithError(keys.ptr(), first.ptr());
                        if (entry) {
                            nb::object held = nb::borrow(entry);
                            set_item(held, rest, expected);
                        } else {
                            if (PyErr_Occurred()) fail();
                            nb::object nested = new_dict();
                            set_item(nested, rest, expected);
                            set_item(keys, first, nested);
                        }
                        stored = true;
                    }
                } else {
                    set_item(keys, key, item());
                    append(not_multilevel, key);
                    stored = true;
                }
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (!stored) {
                // Not a nested key (no "__", not a text): stored whole.
                set_item(keys, key, item());
                append(not_multilevel, key);
            }
        }
    }

    Items items(keys);
    nb::object key, value;
    while (items.next(key, value))
        if (match_key(m, key, value, not_multilevel, result) == Next::done) return result;
    return match_end(m, key.is_valid() ? key : nb::handle(Py_None));
}

// ------------------------------------------------------------------------------------------
// Intersection of unhashable results

/// A set of object identities; the objects are held elsewhere. Prepared for a known list of
/// objects whose addresses lie close together (as records made one after the other do), it is
/// a bitmap over their address range, walked nearly in order; otherwise a hash table.
class IdentitySet {
public:
    void prepare(PyObject *const *items, size_t n) {
        if (n >= 64) {
            uintptr_t lo = UINTPTR_MAX, hi = 0;
            for (size_t i = 0; i < n; ++i) {
                uintptr_t a = (uintptr_t) items[i];
                lo = a < lo ? a : lo;
                hi = a > hi ? a : hi;
            }
            size_t slots = (hi - lo) / 8 + 1; // objects are at least 8-byte aligned and larger
            if (slots / 256 <= n) {
                base_ = lo;
                n_bits_ = slots;
                bits_.assign((slots + 63) / 64, 0);
                return;
            }
        }
        reserve(n);
    }

    /// Adds `o`; false when it was there already.
    bool insert(PyObject *o) {
        size_t bit;
        if (in_bitmap(o, bit)) {
            uint64_t mask = uint64_t(1) << (bit & 63), &word = bits_[bit >> 6];
            if (word & mask) return false;
            word |= mask;
            return true;
        }
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1, i = spread(o) & mask;
        while (slots_[i]) {
            if (slots_[i] == o) return false;
            i = (i + 1) & mask;
        }
        slots_[i] = o;
        ++used_;
        return true;
    }
    bool contains(PyObject *o) const {
        size_t bit;
        if (in_bitmap(o, bit)) return (bits_[bit >> 6] >> (bit & 63)) & 1;
        if (slots_.empty()) return false;
        size_t mask = slots_.size() - 1, i = spread(o) & mask;
        while (slots_[i]) {
            if (slots_[i] == o) return true;
            i = (i + 1) & mask;
        }
        return false;
    }
    void reserve(size_t n) {
        size_t want = 16;
        while (want < n * 2) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

private:
    bool in_bitmap(PyObject *o, size_t &bit) const {
        if (bits_.empty()) return false;
        uintptr_t a = (uintptr_t) o;
        if (a < base_ || (a - base_) % 8 || (a - base_) / 8 >= n_bits_) return false;
        bit = (a - base_) / 8;
        return true;
    }
    static size_t spread(PyObject *o) { return (size_t) (((uintptr_t) o >> 4) * 0x9E3779B97F4A7C15ULL >> 16); }
    void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
    void rehash(size_t size) {
        std::vector<PyObject *> old(size, nullptr);
        old.swap(slots_);
        used_ = 0;
        for (PyObject *o : old)
            if (o) insert(o);
    }
    std::vector<PyObject *> slots_; // the hash table (and what falls outside the bitmap)
    size_t used_ = 0;
    std::vector<uint64_t> bits_;
    uintptr_t base_ = 0;
    size_t n_bits_ = 0;
};

nb::object remove_impl(nb::handle unhashables) {
    nb::object result = new_list();
    IdentitySet seen; // the items of `result`, which holds them
    if (PyList_CheckExact(unhashables.ptr()))
        seen.prepare(PySequence_Fast_ITEMS(unhashables.ptr()), (size_t) PyList_GET_SIZE(unhashables.ptr()));
    Iter items(unhashables);
    nb::object item;
    while (items.next(item))
        if (seen.insert(item.ptr())) append(result, item);
    return result;
}

/// A hash of plain data that agrees with `==`: equal values hash alike. Plain data is built of
/// exact dicts, lists and tuples over exact texts, numbers, bytes, booleans and None; there
/// `==` is an equivalence with no side effects, so equal-hash candidates are all that a
/// membership test needs to compare.
bool plain_hash(PyObject *o, Py_hash_t &h, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type && ((PyASCIIObject *) o)->hash != -1) {
        h = ((PyASCIIObject *) o)->hash;
        return true;
    }
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type ||
        o == Py_None) {
        h = PyObject_Hash(o);
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (depth > 48) return false;
    const Py_uhash_t prime = 1099511628211ULL;
    if (t == &PyTuple_Type || t == &PyList_Type) {
        Py_uhash_t acc = t == &PyTuple_Type ? 0x345678UL : 0x9e3779b9UL;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_hash_t item;
            if (!plain_hash(items[i], item, depth + 1)) return false;
            acc = (acc ^ (Py_uhash_t) item) * prime;
        }
        h = (Py_hash_t) (acc + (Py_uhash_t) n);
        if (h == -1) h = -2;
        return true;
    }
    if (t == &PyDict_Type) {
        Py_uhash_t acc = 0;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            Py_hash_t hk, hv;
            if (!plain_hash(k, hk, 48) || !plain_hash(v, hv, depth + 1)) return false;
            acc += ((Py_uhash_t) hk * prime) ^ ((Py_uhash_t) hv + 0x7f4a7c15UL);
        }
        h = (Py_hash_t) (acc ^ (Py_uhash_t) PyDict_GET_SIZE(o) ^ 0xd1b54a32UL);
        if (h == -1) h = -2;
        return true;
    }
    return false;
}

/// Asks the processor to fetch what `plain_hash` will read of `o` soon: the object and, for a
/// dict already fetched, the start of its table. Walks over many records are bound by memory
/// latency, which this overlaps.
inline void prefetch_object(PyObject *o) { __builtin_prefetch(o); }
inline void prefetch_table(PyObject *o) {
    if (Py_TYPE(o) != &PyDict_Type) return;
    const char *keys = (const char *) ((PyDictObject *) o)->ma_keys;
    for (int line = 0; line < 4; ++line) __builtin_prefetch(keys + 64 * line);
}
/// ... and, for a dict whose table is fetched, its values.
inline void prefetch_values(PyObject *o) {
    if (Py_TYPE(o) != &PyDict_Type) return;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) __builtin_prefetch(value);
}

/// A plain-data hash with the position of its object.
struct Hashed {
    uint64_t hash;
    size_t index;
};

/// The order of `sort_by_hash`: the upper half of the hash (equal hashes are next to each other).
inline uint32_t hash_order(uint64_t hash) { return (uint32_t) (hash >> 32); }

/// Sorts by `hash_order`: for many entries a radix sort, whose passes walk the entries in order
/// (large lists of records do not fit the processor's caches, where a hash table's probes would
/// wait on memory).
void sort_by_hash(std::vector<Hashed> &entries) {
    if (entries.size() < 4096) {
        std::sort(entries.begin(), entries.end(),
                  [](const Hashed &a, const Hashed &b) { return hash_order(a.hash) < hash_order(b.hash); });
        return;
    }
    std::vector<Hashed> other(entries.size());
    std::vector<uint32_t> count(1 << 16);
    for (int shift = 32; shift < 64; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (const Hashed &e : entries) ++count[(e.hash >> shift) & 0xFFFF];
        uint32_t total = 0;
        for (uint32_t &c : count) {
            uint32_t n = c;
            c = total;
            total += n;
        }
        for (const Hashed &e : entries) other[count[(e.hash >> shift) & 0xFFFF]++] = e;
        entries.swap(other);
    }
}

/// One list after the first, answering `item in list` with identity first, then equality. Its
/// elements are read in place while no Python code can run; `pin` takes a private copy of them
/// before any may.
class Members {
public:
    explicit Members(nb::handle list) : list_(nb::borrow(list)) {
        exact_ = PyList_CheckExact(list.ptr()) || PyTuple_CheckExact(list.ptr());
        if (!exact_) return;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
        PyObject **items = PySequence_Fast_ITEMS(list.ptr());
        items_.assign(items, items + n);
        ids_.prepare(items, (size_t) n);
        for (PyObject *item : items_) ids_.insert(item);
    }

    /// Holds the elements, for comparisons that may run Python code.
    void pin() {
        if (!exact_ || pinned_.is_valid()) return;
        pinned_ = checked(PySequence_List(list_.ptr()));
        PyObject **items = PySequence_Fast_ITEMS(pinned_.ptr());
        items_.assign(items, items + PyList_GET_SIZE(pinned_.ptr()));
    }

    /// Whether the list is read in place: an exact list or tuple.
    bool plain_candidate() const { return exact_; }

    /// `item in list` by identity alone (a true answer is the answer).
    bool has_identical(nb::handle item) const { return exact_ && ids_.contains(item.ptr()); }

    /// Whether every element is plain data (then `==` against plain items is an equivalence).
    bool plain() {
        index();
        return exact_ && !any_other_;
    }

    bool has(nb::handle item, bool item_plain, Py_hash_t item_hash) {
        if (!exact_) return contains(list_, item);
        if (ids_.contains(item.ptr())) return true;
        if (!item_plain) return scan(item);
        index();
        // Equal plain values hash alike: only the elements of that hash, and the elements that
        // are not plain data, can be equal to the item.
        const uint64_t hash = (uint64_t) item_hash;
        auto at = std::lower_bound(sorted_.begin(), sorted_.end(), hash_order(hash),
                                   [](const Hashed &e, uint32_t order) { return hash_order(e.hash) < order; });
        for (; at != sorted_.end() && hash_order(at->hash) == hash_order(hash); ++at)
            if (at->hash == hash && same(items_[at->index], item)) return true;
        return any_other_ && scan_others(item);
    }

    /// `has` for many plain items at once, sorted by hash (`queries`); clears `present[i]` of
    /// each item i missing from the list. The walk goes along both sorted sequences.
    void mark_missing(const std::vector<Hashed> &queries, const std::vector<PyObject *> &items,
                      std::vector<bool> &present) {
        index();
        auto at = sorted_.begin();
        for (const Hashed &q : queries) {
            if (!present[q.index]) continue;
            PyObject *item = items[q.index];
            if (ids_.contains(item)) continue;
            while (at != sorted_.end() && hash_order(at->hash) < hash_order(q.hash)) ++at;
            bool found = false;
            for (auto run = at; !found && run != sorted_.end() && hash_order(run->hash) == hash_order(q.hash); ++run)
                found = run->hash == q.hash && same(items_[run->index], item);
            if (!found && any_other_) found = scan_others(item);
            if (!found) present[q.index] = false;
        }
    }

private:
    bool scan_others(nb::handle item) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (!plain_[i] && same(items_[i], item)) return true;
        return false;
    }
    static bool same(PyObject *element, nb::handle item) {
        int r = PyObject_RichCompareBool(element, item.ptr(), Py_EQ);
        if (r < 0) fail();
        return r != 0;
    }
    bool scan(nb::handle item) {
        for (PyObject *element : items_)
            if (same(element, item)) return true;
        return false;
    }
    void index() {
        if (indexed_ || !exact_) return;
        indexed_ = true;
        plain_.assign(items_.size(), false);
        sorted_.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i + 16 < items_.size()) prefetch_object(items_[i + 16]);
            if (i + 8 < items_.size()) prefetch_table(items_[i + 8]);
            if (i + 4 < items_.size()) prefetch_values(items_[i + 4]);
            Py_hash_t h;
            if (!plain_hash(items_[i], h, 0)) {
                any_other_ = true;
                continue;
            }
            plain_[i] = true;
            sorted_.push_back(Hashed{(uint64_t) h, i});
        }
        sort_by_hash(sorted_);
    }

    nb::object list_, pinned_;
    bool exact_ = false, indexed_ = false, any_other_ = false;
    std::vector<PyObject *> items_; // the list's elements: held by it (or by `pinned_`)
    IdentitySet ids_;
    std::vector<Hashed> sorted_; // the plain elements by hash
    std::vector<bool> plain_;
};

nb::object intersect_rest(nb::handle lists, nb::object result, nb::handle full, std::vector<Members> *known = nullptr);

/// Appends `items` (borrowed) to a new list.
nb::object list_from(const std::vector<PyObject *> &items) {
    nb::object list = checked(PyList_New((Py_ssize_t) items.size()));
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.ptr(), (Py_ssize_t) i, Py_NewRef(items[i]));
    return list;
}

/// `_unhashable_intersection`. Sets `pure` when no Python code ran (every comparison was
/// between plain data, or none was needed), so that the answer is the same for the same lists.
nb::object intersection_impl(const Env &env, nb::handle lists, bool *pure = nullptr) {
    if (pure) *pure = false;
    if (!truth(lists)) return new_list();
    nb::object first = get_index(lists, 0);
    nb::object full = checked(PySlice_New(nullptr, nullptr, nullptr));
    const bool own_remove_step = env.own(own_remove);
    if (!own_remove_step || !PyList_CheckExact(first.ptr())) {
        nb::object copy = checked(PyObject_GetItem(first.ptr(), full.ptr()));
        return intersect_rest(lists, call_remove(env, copy), full);
    }

    // The class's own de-duplication of a copy of a list: its distinct objects, read in place
    // (no Python code runs until the result is made).
    std::vector<PyObject *> distinct;
    {
        Py_ssize_t n = PyList_GET_SIZE(first.ptr());
        IdentitySet seen;
        seen.prepare(PySequence_Fast_ITEMS(first.ptr()), (size_t) n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(first.ptr(), i);
            if (seen.insert(item)) distinct.push_back(item);
        }
    }
    if (PyList_CheckExact(lists.ptr()) && PyList_GET_SIZE(lists.ptr()) == 1) {
        if (pure) *pure = true;
        return list_from(distinct); // nothing to intersect
    }
    std::vector<Members> others;
    {
        nb::object rest = slice_from(lists, 1);
        Iter iter(rest);
        nb::object list;
        while (iter.next(list)) others.emplace_back(list);
    }
    // These calls ran no Python code for exact lists and tuples; for anything else the
    // comparisons below may, so the items are held from here on.
    bool exact = true;
    for (auto &members : others) exact = exact && members.plain_candidate();
    if (!exact) return intersect_rest(lists, list_from(distinct), full, &others);

    // An item found by identity in every later list stays; only the others need equality.
    std::vector<size_t> missing;
    for (size_t i = 0; i < distinct.size(); ++i)
        for (auto &members : others)
            if (!members.has_identical(distinct[i])) {
                missing.push_back(i);
                break;
            }
    if (missing.empty()) {
        if (pure) *pure = true;
        return list_from(distinct);
    }

    // Over plain data `==` is an equivalence, and the result is then exactly the items that
    // every later list contains: equal items stay or leave together. An item that every later
    // list holds itself is never taken out: anything equal to it is in every list too.
    std::vector<Py_hash_t> hashes(distinct.size(), 0);
    bool all_plain = true;
    for (size_t m = 0; m < missing.size() && all_plain; ++m) {
        if (m + 16 < missing.size()) prefetch_object(distinct[missing[m + 16]]);
        if (m + 8 < missing.size()) prefetch_table(distinct[missing[m + 8]]);
        if (m + 4 < missing.size()) prefetch_values(distinct[missing[m + 4]]);
        all_plain = plain_hash(distinct[missing[m]], hashes[missing[m]], 0);
    }
    for (auto &members : others) all_plain = all_plain && members.plain();
    if (!all_plain) return intersect_rest(lists, list_from(distinct), full, &others);
    std::vector<Hashed> queries;
    queries.reserve(missing.size());
    for (size_t i : missing) queries.push_back(Hashed{(uint64_t) hashes[i], i});
    sort_by_hash(queries);
    std::vector<bool> keep(distinct.size(), true);
    for (auto &members : others) members.mark_missing(queries, distinct, keep);
    std::vector<PyObject *> kept;
    kept.reserve(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i)
        if (keep[i]) kept.push_back(distinct[i]);
    if (pure) *pure = true;
    return list_from(kept);
}

/// The intersection as the interpreter runs it, over the de-duplicated first list `result`:
/// each item missing from a later list takes out of the result the first element that is it or
/// equals it, as often as it is missing. `known` are the later lists, when already read.
nb::object intersect_rest(nb::handle lists, nb::object result, nb::handle full, std::vector<Members> *known) {
    std::vector<Members> fresh;
    if (!known) {
        nb::object rest = slice_from(lists, 1);
        Iter iter(rest);
        nb::object list;
        while (iter.next(list)) fresh.emplace_back(list);
        known = &fresh;
    }
    for (auto &members : *known) members.pin();
    if (known->empty()) return result;
    nb::object snapshot = checked(PyObject_GetItem(result.ptr(), full.ptr()));
    Iter iter(snapshot);
    nb::object item;
    while (iter.next(item)) {
        Py_hash_t h = 0;
        bool plain = plain_hash(item.ptr(), h, 0);
        for (auto &members : *known)
            if (!members.has(item, plain, h) && contains(result, item))
                call_method(result, GLUE_NAME("remove"), {item});
    }
    return result;
}

// ------------------------------------------------------------------------------------------
// Requirement normalisation

nb::object make_requirements(const Env &env, const std::vector<nb::object> &paths) {
    nb::object R = env.global(GLUE_NAME("R"));
    nb::object out = new_list();
    for (auto &path : paths) append(out, checked(PyObject_CallOneArg(R.ptr(), path.ptr())));
    return out;
}

nb::object normalize_impl(const Env &env, nb::handle requirements) {
    if (!truth(requirements)) return nb::borrow(requirements);
    if (PyTuple_CheckExact(requirements.ptr()) || PyList_CheckExact(requirements.ptr())) {
        if (PySequence_Fast_GET_SIZE(requirements.ptr()) < 2) return nb::borrow(requirements);
    } else if (!truth(slice_from(requirements, 1))) {
        return nb::borrow(requirements);
    }
    if (!truth(attr(get_index(requirements, 0), GLUE_NAME("args")))) return nb::borrow(requirements);

    std::vector<nb::object> paths;
    Py_ssize_t shortest = length(get_index(attr(get_index(requirements, 0), GLUE_NAME("args")), 0));
    {
        Iter iter(requirements);
        nb::object req;
        while (iter.next(req)) {
            nb::object args = attr(req, GLUE_NAME("args"));
            if (!truth(args)) return nb::borrow(requirements);
            nb::object path = get_index(args, 0);
            Py_ssize_t n = length(path);
            if (n < shortest) shortest = n;
            paths.push_back(path);
        }
    }
    for (Py_ssize_t pos = 0; pos < shortest; ++pos) {
        // The distinct items at this position, in order of first occurrence.
        nb::object seen = checked(PySet_New(nullptr));
        std::vector<nb::object> distinct;
        for (auto &path : paths) {
            nb::object item = get_index(path, pos);
            int has = PySet_Contains(seen.ptr(), item.ptr());
            if (has < 0) fail();
            if (!has) {
                if (PySet_Add(seen.ptr(), item.ptr()) < 0) fail();
                distinct.push_back(item);
            }
        }
        if (distinct.size() < 2) continue;
        nb::object taken;
        for (auto &item : distinct) {
            if (starts_with(text(item), paren())) break;
            if (taken.is_valid() && truth(taken)) return make_requirements(env, paths);
            taken = item;
        }
        if (taken.is_valid() && truth(taken)) {
            nb::object at = checked(PyLong_FromSsize_t(pos));
            for (auto &path : paths) set_item(path, at, taken);
        }
    }
    return make_requirements(env, paths);
}

// ------------------------------------------------------------------------------------------
// Named-group join

nb::object populate_impl(const Env &env, nb::handle path, nb::handle keys, nb::handle device) {
    if (!truth(path)) return nb::borrow(path);
    nb::object operator_cls = env.global(GLUE_NAME("Operator"));
    nb::object not_exists_cls = env.global(GLUE_NAME("NotExists"));
    nb::object uut = nb::borrow(GLUE_NAME("{uut}"));
    std::vector<nb::object> populated;
    Iter dicts(keys);
    nb::object groups;
    while (dicts.next(groups)) {
        Iter paths(path);
        nb::object req_path;
        while (paths.next(req_path)) {
            nb::object out = new_list();
            bool dropped = false;
            Iter items(req_path);
            nb::object item;
            while (!dropped && items.next(item)) {
                if (is_instance(item, not_exists_cls)) continue;
                if (is_instance(item, operator_cls)) {
                    nb::object value = attr(item, GLUE_NAME("value"));
                    if (!PyUnicode_Check(value.ptr())) {
                        append(out, value);
                    } else if (equal(value, uut)) {
                        append(out, device);
                    } else {
                        nb::object regex = attr(item, GLUE_NAME("regex"));
                        if (truth(regex) && starts_with(value, paren())) {
                            nb::object name = first_group_name(regex);
                            if (contains(groups, name)) {
                                nb::object v = get_item(groups, name);
                                if (equal(item, text(v))) append(out, v);
                                else dropped = true;
                            } else {
                                append(out, value);
                            }
                        } else {
                            append(out, value);
                        }
                    }
                } else if (!PyUnicode_Check(item.ptr())) {
                    append(out, item);
                } else if (equal(item, uut)) {
                    append(out, device);
                } else if (starts_with(item, paren())) {
                    nb::object pattern = compile(env, item);
                    nb::object name = first_group_name(pattern);
                    if (contains(groups, name)) {
                        nb::object v = get_item(groups, name);
                        if (Matcher(pattern)(text(v))) append(out, v);
                        else dropped = true;
                    } else {
                        append(out, item);
                    }
                } else {
                    append(out, item);
                }
            }
            if (!dropped) populated.push_back(out);
        }
    }
    // Duplicates go; the first of equal paths stays, in order of first occurrence.
    nb::object seen = checked(PySet_New(nullptr));
    nb::object result = new_list();
    for (auto &out : populated) {
        nb::object key = checked(PyList_AsTuple(out.ptr()));
        int has = PySet_Contains(seen.ptr(), key.ptr());
        if (has < 0) fail();
        if (has) continue;
        if (PySet_Add(seen.ptr(), key.ptr()) < 0) fail();
        append(result, checked(PySequence_List(key.ptr())));
    }
    return result;
}

nb::object group_keys_impl(const Env &env, nb::handle source, nb::handle reqs, nb::handle all_keys) {
    nb::object result = new_list();
    nb::object sources = truth(all_keys) ? nb::borrow(source) : list_of(source);
    nb::object all_paths = new_list();
    {
        Iter results(sources);
        nb::object found;
        while (results.next(found)) {
            nb::object paths = new_list();
            Iter pairs(found);
            nb::object p;
            while (pairs.next(p)) {
                nb::object key_path = get_index(p, 1);
                nb::object value = list_of(get_index(p, 0));
                append(paths, checked(PyNumber_Add(key_path.ptr(), value.ptr())));
            }
            append(all_paths, paths);
        }
    }
    if (PyList_Sort(all_paths.ptr()) < 0) fail();
    nb::object operator_cls = env.global(GLUE_NAME("Operator"));
    Iter results(all_paths), requirements(reqs);
    nb::object paths, req;
    while (results.next(paths) && requirements.next(req)) {
        Iter found_paths(paths);
        nb::object found;
        while (found_paths.next(found)) {
            nb::object groups = new_dict();
            Iter xs(found), qs(req);
            nb::object x, q;
            while (xs.next(x) && qs.next(q)) {
                nb::object regex = is_instance(q, operator_cls) ? attr(q, GLUE_NAME("regex")) : py_bool(false);
                if (!truth(regex) && equal(x, q)) continue;
                nb::object pattern;
                if (is_text_with(q, named_group())) pattern = compile(env, q);
                else if (truth(regex) && starts_with(attr(q, GLUE_NAME("value")), named_group())) pattern = regex;
                else continue;
                set_item(groups, first_group_name(pattern), x);
            }
            append(result, groups);
        }
    }
    return result;
}

/// `str(value.keys())` for a dict value (the join compares mappings by their keys).
nb::object join_value(nb::handle value, bool protect) {
    if (!PyDict_Check(value.ptr())) return nb::borrow(value);
    if (!protect) return text(call_method(value, GLUE_NAME("keys"), {}));
    try {
        return text(call_method(value, GLUE_NAME("keys"), {}));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(value);
    }
}

/// Joins the results that the nested searches collected for each top-level requirement on the
/// values of their named groups; appends the joined pairs to `return_objs`.
void join(const Env &env, nb::handle found_objects, nb::handle return_objs, nb::handle all_keys) {
    nb::object requirements = attr(env.self, GLUE_NAME("initial_requirements"));
    nb::object gkeys = new_dict();
    std::vector<nb::object> all_outputs;
    {
        Iter founds(found_objects), reqs(requirements);
        nb::object found, req;
        while (founds.next(found) && reqs.next(req)) {
            nb::object group_keys_cls = env.global(GLUE_NAME("GroupKeys"));
            nb::object args = attr(req, GLUE_NAME("args"));
            nb::object ret_num = new_dict();
            nb::object outputs = call_method(group_keys_cls, GLUE_NAME("group_keys"), {found, args},
                                             {{GLUE_NAME("ret_num"), ret_num}});
            nb::object kept = new_list();
            checked(PyObject_CallMethodOneArg(kept.ptr(), GLUE_NAME("extend").ptr(), outputs.ptr()));
            nb::object temp = new_dict();
            Iter outs(outputs);
            nb::object output;
            while (outs.next(output)) {
                Items entries(output);
                nb::object group, value;
                while (entries.next(group, value)) {
                    value = join_value(value, true);
                    PyObject *accepted = PyDict_GetItemWithError(gkeys.ptr(), group.ptr());
                    if (!accepted && PyErr_Occurred()) fail();
                    if (!accepted || contains(nb::handle(accepted), value)) {
                        PyObject *set = PyDict_GetItemWithError(temp.ptr(), group.ptr());
                        if (!set) {
                            if (PyErr_Occurred()) fail();
                            nb::object fresh = checked(PySet_New(nullptr));
                            set_item(temp, group, fresh);
                            set = fresh.ptr();
                        }
                        if (PySet_Add(set, value.ptr()) < 0) fail();
                    }
                }
            }
            Items groups(temp);
            nb::object group, values;
            while (groups.next(group, values)) {
                PyObject *accepted = PyDict_GetItemWithError(gkeys.ptr(), group.ptr());
                if (!accepted && PyErr_Occurred()) fail();
                if (!accepted) set_item(gkeys, group, values);
                else set_item(gkeys, group, checked(PyNumber_And(values.ptr(), accepted)));
            }
            all_outputs.push_back(kept);
        }
    }
    const bool each = truth(all_keys);
    Iter reqs(requirements);
    nb::object req;
    for (auto &outputs : all_outputs) {
        if (!reqs.next(req)) break;
        nb::object temp = new_list();
        Iter outs(outputs);
        nb::object output;
        while (outs.next(output)) {
            nb::object paths = attr(req, GLUE_NAME("args"));
            nb::object subs = new_dict();
            bool rejected = false;
            Items entries(output);
            nb::object group, value;
            while (entries.next(group, value)) {
                value = join_value(value, false);
                set_item(subs, group, value);
                PyObject *accepted = PyDict_GetItemWithError(gkeys.ptr(), group.ptr());
                if (!accepted && PyErr_Occurred()) fail();
                if (accepted && !contains(nb::handle(accepted), value)) {
                    rejected = true;
                    break;
                }
            }
            if (rejected) continue;
            Items filled(subs);
            while (filled.next(group, value)) {
                nb::object one = new_dict();
                set_item(one, group, value);
                paths = call_method(env.self, GLUE_NAME("_populate_path"), {paths, list_of(one)});
            }
            // A group value that every pattern of the requirement rejects leaves no path.
            if (!truth(paths)) continue;
            nb::object path = get_index(paths, 0);
            Py_ssize_t n = length(path);
            nb::object expected = get_index(path, n - 1);
            nb::object prefix = checked(PySequence_GetSlice(path.ptr(), 0, n - 1));
            append(temp, pair(expected, prefix));
        }
        if (!each) {
            checked(PyObject_CallMethodOneArg(return_objs.ptr(), GLUE_NAME("extend").ptr(), temp.ptr()));
            return;
        }
        append(return_objs, temp);
    }
}

// ------------------------------------------------------------------------------------------
// The search driver

enum class Hashability { pure, unhashable, unknown };

/// What hashing `o` would do, where that is known without running Python code: `pure` hashes
/// without running any, `unhashable` raises TypeError("unhashable type: ...").
Hashability hashability(PyObject *o, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type ||
        o == Py_None)
        return Hashability::pure;
    if (t == &PyList_Type || t == &PyDict_Type || t == &PySet_Type || t == &PyByteArray_Type)
        return Hashability::unhashable;
    if (t == &PyTuple_Type && depth < 16) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
            Hashability h = hashability(PyTuple_GET_ITEM(o, i), depth + 1);
            if (h != Hashability::pure) return h;
        }
        return Hashability::pure;
    }
    if (t->tp_hash == PyBaseObject_Type.tp_hash) return Hashability::pure;
    return Hashability::unknown;
}

/// What `set(items)` would do, as above.
Hashability set_hashability(nb::handle items) {
    if (!PyList_CheckExact(items.ptr())) return Hashability::unknown;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        Hashability h = hashability(PyList_GET_ITEM(items.ptr(), i), 0);
        if (h != Hashability::pure) return h;
    }
    return Hashability::pure;
}

/// `list(set(a) & set(b))`, or null when that raises TypeError("unhashable type: ...").
nb::object set_intersection(nb::handle a, nb::handle b) {
    Hashability ha = set_hashability(a);
    if (ha == Hashability::unhashable) return {};
    if (ha == Hashability::pure) {
        Hashability hb = a.ptr() == b.ptr() ? ha : set_hashability(b);
        if (hb == Hashability::unhashable) return {};
        if (hb == Hashability::pure) {
            // Hashing runs no Python code here; the answers that need no set.
            Py_ssize_t na = PyList_GET_SIZE(a.ptr()), nb_ = PyList_GET_SIZE(b.ptr());
            if (!na || !nb_) return new_list();
            if (a.ptr() == b.ptr() && na == 1) return list_of(PyList_GET_ITEM(a.ptr(), 0));
        }
    }
    try {
        nb::object sa = checked(PySet_New(a.ptr()));
        nb::object sb = checked(PySet_New(b.ptr()));
        nb::object both = checked(PyNumber_And(sa.ptr(), sb.ptr()));
        return checked(PySequence_List(both.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object message = text(e.value());
        if (!starts_with(message, GLUE_NAME("unhashable type"))) throw;
        return {};
    }
}

/// `from_[0]` of a call, read when the bookkeeping needs it: the searched collection, or the one
/// value that a nested search examines.
struct FirstOf {
    nb::handle from, single;
    nb::object get() const { return single ? nb::borrow(single) : get_index(from, 0); }
};

/// One search: a call of `find` from Python with all the nested calls it makes directly. The
/// steps of `self` are resolved when it starts; the first-key bookkeeping keeps what it derives
/// from the state attributes while they are the objects it was derived from.
struct Search {
    Env env;

    // Derived from initial_requirements[0].args[0][0] and initial_object[0].
    nb::object reqs_seen, initial_seen; // the state objects the derivation was made from
    bool has_args = false;              // initial_requirements[0].args is true
    nb::object key;                     // its first path's first item
    int key_truth = -1;                 // bool(key), when known without running Python code
    int key_callable = -1;              // 'callable' in key, likewise
    nb::object first_obj;               // initial_object[0]

    // The state attributes as last read, kept while the instance dict is unchanged.
    int plain_state = -1; // all of them are plain entries of the instance dict
    glue::DictVersion state_version;
    nb::object state_values[5];
    // first_obj.get(key) of an exact dict, kept while that dict is unchanged.
    glue::DictVersion out_version;
    PyObject *out_from = nullptr; // the dict it was read from (first_obj holds it)
    nb::object out_value;

    // What the last bookkeeping found, kept while neither the instance dict nor the first
    // object changed: then a call whose result is not the joined one has nothing to do.
    glue::DictVersion quick_version, quick_out_version;
    nb::object quick_out;   // out, or null for a new {}
    bool quick_many = false; // len(initial_requirements) > 1
    nb::object quick_found;  // found_objects (null when missing)
    // Set by last_step: the `out` it compared, and whether making it ran no Python code.
    nb::object last_out;
    bool last_out_pure = false;
    bool last_out_looked_up = false; // read from first_obj, an exact dict

    explicit Search(Env e) : env(std::move(e)) {}

    /// The bookkeeping of a call, when the kept findings decide it: true when nothing is to be done.
    bool quick(const FirstOf &first, nb::handle return_objs);

    /// `getattr(self, name, None)` for a state attribute (null when missing).
    nb::object optional_state(size_t attr) {
        if (plain_state < 0) {
            plain_state = env.hooks.dict.is_valid();
            for (size_t a = attr_initial_object; a <= attr_initial_found_objects; ++a)
                plain_state = plain_state && env.own(a);
        }
        glue::DictVersion version = plain_state ? glue::dict_version(env.hooks.dict.ptr()) : glue::DictVersion();
        if (!version) return env.optional_state(attr);
        if (version != state_version) {
            for (size_t a = attr_initial_object; a <= attr_initial_found_objects; ++a)
                state_values[a - attr_initial_object] = env.optional_state(a);
            state_version = version;
        }
        return state_values[attr - attr_initial_object];
    }
    /// `self.<name>` for a state attribute.
    nb::object state(size_t attr) {
        nb::object value = optional_state(attr);
        if (!value.is_valid()) return env.state(attr); // raises as the interpreter does
        return value;
    }

    /// Whether this call's result is the nested result under the first path item of the first
    /// top-level object (the results the join collects).
    bool last_step(const FirstOf &first, nb::handle return_objs);
};

bool Search::last_step(const FirstOf &first, nb::handle return_objs) {
    nb::object reqs = state(attr_initial_requirements);
    if (!truth(reqs)) return false;
    if (reqs.ptr() != reqs_seen.ptr()) {
        reqs_seen = reqs;
        initial_seen = nb::object();
        has_args = false;
        nb::object first_args = attr(get_index(reqs, 0), GLUE_NAME("args"));
        if (truth(first_args)) {
            has_args = true;
            key = get_index(get_index(first_args, 0), 0);
            key_truth = key_callable = -1;
            if (PyUnicode_CheckExact(key.ptr())) {
                key_truth = PyUnicode_GET_LENGTH(key.ptr()) > 0;
                key_callable = contains(key, GLUE_NAME("callable"));
            }
        }
    }
    last_out = nb::object();
    last_out_pure = last_out_looked_up = false;
    if (!has_args) return false;
    nb::object out; // null stands for a new {}
    bool pure = key_truth >= 0;
    if (key_truth == 1 || (key_truth < 0 && truth(key))) {
        nb::object initial = state(attr_initial_object);
        if (truth(initial)) {
            if (initial.ptr() != initial_seen.ptr()) {
                first_obj = get_index(initial, 0);
                initial_seen = initial;
                out_from = nullptr;
            }
            nb::object to_find_dict = optional_state(attr_to_find_dict);
            if (to_find_dict.is_valid() && truth(to_find_dict) && PyDict_Check(first_obj.ptr())) {
                if (PyDict_CheckExact(first_obj.ptr())) {
                    glue::DictVersion version = glue::dict_version(first_obj.ptr());
                    if (!version || out_from != first_obj.ptr() || version != out_version) {
                        out_value = lookup(first_obj, key);
                        out_from = first_obj.ptr();
                        out_version = version;
                    }
                    out = out_value;
                    last_out_looked_up = true;
                } else {
                    out = call_method(first_obj, GLUE_NAME("get"), {key, new_dict()});
                    pure = false;
                }
            } else if (!(key_callable >= 0 ? key_callable == 1 : contains(key, GLUE_NAME("callable"))) &&
                       !PyDict_Check(first_obj.ptr())) {
                out = glue::optional_attr(first_obj, key);
                pure = false;
            }
        }
    }
    last_out = out;
    last_out_pure = pure;
    nb::object from0 = first.get();
    if (!PyDict_Check(from0.ptr())) return false;
    bool same;
    if (PyDict_CheckExact(from0.ptr()) && (!out.is_valid() || PyDict_CheckExact(out.ptr()))) {
        // Dicts of different sizes differ before any value is compared.
        // and a dict equals itself without any value compared but by identity.
        Py_ssize_t n = out.is_valid() ? PyDict_GET_SIZE(out.ptr()) : 0;
        same = n == PyDict_GET_SIZE(from0.ptr()) && (n == 0 || out.ptr() == from0.ptr() || equal(out, from0));
    } else {
        same = equal(out.is_valid() ? out : new_dict(), from0);
    }
    return same && truth(return_objs);
}

bool Search::quick(const FirstOf &first, nb::handle return_objs) {
    (void) return_objs;
    if (!quick_version || plain_state != 1 || glue::dict_version(env.hooks.dict.ptr()) != quick_version) return false;
    if (quick_out_version && glue::dict_version(first_obj.ptr()) != quick_out_version) return false;
    if (quick_found.is_valid() && (!PyList_CheckExact(quick_found.ptr()) || PyList_GET_SIZE(quick_found.ptr())))
        return false; // the join may run
    // `out == from_[0]` must be decided without running Python code, and false where it counts.
    nb::object from0 = first.get();
    if (!PyDict_Check(from0.ptr())) return true;
    if (!PyDict_CheckExact(from0.ptr()) || (quick_out.is_valid() && !PyDict_CheckExact(quick_out.ptr()))) return false;
    Py_ssize_t n = quick_out.is_valid() ? PyDict_GET_SIZE(quick_out.ptr()) : 0;
    if (n != PyDict_GET_SIZE(from0.ptr())) return true;
    if (quick_out.ptr() == from0.ptr() || n == 0) return !quick_many; // equal: collected when there are several
    return false;
}

/// At the end of every call: collect the result for the join, and join.
void bookkeeping(Search &search, const FirstOf &first, nb::handle return_objs, nb::handle all_keys) {
    const Env &env = search.env;
    nb::handle self = env.self;
    if (search.quick(first, return_objs)) return;
    search.quick_version = {};
    bool last_step = search.last_step(first, return_objs);
    nb::object reqs_now = search.state(attr_initial_requirements);
    if (length(search.state(attr_initial_requirements)) > 1 && last_step) {
        nb::object collected = search.optional_state(attr_initial_found_objects);
        if (!collected.is_valid() || !truth(collected)) {
            set_attr(self, GLUE_NAME("initial_found_objects"), return_objs);
            set_attr(self, GLUE_NAME("found_objects"), new_list());
        }
        append(search.state(attr_found_objects), return_objs);
    }
    nb::object found_objects = search.optional_state(attr_found_objects);
    if (found_objects.is_valid() && truth(found_objects) && !truth(return_objs) &&
        length(search.state(attr_found_objects)) == length(search.state(attr_initial_requirements)))
        join(env, search.state(attr_found_objects), return_objs, all_keys);

    // Keep the findings for the calls to come, when they can stand for this work.
    glue::DictVersion version = search.plain_state == 1 ? glue::dict_version(env.hooks.dict.ptr()) : glue::DictVersion();
    nb::object reqs_after = version ? search.optional_state(attr_initial_requirements) : nb::object();
    glue::DictVersion out_version = search.last_out_looked_up ? glue::dict_version(search.first_obj.ptr()) : glue::DictVersion();
    if (version && search.last_out_pure && search.has_args && reqs_after.ptr() == reqs_now.ptr() &&
        reqs_after.ptr() == search.reqs_seen.ptr() && PyTuple_CheckExact(reqs_after.ptr()) &&
        (!search.last_out_looked_up || out_version)) {
        search.quick_version = version;
        search.quick_out = search.last_out;
        search.quick_out_version = out_version;
        search.quick_many = PyTuple_GET_SIZE(reqs_after.ptr()) > 1;
        search.quick_found = search.optional_state(attr_found_objects);
    }
}

/// A key path from position `offset` of a requirement's list on: a nested search's requirement
/// is the rest of its parent's path, read in place.
struct PathView {
    nb::object list;
    Py_ssize_t offset = 0;

    nb::object materialize() const { return offset ? slice_from(list, offset) : nb::borrow(list); }
};

/// The positional requirements of a call: the tuple given, or the one requirement `R(path)`
/// of a nested search, made only when something could see it.
struct Requirements {
    nb::object given; // the requirements as Python objects
    PathView path;    // else: the one path of R(path)
    nb::object R;     // the class that makes it
};

/// The one requirement of a nested search as an `R` object.
nb::object made(const Requirements &reqs) {
    return checked(PyObject_CallOneArg(reqs.R.ptr(), reqs.path.materialize().ptr()));
}

nb::object find_impl(Search &search, nb::handle from_arg, Requirements reqs, nb::handle type_arg, nb::handle filter_obj,
                     nb::handle index, nb::handle first_call, nb::handle all_keys, nb::handle kwargs);

/// What one item and one requirement have in common while the item's paths are examined.
struct PathSearch {
    Search &search;
    nb::handle req;             // the requirement (null for a nested search's own one)
    const Requirements *nested; // the nested search's requirement, or null
    bool filter;
    nb::handle filter_obj, all_keys, out;

    /// The text of `req.args`, for messages.
    nb::object args_text() const {
        if (nested) return text(checked(PyTuple_Pack(1, nested->path.materialize().ptr())));
        return text(attr(req, GLUE_NAME("args")));
    }
};

bool examine_path(const PathSearch &ps, nb::handle item, const PathView &path);

/// Appends a nested result's elements to `out`, each path with `key` put in front.
void add_nested(nb::handle out, nb::handle found, nb::handle key) {
    Iter elements(found);
    nb::object element;
    while (elements.next(element)) {
        if (PyList_Check(element.ptr())) {
            Iter pairs(element);
            nb::object p;
            while (pairs.next(p)) {
                insert_front(get_index(p, 1), key);
                append(out, p);
            }
        } else if (PyTuple_Check(element.ptr())) {
            insert_front(get_index(element, 1), key);
            append(out, element);
        }
    }
}

/// `self.find([value], R(path[1:]), filter_=filter_, all_keys=all_keys, _first=False)`: the
/// nested search under one child, whose result goes to `ps.out` (with `key` in front of each
/// path, or as `item` when filtering). Returns the truth of the nested result.
bool nested_find(const PathSearch &ps, nb::handle item, nb::handle value, const PathView &path, nb::handle key) {
    Search &search = ps.search;
    const Env &env = search.env;
    nb::object R = nb::borrow(env.cls(g_R));
    PathView tail{path.list, path.offset + 1};
    const bool direct = env.own(own_find);
    nb::object found;
    if (direct && glue::constructs_with<r_init>(R)) {
        // Nothing can see the nested call's list and requirement: when the search's state is
        // in place, run its steps here, for one item and one path.
        if (env.own(own_normalize) && env.own(own_match) && env.own(own_intersection) && env.own(own_remove) &&
            search.optional_state(attr_initial_object).is_valid()) {
            glue::RecursionGuard guard(" while searching an object");
            Requirements reqs{{}, tail, R};
            nb::object collected = new_list();
            PathSearch inner{search, {}, &reqs, ps.filter, ps.filter_obj, ps.all_keys, collected};
            examine_path(inner, value, tail);
            if (PyList_GET_SIZE(collected.ptr()) > 1 || set_hashability(collected) == Hashability::unknown) {
                nb::object lists = list_of(collected);
                nb::object both = set_intersection(collected, collected);
                found = both.is_valid() ? both : intersection_impl(env, lists, nullptr);
            } else {
                found = collected; // one item or none: the set or the de-duplication gives it back
            }
            bookkeeping(search, FirstOf{{}, value}, found, ps.all_keys);
        } else {
            Requirements reqs{{}, tail, R};
            found = find_impl(search, list_of(value), std::move(reqs), Py_None, ps.filter_obj, Py_None, Py_False,
                              ps.all_keys, nb::handle());
        }
    } else {
        nb::object from = list_of(value);
        Requirements reqs{{}, tail, R};
        nb::object requirement = made(reqs);
        if (!direct) {
            found = call_method(env.self, GLUE_NAME("find"), {from, requirement},
                                {{GLUE_NAME("filter_"), ps.filter_obj},
                                 {GLUE_NAME("all_keys"), ps.all_keys},
                                 {GLUE_NAME("_first"), Py_False}});
        } else {
            reqs.given = checked(PyTuple_Pack(1, requirement.ptr()));
            found = find_impl(search, from, std::move(reqs), Py_None, ps.filter_obj, Py_None, Py_False, ps.all_keys,
                              nb::handle());
        }
    }
    if (ps.filter) {
        if (!truth(found)) return false;
        append(ps.out, item);
        return true;
    }
    add_nested(ps.out, found, key);
    return true;
}

/// A child collected under a path's head, with the key it is reported under.
struct Child {
    nb::object value, key;
    bool as_pair; // collected by a regex head as the pair [value, key]
};

/// Examines one path for one item; false when the item's remaining paths are not examined.
bool examine_path(const PathSearch &ps, nb::handle item, const PathView &view) {
    const Env &env = ps.search.env;
    nb::handle path = view.list;
    const Py_ssize_t at = view.offset;
    if (!PyList_Check(path.ptr()))
        glue::raise(PyExc_TypeError,
                    checked(PyUnicode_FromFormat("'args' has to be list. Instead %U in %U was provided. Examples of "
                                             "acceptable requirement:\nfind(iterable, R(['a','b', 1]) ",
                                             text(view.materialize()).ptr(), ps.args_text().ptr())));
    Py_ssize_t n = length(path) - at;
    if (n < 2)
        glue::raise(PyExc_ValueError,
                    checked(PyUnicode_FromFormat("R object expected *args list with at least 2 values that the last one "
                                             "will be used as the expected value but instead received %U within %U",
                                             text(view.materialize()).ptr(), ps.args_text().ptr())));
    if (n == 2) {
        nb::object key = get_index(path, at), expected = get_index(path, at + 1);
        Wanted wanted{{}, key, expected};
        nb::object ret = call_match(env, MatchCall::path, item, wanted, Py_False, ps.filter_obj, ps.filter);
        if (ps.filter) {
            if (!truth(ret)) return false;
            append(ps.out, item);
        } else if (truth(ret)) {
            append(ps.out, ret);
        }
        return true;
    }

    // A longer path: collect the children under its head, then search each with the rest.
    nb::object head = get_index(path, at);
    std::vector<Child> children;
    bool regex_head;
    try {
        regex_head = PyDict_Check(item.ptr()) && starts_with(text(head), paren());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (regex_head) {
        Matcher pattern(compile(env, head));
        try {
            children.reserve((size_t) PyDict_Size(item.ptr()));
            Items items(item);
            nb::object k, v;
            while (items.next(k, v))
                if (pattern(text(k))) children.push_back({v, k, true});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    } else {
        nb::object child;
        try {
            if (PyDict_Check(item.ptr())) {
                if (is_instance(head, env.cls(g_Operator))) set_attr(head, GLUE_NAME("parent"), item);
                child = lookup(item, head);
            } else {
                child = glue::optional_attr(item, head);
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
        if (!child.is_valid()) return false; // a missing key or attribute
        children.push_back({child, head, false});
    }

    for (auto &child : children) {
        nb::object value = child.value, key = child.key;
        if (!child.as_pair && PyList_Check(value.ptr())) {
            // A list found under a plain key is read as a [value, key] pair; one too short to
            // be a pair finds nothing.
            if (length(value) < 2) {
                if (ps.filter) break;
                continue;
            }
            key = get_index(value, 1);
            value = get_index(value, 0);
        }
        if (!nested_find(ps, item, value, view, key)) break;
    }
    return true;
}

/// The collection for one requirement: what every item of `from` gives for it, into `ps.out`.
void collect(const PathSearch &ps, nb::handle from, nb::handle types) {
    Iter items(from);
    nb::object item;
    while (items.next(item)) {
        if (types && truth(types)) {
            bool wanted_type = false;
            Iter classes(types);
            nb::object cls;
            while (!wanted_type && classes.next(cls)) wanted_type = is_instance(item, cls);
            if (!wanted_type) continue;
        }
        if (ps.nested) {
            examine_path(ps, item, ps.nested->path);
            continue;
        }
        nb::object args = attr(ps.req, GLUE_NAME("args"));
        if (truth(args)) {
            Iter paths(args);
            nb::object path;
            while (paths.next(path))
                if (!examine_path(ps, item, PathView{path, 0})) break;
        } else {
            nb::object kw = attr(ps.req, GLUE_NAME("kwargs"));
            Wanted wanted{kw, {}, {}};
            nb::object ret =
                call_match(ps.search.env, MatchCall::keyword, item, wanted, Py_True, ps.filter_obj, ps.filter);
            bool passed = truth(ret);
            if (passed && ps.filter) append(ps.out, item);
            else if (!ps.filter && passed) append(ps.out, ret);
        }
    }
}

nb::object find_impl(Search &search, nb::handle from_arg, Requirements reqs, nb::handle type_arg, nb::handle filter_obj,
                     nb::handle index, nb::handle first_call, nb::handle all_keys, nb::handle kwargs) {
    glue::RecursionGuard guard(" while searching an object");
    const Env &env = search.env;
    nb::handle self = env.self;
    if (truth(first_call)) call_reset_keys(env);
    if (!truth(from_arg)) return new_list();
    nb::object from = nb::borrow(from_arg);
    if (PyDict_Check(from.ptr()) || !is_iterable(env, from)) from = list_of(from);
    nb::object types; // null: no class given
    if (!type_arg.is_none()) {
        types = nb::borrow(type_arg);
        if (!PyList_Check(types.ptr())) types = list_of(types);
    }

    nb::object requirements = reqs.given;
    bool internal = !requirements.is_valid();
    if (!internal) {
        if (!truth(requirements)) {
            nb::object R = env.global(GLUE_NAME("R"));
            nb::object empty = checked(PyTuple_New(0));
            requirements = list_of(checked(PyObject_Call(R.ptr(), empty.ptr(), kwargs ? kwargs.ptr() : nullptr)));
        } else if (kwargs && truth(kwargs)) {
            nb::object logger = env.global(GLUE_NAME("logger"));
            call_method(logger, GLUE_NAME("warning"),
                        {nb::str("Requirements were provided by using both *requirements and kwargs. Ignoring kwargs.")});
        }
        requirements = call_normalize(env, requirements);
    } else if (!env.own(own_normalize)) {
        requirements = call_normalize(env, checked(PyTuple_Pack(1, made(reqs).ptr())));
        internal = false;
    }

    // The first call of a search records what it started from.
    nb::object initial;
    try {
        initial = search.optional_state(attr_initial_object);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!initial.is_valid()) {
        nb::object copy = env.global(GLUE_NAME("copy"));
        set_attr(self, GLUE_NAME("initial_object"), call_method(copy, GLUE_NAME("copy"), {from}));
        if (internal) {
            requirements = checked(PyTuple_Pack(1, made(reqs).ptr()));
            internal = false;
        }
        set_attr(self, GLUE_NAME("initial_requirements"), requirements);
        if (!PySet_Check(from.ptr()) && PyDict_Check(get_index(from, 0).ptr()))
            set_attr(self, GLUE_NAME("to_find_dict"), Py_True);
    }

    // Collection: one list per requirement.
    const bool filter = truth(filter_obj);
    nb::object r_return_objs = new_list();
    if (internal && env.cls(g_R).ptr() != reqs.R.ptr()) {
        // The module's R changed under the search: make the requirement, and check it.
        requirements = checked(PyTuple_Pack(1, made(reqs).ptr()));
        internal = false;
    }
    if (internal) {
        nb::object collected = new_list();
        collect(PathSearch{search, {}, &reqs, filter, filter_obj, all_keys, collected}, from, types);
        append(r_return_objs, collected);
    } else {
        Iter iter(requirements);
        nb::object req;
        while (iter.next(req)) {
            if (!is_instance(req, env.cls(g_R)))
                glue::raise(PyExc_TypeError,
                            checked(PyUnicode_FromFormat(
                                "Requirements list can only contain R objects. Another type was found: %U in %U",
                                formatted(req).ptr(), formatted(requirements).ptr())));
            nb::object collected = new_list();
            collect(PathSearch{search, req, nullptr, filter, filter_obj, all_keys, collected}, from, types);
            append(r_return_objs, collected);
        }
    }

    // Combination: the items every requirement found.
    nb::object return_objs;
    if (!PyList_GET_SIZE(r_return_objs.ptr())) {
        return_objs = new_list();
    } else {
        return_objs = nb::borrow(PyList_GET_ITEM(r_return_objs.ptr(), 0));
        Iter lists(r_return_objs);
        nb::object objs, repeated; // an intersection that gives the same answer when asked again
        while (lists.next(objs)) {
            nb::object both = set_intersection(return_objs, objs);
            if (both.is_valid()) {
                return_objs = both;
            } else if (repeated.is_valid() && env.own(own_intersection)) {
                // Asked again with the same lists, over plain data: the same items in a new list.
                return_objs = checked(PySequence_List(repeated.ptr()));
            } else if (env.own(own_intersection)) {
                bool pure = false;
                return_objs = intersection_impl(env, r_return_objs, &pure);
                if (pure) repeated = checked(PySequence_List(return_objs.ptr()));
            } else {
                return_objs = call_intersection(env, r_return_objs);
            }
        }
    }

    bookkeeping(search, FirstOf{from, {}}, return_objs, all_keys);

    // Index extraction: each value replaced by the object `index` levels down its path.
    if (filter_obj.ptr() == Py_False && !index.is_none() && length(from) == 1) {
        nb::object lifted = new_list();
        Iter pairs(return_objs);
        nb::object element, value, path;
        while (pairs.next(element)) {
            std::tie(value, path) = unpack_pair(element);
            nb::object size = checked(PyLong_FromSsize_t(length(path)));
            if (truth(checked(PyObject_RichCompare(size.ptr(), index.ptr(), Py_LT))))
                glue::raise(PyExc_ValueError, checked(PyUnicode_FromFormat("Cannot use index of size '%U' on '%U'",
                                                                       formatted(index).ptr(), formatted(path).ptr())));
            nb::object reached = call_build_dict(env, get_index(from, 0), path, index, true);
            append(lifted, pair(reached, path));
        }
        return_objs = lifted;
    }
    return return_objs;
}

void reset_keys_impl(const Env &env) {
    for (nb::handle name : {GLUE_NAME("found_objects"), GLUE_NAME("initial_object"), GLUE_NAME("initial_requirements"),
                            GLUE_NAME("initial_found_objects")}) {
        nb::object value;
        try {
            value = glue::optional_attr(env.self, name);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (value.is_valid() && PyObject_DelAttr(env.self.ptr(), name.ptr()) < 0) fail();
    }
}

nb::object build_dict_impl(const Env &env, nb::handle from_, nb::handle keys, nb::handle index) {
    glue::RecursionGuard guard(" while walking a key path");
    nb::object zero = checked(PyLong_FromLong(0));
    if (!truth(keys) || equal(index, zero)) return nb::borrow(from_);
    nb::object one = checked(PyLong_FromLong(1));
    nb::object next_index = checked(PyNumber_Subtract(index.ptr(), one.ptr()));
    if (PyDict_Check(from_.ptr())) {
        nb::object next = get_item(from_, get_index(keys, 0));
        return call_build_dict(env, next, slice_from(keys, 1), next_index, false);
    }
    // Both keys of an object level are taken before the attribute is read.
    nb::object name = get_index(keys, 0), key = get_index(keys, 1);
    nb::object next = get_item(attr(from_, name), key);
    return call_build_dict(env, next, slice_from(keys, 2), next_index, false);
}

// ------------------------------------------------------------------------------------------
// Method bodies

/// The environment of a method of `Find`, with its steps resolved on the instance.
Env find_env(Call &c) {
    Env env = env_of(c);
    env.resolve();
    return env;
}

nb::object formalize_body(Call &c) { return formalize_impl(find_env(c), c[0]); }
nb::object match_body(Call &c) {
    Wanted wanted{c[1], {}, {}};
    return match_impl(find_env(c), c[0], wanted, c[2], c[3]);
}
nb::object intersection_body(Call &c) { return intersection_impl(find_env(c), c[0], nullptr); }
nb::object remove_body(Call &c) { return remove_impl(c[0]); }
nb::object reset_keys_body(Call &c) {
    reset_keys_impl(find_env(c));
    return nb::none();
}
nb::object find_body(Call &c) {
    Search search(find_env(c));
    Requirements reqs{c.varargs(), {}, {}};
    return find_impl(search, c[0], std::move(reqs), c[1], c[2], c[3], c[4], c[5], c.varkw());
}
nb::object populate_body(Call &c) { return populate_impl(find_env(c), c[0], c[1], c[2]); }
nb::object normalize_body(Call &c) { return normalize_impl(find_env(c), c[0]); }
nb::object build_dict_body(Call &c) { return build_dict_impl(find_env(c), c[0], c[1], c[2]); }

glue::OwnMethods &find_methods() {
    static glue::OwnMethods table{
        glue::OwnMethods::method<formalize_body>("_formalize_loopable"),
        glue::OwnMethods::method<match_body>("_match"),
        glue::OwnMethods::method<intersection_body>("_unhashable_intersection"),
        glue::OwnMethods::method<remove_body>("_unhashable_remove"),
        glue::OwnMethods::method<reset_keys_body>("reset_keys"),
        glue::OwnMethods::method<find_body>("find"),
        glue::OwnMethods::method<normalize_body>("_normalize_r"),
        glue::OwnMethods::method<build_dict_body>("_build_dict"),
        glue::OwnMethods::attribute("initial_object"),
        glue::OwnMethods::attribute("initial_requirements"),
        glue::OwnMethods::attribute("to_find_dict"),
        glue::OwnMethods::attribute("found_objects"),
        glue::OwnMethods::attribute("initial_found_objects"),
    };
    return table;
}
nb::object group_keys_body(Call &c) { return group_keys_impl(env_of(c), c[0], c[1], c[3]); }

/// `from module import name`.
nb::object import_name(const char *module, const char *name) {
    nb::object mod = glue::import(module);
    nb::object value = glue::optional_attr(mod, nb::str(name));
    if (!value.is_valid()) {
        nb::object message = glue::format("cannot import name '%s' from '%s'", name, module);
        nb::object error = nb::handle(PyExc_ImportError)(message);
        set_attr(error, GLUE_NAME("name"), nb::str(module));
        glue::raise(error);
    }
    return value;
}

} // namespace

NB_MODULE(objects, m) {
    m.attr("__doc__") = "Searching nested objects, dictionaries and lists for the items that satisfy requirements.";
    m.attr("re") = glue::import("re");
    m.attr("copy") = glue::import("copy");
    m.attr("TopologyObject") = import_name("velmo.topology.bases", "TopologyObject");
    m.attr("BaseLogic") = import_name("velmo.datastructures.logic", "BaseLogic");
    nb::object iterable = import_name("collections.abc", "Iterable");
    m.attr("Iterable") = iterable;
    Module::make(m).iterable = iterable;
    nb::object logging = glue::import("logging");
    m.attr("logging") = logging;
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    nb::object find_cls =
        glue::ClassBuilder(m, "Find")
            .method<formalize_body>("_formalize_loopable", "self, obj",
                                    "The view of `obj` that a nested requirement loops over: the values of a "
                                    "dict, any other iterable itself; texts, topology objects and objects "
                                    "that cannot be iterated raise TypeError.")
            .method<match_body>("_match", "self, obj, wanted, use__syntax=True, filter_=True",
                                "Whether `obj` satisfies the requirement mapping `wanted` (key to expected "
                                "value); with `filter_` false, the matching value(s) with their key paths.")
            .method<intersection_body>("_unhashable_intersection", "self, unhashables_lists",
                                       "The items of the first list that every later list contains, in the first "
                                       "list's order, without repeats of one object; nothing is hashed.")
            .method<remove_body>("_unhashable_remove", "self, unhashables",
                                 "The items of `unhashables` with repeats of one and the same object dropped.")
            .method<reset_keys_body>("reset_keys", "self", "Forget the state of the last search.")
            .method<find_body>("find",
                               "self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, "
                               "all_keys=False, **kwargs",
                               "Search `from_` for the items that satisfy every requirement (R objects, or "
                               "keyword requirements with '__' between nested levels). With `filter_` false, "
                               "return (value, key path) pairs instead; `index` then lifts each value to the "
                               "object that many levels down its path.")
            .method<populate_body>("_populate_path", "self, path, keys, device=None, _cur_path=None, _first=True",
                                   "Fill the named groups of requirement paths with the values of group-value "
                                   "dicts, '{uut}' with `device` and operators with their values.")
            .method<normalize_body>("_normalize_r", "self, requirements",
                                    "Narrow the regular expressions that several requirements hold at one path "
                                    "position to the plain item that another requirement names there.")
            .method<build_dict_body>("_build_dict", "self, from_, keys, index",
                                     "The object reached from `from_` by walking `index` levels of the key path "
                                     "`keys`.")
            .build();

    glue::ClassBuilder(m, "R", {(PyObject *) &PyBaseObject_Type},
                       "A requirement: each positional argument is a key path (a list whose last item is the "
                       "expected value); keyword arguments name keys with '__' between nested levels.")
        .method<r_init>("__init__", "self, *args, **kwargs")
        .build();

    nb::object operator_cls =
        glue::ClassBuilder(m, "Operator", {(PyObject *) &PyBaseObject_Type},
                           "A path item compared by a regular expression (a text value that begins with "
                           "'(') or by equality with its value.")
            .method<operator_init>("__init__", "self, value=None")
            .method<operator_hash>("__hash__", "self")
            .method<operator_match>("match", "self, other", "The result of `self == other`.")
            .method<operator_eq>("__eq__", "self, other")
            .method<operator_deepcopy>("__deepcopy__", "self, memo")
            .build();

    glue::ClassBuilder(m, "Not", {operator_cls}, "The negation of the Operator test of its value.")
        .method<operator_hash>("__hash__", "self")
        .method<negation_eq>("__eq__", "self, other")
        .method<negation_repr>("__repr__", "self")
        .build();

    glue::ClassBuilder(m, "Contains", {operator_cls},
                       "Equal to a collection or text that holds its value (a mapping by its values or keys).")
        .method<operator_hash>("__hash__", "self")
        .method<contains_eq>("__eq__", "self, other")
        .build();

    glue::ClassBuilder(m, "NotExists", {operator_cls},
                       "Equal when its parent has no key, and no true attribute, named by its value.")
        .method<operator_hash>("__hash__", "self")
        .method<not_exists_eq>("__eq__", "self, other")
        .method<not_exists_repr>("__repr__", "self")
        .build();

    glue::ClassBuilder(m, "GroupKeys", {},
                       "Reads the values of named regular-expression groups out of search results.")
        .classmethod<group_keys_body>("group_keys", "self, source, reqs, ret_num=None, all_keys=False",
                                      "For each found path of `source` (with `all_keys`, of each result in "
                                      "it), a dict from the group names of the paired requirement path to the "
                                      "found items in their places.")
        .build();

    nb::object instance = find_cls();
    m.attr("find") = instance.attr("find");
}
