// Reaching a class's own methods from C++ as `self.name(...)` would.
#include "dispatch.h"

#include "containers.h"
#include "names.h"
#include "protocol.h"

namespace glue {
namespace detail {

bool is_method_descriptor(PyObject *descr, const PyMethodDef *def) {
    return descr && Py_IS_TYPE(descr, &PyMethodDescr_Type) && ((PyMethodDescrObject *) descr)->d_method == def;
}

bool is_classmethod(PyObject *found, const PyMethodDef *def) {
    if (!found || !Py_IS_TYPE(found, &PyClassMethod_Type)) return false;
    PyObject *fn = PyObject_GetAttr(found, GLUE_NAME("__func__").ptr());
    if (!fn) {
        PyErr_Clear();
        return false;
    }
    const bool own = is_function(fn, def);
    Py_DECREF(fn);
    return own;
}

bool is_function(nb::handle fn, const PyMethodDef *def) {
    return PyCFunction_Check(fn.ptr()) && ((PyCFunctionObject *) fn.ptr())->m_ml == def;
}

namespace {

/// What `resolves_to` last found for one method of one class: kept for the class's version tag,
/// which any change to the attributes of the class or of a class in its MRO replaces (tags are
/// never given out twice), and, for the instance dict last found without the name, for that
/// dict's stamp. Walks that ask at every item then pay the look-ups once. Names are the layer's
/// interned ones, which live as long as the process.
struct Known {
    const PyMethodDef *def;
    PyObject *name;
    PyTypeObject *type;
    unsigned int version;
    bool found;
    DictVersion unshadowed; // an instance dict without the name

    /// Whether the entry still describes this question (code run since it was found, a
    /// finalizer say, may have asked another that takes the same entry).
    bool describes(const PyMethodDef *d, PyObject *n, PyTypeObject *t, unsigned int v) const {
        return version == v && type == t && def == d && name == n;
    }
};

// The answers kept, in a small table indexed by the question.
Known known_answers[64];

/// Whether the class attribute `name` of `type` is the method descriptor of `def`; `known` is
/// set to the entry that keeps the answer, if it could be kept.
bool type_resolves_to(PyTypeObject *type, PyObject *name, const PyMethodDef *def, Known *&known,
                      unsigned int &version) {
    version = type_version(type);
    Known &slot = known_answers[(((uintptr_t) def >> 4) ^ ((uintptr_t) type >> 4) ^ ((uintptr_t) name >> 4)) % 64];
    known = version ? &slot : nullptr;
    if (version && slot.describes(def, name, type, version)) return slot.found;
    // Kept under the version read before the look-up: a key it compared may have changed the
    // class, which then has another version.
    const bool found = is_method_descriptor(type_lookup(type, name), def);
    if (version) slot = {def, name, type, version, found, {}};
    return found;
}

} // namespace

bool resolves_to(nb::handle self, nb::handle name, const PyMethodDef *def) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // Held: a class-dict key compared by the look-up may assign `self.__class__`.
    nb::object keep_type = nb::borrow((PyObject *) type);
    Known *known = nullptr;
    unsigned int version = 0;
    if (!type_resolves_to(type, name.ptr(), def, known, version)) return false;
    if (!has_instance_dict(type)) return true;
    nb::object dict = nb::steal(instance_dict(self.ptr()));
    if (!dict.is_valid()) return false;
    const DictVersion stamp = dict_version(dict.ptr());
    if (known && stamp && known->describes(def, name.ptr(), type, version) && known->unshadowed == stamp)
        return true;
    // A key compared on the way may fail: the attribute access raises that error, and so does
    // the question.
    const int shadowed = PyDict_Contains(dict.ptr(), name.ptr());
    if (shadowed < 0) fail();
    if (shadowed == 0 && known && stamp && known->describes(def, name.ptr(), type, version))
        known->unshadowed = stamp;
    return shadowed == 0;
}

bool constructs_with(nb::handle cls, const PyMethodDef *init_def) {
    if (!PyType_Check(cls.ptr()) || !Py_IS_TYPE(cls.ptr(), &PyType_Type)) return false;
    PyTypeObject *type = (PyTypeObject *) cls.ptr();
    if (type->tp_new != PyBaseObject_Type.tp_new) return false;
    return is_method_descriptor(type_lookup(type, GLUE_NAME("__init__").ptr()), init_def);
}

} // namespace detail

