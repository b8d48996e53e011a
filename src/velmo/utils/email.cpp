// velmo.utils.email: one e-mail (addresses, subject, text body, HTML alternative, text
// attachments) built with the platform's e-mail classes and sent over SMTP with settings taken
// from the call, else the framework configuration, else built-in defaults.
#include <glue/glue.h>

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using glue::Call;
using glue::Level;
using glue::truth;

namespace {

// The longest line, in octets without its line break, that a mail server must accept.
constexpr Py_ssize_t max_line_octets = 998;

// ---------------------------------------------------------------------------------------------
// Small helpers

// `container[key] = value`.
void set_item(nb::handle container, const char *key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), nb::str(key).ptr(), value.ptr()) < 0) glue::fail();
}

// Loops over the result call PyIter_Next, which returns null both at the end and on an error, so
// each loop has to be followed by a PyErr_Occurred check.
nb::object iterate(nb::handle iterable) {
    PyObject *it = PyObject_GetIter(iterable.ptr());
    if (!it) glue::fail();
    return nb::steal(it);
}

// `type(obj).<name>` bound to `obj`, as the interpreter finds a special method; null when the
// type has none.
nb::object special_method(nb::handle obj, nb::handle name) {
    // The type and what is found are held: the look-up compares the keys of class namespaces,
    // which may run Python code that gives `obj` another class, and binding allocates, which
    // before 3.12 may run a collection that would take a type no longer used.
    nb::object type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
    PyObject *found_ref = glue::type_lookup((PyTypeObject *) type.ptr(), name.ptr());
    if (!found_ref) {
        if (PyErr_Occurred()) glue::fail();
        return nb::object();
    }
    nb::object found = nb::borrow(found_ref);
    // A plain function has a descriptor getter and comes back bound to obj; an attribute without
    // one is returned as it is and gets no self argument.
    descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
    if (!get) return found;
    PyObject *bound = get(found.ptr(), obj.ptr(), type.ptr());
    if (!bound) glue::fail();
    return nb::steal(bound);
}

// `with manager as target: body(target)`: the manager's exit runs however the body ends, and
// sees the error that ends it (and may swallow it, as the statement allows).
template <typename Body> void with_context(nb::handle manager, Body &&body) {
    // Both methods are looked up before either is called, so an object that lacks __exit__ is
    // turned down before __enter__ has had any effect.
    nb::object enter = special_method(manager, GLUE_NAME("__enter__"));
    nb::object exit = enter.is_valid() ? special_method(manager, GLUE_NAME("__exit__")) : nb::object();
    if (!enter.is_valid() || !exit.is_valid()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        glue::fail();
    }
    // Entering stands outside the try block: when __enter__ itself fails, nothing was entered and
    // __exit__ must not run.
    nb::object target = enter();
    try {
        body(target);
    } catch (nb::python_error &error) {
        // The answer is kept in a variable so that the handling scope has closed before the error
        // is thrown again. An error raised by __exit__ itself leaves from inside that scope and
        // takes the place of the body's error.
        bool swallowed;
        {
            glue::ExceptScope handling(error);
            nb::object traceback = error.traceback();
            swallowed = truth(exit(error.type(), error.value(), traceback.is_valid() ? traceback : nb::none()));
        }
        if (!swallowed) throw;
        return;
    }
    // This call stays outside the try block, or an error raised by __exit__ after a clean body
    // would make it run a second time. Its result is ignored, as there is no error to swallow.
    exit(nb::none(), nb::none(), nb::none());
}

// `cfg.get(<the key that the module constant names>)`, with `fallback` as the default when valid.
nb::object configured(Call &c, nb::handle key_constant, nb::handle fallback = nb::handle()) {
    // The look-up takes two steps: the constant's name gives the key, and the key gives the
    // setting, so CFG_SMTP_HOST leads to "email.smtp.host" and then to cfg.get of that. Both
    // globals are read at each call, so a replaced cfg or constant takes effect at once.
    nb::object get = c.global(GLUE_NAME("cfg")).attr(GLUE_NAME("get"));
    nb::object key = c.global(key_constant);
    return fallback.is_valid() ? get(key, fallback) : get(key);
}

