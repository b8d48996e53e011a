// Raising exceptions from C++ with the chaining a Python `raise` statement gives.
#include "errors.h"

#include <cstdarg>

namespace glue {
namespace {

// Puts `exception` in the error indicator as it is, without the implicit chaining that
// PyErr_SetObject would add over an explicitly set context.
[[noreturn]] void throw_as_is(nb::handle exception) {
    PyObject *value = exception.ptr();
    // PyErr_Restore takes over all three references, hence the new ones for type and value.
    // PyException_GetTraceback already returns a new one, or null when there is no traceback.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(value)), Py_NewRef(value), PyException_GetTraceback(value));
    fail();
}

void chain_context(nb::handle exception, PyObject *context) {
    // An exception is never made its own context, which would close a loop in the chain.
    // PyException_SetContext takes over the reference it is given.
    if (context && context != exception.ptr()) PyException_SetContext(exception.ptr(), Py_NewRef(context));
}

} // namespace

void fail() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // The constructor moves the pending error out of the indicator into the C++ exception, so one
    // must be set by now.
    throw nb::python_error();
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    fail();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    fail();
}

void raise(nb::handle exception) {
    PyErr_SetObject((PyObject *) Py_TYPE(exception.ptr()), exception.ptr());
    fail();
}

void raise_from(nb::handle exception, const nb::python_error &cause) {
    chain_context(exception, cause.value().ptr());
    PyException_SetCause(exception.ptr(), Py_NewRef(cause.value().ptr()));
    throw_as_is(exception);
}

void raise_from_none(nb::handle exception, const nb::python_error *handled) {
    if (handled) chain_context(exception, handled->value().ptr());
    else {
        // This reference is owned here and may be null. chain_context takes its own, so ours is
        // still released below.
        PyObject *outer = handled_exception();
        chain_context(exception, outer);
        Py_XDECREF(outer);
    }
    PyException_SetCause(exception.ptr(), nullptr); // also sets __suppress_context__
    throw_as_is(exception);
}

void raise_while_handling(nb::handle exception, const nb::python_error &handled) {
    chain_context(exception, handled.value().ptr());
    throw_as_is(exception);
}

void reraise(nb::python_error &error) {
    // The error goes back into the indicator first, because fail() throws whatever it finds there.
    error.restore();
    fail();
}

nb::str format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *res = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!res) fail();
    return nb::steal<nb::str>(res);
}

} // namespace glue
