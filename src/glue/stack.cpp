// The C stack left to the running thread.
#include "stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "compat.h"
#include "errors.h"
#include "ops.h"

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

// The C stack that one level of the interpreter's own recursion takes, measured once on the
// running interpreter: the repr of nested dicts, the costliest per level of its container reprs
// (about 210 bytes on x86-64 release builds of 3.10 to 3.13, against 145 for lists and 145 to
// 190 for a level of a Python `__repr__`; a debug build takes several times more), down to a
// probe that notes where the stack stands. Until it is known, or where the stack left is too
// short to measure it, one level is taken to cost `unmeasured_level_bytes`.
constexpr uintptr_t unmeasured_level_bytes = 1024;
constexpr int measured_levels_from = 4, measured_levels_to = 36;
constexpr uintptr_t measuring_takes = 48 * 1024; // the stack left that the measurement needs
// The recursion levels it needs: one per dict and one for the probe, with room for the dict
// reprs' own calls.
constexpr int measuring_levels = measured_levels_to + 8;
uintptr_t measured_level_bytes = 0; // read and written under the GIL

// The probe notes where the stack stands when its text is made, in itself: a measurement that
// Python code run meanwhile starts (a gc callback, or a signal handler, which the interpreter
// runs from inside a repr) uses a probe of its own, so neither can move the other's readings.
struct Probe {
    PyObject_HEAD
    uintptr_t address;
};

PyObject *probe_repr(PyObject *self) {
    ((Probe *) self)->address = (uintptr_t) __builtin_frame_address(0);
    return PyUnicode_New(0, 0);
}

// Where the stack stands at the bottom of the repr of `levels` nested dicts.
uintptr_t probe_depth(PyObject *probe, int levels) {
    nb::object nested = nb::borrow(probe);
    for (int i = 0; i < levels; ++i) {
        nb::object outer = new_dict();
        set_item(outer, GLUE_NAME(""), nested);
        nested = std::move(outer);
    }
    ((Probe *) probe)->address = 0;
    checked(PyObject_Repr(nested.ptr()));
    return ((Probe *) probe)->address;
}

PyType_Slot probe_slots[] = {{Py_tp_repr, (void *) probe_repr}, {0, nullptr}};
PyType_Spec probe_spec = {"glue.StackProbe", sizeof(Probe), 0, Py_TPFLAGS_DEFAULT, probe_slots};

// 0 when the measurement makes no sense. Python code that runs meanwhile returns before the
// probe's text is made, so it leaves the readings as they are.
uintptr_t measure_level_bytes() {
    static PyObject *probe_type = nullptr; // kept for the process
    nb::object probe = checked(PyObject_CallNoArgs(kept(probe_type, [] { return PyType_FromSpec(&probe_spec); })));
    const uintptr_t shallow = probe_depth(probe.ptr(), measured_levels_from);
    const uintptr_t deep = probe_depth(probe.ptr(), measured_levels_to);
    if (!shallow || !deep || deep >= shallow) return 0;
    return (shallow - deep) / (measured_levels_to - measured_levels_from);
}

// The C stack one level takes, measured at the first need where the stack left (`free` bytes)
// and the recursion the interpreter still allows the thread (`levels_left`) hold the
// measurement; the unmeasured guess where they do not. The measurement runs Python code (a
// signal handler from inside its repr, a gc callback): whatever it raises is raised, and the
// next need measures again.
uintptr_t level_bytes(uintptr_t free, int levels_left) {
    if (measured_level_bytes) return measured_level_bytes;
    if (free < measuring_takes || levels_left < measuring_levels || PyErr_Occurred()) return unmeasured_level_bytes;
    const uintptr_t measured = measure_level_bytes();
    if (!measured || measured > unmeasured_level_bytes * 16) return unmeasured_level_bytes;
    return measured_level_bytes = measured;
}

// What is kept free below the last level the interpreter may enter under a StackBoundedScope:
// room for raising the RecursionError there, and for the rest of a last level that takes more
// than the measured average (the text of a number at the bottom, say). Raising it at the bottom
// of nested dicts takes 2 to 4 KiB on x86-64; `reserve_levels` levels keep three times that,
// and scale with the build (a debug build's levels are larger, and so is its raising). A thread
// of 1 MiB or more keeps 64 KiB; a smaller one keeps a sixteenth of its stack where that is
// more than those levels, so that a small thread has most of its stack for the text itself.
constexpr uintptr_t reserve_levels = 64, reserve_large = 64 * 1024;