// Whether a text has a line longer than a mail server must accept, counted in UTF-8 octets.
bool has_overlong_line(nb::handle text) {
    PyObject *t = text.ptr();
    // The length and data macros do not check their argument, so the caller has to make sure that
    // text is a str.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    Py_ssize_t octets = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        // Either character ends a line, so "\r\n" resets the count twice and adds nothing to it.
        if (ch == '\n' || ch == '\r') {
            octets = 0;
            continue;
        }
        // The steps are the UTF-8 lengths by code point. A line of 998 ASCII letters passes, while
        // 500 letters of two octets each make 1000 and are too long, although they are fewer
        // characters.
        octets += ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
        if (octets > max_line_octets) return true;
    }
    return false;
}

// A text part left unencoded (7bit or 8bit) with a line too long for mail servers, which refuse
// or break such lines, is re-encoded as quoted-printable, whose lines stay short.
void keep_lines_short(nb::handle part, nb::handle text) {
    // The header is missing when get returns None; the part is then judged by its payload alone.
    // Base64 and quoted-printable already break their lines, so such parts are left as they are.
    nb::object encoding = part.attr(GLUE_NAME("get"))("Content-Transfer-Encoding");
    if (!encoding.is_none()) {
        nb::object name = glue::text(encoding).attr(GLUE_NAME("lower"))();
        if (name.equal(nb::str("base64")) || name.equal(nb::str("quoted-printable"))) return;
    }
    nb::object payload = part.attr(GLUE_NAME("get_payload"))();
    if (!PyUnicode_Check(payload.ptr()) || !has_overlong_line(payload)) return;
    nb::object charsets = glue::import("email.charset");
    nb::object charset = charsets.attr("Charset")(part.attr("get_content_charset")("us-ascii"));
    // The setting changes this one Charset object, not the library's shared table, so other
    // messages in the same character set keep their usual encoding.
    nb::setattr(charset, "body_encoding", charsets.attr("QP"));
    // The old header must go first: set_payload encodes the text and writes a new
    // Content-Transfer-Encoding just when the part has none. With the old header left in place the
    // long lines would stay as they were.
    part.attr("__delitem__")("Content-Transfer-Encoding");
    part.attr(GLUE_NAME("set_payload"))(text, charset);
}

// `with open(path) as file: return file.read()`.
nb::object read_text(Call &c, nb::handle path) {
    nb::object file = c.global(GLUE_NAME("open"))(path);
    nb::object text;
    // The text is read whole inside the block and handed out through the captured variable, so the
    // file is already closed when the caller gets it.
    with_context(file, [&](nb::handle opened) { text = opened.attr(GLUE_NAME("read"))(); });
    return text;
}

