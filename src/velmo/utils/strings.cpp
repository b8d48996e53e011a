// velmo.utils.strings: separator-aware line wrapping, type guessing of texts and texts forced
// to one letter case.
#include <glue/glue.h>

#include <cmath>
#include <memory>

namespace nb = nanobind;
using glue::Call;
using glue::truth;

namespace {

// ---------------------------------------------------------------------------------------------
// wrap_split

// Lines of a text no wider than `width`, broken preferably right after a separator. The text is
// split once, at the first request; each request then runs until the next line is ready.
//
// Every piece is a part with the separator appended, so the pieces, in order, spell the text
// followed by one extra separator, and every line is a stretch of that spelling. The common case
// (texts, an integer or float width) therefore works on positions only and cuts each line out of
// the text; the extra separator is never part of a line. Other argument types run the same steps
// with the objects' own operations, so they fail (or succeed) exactly as those operations do.
class WrapSplit final : public glue::Producer {
public:
    WrapSplit(nb::handle text, nb::handle sep, nb::handle width)
        : text_(nb::borrow(text)), sep_(nb::borrow(sep)), width_(nb::borrow(width)) {}

    nb::object next(nb::handle) override {
        if (!started_) {
            started_ = true;
            start();
        }
        return fast_ ? next_fast() : next_generic();
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(text_.ptr());
        Py_VISIT(sep_.ptr());
        Py_VISIT(width_.ptr());
        Py_VISIT(parts_.ptr());
        Py_VISIT(base_.ptr());
        Py_VISIT(line_.ptr());
        Py_VISIT(piece_.ptr());
        return 0;
    }

private:
    nb::object text_, sep_, width_;
    nb::object parts_; // the text split at the separator (a list), unless found in the text
    bool started_ = false, fast_ = false, done_ = false;
    Py_ssize_t index_ = 0; // next part to take (of parts_)
    Py_ssize_t scan_ = 0;  // where the next part starts (no parts_: found in the text)

    // Positions: the current line is [line_start_, piece_start_), the current piece
    // [piece_start_, piece_end_) of the text followed by the extra separator.
    nb::object base_; // the text the positions refer to
    Py_ssize_t text_len_ = 0, sep_len_ = 0, width_n_ = 0;
    Py_ssize_t line_start_ = 0, piece_start_ = 0, piece_end_ = 0;
    bool have_piece_ = false, width_cuts_ = true;

    // Objects: the current line and piece (no piece pending when invalid).
    nb::object line_, piece_;
    bool width_checked_ = false;

    [[noreturn]] void bad_width() {
        glue::raise(PyExc_ValueError, glue::format("width must be at least 1, not %R", width_.ptr()));
    }

    // Takes the width as a number of characters when it is an int or a float; false otherwise.
    bool numeric_width() {
        PyObject *w = width_.ptr();
        if (PyLong_CheckExact(w) || PyBool_Check(w)) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(w, &overflow);
            if (value == -1 && PyErr_Occurred()) glue::fail();
            if (overflow < 0 || (!overflow && value < 1)) bad_width();
            width_n_ = overflow > 0 ? PY_SSIZE_T_MAX : (Py_ssize_t) value;
            return true;
        }
        if (PyFloat_CheckExact(w)) {
            double value = PyFloat_AS_DOUBLE(w);
            if (!(value >= 1.0)) bad_width();
            width_n_ = value >= 9.0e18 ? PY_SSIZE_T_MAX : (Py_ssize_t) std::floor(value);
            width_cuts_ = false; // a float compares with lengths but cannot cut a text
            return true;
        }
        return false;
    }

