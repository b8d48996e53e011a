// velmo.utils.ansi: removal of ANSI CSI control sequences (colours, cursor movement, erasing).
#include <glue/glue.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nb = nanobind;
using glue::Call;

namespace {

constexpr const char *escape_pattern = "(\\x9B|\\x1B\\[)[0-?]*[ -\\/]*[@-~]";
constexpr Py_UCS4 ESC = 0x1B, CSI = 0x9B;

// The pattern the module body compiled: while the global ESCAPE_SEQUENCE is this object, its
// matches are what the scanner below finds.
struct State {
    nb::object pattern;
    auto members() { return std::array{&pattern}; }
};
using Module = glue::ModuleState<State>;

// Length of the CSI sequence starting at `text[i]` (an introducer), or 0 when none starts there.
// Greedy as the module pattern: parameters, then intermediates, then one final character.
template <typename Char> size_t sequence_at(const Char *text, size_t i, size_t n) {
    size_t j;
    if (text[i] == CSI) j = i + 1;
    else if (i + 1 < n && text[i + 1] == '[') j = i + 2;
    else return 0;
    while (j < n && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
    while (j < n && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
    if (j < n && text[j] >= 0x40 && text[j] <= 0x7E) return j + 1 - i;
    // Backtracking cannot help: a parameter or intermediate character given back is never a
    // final character, so no shorter match exists at this position.
    return 0;
}

// A block of 16 bytes of characters compared at once: SSE2 (part of every x86-64 processor)
// where there is one, and otherwise one character at a time.
#if defined(__SSE2__)
#define VELMO_ANSI_SSE2 1
template <typename Char> struct Block {
    static constexpr size_t size = 16 / sizeof(Char);

    // The introducers among the block `v`: each lane all ones where one is, else zero.
    static __m128i hits(__m128i v) {
        if constexpr (sizeof(Char) == 1)
            return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8((char) ESC)), _mm_cmpeq_epi8(v, _mm_set1_epi8((char) CSI)));
        else if constexpr (sizeof(Char) == 2)
            return _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(ESC)), _mm_cmpeq_epi16(v, _mm_set1_epi16((short) CSI)));
        else
            return _mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32(ESC)), _mm_cmpeq_epi32(v, _mm_set1_epi32(CSI)));
    }
    // Bit mask (one bit per byte) of the introducers among the block `v`.
    static unsigned introducers(__m128i v) { return (unsigned) _mm_movemask_epi8(hits(v)); }
    // Bit mask (one bit per character) of the introducers among the 16 characters at `p`:
    // wider lanes are narrowed to bytes first (all ones stays all ones).
    static unsigned sixteen(const Char *p) {
        if constexpr (sizeof(Char) == 1) {
            return introducers(load(p));
        } else if constexpr (sizeof(Char) == 2) {
            return (unsigned) _mm_movemask_epi8(_mm_packs_epi16(hits(load(p)), hits(load(p + 8))));
        } else {
            __m128i low = _mm_packs_epi32(hits(load(p)), hits(load(p + 4)));
            __m128i high = _mm_packs_epi32(hits(load(p + 8)), hits(load(p + 12)));
            return (unsigned) _mm_movemask_epi8(_mm_packs_epi16(low, high));
        }
    }
    // Bit mask (one bit per byte) of the characters in [lo, hi] (both below 0x80). Signed
    // comparisons do: a character beyond the lane's sign bit is negative, below `lo`.
    static unsigned in_range(__m128i v, int lo, int hi) {
        __m128i inside;
        if constexpr (sizeof(Char) == 1)
            inside = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8((char) (lo - 1))), _mm_cmplt_epi8(v, _mm_set1_epi8((char) (hi + 1))));
        else if constexpr (sizeof(Char) == 2)
            inside = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16((short) (lo - 1))), _mm_cmplt_epi16(v, _mm_set1_epi16((short) (hi + 1))));
        else
            inside = _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(lo - 1)), _mm_cmplt_epi32(v, _mm_set1_epi32(hi + 1)));
        return (unsigned) _mm_movemask_epi8(inside);
    }
    static __m128i load(const Char *p) { return _mm_loadu_si128((const __m128i *) p); }
    // Characters before the first hit of a non-zero mask.
    static size_t before(unsigned mask) { return (size_t) __builtin_ctz(mask) / sizeof(Char); }
};
#endif

template <typename Char> bool is_introducer(Char c) { return c == ESC || c == CSI; }

