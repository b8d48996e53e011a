// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compat.h"
#include "errors.h"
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

// The probe notes where the stack stands when its text is made, in itself: a measurement that
// Python code run meanwhile starts (a gc callback, or a signal handler, which the interpreter
// runs from inside a repr) uses a probe of its own, so neither can move the other's readings.
struct Probe {
    PyObject_HEAD
    uintptr_t address;
};

PyObject *probe_repr(PyObject *self) {
    ((Probe *) self)->address = (uintptr_t) __builtin_frame_address(0);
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
    ((Probe *) probe)->address = 0;
    checked(PyObject_Repr(nested.ptr()));
    return ((Probe *) probe)->address;
}

PyType_Slot probe_slots[] = {{Py_tp_repr, (void *) probe_repr}, {0, nullptr}};
PyType_Spec probe_spec = {"glue.StackProbe", sizeof(Probe), 0, Py_TPFLAGS_DEFAULT, probe_slots};

// 0 when the measurement makes no sense. Python code that runs meanwhile returns before the
// probe's text is made, so it leaves the readings as they are.
uintptr_t measure_level_bytes() {
    static PyObject *probe_type = nullptr; // kept for the process
    nb::object probe = checked(PyObject_CallNoArgs(kept(probe_type, [] { return PyType_FromSpec(&probe_spec); })));
    const uintptr_t shallow = probe_depth(probe.ptr(), measured_levels_from);
    const uintptr_t deep = probe_depth(probe.ptr(), measured_levels_to);
    if (!shallow || !deep || deep >= shallow) return 0;
    return (shallow - deep) / (measured_levels_to - measured_levels_from);
}

// The C stack one level takes, measured at the first need where the stack left (`free` bytes)
// holds the measurement; the unmeasured guess where it does not. A measurement that runs out of
// recursion room or memory is dropped, and the guess stands until a later need measures again;
// any other error came from Python code run meanwhile (a signal handler's KeyboardInterrupt, say)
// and is raised.
uintptr_t level_bytes(uintptr_t free) {
    if (measured_level_bytes) return measured_level_bytes;
    if (free < measuring_takes || PyErr_Occurred()) return unmeasured_level_bytes;
    uintptr_t measured = 0;
    try {
        measured = measure_level_bytes();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_RecursionError) && !error.matches(PyExc_MemoryError)) throw;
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

// The interpreter's own containers, whose text is that of their items (a subclass may have text
// methods of its own).
bool plain_container(PyObject *v) {
    return PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyAnySet_CheckExact(v);
}

// Appends the items whose text the text of the plain container `v` holds: a dict's keys and
// values, the items of the others. Borrowed: the container holds them, and stays as it is while
// no Python code runs. Runs none while no collection can start (the caller holds a
// NoCollection).
void text_items(PyObject *v, std::vector<PyObject *> &out) {
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            out.push_back(key);
            out.push_back(item);
        }
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        PyObject **items = PySequence_Fast_ITEMS(v);
        out.insert(out.end(), items, items + PySequence_Fast_GET_SIZE(v));
    } else {
        nb::object items = checked(PyObject_GetIter(v)); // the set's own iterator: no Python code
        while (PyObject *item = PyIter_Next(items.ptr())) {
            out.push_back(item); // the set holds it
            Py_DECREF(item);
        }
        if (PyErr_Occurred()) fail();
    }
}

// Whether the interpreter makes the text of `value` (its str(), or its repr() inside a
// container's) without running Python code of the value's: texts, numbers, booleans, None,
// binary values, dates and timestamps, and dicts, lists, tuples and sets of them: the data a YAML
// load gives, in the interpreter's own types. Runs no Python code itself while no collection can
// start (the caller holds a NoCollection).
bool text_runs_no_python(PyObject *value) {
    std::vector<PyObject *> pending{value}; // borrowed: held by the containers they are in
    std::unordered_set<PyObject *> seen;    // containers, each walked once (data may hold itself)
    while (!pending.empty()) {
        PyObject *v = pending.back();
        pending.pop_back();
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
            v == Py_None || PyBytes_CheckExact(v) || builtin_date(v))
            continue;
        if (!plain_container(v)) return false;
        if (seen.insert(v).second) text_items(v, pending);
    }
    return true;
}

// Whether the text of the plain data `value` reaches deeper than `levels` levels of the
// interpreter's recursion: the text of each container and of each leaf takes one (a set's two:
// its text is that of a list of its items), and a container met again on its own way down is
// written `[...]` or `{...}`, one level. The depth of a container whose text is the same wherever
// it stands (none of its items meets a container around it) is found once, so data shared by
// several containers is read once. Runs no Python code while no collection can start (the caller
// holds a NoCollection).
bool text_deeper_than(PyObject *value, uintptr_t levels) {
    auto own_levels = [](PyObject *container) -> uintptr_t { return PyAnySet_CheckExact(container) ? 2 : 1; };
    if (!plain_container(value)) return false; // one level at the most, which the reserve holds
    constexpr size_t meets_none = SIZE_MAX;
    struct Open {
        PyObject *container;
        uintptr_t above;            // the levels of its own text and of the containers' around it
        size_t next;                // its next item, in `items`
        size_t first;               // its first item, in `items`
        uintptr_t deepest = 0;      // the deepest text of its items read so far
        size_t meets = meets_none;  // the outermost container on the way down that its text meets
    };
    std::vector<PyObject *> items; // the items of the open containers, outermost first
    std::vector<Open> path;
    std::unordered_map<PyObject *, size_t> on_path; // an open container, and where it is in `path`
    std::unordered_map<PyObject *, uintptr_t> depths;
    auto open = [&](PyObject *container, uintptr_t above) {
        const size_t first = items.size();
        text_items(container, items);
        on_path.emplace(container, path.size());
        path.push_back({container, above + own_levels(container), first, first});
        return path.back().above > levels;
    };
    if (open(value, 0)) return true;
    for (;;) {
        Open &top = path.back();
        if (top.next < items.size()) {
            PyObject *item = items[top.next++];
            uintptr_t depth = 1;
            if (plain_container(item)) {
                if (auto met = on_path.find(item); met != on_path.end()) {
                    top.meets = std::min(top.meets, met->second);
                } else if (auto known = depths.find(item); known != depths.end()) {
                    depth = known->second;
                } else {
                    if (open(item, top.above)) return true;
                    continue; // `top` is no longer the innermost
                }
            }
            if (top.above + depth > levels) return true;
            top.deepest = std::max(top.deepest, depth);
            continue;
        }
        // Every item read, each within `levels`.
        const Open done = top;
        const size_t at = path.size() - 1;
        items.resize(done.first);
        on_path.erase(done.container);
        path.pop_back();
        if (path.empty()) return false;
        const uintptr_t depth = own_levels(done.container) + done.deepest;
        Open &outer = path.back();
        outer.deepest = std::max(outer.deepest, depth);
        if (done.meets < at)
            outer.meets = std::min(outer.meets, done.meets); // its text depends on where it stands
        else
            depths.emplace(done.container, depth);
    }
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
        if (lowered_levels_reach_signal_handlers()) {
            // The program's signal handlers run from inside any text here: none is made with
            // levels taken or the collector held off. Plain data whose text the stack cannot hold
            // fails now, as its text would fail under the cap; any other is made at the
            // thread's own depth.
            bool too_deep = false;
            for (nb::handle value : texts_of) too_deep = too_deep || text_deeper_than(value.ptr(), room);
            quiet_.reset();
            if (too_deep) raise(PyExc_RecursionError, "maximum recursion depth exceeded while getting the repr of an object");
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
