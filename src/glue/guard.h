// A recursion guard for walks over nested data: deep or self-containing data ends in
// RecursionError instead of overflowing the C stack.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {

class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = "") {
        if (Py_EnterRecursiveCall(where)) throw nanobind::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

} // namespace glue
