// velmo.utils.yaml.markup: the processor that walks loaded YAML data and expands the markups
// written inside its strings: references, environment variables, included files, prompts,
// encoded secrets and callables.
#include <glue/glue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace nb = nanobind;
using glue::Call;
using glue::truth;
using glue::equal;
using glue::is_instance;

namespace {

constexpr const char *base_pattern_text = "%\\w*{.*}";

// The walk's own failure report; the handlers write the key path dotted instead.
constexpr const char *walk_failure_text = "Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n";

constexpr const char *default_key_warning =
    "Using the default YAML encoding key since no key was specified in configuration.\n"
    "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `velmo secret keygen` AND ADD TO YOUR velmo.conf "
    "FILE BEFORE ENCODING ANY VALUES.";

// Passes after which a string that keeps changing is given up. The count covers the string's
// own loop and every loop started below it (by its written-back or produced results).
constexpr size_t max_string_passes = 10000;
// Length past which a string's expansion is given up: a reference that brings itself back twice
// doubles the text at every level.
constexpr Py_ssize_t max_expanded_length = 1000000;

// The module's own BASE_PATTERN: while the module constant is still this object, strings are
// tested for markup-like text without calling into `re`.
struct State {
    nb::object base_pattern;
    auto members() { return std::array{&base_pattern}; }
};
using Module = glue::ModuleState<State>;

// ---------------------------------------------------------------------------------------------
// How deep the text of a value may go

// Whether the text of `value` is made without recursion: a text, number, boolean or None.
bool flat_text(PyObject *value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value) || value == Py_None;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

// `fn(**mapping)`.
nb::object call_with_keywords(nb::handle fn, nb::handle mapping) {
    nb::object keywords = nb::borrow(mapping);
    if (!PyDict_CheckExact(mapping.ptr())) {
        keywords = glue::new_dict();
        if (PyDict_Update(keywords.ptr(), mapping.ptr()) < 0) glue::fail();
    }
    nb::tuple no_arguments;
    PyObject *result = PyObject_Call(fn.ptr(), no_arguments.ptr(), keywords.ptr());
    if (!result) glue::fail();
    return nb::steal(result);
}

// ("locations",): the keyword every step passes the locations tree by.
PyObject *locations_keyword() { return GLUE_KEYWORD("locations"); }

nb::object call_with_locations(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle locations) {
    PyObject *argv[5];
    size_t n = 0;
    for (nb::handle arg : args) argv[n++] = arg.ptr();
    argv[n] = locations.ptr();
    PyObject *result = PyObject_Vectorcall(fn.ptr(), argv, n, locations_keyword());
    if (!result) glue::fail();
    return nb::steal(result);
}

// `self.<name>(data, index, locations=locations)`, without a bound method.
nb::object call_step(nb::handle self, nb::handle name, nb::handle data, nb::handle index, nb::handle locations) {
    PyObject *argv[4] = {self.ptr(), data.ptr(), index.ptr(), locations.ptr()};
    PyObject *result = PyObject_VectorcallMethod(name.ptr(), argv, 3, locations_keyword());
    if (!result) glue::fail();
    return nb::steal(result);
}

// The key path as the handlers write it: the text form of each item, joined by ".".
nb::object dotted(nb::handle index) {
    nb::list parts = glue::new_list();
    for (nb::handle item : index) parts.append(nb::str(item));
    PyObject *joined = PyUnicode_Join(GLUE_NAME(".").ptr(), parts.ptr());
    if (!joined) glue::fail();
    return nb::steal(joined);
}

nb::object handler_message(const char *head, nb::handle index, nb::handle markup) {
    return glue::format("%s: \nIndex:  %U\nMarkup: %S\n", head, dotted(index).ptr(), markup.ptr());
}

// `data.replace(old, new)` with the text form of `value` as the new text.
nb::object splice(nb::handle data, nb::handle old, nb::handle value) {
    nb::object text;
    if (flat_text(value.ptr())) {
        text = nb::str(value);
    } else {
        glue::StackBoundedScope bounded({value}); // a referenced value may be deeply nested data
        text = nb::str(value);
    }
    if (PyUnicode_CheckExact(data.ptr()) && PyUnicode_Check(old.ptr())) {
        PyObject *replaced = PyUnicode_Replace(data.ptr(), old.ptr(), text.ptr(), -1);
        if (!replaced) glue::fail();
        return nb::steal(replaced);
    }
    return data.attr(GLUE_NAME("replace"))(old, text);
}

// ---------------------------------------------------------------------------------------------
// Markup-like text: "%\w*{.*}" found anywhere, scanned without the regular expression engine.

inline bool is_word(Py_UCS4 ch) { return ch == '_' || Py_UNICODE_ISALNUM(ch); }

template <typename Char> bool has_markup_like(const Char *text, Py_ssize_t n) {
    Py_ssize_t i = 0;
    while (i < n) {
        if (text[i] != '%') { ++i; continue; }
        Py_ssize_t j = i + 1;
        while (j < n && is_word(text[j])) ++j;
        if (j >= n || text[j] != '{') { i = j > i + 1 ? j : i + 1; continue; }
        Py_ssize_t k = j + 1;
        while (k < n && text[k] != '\n') {
            if (text[k] == '}') return true;
            ++k;
        }
        // No closing brace before the end of this line: no later "%" on it can match either.
        i = k;
    }
    return false;
}

// Whether `pattern` finds markup-like text in `text`, told by the scan above while `pattern` is
// the module's own BASE_PATTERN and `text` a str (which runs no Python code): 1 or 0; -1 when
// only the pattern's own search can tell.
int scanned_markup_like(nb::handle pattern, nb::handle text) {
    auto state = Module::current();
    if (!state || pattern.ptr() != state->base_pattern.ptr() || !PyUnicode_Check(text.ptr())) return -1;
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: {
        const Py_UCS1 *data = PyUnicode_1BYTE_DATA(s);
        if (!memchr(data, '%', (size_t) n)) return 0;
        return has_markup_like(data, n);
    }
    case PyUnicode_2BYTE_KIND: return has_markup_like(PyUnicode_2BYTE_DATA(s), n);
    default: return has_markup_like(PyUnicode_4BYTE_DATA(s), n);
    }
}

bool markup_like(nb::handle pattern, nb::handle text) {
    const int scanned = scanned_markup_like(pattern, text);
    if (scanned >= 0) return scanned;
    return truth(pattern.attr(GLUE_NAME("search"))(text));
}

// ---------------------------------------------------------------------------------------------
// Key paths. The walk gives each value the list of keys and positions that leads to it; the list
// is only made when something outside the walk's own steps gets to see it (a handler, a failure
// report, an overridden step), and then once per value, so every user of it sees one object.

