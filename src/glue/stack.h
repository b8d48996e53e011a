// The C stack left to the running thread: how deep recursive walks may go, and how much
// recursion the interpreter may be allowed for calls made near the end of the stack.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

namespace glue {

/// The lowest address the running thread's stack may reach inside a guarded walk: half of the
/// stack stays free for the interpreter and for reporting the failure. 0 when unknown.
uintptr_t stack_floor();

/// For its lifetime, caps the interpreter's recursion limit at what the C stack left to the
/// running thread can hold, so that interpreter code called from deep inside a walk (the repr
/// of deeply nested data, say) ends in RecursionError rather than overflowing the stack. The
/// limit in force before is restored at the end. Interpreters from 3.12 on bound their own C
/// recursion, and the scope leaves them alone.
class StackBoundedScope {
public:
    StackBoundedScope();
    ~StackBoundedScope();
    StackBoundedScope(const StackBoundedScope &) = delete;
    StackBoundedScope &operator=(const StackBoundedScope &) = delete;

private:
    int restore_ = 0; // the limit to put back; 0 when it was not changed
};

} // namespace glue
