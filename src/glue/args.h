// The argument binder: CPython's rules for `def f(a, b=1, *args, c, d=2, **kw)`, its TypeError
// texts, and the text signature that `inspect.signature` reads.
#pragma once
#include <Python.h>
#include <string>
#include <vector>

namespace glue {

/// Parameters of one function, parsed once from a Python-like parameter list such as
/// "self, obj, *requirements, filter_=True, index=False". A leading "self", "cls" or "module"
/// names the bound first argument. Defaults are literals (None, True, False, numbers, 'text',
/// ()), made when the function is defined and kept for the life of the process.
struct Signature {
    std::string name;                 // the function's own name
    std::string bound;                // "self", "cls" or "" for module-level functions
    std::vector<std::string> names;   // positional-or-keyword, then keyword-only
    std::vector<PyObject *> keys;     // interned forms of `names`
    std::vector<PyObject *> defaults; // per parameter; nullptr when required
    size_t n_positional = 0;
    std::string varargs, varkw;       // names of *args / **kwargs, empty when absent
    std::string doc;                  // "name(<text signature>)\n--\n\n<doc>"

    void parse(const char *name, const char *params, const char *doc, bool is_method);
    size_t n_params() const { return names.size(); }

private:
    void fill(const char *name, const char *params, const char *doc, bool is_method);
};

/// The arguments of one call, bound to the parameters in declaration order. Handles are
/// borrowed from the caller (or are the defaults); *args and **kwargs are owned here.
class Bound {
public:
    static constexpr size_t inline_size = 12;
    Bound() = default;
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;
    ~Bound() { Py_XDECREF(varargs_); Py_XDECREF(varkw_); if (slots_ != inline_) delete[] slots_; }

    PyObject *get(size_t i) const { return slots_[i]; }
    /// The `*args` tuple (empty when nothing extra was given).
    PyObject *varargs() const { return varargs_; }
    /// The `**kwargs` dict (a new empty dict when nothing extra was given).
    PyObject *varkw() const { return varkw_; }

    /// Binds a vectorcall argument vector; returns false with a TypeError set on mismatch.
    /// `owner` is the class whose qualified name prefixes the messages (nullptr: none).
    bool bind(const Signature &sig, PyObject *owner, PyObject *const *args, Py_ssize_t nargs,
              PyObject *kwnames);

private:
    PyObject *inline_[inline_size] = {};
    PyObject **slots_ = inline_;
    PyObject *varargs_ = nullptr;
    PyObject *varkw_ = nullptr;
};

} // namespace glue
