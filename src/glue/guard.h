// Recursion guards for walks over nested data: deep or self-containing data ends in
// RecursionError instead of overflowing the C stack, at the depth where the same walk written in
// Python would end.
#pragma once
#include <nanobind/nanobind.h>

#include "collection.h"
#include "compat.h"
#include "fail.h"
#include "stack.h"

namespace glue {

/// The depth bounds of one walk, read once at its start rather than at every level: where the C
/// stack left to the walk ends, and the recursion limit (read again by refresh(), after Python
/// code the walk called may have changed it).
class WalkDepth {
public:
    WalkDepth() : floor_(stack_floor()), count_(walk_depth_counter()) { refresh(); }
    WalkDepth(const WalkDepth &) = delete;
    WalkDepth &operator=(const WalkDepth &) = delete;

    void refresh() {
        if (count_) limit_ = Py_GetRecursionLimit();
    }

    /// One level of the walk, entered for the lifetime of the object.
    class Level {
    public:
        Level(WalkDepth &depth, const char *where = "") : depth_(depth) {
            if (!depth_.enter(where)) fail();
        }
        ~Level() { depth_.leave(); }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;

    private:
        WalkDepth &depth_;
    };

private:
    bool enter(const char *where) {
        // The interpreter's recursion limit may be raised beyond what the C stack holds.
        if (__builtin_expect((uintptr_t) __builtin_frame_address(0) < floor_ || (count_ && *count_ >= limit_), 0))
            return too_deep(where);
        if (Py_EnterRecursiveCall(where)) return false;
        if (count_) ++*count_;
        return true;
    }
    // Out of the walk's levels, whose stack it would enlarge.
    [[gnu::noinline, gnu::cold]] static bool too_deep(const char *where) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    void leave() {
        if (count_) --*count_;
        Py_LeaveRecursiveCall();
    }

    uintptr_t floor_;
    long *count_; // the thread's walk levels, where walks count their own
    long limit_ = 0;
};

/// One level of a walk that keeps no WalkDepth: the bounds are read for this level alone.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where = "") : level_(depth_, where) {}

private:
    WalkDepth depth_;
    WalkDepth::Level level_;
};

} // namespace glue
