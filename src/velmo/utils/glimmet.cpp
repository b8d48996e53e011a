// velmo.utils.glimmet: secret strings. A SecretString keeps only the encoded form of a secret,
// prints as asterisks and decodes on request through a representer class chosen from an
// argument, the framework configuration or the default obscuring representer.
#include <glue/glue.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef VELMO_DEFAULT_KEY
#error "VELMO_DEFAULT_KEY (the installation's fallback key) must be defined by the build"
#endif

namespace nb = nanobind;
using namespace nb::literals;
using glue::Call;
using glue::formatted;
using glue::truth;

namespace {

// Becomes the `DEFAULT_KEY` attribute of the base representer class at module setup. The base
// `key` property falls back to it, while the Fernet representer compares its key with it and
// refuses a match.
constexpr const char *default_key = VELMO_DEFAULT_KEY;
// `sizeof` of a literal counts the terminating NUL, so an empty literal measures 1 and a
// one-character key measures 2. The key positions are taken modulo the key length, which needs at
// least one character.
static_assert(sizeof(VELMO_DEFAULT_KEY) > 1, "VELMO_DEFAULT_KEY must not be empty");

// ---------------------------------------------------------------------------------------------
// Small helpers

// `mapping.get(key, default)`, or `mapping.get(key)` when `fallback` is null.
nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // The direct look-up is limited to an exact dict, because a subclass or another mapping may
    // define its own `get`, which the call below respects.
    if (PyDict_CheckExact(mapping.ptr())) {
        // The result is a borrowed reference. Null means either a missing key or an error raised
        // while hashing or comparing, so the error indicator has to be checked before the fallback
        // is used.
        PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) glue::fail();
        return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
    }
    nb::object get = mapping.attr(GLUE_NAME("get"));
    return fallback.is_valid() ? get(key, fallback) : get(key);
}

// `cfg.get(CNF_SEC, {}).get(prefix, {})`: the setup of one prefix in the secrets section.
nb::object configured_setup(Call &c, nb::handle prefix) {
    // `cfg` and the section name are read from the module's globals at each call, so a replaced
    // configuration applies at once. A missing section or prefix yields an empty dict, which lets
    // callers look up an entry without testing for None.
    nb::object cfg = c.global(GLUE_NAME("cfg"));
    nb::object section = cfg.attr(GLUE_NAME("get"))(c.global(GLUE_NAME("CNF_SEC")), glue::new_dict());
    return mapping_get(section, prefix, glue::new_dict());
}

// What `data` holds depends on the representer: the encoded text in general, but the plaintext
// itself for a string wrapped with the plain-text representer, as `secret_from_plaintext` does
// before encoding.
nb::object data_of(nb::handle secret_string) { return secret_string.attr(GLUE_NAME("data")); }

// The decoded text of a bytes-like result, as `value.decode(encoding)` gives it.
nb::object bytes_decode(nb::handle value, const char *encoding) {
    // Exact bytes are decoded directly, and strictly: malformed input raises UnicodeDecodeError.
    // Another type goes through its own `decode`, whose result need not be a str, so a caller that
    // uses str macros must check it.
    if (PyBytes_CheckExact(value.ptr())) {
        PyObject *res = PyUnicode_Decode(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()),
                                         encoding, "strict");
        if (!res) glue::fail();
        return nb::steal(res);
    }
    return value.attr(GLUE_NAME("decode"))(encoding);
}

// `text.encode("utf-8")`.
nb::object utf8_bytes(nb::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        PyObject *res = PyUnicode_AsUTF8String(text.ptr());
        if (!res) glue::fail();
        return nb::steal(res);
    }
    return text.attr(GLUE_NAME("encode"))("utf-8");
}

nb::object builtin_ord() { return nb::module_::import_("builtins").attr("ord"); }

// `ord(value)` as an integer.
long ord_of(nb::handle ord, nb::handle value) {
    nb::object code = ord(value);
    long res = PyLong_AsLong(code.ptr());
    // -1 is both a possible value and the error marker of `PyLong_AsLong`, so the error indicator
    // tells the two apart.
    if (res == -1 && PyErr_Occurred()) glue::fail();
    return res;
}

// ---------------------------------------------------------------------------------------------
// The obscuring cipher: each character shifted by the low 8 bits of the key character at the
// same position (the key repeating from its start).

