// Interned attribute and key names, made once and kept for the life of the process.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {
namespace nb = nanobind;

namespace detail {
/// The interned str of `text` (a new reference, never released); raises when it cannot be made.
inline PyObject *interned_name(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw nb::python_error();
    return name;
}
} // namespace detail

/// Returns the interned string for `text`; the first call per call site makes it. A call that
/// cannot make it (no memory) raises, and leaves it to be made by the next one.
#define GLUE_NAME(text)                                                                  \
    ([]() -> ::nanobind::handle {                                                        \
        static PyObject *interned = ::glue::detail::interned_name(text);                 \
        return interned;                                                                 \
    }())

} // namespace glue
