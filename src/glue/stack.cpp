// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include "compat.h"
#include "guard.h"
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

// What is kept free below the last level the interpreter may enter under a StackBoundedScope:
// room for raising the RecursionError and for the code that handles it on the way out.
constexpr uintptr_t reserve = 64 * 1024;

// The C stack that one level of the interpreter's own recursion takes, measured once on the
// running interpreter: the repr of nested dicts, the costliest per level of its container reprs
// (about 210 bytes on x86-64 release builds of 3.10 to 3.13, against 145 for lists and 145 to
// 190 for a level of a Python `__repr__`; a debug build takes several times more), down to a
// probe that notes where the stack stands. Until it is known, or where the stack left is too
// short to measure it, one level is taken to cost `unmeasured_level_bytes`.
constexpr uintptr_t unmeasured_level_bytes = 1024;
constexpr int measured_levels_from = 4, measured_levels_to = 36;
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

// 0 when the measurement makes no sense.
uintptr_t measure_level_bytes() {
    static PyType_Slot slots[] = {{Py_tp_repr, (void *) probe_repr}, {0, nullptr}};
    static PyType_Spec spec = {"glue.StackProbe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
    static PyObject *probe_type = checked(PyType_FromSpec(&spec)).release().ptr(); // kept for the process
    nb::object probe = checked(PyObject_CallNoArgs(probe_type));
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
    if (free < 2 * reserve || PyErr_Occurred()) return unmeasured_level_bytes;
    uintptr_t measured = 0;
    try {
        measured = measure_level_bytes();
    } catch (nb::python_error &) {
        // dropped with the exception object
    }
    if (!measured || measured > unmeasured_level_bytes * 16) return unmeasured_level_bytes;
    return measured_level_bytes = measured;
}

} // namespace

uintptr_t stack_floor() { return bounds().floor; }

StackBoundedScope::StackBoundedScope() {
    const int left = recursion_levels_left();
    if (left <= 0) return; // nothing left to cap, or the interpreter measures the stack itself
    const StackBounds &b = bounds();
    const uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    if (!b.low || here < b.low) return;
    const uintptr_t free = here - b.low;
    const uintptr_t room = free > reserve ? (free - reserve) / level_bytes(free) : 0;
    if ((uintptr_t) left > room) {
        levels_taken_ = left - (int) room;
        lower_recursion_levels(levels_taken_);
    }
}

StackBoundedScope::~StackBoundedScope() {
    if (levels_taken_) lower_recursion_levels(-levels_taken_); // every level entered since has been left
}

} // namespace glue
