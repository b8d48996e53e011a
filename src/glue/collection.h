// A scope in which no garbage collection starts at an allocation.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.h"

namespace glue {

/// For its lifetime no garbage collection starts at an allocation, on interpreters where one could
/// (before 3.12), so no gc callback or finalizer runs: what a walk read borrowed from a dict or
/// list stays as it read it while it allocates the copy of it. A collection due meanwhile starts
/// at the next allocation after.
class NoCollection {
public:
    NoCollection() {
        if constexpr (!python_runs_only_when_called) enabled_ = PyGC_Disable();
    }
    ~NoCollection() {
        if constexpr (!python_runs_only_when_called)
            if (enabled_) PyGC_Enable();
    }
    NoCollection(const NoCollection &) = delete;
    NoCollection &operator=(const NoCollection &) = delete;

private:
    int enabled_ = 0;
};

} // namespace glue