nb::object class_level(nb::handle owner, nb::handle name) {
    PyObject *o = owner.ptr();
    // Held, with what they are asked: a class-dict key compared by a look-up may run Python code.
    nb::object type = nb::borrow((PyObject *) Py_TYPE(o));
    PyTypeObject *t = (PyTypeObject *) type.ptr();
    if (PyType_Check(o)) {
        if (t->tp_getattro != PyType_Type.tp_getattro || type_lookup(t, name.ptr())) return nb::object();
        return nb::borrow(type_lookup((PyTypeObject *) o, name.ptr()));
    }
    if (t->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    nb::object found = nb::borrow(type_lookup(t, name.ptr()));
    if (!found.is_valid() || !has_instance_dict(t)) return found;
    nb::object dict = nb::steal(instance_dict(o));
    if (!dict.is_valid()) return nb::object();
    PyObject *shadow = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (shadow) return nb::object();
    if (PyErr_Occurred()) fail(); // as the attribute access raises it
    return found;
}

namespace {

struct Snapshot {
    PyTypeObject *type;
    unsigned int version; // 0: nothing can be kept
    DictVersion stamp;    // empty when the instance has no dict
};

Snapshot snapshot(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    Snapshot now{type, type_version(type), {}};
    if (!now.version || !has_instance_dict(type)) return now;
    PyObject *dict = instance_dict(self);
    if (dict) {
        now.stamp = dict_version(dict);
        Py_DECREF(dict);
    }
    if (!now.stamp) now.version = 0;
    return now;
}

} // namespace

bool StepMemo::unchanged(nb::handle self) {
    const Snapshot now = snapshot(self.ptr());
    if (now.version && now.type == type_ && now.version == version_ && now.stamp == stamp_) return true;
    known_ = 0;
    return false;
}

void StepMemo::learn(nb::handle self, uint32_t bit) {
    if (disabled_) return;
    if (!python_runs_only_when_called) {
        const Snapshot now = snapshot(self.ptr());
        if (!now.version) {
            known_ = 0; // nothing kept can be checked any more
            return;
        }
        if (now.type != type_ || now.version != version_ || now.stamp != stamp_) {
            known_ = 0;
            type_ = now.type;
            version_ = now.version;
            stamp_ = now.stamp;
        }
    }
    known_ |= bit;
}

OwnMethods::OwnMethods(std::initializer_list<Entry> entries) : entries_(entries) {
    for (const Entry &e : entries_) names_.push_back(detail::interned_name(e.name));
}

uint64_t OwnMethods::class_side(PyTypeObject *type) {
    const unsigned int before = type_version(type);
    if (before && type == type_ && before == version_) return mask_;
    uint64_t mask = 0;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            PyObject *found = type_lookup(type, names_[i]);
            if (entries_[i].def ? detail::is_method_descriptor(found, entries_[i].def) : found == nullptr)
                mask |= uint64_t(1) << i;
        }
    }
    // Kept only under a version that held for every look-up above: a key they compared may have
    // changed the class. (Where the look-ups themselves give the type its version, a first
    // answer is not kept.)
    if (before && type_version(type) == before) {
        type_ = type;
        version_ = before;
        mask_ = mask;
    }
    return mask;
}

OwnMethods::View OwnMethods::resolve(nb::handle self) {
    View view;
    PyTypeObject *type = Py_TYPE(self.ptr());
    nb::object keep_type = nb::borrow((PyObject *) type); // see resolves_to()
    view.own = class_side(type);
    if (!view.own) return view;
    if (!has_instance_dict(type)) return view;
    PyObject *dict = instance_dict(self.ptr());
    if (!dict || !PyDict_CheckExact(dict)) {
        Py_XDECREF(dict);
        view.own = 0;
        return view;
    }
    view.dict = nb::steal(dict);
    // An instance attribute named like a method shadows it. Only exact texts are compared here:
    // any other key may compare equal to a name in a look-up (its own `__eq__`), so the methods
    // are then reached through the instance as Python code reaches them. Nothing here runs
    // Python code.
    DictItems items(view.dict);
    PyObject *key, *value;
    while (items.next_borrowed(key, value)) {
        if (!PyUnicode_CheckExact(key)) {
            for (size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].def) view.own &= ~(uint64_t(1) << i);
            continue;
        }
        bool attribute = false; // one of the plain attributes, by its interned name
        for (size_t i = 0; i < entries_.size() && !attribute; ++i) attribute = !entries_[i].def && key == names_[i];
        if (attribute) continue;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (!entries_[i].def || !view.has(i)) continue;
            if (key == names_[i] || (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(names_[i]) &&
                                     PyUnicode_Compare(key, names_[i]) == 0))
                view.own &= ~(uint64_t(1) << i);
        }
    }
    return view;
}

} // namespace glue
