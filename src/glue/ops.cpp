// Python expressions over the C API that are too long to inline.
#include "ops.h"

#include <vector>

#include "compat.h"

namespace glue {

// Carries out method calls and sequence unpacking through the C API, turning a failed call into a
// raised error. call_method lays out self, the positional values and then the keyword values in
// one array of borrowed pointers for a vectorcall. unpack_into fills an array its caller provides,
// and unpack_pair is its two-item form.
nb::object call_method(nb::handle self, nb::handle name, std::initializer_list<nb::handle> args,
                       std::initializer_list<std::pair<nb::handle, nb::handle>> kwargs) {
    // The argument vector lives on the stack for the usual few arguments.
    const size_t n = 1 + args.size() + kwargs.size();
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **argv = small;
    if (n > 8) {
        large.resize(n);
        argv = large.data();
    }
    size_t i = 0;
    argv[i++] = self.ptr();
    for (nb::handle arg : args) argv[i++] = arg.ptr();
    nb::object kwnames;
    if (kwargs.size()) {
        kwnames = checked(PyTuple_New((Py_ssize_t) kwargs.size()));
        Py_ssize_t k = 0;
        for (auto &kw : kwargs) {
            PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(kw.first.ptr()));
            argv[i++] = kw.second.ptr();
        }
    }
    // The count covers self and the positional values only: two of them and one keyword fill four
    // slots but pass 3. The flag lets the callee change argv[0] temporarily.
    return checked(PyObject_VectorcallMethod(name.ptr(), argv, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames.ptr()));
}

void unpack_into(nb::handle sequence, nb::object *items, int expected) {
    PyObject *p = sequence.ptr();
    // An exact list or tuple of the wrong length goes on to the iterator path, which words the
    // error.
    if ((PyTuple_CheckExact(p) || PyList_CheckExact(p)) && PySequence_Fast_GET_SIZE(p) == expected) {
        for (int i = 0; i < expected; ++i) items[i] = nb::borrow(PySequence_Fast_GET_ITEM(p, i));
        return;
    }
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        // As the interpreter words it, for what has no iteration at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(p)->tp_iter && !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        fail();
    }
    nb::object iterator = nb::steal(it);
    for (int i = 0; i < expected; ++i) {
        PyObject *next = PyIter_Next(it);
        if (!next) {
            // NULL means either exhaustion or an error, and an error already set is kept. With
            // three expected and two given, i is 2 here.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", expected, i);
            fail();
        }
        items[i] = nb::steal(next);
    }
    // One item more is requested to detect a sequence that is too long.
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        set_too_many_values_error(p, expected);
        fail();
    }
    if (PyErr_Occurred()) fail();
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    nb::object items[2];
    unpack_into(pair, items, 2);
    return {std::move(items[0]), std::move(items[1])};
}

} // namespace glue
