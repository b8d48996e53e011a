// velmo.utils.locations: source positions of loaded YAML data. `Location` is one position and,
// as a dict, the positions below it; `LocSafeLoader` records them in a locations tree beside the
// data; the two merges carry a tree along when its data is merged into other data.
#include <glue/glue.h>

#include <vector>

namespace nb = nanobind;
using glue::Call;
using glue::optional_attr;
using glue::truth;
using glue::is_instance;
using glue::for_each_item;
using glue::get_item;
using glue::new_dict;
using glue::set_item;
using glue::unpack_pair;

namespace {

// What the module body made and imported, for the fast paths of its calls.
struct State {
    nb::object location;                          // the Location class
    nb::object mutable_mapping, mutable_sequence; // the ABCs of collections.abc
    nb::object node_types[3];                     // PyYAML's ScalarNode, SequenceNode, MappingNode
    nb::object base_construct_object;             // the loader's base's construct_object, when a function...
    unsigned int base_version = 0;                // ... as found for this version tag of the base
    auto members() {
        return std::array{&location,      &mutable_mapping, &mutable_sequence,        &node_types[0],
                          &node_types[1], &node_types[2],   &base_construct_object};
    }
    // Whether `Location()` may be made directly, as last found for the class's version tag.
    unsigned int location_version = 0;
    bool location_direct = false;
};
using Module = glue::ModuleState<State>;

/// The Location class of the newest import of the module (null once it is gone).
PyTypeObject *own_location_type() {
    auto state = Module::current();
    return state ? (PyTypeObject *) state->location.ptr() : nullptr;
}

nb::object location_init(Call &c);
nb::object location_deepcopy(Call &c);
nb::object recursive_location_update(Call &c);
nb::object recursive_location_setdefault(Call &c);

// ---------------------------------------------------------------------------------------------
// Small C API helpers

nb::object empty_text() { return nb::steal(PyUnicode_New(0, 0)); }

nb::object add(nb::handle a, nb::handle b) {
    PyObject *res = PyNumber_Add(a.ptr(), b.ptr());
    if (!res) glue::fail();
    return nb::steal(res);
}

// ---------------------------------------------------------------------------------------------
// Making Locations

/// The Locations made while one loader constructs one document. A locations tree holds a
/// Location per node, most of them leaves that hold no objects at all; while the document is
/// built they are kept out of the cyclic garbage collector (as the interpreter keeps dicts of
/// plain values), which spares the collections that run meanwhile from walking the growing tree
/// again and again: about a third of what recording positions costs over a plain SafeLoader
/// (make bench, the LocSafeLoader row; 1.17x -> 1.10x the time on 3.11). A leaf that gets
/// children is tracked again by the dict itself; when the document is done (or fails), every
/// Location made is tracked again, as any other.
class DocumentScope {
public:
    explicit DocumentScope(PyObject *loader) : loader_(loader), previous_(innermost_) { innermost_ = this; }
    ~DocumentScope() {
        innermost_ = previous_;
        for (PyObject *loc : made_) {
            if (!PyObject_GC_IsTracked(loc)) PyObject_GC_Track(loc);
            Py_DECREF(loc);
        }
    }
    DocumentScope(const DocumentScope &) = delete;
    DocumentScope &operator=(const DocumentScope &) = delete;

    /// The loader's `_file`, which its constructor fixed: read once per document.
    nb::handle file() {
        if (!file_.is_valid()) file_ = nb::getattr(nb::handle(loader_), GLUE_NAME("_file"));
        return file_;
    }

    /// The scope of the document that `loader` is constructing in this thread, if any.
    static DocumentScope *of(nb::handle loader) {
        for (DocumentScope *scope = innermost_; scope; scope = scope->previous_)
            if (scope->loader_ == loader.ptr()) return scope;
        return nullptr;
    }