class KeyPath {
public:
    /// A key path given by the caller, used as it is.
    explicit KeyPath(nb::handle given) : list_(nb::borrow(given)), lazy_(PyList_CheckExact(given.ptr())) {}
    /// The key path of the value under mapping key `key` (which the caller keeps alive).
    KeyPath(const KeyPath &parent, nb::handle key) : parent_(&parent), key_(key), lazy_(parent.lazy_) {
        if (!lazy_) list_ = concat(parent.list(), step());
    }
    /// The key path of the item at `position` of an iterable.
    KeyPath(const KeyPath &parent, Py_ssize_t position) : parent_(&parent), position_(position), lazy_(parent.lazy_) {
        if (!lazy_) list_ = concat(parent.list(), step());
    }
    KeyPath(const KeyPath &) = delete;
    KeyPath &operator=(const KeyPath &) = delete;

    /// Whether the steps are only made into a list when asked for (the path given was a list).
    bool lazy() const { return lazy_; }

    /// The key path as a list (made at the first request).
    nb::handle list() const {
        if (!list_.is_valid()) list_ = build();
        return list_;
    }

private:
    nb::object step() const {
        if (key_.ptr()) return nb::borrow(key_);
        PyObject *position = PyLong_FromSsize_t(position_);
        if (!position) glue::fail();
        return nb::steal(position);
    }

    // `index + [step]` for a key path that is not a plain list.
    static nb::object concat(nb::handle index, nb::handle step) {
        nb::list tail = glue::new_list();
        tail.append(step);
        PyObject *result = PyNumber_Add(index.ptr(), tail.ptr());
        if (!result) glue::fail();
        return nb::steal(result);
    }

    // The nearest ancestor with a list, plus the steps from it, in one new list. The ancestor's
    // list is read as it is now, with no collection (whose callbacks could change it) between
    // reading its size and copying its items. Kept out of the walk's levels, whose stack it
    // would enlarge.
    [[gnu::noinline]] nb::object build() const {
        std::vector<const KeyPath *> chain;
        const KeyPath *node = this;
        while (!node->list_.is_valid()) {
            chain.push_back(node);
            node = node->parent_;
        }
        glue::NoCollection quiet;
        PyObject *base = node->list_.ptr();
        Py_ssize_t n = PyList_GET_SIZE(base);
        nb::object result = nb::steal(PyList_New(n + (Py_ssize_t) chain.size()));
        if (!result.is_valid()) glue::fail();
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(result.ptr(), i, Py_NewRef(PyList_GET_ITEM(base, i)));
        Py_ssize_t i = n;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) PyList_SET_ITEM(result.ptr(), i++, (*it)->step().release().ptr());
        return result;
    }

    const KeyPath *parent_ = nullptr;
    nb::handle key_;
    Py_ssize_t position_ = 0;
    mutable nb::object list_;
    bool lazy_;
};

// ---------------------------------------------------------------------------------------------
// The walk

// The processor's steps, numbered for the walk's memo of them.
enum Step : unsigned { recurse_own, mapping_own, iterable_own, str_own };

// One processor call as its steps see it.
struct Walk {
    Walk(const Call &c, nb::handle self, nb::handle locations, const KeyPath &root)
        : c(c), self(self), locations(locations) {
        // A key path of the caller's own type is extended by its `+`, which may run Python code
        // at any item.
        if (!root.lazy()) steps.disable();
    }

    /// A module global as the module's own code reads it: the namespace, then builtins.
    nb::object global(nb::handle name) const { return c.global(name); }

    /// BASE_PATTERN as the walk last found it (borrowed from the module namespace), while
    /// nothing can have changed the namespace since; else null, and only a look-up can tell.
    /// Runs no Python code and allocates nothing.
    PyObject *known_base_pattern() const {
        if (!base_pattern_) return nullptr;
        // Before 3.12 a collection's callbacks may run at any allocation: the namespace's stamp
        // tells whether it changed. From 3.12 on, python_may_run() forgets the pattern.
        if (!glue::python_runs_only_when_called && glue::dict_version(c.globals().ptr()) != globals_stamp)
            return nullptr;
        return base_pattern_;
    }

    /// BASE_PATTERN as the module's code reads it now, remembered for known_base_pattern(). The
    /// look-up compares the namespace's keys, whose `__eq__` may be Python code, and raises as
    /// global() does.
    nb::object base_pattern() {
        nb::object found = global(GLUE_NAME("BASE_PATTERN"));
        base_pattern_ = found.ptr();
        if (!glue::python_runs_only_when_called) {
            globals_stamp = glue::dict_version(c.globals().ptr());
            if (!globals_stamp) base_pattern_ = nullptr;
        }
        return found;
    }

    /// Called after anything that may have run Python code, before the walk asks about its
    /// steps again or goes a level deeper.
    void python_may_run() {
        steps.python_may_run();
        depth.refresh();
        base_pattern_ = nullptr;
    }

    const Call &c;
    nb::handle self;
    nb::handle locations;
    glue::StepMemo steps;
    glue::WalkDepth depth;

private:
    PyObject *base_pattern_ = nullptr;
    glue::DictVersion globals_stamp;
};

// Python code run while an item of a container was processed may have left the walk holding
// the last reference to the item, released when the item is done: that is reported too.
class ItemScope {
public:
    explicit ItemScope(Walk &w) : w_(w), reports_(w.steps.reports()) {}
    ~ItemScope() {
        if (w_.steps.reports() != reports_) w_.python_may_run();
    }
    ItemScope(const ItemScope &) = delete;
    ItemScope &operator=(const ItemScope &) = delete;

private:
    Walk &w_;
    uint64_t reports_;
};

nb::object recurse_method(Call &c);
nb::object process_mutable_mapping_method(Call &c);
nb::object process_iterable_method(Call &c);
nb::object process_str_method(Call &c);

// `asked`: the walk's memo answered "its own body" for `_recurse` just now, with nothing run or
// allocated since, so its kept answers need no new check.
nb::object recurse(Walk &w, nb::handle data, const KeyPath &path, bool asked = false);
nb::object process_mutable_mapping(Walk &w, nb::handle data, const KeyPath &path);
nb::object process_iterable(Walk &w, nb::handle data, const KeyPath &path);
nb::object process_str(Walk &w, nb::handle data, const KeyPath &path);

// `self.<name>(data, index, locations=locations)` for a step that is not the processor's own.
nb::object overridden_step(Walk &w, nb::handle name, nb::handle data, const KeyPath &path) {
    nb::object result = call_step(w.self, name, data, path.list(), w.locations);
    w.python_may_run();
    return result;
}

// Each step is taken through the instance; the processor's own steps are run directly.
//
// A level of the walk is the chain recurse() -> mapping_step() or iterable_step() -> the
// container's walk -> processed_item() -> recurse_step() -> recurse(). The links between the
// two frames that hold the level's state are inlined into their callers, so that a level takes
// those two frames alone (about 370 bytes of stack on x86-64, where five frames took 620) and
// the walk goes as deep as the recursion limit allows on a thread of 1 MiB.
#define WALK_LINK [[gnu::always_inline]] inline

WALK_LINK nb::object recurse_step(Walk &w, nb::handle data, const KeyPath &path) {
    if (w.steps.resolves_to<recurse_method>(w.self, GLUE_NAME("_recurse"), recurse_own))
        return recurse(w, data, path, true);
    return overridden_step(w, GLUE_NAME("_recurse"), data, path);
}

