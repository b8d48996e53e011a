// Defining module functions and classes from C++ function bodies.
#include "define.h"

#include <new>
#include <string_view>
#include <typeinfo>

#include "compat.h"
#include "names.h"

namespace glue {
namespace {

// `inspect.signature(cls)` of a class whose `__init__` is a method descriptor. Some interpreter
// versions' inspect binds the `__init__` it finds to the class itself, which a method descriptor
// refuses; the class then answers through `cls.__signature__`: the signature of the `__init__`
// it runs without `self`. Where a subclass, a metaclass `__call__` or a `__new__` decides
// instead, or for an instance, the answer is None and inspect goes its usual way.
nb::object init_signature(PyObject *cls) {
    if (!PyType_Check(cls) || Py_TYPE(cls)->tp_call != PyType_Type.tp_call) return nb::object();
    Mro mro((PyTypeObject *) cls);
    for (Py_ssize_t i = 0, n = mro.size(); i < n; ++i) {
        PyObject *found = own_class_attribute(mro[i], GLUE_NAME("__init__").ptr());
        if (found) {
            nb::object init = nb::borrow(found);
            return Py_IS_TYPE(found, &PyMethodDescr_Type) ? init : nb::object();
        }
        if (PyErr_Occurred()) fail();
        PyObject *made = own_class_attribute(mro[i], GLUE_NAME("__new__").ptr());
        if (made && !PyCFunction_Check(made)) return nb::object();
        if (PyErr_Occurred()) fail();
    }
    return nb::object();
}

PyObject *signature_get(PyObject *, PyObject *obj, PyObject *cls) {
    try {
        using namespace nb::literals;
        nb::object init = obj && obj != Py_None ? nb::object() : (cls ? init_signature(cls) : nb::object());
        if (!init.is_valid()) return Py_NewRef(Py_None);
        nb::object signature = nb::module_::import_("inspect").attr("signature")(init);
        nb::list params = nb::list(signature.attr("parameters").attr("values")());
        params.attr("pop")(0);
        return signature.attr("replace")("parameters"_a = params).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// The descriptor behind `__signature__`, and its type: one for the process (deliberately kept
// for its life, as the classes that hold the descriptor may be). A failure to make either
// raises, and leaves it to be made by the next call.
PyType_Slot signature_slots[] = {{Py_tp_descr_get, (void *) signature_get}, {0, nullptr}};
PyType_Spec signature_spec = {"velmo.utils.InitSignature", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, signature_slots};

PyObject *signature_descriptor() {
    static PyObject *type = nullptr, *descriptor = nullptr;
    return kept(descriptor, [] {
        return PyObject_CallNoArgs(kept(type, [] { return PyType_FromSpec(&signature_spec); }));
    });
}

} // namespace

PyObject *class_globals(PyObject *cls) {
    // The class holds its module as a class made from a module's type spec does (the heap type's
    // module slot), as a Python function holds its `__globals__`: no Python code can take it
    // away, and the garbage collector sees the reference, so a module that nothing uses any more
    // goes, with its classes.
    if (!PyType_Check(cls) || !PyType_HasFeature((PyTypeObject *) cls, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    PyObject *module = ((PyHeapTypeObject *) cls)->ht_module;
    return module && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

nb::handle Call::globals() const {
    if (globals_.is_valid()) return globals_;
    PyObject *dict = cls ? class_globals(cls.ptr()) : PyModule_GetDict(self.ptr());
    if (!dict) {
        PyErr_SetString(PyExc_SystemError, "class has no module namespace");
        fail();
    }
    globals_ = nb::borrow(dict);
    return globals_;
}

PyObject *find_global(nb::handle globals, nb::handle name) {
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    return value;
}

nb::object read_global(nb::handle globals, nb::handle name) {
    if (PyObject *value = find_global(globals, name)) return nb::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    fail();
}

nb::object Call::global(nb::handle name) const { return read_global(globals(), name); }

nb::object Call::global(const char *name) const {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key) fail();
    return global(key);
}

namespace {

// The type whose MRO `super()` walks: self's type, or self when a class method runs.
PyTypeObject *super_start(PyObject *obj, PyObject *cls) {
    return PyType_Check(obj) && PyType_IsSubtype((PyTypeObject *) obj, (PyTypeObject *) cls) ? (PyTypeObject *) obj
                                                                                             : Py_TYPE(obj);
}

} // namespace

nb::object Call::find_inherited(nb::handle name, nb::object &start) const {
    // super(cls, self).name: the MRO of the start type after the defining class, walked through
    // the tuple it had when the walk began (the start type is its first class).
    PyTypeObject *type = super_start(self.ptr(), cls.ptr());
    start = nb::borrow((PyObject *) type);
    Mro mro(type);
    return mro.find(name.ptr(), mro.index(cls.ptr()) + 1);
}

PyObject *Call::inherited(nb::handle name) const {
    nb::object start;
    inherited_ = find_inherited(name, start);
    return inherited_.ptr();
}

nb::object Call::super(nb::handle name) const {
    nb::object start;
    nb::object attr = find_inherited(name, start);
    if (!attr.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name.ptr());
        fail();
    }
    descrgetfunc get = Py_TYPE(attr.ptr())->tp_descr_get;
    if (!get) return attr;
    PyObject *obj = self.ptr();
    PyObject *res = get(attr.ptr(), obj == start.ptr() ? nullptr : obj, start.ptr());
    if (!res) fail();
    return nb::steal(res);
}

nb::object Call::super(const char *name) const {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key) fail();
    return super(key);
}

PyObject *detail::invoke(Body body, const Signature &sig, PyObject *self, PyObject *cls, PyObject *const *args,
                 Py_ssize_t nargs, PyObject *kwnames) noexcept {
    Call call(self, cls);
    if (!call.args.bind(sig, cls, args, nargs, kwnames)) return nullptr;
    try {
        nb::object result = body(call);
        return result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &e) {
        PyErr_Format(PyExc_TypeError, "%s(): an argument has an unexpected type", sig.name.c_str());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject *detail::unbound_class_method(const Signature &sig) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() needs the class as its first argument", sig.name.c_str());
    return nullptr;
}

nb::object make_function(nb::handle module, PyMethodDef *def) {
    nb::object module_name = nb::getattr(module, "__name__");
    PyObject *fn = PyCMethod_New(def, module.ptr(), module_name.ptr(), nullptr);
    if (!fn) fail();
    return nb::steal(fn);
}

ClassBuilder::ClassBuilder(nb::handle module, const char *name, std::initializer_list<nb::handle> bases,
                           const char *doc)
    : module_(module), name_(name) {
    nb::list items = new_list();
    for (nb::handle base : bases) items.append(base);
    bases_ = nb::tuple(items);
    namespace_["__module__"] = nb::getattr(module, "__name__");
    namespace_["__qualname__"] = nb::str(name);
    if (doc) namespace_["__doc__"] = nb::str(doc);
}

ClassBuilder::ClassBuilder(nb::handle module, const char *name, nb::handle bases_tuple, const char *doc)
    : ClassBuilder(module, name, {}, doc) {
    bases_ = nb::tuple(nb::borrow(bases_tuple));
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    namespace_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::metaclass(nb::handle meta) {
    metaclass_ = nb::borrow(meta);
    return *this;
}

ClassBuilder &ClassBuilder::add(const char *name, PyMethodDef *def, int kind) {
    if (kind == kind_method && std::string_view(name) == "__init__")
        namespace_["__signature__"] = nb::handle(signature_descriptor());
    // The name is in the namespace from the start, so the metaclass sees the method defined
    // (an abstract base's method counts as implemented); the descriptor replaces it below.
    namespace_[name] = nb::none();
    pending_.push_back({name, def, nullptr, kind});
    return *this;
}

ClassBuilder &ClassBuilder::add_property(const char *name, PyMethodDef *get, PyMethodDef *set) {
    namespace_[name] = nb::none();
    pending_.push_back({name, get, set, -1});
    return *this;
}

nb::object ClassBuilder::build() {
    nb::object meta = metaclass_.is_valid() ? metaclass_ : nb::borrow((PyObject *) &PyType_Type);
    nb::object cls = meta(nb::str(name_.c_str()), bases_, namespace_);
    PyTypeObject *type = (PyTypeObject *) cls.ptr();
    const bool made = PyType_Check(cls.ptr()) && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
    PyObject **held_module = made ? &((PyHeapTypeObject *) type)->ht_module : nullptr; // what class_globals reads
    if (!made || (*held_module && *held_module != module_.ptr())) {
        PyErr_Format(PyExc_TypeError, "the metaclass of %s made no new class: %R", name_.c_str(), cls.ptr());
        fail();
    }
    if (!*held_module) *held_module = Py_NewRef(module_.ptr());
    for (const Pending &p : pending_) {
        nb::object value;
        switch (p.kind) {
        case kind_method:
            value = nb::steal(PyDescr_NewMethod(type, p.def));
            break;
        case kind_class: {
            nb::object module_name = nb::getattr(module_, "__name__");
            nb::object fn = nb::steal(PyCMethod_New(p.def, cls.ptr(), module_name.ptr(), nullptr));
            if (!fn.is_valid()) fail();
            value = nb::steal(PyClassMethod_New(fn.ptr()));
            break;
        }
        case kind_static: {
            nb::object fn = make_function(module_, p.def);
            value = nb::steal(PyStaticMethod_New(fn.ptr()));
            break;
        }
        default: {
            nb::object get = nb::steal(PyDescr_NewMethod(type, p.def));
            if (!get.is_valid()) fail();
            nb::object set = nb::none();
            if (p.setter) {
                set = nb::steal(PyDescr_NewMethod(type, p.setter));
                if (!set.is_valid()) fail();
            }
            value = nb::borrow((PyObject *) &PyProperty_Type)(get, set, nb::none(), nb::none());
            break;
        }
        }
        if (!value.is_valid()) fail();
        nb::setattr(cls, p.name.c_str(), value);
    }
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

} // namespace glue
