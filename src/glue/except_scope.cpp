// Running C++ code as the body of a Python `except` clause.
#include "except_scope.h"

#include "errors.h"

namespace glue {
namespace {

// Makes `exc` (borrowed; nullptr for none) the exception being handled.
void set_handled(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    if (exc)
        PyErr_SetExcInfo(Py_NewRef((PyObject *) Py_TYPE(exc)), Py_NewRef(exc), PyException_GetTraceback(exc));
    else
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
#endif
}

} // namespace

ExceptScope::ExceptScope(const nb::python_error &handled) : ExceptScope(handled.value().ptr()) {}

ExceptScope::ExceptScope(PyObject *handled) : previous_(handled_exception()) { set_handled(handled); }

ExceptScope::~ExceptScope() {
    set_handled(previous_);
    Py_XDECREF(previous_);
}

} // namespace glue
