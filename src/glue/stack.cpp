// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include "compat.h"

namespace glue {
namespace {

struct StackBounds {
    uintptr_t low = 0;  // lowest usable address; 0 when unknown
    uintptr_t size = 0;
};

StackBounds read_bounds() {
    StackBounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
        bounds.low = (uintptr_t) low;
        bounds.size = size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

// Once per thread: the main thread's bounds are read from the process's memory map.
const StackBounds &bounds() {
    thread_local StackBounds cached = read_bounds();
    return cached;
}

// C stack that one level of interpreter recursion may take (a Python-level __repr__ takes about
// 500 bytes on x86-64), and what is kept free below the last level.
constexpr uintptr_t bytes_per_level = 1024;
constexpr uintptr_t reserve = 64 * 1024;

} // namespace

uintptr_t stack_floor() {
    // The thread that asked last, remembered without a thread-local access (which costs a call
    // into the dynamic linker in a module loaded at run time); the GIL serialises the askers.
    static pthread_t last_thread;
    static uintptr_t last_floor = 0;
    static bool known = false;
    pthread_t self = pthread_self();
    if (known && pthread_equal(self, last_thread)) return last_floor;
    const StackBounds &b = bounds();
    last_floor = b.low ? b.low + b.size / 2 : 0;
    last_thread = self;
    known = true;
    return last_floor;
}

StackBoundedScope::StackBoundedScope() {
    long depth = recursion_depth();
    if (depth < 0) return; // the interpreter bounds its own C recursion
    const StackBounds &b = bounds();
    uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    if (!b.low || here < b.low) return;
    uintptr_t room = here - b.low > reserve ? (here - b.low - reserve) / bytes_per_level : 0;
    int limit = Py_GetRecursionLimit();
    if ((uintptr_t) limit > (uintptr_t) depth + room) {
        restore_ = limit;
        Py_SetRecursionLimit((int) (depth + (long) room));
    }
}

StackBoundedScope::~StackBoundedScope() {
    if (restore_) Py_SetRecursionLimit(restore_);
}

} // namespace glue
