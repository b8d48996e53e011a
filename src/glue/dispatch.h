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
template <Body F> bool resolves_to(nb::handle self, nb::handle name) {
    return detail::resolves_to(self, name, &detail::Entry<F>::def);
}

/// True when the class `cls` is called as it was defined: plain `type` instantiation (no
/// metaclass `__call__`, no `__new__` of its own) and `__init__` is the method made for F.
template <Body F> bool constructs_with(nb::handle cls) { return detail::constructs_with(cls, &detail::Entry<F>::def); }

/// What `owner.<name>` finds in the class dictionaries, when nothing answers before them: `owner`
/// a class whose metaclass looks attributes up as `type` does and has no attribute of that name,
/// or an instance with the default look-up and no instance attribute of that name. Null
/// otherwise (then only the interpreter's own look-up tells).
PyObject *class_level(nb::handle owner, nb::handle name);

/// True when `owner.<name>` (a class or an instance) is the class method made for F.
template <Body F> bool resolves_to_classmethod(nb::handle owner, nb::handle name) {
    return detail::is_classmethod(class_level(owner, name), &detail::Entry<F>::def);
}

/// True when `owner.<name>` is a static method wrapping the module function made for F.
template <Body F> bool resolves_to_staticmethod(nb::handle owner, nb::handle name) {
    PyObject *found = class_level(owner, name);
    if (!found || !Py_IS_TYPE(found, &PyStaticMethod_Type)) return false;
    PyObject *cls = PyType_Check(owner.ptr()) ? owner.ptr() : (PyObject *) Py_TYPE(owner.ptr());
    nb::object fn = nb::steal(Py_TYPE(found)->tp_descr_get(found, nullptr, cls));
    if (!fn.is_valid()) throw nb::python_error();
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
