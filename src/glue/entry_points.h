// The entry-point API of setuptools' pkg_resources, with a stand-in where setuptools has none.
#pragma once
#include <nanobind/nanobind.h>

namespace glue {
namespace nb = nanobind;

/// setuptools' `pkg_resources`, imported with its own deprecation warning silenced. Where it
/// cannot be found (a setuptools that no longer has it, or no setuptools), a module object over
/// `importlib.metadata` offering the same `iter_entry_points(group, name=None)`, whose entries
/// have `name`, `module_name` and `load()`. Any other failure of the import propagates.
nb::object pkg_resources();

} // namespace glue
