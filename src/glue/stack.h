// The C stack left to the running thread: how deep recursive walks may go, and how much
// recursion the interpreter may be allowed for calls made near the end of the stack.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "collection.h"

namespace glue {

/// The lowest address the running thread's stack may reach inside a guarded walk: half of the
/// stack stays free for the interpreter and for reporting the failure. 0 when unknown.
uintptr_t stack_floor();

/// For its lifetime, caps the recursion the interpreter allows the running thread at what the C
/// stack left to it can hold, so that the text of the values `texts_of`, made inside (the repr
/// of deeply nested data, say, near the end of a walk), ends in RecursionError rather than
/// overflowing the stack. The cap lowers the thread's own count of the levels it may still
/// enter (glue::lower_recursion_levels) and gives them back at the end: the recursion limit,
/// other threads, and a limit that the code run inside sets stay as they are. A thread whose
/// stack holds what the interpreter allows is left alone; so is every thread from 3.14 on, where
/// the interpreter measures the thread's own stack. Before 3.12 the levels taken are depth that
/// Python code would see, so the cap is taken only for values whose text the interpreter makes
/// without running Python code (plain data, as a YAML load gives), with no collection meanwhile;
/// the text of any other value is made as Python makes it, its own code bounding itself. The
/// thread that runs the program's signal handlers, which the interpreter runs from inside any
/// text, takes no levels at all: there the scope raises RecursionError at once for plain data
/// whose text the stack cannot hold (as the cap would make its text raise), reading the data as
/// its text would, with the handlers run meanwhile and their exceptions raised; it leaves every
/// other text to be made at the thread's own depth.
class StackBoundedScope {
public:
    explicit StackBoundedScope(std::initializer_list<nanobind::handle> texts_of);
    ~StackBoundedScope();
    StackBoundedScope(const StackBoundedScope &) = delete;
    StackBoundedScope &operator=(const StackBoundedScope &) = delete;

private:
    int levels_taken_ = 0;
    std::optional<NoCollection> quiet_;
};

} // namespace glue
