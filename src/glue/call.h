// What a function body sees of its call: the instance, the defining class, the bound
// arguments and the module namespace it reads its globals from.
#pragma once
#include <nanobind/nanobind.h>

#include "args.h"

namespace glue {
namespace nb = nanobind;

/// The module namespace that methods of `cls` read their globals from (borrowed from the class's
/// own dictionary, which anyone may change: take a reference at once), or nullptr when `cls` was
/// not made by a ClassBuilder.
PyObject *class_globals(PyObject *cls);

/// What Python code reading `name` as a global of the namespace `globals` finds: the namespace,
/// then builtins (borrowed: they hold it, until anything runs that may change them), or nullptr,
/// with an error set only when a look-up itself failed. The caller holds `globals` (a key of the
/// namespace compared on the way may run Python code).
PyObject *find_global(nb::handle globals, nb::handle name);
/// The same, held, raising NameError as Python code does when the name is missing.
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

    /// The defining module's namespace, held by the call from the first question on, as a
    /// running Python function holds its `__globals__`: the class or the module may let go of
    /// it meanwhile.
    nb::handle globals() const;
    /// A module global as Python code reads it: the module namespace, then builtins, else NameError.
    nb::object global(nb::handle name) const;
    nb::object global(const char *name) const;
    /// What `super().<name>` inside the running method finds in the class dictionaries, before
    /// it is bound, or nullptr when no class after the defining one has it. The call holds the
    /// answer until its next question of this kind.
    PyObject *inherited(nb::handle name) const;
    /// `super().<name>` inside the running method.
    nb::object super(nb::handle name) const;
    nb::object super(const char *name) const;

private:
    /// `super(cls, self).<name>` unbound (or null), and the type whose MRO it walked.
    nb::object find_inherited(nb::handle name, nb::object &start) const;

    mutable nb::object globals_;   // found at the first question
    mutable nb::object inherited_; // the last answer of inherited()
};

} // namespace glue
