// velmo.utils.objects: the requirement search. `find` walks collections of nested objects,
// dictionaries and lists for the items that satisfy requirements (`R`: key paths that end in an
// expected value, with regex keys and values, operators, logic objects and callables), and can
// join the results of several requirements on the values of named regex groups.
//
// Every step of a search is reached through the instance (`self._match`, `self.find`, ...), so a
// subclass or an instance attribute that replaces a step takes part; when nothing replaces it,
// the step's C++ body is called directly. Which steps are replaced is looked up once, when a method
// is entered from Python (a whole search is one such entry): for the rest of that call, a step
// found replaced is looked up on the instance at every use and one found to be the class's own is
// called directly, so a replacement made by code that the search runs (a callable expected value
// that sets an instance attribute) takes part from the next search on. Module globals (`R`,
// `Operator`, `re`, `logger`, ...) are read from the module namespace when they are used, so a
// monkeypatch applies.
#include "objects_search.h"


namespace velmo_objects {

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

/// `path[-1], path[:-1]`: a path's expected value and its keys.
std::pair<nb::object, nb::object> split_last(nb::handle path) {
    PyObject *p = path.ptr();
    if ((PyList_CheckExact(p) || PyTuple_CheckExact(p)) && PySequence_Fast_GET_SIZE(p) > 0) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        nb::object last = get_index(path, n - 1);
        return {last, checked(PySequence_GetSlice(p, 0, n - 1))};
    }
    nb::object minus_one = checked(PyLong_FromLong(-1));
    nb::object last = checked(PyObject_GetItem(p, minus_one.ptr()));
    nb::object keys = checked(PySlice_New(nullptr, minus_one.ptr(), nullptr));
    return {last, checked(PyObject_GetItem(p, keys.ptr()))};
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
                    nb::object accepted = lookup(gkeys, group);
                    if (!accepted.is_valid() || contains(accepted, value)) {
                        nb::object set = lookup(temp, group);
                        if (!set.is_valid()) {
                            set = checked(PySet_New(nullptr));
                            set_item(temp, group, set);
                        }
                        if (PySet_Add(set.ptr(), value.ptr()) < 0) fail();
                    }
                }
            }
            Items groups(temp);
            nb::object group, values;
            while (groups.next(group, values)) {
                nb::object accepted = lookup(gkeys, group);
                if (!accepted.is_valid()) set_item(gkeys, group, values);
                else set_item(gkeys, group, checked(PyNumber_And(values.ptr(), accepted.ptr())));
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
                nb::object accepted = lookup(gkeys, group);
                if (accepted.is_valid() && !contains(accepted, value)) {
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
            nb::object expected, prefix;
            std::tie(expected, prefix) = split_last(path);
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
///
/// The bookkeeping runs at the end of every nested call, and re-reading five attributes and
/// a key each time is most of its cost: what it read is kept under a stamp of the dict it came
/// from (glue::dict_version), which changes at every change of that dict, so a kept value is
/// never stale; where the interpreter gives no stamp, everything is read afresh. It saves
/// about a fifth of a regex key-path search (make bench, `find: regex key path`).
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

/// A built-in scalar: its comparisons with another built-in scalar run no Python code.
bool plain_scalar(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None;
}

/// The tests of a filtering requirement whose every path is [plain key, plain value]: a text
/// key that is no pattern, and a built-in scalar that is no pattern text (nor, under the
/// module's current globals, a logic object or an operator). On an exact dict `_match` is then a
/// look-up and a comparison, and the comparison of two built-in scalars runs no Python code, so
/// the paths read once hold for every item while only such comparisons are made. No tests when
/// the requirement is of any other shape, or a step of the search is replaced.
struct PlainTests {
    nb::object args; // the requirement's `args`, which they were read from
    std::vector<std::pair<nb::object, nb::object>> paths;
    bool empty() const { return paths.empty(); }
};

PlainTests plain_paths(const PathSearch &ps) {
    PlainTests tests;
    const Env &env = ps.search.env;
    if (!ps.filter || ps.nested || !env.own(own_match)) return tests;
    nb::object args = attr(ps.req, GLUE_NAME("args"));
    if (!PyTuple_CheckExact(args.ptr()) && !PyList_CheckExact(args.ptr())) return tests;
    Iter paths(args);
    nb::object path;
    while (paths.next(path)) {
        if (!PyList_CheckExact(path.ptr()) || PyList_GET_SIZE(path.ptr()) != 2) return {};
        nb::object key = get_index(path, 0), expected = get_index(path, 1);
        if (!PyUnicode_CheckExact(key.ptr()) || starts_with(key, paren()) || !plain_scalar(expected.ptr()) ||
            (PyUnicode_CheckExact(expected.ptr()) && starts_with(expected, paren())))
            return {};
        if (is_instance(key, env.cls(g_Operator)) || is_instance(expected, env.cls(g_BaseLogic)) ||
            is_instance(expected, env.cls(g_Operator)) || is_instance(expected, env.cls(g_NotExists)))
            return {};
        tests.paths.emplace_back(key, expected);
    }
    tests.args = args;
    return tests;
}

/// What the plain tests made of one item.
struct PlainOutcome {
    Py_ssize_t resume;      // -1: decided; else the position of the path from which the general
                            // road examines the item (0: the whole item, which the tests do not fit)
    bool code_may_have_run; // a comparison or look-up may have run Python code
};

/// The plain tests on one item, path by path as the general road makes them: a look-up, and a
/// comparison of the value found with the expected one, where a KeyError, AssertionError or
/// AttributeError fails the path; each path that passes adds the item, the first that fails
/// ends. A value that is no built-in scalar is compared as the general road compares it, and
/// the general road goes on with the next path: that comparison may have run code that changes
/// what the paths hold. Each value is held while it is compared: a look-up runs the code of a
/// key of another type whose hash collides.
PlainOutcome plain_item(const PathSearch &ps, const PlainTests &tests, nb::handle item) {
    if (!PyDict_CheckExact(item.ptr())) return {0, false};
    const size_t n = tests.paths.size();
    for (size_t i = 0; i < n; ++i) {
        const auto &[key, expected] = tests.paths[i];
        bool passed, plain = true;
        try {
            nb::object value = lookup(item, key);
            plain = !value.is_valid() || plain_scalar(value.ptr());
            passed = value.is_valid() && equal(expected, value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_AssertionError) && !e.matches(PyExc_AttributeError))
                throw;
            return {-1, true};
        }
        if (!passed) return {-1, !plain};
        append(ps.out, item);
        if (!plain) return {i + 1 < n ? (Py_ssize_t) i + 1 : -1, true};
    }
    return {-1, false};
}

/// The collection for one requirement: what every item of `from` (from position `start` on)
/// gives for it, into `ps.out`.
void collect(const PathSearch &ps, nb::handle from, nb::handle types, Py_ssize_t start = 0) {
    const bool no_types = !types || !truth(types);
    PlainTests tests = no_types ? plain_paths(ps) : PlainTests();
    bool general = false; // Python code may have run for the item before
    Iter items(from, start);
    nb::object item;
    while (items.next(item)) {
        Py_ssize_t resume = 0;
        if (!tests.empty()) {
            if (general) tests = plain_paths(ps); // what that code changed counts from now on
            PlainOutcome outcome = plain_item(ps, tests, item);
            general = outcome.code_may_have_run;
            if (outcome.resume < 0) continue;
            resume = outcome.resume;
            general = true;
        }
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
        // The paths go on from where the plain tests left them, in the `args` they were read from.
        nb::object args = resume ? tests.args : attr(ps.req, GLUE_NAME("args"));
        if (truth(args)) {
            Iter paths(args, resume);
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

// ------------------------------------------------------------------------------------------
// Flat records under plain requirements, in one pass

/// Whether `==` between `o` and another such value runs no Python code and can neither raise
/// nor warn: built-in texts, numbers, booleans and None, objects whose class keeps the
/// interpreter's comparison by identity, and exact lists, tuples and dicts of these, a few
/// levels deep (bytes are left out: against a text they warn under `python -b`).
bool comparable(PyObject *o, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None)
        return true;
    if (t->tp_richcompare == PyBaseObject_Type.tp_richcompare) return true;
    if (depth >= 8) return false;
    if (t == &PyList_Type || t == &PyTuple_Type) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!comparable(items[i], depth + 1)) return false;
        return true;
    }
    if (t == &PyDict_Type) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v))
            if (!comparable(k, depth + 1) || !comparable(v, depth + 1)) return false;
        return true;
    }
    return false;
}

