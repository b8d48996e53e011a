// Raising exceptions from C++ with the chaining a Python `raise` statement gives.
#pragma once
#include <nanobind/nanobind.h>
#include <string>

#include "compat.h"
#include "fail.h"

namespace glue {
namespace nb = nanobind;

/// `raise type(message)`: the context is whatever the Python caller is handling.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, nb::handle message);
/// Raises an exception instance as it is (context from the Python caller, as above).
[[noreturn]] void raise(nb::handle exception);

/// Builds `type(*args)`.
template <typename... Args> nb::object make_exception(nb::handle type, Args &&...args) {
    return type(std::forward<Args>(args)...);
}

/// `raise exception from cause` inside `except cause`: cause and context are both set.
[[noreturn]] void raise_from(nb::handle exception, const nb::python_error &cause);
/// `raise exception from None` inside `except handled`: context kept, but suppressed.
[[noreturn]] void raise_from_none(nb::handle exception, const nb::python_error *handled = nullptr);
/// `raise exception` inside `except handled`: the handled one becomes the context.
[[noreturn]] void raise_while_handling(nb::handle exception, const nb::python_error &handled);
/// Re-raises a caught error unchanged (a bare `raise`).
[[noreturn]] void reraise(nb::python_error &error);

/// `isinstance(error, type)` for a caught error.
inline bool matches(const nb::python_error &error, PyObject *type) { return error.matches(type); }

/// Formats like PyUnicode_FromFormat (%U, %S, %R, %s, %d, %zd).
nb::str format(const char *fmt, ...);

} // namespace glue
