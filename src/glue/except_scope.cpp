// Running C++ code as the body of a Python `except` clause.
#include "except_scope.h"

#include "errors.h"

namespace glue {

ExceptScope::ExceptScope(const nb::python_error &handled) : ExceptScope(handled.value().ptr()) {}

ExceptScope::ExceptScope(PyObject *handled) : previous_(handled_exception()) { set_handled_exception(handled); }

ExceptScope::~ExceptScope() {
    set_handled_exception(previous_);
    Py_XDECREF(previous_);
}

} // namespace glue
