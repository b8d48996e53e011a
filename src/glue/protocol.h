// The object protocol as Python code spells it (`bool(o)`, `str(o)`, `isinstance(o, cls)`),
// raising as the interpreter does, with the direct answers for built-in types.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.h"
#include "fail.h"

namespace glue {
namespace nb = nanobind;

/// `bool(value)`.
inline bool truth(nb::handle value) {
    PyObject *p = value.ptr();
    if (p == Py_True) return true;
    if (p == Py_False || p == Py_None) return false;
    int result = PyObject_IsTrue(p);
    if (result < 0) fail();
    return result != 0;
}

/// `str(value)`.
inline nb::object text(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *result = PyObject_Str(value.ptr());
    if (!result) fail();
    return nb::steal(result);
}

/// `format(value)`: the text a format field (`f"{value}"`, `"{}".format(value)`) shows, a str by
/// construction (the interpreter refuses a `__format__` that answers anything else).
inline nb::object formatted(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *result = PyObject_Format(value.ptr(), nullptr);
    if (!result) fail();
    return nb::steal(result);
}

/// `isinstance(value, cls)`. Against a class made by plain `type` (no `__instancecheck__`), the
/// type's MRO answers yes directly, and answers no for a built-in (static) type, whose
/// `__class__` cannot be changed.
inline bool is_instance(nb::handle value, nb::handle cls) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if ((PyObject *) type == cls.ptr()) return true;
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(type, (PyTypeObject *) cls.ptr())) return true;
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    }
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) fail();
    return result != 0;
}

/// `getattr(obj, name)` answering a null object instead of raising AttributeError; any other
/// failure raises.
inline nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *result = nullptr;
    int found = get_optional_attr(obj.ptr(), name.ptr(), &result);
    if (found < 0) fail();
    return nb::steal(result);
}

} // namespace glue
