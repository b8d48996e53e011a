// The C stack left to the running thread: how deep recursive walks may go, and how much
// recursion the interpreter may be allowed for calls made near the end of the stack.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

namespace glue {

/// The lowest address the running thread's stack may reach inside a guarded walk: half of the
/// stack stays free for the interpreter and for reporting the failure. 0 when unknown.
uintptr_t stack_floor();

/// For its lifetime, caps the interpreter's bound on recursion at what the C stack left to the
/// running thread can hold, so that interpreter code called from deep inside a walk (the repr
/// of deeply nested data, say) ends in RecursionError rather than overflowing the stack: the
/// recursion limit before 3.12; on 3.12 and 3.13, the count of C recursion levels left, which
/// those interpreters size for a main thread's stack whatever the thread's own. What was in force
/// before is put back at the end. From 3.14 on the interpreter measures the thread's own stack,
/// and the scope leaves it alone.
class StackBoundedScope {
public:
    StackBoundedScope();
    ~StackBoundedScope();
    StackBoundedScope(const StackBoundedScope &) = delete;
    StackBoundedScope &operator=(const StackBoundedScope &) = delete;

private:
    int restore_ = 0;           // the limit to put back; 0 when it was not changed
    int *c_levels_ = nullptr;   // the thread's count of C levels left, when it was lowered
    int c_levels_taken_ = 0;    // ... and by how much
};

} // namespace glue
