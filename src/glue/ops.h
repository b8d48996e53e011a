// Python expressions over the C API, each with the exact semantics of the expression it names
// (the interpreter's own exceptions and messages), with the direct road for built-in types.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "fail.h"
#include "names.h"

namespace glue {
namespace nb = nanobind;

/// A new reference that a C API call returned, or its error raised when it returned NULL.
inline nb::object checked(PyObject *result) {
    if (!result) fail();
    return nb::steal(result);
}

/// `{}` and `[]`, raising where they cannot be made (nanobind's own `nb::dict()` and `nb::list()`
/// would hold a null object then).
inline nb::dict new_dict() { return nb::steal<nb::dict>(checked(PyDict_New()).release()); }
inline nb::list new_list() { return nb::steal<nb::list>(checked(PyList_New(0)).release()); }

/// `getattr(o, name)` and `setattr(o, name, value)`.
inline nb::object attr(nb::handle o, nb::handle name) { return checked(PyObject_GetAttr(o.ptr(), name.ptr())); }
inline void set_attr(nb::handle o, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) fail();
}

/// `o[key]`.
inline nb::object get_item(nb::handle o, nb::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *value = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (!PyErr_Occurred()) {
            nb::object args = checked(PyTuple_Pack(1, key.ptr()));
            PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
        fail();
    }
    return checked(PyObject_GetItem(o.ptr(), key.ptr()));
}

/// `o[key]`, or a null object where that raises KeyError.
inline nb::object lookup(nb::handle o, nb::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *value = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) fail();
        return nb::borrow(value);
    }
    PyObject *value = PyObject_GetItem(o.ptr(), key.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
        PyErr_Clear();
    }
    return nb::steal(value);
}

/// `o[key] = value`.
inline void set_item(nb::handle o, nb::handle key, nb::handle value) {
    int result = PyDict_CheckExact(o.ptr()) ? PyDict_SetItem(o.ptr(), key.ptr(), value.ptr())
                                            : PyObject_SetItem(o.ptr(), key.ptr(), value.ptr());
    if (result < 0) fail();
}

/// `o[i]` for i >= 0.
inline nb::object get_index(nb::handle o, Py_ssize_t i) {
    PyObject *p = o.ptr();
    if (PyList_CheckExact(p) && i < PyList_GET_SIZE(p)) return nb::borrow(PyList_GET_ITEM(p, i));
    if (PyTuple_CheckExact(p) && i < PyTuple_GET_SIZE(p)) return nb::borrow(PyTuple_GET_ITEM(p, i));
    nb::object index = checked(PyLong_FromSsize_t(i));
    return checked(PyObject_GetItem(p, index.ptr()));
}

/// `o[start:]`.
inline nb::object slice_from(nb::handle o, Py_ssize_t start) {
    return checked(PySequence_GetSlice(o.ptr(), start, PY_SSIZE_T_MAX));
}

/// `len(o)`.
inline Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) fail();
    return n;
}

/// `a + b` of sizes (a user's `__len__` may give sys.maxsize): OverflowError, as the interpreter
/// raises for a size it cannot hold, where the sum does not fit.
inline Py_ssize_t size_sum(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        fail();
    }
    return sum;
}

/// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) fail();
    return found != 0;
}

/// `a == b` in a condition: `a` asked first, no identity shortcut.
inline bool equal(nb::handle a, nb::handle b) {
    // Built-in texts, integers, booleans and None compare without running code, and each equals
    // itself (a float does not: NaN).
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y && (PyUnicode_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) || x == Py_None)) return true;
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y))
        return PyUnicode_GET_LENGTH(x) == PyUnicode_GET_LENGTH(y) && PyUnicode_Compare(x, y) == 0;
    nb::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (result.ptr() == Py_True) return true;
    if (result.ptr() == Py_False) return false;
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) fail();
    return truth != 0;
}

/// `list_.append(item)`: exact lists directly, anything else through its own method.
inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) fail();
        return;
    }
    checked(PyObject_CallMethodOneArg(list.ptr(), GLUE_NAME("append").ptr(), item.ptr()));
}

/// `self.name(*args, **kwargs)` through ordinary attribute look-up (no bound method is made).
nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args,
                       std::initializer_list<std::pair<nb::handle, nb::handle>> kwargs = {});

/// `items[0], ..., items[expected - 1] = sequence`, with the interpreter's errors for a sequence
/// of another length or for what is not iterable.
void unpack_into(nb::handle sequence, nb::object *items, int expected);
/// `first, second = pair`, with the interpreter's errors for anything that is not a pair.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair);

} // namespace glue