// Whether `host`, as the SMTP client will read it, names the local machine: a loopback address
// (127.0.0.0/8, ::1, or an IPv4-mapped loopback) or the name localhost.
bool is_loopback_host(nb::handle host, nb::handle port) {
    // Nothing is resolved here: a host name other than localhost counts as remote, even if it
    // would lead to this machine.
    nb::object name = glue::text(host);
    if (!truth(port)) {
        // The client takes "host:port" apart when no port is given.
        nb::object colon = nb::str(":");
        nb::object first = name.attr(GLUE_NAME("find"))(colon), last = name.attr(GLUE_NAME("rfind"))(colon);
        if (first.equal(last) && nb::cast<Py_ssize_t>(first) >= 0) name = name.attr(GLUE_NAME("rpartition"))(colon)[0];
    }
    nb::object lowered = name.attr(GLUE_NAME("lower"))();
    if (lowered.equal(nb::str("localhost")) || lowered.equal(nb::str("localhost."))) return true;
    nb::object address;
    try {
        address = glue::import("ipaddress").attr("ip_address")(name);
    } catch (nb::python_error &error) {
        // ip_address raises ValueError for text that is no address, which is the normal case of a
        // host name and means not local. Other errors are passed on.
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
    if (truth(address.attr("is_loopback"))) return true;
    nb::object mapped = glue::optional_attr(address, GLUE_NAME("ipv4_mapped"));
    return mapped.is_valid() && !mapped.is_none() && truth(mapped.attr("is_loopback"));
}

// "a@example.com (550 5.1.1 no such user), ..." for the refusals that the SMTP client returns.
nb::object describe_refusals(nb::handle refused) {
    nb::list pieces = glue::new_list();
    nb::object items = iterate(refused.attr("items")());
    while (PyObject *raw = PyIter_Next(items.ptr())) {
        nb::object item = nb::steal(raw);
        auto [address, reply] = glue::unpack_pair(item);
        nb::object shown;
        // The client's usual reply is a pair of code and server text; anything else is shown whole
        // instead of being taken apart.
        if (PyTuple_Check(reply.ptr()) && PyTuple_GET_SIZE(reply.ptr()) == 2) {
            nb::object code = nb::borrow(PyTuple_GET_ITEM(reply.ptr(), 0));
            nb::object answer = nb::borrow(PyTuple_GET_ITEM(reply.ptr(), 1));
            // Server text arrives as bytes in no certain encoding. Undecodable bytes are replaced,
            // so that describing a refusal cannot itself fail on them.
            if (PyBytes_Check(answer.ptr())) answer = answer.attr("decode")("utf-8", "replace");
            shown = glue::format("%S (%S %S)", address.ptr(), code.ptr(), answer.ptr());
        } else {
            shown = glue::format("%S (%S)", address.ptr(), reply.ptr());
        }
        pieces.append(shown);
    }
    if (PyErr_Occurred()) glue::fail();
    return nb::str(", ").attr("join")(pieces);
}

// ---------------------------------------------------------------------------------------------
// EmailMsg

nb::object emailmsg_init(Call &c) {
    nb::handle self = c.self;
    // The values are stored as given. Addresses are parsed and files are read when message() runs,
    // so a bad address or path shows up there and not in the constructor.
    nb::setattr(self, GLUE_NAME("from_email"), c[0]);
    nb::setattr(self, GLUE_NAME("to_email"), c[1]);
    nb::setattr(self, GLUE_NAME("subject"), c[2]);
    nb::setattr(self, GLUE_NAME("body"), c[3]);
    // None and an empty list both give a new list, so instances do not share one and a caller's
    // empty list is not the one stored. A list with entries is stored itself, and later changes to
    // it are seen by message().
    nb::setattr(self, GLUE_NAME("attachments"), truth(c[4]) ? nb::borrow(c[4]) : nb::object(glue::new_list()));
    nb::setattr(self, GLUE_NAME("html_email"), c[5]);
    nb::setattr(self, GLUE_NAME("html_body"), c[6]);
    // The configuration is asked once, at construction; a later change there does not reach this
    // object. A domain that is still empty matters only if some address lacks its own.
    nb::object domain = truth(c[7]) ? nb::borrow(c[7]) : configured(c, GLUE_NAME("CFG_DEFAULT_DOMAIN"));
    nb::setattr(self, GLUE_NAME("default_domain"), domain);
    return nb::none();
}

nb::object convert_to_address(Call &c) {
    nb::handle value = c[0], default_domain = c[1];
    nb::object items;
    if (PyUnicode_Check(value.ptr())) {
        // Commas, semicolons and whitespace all separate addresses written in one text.
        nb::object blank = nb::str(" ");
        nb::object spaced = value.attr(GLUE_NAME("replace"))(",", blank).attr(GLUE_NAME("replace"))(";", blank);
        // Splitting without a separator drops empty pieces, so "a, b;;c" gives three items and a
        // blank text gives none. The entries of an iterable are not split this way: each one must
        // be a single address.
        items = spaced.attr(GLUE_NAME("split"))();
    } else {
        items = nb::borrow(value);
    }
    nb::object it = iterate(items);
    nb::object address_class = c.global(GLUE_NAME("Address"));
    nb::object at = nb::str("@");
    nb::list addresses = glue::new_list();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        int full = PySequence_Contains(item.ptr(), at.ptr());
        if (full < 0) glue::fail();
        if (full) {
            // The item must fall into exactly a user name and a domain; with two @ signs the split
            // would give three pieces.
            auto [username, domain] = glue::unpack_pair(item.attr(GLUE_NAME("split"))(at));
            addresses.append(address_class("username"_a = username, "domain"_a = domain));
        } else if (truth(default_domain)) {
            addresses.append(address_class("username"_a = item, "domain"_a = default_domain));
        } else {
            glue::raise(PyExc_ValueError, "Please specify default email domain, or provide the full email address");
        }
    }
    if (PyErr_Occurred()) glue::fail();
    return std::move(addresses);
}

