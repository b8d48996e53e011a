// Generator objects made in C++: a lazy iterator that behaves as a Python generator object
// (`__iter__`, `__next__`, `send`, `throw`, `close`, "generator already executing", a
// StopIteration raised inside turned into RuntimeError), driven by a Producer that computes one
// item per request.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>

namespace glue {
namespace nb = nanobind;

/// The body of a generator: a resumable computation that keeps its own state between items.
/// Nothing runs before the first request, so every argument check belongs in `next`.
class Producer {
public:
    virtual ~Producer() = default;

    /// Computes the next item and returns it, or returns an invalid object when no item is left
    /// (the generator then ends). `sent` is the value given to `send()` (None for `next()`).
    /// Throws nb::python_error on failure; the generator is finished afterwards.
    virtual nb::object next(nb::handle sent) = 0;

    /// An exception thrown in at the point where the previous item was produced (`throw()`, and
    /// GeneratorExit from `close()`). Return the next item to go on, an invalid object to end,
    /// or throw. The default lets the exception through, as a generator body without a `try`.
    virtual nb::object thrown(nb::python_error &error);

    /// Visits every Python object the producer holds (cyclic garbage collection).
    virtual int traverse(visitproc visit, void *arg) {
        (void) visit;
        (void) arg;
        return 0;
    }
};

/// Makes the generator type known; call it from each module init that makes generators. The
/// type is created once per process, whichever module comes first.
void register_generator_type(nb::handle module);

/// A new generator running `producer`; `name` (a static text) shows in its repr as in
/// "<generator object name at 0x...>".
nb::object make_generator(std::unique_ptr<Producer> producer, const char *name);

} // namespace glue
