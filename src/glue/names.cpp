// Objects made once and kept for the life of the process.
#include "names.h"

namespace glue {
namespace detail {

__attribute__((noinline, cold)) void make_kept(PyObject *&slot, PyObject *(*make)()) {
    PyObject *made = make();
    if (!made) fail();
    if (slot) Py_DECREF(made); // made meanwhile by code that ran inside make()
    else slot = made;
}

PyObject *interned_name(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) fail();
    return name;
}

} // namespace detail
} // namespace glue
