// Generator objects made in C++.
#include "generator.h"

#include <cstring>
#include <new>
#include <utility>

#include "errors.h"

namespace glue {

nb::object Producer::thrown(nb::python_error &error) {
    error.restore();
    fail();
}

namespace generators {

enum class State { created, suspended, running, finished };

// The instance data of the generator type. The type is registered once per process and every
// module finds it by this C++ type's name, so it lives in a named namespace.
struct Generator {
    std::unique_ptr<Producer> producer;
    const char *name = "generator";
    State state = State::created;

    Generator(std::unique_ptr<Producer> p, const char *n) : producer(std::move(p)), name(n) {}
    Generator(Generator &&) = default;
};

} // namespace generators

namespace {

using generators::Generator;
using generators::State;

Generator *get(PyObject *self) { return nb::inst_ptr<Generator>(self); }

// Ends the generator and releases what its body held.
void finish(Generator *g) {
    g->state = State::finished;
    std::unique_ptr<Producer> dropped = std::move(g->producer);
}

bool refuse_running(Generator *g) {
    if (g->state != State::running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// Sets the error indicator from a failure of the body: a StopIteration escaping the body
// becomes RuntimeError, as in a generator function.
void restore_failure(nb::python_error &error) {
    if (error.matches(PyExc_StopIteration)) {
        try {
            nb::object replacement = nb::borrow(PyExc_RuntimeError)("generator raised StopIteration");
            raise_from(replacement, error);
        } catch (nb::python_error &converted) {
            converted.restore();
            return;
        }
    }
    error.restore();
}

// Runs one step of the body: `step` is either a resumption with a sent value or the delivery
// of a thrown exception. Returns the item, or nullptr with an error set, or nullptr without
// one when the body ended.
template <typename Step> PyObject *run(PyObject *self, Generator *g, Step &&step) {
    nb::object keep = nb::borrow(self); // the generator outlives its own step
    g->state = State::running;
    try {
        nb::object item = step(*g->producer);
        if (item.is_valid()) {
            g->state = State::suspended;
            return item.release().ptr();
        }
        finish(g);
        return nullptr;
    } catch (nb::python_error &e) {
        finish(g);
        restore_failure(e);
    } catch (nb::builtin_exception &e) {
        finish(g);
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::bad_alloc &) {
        finish(g);
        PyErr_NoMemory();
    } catch (std::exception &e) {
        finish(g);
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        finish(g);
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject *resume(PyObject *self, PyObject *sent) {
    Generator *g = get(self);
    if (refuse_running(g)) return nullptr;
    if (g->state == State::finished || !g->producer) return nullptr;
    return run(self, g, [sent](Producer &p) { return p.next(sent); });
}

// Generators are made by the package alone, as Python's own are made only by calling a generator
// function: the type makes no instance of itself (`type(g)()`, `type(g).__new__(type(g))`, a
// copy), which would have no body.
PyObject *gen_new(PyTypeObject *type, PyObject *, PyObject *) {
    const char *dot = std::strrchr(type->tp_name, '.');
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", dot ? dot + 1 : type->tp_name);
    return nullptr;
}

PyObject *gen_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *gen_iternext(PyObject *self) { return resume(self, Py_None); }

PyObject *gen_send(PyObject *self, PyObject *value) {
    Generator *g = get(self);
    if (g->state == State::created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject *item = resume(self, value);
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

// The exception instance that `throw(typ[, val[, tb]])` asks for, or nullptr with an error set.
PyObject *exception_to_throw(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        // The instance a raise of the class with this value makes.
        if (val && PyObject_TypeCheck(val, (PyTypeObject *) typ)) exc = Py_NewRef(val);
        else if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
        else exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// Puts `exc` (a new reference, consumed) in the error indicator and captures it.
nb::python_error capture(PyObject *exc) {
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
    return nb::python_error();
}

PyObject *gen_throw(PyObject *self, PyObject *args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    Generator *g = get(self);
    if (refuse_running(g)) return nullptr;
    PyObject *exc = exception_to_throw(typ, val, tb);
    if (!exc) return nullptr;
    nb::python_error error = capture(exc);
    if (g->state == State::finished || !g->producer) {
        error.restore();
        return nullptr;
    }
    PyObject *item;
    if (g->state == State::created) {
        // Nothing of the body has run: the exception ends it at its start.
        item = run(self, g, [&error](Producer &) -> nb::object {
            error.restore();
            fail();
        });
    } else {
        item = run(self, g, [&error](Producer &p) { return p.thrown(error); });
    }
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

PyObject *gen_close(PyObject *self, PyObject *) {
    Generator *g = get(self);
    if (refuse_running(g)) return nullptr;
    if (g->state != State::suspended || !g->producer) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    nb::python_error error;
    PyObject *item = run(self, g, [&error](Producer &p) { return p.thrown(error); });
    if (item) {
        Py_DECREF(item);
        finish(g);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_GeneratorExit) && !PyErr_ExceptionMatches(PyExc_StopIteration))
            return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyObject *gen_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object %s at %p>", get(self)->name, self);
}

int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Generator *g = get(self);
    return g->producer ? g->producer->traverse(visit, arg) : 0;
}

int gen_clear(PyObject *self) {
    Generator *g = get(self);
    if (g->state != State::running) finish(g);
    return 0;
}

PyMethodDef gen_methods[] = {
    {"send", (PyCFunction) gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", (PyCFunction) gen_throw, METH_VARARGS,
     "throw(typ[,val[,tb]]) -> raise exception in generator,\nreturn next yielded value or raise StopIteration."},
    {"close", (PyCFunction) gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_new, (void *) gen_new},
    {Py_tp_iter, (void *) gen_iter},
    {Py_tp_iternext, (void *) gen_iternext},
    {Py_tp_methods, (void *) gen_methods},
    {Py_tp_repr, (void *) gen_repr},
    {Py_tp_traverse, (void *) gen_traverse},
    {Py_tp_clear, (void *) gen_clear},
    {0, nullptr},
};

} // namespace

void register_generator_type(nb::handle module) {
    if (nb::type<Generator>().is_valid()) return;
    // The type is an implementation detail, not a public name of any module: it is made in a
    // scope of its own (so that it keeps no module alive) and lives for the rest of the process
    // (this reference is never released), so it stays registered.
    (void) module;
    nb::object scope = nb::steal(PyModule_New("velmo.utils"));
    if (!scope.is_valid()) fail();
    nb::class_<Generator> type(scope, "generator", nb::type_slots(gen_slots), nb::is_weak_referenceable());
    type.inc_ref();
}

nb::object make_generator(std::unique_ptr<Producer> producer, const char *name) {
    return nb::cast(Generator(std::move(producer), name), nb::rv_policy::move);
}

} // namespace glue
