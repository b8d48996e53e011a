// Recognising the module's own function behind a module global, so that a recursive walk can
// go on in C++ while the global is unchanged, and through the replacement once it is patched.
#pragma once
#include <nanobind/nanobind.h>

#include "define.h"

namespace glue {
namespace nb = nanobind;

/// Whether `fn` is the function object made for the body F (by glue::function).
template <Body F> bool is_own_function(nb::handle fn) {
    return PyCFunction_Check(fn.ptr()) && ((PyCFunctionObject *) fn.ptr())->m_ml == &Entry<F>::def;
}

} // namespace glue
