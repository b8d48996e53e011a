// Reaching a class's own methods from C++ as `self.name(...)` would, with a direct road to the
// C++ body when nothing overrides the method, and attribute reads that may find nothing.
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

/// True when `self.<name>` resolves to the method whose table entry is `def`: plain attribute
/// access on the instance's type, no instance attribute of that name, and no override in the
/// type's MRO. Then calling the body directly is what `self.<name>(...)` would do.
bool resolves_to(nb::handle self, nb::handle name, const PyMethodDef *def);
template <Body F> bool resolves_to(nb::handle self, nb::handle name) {
    return resolves_to(self, name, &Entry<F>::def);
}

/// True when the class `cls` is called as it was defined: plain `type` instantiation (no
/// metaclass `__call__`, no `__new__` of its own) and `__init__` is the body `def`.
bool constructs_with(nb::handle cls, const PyMethodDef *init_def);
template <Body F> bool constructs_with(nb::handle cls) { return constructs_with(cls, &Entry<F>::def); }

/// The methods a C++ class body reaches as `self.<name>(...)`, and the instance attributes it
/// reads as `self.<name>`: for one instance, which methods still resolve to their own bodies
/// (no override in a subclass or on the instance) and which attributes are plain entries of
/// the instance dict (no class attribute of that name). The class side is cached per type
/// version, so an answer costs a scan of the instance dict.
class OwnMethods {
public:
    struct Entry {
        const char *name;
        const PyMethodDef *def; // nullptr: a plain instance attribute
    };
    explicit OwnMethods(std::initializer_list<Entry> entries);

    struct View {
        uint64_t own = 0;  // bit i: entry i resolves to its own body / is a plain attribute
        nb::object dict;   // the instance dict, when it has one
        bool has(size_t i) const { return (own >> i) & 1; }
    };
    View resolve(nb::handle self);

private:
    uint64_t class_side(PyTypeObject *type);

    std::vector<Entry> entries_;
    std::vector<PyObject *> names_; // interned, kept for the life of the process
    PyTypeObject *type_ = nullptr;  // the type of the cached answer (not owned: its version
    unsigned int version_ = 0;      // tag is never reused by another type)
    uint64_t mask_ = 0;
};


} // namespace glue