// The key characters at the positions of a text: `ord(key[i % len(key)])`, read directly for
// a non-empty text and through the interpreter's operations otherwise (whose errors apply).
class KeyStream {
public:
    // The stream keeps a borrowed handle, so the key object must outlive it; both callers hold the
    // key in a local variable. For a non-empty exact str the low bytes are copied once here.
    // Otherwise `codes_` stays empty, which is the signal for the slow path in `at`.
    explicit KeyStream(nb::handle key) : key_(key) {
        PyObject *k = key.ptr();
        if (PyUnicode_CheckExact(k) && PyUnicode_GET_LENGTH(k) > 0) {
            const int kind = PyUnicode_KIND(k);
            const void *data = PyUnicode_DATA(k);
            const Py_ssize_t m = PyUnicode_GET_LENGTH(k);
            codes_.resize((size_t) m);
            // Reading by kind covers strings stored with 1, 2 or 4 bytes per character. Only the
            // low 8 bits count: a key character U+0141 gives 0x41, that is 65, the same shift as
            // 'A'.
            for (Py_ssize_t j = 0; j < m; ++j) codes_[(size_t) j] = (unsigned char) (PyUnicode_READ(kind, data, j) & 0xFF);
        }
    }

    unsigned at(Py_ssize_t i) {
        // The key repeats from its start: with three key characters, position 7 uses code 7 % 3 =
        // 1, the second one.
        if (!codes_.empty()) return codes_[(size_t) i % codes_.size()];
        // Length and `ord` are fetched at the first position asked for and then kept. An empty
        // text therefore asks nothing of the key, and a key without a length raises only when a
        // character has to be shifted.
        if (!length_.is_valid()) {
            Py_ssize_t m = PyObject_Length(key_.ptr());
            if (m < 0) glue::fail();
            length_ = nb::int_(m);
            ord_ = builtin_ord();
        }
        // A key of length zero raises ZeroDivisionError here, as the same expression would in
        // Python.
        nb::object index = nb::steal(PyNumber_Remainder(nb::int_(i).ptr(), length_.ptr()));
        if (!index.is_valid()) glue::fail();
        nb::object ch = nb::steal(PyObject_GetItem(key_.ptr(), index.ptr()));
        if (!ch.is_valid()) glue::fail();
        return (unsigned) (ord_of(ord_, ch) & 0xFF);
    }

    // The key characters' low bytes, when read directly.
    const std::vector<unsigned char> &codes() const { return codes_; }

private:
    nb::handle key_;
    std::vector<unsigned char> codes_;
    nb::object length_, ord_;
};

[[noreturn]] void refuse_wide_plaintext() {
    // The secret itself is never put into the message.
    glue::raise(PyExc_ValueError,
                "The obscuring representer can only encode characters from U+0000 to U+00FF.");
}

// Appends the UTF-8 form of a character from U+0000 to U+00FF.
inline void put_utf8(std::string &out, unsigned s) {
    // Callers pass a value already masked to 0..255, so two bytes are the longest form needed. For
    // example 0xE5 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x25 = 0xA5, while 0x41 stays one byte.
    if (s < 0x80) {
        out.push_back((char) s);
    } else {
        out.push_back((char) (0xC0 | (s >> 6)));
        out.push_back((char) (0x80 | (s & 0x3F)));
    }
}

// The shifted text of `data`, written in UTF-8.
std::string shift_to_utf8(nb::handle data, KeyStream &key) {
    std::string out;
    PyObject *text = data.ptr();
    if (PyUnicode_CheckExact(text)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        // An empty text gives an empty result without consulting the key.
        if (n == 0) return out;
        // CPython stores a str in the narrowest kind that fits its widest character, so this one
        // test covers the whole text: a single character above U+00FF makes the kind wider. Such a
        // character could not be restored from a value kept modulo 256.
        if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) refuse_wide_plaintext();
        const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(text);
        // A shifted character takes one or two bytes in UTF-8, so twice the length is the upper
        // bound and the loop does not reallocate.
        out.reserve((size_t) n * 2);
        const std::vector<unsigned char> &codes = key.codes();
        if (!codes.empty()) {
            const size_t m = codes.size();
            // `j` walks the key beside `i` and wraps at its end, giving the same codes as
            // `key.at(i)` without a division per character.
            for (Py_ssize_t i = 0, j = 0; i < n; ++i) {
                // The sum is kept modulo 256 so that `unshift` can reverse it. With the key
                // character 'k' (107), 'z' (122) becomes 229, and U+00FF (255) becomes 362 & 0xFF
                // = 106.
                put_utf8(out, (chars[i] + codes[(size_t) j]) & 0xFF);
                if ((size_t) ++j == m) j = 0;
            }
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) put_utf8(out, (chars[i] + key.at(i)) & 0xFF);
        }
        return out;
    }
    // Any other stored value: its items, through the interpreter's iteration and ord().
    nb::object ord = builtin_ord();
    nb::object it = nb::steal(PyObject_GetIter(text));
    if (!it.is_valid()) glue::fail();
    Py_ssize_t i = 0;
    // `PyIter_Next` returns null at the end and on an error alike; the check after the loop
    // separates the two, so a failing iterator does not pass for a shorter text.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        long code = ord_of(ord, item);
        if (code > 0xFF) refuse_wide_plaintext();
        // The position advances once per item, in step with the key, just as the index does in the
        // direct loops above.
        put_utf8(out, ((unsigned) code + key.at(i++)) & 0xFF);
    }
    if (PyErr_Occurred()) glue::fail();
    return out;
}

