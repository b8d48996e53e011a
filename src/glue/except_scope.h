// Running C++ code as the body of a Python `except` clause: every error raised meanwhile,
// however deep in the calls made from here, gets the handled exception as its context, as
// the interpreter chains errors raised inside an `except` block.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {
namespace nb = nanobind;

class ExceptScope {
public:
    /// Makes `handled` the exception being handled until the scope ends.
    explicit ExceptScope(const nb::python_error &handled);
    /// The same for an exception instance (borrowed; the caller keeps it alive).
    explicit ExceptScope(PyObject *handled);
    ~ExceptScope();
    ExceptScope(const ExceptScope &) = delete;
    ExceptScope &operator=(const ExceptScope &) = delete;

private:
    PyObject *previous_; // owned; nullptr when nothing was being handled
};

} // namespace glue
