// velmo.utils.ansi: removal of ANSI CSI control sequences (colours, cursor movement, erasing).
#include <glue/glue.h>

#include <string>

namespace nb = nanobind;
using glue::Call;

namespace {

constexpr const char *escape_pattern = "(\\x9B|\\x1B\\[)[0-?]*[ -\\/]*[@-~]";

// Length of the CSI sequence starting at `text[i]`, or 0 when none starts there. Greedy as the
// module pattern: parameters, then intermediates, then one final character.
template <typename Char> size_t sequence_at(const Char *text, size_t i, size_t n) {
    size_t j;
    if (text[i] == 0x9B) j = i + 1;
    else if (text[i] == 0x1B && i + 1 < n && text[i + 1] == '[') j = i + 2;
    else return 0;
    while (j < n && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
    while (j < n && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
    if (j < n && text[j] >= 0x40 && text[j] <= 0x7E) return j + 1 - i;
    // Backtracking cannot help: a parameter or intermediate character given back is never a
    // final character, so no shorter match exists at this position.
    return 0;
}

template <typename Char> nb::object strip(PyObject *line, const Char *text, size_t n, int kind) {
    size_t i = 0;
    while (i < n && text[i] != 0x1B && text[i] != 0x9B) ++i;
    if (i == n) return nb::steal(PyUnicode_Substring(line, 0, (Py_ssize_t) n));
    std::basic_string<Char> out(text, i);
    out.reserve(n);
    while (i < n) {
        size_t len = (text[i] == 0x1B || text[i] == 0x9B) ? sequence_at(text, i, n) : 0;
        if (len) { i += len; continue; }
        out.push_back(text[i++]);
    }
    return nb::steal(PyUnicode_FromKindAndData(kind, out.data(), (Py_ssize_t) out.size()));
}

// The module's own pattern, unchanged: its matches are what the scanner finds.
bool is_module_pattern(nb::handle pattern) {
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
    if (PyUnicode_CheckExact(line.ptr()) && nb::hasattr(pattern, "sub") &&
        nb::type_name(pattern.type()).equal(nb::str("re.Pattern")) && is_module_pattern(pattern)) {
        PyObject *s = line.ptr();
        size_t n = (size_t) PyUnicode_GET_LENGTH(s);
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return strip(s, PyUnicode_1BYTE_DATA(s), n, PyUnicode_1BYTE_KIND);
        case PyUnicode_2BYTE_KIND: return strip(s, PyUnicode_2BYTE_DATA(s), n, PyUnicode_2BYTE_KIND);
        default: return strip(s, PyUnicode_4BYTE_DATA(s), n, PyUnicode_4BYTE_KIND);
        }
    }
    return pattern.attr("sub")("", line);
}

} // namespace

NB_MODULE(ansi, m) {
    m.attr("__doc__") = "Removal of ANSI CSI control sequences from text.";
    m.attr("ESCAPE_SEQUENCE") = glue::import("re").attr("compile")(escape_pattern);
    glue::function<escape>(m, "escape", "line",
                           "Return *line* with every ANSI CSI sequence (ESCAPE_SEQUENCE) removed.");
}