nb::object emailmsg_message(Call &c) {
    nb::handle self = c.self;
    // Each call builds a new message from the current attributes, so changes made between two
    // calls show up and nothing is added twice.
    nb::object message = c.global(GLUE_NAME("EmailMessage"))();
    // Assigning a header adds it to an e-mail message instead of replacing one, so each header is
    // set once, on the fresh object. The conversion goes through self, which lets a subclass
    // supply its own.
    set_item(message, "From",
             self.attr(GLUE_NAME("convert_to_address"))(self.attr(GLUE_NAME("from_email")),
                                                        self.attr(GLUE_NAME("default_domain"))));
    set_item(message, "To",
             self.attr(GLUE_NAME("convert_to_address"))(self.attr(GLUE_NAME("to_email")),
                                                        self.attr(GLUE_NAME("default_domain"))));
    set_item(message, "Subject", self.attr(GLUE_NAME("subject")));
    // The order matters. The body comes first, the alternative turns the message into
    // multipart/alternative, and the attachments then wrap that in multipart/mixed; once it is
    // mixed, the library refuses to add an alternative.
    message.attr(GLUE_NAME("set_content"))(self.attr(GLUE_NAME("body")));
    if (truth(self.attr(GLUE_NAME("html_email"))))
        message.attr(GLUE_NAME("add_alternative"))(self.attr(GLUE_NAME("html_body")), "subtype"_a = "html");

    nb::object attachments = self.attr(GLUE_NAME("attachments"));
    if (truth(attachments)) {
        nb::object it = iterate(attachments);
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object path = nb::steal(raw);
            // The try block covers one attachment, so a missing file is logged and the loop goes
            // on with the next path.
            try {
                nb::object text = read_text(c, path);
                nb::object part = c.global(GLUE_NAME("MIMEText"))(text);
                keep_lines_short(part, text);
                // Recipients see the bare file name: "/data/out/report.txt" is attached as
                // "report.txt".
                nb::object filename =
                    c.global(GLUE_NAME("os")).attr(GLUE_NAME("path")).attr(GLUE_NAME("basename"))(path);
                message.attr(GLUE_NAME("add_attachment"))(part, "filename"_a = filename);
            } catch (nb::python_error &error) {
                // Only a missing file is forgiven. A file that may not be read or does not decode
                // as text ends the call with its error.
                if (!error.matches(PyExc_FileNotFoundError)) throw;
                glue::ExceptScope handling(error);
                glue::log(c, Level::warning,
                          glue::format("%S - email will be sent with no attachment.", error.value().ptr()));
            }
        }
        if (PyErr_Occurred()) glue::fail();
    }
    return message;
}

nb::object emailmsg_get_content(Call &c) { return c.self.attr(GLUE_NAME("body")); }

nb::object emailmsg_recipients(Call &c) { return c.self.attr(GLUE_NAME("to_email")); }

