// Walking containers as a Python `for` loop walks them.
#pragma once
#include <nanobind/nanobind.h>

#include "errors.h"
#include "names.h"
#include "ops.h"

namespace glue {
namespace nb = nanobind;

/// `for key, value in d.items()` over a dict read directly, with the checks the interpreter's
/// dict iterator makes at every step: a dict whose size changed raises "dictionary changed size
/// during iteration", and one that shows more entries than it had when the walk began (keys
/// deleted and added by the code the walk called) raises "dictionary keys changed during
/// iteration". The dict is held for the walk.
class DictItems {
public:
    explicit DictItems(nb::handle dict)
        : dict_(nb::borrow(dict)), size_(PyDict_GET_SIZE(dict.ptr())), left_(size_) {}

    /// The next pair, held; false at the end.
    bool next(nb::object &key, nb::object &value) {
        PyObject *k, *v;
        if (!next_borrowed(k, v)) return false;
        // Both are held before the previous pair is let go: its release may run a finalizer.
        nb::object new_key = nb::borrow(k), new_value = nb::borrow(v);
        key = std::move(new_key);
        value = std::move(new_value);
        return true;
    }
    /// The next pair, borrowed from the dict: valid only until anything that can run Python code
    /// (a comparison, a hash, a call, a release of another object, an allocation before 3.12).
    bool next_borrowed(PyObject *&key, PyObject *&value) {
        if (PyDict_GET_SIZE(dict_.ptr()) != size_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(dict_.ptr(), &position_, &key, &value)) return false;
        if (left_ == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        --left_;
        return true;
    }
    /// Where the walk stands: a later walk from the start that stops here has met the same pairs.
    Py_ssize_t position() const { return position_; }

private:
    nb::object dict_;
    Py_ssize_t position_ = 0, size_, left_;
};

/// `for key, value in mapping.items(): body(key, value)`. With `direct` (for an exact dict, or a
/// dict subclass whose `items` is still dict's own) the dict is walked directly (DictItems);
/// anything else through its `items()`, each item unpacked as a pair. The mapping, key and value
/// are held while `body` runs.
template <typename Body> void for_each_item(nb::handle mapping, bool direct, Body &&body) {
    if (direct) {
        DictItems items(mapping);
        nb::object k, v;
        while (items.next(k, v)) body(k, v);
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