    void start() {
        const bool plain_sep = PyUnicode_CheckExact(sep_.ptr());
        const bool plain_width = PyLong_CheckExact(width_.ptr()) || PyBool_Check(width_.ptr()) ||
                                 PyFloat_CheckExact(width_.ptr());
        if (PyUnicode_CheckExact(text_.ptr()) && plain_sep && plain_width) {
            // The parts are found one by one in the text, as str.split would cut them.
            sep_len_ = PyUnicode_GET_LENGTH(sep_.ptr());
            if (!sep_len_) glue::raise(PyExc_ValueError, "empty separator");
            numeric_width();
            base_ = text_;
            text_len_ = PyUnicode_GET_LENGTH(base_.ptr());
            fast_ = true;
            return;
        }
        if (PyUnicode_CheckExact(text_.ptr()) && PyUnicode_Check(sep_.ptr())) {
            parts_ = nb::steal(PyUnicode_Split(text_.ptr(), sep_.ptr(), -1));
        } else {
            nb::object result = text_.attr(GLUE_NAME("split"))(sep_);
            parts_ = nb::steal(PySequence_List(result.ptr()));
        }
        if (!parts_.is_valid()) glue::fail();
        if (!plain_sep || !numeric_width()) return;
        // The parts of an own `split`: when they are texts, they are what the positions cut.
        Py_ssize_t n = PyList_GET_SIZE(parts_.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(parts_.ptr(), i))) return;
        base_ = nb::steal(PyUnicode_Join(sep_.ptr(), parts_.ptr()));
        if (!base_.is_valid()) glue::fail();
        text_len_ = PyUnicode_GET_LENGTH(base_.ptr());
        sep_len_ = PyUnicode_GET_LENGTH(sep_.ptr());
        fast_ = true;
    }

    // Length of the next part, or -1 when every part has been taken.
    Py_ssize_t next_part() {
        if (parts_.is_valid()) {
            if (index_ >= PyList_GET_SIZE(parts_.ptr())) return -1;
            return PyUnicode_GET_LENGTH(PyList_GET_ITEM(parts_.ptr(), index_++));
        }
        if (scan_ > text_len_) return -1;
        Py_ssize_t found = PyUnicode_Find(base_.ptr(), sep_.ptr(), scan_, text_len_, 1);
        if (found == -2) glue::fail();
        Py_ssize_t from = scan_;
        if (found < 0) {
            scan_ = text_len_ + 1; // the last part runs to the end of the text
            return text_len_ - from;
        }
        scan_ = found + sep_len_;
        return found - from;
    }

    // The stretch [from, to) of the text, without what lies in the extra separator; invalid
    // when nothing is left.
    nb::object cut(Py_ssize_t from, Py_ssize_t to) {
        if (to > text_len_) to = text_len_;
        if (to <= from) return nb::object();
        PyObject *s = PyUnicode_Substring(base_.ptr(), from, to);
        if (!s) glue::fail();
        return nb::steal(s);
    }

    nb::object next_fast() {
        for (;;) {
            if (!have_piece_) {
                if (done_) return nb::object();
                Py_ssize_t part_len = next_part();
                if (part_len < 0) {
                    // After the last part: the current line, without the extra separator.
                    done_ = true;
                    return cut(line_start_, piece_start_);
                }
                piece_end_ = piece_start_ + part_len + sep_len_;
                have_piece_ = true;
            }
            if (piece_end_ - line_start_ <= width_n_) { // the piece joins the line
                piece_start_ = piece_end_;
                have_piece_ = false;
                continue;
            }
            if (piece_start_ > line_start_) { // the line is full
                Py_ssize_t from = line_start_;
                line_start_ = piece_start_;
                if (nb::object line = cut(from, piece_start_); line.is_valid()) return line;
                continue;
            }
            // A piece longer than the width, on an empty line: a chunk of its own.
            if (!width_cuts_)
                glue::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
            Py_ssize_t from = piece_start_;
            piece_start_ = line_start_ = from + width_n_;
            if (nb::object chunk = cut(from, piece_start_); chunk.is_valid()) return chunk;
        }
    }

    static Py_ssize_t length(nb::handle o) {
        Py_ssize_t n = PyObject_Length(o.ptr());
        if (n < 0) glue::fail();
        return n;
    }

    static bool compare(nb::handle left, nb::handle width, int op) {
        int res = PyObject_RichCompareBool(left.ptr(), width.ptr(), op);
        if (res < 0) glue::fail();
        return res != 0;
    }
    static bool compare(Py_ssize_t n, nb::handle width, int op) {
        return compare(glue::checked(PyLong_FromSsize_t(n)), width, op);
    }
    /// `a + b <op> width`, summed as Python sums: a `__len__` may give sys.maxsize.
    static bool compare_sum(Py_ssize_t a, Py_ssize_t b, nb::handle width, int op) {
        Py_ssize_t sum;
        if (!__builtin_add_overflow(a, b, &sum)) return compare(sum, width, op);
        nb::object left = glue::checked(PyLong_FromSsize_t(a)), right = glue::checked(PyLong_FromSsize_t(b));
        return compare(glue::checked(PyNumber_Add(left.ptr(), right.ptr())), width, op);
    }

    nb::object next_generic() {
        if (!line_.is_valid()) line_ = nb::str("");
        for (;;) {
            if (!piece_.is_valid()) {
                if (index_ >= PyList_GET_SIZE(parts_.ptr())) {
                    if (done_) return nb::object();
                    done_ = true;
                    nb::object last = line_[nb::slice(nb::none(), nb::int_(-1), nb::none())];
                    line_ = nb::object();
                    return glue::truth(last) ? last : nb::object();
                }
                nb::object part = nb::borrow(PyList_GET_ITEM(parts_.ptr(), index_++));
                piece_ = nb::steal(PyNumber_Add(part.ptr(), sep_.ptr()));
                if (!piece_.is_valid()) glue::fail();
            }
            Py_ssize_t piece_len = length(piece_), line_len = length(line_);
            if (!width_checked_) {
                if (!compare(1, width_, Py_LE)) bad_width();
                width_checked_ = true;
            }
            if (compare_sum(piece_len, line_len, width_, Py_LE)) {
                nb::object joined = nb::steal(PyNumber_Add(line_.ptr(), piece_.ptr()));
                if (!joined.is_valid()) glue::fail();
                line_ = joined;
                piece_ = nb::object();
                continue;
            }
            if (glue::truth(line_)) {
                nb::object line = line_;
                line_ = nb::str("");
                return line;
            }
            if (!compare(piece_len, width_, Py_GT)) bad_width(); // neither fits nor needs a cut
            nb::object chunk = piece_[nb::slice(nb::none(), width_, nb::none())];
            nb::object rest = piece_[nb::slice(width_, nb::none(), nb::none())];
            if (length(chunk) == 0) bad_width();
            piece_ = rest;
            return chunk;
        }
    }
};

