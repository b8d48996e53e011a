// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "compat.h"
#include "ops.h"

namespace glue {
namespace {

struct StackBounds {
    uintptr_t low = 0;   // lowest usable address; 0 when unknown
    uintptr_t size = 0;
    uintptr_t floor = 0; // low + size / 2; 0 when unknown
    bool read = false;
};

StackBounds read_bounds() {
    StackBounds bounds;
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
        bounds.low = (uintptr_t) low;
        bounds.size = size;
        bounds.floor = bounds.low + size / 2;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

// Once per thread, kept in the thread's own storage, which goes with the thread: a later thread
// gets its own, even where the C library gives it the id (and the place) of an ended thread
// whose stack was larger. The main thread's bounds are read from the process's memory map.
// Constant-initialised, so that a read is a plain access to thread-local storage.
thread_local StackBounds cached;

__attribute__((noinline)) const StackBounds &first_bounds(StackBounds &own) {
    own = read_bounds();
    return own;
}

const StackBounds &bounds() {
    StackBounds &own = cached; // one look-up of the thread's storage
    return __builtin_expect(own.read, 1) ? own : first_bounds(own);
}

// The C stack that one level of the interpreter's own recursion takes, measured once on the
// running interpreter: the repr of nested dicts, the costliest per level of its container reprs
// (about 210 bytes on x86-64 release builds of 3.10 to 3.13, against 145 for lists and 145 to
// 190 for a level of a Python `__repr__`; a debug build takes several times more), down to a
// probe that notes where the stack stands. Until it is known, or where the stack left is too
// short to measure it, one level is taken to cost `unmeasured_level_bytes`.
constexpr uintptr_t unmeasured_level_bytes = 1024;
constexpr int measured_levels_from = 4, measured_levels_to = 36;
constexpr uintptr_t measuring_takes = 48 * 1024; // the stack left that the measurement needs
uintptr_t measured_level_bytes = 0; // read and written under the GIL
uintptr_t probe_address = 0;

PyObject *probe_repr(PyObject *) {
    probe_address = (uintptr_t) __builtin_frame_address(0);
    return PyUnicode_New(0, 0);
}

// Where the stack stands at the bottom of the repr of `levels` nested dicts.
uintptr_t probe_depth(PyObject *probe, int levels) {
    nb::object nested = nb::borrow(probe);
    for (int i = 0; i < levels; ++i) {
        nb::object outer = new_dict();
        set_item(outer, GLUE_NAME(""), nested);
        nested = std::move(outer);
    }
    probe_address = 0;
    checked(PyObject_Repr(nested.ptr()));
    return probe_address;
}

PyType_Slot probe_slots[] = {{Py_tp_repr, (void *) probe_repr}, {0, nullptr}};
PyType_Spec probe_spec = {"glue.StackProbe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, probe_slots};

// 0 when the measurement makes no sense.
uintptr_t measure_level_bytes() {
    static PyObject *probe_type = nullptr; // kept for the process
    nb::object probe = checked(PyObject_CallNoArgs(kept(probe_type, [] { return PyType_FromSpec(&probe_spec); })));
    NoCollection quiet; // nothing but the interpreter's own repr runs while it is measured
    const uintptr_t shallow = probe_depth(probe.ptr(), measured_levels_from);
    const uintptr_t deep = probe_depth(probe.ptr(), measured_levels_to);
    if (!shallow || !deep || deep >= shallow) return 0;
    return (shallow - deep) / (measured_levels_to - measured_levels_from);
}

// The C stack one level takes, measured at the first need where the stack left (`free` bytes)
// holds the measurement; the unmeasured guess where it does not. Measuring raises nothing: an
// error it meets is dropped, and the guess stands until a later need measures again.
uintptr_t level_bytes(uintptr_t free) {
    if (measured_level_bytes) return measured_level_bytes;
    if (free < measuring_takes || PyErr_Occurred()) return unmeasured_level_bytes;
    uintptr_t measured = 0;
    try {
        measured = measure_level_bytes();
    } catch (nb::python_error &) {
        // dropped with the exception object
    }
    if (!measured || measured > unmeasured_level_bytes * 16) return unmeasured_level_bytes;
    return measured_level_bytes = measured;
}

// What is kept free below the last level the interpreter may enter under a StackBoundedScope:
// room for raising the RecursionError there, and for the rest of a last level that takes more
// than the measured average (the text of a number at the bottom, say). Raising it at the bottom
// of nested dicts takes 2 to 4 KiB on x86-64; `reserve_levels` levels keep three times that,
// and scale with the build (a debug build's levels are larger, and so is its raising). A thread
// of 1 MiB or more keeps 64 KiB; a smaller one keeps a sixteenth of its stack where that is
// more than those levels, so that a small thread has most of its stack for the text itself.
constexpr uintptr_t reserve_levels = 64, reserve_large = 64 * 1024;

uintptr_t reserve(const StackBounds &b, uintptr_t per_level) {
    return std::max(reserve_levels * per_level, std::min(reserve_large, b.size / 16));
}

// A date or timestamp of the interpreter's own datetime module (its C types, which Python code
// cannot change), with no time zone or a fixed offset.
bool builtin_date(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    if (std::strcmp(type->tp_name, "datetime.date") == 0) return true;
    if (std::strcmp(type->tp_name, "datetime.datetime") != 0) return false;
    PyObject *zone = PyObject_GetAttr(value, GLUE_NAME("tzinfo").ptr());
    if (!zone) {
        PyErr_Clear();
        return false;
    }
    PyTypeObject *zone_type = Py_TYPE(zone);
    const bool fixed = zone == Py_None || (!(zone_type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                                           std::strcmp(zone_type->tp_name, "datetime.timezone") == 0);
    Py_DECREF(zone);
    return fixed;
}

// Whether the interpreter makes the text of `value` (its str(), or its repr() inside a
// container's) without running Python code: texts, numbers, booleans, None, binary values,
// dates and timestamps, and dicts, lists, tuples, sets and frozensets of them: the data a YAML
// load gives, in the interpreter's own types (a subclass may have text methods of its own).
// Runs no Python code itself while no collection can start (the caller holds a NoCollection).
bool text_runs_no_python(PyObject *value) {
    std::vector<PyObject *> pending{value}; // borrowed: held by the containers they are in
    std::unordered_set<PyObject *> seen;    // containers, each walked once (data may hold itself)
    while (!pending.empty()) {
        PyObject *v = pending.back();
        pending.pop_back();
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
            v == Py_None || PyBytes_CheckExact(v) || builtin_date(v))
            continue;
        const bool dict = PyDict_CheckExact(v), list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v);
        if (!dict && !list && !tuple && !PyAnySet_CheckExact(v)) return false;
        if (!seen.insert(v).second) continue;
        if (dict) {
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            while (PyDict_Next(v, &pos, &key, &item)) {
                pending.push_back(key);
                pending.push_back(item);
            }
        } else if (list || tuple) {
            PyObject **items = PySequence_Fast_ITEMS(v);
            pending.insert(pending.end(), items, items + PySequence_Fast_GET_SIZE(v));
        } else {
            nb::object items = checked(PyObject_GetIter(v)); // the set's own iterator: no Python code
            while (PyObject *item = PyIter_Next(items.ptr())) {
                pending.push_back(item); // the set holds it
                Py_DECREF(item);
            }
            if (PyErr_Occurred()) fail();
        }
    }
    return true;
}

} // namespace

uintptr_t stack_floor() { return bounds().floor; }

StackBoundedScope::StackBoundedScope(std::initializer_list<nb::handle> texts_of) {
    const int left = recursion_levels_left();
    if (left <= 0) return; // nothing left to cap, or the interpreter measures the stack itself
    const StackBounds &b = bounds();
    const uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    if (!b.low || here < b.low) return;
    const uintptr_t free = here - b.low;
    const uintptr_t per_level = level_bytes(free), keep = reserve(b, per_level);
    const uintptr_t room = free > keep ? (free - keep) / per_level : 0;
    if ((uintptr_t) left <= room) return;
    if constexpr (lowered_levels_are_depth) {
        // The levels taken are depth that Python code run meanwhile would see: taken only for a
        // text that none runs, and with no collection, whose callbacks and finalizers are Python
        // code, for as long as they are taken.
        quiet_.emplace();
        for (nb::handle value : texts_of)
            if (!text_runs_no_python(value.ptr())) {
                quiet_.reset();
                return;
            }
    }
    levels_taken_ = left - (int) room;
    lower_recursion_levels(levels_taken_);
}

StackBoundedScope::~StackBoundedScope() {
    if (levels_taken_) lower_recursion_levels(-levels_taken_); // every level entered since has been left
}

} // namespace glue
