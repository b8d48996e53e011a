// `__new__` written in C++.
#include "constructor.h"

#include <cstring>
#include <new>
#include <string>

#include "fail.h"

namespace glue {

PyObject *invoke_new(Body body, const Signature &sig, PyTypeObject *defining, PyObject *const *args,
                     Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__() missing 1 required positional argument: 'cls'",
                     defining->tp_name);
        return nullptr;
    }
    return detail::invoke(body, sig, args[0], (PyObject *) defining, args + 1, nargs - 1, kwnames);
}

void install_new(nb::handle cls, PyMethodDef *def, const Signature &sig) {
    PyTypeObject *type = (PyTypeObject *) cls.ptr();
    nb::object module_name = nb::getattr(cls, "__module__");
    nb::object fn = nb::steal(PyCMethod_New(def, nullptr, module_name.ptr(), type));
    if (!fn.is_valid()) fail();
    nb::object method = nb::steal(PyStaticMethod_New(fn.ptr()));
    if (!method.is_valid()) fail();
    nb::setattr(cls, "__new__", method);

    // The class's text signature (the parameters of __new__ after the class) goes at the head
    // of its internal doc (tp_doc), where `cls.__text_signature__` and so `inspect.signature`
    // read it; `cls.__doc__` keeps showing the documentation alone.
    const std::string &own = sig.doc;
    size_t open = own.find('('), close = own.find(")\n--");
    std::string params = own.substr(open + 1, close - open - 1);
    size_t comma = params.find(", ");
    params = comma == std::string::npos ? std::string() : params.substr(comma + 2);
    const char *dot = std::strrchr(type->tp_name, '.');
    std::string text = std::string(dot ? dot + 1 : type->tp_name) + "(" + params + ")\n--\n\n";
    if (type->tp_doc) text += type->tp_doc;
    char *doc = (char *) PyObject_Malloc(text.size() + 1);
    if (!doc) throw std::bad_alloc();
    std::memcpy(doc, text.c_str(), text.size() + 1);
    PyObject_Free((void *) type->tp_doc);
    type->tp_doc = doc;
}

} // namespace glue