WALK_LINK nb::object mapping_step(Walk &w, nb::handle data, const KeyPath &path, bool asked = false) {
    if (w.steps.resolves_to<process_mutable_mapping_method>(w.self, GLUE_NAME("_process_mutable_mapping"),
                                                            mapping_own, asked))
        return process_mutable_mapping(w, data, path);
    return overridden_step(w, GLUE_NAME("_process_mutable_mapping"), data, path);
}

WALK_LINK nb::object iterable_step(Walk &w, nb::handle data, const KeyPath &path, bool asked = false) {
    if (w.steps.resolves_to<process_iterable_method>(w.self, GLUE_NAME("_process_iterable"), iterable_own, asked))
        return process_iterable(w, data, path);
    return overridden_step(w, GLUE_NAME("_process_iterable"), data, path);
}

nb::object str_step(Walk &w, nb::handle data, const KeyPath &path, bool asked = false) {
    if (w.steps.resolves_to<process_str_method>(w.self, GLUE_NAME("_process_str"), str_own, asked))
        return process_str(w, data, path);
    return overridden_step(w, GLUE_NAME("_process_str"), data, path);
}

// Values that the processor's own `_recurse` gives back as they are, without a step for them:
// numbers, booleans, None and binary values (which are data, not collections of numbers).
bool plain_value(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBytes_Check(v) ||
           PyByteArray_Check(v);
}

// A failure whose report could not be built for lack of recursion room. A mapping or list that
// holds the value is deeper still, so its level passes the failure on without trying again.
struct TooDeepToReport : nb::python_error {};

// The first failure below a processor is reported once, with the key path and the value where
// it arose; every enclosing level then passes that report on unchanged.
[[noreturn]] void wrap_failure(Walk &w, nb::python_error &failure, nb::handle data, const KeyPath &path) {
    w.python_may_run();
    if (truth(nb::getattr(w.self, GLUE_NAME("_inhibit_recurse_exception")))) glue::reraise(failure);
    glue::ExceptScope handling(failure);
    nb::object error;
    try {
        nb::object message, keys = nb::borrow(path.list());
        {
            glue::StackBoundedScope bounded({keys, data}); // `data` may nest as deep as the stack allowed the walk to go, or deeper
            message = nb::str(walk_failure_text).attr(GLUE_NAME("format"))(keys, data);
        }
        error = w.global(GLUE_NAME("MarkupError"))(message);
    } catch (nb::python_error &cannot_report) {
        // The error leaves with the flag still unset: an enclosing level may report it instead.
        if (!cannot_report.matches(PyExc_RecursionError)) throw;
        cannot_report.restore();
        throw TooDeepToReport();
    }
    nb::setattr(w.self, GLUE_NAME("_inhibit_recurse_exception"), nb::handle(Py_True));
    glue::raise_from(error, failure);
}

nb::object recurse(Walk &w, nb::handle data, const KeyPath &path, bool asked) {
    glue::WalkDepth::Level level(w.depth, " while processing markups");
    bool container = false;
    try {
        PyObject *value = data.ptr();
        if (PyUnicode_Check(value)) return str_step(w, data, path, asked);
        container = true;
        if (PyDict_CheckExact(value)) return mapping_step(w, data, path, asked);
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return iterable_step(w, data, path, asked);
        container = false;
        if (plain_value(value)) return nb::borrow(data);
        // Abstract base classes may run Python code to answer.
        container = is_instance(data, w.global(GLUE_NAME("MutableMapping")));
        w.python_may_run();
        if (container) return mapping_step(w, data, path);
        container = is_instance(data, w.global(GLUE_NAME("Iterable")));
        w.python_may_run();
        if (container) return iterable_step(w, data, path);
        return nb::borrow(data);
    } catch (TooDeepToReport &failure) {
        if (container) throw;
        wrap_failure(w, failure, data, path);
    } catch (nb::python_error &failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        wrap_failure(w, failure, data, path);
    }
}

// What the processor's own steps do with a value: give it back as it is, or take it (and
// everything the answer depends on that only the steps can tell); `unknown` while only a
// look-up of the steps or of BASE_PATTERN can tell.
enum class Keep { as_is, steps, unknown };

// Tells, from what the walk already knows, whether the processor's own steps give `value` back
// as it is: a text with nothing markup-like in it, or a plain value, while `_recurse` (and for
// a text `_process_str`) are the processor's own. Every value takes the steps when the key path
// is the caller's own sequence, which `+` extends for each value in Python. `asked` is as for
// recurse(). Runs no Python code and allocates nothing, so `value` may be borrowed.
Keep tell_kept(Walk &w, const KeyPath &path, PyObject *value, bool asked) {
    if (!path.lazy()) return Keep::steps;
    const bool text = PyUnicode_Check(value);
    if (!text && !plain_value(value)) return Keep::steps;
    if (!w.steps.knows_own(w.self, recurse_own, asked)) return Keep::unknown;
    if (!text) return Keep::as_is;
    if (!w.steps.knows_own(w.self, str_own, true)) return Keep::unknown;
    PyObject *pattern = w.known_base_pattern();
    if (!pattern) return Keep::unknown;
    return scanned_markup_like(pattern, value) == 0 ? Keep::as_is : Keep::steps;
}

// The same question with the container's own look-up made: `self._recurse`, which the container's
// step looks up for each of its values (so a failure of it is the container's). The look-up
// compares keys of the instance and class dicts, whose `__eq__` may run Python code. What the
// value's own `_recurse` looks up next (`_process_str` and BASE_PATTERN, for a text) answers here
// only from what the walk knows; else the value takes the steps, where those look-ups are made
// and a failure of one is reported as the value's, with its key path. The caller holds `value`.
bool kept_as_is(Walk &w, const KeyPath &path, nb::handle value, bool asked) {
    const Keep told = tell_kept(w, path, value.ptr(), asked);
    if (told != Keep::unknown) return told == Keep::as_is;
    if (!w.steps.resolves_to<recurse_method>(w.self, GLUE_NAME("_recurse"), recurse_own, asked)) return false;
    if (!PyUnicode_Check(value.ptr())) return true;
    if (!w.steps.knows_own(w.self, str_own, true)) return false;
    PyObject *pattern = w.known_base_pattern();
    return pattern && scanned_markup_like(pattern, value) == 0;
}

// The level that the values of one container kept as they are stand on: a step would enter a
// level for each, so that a walk at the recursion limit fails on them; entered at the first
// such value and held while they follow one another, it is left before any other value takes
// the steps (which enter their own).
class LeafLevel {
public:
    explicit LeafLevel(Walk &w) : w_(w) {}
    void enter() {
        if (!level_) level_.emplace(w_.depth, " while processing markups");
    }
    void leave() { level_.reset(); }

private:
    Walk &w_;
    std::optional<glue::WalkDepth::Level> level_;
};