uintptr_t reserve(const StackBounds &b, uintptr_t per_level) {
    return std::max(reserve_levels * per_level, std::min(reserve_large, b.size / 16));
}

// Objects, by address, each with a number: the containers that the walks over plain data have
// met. Open addressing with linear probing, so that an entry costs no allocation of its own (the
// walks meet tens of thousands of containers); each slot carries the round it was filled in, so
// that clear() forgets every entry at once and keeps the memory. The caller keeps the objects
// alive while they are in it.
class AddressMap {
public:
    /// The number kept for `key`, or nullptr.
    uint32_t *find(PyObject *key) {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key); taken(i); i = next(i))
            if (slots_[i].key == key) return &slots_[i].value;
        return nullptr;
    }

    /// Keeps `value` for `key` unless it has a number already; whether it was added.
    bool add(PyObject *key, uint32_t value) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        size_t i = home(key);
        for (; taken(i); i = next(i))
            if (slots_[i].key == key) return false;
        slots_[i] = {key, value, round_};
        ++used_;
        return true;
    }

    void erase(PyObject *key) {
        if (slots_.empty()) return;
        size_t hole = home(key);
        while (taken(hole) && slots_[hole].key != key) hole = next(hole);
        if (!taken(hole)) return;
        // Entries after the hole that could not sit where they belong move back into it.
        for (size_t i = next(hole); taken(i); i = next(i)) {
            const size_t want = home(slots_[i].key);
            if (((i - want) & mask()) >= ((i - hole) & mask())) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = {};
        --used_;
    }

    void clear() {
        used_ = 0;
        if (++round_ == 0) { // every round has been used: the stamps start again
            std::fill(slots_.begin(), slots_.end(), Slot{});
            round_ = 1;
        }
    }

    size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        PyObject *key = nullptr;
        uint32_t value = 0;
        uint32_t round = 0; // never a current round
    };
    std::vector<Slot> slots_; // a power of two of them, at most three quarters taken
    size_t used_ = 0;
    int bits_ = 0;
    uint32_t round_ = 1;

    bool taken(size_t i) const { return slots_[i].round == round_; }
    size_t mask() const { return slots_.size() - 1; }
    size_t next(size_t i) const { return (i + 1) & mask(); }
    size_t home(PyObject *key) const {
        return (size_t) (((uint64_t) (uintptr_t) key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void grow() {
        std::vector<Slot> old(bits_ ? size_t(2) << bits_ : size_t(16));
        old.swap(slots_);
        bits_ = bits_ ? bits_ + 1 : 4;
        for (const Slot &slot : old)
            if (slot.round == round_) {
                size_t i = home(slot.key);
                while (taken(i)) i = next(i);
                slots_[i] = slot;
            }
    }
};

// A container that the depth walk has open: it has read the container's items into the walk's
// list, and goes through them.
struct OpenContainer {
    nb::object container;
    size_t next;      // its next item in the walk's list
    size_t first;     // its first item there
    uint32_t deepest; // the deepest text of its items read so far
    uint32_t meets;   // the place of the outermost open container that its walk met
};

// The memory that the walks over plain data work in. The process keeps one, with its capacity,
// from one walk to the next (up to `kept_walk_bytes`): a deep walk done again then works in the
// pages that the last one touched, where fresh memory would cost a page fault per few hundred
// containers each time. A walk that starts while it is in use (from Python code that another
// walk ran: a signal handler, a finalizer, another thread meanwhile) works in memory of its own.
// Used under the GIL.
struct WalkMemory {
    std::vector<PyObject *> pending; // borrowed items still to read
    std::vector<nb::object> items;   // held items of the open containers, outermost first
    std::vector<OpenContainer> path;
    std::vector<nb::object> known;   // held containers whose depth `met` keeps
    AddressMap met;
    bool busy = false;

    size_t bytes() const {
        return pending.capacity() * sizeof(PyObject *) + (items.capacity() + known.capacity()) * sizeof(nb::object) +
               path.capacity() * sizeof(OpenContainer) + met.bytes();
    }
};
constexpr size_t kept_walk_bytes = 16u << 20;
WalkMemory *kept_walk_memory = nullptr; // made at the first walk, kept for the process

class WalkScratch {
public:
    WalkScratch() {
        if (!kept_walk_memory) kept_walk_memory = new WalkMemory;
        memory_ = kept_walk_memory->busy ? &own_.emplace() : kept_walk_memory;
        memory_->busy = true;
    }
    ~WalkScratch() {
        memory_->pending.clear();
        memory_->met.clear();
        // Releasing a held object may run Python code (a finalizer), which may start a walk: the
        // memory stays in use until it is let go.
        memory_->path.clear();
        memory_->items.clear();
        memory_->known.clear();
        if (memory_->bytes() > kept_walk_bytes) *memory_ = WalkMemory();
        memory_->busy = false;
    }
    WalkScratch(const WalkScratch &) = delete;
    WalkScratch &operator=(const WalkScratch &) = delete;

    WalkMemory &operator*() { return *memory_; }

private:
    std::optional<WalkMemory> own_;
    WalkMemory *memory_;
};

// A date or timestamp of the interpreter's own datetime module (its C types, which Python code
// cannot change), with no time zone or a fixed offset.
bool builtin_date(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    if (std::strcmp(type->tp_name, "datetime.date") == 0) return true;
    if (std::strcmp(type->tp_name, "datetime.datetime") != 0) return false;
    PyObject *zone = PyObject_GetAttr(value, GLUE_NAME("tzinfo").ptr());
    if (!zone) {
        PyErr_Clear();
        return false;
    }
    PyTypeObject *zone_type = Py_TYPE(zone);
    const bool fixed = zone == Py_None || (!(zone_type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                                           std::strcmp(zone_type->tp_name, "datetime.timezone") == 0);
    Py_DECREF(zone);
    return fixed;
}

// The interpreter's own containers, whose text is that of their items (a subclass may have text
// methods of its own).
bool plain_container(PyObject *v) {
    return PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyAnySet_CheckExact(v);
}

// Passes `add` the items whose text the text of the plain container `v` holds, borrowed (the
// container holds them): a dict's keys and values, the items of the others. Runs no Python code
// but, for a set, at the allocation of its iterator, where a collection may start before 3.12:
// that is before any item is read.
template <typename Add> void text_items(PyObject *v, Add &&add) {
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            add(key);
            add(item);
        }
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        PyObject **items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(v); i < n; ++i) add(items[i]);
    } else {
        nb::object items = checked(PyObject_GetIter(v)); // the set's own iterator
        while (PyObject *item = PyIter_Next(items.ptr())) {
            add(item); // the set holds it
            Py_DECREF(item);
        }
        if (PyErr_Occurred()) fail();
    }
}

