// A recursion guard for walks over nested data: deep or self-containing data ends in
// RecursionError instead of overflowing the C stack.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.h"
#include "stack.h"

namespace glue {

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = "") {
        // The interpreter's recursion limit may be raised beyond what the C stack holds.
        if ((uintptr_t) __builtin_frame_address(0) < stack_floor()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw nanobind::python_error();
        }
        if (!enter_recursive_call(where)) throw nanobind::python_error();
    }
    ~RecursionGuard() { leave_recursive_call(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

} // namespace glue