/// Whether reading `req.args` runs no Python code and gives a tuple or list: an instance of the
/// module's own `R` class with the interpreter's attribute look-up, no class attribute `args`,
/// and that tuple or list in its instance dict.
bool plain_requirement(nb::handle R, nb::handle req) {
    PyTypeObject *t = Py_TYPE(req.ptr());
    if ((PyObject *) t != R.ptr() || !glue::constructs_with<r_init>(R) || t->tp_getattro != PyObject_GenericGetAttr ||
        glue::type_lookup(t, GLUE_NAME("args").ptr()))
        return false;
    nb::object dict = nb::steal(glue::instance_dict(req.ptr()));
    if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) return false;
    PyObject *args = PyDict_GetItemWithError(dict.ptr(), GLUE_NAME("args").ptr());
    if (!args && PyErr_Occurred()) fail();
    return args && (PyTuple_CheckExact(args) || PyList_CheckExact(args));
}

/// A module global that the tests of `plain_paths` read, when it is a class that answers
/// isinstance without running code (its metaclass is `type`); null otherwise.
nb::object plain_class(const Env &env, Global g) {
    nb::object cls = lookup(env.globals, global_name(g));
    return cls.is_valid() && PyType_CheckExact(cls.ptr()) ? cls : nb::object();
}