    /// Keeps a new, childless Location out of the collector until the document is done.
    void hold(nb::handle loc) {
        made_.push_back(loc.ptr());
        Py_INCREF(loc.ptr());
        if (PyObject_GC_IsTracked(loc.ptr())) PyObject_GC_UnTrack(loc.ptr());
    }

private:
    static inline thread_local DocumentScope *innermost_ = nullptr;
    PyObject *loader_; // borrowed: the loader outlives its construct_document call
    DocumentScope *previous_;
    std::vector<PyObject *> made_;
    nb::object file_;
};

/// Makes Locations as `Location()` does, given the module's current `Location` global. While that
/// is still the class built here, untouched, an instance is made directly and given its position
/// at once, without the round trip through `__init__` (whose only effect is the unset position).
class LocationMaker {
public:
    explicit LocationMaker(nb::object cls, DocumentScope *scope = nullptr) : cls_(std::move(cls)) {
        PyTypeObject *own = own_location_type();
        if (!own || cls_.ptr() != (PyObject *) own || own->tp_new != PyDict_Type.tp_new) return;
        // Any change to the class's attributes gives it a new version tag.
        auto state = Module::current();
        const unsigned int version = glue::type_version(own);
        if (version && version == state->location_version) {
            direct_ = state->location_direct;
        } else {
            PyObject *init = glue::own_class_attribute(own, GLUE_NAME("__init__").ptr());
            if (!init && PyErr_Occurred()) glue::fail();
            direct_ = glue::is_own_method<location_init>(init);
            state->location_version = version;
            state->location_direct = direct_;
        }
        if (direct_) scope_ = scope;
    }

    nb::handle cls() const { return cls_; }

    /// `Location()`: no children, unset position.
    nb::object blank() const {
        if (!direct_) return cls_();
        nb::object loc = allocate(), unset = nb::int_(-1);
        position(loc, empty_text(), unset, unset);
        return loc;
    }

    /// A new `Location()` whose `file`, `line` and `column` are then set, in that order.
    nb::object at(nb::handle file, nb::handle line, nb::handle column) const {
        nb::object loc = direct_ ? allocate() : cls_();
        position(loc, file, line, column);
        return loc;
    }

    static void position(nb::handle loc, nb::handle file, nb::handle line, nb::handle column) {
        nb::setattr(loc, GLUE_NAME("file"), file);
        nb::setattr(loc, GLUE_NAME("line"), line);
        nb::setattr(loc, GLUE_NAME("column"), column);
    }

private:
    nb::object allocate() const {
        nb::object no_args = nb::steal(PyTuple_New(0));
        if (!no_args.is_valid()) glue::fail();
        PyTypeObject *type = (PyTypeObject *) cls_.ptr();
        PyObject *loc = type->tp_new(type, no_args.ptr(), nullptr);
        if (!loc) glue::fail();
        nb::object made = nb::steal(loc);
        if (scope_) scope_->hold(made);
        return made;
    }

    nb::object cls_;
    bool direct_ = false;
    DocumentScope *scope_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The mapping and sequence tests and look-ups of the walks

struct Walk {
    const Call &c;
    nb::object mutable_mapping, mutable_sequence;
    bool stock_mapping_abc, stock_sequence_abc = false;
    bool location_plain = false;        // the Location class still has dict's own mapping methods...
    unsigned int location_version = 0;  // ... as found for this version tag of the class

    explicit Walk(const Call &c, bool sequences = false) : c(c) {
        mutable_mapping = c.global(GLUE_NAME("MutableMapping"));
        if (sequences) mutable_sequence = c.global(GLUE_NAME("MutableSequence"));
        // Asked for once the globals are read: a look-up in the module namespace compares the
        // keys it meets, which may run Python code that lets the state go.
        auto state = Module::current();
        stock_mapping_abc = state && mutable_mapping.ptr() == state->mutable_mapping.ptr();
        stock_sequence_abc = state && sequences && mutable_sequence.ptr() == state->mutable_sequence.ptr();
        if (PyTypeObject *own = own_location_type()) {
            location_version = glue::type_version(own);
            location_plain = location_version != 0;
            for (nb::handle name : {GLUE_NAME("items"), GLUE_NAME("get"), GLUE_NAME("keys"),
                                    GLUE_NAME("setdefault"), GLUE_NAME("pop")}) {
                if (glue::own_class_attribute(own, name.ptr())) location_plain = false;
                else if (PyErr_Occurred()) glue::fail();
            }
        }
    }

    /// A mapping whose methods are dict's own, so the C API answers for them. For the Location
    /// class that holds while the class is as the walk found it: Python code that the walk calls
    /// may give it methods of its own (which changes its version tag).
    bool plain(nb::handle obj) const {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        return type == &PyDict_Type ||
               (location_plain && type == own_location_type() && glue::type_version(type) == location_version);
    }

