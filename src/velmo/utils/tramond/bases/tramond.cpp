// velmo.utils.tramond.bases.tramond: the base class of every file-utility plugin, and the
// factory that picks the plugin for an operating system.
//
// Calling TramondBase (or a plugin class) with `os` returns an instance of the class Tramond of
// the plugin registered for that operating system. The base also keeps the per-protocol
// children, reads server details from the testbed, rewrites transfer URLs and checks that a
// file exists and stopped growing; the file operations themselves belong to the plugins.
#include <glue/glue.h>

#include <optional>
#include <string>
#include <utility>

namespace nb = nanobind;
using glue::Call;
using glue::Level;
using glue::truth;

namespace {

// These three numbers are used twice in the module body: as the public DEFAULT_* attributes and,
// turned into text, as the defaults in the checkfile signature. Change them here so that both stay
// equal; rebinding a module attribute at run time leaves checkfile's defaults as they were.
constexpr int default_check_file_max_tries = 3;
constexpr int default_check_file_delay_seconds = 2;
constexpr int default_timeout_seconds = 60;

// `from <module> import <name>` in the module body, with the interpreter's ImportError when the
// module lacks the name.
nb::object from_import(const char *module_name, const char *name) {
    // The lookup goes in the interpreter's own order: first the attribute, then the sys.modules
    // entry "module.name". The second step matters when a submodule is already being imported but
    // is not yet bound on its package, as happens in circular imports.
    nb::object module = glue::import(module_name);
    nb::str attr(name);
    nb::object value = glue::optional_attr(module, attr);
    if (value.is_valid()) return value;
    nb::str submodule = nb::str("{}.{}").format(nb::str(module_name), attr);
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule.ptr());
    // PyDict_GetItemWithError gives a borrowed reference, so the result takes its own. A null
    // without an error set just means the key is absent, and only then is the ImportError built.
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) glue::fail();
    nb::object path = glue::optional_attr(module, GLUE_NAME("__file__"));
    nb::str full(module_name);
    nb::str message = path.is_valid() ? nb::str("cannot import name {!r} from {!r} ({})").format(attr, full, path)
                                      : nb::str("cannot import name {!r} from {!r} (unknown location)").format(attr, full);
    PyErr_SetImportError(message.ptr(), full.ptr(), path.is_valid() ? path.ptr() : nullptr);
    glue::fail();
}

// `sequence[index]`.
nb::object at(nb::handle sequence, Py_ssize_t index) {
    // PySequence_GetItem returns a new reference, which is why it is stolen and not borrowed. An
    // index past the end leaves IndexError set and goes out through glue::fail.
    nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), index));
    if (!item.is_valid()) glue::fail();
    return item;
}

bool equal(nb::handle a, nb::handle b) {
    // The result has three values: 1, 0, or -1 with an exception set, so it must not be used
    // directly as a bool. Identical objects count as equal without their __eq__ being called.
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) glue::fail();
    return same != 0;
}

bool contains(nb::handle container, nb::handle item) {
    // For a string container this is a substring test, for a list an equality test on its items.
    // Both kinds are used below: the colon test on a host name and the search in an address list.
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) glue::fail();
    return found != 0;
}

nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    // PyObject_Call wants a real tuple for args and a dict or null for kwargs; it checks neither
    // for the caller.
    PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!result) glue::fail();
    return nb::steal(result);
}

// A tuple of `first` and the items of `rest`.
nb::object prepend(nb::handle first, nb::handle rest) {
    // The unchecked tuple macros require `rest` to be an exact or derived tuple. PyTuple_SET_ITEM
    // steals a reference, so each item is given a new one first. For example, "h" and ("a", "b")
    // give ("h", "a", "b"), and an empty `rest` gives a tuple of one.
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    nb::object args = nb::steal(PyTuple_New(n + 1));
    if (!args.is_valid()) glue::fail();
    PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(first.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
    return args;
}

// The "not found" lines of the testbed look-ups: at DEBUG when no name was asked for.
void log_not_found(Call &c, nb::handle asked, nb::handle message) {
    glue::log(c, asked.is_none() ? Level::debug : Level::warning, message);
}

nb::object text_of(nb::handle value) { return glue::text(value); }

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

nb::object from_device(Call &c) {
    // This is a class method, so c.self is the class it was called on. The testbed argument is
    // only the fallback for a device whose own testbed cannot be read; a device testbed that is
    // None still replaces it.
    nb::handle cls = c.self, device = c[0];
    nb::object testbed = nb::borrow(c[1]);
    // Any failure to read the device's testbed means it has none.
    PyObject *own = PyObject_GetAttr(device.ptr(), GLUE_NAME("testbed").ptr());
    if (own) {
        testbed = nb::steal(own);
    } else {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller and are not mistaken for a missing testbed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) glue::fail();
        PyErr_Clear();
    }
    // There is no fallback here: a device without `os` raises AttributeError, since no plugin
    // could be chosen for it.
    nb::object os = nb::getattr(device, GLUE_NAME("os"));

    // These three keys go in before the caller's keywords, so that the loop below can detect a
    // clash. `testbed` is a named parameter and cannot turn up among the extras, but `os` and
    // `device` can.
    nb::dict kwargs = glue::new_dict();
    kwargs[GLUE_NAME("os")] = os;
    kwargs[GLUE_NAME("testbed")] = testbed;
    kwargs[GLUE_NAME("device")] = device;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    nb::dict extra = c.varkw();
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
        // A keyword given twice must fail as it would in a Python call `cls(os=..., **kwargs)`. So
        // from_device(dev, os="x") raises TypeError and does not silently override the device's
        // own os.
        int present = PyDict_Contains(kwargs.ptr(), key);
        if (present < 0) glue::fail();
        if (present) {
            nb::object module = glue::optional_attr(cls, GLUE_NAME("__module__"));
            nb::object qualname = nb::getattr(cls, GLUE_NAME("__qualname__"));
            // The class name in the message carries its module, except for builtins or when
            // __module__ is not a string, in the style of Python's own message.
            nb::object shown = module.is_valid() && PyUnicode_Check(module.ptr()) && !equal(module, nb::str("builtins"))
                                   ? nb::str("{}.{}").format(module, qualname)
                                   : nb::object(qualname);
            PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument '%S'", shown.ptr(), key);
            glue::fail();
        }
        if (PyDict_SetItem(kwargs.ptr(), key, value) < 0) glue::fail();
    }
    // Calling the class runs tramond_new, which picks the plugin from `os`, and then __init__,
    // which stores `device` and the extras as attributes.
    return call(cls, c.varargs(), kwargs);
}

