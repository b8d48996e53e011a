// Reaching a class's own methods from C++ as `self.name(...)` would.
#include "dispatch.h"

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
};

/// Whether the class attribute `name` of `type` is the method descriptor of `def`; `known` is
/// set to the entry that keeps the answer, if it could be kept.
bool type_resolves_to(PyTypeObject *type, PyObject *name, const PyMethodDef *def, Known *&known) {
    static Known table[64];
    const unsigned int version = type_version(type);
    Known &slot = table[(((uintptr_t) def >> 4) ^ ((uintptr_t) type >> 4) ^ ((uintptr_t) name >> 4)) % 64];
    known = version ? &slot : nullptr;
    if (version && slot.version == version && slot.type == type && slot.def == def && slot.name == name)
        return slot.found;
    const bool found = is_method_descriptor(type_lookup(type, name), def);
    if (version) slot = {def, name, type, version, found, {}};
    return found;
}

} // namespace

bool resolves_to(nb::handle self, nb::handle name, const PyMethodDef *def) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    Known *known = nullptr;
    if (!type_resolves_to(type, name.ptr(), def, known)) return false;
    if (!has_instance_dict(type)) return true;
    PyObject *dict = instance_dict(self.ptr());
    if (!dict) return false;
    const DictVersion stamp = dict_version(dict);
    if (known && stamp && known->unshadowed == stamp) {
        Py_DECREF(dict);
        return true;
    }
    const int shadowed = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    if (shadowed < 0) PyErr_Clear();
    if (shadowed == 0 && known && stamp) known->unshadowed = stamp;
    return shadowed == 0;
}

bool constructs_with(nb::handle cls, const PyMethodDef *init_def) {
    if (!PyType_Check(cls.ptr()) || !Py_IS_TYPE(cls.ptr(), &PyType_Type)) return false;
    PyTypeObject *type = (PyTypeObject *) cls.ptr();
    if (type->tp_new != PyBaseObject_Type.tp_new) return false;
    return is_method_descriptor(type_lookup(type, GLUE_NAME("__init__").ptr()), init_def);
}

} // namespace detail

PyObject *class_level(nb::handle owner, nb::handle name) {
    PyObject *o = owner.ptr();
    PyTypeObject *type = Py_TYPE(o);
    if (PyType_Check(o)) {
        if (type->tp_getattro != PyType_Type.tp_getattro || type_lookup(type, name.ptr())) return nullptr;
        return type_lookup((PyTypeObject *) o, name.ptr());
    }
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject *found = type_lookup(type, name.ptr());
    if (!found) return nullptr;
    if (!has_instance_dict(type)) return found;
    PyObject *dict = instance_dict(o);
    if (!dict) return nullptr;
    PyObject *shadow = PyDict_GetItemWithError(dict, name.ptr());
    Py_DECREF(dict);
    if (shadow || PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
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
    for (const Entry &e : entries_) names_.push_back(PyUnicode_InternFromString(e.name));
}

uint64_t OwnMethods::class_side(PyTypeObject *type) {
    const unsigned int version = type_version(type);
    if (version && type == type_ && version == version_) return mask_;
    uint64_t mask = 0;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            PyObject *found = type_lookup(type, names_[i]);
            if (entries_[i].def ? detail::is_method_descriptor(found, entries_[i].def) : found == nullptr)
                mask |= uint64_t(1) << i;
        }
    }
    // The look-ups above may have given the type its version only now.
    if (const unsigned int now = type_version(type)) {
        type_ = type;
        version_ = now;
        mask_ = mask;
    }
    return mask;
}

OwnMethods::View OwnMethods::resolve(nb::handle self) {
    View view;
    PyTypeObject *type = Py_TYPE(self.ptr());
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
    // An instance attribute named like a method shadows it.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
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
    if (PyErr_Occurred()) PyErr_Clear();
    return view;
}

} // namespace glue