nb::object emailmsg_send(Call &c) {
    nb::handle self = c.self;
    // This is asked through the method, so a subclass that overrides recipients() decides the
    // check. The envelope is still taken from the message's To header.
    if (!truth(self.attr(GLUE_NAME("recipients"))())) glue::raise(PyExc_ValueError, "Recipient list is empty.");

    nb::object host = truth(c[0]) ? nb::borrow(c[0]) : configured(c, GLUE_NAME("CFG_SMTP_HOST"));
    nb::object port = truth(c[1]) ? nb::borrow(c[1]) : configured(c, GLUE_NAME("CFG_SMTP_PORT"));
    // ssl is tested against None, unlike the other settings, so that an explicit False can
    // override a configured True. For the others an empty or zero argument counts as not given:
    // port=0 falls back to the configuration.
    nb::object ssl = !c[2].is_none() ? nb::borrow(c[2]) : configured(c, GLUE_NAME("CFG_SMTP_SSL"), Py_False);
    nb::object timeout = truth(c[3]) ? nb::borrow(c[3])
                                     : configured(c, GLUE_NAME("CFG_SMTP_TIMEOUT"),
                                                  c.global(GLUE_NAME("DEFAULT_SMTP_TIMEOUT")));
    nb::object username = truth(c[4]) ? nb::borrow(c[4]) : configured(c, GLUE_NAME("CFG_SMTP_USERNAME"));
    nb::object password = truth(c[5]) ? nb::borrow(c[5]) : configured(c, GLUE_NAME("CFG_SMTP_PASSWORD"));
    // Just the host is required. A missing port is left to the client, which takes it from a
    // "host:port" text or uses its default.
    if (!truth(host)) glue::raise(PyExc_ValueError, "Must provide SMTP host information");

    const bool starttls = truth(ssl);
    // With just one of the two credentials set, the message is sent without a login and no error
    // is raised.
    const bool login = truth(username) && truth(password);
    // Credentials cross the network only encrypted; on the local machine they never leave it.
    if (login && !starttls && !is_loopback_host(host, port))
        glue::raise(PyExc_ValueError,
                    glue::format("Refusing to send the SMTP login for %S over an unencrypted connection: "
                                 "turn ssl (STARTTLS) on, or send without credentials.",
                                 host.ptr()));

    glue::log(c, Level::debug, glue::format("Sending messaging to %S:%S", host.ptr(), port.ptr()));
    // The message is built before the connection is opened, so a bad address or an unreadable
    // attachment fails without contacting the server.
    nb::object message = self.attr(GLUE_NAME("message"))();

    // Given a host, the constructor connects at once; a failure to connect is raised here, before
    // there is a session to close.
    nb::object client = c.global(GLUE_NAME("smtplib"))
                            .attr(GLUE_NAME("SMTP"))("host"_a = host, "port"_a = port, "timeout"_a = timeout);
    // Declared outside the block so that the answer outlives the session and is judged after the
    // connection has been closed.
    nb::object refused;
    with_context(client, [&](nb::handle smtp) {
        // The greeting tells the client which extensions the server offers, STARTTLS among them.
        // After the upgrade the client forgets that answer and greets again by itself when it next
        // needs to.
        smtp.attr(GLUE_NAME("ehlo"))();
        if (starttls) {
            // Verifies the server's chain against the default trust store and its name against host.
            nb::object context = glue::import("ssl").attr("create_default_context")();
            // If the server does not offer STARTTLS, this raises and the session ends; there is no
            // falling back to plain text. It has to come before the login, which would otherwise
            // travel unencrypted.
            smtp.attr(GLUE_NAME("starttls"))("context"_a = context);
        }
        if (login) smtp.attr(GLUE_NAME("login"))(username, password);
        // No addresses are passed, so the client takes sender and recipients from the message's
        // own headers. Its answer maps each refused address to the server's reply and is empty
        // when all were accepted.
        refused = smtp.attr(GLUE_NAME("send_message"))(message);
    });

    glue::log(c, Level::debug, "---------- Email Content ----------\n\n");
    // The text is produced whether or not debug messages are shown, so each send pays for
    // formatting the whole message, attachments included.
    glue::log(c, Level::debug, glue::text(message));

    // The client raises only when every recipient is refused; a partial refusal comes back as
    // its answer, and the message reached only the others.
    if (refused.is_valid() && truth(refused)) {
        glue::log(c, Level::warning,
                  glue::format("Recipients refused by %S:%S: %U", host.ptr(), port.ptr(),
                               describe_refusals(refused).ptr()));
        // The exception carries the refused addresses and their replies. A caller that tries again
        // should use just those, as the other recipients already have the message.
        glue::raise(glue::make_exception(c.global(GLUE_NAME("smtplib")).attr("SMTPRecipientsRefused"), refused));
    }
    return nb::none();
}

nb::object emailmsg_mailbody(Call &c) { return c.self.attr(GLUE_NAME("body")); }

// The property writes the same attribute that the constructor sets and message() reads, so a new
// value counts from the next message on; one already built does not change.
nb::object emailmsg_set_mailbody(Call &c) {
    nb::setattr(c.self, GLUE_NAME("body"), c[0]);
    return nb::none();
}

nb::object emailmsg_mailsubject(Call &c) { return c.self.attr(GLUE_NAME("subject")); }

nb::object emailmsg_set_mailsubject(Call &c) {
    nb::setattr(c.self, GLUE_NAME("subject"), c[0]);
    return nb::none();
}

// Converting to text builds a whole message, so it reads the attachments again, may log a warning
// for a missing file, and raises when the addresses cannot be converted.
nb::object emailmsg_str(Call &c) { return glue::text(c.self.attr(GLUE_NAME("message"))()); }

} // namespace

