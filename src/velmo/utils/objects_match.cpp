// velmo.utils.objects: matching one object against one requirement mapping (`Find._match`,
// `Find._formalize_loopable`).
#include "objects_search.h"

namespace velmo_objects {

// ------------------------------------------------------------------------------------------
// Matching one object

/// The texts `parts` joined into one (a refusal is made for every child the search retries on,
/// where formatting would be most of its cost).
nb::object joined(std::initializer_list<nb::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    for (nb::handle part : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_NoMemory();
            fail();
        }
        length += n;
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part.ptr()));
    }
    nb::object text = checked(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (nb::handle part : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (PyUnicode_CopyCharacters(text.ptr(), at, part.ptr(), 0, n) < 0) fail();
        at += n;
    }
    return text;
}

/// The message of the TypeError with which `_formalize_loopable` refuses `obj`: a text, or an
/// object it does not loop over.
nb::object refusal_message(nb::handle obj) {
    nb::object shown = formatted(obj);
    if (PyUnicode_Check(obj.ptr())) return joined({GLUE_NAME("object '"), shown, GLUE_NAME("' is a string which is not allowed.")});
    nb::object type = formatted(nb::handle((PyObject *) Py_TYPE(obj.ptr())));
    return joined({GLUE_NAME("object '"), shown, GLUE_NAME("' of type "), type, GLUE_NAME(" is not allowed.")});
}

nb::object formalize_impl(const Env &env, nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) glue::raise(PyExc_TypeError, refusal_message(obj));
    if (PyDict_Check(obj.ptr())) return call_method(obj, GLUE_NAME("values"), {});
    if (is_iterable(env, obj) && !is_instance(obj, env.global(GLUE_NAME("TopologyObject")))) return nb::borrow(obj);
    glue::raise(PyExc_TypeError, refusal_message(obj));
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
    // The TypeError that sends the search to the child itself, when one is raised.
    nb::object refused;
    if (!PyDict_Check(child.ptr()) && m.env.own(own_formalize) && refused_plainly(m.env, child)) {
        // `_formalize_loopable` refuses the child: its error, raised and caught here at once.
        PyErr_SetObject(PyExc_TypeError, refusal_message(child).ptr());
        refused = nb::steal(glue::take_raised_exception());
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
            refused = nb::borrow(e.value());
        }
    }
    if (refused.is_valid()) {
        // Not a collection to loop over: the nested requirement applies to the child itself, in
        // the handler of that TypeError, which is the context of anything raised meanwhile.
        glue::ExceptScope handling(refused.ptr());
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


} // namespace velmo_objects