// The plaintext of a shifted text: each character shifted back, modulo 256.
nb::object unshift(nb::handle shifted, KeyStream &key) {
    // The argument must be a str or a subclass of it, since the macros below read its memory
    // without a type check; `obscuring_decode` tests this before calling.
    PyObject *text = shifted.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *chars = PyUnicode_DATA(text);
    // One output byte per shifted character, so the buffer has its final size from the start and
    // is filled by index.
    std::string out((size_t) n, '\0');
    const std::vector<unsigned char> &codes = key.codes();
    if (!codes.empty()) {
        const size_t m = codes.size();
        for (Py_ssize_t i = 0, j = 0; i < n; ++i) {
            // The subtraction may go below zero; masking brings it back into 0..255. With the key
            // code 107, 229 gives 122 ('z') again, and 106 gives -1, which becomes 255.
            out[(size_t) i] = (char) ((PyUnicode_READ(kind, chars, i) - codes[(size_t) j]) & 0xFF);
            if ((size_t) ++j == m) j = 0;
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i)
            out[(size_t) i] = (char) ((PyUnicode_READ(kind, chars, i) - key.at(i)) & 0xFF);
    }
    // Latin-1 maps each byte to the character with the same number, so any of the 256 values
    // decodes and the result matches the range that the encoder accepts.
    PyObject *result = PyUnicode_DecodeLatin1(out.data(), n, "strict");
    if (!result) glue::fail();
    return nb::steal(result);
}

// ---------------------------------------------------------------------------------------------
// BaseSecretStringContainer