// Keys that hash and compare without running Python code: a copy of a dict of such keys and
// the dict their insertion makes are the same to every observer.
bool plain_key(PyObject *key) {
    return PyUnicode_CheckExact(key) || PyLong_CheckExact(key) || PyBool_Check(key) || PyFloat_CheckExact(key) ||
           key == Py_None;
}

// The (key, processed value) pairs of a mapping that is not a plain dict, one per request.
class ProcessedPairs : public glue::Producer {
public:
    ProcessedPairs(Walk &w, nb::handle index, nb::handle items)
        : self_(nb::borrow(w.self)), cls_(nb::borrow(w.c.cls)), locations_(nb::borrow(w.locations)),
          index_(nb::borrow(index)), items_(nb::borrow(items)) {}

    nb::object next(nb::handle) override {
        PyObject *item = PyIter_Next(items_.ptr());
        if (!item) {
            if (PyErr_Occurred()) glue::fail();
            return nb::object();
        }
        nb::object pair = nb::steal(item), key, value;
        std::tie(key, value) = glue::unpack_pair(pair);
        Call c(self_.ptr(), cls_.ptr());
        KeyPath parent(index_);
        Walk w{c, self_, locations_, parent};
        KeyPath child(parent, key);
        return nb::make_tuple(key, recurse_step(w, value, child));
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(self_.ptr());
        Py_VISIT(cls_.ptr());
        Py_VISIT(locations_.ptr());
        Py_VISIT(index_.ptr());
        Py_VISIT(items_.ptr());
        return 0;
    }

private:
    nb::object self_, cls_, locations_, index_, items_;
};

// Puts the processed form of one item of a plain dict or list into the result: the item itself
// when it is kept as it is (`told`, or kept_as_is() when only a look-up can tell), else what the
// steps make of it. The walk holds `key` and `value` (`key` null for a list item, found at
// `position`). `asked` is updated for the next item.
WALK_LINK nb::object processed_item(Walk &w, const KeyPath &path, nb::handle key, Py_ssize_t position,
                                    nb::handle value, Keep told, bool &asked, LeafLevel &leaves) {
    const bool kept = told == Keep::unknown ? kept_as_is(w, path, value, asked) : told == Keep::as_is;
    // Before 3.12 a collection may start at the allocation that stores the result, so the walk's
    // answers are checked again for the next item.
    asked = kept && glue::python_runs_only_when_called;
    if (kept) {
        leaves.enter();
        return nb::borrow(value);
    }
    leaves.leave();
    if (key.ptr()) {
        KeyPath child(path, key);
        return recurse_step(w, value, child);
    }
    KeyPath child(path, position);
    return recurse_step(w, value, child);
}

// A new dict of the pairs of `dict` before the walk's position `end`, copied with no collection
// (whose callbacks could change the dict) meanwhile. Kept out of the walk's levels, whose stack
// it would enlarge.
[[gnu::noinline]] nb::object leading_pairs(nb::handle dict, Py_ssize_t end) {
    glue::NoCollection quiet;
    nb::object result = glue::new_dict();
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (at < end && PyDict_Next(dict.ptr(), &at, &key, &value))
        if (PyDict_SetItem(result.ptr(), key, value) < 0) glue::fail();
    return result;
}

// A plain dict is rebuilt directly, in its own order, as `for key, value in data.items()` meets
// its pairs (glue::DictItems: a dict changed during the walk raises as the interpreter's dict
// iterator does). Its leading values kept as they are (under keys of the built-in kinds) are
// told from what the walk knows, which runs and allocates nothing: the dict is as the walk met
// it while they last, and they are read borrowed. The result is made at the first other pair,
// which the walk holds from then on, from the pairs before it; a dict of such values alone is
// copied whole.
nb::object process_dict(Walk &w, nb::handle dict, const KeyPath &path) {
    glue::DictItems items(dict);
    LeafLevel leaves(w);
    bool asked = false;
    Py_ssize_t leading_end;
    PyObject *k, *v;
    Keep told;
    for (;;) {
        leading_end = items.position();
        if (!items.next_borrowed(k, v)) {
            glue::NoCollection quiet;
            return glue::checked(PyDict_Copy(dict.ptr()));
        }
        told = tell_kept(w, path, v, asked);
        if (told != Keep::as_is || !plain_key(k)) break;
        leaves.enter();
        asked = true;
    }
    nb::object key = nb::borrow(k), value = nb::borrow(v);
    nb::object result = leading_pairs(dict, leading_end); // those before this one, as the walk met them
    for (;;) {
        {
            ItemScope scope(w);
            const nb::object item_key = std::move(key), item_value = std::move(value);
            nb::object processed = processed_item(w, path, item_key, 0, item_value, told, asked, leaves);
            if (PyDict_SetItem(result.ptr(), item_key.ptr(), processed.ptr()) < 0) glue::fail();
            // A key of a class of its own may hash and compare in Python.
            if (!plain_key(item_key.ptr())) w.python_may_run();
        } // the pair is released before the scope tells whether that may have run Python code
        if (!items.next(key, value)) break;
        told = tell_kept(w, path, value.ptr(), asked);
    }
    return result;
}

// A plain list or tuple as a list iterator walks it: the size is read at every step. As for a
// plain dict, the leading items kept as they are are read borrowed, and the result is made at
// the first other item.
nb::object process_sequence(Walk &w, nb::handle sequence, const KeyPath &path) {
    PyObject *seq = sequence.ptr();
    LeafLevel leaves(w);
    bool asked = false;
    Py_ssize_t i = 0;
    Keep told;
    for (;; ++i) {
        if (i >= PySequence_Fast_GET_SIZE(seq)) {
            glue::NoCollection quiet;
            return glue::checked(PySequence_List(seq));
        }
        told = tell_kept(w, path, PySequence_Fast_GET_ITEM(seq, i), asked);
        if (told != Keep::as_is) break;
        leaves.enter();
        asked = true;
    }
    nb::object value = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
    nb::object result;
    {
        glue::NoCollection quiet;
        result = glue::checked(PyList_New(i));
        for (Py_ssize_t j = 0; j < i; ++j) PyList_SET_ITEM(result.ptr(), j, Py_NewRef(PySequence_Fast_GET_ITEM(seq, j)));
    }
    for (;;) {
        {
            ItemScope scope(w);
            const nb::object item = std::move(value);
            nb::object processed = processed_item(w, path, nb::handle(), i, item, told, asked, leaves);
            if (PyList_Append(result.ptr(), processed.ptr()) < 0) glue::fail();
        } // the item is released before the scope tells whether that may have run Python code
        if (++i >= PySequence_Fast_GET_SIZE(seq)) break;
        value = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
        told = tell_kept(w, path, value.ptr(), asked);
    }
    return result;
}

// Any other mapping class is called with the processed pairs, produced as it consumes them.
[[gnu::noinline]] nb::object process_other_mapping(Walk &w, nb::handle data, const KeyPath &path) {
    nb::object mapping = nb::borrow(data);
    nb::object items = nb::iter(mapping.attr(GLUE_NAME("items"))());
    auto pairs = std::make_unique<ProcessedPairs>(w, path.list(), items);
    nb::object result = nb::borrow((PyObject *) Py_TYPE(mapping.ptr()))(glue::make_generator(std::move(pairs), "<genexpr>"));
    w.python_may_run();
    return result;
}

