// A module whose body may fail as a Python module body fails: with its own exception.
//
// NB_MODULE turns any exception of the body into ImportError("Encountered an error while
// initializing the extension.") chained to it. A module whose import must fail with the
// exception its body raised (a set-up step run at import, a missing dependency) is declared
// with GLUE_MODULE(name, m) { ... } instead: the body's Python exception reaches the importer
// unchanged, and the interpreter leaves the module unregistered, so a later import runs the
// body again. Everything else is as NB_MODULE (nanobind 3.x).
#pragma once
#include <nanobind/nanobind.h>

#define GLUE_MODULE_IMPL(name, variable)                                                           \
    static void glue_##name##_body(nanobind::module_);                                             \
    static int glue_##name##_exec(PyObject *m) {                                                   \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                   \
        if (!nanobind::detail::internals) return -1;                                               \
        try {                                                                                      \
            glue_##name##_body(nanobind::borrow<nanobind::module_>(m));                            \
            return 0;                                                                              \
        } catch (nanobind::python_error &e) {                                                      \
            e.restore();                                                                           \
        } catch (const std::exception &e) {                                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                                          \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    static PyObject *glue_##name##_def = nullptr;                                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                           \
    extern "C" PyObject *PyInit_##name(void) {                                                     \
        nanobind::detail::init_singletons();                                                       \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                             \
        if (!glue_##name##_def)                                                                    \
            glue_##name##_def =                                                                    \
                NB_CALL(module_new)(#name, nullptr, (void *) glue_##name##_exec, NB_ABI_MINOR_TAG); \
        return glue_##name##_def;                                                                  \
    }                                                                                              \
    void glue_##name##_body(nanobind::module_ variable)

#define GLUE_MODULE(name, variable) GLUE_MODULE_IMPL(name, variable)