nb::object container_init(Call &c) {
    nb::handle obj = c[0];
    // Looked up at call time, as `SecretString` is built after this class during module setup. A
    // missing name would otherwise have to be resolved before it exists.
    nb::object secret_string_cls = c.global(GLUE_NAME("SecretString"));
    if (!glue::is_instance(obj, secret_string_cls)) {
        nb::object type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
        glue::raise(PyExc_Exception,
                    glue::format("Object of type SecretString expected, but type %U given.", formatted(type).ptr()));
    }
    // Stored only after the type check. The encoders and decoders of the representers reach the
    // text through `self.obj.data`.
    nb::setattr(c.self, GLUE_NAME("obj"), obj);
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// BaseSecretStringRepresenter

nb::object representer_keygen(Call &c) {
    nb::object uuid = c.global(GLUE_NAME("uuid"));
    return nb::str(uuid.attr(GLUE_NAME("uuid4"))());
}

nb::object representer_init(Call &c) {
    // The container's constructor runs first, so an object of the wrong type is refused before
    // `prefix` is set.
    c.super(GLUE_NAME("__init__"))(c[0]);
    nb::setattr(c.self, GLUE_NAME("prefix"), c[1]);
    return nb::none();
}

nb::object representer_key(Call &c) {
    nb::object prefix = c.self.attr(GLUE_NAME("prefix"));
    // The configuration is consulted at every read of the property, so a changed key applies to
    // representers that already exist. For the prefix `string` the look-up goes to section
    // `secrets`, then `string`, then `key`.
    nb::object setup = configured_setup(c, prefix);
    nb::object key = mapping_get(setup, c.global(GLUE_NAME("CNF_SS_KEY")), nb::handle());
    // The test is for truth, not presence: an empty configured key counts as no key and leads to
    // the default.
    if (truth(key)) return key;
    // Tested first so that the names are not looked up and formatted when debug logging is off.
    if (glue::log_enabled(c, glue::Level::debug)) {
        nb::object sec = formatted(c.global(GLUE_NAME("CNF_SEC")));
        nb::object entry = formatted(c.global(GLUE_NAME("CNF_SS_KEY")));
        glue::log(c, glue::Level::debug,
                  glue::format("Using a default key as Velmo configuration under [%U] %U.%U was not specified.",
                               sec.ptr(), formatted(prefix).ptr(), entry.ptr()));
    }
    // Read through the instance, so a subclass may supply its own `DEFAULT_KEY`.
    return c.self.attr(GLUE_NAME("DEFAULT_KEY"));
}

nb::object not_implemented(Call &c, const char *operation) {
    // The name comes from the instance's actual class, so a subclass that lacks the operation is
    // the one named in the error.
    nb::object name = nb::borrow((PyObject *) Py_TYPE(c.self.ptr())).attr(GLUE_NAME("__name__"));
    glue::raise(PyExc_NotImplementedError,
                glue::format("%U does not implement %s.", formatted(name).ptr(), operation));
}

nb::object representer_encode(Call &c) { return not_implemented(c, "encode"); }
nb::object representer_decode(Call &c) { return not_implemented(c, "decode"); }

// ---------------------------------------------------------------------------------------------
// PlainTextSecretStringRepresenter

nb::object plain_encode(Call &c) { return data_of(c.self.attr(GLUE_NAME("obj"))); }
nb::object plain_decode(Call &c) { return data_of(c.self.attr(GLUE_NAME("obj"))); }

// ---------------------------------------------------------------------------------------------
// ObscuringSecretStringRepresenter

nb::object obscuring_encode(Call &c) {
    // The path is text, shifted characters, UTF-8 bytes, URL-safe base64, text. With the key "k",
    // the plaintext "z" is shifted to U+00E5, written as the bytes C3 A5 and returned as "w6U=".
    nb::object key = c.self.attr(GLUE_NAME("key"));
    nb::object plaintext = data_of(c.self.attr(GLUE_NAME("obj")));
    KeyStream stream(key);
    std::string shifted = shift_to_utf8(plaintext, stream);
    nb::object raw = nb::steal(PyBytes_FromStringAndSize(shifted.data(), (Py_ssize_t) shifted.size()));
    if (!raw.is_valid()) glue::fail();
    nb::object encoded = c.global(GLUE_NAME("base64")).attr(GLUE_NAME("urlsafe_b64encode"))(raw);
    return bytes_decode(encoded, "utf-8");
}

nb::object obscuring_decode(Call &c) {
    nb::object encoded = data_of(c.self.attr(GLUE_NAME("obj")));
    nb::object key = c.self.attr(GLUE_NAME("key"));
    // The steps of `obscuring_encode` in reverse. Malformed base64 or UTF-8 raises here, but a
    // different key does not: the characters are merely shifted back by other amounts. The check
    // in the constructor thus tests the form of the text, not whether the key is the one it was
    // encoded with.
    nb::object raw = c.global(GLUE_NAME("base64")).attr(GLUE_NAME("urlsafe_b64decode"))(encoded);
    nb::object shifted = bytes_decode(raw, "utf-8");
    // `bytes_decode` may have called a foreign `decode`, and `unshift` reads its argument with
    // macros that are valid for a str only.
    if (!PyUnicode_Check(shifted.ptr())) {
        PyErr_Format(PyExc_TypeError, "decode() returned '%.100s' instead of 'str'", Py_TYPE(shifted.ptr())->tp_name);
        glue::fail();
    }
    KeyStream stream(key);
    return unshift(shifted, stream);
}

// ---------------------------------------------------------------------------------------------
// FernetSecretStringRepresenter

nb::object fernet_verify_runnable(Call &c) {
    // `Fernet` is None when the import at module setup failed. The test is made at use, so the
    // module and the other representers work without the package.
    if (!truth(c.global(GLUE_NAME("Fernet"))))
        glue::raise(PyExc_ImportError, "FernetSecretStringRepresenter can only be used when the following "
                                       "commands are executed : \npip install cryptography");
    return nb::none();
}

nb::object fernet_keygen(Call &c) {
    // Must come before `Fernet` is used: with None in its place the next line would fail with an
    // AttributeError instead of the installation hint.
    c.self.attr(GLUE_NAME("_verify_runnable"))();
    nb::object key = c.global(GLUE_NAME("Fernet")).attr(GLUE_NAME("generate_key"))();
    // `generate_key` returns bytes; the text form is what goes into the configuration, and
    // `fernet_for` turns it back into bytes.
    return bytes_decode(key, "utf-8");
}

nb::object fernet_key(Call &c) {
    nb::object key = c.super(GLUE_NAME("key"));
    nb::object fallback = c.self.attr(GLUE_NAME("DEFAULT_KEY"));
    // The keys are compared by equality, not identity, so a configured key that equals the default
    // is refused as well as a missing one. A negative result means that the comparison itself
    // raised.
    int same = PyObject_RichCompareBool(key.ptr(), fallback.ptr(), Py_EQ);
    if (same < 0) glue::fail();
    if (same) {
        nb::object sec = formatted(c.global(GLUE_NAME("CNF_SEC")));
        nb::object prefix = formatted(c.self.attr(GLUE_NAME("prefix")));
        nb::object entry = formatted(c.global(GLUE_NAME("CNF_SS_KEY")));
        glue::raise(PyExc_Exception,
                    glue::format("A key must be specified as Velmo configuration under [%U] %U.%U.\n"
                                 "This key may be generated with the 'velmo secret keygen' command",
                                 sec.ptr(), prefix.ptr(), entry.ptr()));
    }
    return key;
}

// A Fernet object for the representer's key: `Fernet(self.key.encode("utf-8"))`.
nb::object fernet_for(Call &c) {
    // Checked before the key is read, so without the package the ImportError comes first, which
    // `secret_init` passes on unchanged instead of reporting a wrong format.
    c.self.attr(GLUE_NAME("_verify_runnable"))();
    nb::object key = c.self.attr(GLUE_NAME("key"));
    return c.global(GLUE_NAME("Fernet"))(utf8_bytes(key));
}

nb::object fernet_encode(Call &c) {
    nb::object fernet = fernet_for(c);
    // Fernet works on bytes, hence the UTF-8 conversion on the way in; the token it returns is
    // ASCII base64, so decoding it to text loses nothing.
    nb::object token = fernet.attr(GLUE_NAME("encrypt"))(utf8_bytes(data_of(c.self.attr(GLUE_NAME("obj")))));
    return bytes_decode(token, "utf-8");
}

nb::object fernet_decode(Call &c) {
    nb::object fernet = fernet_for(c);
    // Fernet authenticates its tokens: a wrong key or an altered token raises instead of returning
    // other text. During construction `secret_init` turns that into its message about the wrong
    // format.
    nb::object plaintext = fernet.attr(GLUE_NAME("decrypt"))(utf8_bytes(data_of(c.self.attr(GLUE_NAME("obj")))));
    return bytes_decode(plaintext, "utf-8");
}

// ---------------------------------------------------------------------------------------------
// to_plaintext

nb::object to_plaintext(Call &c) {
    nb::handle value = c[0];
    nb::object secret_string_cls = c.global(GLUE_NAME("SecretString"));
    // This test must come before the last line: a `SecretString` is a UserString, not a str, so
    // `str(value)` would return its asterisks instead of the plaintext.
    if (glue::is_instance(value, secret_string_cls)) return value.attr(GLUE_NAME("plaintext"));
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    // Other values are converted by `str`, so None becomes the text "None".
    return nb::str(value);
}

// ---------------------------------------------------------------------------------------------
// SecretString: representer selection

// The steps of representer selection are reached through the class or the instance, so that
// a subclass's or a patched version applies; while a step still resolves to this module's own
// method, its body runs here directly.

// The class a class method binds to when reached through `owner`, held as the bound method
// holds it: the selection runs Python code, which may give the instance another class.
nb::object class_of(nb::handle owner) {
    return nb::borrow(PyType_Check(owner.ptr()) ? owner : nb::handle((PyObject *) Py_TYPE(owner.ptr())));
}

nb::object get_cls(Call &c, nb::handle value) {
    // None stands for "nothing configured" and lets `get_rep` go on to its default.
    if (!truth(value)) return nb::none();
    if (PyUnicode_Check(value.ptr())) {
        // The dot separates an importable name from a bare one: "pkg.mod.Rep" is imported, while
        // "Rep" fails the class test below, is logged as a warning and yields None. An import that
        // fails raises to the caller.
        int dotted = PySequence_Contains(value.ptr(), GLUE_NAME(".").ptr());
        if (dotted < 0) glue::fail();
        if (dotted) return c.global(GLUE_NAME("import_from_name"))(value);
    }
    if (truth(c.global(GLUE_NAME("isclass"))(value))) return nb::borrow(value);
    glue::log(c, glue::Level::warning, glue::format("Could not convert %U to a class.", formatted(value).ptr()));
    return nb::none();
}

nb::object secret_get_cls(Call &c) { return get_cls(c, c[0]); }

void validate_rep(Call &c, nb::handle rep_cls) {
    // An absent representer is valid here; `get_rep` decides what takes its place.
    if (!truth(rep_cls)) return;
    nb::object base = c.global(GLUE_NAME("BaseSecretStringRepresenter"));
    // A value that is not a class makes this call raise TypeError, reported as a negative result,
    // which is distinct from a class with the wrong base.
    int derived = PyObject_IsSubclass(rep_cls.ptr(), base.ptr());
    if (derived < 0) glue::fail();
    if (!derived)
        glue::raise(PyExc_Exception, glue::format("Representer class %U must inherit from "
                                                  "velmo.utils.glimmet.BaseSecretStringRepresenter.",
                                                  formatted(rep_cls).ptr()));
}

nb::object secret_validate_rep(Call &c) {
    validate_rep(c, c[0]);
    return nb::none();
}

// `cls._get_rep(representer_cls, prefix)` of this module.
nb::object get_rep(Call &c, nb::handle cls, nb::handle explicit_cls, nb::handle prefix) {
    // `cls._validate_rep` is taken once and serves both validations.
    nb::object validate;
    if (!glue::resolves_to_classmethod<secret_validate_rep>(cls, GLUE_NAME("_validate_rep")))
        validate = cls.attr(GLUE_NAME("_validate_rep"));
    auto check = [&](nb::handle rep_cls) {
        if (validate.is_valid()) validate(rep_cls);
        else validate_rep(c, rep_cls);
    };
    // Both candidates are checked before one is chosen. A configured class with the wrong base
    // therefore raises even when an explicit class is given and would win.
    check(explicit_cls);
    nb::object setup = configured_setup(c, prefix);
    nb::object entry = mapping_get(setup, c.global(GLUE_NAME("CNF_SS_REP")), nb::handle());
    nb::object configured = glue::resolves_to_staticmethod<secret_get_cls>(cls, GLUE_NAME("_get_cls"))
                                ? get_cls(c, entry)
                                : cls.attr(GLUE_NAME("_get_cls"))(entry);
    check(configured);
    // The order of preference is the explicit class, then the configured one, then the obscuring
    // representer, which is read from the module's globals so that a replacement applies.
    if (truth(explicit_cls)) return nb::borrow(explicit_cls);
    if (truth(configured)) return configured;
    return c.global(GLUE_NAME("ObscuringSecretStringRepresenter"));
}

nb::object secret_get_rep(Call &c) { return get_rep(c, c.self, c[0], c[1]); }

// `owner._get_rep(representer_cls=..., prefix=...)`, `owner` the class or an instance.
nb::object chosen_rep(Call &c, nb::handle owner, nb::handle explicit_cls, nb::handle prefix) {
    if (glue::resolves_to_classmethod<secret_get_rep>(owner, GLUE_NAME("_get_rep")))
        return get_rep(c, class_of(owner), explicit_cls, prefix);
    // An override receives the arguments by keyword, so its parameters must keep these two names.
    return owner.attr(GLUE_NAME("_get_rep"))("representer_cls"_a = explicit_cls, "prefix"_a = prefix);
}

// ---------------------------------------------------------------------------------------------
// SecretString: construction and use

// `collections.UserString.__init__` as it was when the module was set up; kept for the life
// of the process, so that the address never names another object.
struct State {
    nb::object user_string_init;
    auto members() { return std::array{&user_string_init}; }
};
using Module = glue::ModuleState<State>;

// `super().__init__(value)` of SecretString. While that finds the unchanged initialiser of
// UserString, a text is stored as it would store it: `self.data = value`.
void init_data(Call &c, nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        // The look-up compares the keys of class namespaces, which may run Python code that
        // lets the module state go: the state is asked for after it.
        PyObject *inherited = c.inherited(GLUE_NAME("__init__"));
        // The state may be gone by now, or hold no initialiser if setup did not recognise it; in
        // both cases the general call below is used.
        auto state = Module::current();
        if (state && state->user_string_init.is_valid() && inherited == state->user_string_init.ptr()) {
            if (PyObject_SetAttr(c.self.ptr(), GLUE_NAME("data").ptr(), value.ptr()) < 0) glue::fail();
            return;
        }
    }
    // UserString's own initialiser handles the rest: it copies the `data` of another UserString
    // and applies `str` to other objects.
    c.super(GLUE_NAME("__init__"))(value);
}