/// What the one-pass road made of a call: the combined result, or else the per-requirement
/// lists for the combination; neither when the road does not apply. Left at an item, it gives
/// what the first requirement collected before it, and that item's position.
struct OnePass {
    nb::object result, lists;
    nb::object first_list;
    Py_ssize_t resume = 0;
};

/// The tests of the one-pass road: each requirement's paths, as positions in a table of the
/// keys they read.
struct PassTests {
    std::vector<nb::object> keys;
    std::vector<std::vector<std::pair<size_t, nb::object>>> per_requirement;
};

/// The tests of the one-pass road for `requirements`, or false when the road does not apply.
/// Reading them runs no Python code but for keys of a requirement's instance dict that collide
/// with 'args': when the requirements changed meanwhile, the search takes them one after the
/// other instead. Kept out of the pass (not inlined): its handles and vectors would take the
/// registers of the loop over the records.
[[gnu::noinline]] bool pass_tests(Search &search, nb::handle requirements, nb::handle filter_obj,
                                  nb::handle all_keys, PassTests &out) {
    const Env &env = search.env;
    const Py_ssize_t n_reqs = PySequence_Fast_GET_SIZE(requirements.ptr());
    nb::object R = plain_class(env, g_R);
    if (!R.is_valid() || !plain_class(env, g_Operator).is_valid() || !plain_class(env, g_BaseLogic).is_valid() ||
        !plain_class(env, g_NotExists).is_valid())
        return false;
    std::vector<nb::object> reqs;
    out.per_requirement.resize((size_t) n_reqs);
    for (Py_ssize_t j = 0; j < n_reqs; ++j) {
        if (PySequence_Fast_GET_SIZE(requirements.ptr()) != n_reqs) return false;
        nb::object req = nb::borrow(PySequence_Fast_GET_ITEM(requirements.ptr(), j));
        reqs.push_back(req);
        if (!plain_requirement(R, req)) return false;
        nb::object none = nb::none();
        PlainTests plain = plain_paths(PathSearch{search, req, nullptr, true, filter_obj, all_keys, none});
        if (plain.empty() || plain.paths.size() > 8) return false;
        for (auto &[key, expected] : plain.paths) {
            size_t at = 0;
            while (at < out.keys.size() && out.keys[at].ptr() != key.ptr()) ++at;
            if (at == out.keys.size()) out.keys.push_back(key);
            out.per_requirement[(size_t) j].emplace_back(at, expected);
        }
    }
    if (out.keys.size() > 16 || PySequence_Fast_GET_SIZE(requirements.ptr()) != n_reqs) return false;
    for (Py_ssize_t j = 0; j < n_reqs; ++j)
        if (PySequence_Fast_GET_ITEM(requirements.ptr(), j) != reqs[(size_t) j].ptr()) return false;
    return true;
}

