// Interned attribute and key names, and other objects made once and kept for the life of the
// process.
#pragma once
#include <nanobind/nanobind.h>

#include "fail.h"

namespace glue {
namespace nb = nanobind;

namespace detail {
/// kept()'s first need, out of the callers' way.
void make_kept(PyObject *&slot, PyObject *(*make)());
/// The interned str of `text` (a new reference, never released); raises when it cannot be made.
PyObject *interned_name(const char *text);
} // namespace detail

/// The object kept in `slot` (borrowed: kept for the life of the process), made by `make()` (a
/// new reference, or NULL with an error) at the first need. No C++ initialisation guard is held
/// while it is made: the allocation can start a collection that runs Python code (before 3.12),
/// and that code may ask for the same object and make it first, in which case the first one made
/// is the one kept. A need that cannot make it raises, and leaves it to be made by the next one.
/// `slot` is a function-local `static PyObject *slot = nullptr;` (constant-initialised).
inline PyObject *kept(PyObject *&slot, PyObject *(*make)()) {
    if (__builtin_expect(slot == nullptr, 0)) detail::make_kept(slot, make);
    return slot;
}

/// Returns the interned string for `text`; the first call per call site makes it. A call that
/// cannot make it (no memory) raises, and leaves it to be made by the next one. Interning
/// allocates nothing the collector tracks and runs no Python code, so no code can ask for the
/// name while it is made, and a static with its initialisation guard may hold it.
#define GLUE_NAME(text)                                                                            \
    ([]() -> ::nanobind::handle {                                                                  \
        static PyObject *interned = ::glue::detail::interned_name(text);                           \
        return interned;                                                                           \
    }())

/// The keyword names `(text,)` of a vectorcall that passes one argument by keyword, kept as
/// GLUE_NAME keeps a name.
#define GLUE_KEYWORD(text)                                                                         \
    ([]() -> PyObject * {                                                                          \
        static PyObject *names = nullptr;                                                          \
        return ::glue::kept(names, [] { return PyTuple_Pack(1, GLUE_NAME(text).ptr()); });        \
    }())

} // namespace glue