nb::object secret_from_plaintext(Call &c) {
    nb::handle cls = c.self, plaintext = c[0], representer_cls = c[1], prefix = c[2];
    // The constructor decodes whatever it is given, so raw plaintext is first wrapped with the
    // plain-text representer, which accepts any text. This temporary serves only as the `obj` that
    // the chosen representer encodes.
    nb::object plain = cls(plaintext, "representer_cls"_a = c.global(GLUE_NAME("PlainTextSecretStringRepresenter")),
                           "prefix"_a = prefix);
    nb::object chosen = chosen_rep(c, cls, representer_cls, prefix);
    nb::object encoded = chosen(plain, "prefix"_a = prefix).attr(GLUE_NAME("encode"))();
    // The class chosen above is passed on explicitly, so the new string is decoded by the class
    // that encoded it. This construction also decodes the fresh text once, so an encoding that
    // cannot be decoded raises here.
    return cls(encoded, "representer_cls"_a = chosen, "prefix"_a = prefix);
}

nb::object secret_keygen(Call &c) {
    nb::object chosen = chosen_rep(c, c.self, c[0], c[1]);
    // Called on the class itself, without an instance, so no secret is needed to make a key. The
    // inherited version returns a UUID text; the Fernet representer overrides it.
    return chosen.attr(GLUE_NAME("keygen"))();
}