// Length of the CSI sequence at `at` (an introducer), or 0 when none starts there. Where a block
// follows the introducer inside the text, its parameter, intermediate and final characters are
// told apart at once; a sequence longer than the block, or near the end, is read one character
// at a time.
template <typename Char> size_t sequence_length(const Char *text, const Char *at, const Char *end) {
#ifdef VELMO_ANSI_SSE2
    using B = Block<Char>;
    size_t introducer = *at == CSI ? 1 : 2;
    if ((size_t) (end - at) >= introducer + B::size && (introducer == 1 || at[1] == '[')) {
        __m128i v = B::load(at + introducer);
        unsigned beyond_parameters = ~B::in_range(v, 0x30, 0x3F) & 0xFFFF;
        if (beyond_parameters) {
            unsigned p = (unsigned) __builtin_ctz(beyond_parameters); // in bytes, as below
            unsigned beyond_intermediates = ~B::in_range(v, 0x20, 0x2F) & (0xFFFFu << p) & 0xFFFF;
            if (beyond_intermediates) {
                unsigned f = (unsigned) __builtin_ctz(beyond_intermediates);
                if (!(B::in_range(v, 0x40, 0x7E) >> f & 1)) return 0;
                return introducer + f / sizeof(Char) + 1;
            }
        }
    }
#endif
    return sequence_at(text, (size_t) (at - text), (size_t) (end - text));
}

// The first introducer in [from, end), or `end`. The one-byte kind uses the C library's memchr
// (the faster search for text with no sequence at all): the CSI is looked for only before the
// first ESC, and not at all in ASCII text.
template <typename Char> const Char *first_introducer(const Char *from, const Char *end, bool ascii) {
    if constexpr (sizeof(Char) == 1) {
        const Char *esc = (const Char *) std::memchr(from, ESC, (size_t) (end - from));
        if (!esc) esc = end;
        if (ascii || esc == from) return esc;
        const Char *csi = (const Char *) std::memchr(from, CSI, (size_t) (esc - from));
        return csi ? csi : esc;
    } else {
        (void) ascii;
#ifdef VELMO_ANSI_SSE2
        using B = Block<Char>;
        for (; (size_t) (end - from) >= B::size; from += B::size)
            if (unsigned mask = B::introducers(B::load(from))) return from + B::before(mask);
#endif
        while (from < end && !is_introducer(*from)) ++from;
        return from;
    }
}

// Room for the characters kept by a call. A thread keeps its room for its next call, up to
// `kept_room` bytes: writing into memory already in use spares the fresh pages of a new
// allocation as large as the text, and the result is then made at its own size (a string made
// large and shrunk would take fresh pages from the system at every call).
class Room {
public:
    static constexpr size_t kept_room = size_t(4) << 20;

    explicit Room(size_t bytes) {
        if (bytes > kept_room) {
            own_.reset(new unsigned char[bytes]);
            data_ = own_.get();
            return;
        }
        if (thread_room_size_ < bytes) {
            thread_room_.reset(new unsigned char[bytes]);
            thread_room_size_ = bytes;
        }
        data_ = thread_room_.get();
    }
    template <typename Char> Char *as() const { return (Char *) data_; }

private:
    unsigned char *data_;
    std::unique_ptr<unsigned char[]> own_;
    static thread_local std::unique_ptr<unsigned char[]> thread_room_;
    static thread_local size_t thread_room_size_;
};
thread_local std::unique_ptr<unsigned char[]> Room::thread_room_;
thread_local size_t Room::thread_room_size_ = 0;

// Introducers among the `Window` characters at `p` (fewer at the end of the text), one bit each.
constexpr size_t Window = 64;

template <typename Char> uint64_t introducers_at(const Char *p, const Char *end) {
    uint64_t mask = 0;
#ifdef VELMO_ANSI_SSE2
    if ((size_t) (end - p) >= Window) {
        using B = Block<Char>;
        return (uint64_t) B::sixteen(p) | (uint64_t) B::sixteen(p + 16) << 16 |
               (uint64_t) B::sixteen(p + 32) << 32 | (uint64_t) B::sixteen(p + 48) << 48;
    }
#endif
    size_t count = std::min((size_t) (end - p), Window);
    for (size_t i = 0; i < count; ++i)
        if (is_introducer(p[i])) mask |= uint64_t(1) << i;
    return mask;
}