// Whether the interpreter makes the text of `value` (its str(), or its repr() inside a
// container's) without running Python code of the value's: texts, numbers, booleans, None,
// binary values, dates and timestamps, and dicts, lists, tuples and sets of them: the data a YAML
// load gives, in the interpreter's own types. Runs no Python code itself while no collection can
// start (the caller holds a NoCollection).
bool text_runs_no_python(PyObject *value) {
    WalkScratch scratch;
    std::vector<PyObject *> &pending = (*scratch).pending; // borrowed: held by the containers they are in
    AddressMap &seen = (*scratch).met;                     // containers, each walked once (data may hold itself)
    pending.push_back(value);
    while (!pending.empty()) {
        PyObject *v = pending.back();
        pending.pop_back();
        if (plain_container(v)) {
            if (seen.add(v, 0)) text_items(v, [&](PyObject *item) { pending.push_back(item); });
        } else if (!(PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
                     v == Py_None || PyBytes_CheckExact(v) || builtin_date(v))) {
            return false;
        }
    }
    return true;
}

// Whether the text of the plain data `value` reaches deeper than `levels` levels of the
// interpreter's recursion: the text of each container and of each leaf takes one (a set's two:
// its text is that of a list of its items), and a container met again on its own way down is
// written `[...]` or `{...}`, one level. A container that lies on no cycle (its walk met no open
// container, itself included) has the same text wherever it stands: its depth is found once, so
// data shared by several containers is read once. One on a cycle is read again wherever it is
// met, as its text is made again there.
//
// The program's signal handlers run at each container opened, as they run inside the text at
// each repr(), and what they raise is raised. They are Python code that may change the data, so
// the walk holds every container and item it has still to read; what a handler changes after the
// walk read it is left to the text itself.
bool text_deeper_than(PyObject *value, uintptr_t levels) {
    auto own_levels = [](PyObject *container) -> uintptr_t { return PyAnySet_CheckExact(container) ? 2 : 1; };
    if (!plain_container(value)) return false; // one level at the most, which the reserve holds
    // Depths and places on the way down stay within `levels`, which is below INT_MAX (the
    // interpreter allows the thread more levels than the stack holds).
    constexpr uint32_t meets_none = UINT32_MAX;
    WalkScratch scratch;
    std::vector<nb::object> &items = (*scratch).items;
    std::vector<OpenContainer> &path = (*scratch).path;
    std::vector<nb::object> &known = (*scratch).known;
    // An open container with its place in `path` (odd: 2 * place + 1), and one on no cycle with
    // the depth of its text (even: 2 * depth), held by `known`.
    AddressMap &met = (*scratch).met;
    uintptr_t above = 0; // the levels of the open containers' own texts
    auto open = [&](nb::handle container) {
        if (PyErr_CheckSignals() < 0) fail();
        const size_t first = items.size();
        text_items(container.ptr(), [&](PyObject *item) { items.push_back(nb::borrow(item)); });
        met.add(container.ptr(), (uint32_t) (2 * path.size() + 1));
        path.push_back({nb::borrow(container), first, first, 0, meets_none});
        above += own_levels(container.ptr());
        return above > levels;
    };
    if (open(value)) return true;
    for (;;) {
        OpenContainer &top = path.back();
        if (top.next < items.size()) {
            nb::handle item = items[top.next++]; // held by `items` until `top` is done
            uintptr_t depth = 1;
            if (plain_container(item.ptr())) {
                if (const uint32_t *entry = met.find(item.ptr()); entry && *entry % 2) {
                    top.meets = std::min(top.meets, *entry / 2);
                } else if (entry) {
                    depth = *entry / 2;
                } else {
                    if (open(item)) return true;
                    continue; // `top` is no longer the innermost
                }
            }
            if (above + depth > levels) return true;
            top.deepest = std::max(top.deepest, (uint32_t) depth);
            continue;
        }
        // Every item read, each within `levels`.
        OpenContainer done = std::move(top);
        path.pop_back();
        const uint32_t at = (uint32_t) path.size();
        const uintptr_t own = own_levels(done.container.ptr());
        above -= own;
        items.resize(done.first);
        if (path.empty()) return false;
        const uint32_t depth = (uint32_t) (own + done.deepest);
        OpenContainer &outer = path.back();
        outer.deepest = std::max(outer.deepest, depth);
        if (done.meets == meets_none) {
            *met.find(done.container.ptr()) = 2 * depth;
            known.push_back(std::move(done.container));
        } else {
            met.erase(done.container.ptr());
            if (done.meets < at) outer.meets = std::min(outer.meets, done.meets); // on a cycle through `outer`
        }
    }
}

} // namespace