nb::object secret_init(Call &c) {
    nb::handle self = c.self, secret_string = c[0], prefix = c[2];
    // Has to run first: the representer and the decoding check below both read `data`.
    init_data(c, secret_string);
    nb::object chosen = chosen_rep(c, self, c[1], prefix);
    nb::setattr(self, GLUE_NAME("representer_cls"), chosen);
    // The representer keeps this string as its `obj`, so the two refer to each other and are
    // released by the cycle collector rather than by reference counting alone.
    nb::setattr(self, GLUE_NAME("representer"), chosen(self, "prefix"_a = prefix));
    // Validation: the text must decode with the chosen representer; the result is dropped.
    try {
        nb::object decoded = self.attr(GLUE_NAME("plaintext"));
    } catch (nb::python_error &e) {
        // An ImportError means that a package is missing, not that the text is malformed, so it
        // passes unchanged. Exceptions outside `Exception`, such as KeyboardInterrupt, pass as
        // well.
        if (e.matches(PyExc_ImportError) || !e.matches(PyExc_Exception)) glue::reraise(e);
        nb::object name = chosen.attr(GLUE_NAME("__name__"));
        nb::str message = glue::format("The secret string '%U' has the wrong format.\n"
                                       "It cannot be decoded with representer %U.",
                                       formatted(secret_string).ptr(), formatted(name).ptr());
        // The original error stays attached as the cause, which is where a reason such as a
        // missing Fernet key remains visible.
        glue::raise_from(nb::handle(PyExc_Exception)(message), e);
    }
    return nb::none();
}

