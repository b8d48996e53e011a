// Walking containers as a Python `for` loop walks them.
#pragma once
#include <nanobind/nanobind.h>

#include "errors.h"
#include "names.h"
#include "ops.h"

namespace glue {
namespace nb = nanobind;

/// `for key, value in mapping.items(): body(key, value)`. With `direct` (for an exact dict, or a
/// dict subclass whose `items` is still dict's own) the dict is walked directly, with the size
/// check a dict iterator makes; anything else through its `items()`, each item unpacked as a
/// pair. The mapping, key and value are held while `body` runs.
template <typename Body> void for_each_item(nb::handle mapping, bool direct, Body &&body) {
    if (direct) {
        nb::object hold = nb::borrow(mapping);
        PyObject *dict = mapping.ptr();
        const Py_ssize_t size = PyDict_GET_SIZE(dict);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(dict, &pos, &key, &value)) break;
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            body(k, v);
        }
        return;
    }
    nb::object items = call_method(mapping, GLUE_NAME("items"), {});
    nb::object iterator = checked(PyObject_GetIter(items.ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        auto [k, v] = unpack_pair(nb::steal(next));
        body(k, v);
    }
    if (PyErr_Occurred()) fail();
}
template <typename Body> void for_each_item(nb::handle mapping, Body &&body) {
    for_each_item(mapping, PyDict_CheckExact(mapping.ptr()), std::forward<Body>(body));
}

} // namespace glue
