// Module bodies, declared as nanobind's NB_MODULE declares them (nanobind 3.x), with two
// differences:
//
// - Only the main interpreter imports the package's modules. Their C++ code keeps objects and
//   takes the GIL for the process's main interpreter alone, so an import in a subinterpreter
//   (the interpreter's `_interpreters` module, or an embedder that gives each application one)
//   raises ImportError, as the interpreter itself refuses such modules from 3.12 on.
// - GLUE_MODULE(name, m) { ... } declares a module whose body may fail as a Python module body
//   fails: with its own exception, which reaches the importer unchanged (a set-up step run at
//   import, a missing dependency); the interpreter leaves the module unregistered, so a later
//   import runs the body again. GLUE_NB_MODULE(name, m) { ... } reports a failure of the body
//   as NB_MODULE does: ImportError("Encountered an error while initializing the extension.")
//   chained to it.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.h"

#define GLUE_MODULE_IMPL(name, variable, report_failure)                                           \
    static void glue_##name##_body(nanobind::module_);                                             \
    static int glue_##name##_exec(PyObject *m) {                                                   \
        if (glue::refuse_subinterpreter(m)) return -1;                                             \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                   \
        if (!nanobind::detail::internals) return -1;                                               \
        try {                                                                                      \
            glue_##name##_body(nanobind::borrow<nanobind::module_>(m));                            \
            return 0;                                                                              \
        } catch (nanobind::python_error &e) {                                                      \
            e.restore();                                                                           \
            report_failure;                                                                        \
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

#define GLUE_MODULE(name, variable) GLUE_MODULE_IMPL(name, variable, (void) 0)
#define GLUE_NB_MODULE(name, variable)                                                             \
    GLUE_MODULE_IMPL(name, variable,                                                               \
                     nanobind::chain_error(PyExc_ImportError,                                      \
                                           "Encountered an error while initializing the extension."))
