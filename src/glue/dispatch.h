// Is this step still our own? A C++ body reaches the steps of its class (`self.name(...)`,
// `cls.name(...)`) and the functions of its module (a global called by name) as Python code
// would; while the step found that way is still the body this layer defined for it, calling the
// body directly is what the Python call would do, and saves the round trip. Every such question
// is answered here, one way.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.h"
#include "define.h"
#include "protocol.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace glue {
namespace nb = nanobind;

namespace detail {
bool is_method_descriptor(PyObject *descr, const PyMethodDef *def);
bool is_classmethod(PyObject *found, const PyMethodDef *def);
bool is_function(nb::handle fn, const PyMethodDef *def);
bool resolves_to(nb::handle self, nb::handle name, const PyMethodDef *def);
bool constructs_with(nb::handle cls, const PyMethodDef *init_def);
} // namespace detail

/// Whether `fn` is the module function made for the body F (a module global still unchanged).
template <Body F> bool is_own_function(nb::handle fn) { return detail::is_function(fn, &detail::Entry<F>::def); }

/// Whether `descr` (as found in a class dictionary) is the method descriptor made for F.
template <Body F> bool is_own_method(PyObject *descr) {
    return detail::is_method_descriptor(descr, &detail::Entry<F>::def);
}

/// True when `self.<name>` resolves to the method made for F: plain attribute access on the
/// instance's type, no instance attribute of that name, and no override in the type's MRO.
/// Raises what the attribute access raises from the instance dict (a key whose comparison
/// with the name fails), so the caller raises where its Python code looks the step up.
template <Body F> bool resolves_to(nb::handle self, nb::handle name) {
    return detail::resolves_to(self, name, &detail::Entry<F>::def);
}

/// What one walk over data found out about its steps, kept for the walk while it cannot have
/// changed. A walk asks at every item whether `self.<step>` is still its own body, and the
/// answer changes only when Python code sets an attribute on the class or the instance:
/// - where the interpreter runs Python code only when called (python_runs_only_when_called),
///   an answer holds until the walk reports that Python code may have run;
/// - elsewhere the garbage collector may run finalizers at any allocation, and an answer holds
///   while the class's version tag and the stamp of the instance dict are those it was found
///   under.
/// Only "its own body" is kept: the other answer makes the walk call the step, which runs
/// Python code anyway.
class StepMemo {
public:
    /// `resolves_to<F>(self, name)` for the walk's `self`; `step` (below 32) numbers the step
    /// within the walk. `asked`: the memo answered "its own body" for another step just now,
    /// with nothing run or allocated since, so a kept answer needs no new check.
    template <Body F> bool resolves_to(nb::handle self, nb::handle name, unsigned step, bool asked = false) {
        if (knows_own(self, step, asked)) return true;
        if (!glue::resolves_to<F>(self, name)) return false;
        learn(self, uint32_t(1) << step);
        return true;
    }

    /// True when the walk knows, from an answer it kept, that `self.<step>` is still its own
    /// body: told without any look-up, so without running Python code or allocating (a look-up
    /// compares the keys of the instance and class dicts, whose `__eq__` may be Python code).
    /// False also when only a look-up can tell. `asked` as for resolves_to().
    bool knows_own(nb::handle self, unsigned step, bool asked = false) {
        const uint32_t bit = uint32_t(1) << step;
        return (known_ & bit) && (python_runs_only_when_called || asked || unchanged(self));
    }

    /// The walk called something that may run Python code, or released a reference that may
    /// have been the last one to an object with a finalizer: every answer is asked again.
    void python_may_run() {
        known_ = 0;
        ++reports_;
    }
    /// How many times python_may_run() was called: an item whose processing reported Python
    /// code also released what it held after that, which is reported again once it is done.
    uint64_t reports() const { return reports_; }

    /// Nothing is kept for the rest of the walk (whose own bookkeeping calls Python code).
    void disable() { disabled_ = true; known_ = 0; }

private:
    bool unchanged(nb::handle self);
    void learn(nb::handle self, uint32_t bit);

    uint32_t known_ = 0;
    uint64_t reports_ = 0;
    bool disabled_ = false;
    // What the kept answers were found under, where that is how they are checked.
    PyTypeObject *type_ = nullptr;
    unsigned int version_ = 0;
    DictVersion stamp_;
};

/// True when the class `cls` is called as it was defined: plain `type` instantiation (no
/// metaclass `__call__`, no `__new__` of its own) and `__init__` is the method made for F.
template <Body F> bool constructs_with(nb::handle cls) { return detail::constructs_with(cls, &detail::Entry<F>::def); }

/// What `owner.<name>` finds in the class dictionaries (held), when nothing answers before them:
/// `owner` a class whose metaclass looks attributes up as `type` does and has no attribute of
/// that name, or an instance with the default look-up and no instance attribute of that name.
/// Null otherwise (then only the interpreter's own look-up tells). Raises what the attribute
/// access raises from the instance dict.
nb::object class_level(nb::handle owner, nb::handle name);

/// True when `owner.<name>` (a class or an instance) is the class method made for F.
template <Body F> bool resolves_to_classmethod(nb::handle owner, nb::handle name) {
    return detail::is_classmethod(class_level(owner, name).ptr(), &detail::Entry<F>::def);
}

/// True when `owner.<name>` is a static method wrapping the module function made for F.
template <Body F> bool resolves_to_staticmethod(nb::handle owner, nb::handle name) {
    nb::object found = class_level(owner, name);
    if (!found.is_valid() || !Py_IS_TYPE(found.ptr(), &PyStaticMethod_Type)) return false;
    PyObject *cls = PyType_Check(owner.ptr()) ? owner.ptr() : (PyObject *) Py_TYPE(owner.ptr());
    nb::object fn = nb::steal(Py_TYPE(found.ptr())->tp_descr_get(found.ptr(), nullptr, cls));
    if (!fn.is_valid()) fail();
    return is_own_function<F>(fn);
}

/// The methods a C++ class body reaches as `self.<name>(...)`, and the instance attributes it
/// reads as `self.<name>`: for one instance, which methods still resolve to their own bodies
/// (no override in a subclass or on the instance) and which attributes are plain entries of
/// the instance dict (no class attribute of that name). The class side is kept per type
/// version, so an answer costs a scan of the instance dict.
class OwnMethods {
public:
    struct Entry {
        const char *name;
        const PyMethodDef *def; // nullptr: a plain instance attribute
    };
    /// A method whose body is F, and a plain instance attribute.
    template <Body F> static Entry method(const char *name) { return {name, &detail::Entry<F>::def}; }
    static Entry attribute(const char *name) { return {name, nullptr}; }

    explicit OwnMethods(std::initializer_list<Entry> entries);

    struct View {
        uint64_t own = 0; // bit i: entry i resolves to its own body / is a plain attribute
        nb::object dict;  // the instance dict, when it has one
        bool has(size_t i) const { return (own >> i) & 1; }
    };
    View resolve(nb::handle self);

private:
    uint64_t class_side(PyTypeObject *type);

    std::vector<Entry> entries_;
    std::vector<PyObject *> names_; // interned, kept for the life of the process
    PyTypeObject *type_ = nullptr;  // the type of the kept answer (not owned: its version
    unsigned int version_ = 0;      // tag is never given to another type)
    uint64_t mask_ = 0;
};

} // namespace glue