nb::object process_mutable_mapping(Walk &w, nb::handle data, const KeyPath &path) {
    if (PyDict_CheckExact(data.ptr())) return process_dict(w, data, path); // which holds the dict
    return process_other_mapping(w, data, path);
}

nb::object process_iterable(Walk &w, nb::handle data, const KeyPath &path) {
    nb::object iterable = nb::borrow(data);
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr())) return process_sequence(w, iterable, path);
    nb::list result = glue::new_list();
    // Any other iterable is iterated by its own code.
    nb::object iterator = nb::iter(iterable);
    for (Py_ssize_t i = 0;; ++i) {
        ItemScope scope(w);
        PyObject *next = PyIter_Next(iterator.ptr());
        w.python_may_run();
        if (!next) {
            if (PyErr_Occurred()) glue::fail();
            break;
        }
        nb::object item = nb::steal(next);
        KeyPath child(path, i);
        nb::object processed = recurse_step(w, item, child);
        if (PyList_Append(result.ptr(), processed.ptr()) < 0) glue::fail();
    }
    return std::move(result);
}

// A mapping or any other iterable (a text included): what a reference writes back.
bool is_container(Walk &w, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v) || PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v)) return true;
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return false;
    return is_instance(value, w.global(GLUE_NAME("MutableMapping"))) ||
           is_instance(value, w.global(GLUE_NAME("Iterable")));
}

// Stores a reference result into the caller's data, in place of the markup string.
void write_back(Walk &w, nb::handle value, nb::handle index) {
    nb::object target = nb::getattr(w.self, GLUE_NAME("original"));
    Py_ssize_t n = PyObject_Size(index.ptr());
    if (n < 0) glue::fail();
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        nb::object step = nb::steal(PySequence_GetItem(index.ptr(), i));
        if (!step.is_valid()) glue::fail();
        target = target[step];
    }
    nb::object last = nb::steal(PySequence_GetItem(index.ptr(), n - 1));
    if (!last.is_valid()) glue::fail();
    if (PyObject_SetItem(target.ptr(), last.ptr(), value.ptr()) < 0) glue::fail();
}

