// The interpreter-version differences, each answered with the running version's own API.
#include "compat.h"

#include "fail.h"

namespace glue {
namespace nb = nanobind;

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on, the interpreter's static built-in types keep their dictionaries per
// interpreter and `tp_dict` is NULL for them: PyType_GetDict is the way to every type's dict.

namespace {

// One look-up over the held MRO: what the first class defining `name` holds (borrowed from its
// namespace, which the class keeps), or nullptr. A failing key comparison ends the look-up with
// no answer and no error, as it ends the interpreter's own: the classes after it are not asked,
// and attribute access goes on as for a name no class defines.
PyObject *lookup_in(PyTypeObject *, const Mro &mro, PyObject *name) {
    for (Py_ssize_t i = 0, n = mro.size(); i < n; ++i) {
        PyObject *dict = PyType_GetDict(mro[i]);
        if (!dict) break;
        PyObject *found = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict); // the class holds its namespace
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            break;
        }
    }
    return nullptr;
}

} // namespace

PyObject *own_class_attribute(PyTypeObject *cls, PyObject *name) {
    PyObject *dict = PyType_GetDict(cls);
    if (!dict) return nullptr;
    PyObject *found = PyDict_GetItemWithError(dict, name);
    Py_DECREF(dict);
    return found;
}

unsigned int type_version(PyTypeObject *type) {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

namespace {

// Dict version tags are gone from 3.12 on; a dict watcher tells instead. One watcher for the
// module, registered at the first question; every event on a watched dict (its death included)
// moves one counter. Paired with the dict's address, the counter stamps a dict's contents: it
// moves whenever the dict changes (and sometimes when another watched dict does, which only
// costs a cache refill), and a new dict at a dead one's address gets a new stamp.
uint64_t dict_events = 1;

int count_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++dict_events;
    return 0;
}

int dict_watcher() {
    static int id = -2; // -2: not asked yet; -1: no watcher slot was free
    if (id == -2) {
        id = PyDict_AddWatcher(count_dict_event);
        if (id < 0) PyErr_Clear();
    }
    return id;
}

} // namespace

DictVersion dict_version(PyObject *dict) {
    // From 3.13 on, an attribute stored into an object whose dict shares the object's inline
    // values reaches the dict without telling its watchers; as any exact dict may be such a
    // dict, no stamp can be trusted there.
    if (PY_VERSION_HEX >= 0x030D0000 || !PyDict_CheckExact(dict)) return {};
    int id = dict_watcher();
    if (id < 0) return {};
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return {};
    }
    return {dict, dict_events};
}

#else

namespace {

// The interpreter's own cached look-up (these versions have no public one); it holds the MRO it
// walks, but gives its answer borrowed from it.
PyObject *lookup_in(PyTypeObject *type, const Mro &, PyObject *name) { return _PyType_Lookup(type, name); }

} // namespace

PyObject *own_class_attribute(PyTypeObject *cls, PyObject *name) {
    return cls->tp_dict ? PyDict_GetItemWithError(cls->tp_dict, name) : nullptr;
}

unsigned int type_version(PyTypeObject *type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

DictVersion dict_version(PyObject *dict) {
    // PEP 509: the version tag of a dict changes at every change of the dict.
    if (!PyDict_CheckExact(dict)) return {};
    return {dict, ((PyDictObject *) dict)->ma_version_tag};
}

#endif

PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
    // The answer is borrowed from a class namespace of the MRO walked, which the type holds only
    // while it still has that MRO. A key compared on the way may have given the type a new one:
    // the look-up is then made again, as the same attribute access made now would walk the new
    // MRO. Hostile code that replaces the MRO at every look-up gets no answer.
    for (int walk = 0; walk < 3; ++walk) {
        Mro mro(type);
        PyObject *found = lookup_in(type, mro, name);
        if (mro.is_current(type)) return found;
    }
    return nullptr;
}

Py_ssize_t Mro::index(PyObject *cls) const {
    Py_ssize_t i = 0, n = size();
    while (i < n && (PyObject *) (*this)[i] != cls) ++i;
    return i;
}

nb::object Mro::find(PyObject *name, Py_ssize_t start) const {
    for (Py_ssize_t i = start, n = size(); i < n; ++i) {
        // Taken at once: the class, held by the tuple, holds its namespace, which holds the value.
        if (PyObject *found = own_class_attribute((*this)[i], name)) return nb::borrow(found);
        if (PyErr_Occurred()) fail();
    }
    return nb::object();
}

bool has_instance_dict(PyTypeObject *type) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
    return type->tp_dictoffset != 0;
}

PyObject *instance_dict(PyObject *obj) {
    if (!has_instance_dict(Py_TYPE(obj))) return nullptr;
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) PyErr_Clear();
    return dict;
}

int get_optional_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

PyObject *handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *exc = PyErr_GetHandledException();
#else
    PyObject *type, *exc, *tb;
    PyErr_GetExcInfo(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (exc == Py_None) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

void set_handled_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    if (exc)
        PyErr_SetExcInfo(Py_NewRef((PyObject *) Py_TYPE(exc)), Py_NewRef(exc), PyException_GetTraceback(exc));
    else
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
#endif
}

PyObject *take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

long *walk_depth_counter() {
#if PY_VERSION_HEX >= 0x030C0000
    // Py_EnterRecursiveCall counts against the C recursion limit, far above the recursion limit
    // Python code meets; the walks keep their own count against the latter, so that nested data
    // ends a walk at the depth it would end the same walk written in Python.
    thread_local long depth = 0;
    return &depth;
#else
    return nullptr;
#endif
}

void set_too_many_values_error(PyObject *seq, int expected) {
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 on the interpreter also tells the length of a built-in container.
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq) || PyDict_CheckExact(seq)) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", expected,
                     PyObject_Size(seq));
        return;
    }
#else
    (void) seq;
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", expected);
}

bool refuse_subinterpreter(PyObject *module) {
    // Before 3.12 nothing refuses the import by itself.
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject *name = PyModule_GetNameObject(module);
    if (name) {
        PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name);
        Py_DECREF(name);
    }
    return true;
}

bool lowered_levels_reach_signal_handlers() {
#if PY_VERSION_HEX >= 0x030C0000
    return false;
#else
    return _PyOS_IsMainThread(); // the signal module's own test: the main interpreter's main thread
#endif
}

int recursion_levels_left() {
#if PY_VERSION_HEX >= 0x030E0000
    return -1;
#elif PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return PyThreadState_Get()->recursion_remaining;
#else
    return Py_GetRecursionLimit() - PyThreadState_Get()->recursion_depth;
#endif
}

void lower_recursion_levels(int levels) {
    // The thread's own counter: the interpreter compares it at each level entered, and keeps
    // the depth it stands for when the recursion limit changes.
#if PY_VERSION_HEX >= 0x030E0000
    (void) levels;
#elif PY_VERSION_HEX >= 0x030C0000
    PyThreadState_Get()->c_recursion_remaining -= levels;
#elif PY_VERSION_HEX >= 0x030B0000
    PyThreadState_Get()->recursion_remaining -= levels;
#else
    PyThreadState_Get()->recursion_depth += levels;
#endif
}

} // namespace glue