    /// Built-in types that are neither mappings nor mutable sequences.
    static bool plain_scalar(PyObject *obj) {
        return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
               PyFloat_CheckExact(obj) || PyTuple_CheckExact(obj) || PyBytes_CheckExact(obj);
    }

    /// isinstance(obj, MutableMapping)
    bool is_mapping(nb::handle obj) const {
        PyObject *o = obj.ptr();
        if (stock_mapping_abc) {
            if (PyDict_Check(o)) return true;
            if (plain_scalar(o) || PyList_CheckExact(o)) return false;
        }
        return is_instance(obj, mutable_mapping);
    }

    /// isinstance(obj, MutableSequence)
    bool is_sequence(nb::handle obj) const {
        PyObject *o = obj.ptr();
        if (stock_sequence_abc) {
            if (PyList_Check(o)) return true;
            if (plain_scalar(o) || PyDict_CheckExact(o) || Py_TYPE(o) == own_location_type()) return false;
        }
        return is_instance(obj, mutable_sequence);
    }

    /// mapping.get(key, default); `make_default` runs only when the default is needed.
    template <typename Default> nb::object get(nb::handle mapping, nb::handle key, Default &&make_default) const {
        if (plain(mapping)) {
            PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
            if (found) return nb::borrow(found);
            if (PyErr_Occurred()) glue::fail();
            return make_default();
        }
        return mapping.attr(GLUE_NAME("get"))(key, make_default());
    }
};

nb::object no_default() { return nb::none(); }

// ---------------------------------------------------------------------------------------------
// Location

nb::object location_init(Call &c) {
    nb::object init = c.super(GLUE_NAME("__init__"));
    PyObject *res = PyObject_Call(init.ptr(), c.varargs().ptr(), c.varkw().ptr());
    if (!res) glue::fail();
    Py_DECREF(res);
    nb::object unset = nb::int_(-1);
    LocationMaker::position(c.self, empty_text(), unset, unset);
    return nb::none();
}

/// `format(value + 1, "d")`: a 1-based position in the text form.
nb::object one_based(nb::handle value) {
    nb::object next = add(value, nb::int_(1));
    nb::str decimal("d");
    PyObject *text = PyObject_Format(next.ptr(), decimal.ptr());
    if (!text) glue::fail();
    return nb::steal(text);
}

nb::object location_str(Call &c) {
    nb::object os = c.global(GLUE_NAME("os"));
    nb::object base = os.attr(GLUE_NAME("path")).attr(GLUE_NAME("basename"))(nb::getattr(c.self, GLUE_NAME("file")));
    nb::object base_text = nb::steal(PyObject_Str(base.ptr()));
    if (!base_text.is_valid()) glue::fail();
    nb::object line = one_based(nb::getattr(c.self, GLUE_NAME("line")));
    nb::object column = one_based(nb::getattr(c.self, GLUE_NAME("column")));
    return glue::format("%U line:%U column:%U", base_text.ptr(), line.ptr(), column.ptr());
}

nb::object location_extract(Call &c) {
    nb::dict out = glue::new_dict();
    out[GLUE_NAME("file")] = nb::getattr(c.self, GLUE_NAME("file"));
    out[GLUE_NAME("line")] = nb::getattr(c.self, GLUE_NAME("line"));
    out[GLUE_NAME("column")] = nb::getattr(c.self, GLUE_NAME("column"));
    return std::move(out);
}

// ---------------------------------------------------------------------------------------------
// location_deepcopy

nb::object deepcopy(const Walk &w, const LocationMaker &maker, nb::handle d) {
    glue::RecursionGuard guard(" while copying a locations tree");
    nb::object copy;
    if (is_instance(d, maker.cls())) {
        copy = maker.at(nb::getattr(d, GLUE_NAME("file")), nb::getattr(d, GLUE_NAME("line")),
                        nb::getattr(d, GLUE_NAME("column")));
    } else if (w.is_mapping(d)) {
        copy = new_dict();
    } else {
        return nb::borrow(d);
    }
    for_each_item(d, w.plain(d), [&](nb::handle key, nb::handle value) {
        nb::object fn = w.c.global(GLUE_NAME("location_deepcopy"));
        nb::object copied = glue::is_own_function<location_deepcopy>(fn) ? deepcopy(w, maker, value)
                                                                                    : fn(value);
        set_item(copy, key, copied);
    });
    return copy;
}

nb::object location_deepcopy(Call &c) {
    Walk w(c);
    LocationMaker maker(w.c.global(GLUE_NAME("Location")));
    return deepcopy(w, maker, c[0]);
}

// ---------------------------------------------------------------------------------------------
// recursive_location_update / recursive_location_setdefault

/// The largest of `entry`'s keys, compared as max() compares (the first of equal ones wins).
nb::object largest_key(const Walk &w, nb::handle entry) {
    nb::object best;
    auto consider = [&](nb::handle key) {
        if (!best.is_valid()) { best = nb::borrow(key); return; }
        int greater = PyObject_RichCompareBool(key.ptr(), best.ptr(), Py_GT);
        if (greater < 0) glue::fail();
        if (greater) best = nb::borrow(key);
    };
    if (w.plain(entry)) {
        for_each_item(entry, true, [&](nb::handle key, nb::handle) { consider(key); });
    } else {
        nb::object keys = entry.attr(GLUE_NAME("keys"))();
        nb::object iterator = nb::steal(PyObject_GetIter(keys.ptr()));
        if (!iterator.is_valid()) glue::fail();
        while (PyObject *next = PyIter_Next(iterator.ptr())) consider(nb::steal(next));
        if (PyErr_Occurred()) glue::fail();
    }
    if (!best.is_valid()) glue::raise(PyExc_ValueError, "max() arg is an empty sequence");
    return best;
}

struct UpdateWalk : Walk {
    nb::object pattern; // LIST_EXTEND_PATTERN, read when a key is first matched
    explicit UpdateWalk(const Call &c) : Walk(c, true) {}
    nb::handle list_extend_pattern() {
        if (!pattern.is_valid()) pattern = c.global(GLUE_NAME("LIST_EXTEND_PATTERN"));
        return pattern;
    }
};

void update(UpdateWalk &w, nb::handle data, nb::handle new_data, nb::handle locations, nb::handle new_locations,
            nb::handle list_extend) {
    glue::RecursionGuard guard(" while merging locations");
    if (!w.is_mapping(data) || !w.is_mapping(new_data))
        glue::raise(PyExc_TypeError, "recursive_location_update takes two dicts");
    for_each_item(new_data, w.plain(new_data), [&](nb::handle key, nb::handle v) {
        nb::object k = nb::borrow(key);
        // Both values mappings: merge below the key, which keeps its old entry.
        nb::object held = w.is_mapping(v) ? w.get(data, k, no_default) : nb::object();
        if (held.is_valid() && w.is_mapping(held)) {
            // A plain dict answers its subscription as the look-up just made.
            nb::object old = w.plain(data) ? held : get_item(data, k);
            nb::object entry = w.get(locations, k, new_dict);
            nb::object new_entry = w.get(new_locations, k, new_dict);
            nb::object fn = w.c.global(GLUE_NAME("recursive_location_update"));
            if (glue::is_own_function<recursive_location_update>(fn))
                update(w, old, v, entry, new_entry, list_extend);
            else
                fn(old, v, entry, new_entry, nb::arg("list_extend") = list_extend);
            return;
        }
        // %EXTEND_LIST{name}: the sequence extends the list under name, or takes its place.
        if (w.is_sequence(v) && truth(list_extend)) {
            nb::object match = w.list_extend_pattern().attr(GLUE_NAME("match"))(k);
            if (truth(match)) {
                nb::object target = match.attr(GLUE_NAME("groups"))()[0];
                if (w.is_sequence(w.get(data, target, no_default))) {
                    // New element i is recorded after the last recorded one.
                    nb::object max_idx = nb::int_(-1), entry;
                    if (w.plain(locations)) {
                        nb::object fresh = new_dict();
                        PyObject *found = PyDict_SetDefault(locations.ptr(), target.ptr(), fresh.ptr());
                        if (!found) glue::fail();
                        entry = nb::borrow(found);
                    } else {
                        entry = locations.attr(GLUE_NAME("setdefault"))(target, new_dict());
                    }
                    if (truth(entry)) max_idx = largest_key(w, entry);
                    nb::object one = nb::int_(1);
                    nb::object new_entry = w.get(new_locations, k, new_dict);
                    for_each_item(new_entry, w.plain(new_entry), [&](nb::handle i, nb::handle l) {
                        set_item(entry, add(add(max_idx, i), one), l);
                    });
                    nb::object extend = get_item(data, target).attr(GLUE_NAME("extend"));
                    extend(get_item(new_data, k));
                    return;
                }
                nb::object moved = new_locations.attr(GLUE_NAME("pop"))(k);
                set_item(new_locations, target, moved);
                k = target;
            }
        }
        // Anything else: the new value and its whole entry replace the old ones.
        set_item(locations, k, w.get(new_locations, k, new_dict));
        set_item(data, k, v);
    });
}

nb::object recursive_location_update(Call &c) {
    UpdateWalk w(c);
    update(w, c[0], c[1], c[2], c[3], c[4]);
    return nb::borrow(c[0]);
}

void setdefault(const Walk &w, nb::handle data, nb::handle new_data, nb::handle locations,
                nb::handle new_locations) {
    glue::RecursionGuard guard(" while merging locations");
    if (!w.is_mapping(data) || !w.is_mapping(new_data))
        glue::raise(PyExc_TypeError, "recursive_location_setdefault takes two dicts");
    for_each_item(new_data, w.plain(new_data), [&](nb::handle k, nb::handle v) {
        nb::object held = w.is_mapping(v) ? w.get(data, k, no_default) : nb::object();
        if (held.is_valid() && w.is_mapping(held)) {
            nb::object old = w.plain(data) ? held : get_item(data, k);
            nb::object entry = get_item(locations, k);
            nb::object new_entry = get_item(new_locations, k);
            nb::object fn = w.c.global(GLUE_NAME("recursive_location_setdefault"));
            if (glue::is_own_function<recursive_location_setdefault>(fn))
                setdefault(w, old, v, entry, new_entry);
            else
                fn(old, v, entry, new_entry);
            return;
        }
        int present = PySequence_Contains(data.ptr(), k.ptr());
        if (present < 0) glue::fail();
        if (!present) {
            set_item(locations, k, get_item(new_locations, k));
            set_item(data, k, v);
        }
    });
}

nb::object recursive_location_setdefault(Call &c) {
    Walk w(c);
    setdefault(w, c[0], c[1], c[2], c[3]);
    return nb::borrow(c[0]);
}

// ---------------------------------------------------------------------------------------------
// LocSafeLoader

nb::object loader_init(Call &c) {
    nb::handle self = c.self, stream = c[0], locations = c[1], file_name = c[2];
    nb::object file;
    if (truth(file_name)) file = nb::borrow(file_name);
    else if (!(file = optional_attr(stream, GLUE_NAME("name"))).is_valid()) file = empty_text();
    nb::setattr(self, GLUE_NAME("_file"), file);
    nb::setattr(self, GLUE_NAME("_locations"), locations);
    c.super(GLUE_NAME("__init__"))(stream);
    return nb::none();
}

nb::object loader_construct_document(Call &c) {
    nb::handle node = c[0];
    nb::object locations = nb::getattr(c.self, GLUE_NAME("_locations"));
    if (!locations.is_none()) nb::setattr(node, GLUE_NAME("_parent"), locations);
    DocumentScope scope(c.self.ptr());
    return c.super(GLUE_NAME("construct_document"))(node);
}

/// isinstance(node, cls) for the node kinds. PyYAML's own node classes do not change what
/// `__class__` answers, so for their nodes and a class whose metaclass is `type` the answer is
/// the type's own (without the look-up of `__class__` that a negative answer costs otherwise).
bool is_node(nb::handle node, nb::handle cls) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    if ((PyObject *) type == cls.ptr()) return true;
    auto state = Module::current();
    if (state && PyType_CheckExact(cls.ptr()))
        for (const nb::object &own : state->node_types)
            if ((PyObject *) type == own.ptr()) return PyType_IsSubtype(type, (PyTypeObject *) cls.ptr());
    return is_instance(node, cls);
}

/// The container a node's entries go to, or an invalid object when the node has no parent link
/// (the one-pair mappings of !!omap and !!pairs, and keys a merge key draws in before their own
/// mapping is reached): such nodes record nothing, so documents load as they do without positions.
nb::object parent_of(nb::handle node) {
    nb::object parent = optional_attr(node, GLUE_NAME("_parent"));
    if (parent.is_valid() && parent.is_none()) return nb::object();
    return parent;
}

/// Applies `body(index, child)` to each item of a collection node's `value`, holding each item.
template <typename Body> void for_each_child(nb::handle node, Body &&body) {
    nb::object children = nb::getattr(node, GLUE_NAME("value"));
    if (PyList_CheckExact(children.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i)
            body(i, nb::borrow(PyList_GET_ITEM(children.ptr(), i)));
        return;
    }
    nb::object iterator = nb::steal(PyObject_GetIter(children.ptr()));
    if (!iterator.is_valid()) glue::fail();
    Py_ssize_t i = 0;
    while (PyObject *next = PyIter_Next(iterator.ptr())) body(i++, nb::steal(next));
    if (PyErr_Occurred()) glue::fail();
}

/// The recording steps before a node is constructed: its own Location, positioned at its start,
/// and the parent links of the nodes below it (mapping keys and values, sequence elements, each
/// element with a new slot Location entered into the sequence's container).
void record_node(const Call &c, nb::handle node) {
    DocumentScope *scope = DocumentScope::of(c.self);
    LocationMaker maker(c.global(GLUE_NAME("Location")), scope);
    nb::object file = scope ? nb::borrow(scope->file()) : nb::getattr(c.self, GLUE_NAME("_file"));
    nb::object mark = nb::getattr(node, GLUE_NAME("start_mark"));
    nb::object line = nb::getattr(mark, GLUE_NAME("line")), column = nb::getattr(mark, GLUE_NAME("column"));
    nb::object own = optional_attr(node, GLUE_NAME("_location"));
    if (own.is_valid()) {
        LocationMaker::position(own, file, line, column);
    } else {
        own = maker.at(file, line, column);
        nb::setattr(node, GLUE_NAME("_location"), own);
    }

    if (is_node(node, c.global(GLUE_NAME("MappingNode")))) {
        nb::object parent = parent_of(node);
        if (!parent.is_valid()) return;
        for_each_child(node, [&](Py_ssize_t, nb::handle pair) {
            auto [key_node, value_node] = unpack_pair(pair);
            nb::object key_location = optional_attr(key_node, GLUE_NAME("_location"));
            if (!key_location.is_valid()) {
                key_location = maker.blank();
                nb::setattr(key_node, GLUE_NAME("_location"), key_location);
            }
            nb::setattr(key_node, GLUE_NAME("_parent"), parent);
            nb::setattr(value_node, GLUE_NAME("_parent"), key_location);
        });
    } else if (is_node(node, c.global(GLUE_NAME("SequenceNode")))) {
        nb::object parent = parent_of(node);
        if (!parent.is_valid()) return;
        for_each_child(node, [&](Py_ssize_t i, nb::handle element) {
            nb::object start = nb::getattr(element, GLUE_NAME("start_mark"));
            nb::object slot = maker.at(file, nb::getattr(start, GLUE_NAME("line")), nb::getattr(start, GLUE_NAME("column")));
            nb::object index = nb::steal(PyLong_FromSsize_t(i));
            if (!index.is_valid()) glue::fail();
            set_item(parent, index, slot);
            nb::setattr(element, GLUE_NAME("_parent"), slot);
        });
    }
}

/// The base's `construct_object` when it is a plain function, else an invalid object. Kept
/// for the base's version tag, which any change to the attributes of the base or of a class it
/// derives from replaces (as for the interpreter's own attribute cache).
nb::object base_function(PyObject *base) {
    const unsigned int version = glue::type_version((PyTypeObject *) base);
    auto state = Module::current();
    if (state && version && version == state->base_version) return state->base_construct_object;
    nb::object fn = nb::steal(PyObject_GetAttr(base, GLUE_NAME("construct_object").ptr()));
    if (!fn.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) glue::fail();
        PyErr_Clear();
    } else if (!PyFunction_Check(fn.ptr())) {
        fn = nb::object();
    }
    // The look-up may have run Python code (a metaclass, a key of a class namespace compared
    // with the name), which may have let the state go: it is asked for again. The function it
    // replaces is let go last, as its release may run a finalizer.
    state = Module::current();
    if (state && version && PyType_CheckExact(base)) {
        state->base_version = version;
        state->base_construct_object = fn;
    }
    return fn;
}