nb::object wrap_split(Call &c) {
    return glue::make_generator(std::make_unique<WrapSplit>(c[0], c[1], c[2]), "wrap_split");
}

// ---------------------------------------------------------------------------------------------
// force_lower_str / force_upper_str

nb::object lower_new(Call &c) {
    nb::object lowered = c[0].attr(GLUE_NAME("lower"))();
    return c.super(GLUE_NAME("__new__"))(c.self, lowered);
}

nb::object upper_new(Call &c) {
    nb::object uppered = c[0].attr(GLUE_NAME("upper"))();
    return c.super(GLUE_NAME("__new__"))(c.self, uppered);
}

// ---------------------------------------------------------------------------------------------
// TypeGuesser

// What int() and float() accept, decided without the conversion for plain ASCII texts short
// enough that no digit limit applies: 1 accepted, 0 refused, -1 not decided here.
constexpr Py_ssize_t grammar_max_length = 600;

bool blank(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
bool digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }

// The ASCII text of `value` with surrounding blanks removed, or false when not decided here.
bool ascii_view(PyObject *value, const unsigned char *&s, Py_ssize_t &b, Py_ssize_t &e) {
    if (!PyUnicode_IS_ASCII(value)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (n > grammar_max_length) return false;
    s = PyUnicode_1BYTE_DATA(value);
    b = 0;
    e = n;
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return true;
}

// End of a run of digits starting at i, single underscores allowed between digits; -1 when no
// digit starts at i.
Py_ssize_t digit_run(const unsigned char *s, Py_ssize_t i, Py_ssize_t e) {
    if (i >= e || !digit(s[i])) return -1;
    ++i;
    while (i < e) {
        if (digit(s[i])) ++i;
        else if (s[i] == '_' && i + 1 < e && digit(s[i + 1])) i += 2;
        else break;
    }
    return i;
}

bool same_letters(const unsigned char *s, Py_ssize_t n, const char *word) {
    Py_ssize_t i = 0;
    for (; i < n && word[i]; ++i) {
        unsigned char ch = s[i];
        if (ch >= 'A' && ch <= 'Z') ch = (unsigned char) (ch - 'A' + 'a');
        if (ch != (unsigned char) word[i]) return false;
    }
    return i == n && !word[i];
}

int int_grammar(PyObject *value) {
    const unsigned char *s;
    Py_ssize_t b, e;
    if (!ascii_view(value, s, b, e)) return -1;
    if (b < e && (s[b] == '+' || s[b] == '-')) ++b;
    return digit_run(s, b, e) == e;
}

int float_grammar(PyObject *value) {
    const unsigned char *s;
    Py_ssize_t b, e;
    if (!ascii_view(value, s, b, e)) return -1;
    if (b < e && (s[b] == '+' || s[b] == '-')) ++b;
    if (same_letters(s + b, e - b, "inf") || same_letters(s + b, e - b, "infinity") ||
        same_letters(s + b, e - b, "nan"))
        return 1;
    Py_ssize_t i = digit_run(s, b, e);
    bool mantissa = i >= 0;
    if (!mantissa) i = b;
    if (i < e && s[i] == '.') {
        Py_ssize_t j = digit_run(s, ++i, e);
        if (j >= 0) {
            mantissa = true;
            i = j;
        }
    }
    if (!mantissa) return 0;
    if (i < e && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < e && (s[i] == '+' || s[i] == '-')) ++i;
        i = digit_run(s, i, e);
        if (i < 0) return 0;
    }
    return i == e;
}