// What a pass of the string loop has already seen. The texts are remembered by hash and length
// only: a text that keeps growing would otherwise hold every earlier text in memory.
struct SeenTexts {
    struct Hash {
        size_t operator()(const std::pair<Py_hash_t, Py_ssize_t> &p) const {
            return (size_t) p.first ^ ((size_t) p.second * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_set<std::pair<Py_hash_t, Py_ssize_t>, Hash> texts;

    /// Remembers `text`; false when it was seen before.
    bool add(nb::handle text) {
        Py_hash_t hash = PyObject_Hash(text.ptr());
        if (hash == -1 && PyErr_Occurred()) glue::fail();
        Py_ssize_t length = PyObject_Size(text.ptr());
        if (length < 0) glue::fail();
        return texts.emplace(hash, length).second;
    }
};

// The passes left to the outermost string loop running on this thread, shared by the loops
// nested in it; null while no string loop runs.
thread_local size_t *passes_left = nullptr;

// Gives a string loop its pass budget: its own when it is the outermost, else the enclosing one's.
class PassBudget {
public:
    PassBudget() : outer_(passes_left == nullptr) {
        if (outer_) passes_left = &own_;
    }
    ~PassBudget() {
        if (outer_) passes_left = nullptr;
    }
    PassBudget(const PassBudget &) = delete;
    PassBudget &operator=(const PassBudget &) = delete;

    /// Takes one pass; false when none is left.
    bool take() {
        if (*passes_left == 0) return false;
        --*passes_left;
        return true;
    }

private:
    bool outer_;
    size_t own_ = max_string_passes;
};

// Reports to the walk, when it ends, that Python code may have run in its scope.
class MayRunPython {
public:
    explicit MayRunPython(Walk &w) : w_(w) {}
    ~MayRunPython() { w_.python_may_run(); }
    MayRunPython(const MayRunPython &) = delete;
    MayRunPython &operator=(const MayRunPython &) = delete;

private:
    Walk &w_;
};

// Expands the markups of one string, one markup kind per pass, until none is left.
nb::object process_str(Walk &w, nb::handle data, const KeyPath &path) {
    // Most strings hold nothing markup-like, which the module's own pattern tells without
    // running Python code; seekers, handlers and any other pattern run it.
    if (scanned_markup_like(w.base_pattern(), data) == 0) return nb::borrow(data);
    MayRunPython runs(w);
    nb::object text = nb::borrow(data);
    SeenTexts seen;
    PassBudget budget;
    for (size_t passes = 0;; ++passes) {
        if (!markup_like(w.global(GLUE_NAME("BASE_PATTERN")), text)) return text;

        nb::object seeker, handler, match;
        nb::object actions = nb::getattr(w.self, GLUE_NAME("_actions"));
        for (nb::handle pair : actions) {
            std::tie(seeker, handler) = glue::unpack_pair(pair);
            PyObject *argv[1] = {text.ptr()};
            PyObject *found = PyObject_Vectorcall(seeker.ptr(), argv, 1, nullptr);
            if (!found) glue::fail();
            match = nb::steal(found);
            if (truth(match)) break;
            match.reset();
        }
        if (!match.is_valid()) return text;

        if (!budget.take())
            glue::raise(w.global(GLUE_NAME("MarkupError"))(glue::format(
                "Markups still expanding after %zu passes: \nIndex:  %U\nMarkup: %S\n", max_string_passes,
                dotted(path.list()).ptr(), data.ptr())));
        nb::object result = call_with_locations(handler, {match, text, path.list()}, w.locations);
        const bool is_text = PyUnicode_Check(result.ptr());

        // A pass that changes nothing has nothing more to expand (%ENC{}, say): the text is
        // the result, and a reference that gave it back is not written back either.
        if (is_text && equal(result, text)) return result;
        if (is_text && PyUnicode_GET_LENGTH(result.ptr()) > max_expanded_length)
            glue::raise(w.global(GLUE_NAME("MarkupError"))(glue::format(
                "Markups expanded past %zd characters: \nIndex:  %U\nMarkup: %S\n", max_expanded_length,
                dotted(path.list()).ptr(), data.ptr())));

        if (equal(seeker, nb::getattr(w.self, GLUE_NAME("match_reference_markup"))) && is_container(w, result)) {
            write_back(w, result, path.list());
            w.python_may_run();
            return recurse_step(w, result, path);
        }
        if (!is_text) {
            w.python_may_run();
            return recurse_step(w, result, path);
        }

        if (passes == 0) seen.add(text);
        if (!seen.add(result))
            glue::raise(w.global(GLUE_NAME("MarkupError"))(
                handler_message("Detected recursion markup", path.list(), result)));
        text = std::move(result);
    }
}

// ---------------------------------------------------------------------------------------------
// Processor: construction, call and walk

nb::object init_method(Call &c) {
    nb::handle self = c.self;
    nb::setattr(self, GLUE_NAME("_inhibit_recurse_exception"), nb::handle(Py_False));
    nb::setattr(self, GLUE_NAME("_yaml_loader_cls"), c[6]);
    nb::dict kwargs = glue::new_dict();
    static const char *const names[] = {"reference", "callable", "env_var", "include_file",
                                        "ask",       "encode",   "yaml_loader_cls"};
    for (size_t i = 0; i < 7; ++i) kwargs[names[i]] = c[i];
    nb::setattr(self, GLUE_NAME("kwargs"), kwargs);
    nb::setattr(self, GLUE_NAME("_actions"), glue::new_list());

    // The priority of the markup kinds in the string loop.
    struct Kind {
        size_t switch_index;
        const char *seeker, *handler;
    };
    static const Kind kinds[] = {
        {0, "match_reference_markup", "p_reference_markup"},
        {2, "match_env_markup", "p_environ_markup"},
        {3, "match_include_file_markup", "p_file_markup"},
        {4, "match_ask_markup", "p_ask_markup"},
        {5, "match_enc_markup", "p_enc_markup"},
        {1, "match_callable_markup", "p_callable_markup"},
    };
    for (const Kind &kind : kinds) {
        if (!truth(c[kind.switch_index])) continue;
        nb::object actions = nb::getattr(self, GLUE_NAME("_actions"));
        actions.attr(GLUE_NAME("append"))(nb::make_tuple(nb::getattr(self, kind.seeker), nb::getattr(self, kind.handler)));
    }
    return nb::none();
}

nb::object call_method(Call &c) {
    nb::setattr(c.self, GLUE_NAME("original"), c[0]);
    KeyPath root(nb::list{});
    Walk w{c, c.self, c[1], root};
    return recurse_step(w, c[0], root);
}

nb::object recurse_method(Call &c) {
    KeyPath path(c[1]);
    Walk w{c, c.self, c[2], path};
    return recurse(w, c[0], path);
}

nb::object process_mutable_mapping_method(Call &c) {
    KeyPath path(c[1]);
    Walk w{c, c.self, c[2], path};
    return process_mutable_mapping(w, c[0], path);
}

nb::object process_iterable_method(Call &c) {
    KeyPath path(c[1]);
    Walk w{c, c.self, c[2], path};
    return process_iterable(w, c[0], path);
}

nb::object process_str_method(Call &c) {
    KeyPath path(c[1]);
    Walk w{c, c.self, c[2], path};
    return process_str(w, c[0], path);
}

// ---------------------------------------------------------------------------------------------
// Seekers: the first match of the markup kind's pattern, anywhere in the text.

nb::object seek(const Call &c, nb::handle pattern_name) {
    return c.global(pattern_name).attr(GLUE_NAME("search"))(c[0]);
}

nb::object match_callable_markup(Call &c) { return seek(c, GLUE_NAME("CALLABLE_PATTERN")); }
nb::object match_reference_markup(Call &c) { return seek(c, GLUE_NAME("REFERENCE_PATTERN")); }
nb::object match_include_file_markup(Call &c) { return seek(c, GLUE_NAME("INCLUDE_FILE_PATTERN")); }
nb::object match_env_markup(Call &c) { return seek(c, GLUE_NAME("ENV_PATTERN")); }
nb::object match_ask_markup(Call &c) { return seek(c, GLUE_NAME("ASK_PATTERN")); }
nb::object match_enc_markup(Call &c) { return seek(c, GLUE_NAME("ENC_PATTERN")); }

nb::object group(nb::handle match, int n) { return match.attr(GLUE_NAME("group"))(n); }

[[noreturn]] void raise_caught(const Call &c, nb::handle index, nb::handle markup, nb::python_error &cause) {
    glue::ExceptScope handling(cause);
    glue::raise_from(c.global(GLUE_NAME("MarkupError"))(
                         handler_message("Caught error while processing markups", index, markup)),
                     cause);
}

// ---------------------------------------------------------------------------------------------
// Handlers

// %{dotted.path}: the value at that path of the processed data, refusing references that lead
// back to their own string or name a value that contains it.
nb::object p_reference_markup(Call &c) {
    nb::handle match = c[0], data = c[1], index = c[2];
    if (!truth(match)) return nb::none();
    nb::object path = group(match, 2), markup = group(match, 0);
    nb::object chainget = c.global(GLUE_NAME("utils")).attr(GLUE_NAME("chainget"));
    nb::object value;
    try {
        value = chainget(nb::getattr(c.self, GLUE_NAME("original")), path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_caught(c, index, markup, e);
    }
    nb::object current = chainget(nb::getattr(c.self, GLUE_NAME("original")), index);
    bool recursive = equal(value, current);
    if (!recursive) {
        nb::object steps = path.attr(GLUE_NAME("split"))(".");
        nb::object head = glue::checked(PySequence_GetSlice(index.ptr(), 0, glue::length(steps)));
        recursive = equal(steps, head);
    }
    if (recursive)
        glue::raise(c.global(GLUE_NAME("MarkupError"))(handler_message("Detected recursion markup", index, markup)));
    if (equal(markup, data)) return value;
    return splice(data, markup, value);
}

// %ENV{NAME}: the variable's value now, the empty text when it is not set.
nb::object p_environ_markup(Call &c) {
    nb::handle match = c[0], data = c[1];
    if (!truth(match)) return nb::borrow(data);
    nb::object environ = c.global(GLUE_NAME("os")).attr(GLUE_NAME("environ"));
    nb::object value = environ.attr(GLUE_NAME("get"))(group(match, 2), "");
    return splice(data, group(match, 0), value);
}

// %ASK{description}: the answer typed for a prompt naming the value's key path.
nb::object p_ask_markup(Call &c) {
    nb::handle match = c[0], data = c[1], index = c[2];
    if (!truth(match)) return nb::borrow(data);
    nb::object lines = c.global(GLUE_NAME("wrap_split"))(dotted(index));
    nb::object joined = nb::str("\n").attr(GLUE_NAME("join"))(lines);
    nb::object prompt = nb::str("\nEnter value for {}").attr(GLUE_NAME("format"))(joined);
    nb::object description = group(match, 2);
    if (truth(description)) prompt = prompt + nb::str("\n{}").attr(GLUE_NAME("format"))(description);
    prompt = prompt + nb::str(": ");
    nb::object ask = c.global(GLUE_NAME("ask_for_input"));
    PyObject *argv[1] = {prompt.ptr()};
    PyObject *answer = PyObject_Vectorcall(ask.ptr(), argv, 0, GLUE_KEYWORD("prompt_text"));
    if (!answer) glue::fail();
    return splice(data, group(match, 0), nb::steal(answer));
}

// %ENC{encoded text, prefix=name}: the plaintext of the secret, with one warning per
// representer class while the shared fallback key is in use.
nb::object p_enc_markup(Call &c) {
    nb::handle match = c[0], data = c[1];
    if (!truth(match)) return nb::borrow(data);
    nb::object encoded = group(match, 2), prefix = group(match, 4);
    if (!truth(encoded)) return nb::borrow(data);
    nb::dict kwargs = glue::new_dict();
    kwargs["secret_string"] = encoded;
    if (truth(prefix)) kwargs["prefix"] = prefix;
    nb::object secret = call_with_keywords(c.global(GLUE_NAME("SecretString")), kwargs);
    nb::object representer = secret.attr(GLUE_NAME("representer"));
    nb::object key = representer.attr(GLUE_NAME("key"));
    if (equal(key, representer.attr(GLUE_NAME("DEFAULT_KEY")))) {
        // Held: the look-up below may run Python code that gives the representer another class.
        nb::object cls = nb::borrow((PyObject *) Py_TYPE(representer.ptr()));
        if (!truth(nb::getattr(cls, GLUE_NAME("LOGGED_KEY_WARNING")))) {
            glue::log(c, glue::Level::warning, default_key_warning);
            nb::setattr(cls, GLUE_NAME("LOGGED_KEY_WARNING"), nb::handle(Py_True));
        }
    }
    nb::object plaintext = secret.attr(GLUE_NAME("plaintext"));
    return splice(data, group(match, 0), plaintext);
}

// Loads the included file: through the processor's loader class, hanging the locations it
// records into the caller's tree, or else with yaml.safe_load.
nb::object load_included(Call &c, nb::handle path, nb::handle data, nb::handle index, nb::handle locations) {
    nb::object loader_cls = nb::getattr(c.self, GLUE_NAME("_yaml_loader_cls"));
    if (truth(loader_cls)) {
        nb::object included = locations.is_none() ? nb::none() : nb::object(glue::new_dict());
        nb::object kwargs = nb::getattr(c.self, GLUE_NAME("kwargs"));
        nb::object cls = nb::borrow((PyObject *) Py_TYPE(c.self.ptr()));
        nb::object processor = call_with_keywords(cls, kwargs);
        nb::object loader = loader_cls(nb::arg("markupprocessor") = processor);
        nb::object value = call_with_locations(loader.attr(GLUE_NAME("load")), {path}, included);
        if (!locations.is_none()) {
            try {
                nb::object node = c.global(GLUE_NAME("utils")).attr(GLUE_NAME("chainget"))(locations, index);
                if (PyObject_SetItem(node.ptr(), data.ptr(), included.ptr()) < 0) glue::fail();
            } catch (nb::python_error &e) {
                // The string has no entry in the tree: there is nothing to hang the file's tree on.
                if (!e.matches(PyExc_KeyError)) throw;
            }
        }
        return value;
    }
    nb::object file = c.global(GLUE_NAME("open"))(path);
    nb::object value;
    try {
        value = c.global(GLUE_NAME("yaml")).attr(GLUE_NAME("safe_load"))(file);
    } catch (nb::python_error &failure) {
        glue::ExceptScope handling(failure);
        file.attr(GLUE_NAME("close"))();
        throw;
    }
    file.attr(GLUE_NAME("close"))();
    return value;
}

// %INCLUDE{path}: the content of another YAML file.
nb::object p_file_markup(Call &c) {
    nb::handle match = c[0], data = c[1], index = c[2], locations = c[3];
    if (!truth(match)) return nb::borrow(data);
    nb::object value;
    try {
        value = load_included(c, group(match, 2), data, index, locations);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_caught(c, index, group(match, 0), e);
    }
    if (!PyUnicode_Check(value.ptr())) return value;
    return splice(data, group(match, 0), value);
}

// Splits the argument text of a callable markup at its commas: from the start of what is left,
// the shortest run of pieces that reads as one literal is one argument; when not even the whole
// rest reads as one, its first piece is an argument as text.
nb::list split_arguments(const Call &c, nb::handle argument_text) {
    nb::object literal_eval = c.global(GLUE_NAME("ast")).attr(GLUE_NAME("literal_eval"));
    nb::object rest = argument_text.attr(GLUE_NAME("strip"))(", \t");
    if (!PyUnicode_Check(rest.ptr())) throw nb::type_error("argument text must be a str");
    nb::list argv = glue::new_list();
    Py_ssize_t size = 0;
    while (PyUnicode_GET_LENGTH(rest.ptr()) > 0) {
        PyObject *s = rest.ptr();
        Py_ssize_t length = PyUnicode_GET_LENGTH(s);
        size = size + 1 <= length ? PyUnicode_FindChar(s, ',', size + 1, length, 1) : -1;
        if (size == -2) glue::fail();
        nb::object arg;
        const Py_ssize_t first_comma = PyUnicode_FindChar(s, ',', 0, length, 1);
        if (first_comma == -2) glue::fail();
        if (first_comma == -1) {
            arg = rest;
            rest = nb::str("");
        } else if (size == -1) {
            arg = rest;
            size = length;
        } else {
            arg = nb::steal(PyUnicode_Substring(s, 0, size));
            if (!arg.is_valid()) glue::fail();
        }
        try {
            argv.append(literal_eval(arg));
            Py_ssize_t from = size + 1 < PyUnicode_GET_LENGTH(rest.ptr()) ? size + 1 : PyUnicode_GET_LENGTH(rest.ptr());
            nb::object tail = nb::steal(PyUnicode_Substring(rest.ptr(), from, PyUnicode_GET_LENGTH(rest.ptr())));
            if (!tail.is_valid()) glue::fail();
            rest = tail.attr(GLUE_NAME("lstrip"))();
            size = 0;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (PyUnicode_GET_LENGTH(rest.ptr()) == 0) {
                argv.append(arg);
            } else if (size == PyUnicode_GET_LENGTH(rest.ptr())) {
                Py_ssize_t comma = PyUnicode_FindChar(rest.ptr(), ',', 0, size, 1);
                if (comma == -2) glue::fail();
                nb::object first = nb::steal(PyUnicode_Substring(rest.ptr(), 0, comma));
                nb::object after = nb::steal(PyUnicode_Substring(rest.ptr(), comma + 1, size));
                if (!first.is_valid() || !after.is_valid()) glue::fail();
                argv.append(first.attr(GLUE_NAME("rstrip"))());
                rest = after.attr(GLUE_NAME("lstrip"))();
                size = 0;
            }
        }
    }
    return argv;
}

// %CALLABLE{dotted.name(arguments)}: the result of calling the named object with the literal
// (or, failing that, text) arguments.
nb::object p_callable_markup(Call &c) {
    nb::handle match = c[0], data = c[1], index = c[2];
    if (!truth(match)) return nb::borrow(data);
    nb::object value;
    try {
        nb::object target = c.global(GLUE_NAME("import_utils")).attr(GLUE_NAME("import_from_name"))(group(match, 2));
        nb::object argument_text = group(match, 4);
        if (truth(argument_text)) {
            nb::list argv = split_arguments(c, argument_text);
            PyObject *result = PyObject_Call(target.ptr(), nb::tuple(argv).ptr(), nullptr);
            if (!result) glue::fail();
            value = nb::steal(result);
        } else {
            value = target();
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_caught(c, index, group(match, 0), e);
    }
    if (!PyUnicode_Check(value.ptr())) return value;
    return splice(data, group(match, 0), value);
}

// ---------------------------------------------------------------------------------------------
// ask_for_input

nb::object ask_for_input(Call &c) {
    PyObject *out = PySys_GetObject("stdout"); // borrowed
    if (!out) glue::raise(PyExc_RuntimeError, "lost sys.stdout");
    nb::borrow(out).attr(GLUE_NAME("write"))(nb::str(c[0]));
    return c.global(GLUE_NAME("input"))();
}

} // namespace

GLUE_MODULE(markup, m) {
    glue::register_generator_type(m);
    m.attr("__doc__") = "Expansion of the markups written inside the strings of loaded YAML datafiles.";
    m.attr("os") = glue::import("os");
    m.attr("logging") = glue::import("logging");
    nb::object re = glue::import("re");
    m.attr("re") = re;
    m.attr("ast") = glue::import("ast");
    m.attr("yaml") = glue::import("yaml");
    nb::object abc = glue::import("collections.abc");
    m.attr("Iterable") = abc.attr("Iterable");
    m.attr("MutableMapping") = abc.attr("MutableMapping");
    m.attr("MarkupError") = glue::import("velmo.utils.yaml.exceptions").attr("MarkupError");
    m.attr("utils") = glue::import("velmo.utils.utils");
    m.attr("import_utils") = glue::import("velmo.utils.import_utils");
    m.attr("wrap_split") = glue::import("velmo.utils.strings").attr("wrap_split");
    m.attr("SecretString") = glue::import("velmo.utils.glimmet").attr("SecretString");
    m.attr("logger") = m.attr("logging").attr("getLogger")("velmo.utils.yaml.markup");

    nb::object compile = re.attr("compile");
    nb::object base_pattern = compile(base_pattern_text);
    Module::make(m).base_pattern = base_pattern;
    m.attr("BASE_PATTERN") = base_pattern;
    m.attr("REFERENCE_PATTERN") = compile("(%{ *(.+?) *})");
    m.attr("CALLABLE_PATTERN") = compile("(%CALLABLE{ *(.+?)(\\((.*)\\))* *})");
    m.attr("INCLUDE_FILE_PATTERN") = compile("(%INCLUDE{ *(.+?) *})");
    m.attr("ENV_PATTERN") = compile("(%ENV{ *([0-9a-zA-Z\\_]+) *})");
    m.attr("ASK_PATTERN") = compile("(%ASK{ *(.*?) *})");
    m.attr("ENC_PATTERN") = compile("(%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\\_]+))? *})");

    glue::function<ask_for_input>(m, "ask_for_input", "prompt_text",
                                  "Write *prompt_text* to standard output and return the line read from\n"
                                  "standard input, without its line end (as input() reads it).");

    glue::ClassBuilder(m, "Processor", {},
                       "Walks loaded YAML data and returns a processed copy in which the enabled markups\n"
                       "of every string are expanded: %{dotted.path}, %ENV{NAME}, %INCLUDE{path},\n"
                       "%ASK{text}, %ENC{encoded text, prefix=name} and %CALLABLE{dotted.name(arguments)}.")
        .method<init_method>("__init__",
                             "self, reference=True, callable=True, env_var=True, include_file=True, ask=True, "
                             "encode=True, yaml_loader_cls=None",
                             "Enable the markup kinds whose switch is true: reference %{dotted.path},\n"
                             "callable %CALLABLE{...}, env_var %ENV{NAME}, include_file %INCLUDE{path},\n"
                             "ask %ASK{text} and encode %ENC{...}. *yaml_loader_cls* is the loader class\n"
                             "for included files (velmo.utils.yaml.Loader records their positions), or\n"
                             "None to read them with yaml.safe_load.")
        .method<call_method>("__call__", "self, data, locations=None",
                             "Return the processed copy of *data*; *locations* is its locations tree or None.")
        .method<recurse_method>("_recurse", "self, data, index, locations=None",
                                "Return the processed form of *data*, found at key path *index*.")
        .method<process_mutable_mapping_method>("_process_mutable_mapping", "self, data, index, locations=None",
                                                "Return a new mapping of the class of *data* with processed values.")
        .method<process_iterable_method>("_process_iterable", "self, data, index, locations=None",
                                         "Return a new list of the processed items of *data*.")
        .method<match_callable_markup>("match_callable_markup", "self, data",
                                       "The first CALLABLE_PATTERN match in the text *data*, or None.")
        .method<match_reference_markup>("match_reference_markup", "self, data",
                                        "The first REFERENCE_PATTERN match in the text *data*, or None.")
        .method<match_include_file_markup>("match_include_file_markup", "self, data",
                                           "The first INCLUDE_FILE_PATTERN match in the text *data*, or None.")
        .method<match_env_markup>("match_env_markup", "self, data",
                                  "The first ENV_PATTERN match in the text *data*, or None.")
        .method<match_ask_markup>("match_ask_markup", "self, data",
                                  "The first ASK_PATTERN match in the text *data*, or None.")
        .method<match_enc_markup>("match_enc_markup", "self, data",
                                  "The first ENC_PATTERN match in the text *data*, or None.")
        .method<process_str_method>("_process_str", "self, data, index, locations=None",
                                    "Expand the markups of the text *data* until none of an enabled kind is left.")
        .method<p_reference_markup>("p_reference_markup", "self, match, data, index, locations=None",
                                    "Expand %{dotted.path} in *data*: the value at that path of the processed\n"
                                    "data, the value itself when the markup is the whole string, else spliced in\n"
                                    "as text. A mapping or list result is also written back into the input data\n"
                                    "at *index*.")
        .method<p_callable_markup>("p_callable_markup", "self, match, data, index, locations=None",
                                   "Expand %CALLABLE{dotted.name(arguments)} in *data*: the named callable is\n"
                                   "imported and called with the literal arguments; a text result is spliced in,\n"
                                   "any other replaces the string.")
        .method<p_file_markup>("p_file_markup", "self, match, data, index, locations=None",
                               "Expand %INCLUDE{path} in *data*: the YAML file at *path* (relative to the\n"
                               "working directory), loaded with the processor's loader class if it has one;\n"
                               "a text is spliced in, any other content replaces the string.")
        .method<p_environ_markup>("p_environ_markup", "self, match, data, index, locations=None",
                                  "Replace %ENV{NAME} in *data* by the environment variable's value, or by the\n"
                                  "empty text when it is not set.")
        .method<p_ask_markup>("p_ask_markup", "self, match, data, index, locations=None",
                              "Replace %ASK{text} in *data* by the line typed at the prompt that\n"
                              "ask_for_input shows for the key path *index* and the text.")
        .method<p_enc_markup>("p_enc_markup", "self, match, data, index, locations=None",
                              "Replace %ENC{encoded, prefix=name} in *data* by the plaintext of the\n"
                              "SecretString of the encoded text and prefix; warns once per representer\n"
                              "class when the fallback key is in use.")
        .build();
}