nb::object tramond_new(Call &c) {
    nb::object cls = nb::borrow(c.self);
    nb::handle os = c[0];
    nb::dict kwargs = c.varkw();
    // `_parent` is not a named parameter, so it is looked up among the extra keywords. get_child
    // passes it, and its presence with a true value means the class is already the right one: the
    // plugin lookup and the subclass check are both skipped.
    PyObject *parent = PyDict_GetItemWithError(kwargs.ptr(), GLUE_NAME("_parent").ptr());
    if (!parent && PyErr_Occurred()) glue::fail();
    const bool child = parent && truth(parent);

    if (!child) {
        nb::object plugin = nb::getattr(cls, GLUE_NAME("__plugin_mgr__")).attr(GLUE_NAME("get_plugin"))(os);
        if (!truth(plugin)) glue::raise(PyExc_Exception, nb::str("Cannot find tramond plugin for os {}.").format(os));

        nb::object found;
        try {
            found = nb::getattr(cls, GLUE_NAME("__plugin_mgr__"))
                        .attr(GLUE_NAME("get_plugin"))(os)
                        .attr(GLUE_NAME("Tramond"));
        } catch (nb::python_error &e) {
            // Only a missing attribute is translated into the message about the module; other
            // exceptions from the plugin manager reach the caller unchanged.
            if (!e.matches(PyExc_AttributeError)) throw;
            glue::ExceptScope handling(e);
            nb::object failure = glue::make_exception(
                PyExc_Exception, nb::str("Cannot find Tramond class in module {}.")
                                     .format(nb::getattr(plugin, GLUE_NAME("__name__"))));
            glue::raise_while_handling(failure, e);
        }

        // Python's type call runs __init__ only when __new__ returns an instance of the class that
        // was called, so the class found must derive from `cls`. A class counts as its own
        // subclass, so calling a plugin class with its own os passes. Calling it with the os of an
        // unrelated plugin fails.
        int derived = PyObject_IsSubclass(found.ptr(), cls.ptr());
        if (derived < 0) {
            // PyObject_IsSubclass reports a non-class first argument as TypeError. The
            // python_error object takes over that pending exception, so it must be created before
            // other Python calls are made.
            nb::python_error e;
            if (!e.matches(PyExc_TypeError)) throw e;
            glue::ExceptScope handling(e);
            nb::object failure = glue::make_exception(
                PyExc_Exception,
                nb::str("{} is the registered tramond plugin for os {} but is not a class.").format(found, os));
            glue::raise_while_handling(failure, e);
        }
        if (!derived)
            glue::raise(PyExc_Exception,
                        nb::str("The Tramond class in module {} does not inherit from velmo.utils.Tramond base class.")
                            .format(nb::getattr(plugin, GLUE_NAME("__name__"))));
        cls = found;
    }

    glue::log(c, Level::debug,
              nb::str("Instantiating {}class {} from module {}...")
                  .format(nb::str(child ? "child " : ""), nb::getattr(cls, GLUE_NAME("__name__")),
                          nb::getattr(cls, GLUE_NAME("__module__"))));
    // super().__new__(cls), for the class chosen.
    nb::object next = nb::handle((PyObject *) &PySuper_Type)(c.cls, cls).attr(GLUE_NAME("__new__"));
    // Only the class is passed on. object.__new__ rejects surplus arguments when __new__ is
    // overridden, and os and the other keywords reach __init__ anyway, because the type call hands
    // the same arguments to both.
    return next(cls);
}

nb::object tramond_enter(Call &c) { return nb::borrow(c.self); }

nb::object tramond_exit(Call &c) {
    // close is looked up on the instance, so a plugin's override is the one that runs. Returning
    // None, which is false, lets an exception from the `with` body propagate.
    c.self.attr(GLUE_NAME("close"))();
    return nb::none();
}

nb::object tramond_init(Call &c) {
    // Further keywords become attributes under their own names; this is how `device` from
    // from_device and `_parent` from get_child get onto the object. `children` is set last, so a
    // keyword of that name cannot replace the fresh cache, and each object has a dict of its own.
    nb::setattr(c.self, GLUE_NAME("os"), c[0]);
    nb::setattr(c.self, GLUE_NAME("testbed"), c[1]);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    nb::dict extra = c.varkw();
    while (PyDict_Next(extra.ptr(), &pos, &key, &value))
        if (PyObject_SetAttr(c.self.ptr(), key, value) < 0) glue::fail();
    nb::setattr(c.self, GLUE_NAME("children"), glue::new_dict());
    return nb::none();
}

nb::object parent(Call &c) {
    // `_parent` exists only when it was passed to the constructor, hence the optional lookup. An
    // os-level object made without it gives None.
    nb::object value = glue::optional_attr(c.self, GLUE_NAME("_parent"));
    return value.is_valid() ? value : nb::none();
}

