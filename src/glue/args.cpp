// The argument binder and signature parser.
#include "args.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace glue {
namespace {

std::string trim(const std::string &s) {
    // When the text is all blank, both searches return npos, so b is tested before the length is
    // computed. For "  a " b and e are both 2, and one character is kept.
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at commas outside quotes and brackets.
std::vector<std::string> split_params(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    // Holds the opening quote character while inside a string, so commas and brackets there are
    // plain text. "a, sep=',', b=()" splits into three parts: a, sep=',' and b=().
    char quote = 0;
    int depth = 0;
    for (const char *p = text; *p; ++p) {
        char ch = *p;
        if (quote) {
            // The escaped character is copied together with its backslash, so an escaped quote
            // does not end the string; literal() decodes the pair later.
            if (ch == '\\' && p[1]) { cur += ch; cur += *++p; continue; }
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        } else if (ch == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    // A blank remainder is dropped, so an empty parameter list yields no parts and a trailing
    // comma adds none.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// A default written as a Python literal; the object lives for the life of the process.
PyObject *literal(const std::string &text) {
    PyObject *value = nullptr;
    if (text == "None") value = Py_NewRef(Py_None);
    else if (text == "True") value = Py_NewRef(Py_True);
    else if (text == "False") value = Py_NewRef(Py_False);
    else if (text == "()") value = PyTuple_New(0);
    else if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"')) {
        std::string body;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char ch = text[i];
            // The bound i + 2 keeps the closing quote from being taken as the escaped character.
            // An escape outside n, t, r and 0 yields the character itself.
            if (ch == '\\' && i + 2 < text.size()) {
                char esc = text[++i];
                ch = esc == 'n' ? '\n' : esc == 't' ? '\t' : esc == 'r' ? '\r' : esc == '0' ? '\0' : esc;
            }
            body += ch;
        }
        // The length is passed explicitly because a decoded \0 may sit inside the body.
        value = PyUnicode_FromStringAndSize(body.data(), (Py_ssize_t) body.size());
        if (value) PyUnicode_InternInPlace(&value);
    } else {
        // A number counts only if the parse consumes the whole text: "10" becomes an int, while
        // "1.5" stops strtoll at the dot and falls through to strtod. Empty text also leaves end
        // at the terminator, hence the separate test for it.
        char *end = nullptr;
        long long number = std::strtoll(text.c_str(), &end, 10);
        if (end && *end == '\0' && !text.empty()) value = PyLong_FromLongLong(number);
        else {
            double real = std::strtod(text.c_str(), &end);
            if (end && *end == '\0' && !text.empty()) value = PyFloat_FromDouble(real);
        }
    }
    if (!value) {
        // Failure leaves here as a C++ exception, so a Python error set while making the value
        // must not stay pending beside it.
        PyErr_Clear();
        throw std::invalid_argument("unsupported default literal: " + text);
    }
    return value;
}

// Returns a new reference, which fill() stores in keys. Interning lets bind() match most keywords
// by pointer alone.
PyObject *intern(const std::string &name) {
    PyObject *interned = PyUnicode_InternFromString(name.c_str());
    if (!interned) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return interned;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own list of missing names.
std::string quote_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// "Class.name": the class's qualified name as the class itself keeps it, which is always a
// str (the attribute look-up through a metaclass of the base's may answer anything).
PyObject *qualified_name(const Signature &sig, PyObject *owner) {
    if (!owner) return PyUnicode_FromFormat("%s", sig.name.c_str());
    // Heap types carry their qualified name as a str object; other types have only tp_name, and an
    // owner that is not a class is named by its type.
    if (PyType_Check(owner) && PyType_HasFeature((PyTypeObject *) owner, Py_TPFLAGS_HEAPTYPE))
        return PyUnicode_FromFormat("%U.%s", ((PyHeapTypeObject *) owner)->ht_qualname, sig.name.c_str());
    PyTypeObject *type = PyType_Check(owner) ? (PyTypeObject *) owner : Py_TYPE(owner);
    return PyUnicode_FromFormat("%s.%s", type->tp_name, sig.name.c_str());
}

// The result is false on every path, so bind() can return the call directly. If building the name
// or the message fails, that error stands instead of the TypeError. Arguments pass through C
// varargs, so a count printed with %zd must be cast to Py_ssize_t.
template <typename... T> bool type_error(const Signature &sig, PyObject *owner, const char *fmt, T... rest) {
    PyObject *qualname = qualified_name(sig, owner);
    if (!qualname) return false;
    PyObject *msg = PyUnicode_FromFormat(fmt, qualname, rest...);
    Py_DECREF(qualname);
    if (msg) {
        PyErr_SetObject(PyExc_TypeError, msg);
        Py_DECREF(msg);
    }
    return false;
}

} // namespace

// Exceptions from literal() and intern() pass on to the caller. Starting from a fresh object also
// means a repeated parse does not add to the old names or to n_positional.
void Signature::parse(const char *fname, const char *params, const char *docstring, bool is_method) {
    Signature made; // taken whole: a parse that fails half-way leaves this one as it was
    made.fill(fname, params, docstring, is_method);
    *this = std::move(made);
}

void Signature::fill(const char *fname, const char *params, const char *docstring, bool is_method) {
    name = fname;
    std::vector<std::string> parts = split_params(params);
    size_t start = 0;
    if (!parts.empty() && (parts[0] == "self" || parts[0] == "cls")) {
        bound = parts[0];
        start = 1;
    }
    // A method whose list omits the first argument still gets one, which affects both the text
    // signature and the counts in bind()'s messages.
    if (is_method && bound.empty()) bound = "self";
    bool keyword_only = false;
    std::string text = "(";
    // The $ marks the bound first parameter in CPython's text signature format. "self, a, b=1"
    // becomes "($self, a, b=1)".
    text += bound.empty() ? "$module" : "$" + bound;
    for (size_t i = start; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        text += ", " + part;
        if (part == "*") { keyword_only = true; continue; }
        // Tested before the single star, since "**kw" also begins with one and would otherwise be
        // stored as varargs.
        if (part.rfind("**", 0) == 0) { varkw = part.substr(2); continue; }
        if (part[0] == '*') { varargs = part.substr(1); keyword_only = true; continue; }
        // Only the first '=' separates name from default, so sep='=' keeps its quoted sign.
        size_t eq = part.find('=');
        std::string pname = trim(part.substr(0, eq));
        // names, keys and defaults grow together and share one index. "self, obj, *requirements,
        // filter_=True" gives names obj and filter_ with n_positional 1: indexes below
        // n_positional accept positional arguments, the rest are keyword-only.
        names.push_back(pname);
        keys.push_back(intern(pname));
        defaults.push_back(eq == std::string::npos ? nullptr : literal(trim(part.substr(eq + 1))));
        if (!keyword_only) ++n_positional;
    }
    text += ")";
    doc = name + text + "\n--\n\n" + (docstring ? docstring : "");
}

bool Bound::bind(const Signature &sig, PyObject *owner, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames) {
    const size_t n = sig.n_params();
    // The trailing () zeroes the array, as a null slot means "not given yet" in everything below.
    // On failure slots_ goes back to the inline array, so it is never left null.
    if (n > inline_size && !(slots_ = new (std::nothrow) PyObject *[n]())) {
        slots_ = inline_;
        PyErr_NoMemory();
        return false;
    }
    const bool method = !sig.bound.empty();
    const size_t n_pos = sig.n_positional;
    const size_t given = (size_t) nargs;

    // Slots borrow the caller's references, so the argument vector must outlive this object's use.
    for (size_t i = 0; i < given && i < n_pos; ++i) slots_[i] = args[i];
    if (!sig.varargs.empty()) {
        varargs_ = given > n_pos ? PyTuple_New((Py_ssize_t) (given - n_pos)) : PyTuple_New(0);
        if (!varargs_) return false;
        // PyTuple_SET_ITEM steals a reference, hence the new one taken for each borrowed argument.
        for (size_t i = n_pos; i < given; ++i)
            PyTuple_SET_ITEM(varargs_, (Py_ssize_t) (i - n_pos), Py_NewRef(args[i]));
    }
    if (!sig.varkw.empty() && !(varkw_ = PyDict_New())) return false;

    // Keywords first: the interpreter reports a bad keyword before a count mismatch.
    Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        // In the vectorcall layout keyword values follow the positional ones, in the order of
        // kwnames.
        PyObject *key = PyTuple_GET_ITEM(kwnames, k), *value = args[nargs + k];
        size_t idx = n;
        // Pointer comparison settles interned keywords cheaply; the comparison by text runs only
        // when no pointer matched.
        for (size_t i = 0; i < n; ++i)
            if (sig.keys[i] == key) { idx = i; break; }
        if (idx == n) {
            for (size_t i = 0; i < n; ++i) {
                // PyUnicode_Compare also returns -1 on error, which reads as "different" here, so
                // the error indicator is checked after the loop.
                int eq = PyUnicode_Compare(sig.keys[i], key) == 0;
                if (eq) { idx = i; break; }
            }
            if (PyErr_Occurred()) return false;
        }
        if (idx == n) {
            if (varkw_) {
                if (PyDict_SetItem(varkw_, key, value) < 0) return false;
                continue;
            }
            return type_error(sig, owner, "%U() got an unexpected keyword argument '%S'", key);
        }
        // A filled slot means the parameter was already given: f(1, a=2) for a first parameter a
        // ends here.
        if (slots_[idx] || (idx < n_pos && idx < given))
            return type_error(sig, owner, "%U() got multiple values for argument '%S'", key);
        slots_[idx] = value;
    }

    if (given > n_pos && sig.varargs.empty()) {
        size_t n_defaults = 0, kwonly_given = 0;
        for (size_t i = 0; i < n_pos; ++i) n_defaults += sig.defaults[i] != nullptr;
        // Defaults are not filled in yet, so a non-null keyword-only slot is one the caller
        // passed.
        for (size_t i = n_pos; i < n; ++i) kwonly_given += slots_[i] != nullptr;
        // The bound argument is not in args but is counted in the message. For "self, a, b=1"
        // called with four arguments, takes is 3 and got is 5: "takes from 2 to 3 positional
        // arguments but 5 were given".
        const size_t extra = method ? 1 : 0;
        const size_t takes = n_pos + extra, got = given + extra;
        std::string takes_text = n_defaults
            ? "from " + std::to_string(takes - n_defaults) + " to " + std::to_string(takes)
            : std::to_string(takes);
        bool plural = n_defaults ? true : takes != 1;
        std::string kwonly_text;
        // With "self, a, *, c" and the call (1, 2, c=3), the message reads "takes 2 positional
        // arguments but 3 positional arguments (and 1 keyword-only argument) were given".
        if (kwonly_given)
            kwonly_text = std::string(" positional argument") + (got != 1 ? "s" : "") + " (and " +
                          std::to_string(kwonly_given) + " keyword-only argument" +
                          (kwonly_given != 1 ? "s" : "") + ")";
        return type_error(sig, owner, "%U() takes %s positional argument%s but %zd%s %s given",
                          takes_text.c_str(), plural ? "s" : "", (Py_ssize_t) got, kwonly_text.c_str(),
                          got == 1 && !kwonly_given ? "was" : "were");
    }

    // Names are collected so that one error lists them together. Missing positional parameters are
    // reported before keyword-only ones are looked at, so the list is empty again when the second
    // loop starts.
    std::vector<std::string> missing;
    for (size_t i = 0; i < n_pos; ++i)
        if (!slots_[i]) {
            if (sig.defaults[i]) slots_[i] = sig.defaults[i];
            else missing.push_back(sig.names[i]);
        }
    if (!missing.empty())
        return type_error(sig, owner, "%U() missing %zd required positional argument%s: %s",
                          (Py_ssize_t) missing.size(), missing.size() == 1 ? "" : "s",
                          quote_list(missing).c_str());
    for (size_t i = n_pos; i < n; ++i)
        if (!slots_[i]) {
            // Defaults are lent without a new reference, as the signature keeps them alive. On
            // success every slot is non-null.
            if (sig.defaults[i]) slots_[i] = sig.defaults[i];
            else missing.push_back(sig.names[i]);
        }
    if (!missing.empty())
        return type_error(sig, owner, "%U() missing %zd required keyword-only argument%s: %s",
                          (Py_ssize_t) missing.size(), missing.size() == 1 ? "" : "s",
                          quote_list(missing).c_str());
    return true;
}

} // namespace glue