/// The collection of filtering requirements, each made of [plain key, plain value] paths
/// (`plain_paths`), over a list of exact dicts with text keys, in one pass over the items
/// instead of one per requirement; and the combination, when it can be decided by identity.
///
/// Nothing here runs Python code before the answer is made (the items' keys are all exact
/// texts, the values tested built-in scalars, the classes read plain ones), so the order in which
/// items and requirements are taken cannot be seen, and leaving the road at the first item or
/// requirement it cannot take changes nothing: the search then collects one requirement after
/// the other, the first one going on from that item.
///
/// The combination: a requirement gives the same answer for equal items (the values it tests
/// are built-in scalars, among which == is transitive), so an item that fails it equals no item
/// that passes it and is not in its list. When the items that pass any requirement are plain
/// data (`comparable`), comparing them can neither raise nor run code, and the combination is
/// the items that pass every requirement, each object once, in their order: nothing is hashed
/// or compared. A search of 10,000 records by two requirements (make bench, `find: 10,000
/// interface records`) takes 0.8 ms instead of 1.9 ms on CPython 3.11: twice a list
/// comprehension's time instead of five times.
OnePass one_pass(Search &search, nb::handle from, nb::handle requirements, nb::handle filter_obj, nb::handle all_keys) {
    const Env &env = search.env;
    if (!env.own(own_match) || !env.own(own_intersection) || !env.own(own_remove)) return {};
    if (!PyList_CheckExact(from.ptr()) && !PyTuple_CheckExact(from.ptr())) return {};
    if (!PyList_CheckExact(requirements.ptr()) && !PyTuple_CheckExact(requirements.ptr())) return {};
    const Py_ssize_t n_reqs = PySequence_Fast_GET_SIZE(requirements.ptr());
    if (n_reqs < 2 || n_reqs > 8) return {}; // one requirement is collected in one pass anyway
    PassTests pass;
    if (!pass_tests(search, requirements, filter_obj, all_keys, pass)) return {};
    const std::vector<nb::object> &keys = pass.keys;
    const auto &tests = pass.per_requirement;
    const size_t n_keys = keys.size();

    // The items are read in place until the pass makes its answer: nothing runs Python code
    // before. Making the answer allocates, which may start a collection (before 3.12) whose
    // callbacks could change `from`: each item the answer needs is taken before that.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(from.ptr());
    PyObject **items = PySequence_Fast_ITEMS(from.ptr());
    // An item that is not an exact dict would end the pass: looked for first, at little cost
    // (the pass reads the same object headers right after).
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyDict_CheckExact(items[i])) return {};
    std::vector<uint8_t> counts((size_t) (n * n_reqs)); // paths that added the item, per requirement
    std::vector<PyObject *> passed;                       // the items that pass every requirement
    bool plain_data = true; // the items that pass a requirement are all `comparable`
    PyObject *found[16], *values[16]; // of the item at hand: under the keys read; its first values
    // Leaving the road at item i: what the first requirement's collection made of the items
    // before it is known (no code ran), and that collection goes on from there.
    auto leave = [&](Py_ssize_t i) {
        std::vector<PyObject *> collected;
        for (Py_ssize_t before = 0; before < i; ++before)
            for (uint8_t c = counts[(size_t) (before * n_reqs)]; c; --c) collected.push_back(items[before]);
        OnePass left;
        left.first_list = list_from(collected);
        left.resume = i;
        return left;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i + 16 < n) prefetch_object(items[i + 16]);
        if (i + 8 < n) prefetch_table(items[i + 8]);
        PyObject *item = items[i];
        std::fill(found, found + n_keys, nullptr);
        size_t resolved = 0, n_values = 0;
        bool scalars = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(item, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return leave(i); // its look-ups could run code
            if (n_values < 16) values[n_values] = v;
            ++n_values;
            scalars = scalars && plain_scalar(v);
            for (size_t t = 0; t < n_keys; ++t)
                if (k == keys[t].ptr()) {
                    found[t] = v;
                    ++resolved;
                    break;
                }
        }
        if (resolved < n_keys)
            for (size_t t = 0; t < n_keys; ++t)
                if (!found[t]) {
                    found[t] = PyDict_GetItemWithError(item, keys[t].ptr());
                    if (!found[t] && PyErr_Occurred()) fail();
                }
        for (size_t t = 0; t < n_keys; ++t)
            if (found[t] && !plain_scalar(found[t])) return leave(i);
        bool any = false, every = true;
        for (Py_ssize_t j = 0; j < n_reqs; ++j) {
            uint8_t c = 0;
            for (auto &[t, expected] : tests[(size_t) j]) {
                if (!found[t] || !equal(expected, found[t])) break;
                ++c;
            }
            counts[(size_t) (i * n_reqs + j)] = c;
            any = any || c;
            every = every && c;
        }
        // The combination compares the items that pass a requirement with the others.
        if (any && plain_data && !scalars) {
            if (n_values > 16) {
                plain_data = comparable(item, 0);
            } else {
                for (size_t at = 0; at < n_values && plain_data; ++at)
                    plain_data = plain_scalar(values[at]) || comparable(values[at], 1);
            }
        }
        if (every) passed.push_back(item);
    }

    if (plain_data) return {distinct_list(passed), {}, {}, 0};
    // Equality between the items may run code: the lists for the combination, as collected one
    // requirement after the other, from a copy of the items taken first.
    std::vector<PyObject *> all(items, items + n);
    nb::object held = list_from(all);
    nb::object lists = new_list();
    for (Py_ssize_t j = 0; j < n_reqs; ++j) {
        nb::object list = new_list();
        for (Py_ssize_t i = 0; i < n; ++i)
            for (uint8_t c = counts[(size_t) (i * n_reqs + j)]; c; --c) append(list, PyList_GET_ITEM(held.ptr(), i));
        append(lists, list);
    }
    return {{}, lists, {}, 0};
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
    OnePass one;
    if (!internal && filter && !types.is_valid()) one = one_pass(search, from, requirements, filter_obj, all_keys);
    if (one.result.is_valid() || one.lists.is_valid()) {
        if (one.lists.is_valid()) r_return_objs = one.lists;
    } else if (internal) {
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
            nb::object collected = one.first_list.is_valid() ? one.first_list : new_list();
            collect(PathSearch{search, req, nullptr, filter, filter_obj, all_keys, collected}, from, types, one.resume);
            one.first_list = nb::object();
            one.resume = 0;
            append(r_return_objs, collected);
        }
    }

    // Combination: the items every requirement found.
    nb::object return_objs;
    if (one.result.is_valid()) {
        return_objs = one.result;
    } else if (!PyList_GET_SIZE(r_return_objs.ptr())) {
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

} // namespace velmo_objects

using namespace velmo_objects;


GLUE_NB_MODULE(objects, m) {
    m.attr("__doc__") = "Searching nested objects, dictionaries and lists for the items that satisfy requirements.";
    nb::object re = glue::import("re");
    m.attr("re") = re;
    m.attr("copy") = glue::import("copy");
    m.attr("TopologyObject") = import_name("velmo.topology.bases", "TopologyObject");
    m.attr("BaseLogic") = import_name("velmo.datastructures.logic", "BaseLogic");
    nb::object iterable = import_name("collections.abc", "Iterable");
    m.attr("Iterable") = iterable;
    State &state = Module::make(m);
    state.iterable = iterable;
    state.pattern_type = re.attr("Pattern");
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
