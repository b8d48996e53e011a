// The shared layer every module of the package is written on: classes, methods and module
// functions that behave as Python definitions, argument binding, exception chaining, recursion
// guards, logging and warnings.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "args.h"
#include "call.h"
#include "compat.h"
#include "define.h"
#include "errors.h"
#include "guard.h"
#include "log.h"
#include "names.h"
#include "protocol.h"
#include "ops.h"
#include "containers.h"

namespace glue {
namespace nb = nanobind;

/// `import name` (a new reference to the module).
inline nb::object import(const char *name) { return nb::module_::import_(name); }

} // namespace glue
