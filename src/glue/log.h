// Logging through the module's `logger` global and warnings attributed to the module.
#pragma once
#include <nanobind/nanobind.h>

#include "call.h"

namespace glue {
namespace nb = nanobind;

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

/// `logger.isEnabledFor(level)` on the module's current `logger` global.
bool log_enabled(const Call &call, Level level);
/// `logger.<level>(message)` with an already formatted message.
void log(const Call &call, Level level, nb::handle message);
void log(const Call &call, Level level, const char *message);

/// `warnings.warn(message, category)` issued from the module's own code (stack level 1).
void warn(const Call &call, PyObject *category, nb::handle message);
/// `warnings.warn(message, category, stacklevel=n)` for n >= 2: attributed to a caller.
void warn_caller(PyObject *category, nb::handle message, int stacklevel);

} // namespace glue
