// `__new__` written in C++: a constructor that behaves as `def __new__(cls, ...)` in the class
// body (static method taking the class first, `super().__new__` reachable through the call),
// and a class text signature so that `inspect.signature(cls)` shows its parameters.
#pragma once
#include <nanobind/nanobind.h>

#include "define.h"

namespace glue {
namespace nb = nanobind;

PyObject *invoke_new(Body body, const Signature &sig, PyTypeObject *defining, PyObject *const *args,
                     Py_ssize_t nargs, PyObject *kwnames) noexcept;
void install_new(nb::handle cls, PyMethodDef *def, const Signature &sig);

template <Body F> struct NewEntry {
    static inline Signature sig;
    static inline PyMethodDef def{};

    static PyObject *call(PyObject *, PyTypeObject *defining, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
        return invoke_new(F, sig, defining, args, PyVectorcall_NARGS(nargsf), kwnames);
    }
};

/// Defines `cls.__new__`. `params` starts with "cls", e.g. "cls, arg"; in the body `c.self` is
/// the class being instantiated, `c.cls` the defining class, and `c.super("__new__")` the next
/// constructor in the MRO. Call it right after the class is built.
template <Body F> void define_new(nb::handle cls, const char *params, const char *doc = "") {
    using E = NewEntry<F>;
    if (!E::def.ml_name) {
        E::sig.parse("__new__", params, doc, true);
        E::def.ml_name = "__new__";
        E::def.ml_meth = (PyCFunction) (void (*)()) &E::call;
        E::def.ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
        E::def.ml_doc = E::sig.doc.c_str();
    }
    install_new(cls, &E::def, E::sig);
}

} // namespace glue
