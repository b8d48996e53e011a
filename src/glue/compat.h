// Everything that differs between the supported interpreters (3.10 to 3.14) behind one set of
// helpers: each uses the running version's public API where it has one. No other file of the
// package tests PY_VERSION_HEX.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

namespace glue {

/// What `type.<name>` finds in the dictionaries of the type's MRO, before any descriptor is
/// bound (borrowed; the type keeps it alive), or nullptr. Never raises: a key whose comparison
/// with the name fails ends the look-up with nullptr, as it ends the interpreter's own. The
/// caller holds `type` (a class-dict key's `__eq__` may run Python code, which may assign
/// `obj.__class__`). The answer comes from the MRO the type has when the look-up ends: one that
/// ran code which gave the type a new MRO is made again on that one (nullptr when the MRO keeps
/// changing).
PyObject *type_lookup(PyTypeObject *type, PyObject *name);

/// What the class `cls` itself defines as `name` (its own namespace only; borrowed), or nullptr.
/// Raises as a dict look-up does.
PyObject *own_class_attribute(PyTypeObject *cls, PyObject *name);

/// The MRO of a type, held for a walk over it, as the interpreter's own look-ups and `super()`
/// hold it: a class-dict look-up compares keys, and a key's `__eq__` may give the type a new MRO
/// and release the old tuple. The walk goes on through the tuple it began with, which holds its
/// classes (and they their namespaces). Every walk over an MRO goes through this.
class Mro {
public:
    explicit Mro(PyTypeObject *type) : tuple_(nanobind::borrow(type->tp_mro)) {}

    Py_ssize_t size() const { return tuple_.is_valid() ? PyTuple_GET_SIZE(tuple_.ptr()) : 0; }
    /// The i-th class (held by the tuple).
    PyTypeObject *operator[](Py_ssize_t i) const { return (PyTypeObject *) PyTuple_GET_ITEM(tuple_.ptr(), i); }
    /// The position of `cls`, or size() when it is not in the MRO. Runs no Python code.
    Py_ssize_t index(PyObject *cls) const;
    /// Whether `type` has this MRO now: then the type holds what a look-up over it found.
    bool is_current(PyTypeObject *type) const { return type->tp_mro == tuple_.ptr(); }

    /// What the first class from `start` on defines as `name` in its own namespace (a new
    /// reference), or a null object. Raises as a dict look-up does.
    nanobind::object find(PyObject *name, Py_ssize_t start = 0) const;

private:
    nanobind::object tuple_;
};

/// A number that names the type's current attributes: it changes when the type or one of its
/// bases changes. 0 when the interpreter cannot give one for this type now.
unsigned int type_version(PyTypeObject *type);

/// Whether instances of `type` may carry a `__dict__`.
bool has_instance_dict(PyTypeObject *type);
/// The instance dict of `obj` (a new reference), or nullptr when it has none; never raises.
PyObject *instance_dict(PyObject *obj);

/// A stamp of one exact dict's contents: two stamps are equal only when taken of the same dict
/// with no change between them. An empty stamp (false) means no stamp can be had.
struct DictVersion {
    const void *dict = nullptr;
    uint64_t tag = 0;
    explicit operator bool() const { return tag != 0; }
    bool operator==(const DictVersion &other) const { return tag == other.tag && dict == other.dict; }
    bool operator!=(const DictVersion &other) const { return !(*this == other); }
};
DictVersion dict_version(PyObject *dict);

/// `getattr(obj, name)` without raising AttributeError: 1 and a new reference in `*result`
/// when found, 0 when missing, -1 with an error set.
int get_optional_attr(PyObject *obj, PyObject *name, PyObject **result);

/// The exception the running Python code is handling (as `sys.exception()`), as a new
/// reference, or nullptr when there is none.
PyObject *handled_exception();
/// Makes `exc` (borrowed; nullptr for none) the exception being handled.
void set_handled_exception(PyObject *exc);
/// The exception being raised, taken out of the error indicator (a new reference, normalised,
/// with its traceback), as an `except` clause holds it.
PyObject *take_raised_exception();

/// Sets the ValueError that unpacking `seq` into `expected` names gives when it holds more.
void set_too_many_values_error(PyObject *seq, int expected);

/// The count of walk levels the running thread is in, where the walks keep their own count
/// against the recursion limit (3.12 on: there the interpreter counts C recursion against a
/// far higher limit); nullptr where the interpreter's own count is the one Python code meets.
long *walk_depth_counter();

/// From 3.12 on the interpreter runs Python code only when something calls it: the garbage
/// collector, and the finalizers it runs, wait for the bytecode loop, where before an
/// allocation made from C could start them. C code that calls nothing and releases no last
/// reference then knows that classes and instance dicts are as it last saw them.
constexpr bool python_runs_only_when_called = PY_VERSION_HEX >= 0x030C0000;

/// Whether the running interpreter is not the process's main one; then sets the ImportError
/// that refuses the import of `module` there, which the interpreter itself raises from 3.12 on
/// for a module that does not support subinterpreters (before its body runs).
bool refuse_subinterpreter(PyObject *module);

/// Before 3.12 the only per-thread lever on the recursion the interpreter allows is the thread's
/// own recursion count: levels taken from it (lower_recursion_levels) are depth that Python code
/// run meanwhile sees, and that `sys.setrecursionlimit` compares a new limit with. From 3.12 on
/// they come from the count of C recursion, which the recursion limit does not touch.
constexpr bool lowered_levels_are_depth = PY_VERSION_HEX < 0x030C0000;

/// Whether the levels that lower_recursion_levels takes would be depth to the program's Python
/// signal handlers: before 3.12, on the thread that runs them (the main thread of the main
/// interpreter). The interpreter runs a pending handler from inside its own C code wherever that
/// checks for signals (at each repr() and str(), at each digit of a large int's decimal text), so
/// no text made there is free of Python code. False from 3.12 on, and on every other thread.
bool lowered_levels_reach_signal_handlers();

/// How many more levels of recursion the interpreter lets the running thread enter, counted as
/// it counts the levels that take C stack: before 3.12 the recursion limit less the thread's
/// depth; on 3.12 and 3.13 the thread's count of C recursion levels left, which those
/// interpreters size for a main thread's stack whatever the thread's own. -1 from 3.14 on, where
/// the interpreter bounds C recursion by the thread's own stack.
int recursion_levels_left();

/// Lowers that count by `levels` for the running thread alone (gives them back when negative):
/// no other thread, and not the recursion limit, sees the change, and a limit that Python code
/// sets meanwhile applies on top of it. What a caller takes it gives back, after every level
/// entered since has been left. Does nothing from 3.14 on.
void lower_recursion_levels(int levels);

} // namespace glue