// One asterisk per character of the encoded text.
nb::object secret_str(Call &c) {
    nb::object data = data_of(c.self);
    // The length is that of the stored text, not of the secret: "z" kept as "w6U=" shows as four
    // asterisks.
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) glue::fail();
    // A maximum character of 0x7F gives a string with one byte per character, which is why
    // `memset` over `n` bytes fills it exactly. It must be filled before anything else sees it.
    nb::object stars = nb::steal(PyUnicode_New(n, 0x7F));
    if (!stars.is_valid()) glue::fail();
    std::memset(PyUnicode_1BYTE_DATA(stars.ptr()), '*', (size_t) n);
    return stars;
}

nb::object secret_dir(Call &c) {
    nb::object own = c.super(GLUE_NAME("__dir__"))();
    nb::object data = data_of(c.self);
    // The names available on the stored text are added to the object's own. The two lists are
    // simply joined, so a name found in both appears twice.
    nb::object of_data = nb::steal(PyObject_Dir(data.ptr()));
    if (!of_data.is_valid()) glue::fail();
    nb::object both = nb::steal(PyNumber_Add(own.ptr(), of_data.ptr()));
    if (!both.is_valid()) glue::fail();
    return both;
}

nb::object secret_plaintext(Call &c) {
    // The obscuring and Fernet representers read their key during each decode, so after a change
    // of the configured key an existing string is decoded with the new one.
    return c.self.attr(GLUE_NAME("representer")).attr(GLUE_NAME("decode"))();
}

} // namespace