nb::object truth_object(bool value) { return nb::borrow(value ? Py_True : Py_False); }

// `type_(value)` succeeds.
bool converts(PyObject *value, PyObject *type) {
    if (PyUnicode_CheckExact(value)) {
        int decided = type == (PyObject *) &PyLong_Type    ? int_grammar(value)
                      : type == (PyObject *) &PyFloat_Type ? float_grammar(value)
                                                           : -1;
        if (decided >= 0) return decided;
    }
    PyObject *converted = PyObject_CallOneArg(type, value);
    if (converted) {
        Py_DECREF(converted);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) glue::fail();
    PyErr_Clear();
    return false;
}

// The lower-case form of `value` (its own `lower`), or an invalid object when `value` is a
// plain ASCII text, whose letters the caller compares directly.
nb::object lowered(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) return nb::object();
    return value.attr(GLUE_NAME("lower"))();
}

// A tuple of words for `in`: their texts, and their interned strings (made at first use and
// kept for the life of the process) for comparing lower-case forms that are not plain ASCII.
struct Words {
    const char *const *text;
    size_t size;
    PyObject **names = nullptr;

    PyObject *name(size_t i) {
        if (!names) {
            PyObject **made = new PyObject *[size]();
            for (size_t j = 0; j < size; ++j)
                if (!(made[j] = PyUnicode_InternFromString(text[j]))) {
                    for (size_t k = 0; k < j; ++k) Py_DECREF(made[k]);
                    delete[] made;
                    glue::fail();
                }
            names = made;
        }
        return names[i];
    }
};

