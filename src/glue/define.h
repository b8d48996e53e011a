// Defining module functions and classes from C++ function bodies, so that they behave as the
// same definitions written in Python would.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "call.h"
#include "ops.h"

namespace glue {
namespace nb = nanobind;

/// A function body: reads its arguments from the call and returns the result (a null object
/// returns None).
using Body = nb::object (*)(Call &);

namespace detail {

PyObject *invoke(Body body, const Signature &sig, PyObject *self, PyObject *cls, PyObject *const *args,
                 Py_ssize_t nargs, PyObject *kwnames) noexcept;
/// The TypeError of a class method's function called with no class at all.
PyObject *unbound_class_method(const Signature &sig) noexcept;

/// One C++ body's method table entry and signature (one per body, process-wide). Private to the
/// layer: modules ask dispatch.h whether a step is still the one made for a body.
template <Body F> struct Entry {
    static inline Signature sig;
    static inline PyMethodDef def{};

    static PyObject *method(PyObject *self, PyTypeObject *cls, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
        return invoke(F, sig, self, (PyObject *) cls, args, PyVectorcall_NARGS(nargsf), kwnames);
    }
    static PyObject *function(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        return invoke(F, sig, self, nullptr, args, nargs, kwnames);
    }
    /// A class method is a function held by `classmethod`, as in Python: its own `self` is the
    /// defining class, and the class it is reached through comes first among the arguments.
    static PyObject *class_function(PyObject *defining, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        if (nargs < 1) return unbound_class_method(sig);
        return invoke(F, sig, args[0], defining, args + 1, nargs - 1, kwnames);
    }
    static PyMethodDef *define(const char *name, const char *params, const char *doc, int kind) {
        if (!def.ml_name) {
            const bool is_method = kind != METH_STATIC && kind != 0;
            sig.parse(name, params, doc, is_method);
            if (kind == METH_CLASS) {
                // The class is a plain first parameter of the function ("cls", not "$cls"):
                // the bound method that classmethod gives drops it from the signature.
                sig.doc.erase(sig.name.size() + 1, 1);
                def.ml_meth = (PyCFunction) (void (*)()) &Entry::class_function;
                def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
            } else if (is_method) {
                def.ml_meth = (PyCFunction) (void (*)()) &Entry::method;
                def.ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
            } else {
                def.ml_meth = (PyCFunction) (void (*)()) &Entry::function;
                def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
            }
            def.ml_doc = sig.doc.c_str();
            def.ml_name = sig.name.c_str(); // last: a defined entry is a complete one
        }
        return &def;
    }
};

} // namespace detail

enum MethodKind { kind_function = 0, kind_method = 1, kind_static = METH_STATIC, kind_class = METH_CLASS };

/// A module-level function whose `self` is the module: it reads the module's globals at each
/// call. `params` is the Python parameter list, e.g. "name, default=None, *, strict=False".
nb::object make_function(nb::handle module, PyMethodDef *def);
/// The function object alone, not bound in the module (for a decorator to take, say).
template <Body F>
nb::object function_object(nb::handle module, const char *name, const char *params, const char *doc = "") {
    return make_function(module, detail::Entry<F>::define(name, params, doc, kind_function));
}
template <Body F>
nb::object function(nb::handle module, const char *name, const char *params, const char *doc = "") {
    nb::object fn = function_object<F>(module, name, params, doc);
    nb::setattr(module, name, fn);
    return fn;
}

/// Builds a class by calling its metaclass, then installs method descriptors whose defining
/// class is the new class (so `super()` and subclass overrides behave as in Python).
class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char *name, std::initializer_list<nb::handle> bases = {},
                 const char *doc = nullptr);
    ClassBuilder(nb::handle module, const char *name, nb::handle bases_tuple, const char *doc);

    ClassBuilder &attr(const char *name, nb::handle value);
    /// A keyword argument for the metaclass call (e.g. `metaclass=ABCMeta`).
    ClassBuilder &metaclass(nb::handle meta);

    template <Body F> ClassBuilder &method(const char *name, const char *params, const char *doc = "") {
        return add(name, detail::Entry<F>::define(name, params, doc, kind_method), kind_method);
    }
    template <Body F> ClassBuilder &classmethod(const char *name, const char *params, const char *doc = "") {
        return add(name, detail::Entry<F>::define(name, params, doc, kind_class), kind_class);
    }
    template <Body F> ClassBuilder &staticmethod(const char *name, const char *params, const char *doc = "") {
        return add(name, detail::Entry<F>::define(name, params, doc, kind_static), kind_static);
    }
    /// A property with a getter `(self)` and optionally a setter `(self, value)`.
    template <Body Get> ClassBuilder &property(const char *name, const char *doc = "") {
        return add_property(name, detail::Entry<Get>::define(name, "self", doc, kind_method), nullptr);
    }
    template <Body Get, Body Set> ClassBuilder &property(const char *name, const char *doc = "") {
        return add_property(name, detail::Entry<Get>::define(name, "self", doc, kind_method),
                            detail::Entry<Set>::define(name, "self, value", "", kind_method));
    }

    /// Makes the class, binds it in the module under its name and returns it.
    nb::object build();

private:
    struct Pending {
        std::string name;
        PyMethodDef *def;
        PyMethodDef *setter;
        int kind; // MethodKind, or -1 for a property
    };
    ClassBuilder &add(const char *name, PyMethodDef *def, int kind);
    ClassBuilder &add_property(const char *name, PyMethodDef *get, PyMethodDef *set);

    nb::handle module_;
    std::string name_;
    nb::object bases_;
    nb::dict namespace_ = new_dict();
    nb::object metaclass_;
    std::vector<Pending> pending_;
};

} // namespace glue
