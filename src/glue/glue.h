// The shared layer every module of the package is written on, whole:
// - compat.h: every difference between the supported interpreters, behind one helper each;
// - define.h, call.h, args.h, constructor.h: classes, methods and module functions made from C++
//   bodies that behave as Python definitions, with CPython's argument binding and signatures;
// - dispatch.h: whether a step reached through the instance or the module is still our own;
// - protocol.h, ops.h, containers.h: Python expressions (`bool(o)`, `o[k]`, `a, b = pair`,
//   `for k, v in m.items()`) with the interpreter's exact semantics;
// - fail.h, errors.h, except_scope.h: raising a C API call's error, and raising with the chaining
//   a `raise` statement gives;
// - guard.h, stack.h, collection.h: recursion guards for walks over nested data, the cap on
//   recursion near the end of a thread's stack, and a scope without collections;
// - log.h: logging through the module's `logger` and warnings attributed to the module;
// - names.h: names and objects kept for the process; state.h: the module state struct;
// - module.h: module bodies, refused in subinterpreters, that fail with their own error;
// - generator.h: generator objects; from_import.h, entry_points.h: imports and entry points.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "args.h"
#include "call.h"
#include "collection.h"
#include "compat.h"
#include "constructor.h"
#include "containers.h"
#include "define.h"
#include "dispatch.h"
#include "entry_points.h"
#include "errors.h"
#include "except_scope.h"
#include "fail.h"
#include "from_import.h"
#include "generator.h"
#include "guard.h"
#include "log.h"
#include "module.h"
#include "names.h"
#include "ops.h"
#include "protocol.h"
#include "stack.h"
#include "state.h"

namespace glue {
namespace nb = nanobind;

/// `import name` (a new reference to the module).
inline nb::object import(const char *name) { return nb::module_::import_(name); }

} // namespace glue
