// Running C++ code as the body of a Python `except` clause.
#include "except_scope.h"

namespace glue {
namespace {

// The exception being handled, as a new reference or nullptr.
PyObject *get_handled() {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *exc = PyErr_GetHandledException();
#else
    PyObject *type, *exc, *tb;
    PyErr_GetExcInfo(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (exc == Py_None) { Py_DECREF(exc); return nullptr; }
    return exc;
}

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

ExceptScope::ExceptScope(PyObject *handled) : previous_(get_handled()) { set_handled(handled); }

ExceptScope::~ExceptScope() {
    set_handled(previous_);
    Py_XDECREF(previous_);
}

} // namespace glue