/// `super().construct_object(node, deep=deep)`. On an instance of the class itself (not of a
/// subclass) with one base, the inherited method is the base's attribute: when that is a plain
/// function it is called with the instance directly, which spares the walk and the bound method.
nb::object inherited_construct_object(const Call &c, nb::handle node, nb::handle deep) {
    PyObject *kwnames = GLUE_KEYWORD("deep");
    PyObject *args[4] = {nullptr, c.self.ptr(), node.ptr(), deep.ptr()};
    PyTypeObject *cls = (PyTypeObject *) c.cls.ptr();
    nb::object fn;
    if ((PyObject *) Py_TYPE(c.self.ptr()) == c.cls.ptr() && PyTuple_GET_SIZE(cls->tp_bases) == 1)
        fn = base_function(PyTuple_GET_ITEM(cls->tp_bases, 0));
    PyObject *res;
    if (fn.is_valid()) {
        res = PyObject_Vectorcall(fn.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    } else {
        fn = c.super(GLUE_NAME("construct_object"));
        res = PyObject_Vectorcall(fn.ptr(), args + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    }
    if (!res) glue::fail();
    return nb::steal(res);
}

/// A scalar under one of YAML's collection tags (`!!set x`): PyYAML constructs the empty
/// collection first and refuses the scalar right after, with its ConstructorError. Such a value
/// is no key of the tree; leaving it out lets that error come as it comes without positions.
bool refused_by_pyyaml(nb::handle node, nb::handle value) {
    if (PyObject_Hash(value.ptr()) != -1) return false;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) glue::fail();
    nb::object unhashable = nb::steal(glue::take_raised_exception());
    nb::object tag = nb::getattr(node, GLUE_NAME("tag"));
    for (const char *collection : {"tag:yaml.org,2002:set", "tag:yaml.org,2002:map", "tag:yaml.org,2002:seq",
                                   "tag:yaml.org,2002:omap", "tag:yaml.org,2002:pairs"})
        if (PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), collection) == 0) return true;
    return false; // any other constructor's unhashable value ends the load, at the tree's key
}