// The base holds nothing to release. The method exists so that __exit__ and remove_child can call
// it on plugins that do not override it.
nb::object close(Call &) { return nb::none(); }

// ---------------------------------------------------------------------------------------------
// URLs

nb::object is_local(Call &c) {
    nb::object scheme = c.global(GLUE_NAME("urlparse"))(c[0]).attr(GLUE_NAME("scheme"));
    return nb::bool_(equal(scheme, GLUE_NAME("")) || equal(scheme, GLUE_NAME("file")));
}

// This asks the instance's is_local, so a plugin that overrides is_local changes both answers
// together and they stay opposite.
nb::object is_remote(Call &c) { return nb::bool_(!truth(c.self.attr(GLUE_NAME("is_local"))(c[0]))); }

nb::object get_protocol(Call &c) {
    nb::object urlparse = c.global(GLUE_NAME("urlparse"));
    nb::object scheme = urlparse(c[0]).attr(GLUE_NAME("scheme"));
    if (truth(scheme)) return scheme;
    if (truth(c[1])) return urlparse(c[1]).attr(GLUE_NAME("scheme"));
    return nb::none();
}

// The authority of a URL as the transfer needs it: the URL's own user information when it
// names a user, else the testbed's credentials for the protocol when they are this server's,
// then the new host, then the URL's own port or else the server's non-default one.
nb::object rebuilt_netloc(Call &c, nb::handle parsed, nb::handle host, nb::handle new_host, nb::handle protocol,
                          nb::handle username, nb::handle password, nb::handle block) {
    // Splitting at the last "@" keeps an unescaped "@" within the user information: "u:p@q@h:21"
    // gives "u:p@q" and "h:21". Without an "@" the first two parts are empty and the whole
    // authority is host information.
    nb::object netloc = parsed.attr(GLUE_NAME("netloc"));
    nb::object split = netloc.attr(GLUE_NAME("rpartition"))(GLUE_NAME("@"));
    nb::object userinfo = at(split, 0), hostinfo = at(split, 2);
    const bool has_userinfo = truth(at(split, 1));

    // The port as the URL writes it.
    nb::handle partition = GLUE_NAME("partition");
    // An IPv6 host contains colons of its own, so the port is searched for only after the closing
    // bracket. "[a::b]:2121" becomes "a::b]:2121", then ":2121", then "2121"; "h:21" takes the
    // other branch and gives "21". No port gives an empty string. The port stays text, so it is
    // neither parsed nor normalised.
    nb::object bracket = hostinfo.attr(partition)(GLUE_NAME("["));
    nb::object port_text;
    if (truth(at(bracket, 1))) {
        nb::object after_bracket = at(at(bracket, 2).attr(partition)(GLUE_NAME("]")), 2);
        port_text = at(after_bracket.attr(partition)(GLUE_NAME(":")), 2);
    } else {
        port_text = at(hostinfo.attr(partition)(GLUE_NAME(":")), 2);
    }

    nb::list parts = glue::new_list();
    auto append = [&parts](nb::handle text) { parts.append(text); };

    // An authority such as "@h" or ":p@h" has user information but an empty user name. It does not
    // count as naming a user, so testbed credentials may take its place below.
    nb::object own_user = parsed.attr(GLUE_NAME("username"));
    const bool is_ftp = equal(protocol, GLUE_NAME("ftp"));
    // Only these three schemes receive testbed credentials. FTP also needs a password before a
    // user is added, whereas SCP and SFTP take the user alone; for another scheme the URL's user
    // information is kept as it is.
    const bool takes_user = is_ftp || equal(protocol, GLUE_NAME("scp")) || equal(protocol, GLUE_NAME("sftp"));
    if (has_userinfo && truth(own_user)) {
        append(userinfo);
        append(GLUE_NAME("@"));
    } else if (truth(username) && takes_user && (!is_ftp || truth(password))) {
        // The credentials go only to the server they belong to: the block that get_auth read
        // them from must be the block that named this host.
        nb::object auth_block = truth(protocol)
                                    ? c.self.attr(GLUE_NAME("get_server_block"))(
                                          nb::arg("server_name_or_ip") = host, nb::arg("protocol") = protocol)
                                    : nb::borrow(block);
        if (auth_block.is(block) || equal(auth_block, block)) {
            nb::object quote = c.global(GLUE_NAME("quote"));
            nb::object to_plaintext = c.global(GLUE_NAME("to_plaintext"));
            // An empty `safe` makes quote escape "/" too, which it would otherwise leave alone.
            // Unescaped, a "/", ":" or "@" in a user name or password would move the borders of
            // the authority; "a@b" is written as "a%40b".
            append(quote(to_plaintext(username), nb::arg("safe") = GLUE_NAME("")));
            if (is_ftp) {
                append(GLUE_NAME(":"));
                append(quote(to_plaintext(password), nb::arg("safe") = GLUE_NAME("")));
            }
            append(GLUE_NAME("@"));
        } else {
            glue::log(c, Level::warning,
                      nb::str("The testbed credentials for {} belong to another server than {}: none added to the URL.")
                          .format(protocol, host));
            // When the credentials are withheld, the URL's own user information, incomplete as it
            // is, goes back in unchanged.
            if (has_userinfo) {
                append(userinfo);
                append(GLUE_NAME("@"));
            }
        }
    } else if (has_userinfo) {
        append(userinfo);
        append(GLUE_NAME("@"));
    }

    nb::object host_text = text_of(new_host);
    // A colon in a bare host marks an IPv6 address, which needs brackets or its colons would read
    // as a port separator: "a::b" is written "[a::b]". A host that already starts with a bracket
    // is not wrapped twice.
    if (contains(host_text, GLUE_NAME(":")) && !truth(host_text.attr(GLUE_NAME("startswith"))(GLUE_NAME("[")))) {
        append(GLUE_NAME("["));
        append(host_text);
        append(GLUE_NAME("]"));
    } else {
        append(host_text);
    }

    if (truth(port_text)) {
        append(GLUE_NAME(":"));
        append(port_text);
    } else {
        // The testbed's port counts only when the URL has none. For scp, port 22 is left out and
        // 2222 is added as ":2222". The comparison is by Python equality, so the string "22"
        // differs from the number 22 and is written out. A protocol missing from DEFAULT_PORTS has
        // the default None, so its port is written too.
        nb::object port = block.attr(GLUE_NAME("get"))(GLUE_NAME("port"));
        if (truth(port)) {
            nb::object default_port = c.global(GLUE_NAME("DEFAULT_PORTS")).attr(GLUE_NAME("get"))(protocol);
            if (!equal(port, default_port)) {
                append(GLUE_NAME(":"));
                append(text_of(port));
            }
        }
    }
    return nb::str("").attr(GLUE_NAME("join"))(parts);
}

