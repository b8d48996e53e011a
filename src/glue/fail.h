// Raising the error that a C API call has just reported.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {

/// Raises the Python error that a C API call has just set with its NULL or -1. Where the call
/// set none (some interpreter calls return NULL without one when a small allocation fails), the
/// error raised is the interpreter's own answer to a C function that does so: SystemError
/// "error return without exception set". Never ends the process.
[[noreturn]] void fail();

} // namespace glue