GLUE_NB_MODULE(email, m) {
    m.attr("__doc__") = "E-mail messages: composed with the platform's e-mail classes and sent over SMTP "
                        "with settings from the call, the configuration or the defaults.";
    m.attr("os") = glue::import("os");
    nb::object logging = glue::import("logging");
    m.attr("logging") = logging;
    m.attr("smtplib") = glue::import("smtplib");
    m.attr("EmailMessage") = glue::import("email.message").attr("EmailMessage");
    m.attr("Address") = glue::import("email.headerregistry").attr("Address");
    m.attr("MIMEText") = glue::import("email.mime.text").attr("MIMEText");
    // The configuration module itself is kept, not values from it, so settings are looked up when
    // a message is created or sent and not when this module is loaded.
    m.attr("cfg") = glue::import("velmo.configuration");
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    // These constants hold configuration keys, not settings. Their names must match the ones
    // passed to configured().
    m.attr("CFG_SMTP_HOST") = "email.smtp.host";
    m.attr("CFG_SMTP_PORT") = "email.smtp.port";
    m.attr("CFG_SMTP_SSL") = "email.smtp.ssl";
    m.attr("CFG_SMTP_TIMEOUT") = "email.smtp.timeout";
    m.attr("CFG_SMTP_USERNAME") = "email.smtp.username";
    m.attr("CFG_SMTP_PASSWORD") = "email.smtp.password";
    m.attr("CFG_DEFAULT_DOMAIN") = "email.default_domain";
    // The client takes this as seconds. It applies when neither the call nor the configuration
    // gives a timeout.
    m.attr("DEFAULT_SMTP_TIMEOUT") = 30;

    // The signatures below fix the argument positions that the functions read, self not counted:
    // for send, c[0] is host and c[5] is password; for __init__, c[7] is default_domain. A
    // parameter added or moved in a signature has to be followed in the function's indexes.
    glue::ClassBuilder(m, "EmailMsg", {},
                       "EmailMsg Class\n\n"
                       "A container for email information.\n\n"
                       "One e-mail, such as a report e-mail, for one or more recipients: sender and\n"
                       "recipient addresses, a subject, a plain-text body, an optional HTML alternative\n"
                       "and text-file attachments. Take the finished MIME message with message() (or\n"
                       "str()), or deliver it over SMTP with send().")
        .method<emailmsg_init>("__init__",
                               "self, from_email=None, to_email=None, subject='', body='', attachments=None, "
                               "html_email=False, html_body='', default_domain=None",
                               "EmailMsg constructor\n\n"
                               "from_email, to_email: addresses, as one text separated by commas, semicolons\n"
                               "or blanks, or as an iterable of address texts; an id without '@' gets\n"
                               "default_domain (else the configured email.default_domain).\n"
                               "subject: alternate subject for the report email. body: the plain-text body.\n"
                               "attachments: paths of text files to attach. html_email: add html_body as\n"
                               "an HTML alternative.")
        .staticmethod<convert_to_address>("convert_to_address", "value, default_domain",
                                          "convert address values\n\n"
                                          "A new list of Address objects for `value` (a text of addresses\n"
                                          "separated by commas, semicolons or whitespace, or an iterable of\n"
                                          "address texts); an id without '@' gets `default_domain`.")
        .method<emailmsg_message>("message", "self",
                                  "creates message\n\n"
                                  "A new EmailMessage with From, To, Subject, the body, the HTML alternative\n"
                                  "and the attachments (read now; a missing file is skipped with a warning).")
        .method<emailmsg_get_content>("get_content", "self", "get message body\n\nReturns report plain text body.")
        .method<emailmsg_recipients>("recipients", "self", "recipients list\n\nThe to_email attribute as given.")
        .method<emailmsg_send>("send", "self, host=None, port=None, ssl=None, timeout=None, username=None, "
                                       "password=None",
                               "send message\n\n"
                               "Sends email using smtp host. Each setting comes from the argument, else the\n"
                               "configuration (email.smtp.*), else the default (no STARTTLS, timeout\n"
                               "DEFAULT_SMTP_TIMEOUT). With ssl the connection is upgraded with STARTTLS and\n"
                               "the server's certificate verified; login needs both username and password,\n"
                               "and is refused over an unencrypted connection to a host that is not local.\n"
                               "Raises smtplib.SMTPRecipientsRefused, after the others got the message,\n"
                               "when the server refuses some recipients.")
        .property<emailmsg_mailbody, emailmsg_set_mailbody>("mailbody", "mailbody property getter")
        .property<emailmsg_mailsubject, emailmsg_set_mailsubject>("mailsubject", "mailsubject property getter")
        .method<emailmsg_str>("__str__", "self")
        .build();
}
