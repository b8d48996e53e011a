// Interned attribute and key names, made once and kept for the life of the process.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {
namespace nb = nanobind;

/// Returns the interned string for `text`; the first call per call site makes it.
#define GLUE_NAME(text)                                                                  \
    ([]() -> ::nanobind::handle {                                                        \
        static PyObject *interned = PyUnicode_InternFromString(text);                    \
        return interned;                                                                 \
    }())

} // namespace glue