nb::object validate_and_update_url(Call &c) {
    nb::handle url = c[0];
    nb::object parsed = c.global(GLUE_NAME("urlparse"))(url);
    nb::object host = parsed.attr(GLUE_NAME("hostname"));
    if (!truth(host)) return nb::borrow(url);

    // The extra arguments go to get_hostname through the instance, so a plugin whose override
    // needs more than the server name receives them here.
    nb::object new_host = call(c.self.attr(GLUE_NAME("get_hostname")), prepend(host, c.varargs()), c.varkw());
    nb::object protocol = c.self.attr(GLUE_NAME("get_protocol"))(url);
    auto [username, password] = glue::unpack_pair(c.self.attr(GLUE_NAME("get_auth"))(host, protocol));
    // This lookup leaves out the protocol on purpose of the result: without it, the entry keyed by
    // the protocol cannot stand in for a host the testbed does not know. The credential check in
    // rebuilt_netloc depends on `block` belonging to the host itself.
    nb::object block = c.self.attr(GLUE_NAME("get_server_block"))(nb::arg("server_name_or_ip") = host);
    // A host that the testbed does not describe, given back as it is, stays exactly as the URL
    // writes it: no credentials or port belong to it.
    if (!truth(block) && equal(new_host, host)) return nb::borrow(url);

    nb::object netloc = parsed.attr(GLUE_NAME("netloc"));
    nb::object new_netloc = rebuilt_netloc(c, parsed, host, new_host, protocol, username, password, block);

    // Splice the new authority in place of the old one, so the rest of the URL stays as written;
    // a URL that the parser had to clean up first is put together from its parts instead.
    if (PyUnicode_Check(url.ptr())) {
        const Py_ssize_t url_length = PyUnicode_GET_LENGTH(url.ptr());
        nb::object scheme = parsed.attr(GLUE_NAME("scheme"));
        // The authority's "//" follows "scheme:" when the URL has a scheme.
        const Py_ssize_t start = truth(scheme) ? glue::size_sum(glue::length(scheme), 1) : 0;
        const Py_ssize_t end = glue::size_sum(glue::size_sum(start, 2), glue::length(netloc));
        if (end <= url_length) {
            nb::object slashes = glue::checked(PyUnicode_Substring(url.ptr(), start, start + 2));
            nb::object written = glue::checked(PyUnicode_Substring(url.ptr(), start + 2, end));
            if (equal(slashes, GLUE_NAME("//")) && equal(written, netloc)) {
                nb::object head = glue::checked(PyUnicode_Substring(url.ptr(), 0, start + 2));
                nb::object tail = glue::checked(PyUnicode_Substring(url.ptr(), end, url_length));
                return nb::str("{}{}{}").format(head, new_netloc, tail);
            }
        }
    }
    // This is also the way for a url that is not a str. geturl composes the URL anew and can
    // change its spelling, for example by dropping an empty query, which is why splicing is tried
    // first.
    return parsed.attr(GLUE_NAME("_replace"))(nb::arg("netloc") = new_netloc).attr(GLUE_NAME("geturl"))();
}

// ---------------------------------------------------------------------------------------------
// Testbed look-ups

nb::object get_server_block(Call &c) {
    nb::handle asked = c[0], protocol = c[1];
    nb::object result = glue::new_dict();
    // None is looked up as an empty string so that casefold works on it, but `asked` keeps the
    // original for the log level.
    nb::object name = asked.is_none() ? nb::object(nb::str("")) : nb::borrow(asked);
    auto not_found = [&] {
        log_not_found(c, asked, nb::str("Could not find details in testbed for server {}.").format(name));
    };
    try {
        // A testbed that is None, or one without `servers`, raises AttributeError here and ends in
        // the handler below as an ordinary "not found".
        nb::object servers = nb::getattr(nb::getattr(c.self, GLUE_NAME("testbed")), GLUE_NAME("servers"));
        nb::object get = servers.attr(GLUE_NAME("get"));
        // The steps go from the exact key, to the entry named after the protocol, to a scan of the
        // blocks. Their order matters: with a protocol given, its entry is preferred to a block
        // that matches only by address, by server name or by a key in different case.
        result = get(name, glue::new_dict());
        if (!truth(result) && truth(protocol)) result = get(protocol, glue::new_dict());
        if (!truth(result)) {
            bool matched = false;
            // The first match in the order of `servers` wins. Keys and server names are compared
            // without regard to case, addresses exactly as written.
            for (nb::handle item : servers.attr(GLUE_NAME("items"))()) {
                auto [key, block] = glue::unpack_pair(item);
                nb::object server =
                    block.attr(GLUE_NAME("get"))(GLUE_NAME("server"), GLUE_NAME("")).attr(GLUE_NAME("casefold"))();
                nb::object folded_key = key.attr(GLUE_NAME("casefold"))();
                nb::object folded_name = name.attr(GLUE_NAME("casefold"))();
                nb::object address = block.attr(GLUE_NAME("get"))(GLUE_NAME("address"), GLUE_NAME(""));
                // The list check comes before the membership test because on a string that test
                // would accept a part of it: "host1" would be found in "host10". A string address
                // must match as a whole.
                if (equal(name, address) || (PyList_Check(address.ptr()) && contains(address, name)) ||
                    equal(folded_name, folded_key) || equal(folded_name, server)) {
                    result = block;
                    matched = true;
                    break;
                }
            }
            if (!matched) not_found();
        }
    } catch (nb::python_error &e) {
        // TypeError and AttributeError cover a testbed or block of an unexpected shape, such as a
        // `server` value without casefold. That is logged and the lookup gives an empty result;
        // other exceptions go on to the caller.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        glue::ExceptScope handling(e);
        not_found();
    }
    return result;
}