constexpr const char *bool_text[] = {"true", "false", "yes", "no", "on", "off"};
constexpr const char *true_text[] = {"true", "yes", "on"};
Words bool_words{bool_text, 6};
Words true_words{true_text, 3};

// `value.lower() in words`.
bool lower_in(nb::handle value, Words &words) {
    nb::object lower = lowered(value);
    if (!lower.is_valid()) {
        const unsigned char *s = PyUnicode_1BYTE_DATA(value.ptr());
        Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        for (size_t i = 0; i < words.size; ++i)
            if (same_letters(s, n, words.text[i])) return true;
        return false;
    }
    for (size_t i = 0; i < words.size; ++i) {
        int res = PyObject_RichCompareBool(words.name(i), lower.ptr(), Py_EQ);
        if (res < 0) glue::fail();
        if (res) return true;
    }
    return false;
}

// `value.lower() == str(None).lower()`.
nb::object lower_is_none(nb::handle value) {
    nb::object lower = lowered(value);
    if (!lower.is_valid())
        return truth_object(same_letters(PyUnicode_1BYTE_DATA(value.ptr()), PyUnicode_GET_LENGTH(value.ptr()), "none"));
    PyObject *res = PyObject_RichCompare(lower.ptr(), GLUE_NAME("none").ptr(), Py_EQ);
    if (!res) glue::fail();
    return nb::steal(res);
}

nb::object is_type(Call &c) { return truth_object(converts(c[0].ptr(), c[1].ptr())); }

nb::object is_int(Call &c) {
    return glue::call_method(c.self, GLUE_NAME("is_type"), {c[0], nb::handle((PyObject *) &PyLong_Type)});
}

nb::object is_float(Call &c) {
    return glue::call_method(c.self, GLUE_NAME("is_type"), {c[0], nb::handle((PyObject *) &PyFloat_Type)});
}

nb::object is_bool(Call &c) { return truth_object(lower_in(c[0], bool_words)); }

nb::object to_bool(Call &c) { return truth_object(lower_in(c[0], true_words)); }

nb::object is_none(Call &c) { return lower_is_none(c[0]); }

// The steps of a guess, each taken through the instance. For a plain text the steps that
// still resolve to the class's own methods run here directly: nothing they do can run Python
// code, so what was resolved at the start holds for the whole guess.
enum Step { step_is_type, step_is_bool, step_to_bool, step_is_none, step_is_float, step_is_int };

glue::OwnMethods &steps() {
    static glue::OwnMethods *table = new glue::OwnMethods({
        glue::OwnMethods::method<is_type>("is_type"),
        glue::OwnMethods::method<is_bool>("is_bool"),
        glue::OwnMethods::method<to_bool>("to_bool"),
        glue::OwnMethods::method<is_none>("is_none"),
        glue::OwnMethods::method<is_float>("is_float"),
        glue::OwnMethods::method<is_int>("is_int"),
    });
    return *table;
}

class Guess {
public:
    Guess(PyObject *self, PyObject *value) : self_(self), value_(value) {
        if (PyUnicode_CheckExact(value)) own_ = steps().resolve(self);
    }