nb::object loader_construct_object(Call &c) {
    nb::handle node = c[0], deep = c[1];
    if (!nb::getattr(c.self, GLUE_NAME("_locations")).is_none()) record_node(c, node);

    nb::object result = inherited_construct_object(c, node, deep);

    // A scalar enters its Location into its container, keyed by its constructed value.
    if (!nb::getattr(c.self, GLUE_NAME("_locations")).is_none() &&
        is_node(node, c.global(GLUE_NAME("ScalarNode")))) {
        nb::object parent = parent_of(node);
        nb::object own = parent.is_valid() ? optional_attr(node, GLUE_NAME("_location")) : nb::object();
        if (own.is_valid() && !refused_by_pyyaml(node, result)) set_item(parent, result, own);
    }
    return result;
}

} // namespace

GLUE_MODULE(locations, m) {
    m.attr("__doc__") = "Source positions of loaded YAML data: LocSafeLoader records where every key, list\n"
                        "slot and scalar came from in a locations tree (nested Location dicts that mirror\n"
                        "the data); recursive_location_update and recursive_location_setdefault merge data\n"
                        "and trees side by side; location_deepcopy copies a tree.";
    m.attr("os") = glue::import("os");
    nb::object abc = glue::import("collections.abc");
    m.attr("MutableMapping") = abc.attr("MutableMapping");
    m.attr("MutableSequence") = abc.attr("MutableSequence");
    State &state = Module::make(m);
    state.mutable_mapping = abc.attr("MutableMapping");
    state.mutable_sequence = abc.attr("MutableSequence");
    nb::object yaml = glue::import("yaml");
    for (const char *name : {"MappingNode", "SafeLoader", "ScalarNode", "SequenceNode"})
        m.attr(name) = yaml.attr(name);
    state.node_types[0] = yaml.attr("ScalarNode");
    state.node_types[1] = yaml.attr("SequenceNode");
    state.node_types[2] = yaml.attr("MappingNode");
    // The instances of a class share one table of attribute names, which the interpreter stops
    // growing once many instances exist; an instance then given a name that is not in it gets a
    // dictionary of its own. Naming the loader's two node attributes once, on a throwaway node of
    // each kind, puts them in the table before any document is composed, so that recording does
    // not cost a dictionary per node.
    for (const char *kind : {"ScalarNode", "SequenceNode", "MappingNode"}) {
        nb::object node = yaml.attr(kind)(nb::none(), nb::none());
        nb::setattr(node, "_location", nb::none());
        nb::setattr(node, "_parent", nb::none());
    }
    m.attr("LIST_EXTEND_PATTERN") = glue::from_import(m, "dicts", "LIST_EXTEND_PATTERN");

    nb::object location = glue::ClassBuilder(m, "Location", {nb::handle((PyObject *) &PyDict_Type)})
                              .method<location_init>("__init__", "self, *args, **kwargs")
                              .method<location_str>("__str__", "self")
                              .method<location_extract>("extract", "self",
                                                        "A new plain dict {'file': ..., 'line': ..., 'column': ...} "
                                                        "of the position\n(0-based line and column).")
                              .build();
    state.location = location;

    glue::function<location_deepcopy>(m, "location_deepcopy", "d",
                                      "Return a copy of the locations tree *d* (or of any part of one): every\n"
                                      "Location is copied with its file, line and column, every other mutable\n"
                                      "mapping becomes a plain dict; anything else is returned as it is.");
    glue::function<recursive_location_update>(m, "recursive_location_update",
                                              "data, new_data, locations, new_locations, list_extend=False",
                                              "Merge *new_data* into *data* and its locations tree *new_locations*\n"
                                              "into *locations*, in place, and return *data*. Nested mappings are\n"
                                              "merged key by key (a merged key keeps its old position); any other\n"
                                              "value replaces the old one together with its positions. With\n"
                                              "*list_extend*, a key %EXTEND_LIST{name} holding a list extends the\n"
                                              "list under name instead, its positions numbered after the recorded\n"
                                              "ones. TypeError unless *data* and *new_data* are mutable mappings.");
    glue::function<recursive_location_setdefault>(m, "recursive_location_setdefault",
                                                  "data, new_data, locations, new_locations",
                                                  "Add to *data* what it lacks of *new_data*, and to *locations* the\n"
                                                  "positions of what was added (from *new_locations*), in place;\n"
                                                  "return *data*. Nested mappings are completed key by key; a key\n"
                                                  "present in *data* keeps its value and position. KeyError when a\n"
                                                  "tree lacks the entry of a key being merged or added.");

    glue::ClassBuilder(m, "LocSafeLoader", {m.attr("SafeLoader")},
                       "A YAML loader that loads exactly as yaml.SafeLoader does and, given a locations tree,\n"
                       "records where every mapping key, list slot and scalar stands in the source.\n\n"
                       "The tree mirrors the data: under each key stands that key's Location (file, 0-based\n"
                       "line and column), holding the entries of the key's value; a list value gets one\n"
                       "Location per position; a scalar value gets one entry keyed by the value itself::\n\n"
                       "    tree = {}\n"
                       "    with open(\"testbed.yaml\") as stream:\n"
                       "        data = LocSafeLoader(stream, locations=tree).get_single_data()\n"
                       "    print(tree[\"devices\"][\"r1\"][\"port\"])   # testbed.yaml line:12 column:5")
        .method<loader_init>("__init__", "self, stream, *, locations=None, file_name=None",
                             "Read YAML from *stream* (a text, bytes or an open file), recording positions\n"
                             "into the mapping *locations* (None records nothing). The file name written into\n"
                             "every Location is *file_name*, else the stream's name, else \"\".")
        .method<loader_construct_document>("construct_document", "self, node",
                                           "Construct the document of *node* as the safe loader does, recording the\n"
                                           "positions of its root into the locations tree.")
        .method<loader_construct_object>("construct_object", "self, node, deep=False",
                                         "Construct the value of *node* as the safe loader does, recording its\n"
                                         "position (and those of a mapping's keys and a list's slots) into the tree.")
        .build();
}