nb::object get_hostname(Call &c) {
    nb::handle asked = c[0];
    // No protocol is passed, so the answer describes the asked server itself and not the
    // protocol's entry.
    nb::object block = c.self.attr(GLUE_NAME("get_server_block"))(nb::arg("server_name_or_ip") = asked);
    if (!truth(block)) {
        log_not_found(c, asked, nb::str("No details found in testbed for hostname {}.").format(asked));
        return nb::borrow(asked);
    }
    nb::object address = block.attr(GLUE_NAME("get"))(GLUE_NAME("address"), nb::none());
    if (truth(address)) {
        // A single address is returned without being tested. Only an exact list or tuple is tried
        // item by item, in its own order, and the first one accepted by is_valid_ip is used.
        if (!PyTuple_CheckExact(address.ptr()) && !PyList_CheckExact(address.ptr())) return address;
        // The base version of is_valid_ip raises NotImplementedError, so a plugin must supply it
        // before blocks with several addresses can be used.
        nb::object is_valid_ip = c.self.attr(GLUE_NAME("is_valid_ip"));
        for (nb::handle candidate : address)
            if (truth(is_valid_ip(candidate))) return nb::borrow(candidate);
    }
    // Reached when there is no address or when none of the listed ones was accepted. A block
    // without `server` gives back the name that was asked for.
    return block.attr(GLUE_NAME("get"))(GLUE_NAME("server"), asked);
}