uintptr_t stack_floor() { return bounds().floor; }

StackBoundedScope::StackBoundedScope(std::initializer_list<nb::handle> texts_of) {
    const int left = recursion_levels_left();
    if (left <= 0) return; // nothing left to cap, or the interpreter measures the stack itself
    const StackBounds &b = bounds();
    const uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    if (!b.low || here < b.low) return;
    const uintptr_t free = here - b.low;
    const uintptr_t per_level = level_bytes(free, left), keep = reserve(b, per_level);
    const uintptr_t room = free > keep ? (free - keep) / per_level : 0;
    if ((uintptr_t) left <= room) return;
    if constexpr (lowered_levels_are_depth) {
        // The levels taken are depth that Python code run meanwhile would see: taken only for a
        // text that none runs, and with no collection, whose callbacks and finalizers are Python
        // code, for as long as they are taken.
        quiet_.emplace();
        for (nb::handle value : texts_of)
            if (!text_runs_no_python(value.ptr())) {
                quiet_.reset();
                return;
            }
        if (lowered_levels_reach_signal_handlers()) {
            // The program's signal handlers run from inside any text here: none is made with
            // levels taken or the collector held off. Plain data whose text the stack cannot hold
            // fails now, as its text would fail under the cap; any other is made at the
            // thread's own depth.
            quiet_.reset();
            for (nb::handle value : texts_of)
                if (text_deeper_than(value.ptr(), room))
                    raise(PyExc_RecursionError, "maximum recursion depth exceeded while getting the repr of an object");
            return;
        }
    }
    levels_taken_ = left - (int) room;
    lower_recursion_levels(levels_taken_);
}

StackBoundedScope::~StackBoundedScope() {
    if (levels_taken_) lower_recursion_levels(-levels_taken_); // every level entered since has been left
}

} // namespace glue
