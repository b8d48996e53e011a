// The C stack left to the running thread: how deep recursive walks may go, and how much
// recursion the interpreter may be allowed for calls made near the end of the stack.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

namespace glue {

/// The lowest address the running thread's stack may reach inside a guarded walk: half of the
/// stack stays free for the interpreter and for reporting the failure. 0 when unknown.
uintptr_t stack_floor();

/// For its lifetime, caps the recursion the interpreter allows the running thread at what the C
/// stack left to it can hold, so that interpreter code called from deep inside a walk (the repr
/// of deeply nested data, say) ends in RecursionError rather than overflowing the stack. The cap
/// lowers the thread's own count of the levels it may still enter (glue::lower_recursion_levels)
/// and gives them back at the end: the recursion limit, other threads, and a limit that the code
/// run inside sets stay as they are. A thread whose stack holds what the interpreter allows is
/// left alone; so is every thread from 3.14 on, where the interpreter measures the thread's own
/// stack.
class StackBoundedScope {
public:
    StackBoundedScope();
    ~StackBoundedScope();
    StackBoundedScope(const StackBoundedScope &) = delete;
    StackBoundedScope &operator=(const StackBoundedScope &) = delete;

private:
    int levels_taken_ = 0;
};

} // namespace glue
