// Logging through the module's `logger` global and warnings attributed to the module.
#include "log.h"

#include "names.h"

namespace glue {
namespace {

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
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

void log(const Call &call, Level level, nb::handle message) {
    nb::object logger = call.global(GLUE_NAME("logger"));
    logger.attr(level_method(level))(message);
}

void log(const Call &call, Level level, const char *message) { log(call, level, nb::str(message)); }

void warn(const Call &call, PyObject *category, nb::handle message) {
    nb::handle globals = call.globals();
    nb::object module_name = nb::borrow(PyDict_GetItemWithError(globals.ptr(), GLUE_NAME("__name__").ptr()));
    if (!module_name.is_valid()) module_name = nb::str("<unknown>");
    PyObject *registry = PyDict_GetItemWithError(globals.ptr(), GLUE_NAME("__warningregistry__").ptr());
    if (!registry) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::dict fresh;
        if (PyDict_SetItem(globals.ptr(), GLUE_NAME("__warningregistry__").ptr(), fresh.ptr()) < 0)
            throw nb::python_error();
        registry = fresh.ptr();
    }
    PyObject *file = PyDict_GetItemWithError(globals.ptr(), GLUE_NAME("__file__").ptr());
    nb::object filename = file ? nb::borrow(file) : module_name;
    if (PyErr_WarnExplicitObject(category, message.ptr(), filename.ptr(), 1, module_name.ptr(), registry) < 0)
        throw nb::python_error();
}

void warn_caller(PyObject *category, nb::handle message, int stacklevel) {
    nb::object text = nb::str(message);
    if (PyErr_WarnEx(category, PyUnicode_AsUTF8(text.ptr()), stacklevel - 1) < 0) throw nb::python_error();
}

} // namespace glue
