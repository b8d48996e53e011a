// Logging through the module's `logger` global and warnings attributed to the module.
#include "log.h"

#include "names.h"
#include "ops.h"

namespace glue {
namespace {

// Passes messages to the calling module's Python logger and issues warnings through the C API. The
// logging functions get `logger` through the Call each time they run, and level_method picks the
// name of the method to call on it. warn takes the module name, file and registry from the
// module's globals, while warn_caller leaves the interpreter to find them from a stack level.
nb::handle level_method(Level level) {
    switch (level) {
    case Level::debug: return GLUE_NAME("debug");
    case Level::info: return GLUE_NAME("info");
    case Level::warning: return GLUE_NAME("warning");
    default: return GLUE_NAME("error");
    }
}

} // namespace

bool log_enabled(const Call &call, Level level) {
    nb::object logger = call.global(GLUE_NAME("logger"));
    nb::object enabled = logger.attr(GLUE_NAME("isEnabledFor"))(int(level));
    int truth = PyObject_IsTrue(enabled.ptr());
    if (truth < 0) fail();
    return truth != 0;
}

void log(const Call &call, Level level, nb::handle message) {
    nb::object logger = call.global(GLUE_NAME("logger"));
    logger.attr(level_method(level))(message);
}

void log(const Call &call, Level level, const char *message) { log(call, level, nb::str(message)); }

void warn(const Call &call, PyObject *category, nb::handle message) {
    nb::handle globals = call.globals(); // held by the call
    nb::object module_name = lookup(globals, GLUE_NAME("__name__"));
    if (!module_name.is_valid()) module_name = nb::str("<unknown>");
    nb::object registry = lookup(globals, GLUE_NAME("__warningregistry__"));
    // Stored in the globals so that the record of warnings already shown lasts from one call to
    // the next.
    if (!registry.is_valid()) {
        registry = new_dict();
        if (PyDict_SetItem(globals.ptr(), GLUE_NAME("__warningregistry__").ptr(), registry.ptr()) < 0)
            fail();
    }
    nb::object filename = lookup(globals, GLUE_NAME("__file__"));
    if (!filename.is_valid()) filename = module_name;
    if (PyErr_WarnExplicitObject(category, message.ptr(), filename.ptr(), 1, module_name.ptr(), registry.ptr()) < 0)
        fail();
}

void warn_caller(PyObject *category, nb::handle message, int stacklevel) {
    nb::object text = nb::str(message);
    const char *utf8 = PyUnicode_AsUTF8(text.ptr());
    // This C++ function has no Python frame of its own, so a stacklevel of 2 becomes 1, the Python
    // code now running.
    if (!utf8 || PyErr_WarnEx(category, utf8, stacklevel - 1) < 0) fail();
}

} // namespace glue