GLUE_NB_MODULE(glimmet, m) {
    m.attr("__doc__") = "Secret strings: secrets kept encoded, shown as asterisks, decoded on request "
                        "through a configurable representer.";
    // The functions above find these modules and classes by name in the module's globals at call
    // time, so the attribute names set here must match the names passed to `c.global`.
    m.attr("uuid") = glue::import("uuid");
    m.attr("base64") = glue::import("base64");
    nb::object logging = glue::import("logging");
    m.attr("logging") = logging;
    m.attr("import_from_name") = glue::from_import(m, "import_utils", "import_from_name");
    m.attr("UserString") = glue::import("collections").attr("UserString");
    {
        // Only the initialiser that collections defines (not one patched in before this import).
        State &state = Module::make(m);
        // When one of the three tests fails, the state keeps no initialiser and `init_data` goes
        // through `super().__init__` for every value.
        nb::object init = nb::getattr(m.attr("UserString"), "__init__");
        if (PyFunction_Check(init.ptr()) && nb::str(init.attr("__module__")).equal(nb::str("collections")) &&
            nb::str(init.attr("__qualname__")).equal(nb::str("UserString.__init__")))
            state.user_string_init = init;
    }
    m.attr("isclass") = glue::import("inspect").attr("isclass");
    // None is the marker that `_verify_runnable` tests.
    nb::object fernet = nb::none();
    try {
        fernet = glue::import("cryptography.fernet").attr("Fernet");
    } catch (nb::python_error &e) {
        // The package is optional: without it the Fernet representer refuses to run.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    m.attr("Fernet") = fernet;
    m.attr("logger") = logging.attr("getLogger")("velmo.utils.glimmet");
    nb::list all = glue::new_list();
    for (const char *name : {"SecretString", "to_plaintext", "FernetSecretStringRepresenter"}) all.append(name);
    m.attr("__all__") = all;

    m.attr("CNF_SEC") = "secrets";
    m.attr("CNF_STR") = "string";
    m.attr("CNF_SS_REP") = "representer";
    m.attr("CNF_SS_KEY") = "key";
    // This is the configuration module itself; `configured_setup` calls its `get`.
    m.attr("cfg") = glue::import("velmo.configuration");

    // The classes are built in order of inheritance, container, base, then the concrete
    // representers, because each builder needs its base class object.
    nb::object container =
        glue::ClassBuilder(m, "BaseSecretStringContainer", {}, "Holds one secret string as `obj`.")
            .method<container_init>("__init__", "self, obj")
            .build();

    nb::object base =
        glue::ClassBuilder(m, "BaseSecretStringRepresenter", {container},
                           "Root of the representers: encodes and decodes the text of a secret string "
                           "with the key configured for its prefix.")
            .attr("DEFAULT_KEY", nb::str(default_key))
            .attr("LOGGED_KEY_WARNING", nb::bool_(false))
            .classmethod<representer_keygen>("keygen", "cls", "A new random key (a UUID text).")
            .method<representer_init>("__init__", "self, obj, prefix='string'")
            .property<representer_key>("key", "The key configured for the prefix, else DEFAULT_KEY.")
            .method<representer_encode>("encode", "self", "The encoded form of the secret string's text.")
            .method<representer_decode>("decode", "self", "The plaintext of the secret string's text.")
            .build();

    glue::ClassBuilder(m, "PlainTextSecretStringRepresenter", {base}, "Keeps the secret unchanged.")
        .method<plain_encode>("encode", "self")
        .method<plain_decode>("decode", "self")
        .build();

    glue::ClassBuilder(m, "ObscuringSecretStringRepresenter", {base},
                       "Hides the secret from casual reading: each character shifted by the key, "
                       "written in URL-safe base64. Not encryption.")
        .method<obscuring_encode>("encode", "self")
        .method<obscuring_decode>("decode", "self")
        .build();

    glue::ClassBuilder(m, "FernetSecretStringRepresenter", {base},
                       "Encrypts the secret as a Fernet token (needs the cryptography package and a "
                       "configured key).")
        .classmethod<fernet_keygen>("keygen", "cls", "A new Fernet key text.")
        .classmethod<fernet_verify_runnable>("_verify_runnable", "cls")
        .property<fernet_key>("key", "The configured key; the fallback key is refused.")
        .method<fernet_encode>("encode", "self")
        .method<fernet_decode>("decode", "self")
        .build();

    glue::function<to_plaintext>(m, "to_plaintext", "str_or_secret_str",
                                 "The plaintext of a secret string; a text unchanged; else str(value).");

    // The inherited UserString operations work on `data`, hence on the encoded text. Those that
    // return a new string, such as slicing, build it by calling the class, so the result goes
    // through the decoding check of the constructor.
    nb::object secret =
        glue::ClassBuilder(m, "SecretString", {m.attr("UserString")},
                           "A string-like secret holding only its encoded text; shows as asterisks.")
            .staticmethod<secret_get_cls>("_get_cls", "cls_or_cls_name")
            .classmethod<secret_validate_rep>("_validate_rep", "cls, rep_cls")
            .classmethod<secret_get_rep>("_get_rep", "cls, representer_cls, prefix")
            .classmethod<secret_from_plaintext>("from_plaintext",
                                                "cls, plaintext, representer_cls=None, prefix='string'",
                                                "Return a new secret string holding *plaintext* encoded by the\n"
                                                "representer chosen as the constructor chooses it (*representer_cls*,\n"
                                                "else [secrets] <prefix>.representer of velmo.conf, else the obscuring\n"
                                                "representer), with the key configured for *prefix*.")
            .classmethod<secret_keygen>("keygen", "cls, representer_cls=None, prefix='string'",
                                        "Return a new key text for velmo.conf ([secrets] <prefix>.key), made by\n"
                                        "the representer chosen as the constructor chooses it; nothing is stored.\n"
                                        "The command `velmo secret keygen [--prefix P]` does the same.")
            .method<secret_init>("__init__", "self, secret_string, representer_cls=None, prefix='string'",
                                 "Keep the already encoded text *secret_string*, with the representer\n"
                                 "*representer_cls*, else the class named by [secrets] <prefix>.representer of\n"
                                 "velmo.conf, else ObscuringSecretStringRepresenter; the text is decoded once\n"
                                 "to check it.")
            .method<secret_str>("__str__", "self")
            .method<secret_dir>("__dir__", "self")
            .attr("__repr__", nb::none())
            .property<secret_plaintext>("plaintext", "The decoded text (decoded anew at every read).")
            .build();
    // `repr` and `str` are the same function.
    nb::object str_method = secret.attr("__dict__")["__str__"];
    // Replaces the None set while building. The `__repr__` of UserString would show the stored
    // text; with this assignment a string displayed inside a list or a traceback also appears as
    // asterisks.
    nb::setattr(secret, "__repr__", str_method);
}
