// What a function body sees of its call: the instance, the defining class, the bound
// arguments and the module namespace it reads its globals from.
#pragma once
#include <nanobind/nanobind.h>

#include "args.h"

namespace glue {
namespace nb = nanobind;

/// The module namespace that methods of `cls` read their globals from (borrowed; the class
/// holds it, as a Python function holds its `__globals__`), or nullptr when `cls` was not made
/// by a ClassBuilder.
PyObject *class_globals(PyObject *cls);

/// What Python code reading `name` as a global of the namespace `globals` finds: the namespace,
/// then builtins (borrowed: they hold it), or nullptr, with an error set only when a look-up
/// itself failed.
PyObject *find_global(nb::handle globals, nb::handle name);
/// The same, raising NameError as Python code does when the name is missing.
nb::object read_global(nb::handle globals, nb::handle name);

class Call {
public:
    Call(PyObject *self, PyObject *cls) : self(self), cls(cls) {}

    /// The instance (methods), the class (class methods) or the module (functions).
    nb::handle self;
    /// The class that defines the running method; null for module-level functions.
    nb::handle cls;
    Bound args;

    /// The i-th declared parameter (after self/cls).
    nb::handle operator[](size_t i) const { return args.get(i); }
    nb::tuple varargs() const { return nb::borrow<nb::tuple>(args.varargs()); }
    nb::dict varkw() const { return nb::borrow<nb::dict>(args.varkw()); }

    /// The defining module's namespace.
    nb::handle globals() const;
    /// A module global as Python code reads it: the module namespace, then builtins, else NameError.
    nb::object global(nb::handle name) const;
    nb::object global(const char *name) const;
    /// What `super().<name>` inside the running method finds in the class dictionaries, before
    /// it is bound (borrowed), or nullptr when no class after the defining one has it.
    PyObject *inherited(nb::handle name) const;
    /// `super().<name>` inside the running method.
    nb::object super(nb::handle name) const;
    nb::object super(const char *name) const;

private:
    mutable PyObject *globals_ = nullptr; // found at the first question, borrowed
};

} // namespace glue