nb::object get_auth(Call &c) {
    nb::handle asked = c[0], protocol = c[1];
    nb::object username = nb::none(), password = nb::none();
    nb::object get_block = c.self.attr(GLUE_NAME("get_server_block"));
    // With a protocol, get_server_block may fall back to the entry keyed by it, so the block found
    // here need not be the asked host's own. rebuilt_netloc checks for this before it puts
    // credentials into a URL.
    nb::object block = truth(protocol)
                           ? get_block(nb::arg("server_name_or_ip") = asked, nb::arg("protocol") = protocol)
                           : get_block(nb::arg("server_name_or_ip") = asked);
    if (!truth(block)) {
        log_not_found(c, asked, nb::str("No auth details found in testbed for hostname {}.").format(asked));
        return nb::make_tuple(username, password);
    }

    // These are the user name and password written directly in the block. They serve when
    // `credentials` is missing or empty, or has no entry under the chosen name, and are returned
    // as stored, without to_plaintext.
    auto own_credentials = [&] {
        nb::object get = block.attr(GLUE_NAME("get"));
        username = get(GLUE_NAME("username"));
        password = get(GLUE_NAME("password"));
    };
    try {
        // A block without `credentials` raises KeyError here, which is the normal way into the
        // fallback in the handler.
        nb::object credentials = block[GLUE_NAME("credentials")];
        if (truth(credentials)) {
            nb::object name;
            if (truth(protocol)) {
                name = nb::borrow(protocol);
            } else {
                // Without a protocol, the object's own key names the credentials: "linux.ftp"
                // splits into "linux" and "ftp" and the last part, "ftp", is used. An os-level
                // object has no key from get_child, and an empty key splits into one empty part,
                // which selects DEFAULT_CRED.
                nb::object key = glue::optional_attr(c.self, GLUE_NAME("abstraction_key"));
                if (!key.is_valid()) key = nb::str("");
                nb::object parts = key.attr(GLUE_NAME("split"))(GLUE_NAME("."));
                // PySequence_GetItem counts a negative index from the end, so -1 is the last part.
                // str.split with a separator returns at least one item, even for an empty string.
                nb::object last = nb::steal(PySequence_GetItem(parts.ptr(), -1));
                if (!last.is_valid()) glue::fail();
                name = truth(last) ? last : c.global(GLUE_NAME("DEFAULT_CRED"));
            }
            nb::object entry = credentials[name];
            nb::object get = entry.attr(GLUE_NAME("get"));
            username = get(GLUE_NAME("username"));
            password = get(GLUE_NAME("password"));
            // A password that is absent stays None and is not handed to to_plaintext, so callers
            // can still tell that there is none.
            if (!password.is_none()) password = c.global(GLUE_NAME("to_plaintext"))(password);
        } else {
            own_credentials();
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        glue::ExceptScope handling(e);
        // Both values are overwritten together, so a user name read from the entry before the
        // KeyError is not paired with the block's own password.
        own_credentials();
    }
    return nb::make_tuple(username, password);
}

// ---------------------------------------------------------------------------------------------
// Children

nb::object get_child(Call &c) {
    nb::handle key = c[0];
    nb::object children = nb::getattr(c.self, GLUE_NAME("children"));
    // The cache is keyed by the abstraction key within this object, so two parents do not share
    // children. A second call with the same key returns the same child, provided the child is true
    // in a boolean test.
    nb::object cached = children.attr(GLUE_NAME("get"))(key);
    if (truth(cached)) return cached;

    nb::object os = nb::getattr(c.self, GLUE_NAME("os"));
    nb::object subplugin =
        nb::getattr(c.self, GLUE_NAME("__plugin_mgr__")).attr(GLUE_NAME("get_subplugin"))(os, key);
    if (!truth(subplugin))
        glue::raise(PyExc_NotImplementedError,
                    nb::str("The tramond plugin for os {} does not provide an implementation for key {}.")
                        .format(os, key));
    try {
        // Passing `_parent` makes tramond_new take its child branch, so this subplugin's class is
        // instantiated directly and not swapped for the os-level plugin. It is also what the
        // child's `parent` property returns. The child shares the parent's testbed object.
        nb::object child = nb::getattr(subplugin, GLUE_NAME("Tramond"))(
            nb::arg("os") = nb::getattr(c.self, GLUE_NAME("os")),
            nb::arg("testbed") = nb::getattr(c.self, GLUE_NAME("testbed")), nb::arg("_parent") = c.self);
        nb::getattr(c.self, GLUE_NAME("children"))[key] = child;
        // The key is set after construction, so a child's __init__ cannot count on it. get_auth
        // reads it later to choose a credentials entry when no protocol is given.
        nb::setattr(child, GLUE_NAME("abstraction_key"), key);
        return child;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        glue::ExceptScope handling(e);
        nb::object failure = glue::make_exception(
            PyExc_Exception,
            nb::str("Cannot find Tramond class in module {}.").format(nb::getattr(subplugin, GLUE_NAME("__name__"))));
        glue::raise_while_handling(failure, e);
    }
}

nb::object remove_child(Call &c) {
    nb::handle key = c[0];
    // The child comes through get_child, so a key that is not cached first gets a new child, which
    // is then closed and dropped. A key without a subplugin raises NotImplementedError here,
    // before anything is removed.
    nb::object child = c.self.attr(GLUE_NAME("get_child"))(key);
    // A failure to close is reported and the child dropped all the same; anything that is not
    // an Exception (an interrupt) goes on after the removal.
    std::optional<nb::python_error> pending;
    PyObject *closed = PyObject_CallMethodNoArgs(child.ptr(), GLUE_NAME("close").ptr());
    if (closed) {
        Py_DECREF(closed);
    } else {
        nb::python_error failure;
        if (failure.matches(PyExc_Exception)) {
            try {
                glue::ExceptScope handling(failure);
                glue::log(c, Level::warning,
                          nb::str("Failed to close child {} : {}.").format(key, text_of(failure.value())));
            } catch (nb::python_error &log_failure) {
                // An exception raised by the logging itself is held back as well, so the child is
                // still removed before it reaches the caller.
                pending.emplace(log_failure);
            }
        } else {
            pending.emplace(failure);
        }
    }
    {
        // This block does the work of a Python `finally`: the held exception, if there is one, is
        // treated as being handled while the removal runs. The None default lets pop accept a key
        // that is already gone, for instance when close removed it.
        std::optional<glue::ExceptScope> handling;
        if (pending) handling.emplace(*pending);
        nb::getattr(c.self, GLUE_NAME("children")).attr(GLUE_NAME("pop"))(key, nb::none());
    }
    if (pending) glue::reraise(*pending);
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// The file operations

nb::object checkfile(Call &c) {
    nb::handle target = c[0], max_tries = c[1], delay_seconds = c[2], check_stability = c[3],
               timeout_seconds = c[4];
    // PyNumber_Index accepts integers and objects with __index__, and raises TypeError for a float
    // such as 3.0.
    nb::object tries_index = nb::steal(PyNumber_Index(max_tries.ptr()));
    if (!tries_index.is_valid()) glue::fail();
    // With a null exception type, a value too large for Py_ssize_t is clipped to the limit and
    // does not raise. As -1 is also a valid value, PyErr_Occurred is needed to tell it from an
    // error. Zero or a negative count skips the loop and ends in the "Failure to check" exception.
    Py_ssize_t tries = PyNumber_AsSsize_t(tries_index.ptr(), nullptr);
    if (tries == -1 && PyErr_Occurred()) glue::fail();

    // The nested calls give stat its positional order: (target, timeout_seconds, *args).
    nb::object stat_args = prepend(target, prepend(timeout_seconds, c.varargs()));
    nb::dict stat_kwargs = c.varkw();
    nb::object last = nb::none(), previous = nb::none();
    // This counts consecutive equal sizes up to the latest stat. Sizes 10, 20, 20 give 1, 1, 2,
    // which is stable; 20, 20, 30 give 1, 2, 1, which is not, because only the run at the end
    // counts.
    long run_length = 0;

    for (Py_ssize_t attempt = 0; attempt < tries; ++attempt) {
        PyObject *result = PyObject_Call(c.self.attr(GLUE_NAME("stat")).ptr(), stat_args.ptr(), stat_kwargs.ptr());
        if (result) {
            last = nb::steal(result);
            // Without the stability check the first successful stat is enough and no delay follows
            // it. With the check the loop uses every try, even after two equal sizes, so later
            // growth is still noticed.
            if (!truth(check_stability)) break;
            if (truth(previous) &&
                equal(nb::getattr(last, GLUE_NAME("st_size")), nb::getattr(previous, GLUE_NAME("st_size"))))
                ++run_length;
            else
                run_length = 1;
            previous = last;
        } else {
            nb::python_error failure;
            // NotImplementedError would come back on each try, so it goes out at once, as do
            // interrupts. Other failures, a timed-out stat among them, are logged and retried.
            if (failure.matches(PyExc_NotImplementedError) || !failure.matches(PyExc_Exception)) throw failure;
            {
                glue::ExceptScope handling(failure);
                glue::log(c, Level::warning, nb::str("File stat error : {}").format(text_of(failure.value())));
            }
            // A failure breaks the run: with `previous` cleared, the next success starts again at
            // 1. run_length itself can keep its old value, because if no success follows, `last`
            // is None and the existence check below raises first.
            last = nb::none();
            previous = nb::none();
        }
        // The pause follows each try that did not leave the loop, the last one included. Three
        // tries with a delay of 2 seconds and the stability check on therefore sleep 6 seconds,
        // besides the time taken by stat.
        c.global(GLUE_NAME("time")).attr(GLUE_NAME("sleep"))(delay_seconds);
    }

    if (!truth(last))
        glue::raise(PyExc_Exception, nb::str("Failure to check existence and length of file {}.").format(target));
    // At least two equal sizes in a row are needed, so max_tries=1 with check_stability always
    // ends here when its one stat succeeds.
    if (truth(check_stability) && run_length < 2)
        glue::raise(PyExc_Exception, nb::str("The length of file {} is not stable.").format(target));
    return nb::none();
}

// Being noreturn, this lets the one-line operations below have a return type without a return
// statement. The message names the module of the instance's class, so it points at the plugin that
// lacks the operation.
[[noreturn]] void not_implemented(Call &c, const char *operation) {
    glue::raise(PyExc_NotImplementedError,
                nb::str("The tramond module {} does not implement {}.")
                    .format(nb::getattr(c.self, GLUE_NAME("__module__")), nb::str(operation)));
}

nb::object copyfile(Call &c) { not_implemented(c, "copyfile"); }
nb::object dir(Call &c) { not_implemented(c, "dir"); }
// checkfile calls stat through the instance, so a plugin needs to implement only stat for
// checkfile to work. Without it, this NotImplementedError passes through checkfile on the first
// try.
nb::object stat(Call &c) { not_implemented(c, "stat"); }
nb::object chmod(Call &c) { not_implemented(c, "chmod"); }
nb::object deletefile(Call &c) { not_implemented(c, "deletefile"); }
nb::object renamefile(Call &c) { not_implemented(c, "renamefile"); }
nb::object getspace(Call &c) { not_implemented(c, "getspace"); }

nb::object is_valid_ip(Call &) {
    // get_hostname reaches this when a testbed block lists several addresses and the plugin has no
    // version of its own. The exception carries no message.
    PyErr_SetNone(PyExc_NotImplementedError);
    glue::fail();
}

} // namespace

GLUE_MODULE(tramond, m) {
    m.attr("__doc__") = "The base class of the file utilities: the plugin factory, the per-protocol\n"
                        "children, testbed and URL helpers, the file-stability check and the file\n"
                        "operations that plugins implement.";
    nb::list all = glue::new_list();
    all.append("TramondBase");
    m.attr("__all__") = all;
    // The functions above fetch time, urlparse, quote, to_plaintext, DEFAULT_CRED and
    // DEFAULT_PORTS by name with c.global, so these attributes must keep their exact names.
    // Renaming one breaks only the calls that use it, not the import.
    m.attr("time") = glue::import("time");
    m.attr("logging") = glue::import("logging");
    m.attr("urlparse") = from_import("urllib.parse", "urlparse");
    m.attr("quote") = from_import("urllib.parse", "quote");
    m.attr("Orbisk") = from_import("velmo.utils.tramond.core", "Orbisk");
    m.attr("to_plaintext") = from_import("velmo.utils.glimmet", "to_plaintext");
    m.attr("DEFAULT_CRED") = from_import("velmo.topology.credentials", "DEFAULT_CRED");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("DEFAULT_CHECK_FILE_MAX_TRIES") = default_check_file_max_tries;
    m.attr("DEFAULT_CHECK_FILE_DELAY_SECONDS") = default_check_file_delay_seconds;
    m.attr("DEFAULT_TIMEOUT_SECONDS") = default_timeout_seconds;
    // rebuilt_netloc compares these numbers with a testbed port to decide whether the port must be
    // written into the URL. They are integers, so only a numeric port can equal them.
    nb::dict ports = glue::new_dict();
    ports["ftp"] = 21;
    ports["tftp"] = 69;
    ports["scp"] = 22;
    ports["sftp"] = 22;
    m.attr("DEFAULT_PORTS") = ports;

    // The defaults of checkfile are the module's constants as they are when the class is made.
    const std::string checkfile_params =
        "self, target, max_tries=" + std::to_string(default_check_file_max_tries) +
        ", delay_seconds=" + std::to_string(default_check_file_delay_seconds) +
        ", check_stability=False, timeout_seconds=" + std::to_string(default_timeout_seconds) + ", *args, **kwargs";

    // The plugin manager is created once, here, and stored on the class, so os-level objects and
    // children find the same one through attribute lookup unless a subclass replaces it. The
    // signature strings fix the positions that the functions read as c[0], c[1] and so on;
    // reordering parameters means changing those indexes too.
    nb::object base =
        glue::ClassBuilder(m, "TramondBase", {},
                           "Base class for all Tramond implementations.\n\n"
                           "Calling it identifies the os-specific subclass from the ``os`` parameter\n"
                           "(default \"localhost\") and instantiates that: the class ``Tramond`` of the\n"
                           "plugin registered for the operating system. The object is a context\n"
                           "manager whose exit calls ``close``.")
            .attr("__plugin_mgr__", m.attr("Orbisk")())
            .classmethod<from_device>("from_device", "cls, device, *args, testbed=None, **kwargs",
                                      "Instantiate the file utilities for *device*, whose ``os`` must be set.\n\n"
                                      "The device's own testbed, when it has one, takes precedence over the\n"
                                      "*testbed* argument. The object keeps the device as ``device``.")
            .method<tramond_enter>("__enter__", "self")
            .method<tramond_exit>("__exit__", "self, type, value, traceback", "Close the object.")
            .method<tramond_init>("__init__", "self, *args, os='localhost', testbed=None, **kwargs",
                                  "Keep *os*, *testbed* and every further keyword as attributes, and start\n"
                                  "with no children.")
            .property<parent>("parent", "The os-specific parent of a protocol-specific plugin (None for an\n"
                                        "os-level object).")
            .method<is_local>("is_local", "self, url", "Returns `True` if the url refers to a local resource.")
            .method<is_remote>("is_remote", "self, url", "Returns `True` if the url refers to a remote resource.")
            .method<get_protocol>("get_protocol", "self, source, destination=None",
                                  "Return the scheme (protocol) of the source, or else of the destination,\n"
                                  "as long as it is a valid file copy protocol.")
            .method<get_server_block>("get_server_block", "self, server_name_or_ip, protocol=None",
                                      "Return the required server block from the testbed if it exists.\n\n"
                                      "server_name_or_ip: The name or IP address of the server\n"
                                      "protocol: Protocol to be used during copy process\n\n"
                                      "Returns: Server block if found, empty dict if not found.")
            .method<get_hostname>("get_hostname", "self, server_name_or_ip, *args, **kwargs",
                                  "Get host name or address to connect to.\n\n"
                                  "The first address of the server's testbed block that the plugin finds\n"
                                  "reachable (is_valid_ip), else the server's name. An unknown server is\n"
                                  "returned as given.")
            .method<get_auth>("get_auth", "self, server_name_or_ip, protocol=None",
                              "Get authentication details.\n\n"
                              "Returns the user name and the password for the server, each None when\n"
                              "not found in the testbed.")
            .method<validate_and_update_url>(
                "validate_and_update_url", "self, url, *args, **kwargs",
                "Validate the URL and replace the host name or address by a reachable address\n"
                "from the testbed.\n\n"
                "For a server that the testbed describes, the testbed's credentials are added\n"
                "when the URL names no user (FTP: user and password, SCP and SFTP: user) and\n"
                "the server's port when the URL has none and it is not the protocol's default.\n"
                "A host that the testbed does not describe is left as written.")
            .method<is_valid_ip>("is_valid_ip", "self, ip")
            .method<get_child>("get_child", "self, abstraction_key",
                               "Return the protocol-specific child for *abstraction_key*, made on first\n"
                               "use from the plugin's sub-plugin and cached::\n\n"
                               "    >>> tramond = Tramond(os='linux')\n"
                               "    >>> ftp = tramond.get_child('ftp')\n"
                               "    >>> ftp.parent is tramond\n"
                               "    True\n"
                               "    >>> tramond.get_child('ftp') is ftp\n"
                               "    True")
            .method<close>("close", "self", "Deallocate any resources being held.")
            .method<remove_child>("remove_child", "self, abstraction_key",
                                  "Call on the os-level object: release the resources of the current\n"
                                  "child for *abstraction_key*, then remove it from the cache, so that\n"
                                  "the next get_child allocates a new child.")
            .method<checkfile>("checkfile", checkfile_params.c_str(),
                               "Check for file existence and (optionally) stability.\n\n"
                               "max_tries: Stat is run this many times at maximum\n"
                               "delay_seconds: Delay this many seconds between tries.\n"
                               "check_stability: Run up to max_tries times and monitor the file length;\n"
                               "    the file is deemed stable when at least two consecutive equal\n"
                               "    lengths are seen.\n"
                               "timeout_seconds: How long each underlying stat call waits before it is\n"
                               "    considered aborted; an aborted stat leads, while tries remain, to a\n"
                               "    pause and a retry rather than to an exception.\n\n"
                               "Raises Exception when the file cannot be confirmed.")
            .method<copyfile>("copyfile", "self, source, destination, timeout_seconds, *args, **kwargs",
                              "Copy a single file.\n\n"
                              "Copies from local to remote or from remote to local, within\n"
                              "timeout_seconds at most. A remote-to-remote copy is refused with an\n"
                              "Exception: make two calls instead.")
            .method<dir>("dir", "self, target, timeout_seconds, *args, **kwargs",
                         "Retrieve filenames contained in a directory.\n\n"
                         "Returns a list of URLs, one for each file at the top level of the directory\n"
                         "target (subdirectories are neither entered nor listed); timeout_seconds is\n"
                         "the time to wait before giving up.")
            .method<stat>("stat", "self, target, timeout_seconds, *args, **kwargs",
                          "Retrieve file details such as length and permissions.\n\n"
                          "Returns an object shaped like os.stat_result (st_size included). Raises an\n"
                          "Exception when the time is exceeded or the file is not found.")
            .method<chmod>("chmod", "self, target, mode, timeout_seconds, *args, **kwargs",
                           "Change file permissions\n\n"
                           "mode is an integer as os.chmod takes it. Returns None on success.")
            .method<deletefile>("deletefile", "self, target, timeout_seconds, *args, **kwargs", "Delete a file")
            .method<renamefile>("renamefile", "self, source, destination, timeout_seconds, *args, **kwargs",
                                "Rename a file\n\nRenames source to the name given by the URL destination.")
            .method<getspace>("getspace", "self, target, timeout_seconds, *args, **kwargs",
                              "get the available disk space from the file server, in bytes.\n\n"
                              "The free space of the file server that holds the directory target.")
            .build();
    // __new__ is attached once the class exists. Its default for `os` must match the one in
    // __init__, as the type call gives both the same arguments: TramondBase() chooses the plugin
    // for "localhost" here and stores "localhost" there.
    glue::define_new<tramond_new>(base, "cls, *args, os='localhost', **kwargs");
}