    bool is_number(Step step, nb::handle name, PyTypeObject *type) {
        if (!own_.has(step)) return truth(glue::call_method(self_, name, {value_}).ptr());
        if (own_.has(step_is_type)) return converts(value_, (PyObject *) type);
        return truth(glue::call_method(self_, GLUE_NAME("is_type"), {value_, nb::handle((PyObject *) type)}).ptr());
    }
    bool is_int() { return is_number(step_is_int, GLUE_NAME("is_int"), &PyLong_Type); }
    bool is_float() { return is_number(step_is_float, GLUE_NAME("is_float"), &PyFloat_Type); }
    bool is_bool() {
        return own_.has(step_is_bool) ? lower_in(value_, bool_words)
                                      : truth(glue::call_method(self_, GLUE_NAME("is_bool"), {value_}).ptr());
    }
    nb::object to_bool() {
        return own_.has(step_to_bool) ? truth_object(lower_in(value_, true_words))
                                      : glue::call_method(self_, GLUE_NAME("to_bool"), {value_});
    }
    bool is_none() {
        return truth((own_.has(step_is_none) ? lower_is_none(value_) : glue::call_method(self_, GLUE_NAME("is_none"), {value_})).ptr());
    }

private:
    PyObject *self_, *value_;
    glue::OwnMethods::View own_;
};

// The guess for a text; nullptr with the error set when a step fails.
PyObject *guess_text(PyObject *self, PyObject *value) {
    try {
        Guess g(self, value);
        if (g.is_int())
            return PyUnicode_CheckExact(value) ? PyLong_FromUnicodeObject(value, 10)
                                               : PyObject_CallOneArg((PyObject *) &PyLong_Type, value);
        if (g.is_float())
            return PyUnicode_CheckExact(value) ? PyFloat_FromString(value)
                                               : PyObject_CallOneArg((PyObject *) &PyFloat_Type, value);
        if (g.is_bool()) return g.to_bool().release().ptr();
        if (g.is_none()) return Py_NewRef(Py_None);
        return Py_NewRef(value);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

nb::object guess(Call &c) {
    nb::handle value = c[0];
    if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
    PyObject *res = guess_text(c.self.ptr(), value.ptr());
    if (res) return nb::steal(res);
    // Any failure of a test or a conversion means "no guess"; only non-Exceptions pass.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) glue::fail();
    PyErr_Clear();
    return nb::borrow(value);
}

} // namespace

GLUE_NB_MODULE(strings, m) {
    m.attr("__doc__") = "Text helpers: separator-aware line wrapping, type guessing of texts and texts "
                        "forced to lower or upper case.";
    glue::register_generator_type(m);

    m.attr("logger") = glue::import("logging").attr("getLogger")("velmo.utils.strings");

    nb::handle str_type = (PyObject *) &PyUnicode_Type;
    nb::object lower = glue::ClassBuilder(m, "force_lower_str", {str_type},
                                          "A text forced to lower case when it is made.")
                           .build();
    glue::define_new<lower_new>(lower, "cls, arg");
    nb::object upper = glue::ClassBuilder(m, "force_upper_str", {str_type},
                                          "A text forced to upper case when it is made.")
                           .build();
    glue::define_new<upper_new>(upper, "cls, arg");

    glue::function<wrap_split>(
        m, "wrap_split", "str_to_wrap, sep='.', width=80",
        "Generate the lines of *str_to_wrap*, each at most *width* characters, broken preferably\n"
        "right after a *sep*; a part longer than the width is cut into chunks. Joined together,\n"
        "the lines give back the text.");

    nb::object guesser =
        glue::ClassBuilder(m, "TypeGuesser", {},
                           "Turns a text that spells an integer, a float, a boolean word or None into "
                           "that value;\nanything else comes back unchanged.")
            .method<guess>("__call__", "self, value", "The guessed value of *value*, or *value* itself.")
            .method<is_type>("is_type", "self, value, type_", "Whether ``type_(value)`` succeeds.")
            .method<is_bool>("is_bool", "self, value", "Whether *value* is a boolean word, in any letter case.")
            .method<to_bool>("to_bool", "self, value", "Whether *value* is a true word: true, yes or on.")
            .method<is_none>("is_none", "self, value", "Whether *value* spells None, in any letter case.")
            .method<is_float>("is_float", "self, value", "Whether ``float(value)`` succeeds.")
            .method<is_int>("is_int", "self, value", "Whether ``int(value)`` succeeds.")
            .build();
    m.attr("typecast_str") = guesser();
}
