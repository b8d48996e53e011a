// `from .sibling import name` in a module body.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {
namespace nb = nanobind;

/// `from .<sibling> import <name>` run in `module` (a module of a package): imports the sibling
/// module of the same package and returns its attribute, or raises the interpreter's
/// ImportError "cannot import name ..." when the sibling lacks it.
nb::object from_import(nb::handle module, const char *sibling, const char *name);

} // namespace glue