// `line` without its CSI sequences. The introducers are found a window at a time; the text
// between one sequence and the next introducer is copied whole (in steps of a window, which
// may copy a little beyond it into the room, where the next part goes). Where the next
// introducer lies does not depend on the sequence before it (a sequence holds no introducer),
// so the search runs ahead of the copying. Text without a sequence comes back as `line[:]`
// (`line` itself for an exact str, as the substitution gives it).
template <typename Char> nb::object strip(PyObject *line, const Char *text, size_t n, Py_UCS4 max_char) {
    const Char *end = text + n, *first = first_introducer(text, end, max_char <= 0x7F);
    if (first == end) return glue::checked(PyUnicode_Substring(line, 0, (Py_ssize_t) n));

    Room room((n + Window) * sizeof(Char));
    Char *out = room.as<Char>(), *put = out;
    const Char *in = text; // the start of the text still to copy
    // Copies [in, to) to `put`: in whole windows while the text goes on for a window past `to`.
    auto copy_to = [&](const Char *to) {
        size_t count = (size_t) (to - in);
        if ((size_t) (end - to) >= Window) {
            size_t done = 0;
            do std::memcpy(put + done, in + done, Window * sizeof(Char));
            while ((done += Window) < count);
        } else {
            std::memcpy(put, in, count * sizeof(Char));
        }
        put += count;
    };
    for (const Char *window = first; window < end; window += Window) {
        for (uint64_t mask = introducers_at(window, end); mask; mask &= mask - 1) {
            const Char *at = window + __builtin_ctzll(mask);
            if (at < in) continue; // never so (a sequence holds no introducer); kept safe
            copy_to(at);
            in = at + sequence_length(text, at, end); // an introducer that starts none stays
        }
    }
    copy_to(end);

    size_t kept = (size_t) (put - out);
    if (kept == n) return glue::checked(PyUnicode_Substring(line, 0, (Py_ssize_t) n));
    // The one-byte kind beyond ASCII may have lost its last non-ASCII character with a CSI (the
    // result is then ASCII): the string is made from its characters as they are. The other kinds
    // keep their largest character: only characters below 0x100 are removed.
    if (sizeof(Char) == 1 && max_char > 0x7F)
        return glue::checked(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, out, (Py_ssize_t) kept));
    PyObject *result = PyUnicode_New((Py_ssize_t) kept, max_char);
    if (!result) glue::fail();
    std::memcpy(PyUnicode_DATA(result), out, kept * sizeof(Char));
    return nb::steal(result);
}

// The module's own pattern, or one compiled from the same text with the same flags: its matches
// are what the scanner finds. Only a compiled pattern itself (whose type cannot be derived from)
// is asked for its text and flags, which then runs no Python code; anything else is called.
bool is_module_pattern(nb::handle pattern) {
    auto state = Module::current();
    if (!state || !state->pattern.is_valid()) return false;
    if (pattern.ptr() == state->pattern.ptr()) return true;
    if (Py_TYPE(pattern.ptr()) != Py_TYPE(state->pattern.ptr())) return false;
    PyObject *text = PyObject_GetAttrString(pattern.ptr(), "pattern");
    if (!text) { PyErr_Clear(); return false; }
    bool same = PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, escape_pattern) == 0;
    Py_DECREF(text);
    if (!same) return false;
    PyObject *flags = PyObject_GetAttrString(pattern.ptr(), "flags");
    if (!flags) { PyErr_Clear(); return false; }
    long value = PyLong_AsLong(flags);
    Py_DECREF(flags);
    if (value == -1 && PyErr_Occurred()) { PyErr_Clear(); return false; }
    return value == 32; // re.UNICODE, the default for a text pattern
}

nb::object escape(Call &c) {
    nb::handle line = c[0];
    nb::object pattern = c.global(GLUE_NAME("ESCAPE_SEQUENCE"));
    // The substitution reads a str (subclasses included) as its characters and gives an exact
    // str; so does the scan.
    if (PyUnicode_Check(line.ptr()) && is_module_pattern(pattern)) {
        PyObject *s = line.ptr();
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) glue::fail();
#endif
        size_t n = (size_t) PyUnicode_GET_LENGTH(s);
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            return strip(s, PyUnicode_1BYTE_DATA(s), n, PyUnicode_IS_ASCII(s) ? 0x7F : 0xFF);
        case PyUnicode_2BYTE_KIND: return strip(s, PyUnicode_2BYTE_DATA(s), n, 0xFFFF);
        default: return strip(s, PyUnicode_4BYTE_DATA(s), n, 0x10FFFF);
        }
    }
    return pattern.attr("sub")("", line);
}

} // namespace

GLUE_NB_MODULE(ansi, m) {
    m.attr("__doc__") = "Removal of ANSI CSI control sequences from text.";
    State &state = Module::make(m);
    state.pattern = glue::import("re").attr("compile")(escape_pattern);
    m.attr("ESCAPE_SEQUENCE") = state.pattern;
    glue::function<escape>(m, "escape", "line",
                           "Return *line* with every ANSI CSI sequence (ESCAPE_SEQUENCE) removed.");
}
