// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include "compat.h"

namespace glue {
namespace {

struct StackBounds {
    uintptr_t low = 0;   // lowest usable address; 0 when unknown
    uintptr_t size = 0;
    uintptr_t floor = 0; // low + size / 2; 0 when unknown
    bool read = false;
};

StackBounds read_bounds() {
    StackBounds bounds;
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
        bounds.low = (uintptr_t) low;
        bounds.size = size;
        bounds.floor = bounds.low + size / 2;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

// Once per thread, kept in the thread's own storage, which goes with the thread: a later thread
// gets its own, even where the C library gives it the id (and the place) of an ended thread
// whose stack was larger. The main thread's bounds are read from the process's memory map.
// Constant-initialised, so that a read is a plain access to thread-local storage.
thread_local StackBounds cached;

__attribute__((noinline)) const StackBounds &first_bounds(StackBounds &own) {
    own = read_bounds();
    return own;
}

const StackBounds &bounds() {
    StackBounds &own = cached; // one look-up of the thread's storage
    return __builtin_expect(own.read, 1) ? own : first_bounds(own);
}

// C stack that one level of interpreter recursion may take (a Python-level __repr__ takes about
// 500 bytes on x86-64), and what is kept free below the last level.
constexpr uintptr_t bytes_per_level = 1024;
constexpr uintptr_t reserve = 64 * 1024;

} // namespace

uintptr_t stack_floor() { return bounds().floor; }

StackBoundedScope::StackBoundedScope() {
    int *c_levels = c_recursion_remaining();
    long depth = c_levels ? 0 : recursion_depth();
    if (depth < 0) return; // the interpreter bounds its own C recursion by the thread's stack
    const StackBounds &b = bounds();
    uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    if (!b.low || here < b.low) return;
    uintptr_t room = here - b.low > reserve ? (here - b.low - reserve) / bytes_per_level : 0;
    if (c_levels) {
        if (*c_levels > 0 && (uintptr_t) *c_levels > room) {
            c_levels_ = c_levels;
            c_levels_taken_ = *c_levels - (int) room;
            *c_levels -= c_levels_taken_;
        }
        return;
    }
    int limit = Py_GetRecursionLimit();
    if ((uintptr_t) limit > (uintptr_t) depth + room) {
        restore_ = limit;
        Py_SetRecursionLimit((int) (depth + (long) room));
    }
}

StackBoundedScope::~StackBoundedScope() {
    if (restore_) Py_SetRecursionLimit(restore_);
    if (c_levels_) *c_levels_ += c_levels_taken_; // the levels entered since have all been left
}

} // namespace glue
