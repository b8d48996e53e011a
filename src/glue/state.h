// Module state: what a module body keeps for its calls (the classes and objects it made or
// imported, which its fast paths compare module globals with), in one struct per module.
#pragma once
#include <nanobind/nanobind.h>

#include <array>

#include "fail.h"
#include "names.h"

namespace glue {
namespace nb = nanobind;

/// The state of the newest import of a module. `State` is a struct of nb::object members that
/// lists them in `members()` (e.g. `auto members() { return std::array{&a, &b}; }`).
///
/// `ModuleState<State>::make(module)` runs in the module body: the new state lives in the
/// module's namespace, under `__velmo_state__`, in a holder that the garbage collector sees
/// through, so it goes with the module when the module is torn down or no longer used (even
/// when the state holds the module's own classes). A re-import (importlib.reload, or a fresh
/// import after the module left sys.modules) makes a new one. `current()` is the newest state,
/// or empty once its module is gone: a fast path that finds no state takes the general road.
template <typename State> class ModuleState {
public:
    /// A state held for the scope of its holder: Python code that runs meanwhile (a look-up that
    /// compares a user's key, say) may delete the module's own reference to it.
    class Held {
    public:
        Held() = default;
        explicit operator bool() const { return state_ != nullptr; }
        State *operator->() const { return state_; }
        State &operator*() const { return *state_; }

    private:
        friend class ModuleState;
        explicit Held(PyObject *holder) : holder_(nb::borrow(holder)), state_(((Holder *) holder)->state) {}
        nb::object holder_;
        State *state_ = nullptr;
    };

    static Held current() { return current_ ? Held((PyObject *) current_) : Held(); }

    static State &make(nb::handle module) {
        PyTypeObject *type = holder_type();
        Holder *holder = PyObject_GC_New(Holder, type);
        if (!holder) fail();
        holder->state = nullptr;
        nb::object keep = nb::steal((PyObject *) holder);
        holder->state = new State();
        PyObject_GC_Track((PyObject *) holder);
        nb::setattr(module, "__velmo_state__", keep); // lets the previous import's state go
        current_ = holder;
        return *holder->state;
    }

private:
    struct Holder {
        PyObject_HEAD
        State *state;
    };

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (State *state = ((Holder *) self)->state)
            for (nb::object *member : state->members()) Py_VISIT(member->ptr());
        return 0;
    }

    static int clear(PyObject *self) {
        if (State *state = ((Holder *) self)->state)
            for (nb::object *member : state->members()) member->reset();
        return 0;
    }

    static void dealloc(PyObject *self) {
        PyObject_GC_UnTrack(self);
        Holder *holder = (Holder *) self;
        if (current_ == holder) current_ = nullptr;
        delete holder->state;
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_Del(self);
        Py_DECREF(type);
    }

    // One holder type per kind of state, made at the first import and kept for the process (an
    // import that cannot make it raises, and leaves it to be made by the next).
    static PyTypeObject *holder_type() {
        static PyObject *type = nullptr;
        return (PyTypeObject *) kept(type, [] { return PyType_FromSpec(&holder_spec_); });
    }

    static inline PyType_Slot holder_slots_[] = {{Py_tp_traverse, (void *) traverse},
                                                 {Py_tp_clear, (void *) clear},
                                                 {Py_tp_dealloc, (void *) dealloc},
                                                 {0, nullptr}};
    static inline PyType_Spec holder_spec_ = {"velmo.utils.ModuleState", sizeof(Holder), 0,
                                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, holder_slots_};
    static inline Holder *current_ = nullptr; // borrowed: its dealloc clears it
};

} // namespace glue
