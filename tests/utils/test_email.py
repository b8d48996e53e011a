import datetime
import email
import email.policy
import errno
import inspect
import json
import logging
import os
import smtplib
import socket
import ssl
import subprocess
import sys
import textwrap
import types

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import velmo
import velmo.configuration
import velmo.utils.email as module
from velmo.utils.email import EmailMsg

LOGGER = "velmo.utils.email"
PASSWORD = "s3cret-Pa55word"
NO_DOMAIN = "Please specify default email domain, or provide the full email address"
BANNER = "---------- Email Content ----------\n\n"
SKIPPED = " - email will be sent with no attachment."


# --- configuration, server and helpers ---------------------------------------------------------

@pytest.fixture(autouse=True)
def conf(tmp_path, monkeypatch):
    """write(**sections): writes velmo.conf, named by VELMO_CONFIG, e.g.
    write(email={"smtp.host": "127.0.0.1"}). Every test starts with an empty configuration."""
    path = tmp_path / "velmo.conf"

    def write(**sections):
        lines = []
        for section, entries in sections.items():
            lines.append(f"[{section}]")
            lines += [f"{key} = {value}" for key, value in entries.items()]
        path.write_text("\n".join(lines) + "\n")

    write()
    monkeypatch.setenv("VELMO_CONFIG", str(path))
    return write


@pytest.fixture
def no_conf(monkeypatch, tmp_path):
    """A configuration that fails when it is read at all."""
    monkeypatch.setenv("VELMO_CONFIG", str(tmp_path / "missing.conf"))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Mailbox:
    """aiosmtpd handler: keeps what it receives; refuses recipients named refused*@..."""

    def __init__(self):
        self.received = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.received.append(types.SimpleNamespace(
            mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos), tls=session.ssl is not None,
            login=getattr(session.auth_data, "login", None), raw=envelope.content,
            message=email.message_from_bytes(envelope.content.replace(b"\r\n", b"\n"),
                                             policy=email.policy.default)))
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"mailer" and auth_data.password == PASSWORD.encode()
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


@pytest.fixture
def smtp_server():
    """start(**smtp_options) -> a running SMTP server on 127.0.0.1 with .port and .received."""
    controllers = []

    def start(**options):
        mailbox = Mailbox()
        port = free_port()
        controller = Controller(mailbox, hostname="127.0.0.1", port=port, server_hostname="mail.velmo.test",
                                **options)
        controller.start()
        controllers.append(controller)
        mailbox.port = port
        return mailbox

    yield start
    for controller in controllers:
        controller.stop()


@pytest.fixture
def server(smtp_server):
    return smtp_server()


def own_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def assert_password_never_logged(caplog):
    assert caplog.records
    for record in caplog.records:
        assert PASSWORD not in record.getMessage()


def parts(message):
    return [part.get_content_type() for part in message.walk()]


class RecordingSMTP(smtplib.SMTP):
    """The real SMTP client, noting what it is asked to do."""
    calls = []

    def __init__(self, **kwargs):
        self.calls.append(("connect", kwargs))
        super().__init__(**kwargs)

    def starttls(self, **kwargs):
        self.calls.append(("starttls", kwargs))
        return super().starttls(**kwargs)

    def login(self, user, password, **kwargs):
        self.calls.append(("login", user))
        return super().login(user, password, **kwargs)

    def close(self):
        self.calls.append(("close",))
        super().close()


@pytest.fixture
def recording(monkeypatch):
    RecordingSMTP.calls = []
    monkeypatch.setattr(module, "smtplib", types.SimpleNamespace(
        SMTP=RecordingSMTP, SMTPRecipientsRefused=smtplib.SMTPRecipientsRefused))
    return RecordingSMTP.calls


class OfflineSMTP:
    """A stand-in SMTP client that never opens a connection."""
    calls = []

    def __init__(self, **kwargs):
        self.calls.append(("connect", kwargs))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.calls.append(("quit",))

    def ehlo(self):
        self.calls.append(("ehlo",))

    def starttls(self, **kwargs):
        self.calls.append(("starttls", kwargs))

    def login(self, user, password):
        self.calls.append(("login", user, password))

    def send_message(self, message):
        self.calls.append(("send_message", message))
        return {}


@pytest.fixture
def offline(monkeypatch):
    OfflineSMTP.calls = []
    monkeypatch.setattr(module, "smtplib", types.SimpleNamespace(
        SMTP=OfflineSMTP, SMTPRecipientsRefused=smtplib.SMTPRecipientsRefused))
    return OfflineSMTP.calls


# --- module surface ----------------------------------------------------------------------------

def test_module_namespace():
    from email.headerregistry import Address
    from email.message import EmailMessage
    from email.mime.text import MIMEText

    assert {name: getattr(module, name) for name in dir(module) if name.startswith(("CFG_", "DEFAULT_"))} == {
        "CFG_SMTP_HOST": "email.smtp.host", "CFG_SMTP_PORT": "email.smtp.port", "CFG_SMTP_SSL": "email.smtp.ssl",
        "CFG_SMTP_TIMEOUT": "email.smtp.timeout", "CFG_SMTP_USERNAME": "email.smtp.username",
        "CFG_SMTP_PASSWORD": "email.smtp.password", "CFG_DEFAULT_DOMAIN": "email.default_domain",
        "DEFAULT_SMTP_TIMEOUT": 30}
    assert module.logger is logging.getLogger(LOGGER)
    assert module.cfg is velmo.configuration
    assert (module.EmailMessage, module.Address, module.MIMEText) == (EmailMessage, Address, MIMEText)
    assert (module.os, module.logging, module.smtplib) == (os, logging, smtplib)
    assert EmailMsg.__bases__ == (object,) and EmailMsg.__module__ == LOGGER


def test_class_surface():
    assert EmailMsg.__doc__.startswith("EmailMsg Class\n\nA container for email information.")
    members = [name for name in vars(EmailMsg) if not name.startswith("__") or name in ("__init__", "__str__")]
    assert members == ["__init__", "convert_to_address", "message", "get_content", "recipients", "send",
                       "mailbody", "mailsubject", "__str__"]
    first_lines = {"__init__": "EmailMsg constructor", "convert_to_address": "convert address values",
                   "message": "creates message", "get_content": "get message body",
                   "recipients": "recipients list", "send": "send message",
                   "mailbody": "mailbody property getter", "mailsubject": "mailsubject property getter"}
    for name, line in first_lines.items():
        assert getattr(EmailMsg, name).__doc__.splitlines()[0] == line
    assert EmailMsg.send.__doc__.splitlines()[2].startswith("Sends email using smtp host")
    assert isinstance(inspect.getattr_static(EmailMsg, "convert_to_address"), staticmethod)
    assert str(inspect.signature(EmailMsg)) == (
        "(from_email=None, to_email=None, subject='', body='', attachments=None, html_email=False, "
        "html_body='', default_domain=None)")
    assert str(inspect.signature(EmailMsg.send)).endswith(
        "host=None, port=None, ssl=None, timeout=None, username=None, password=None)")
    assert str(inspect.signature(EmailMsg.convert_to_address)) == "(value, default_domain)"
    for name in ("mailbody", "mailsubject"):
        assert getattr(EmailMsg, name).fdel is None


# --- construction ------------------------------------------------------------------------------

def test_constructor_stores_arguments_unchanged():
    recipients = ("a", "b")
    msg = EmailMsg("me", recipients, "subj", "text", ["f.txt"], 1, "<p/>", "example.test")
    assert vars(msg) == {"from_email": "me", "to_email": recipients, "subject": "subj", "body": "text",
                         "attachments": ["f.txt"], "html_email": 1, "html_body": "<p/>",
                         "default_domain": "example.test"}
    assert list(vars(msg)) == ["from_email", "to_email", "subject", "body", "attachments", "html_email",
                               "html_body", "default_domain"]
    assert vars(EmailMsg()) == {"from_email": None, "to_email": None, "subject": "", "body": "",
                                "attachments": [], "html_email": False, "html_body": "",
                                "default_domain": None}


@pytest.mark.parametrize("falsy", [None, (), [], ""])
def test_falsy_attachments_become_a_new_list_per_instance(falsy):
    first, second = EmailMsg(attachments=falsy), EmailMsg(attachments=falsy)
    assert first.attachments == [] and type(first.attachments) is list
    assert first.attachments is not second.attachments


def test_default_domain_from_configuration_once(conf):
    conf(email={"default_domain": "configured.test"})
    msg = EmailMsg(to_email="ops")
    assert msg.default_domain == "configured.test"
    assert EmailMsg(default_domain="given.test").default_domain == "given.test"
    conf(email={"default_domain": "changed.test"})
    assert msg.default_domain == "configured.test"
    assert EmailMsg(default_domain="").default_domain == "changed.test"


def test_constructor_passes_configuration_errors(no_conf):
    with pytest.raises(FileNotFoundError):
        EmailMsg()
    assert EmailMsg(default_domain="given.test").default_domain == "given.test"


# --- address conversion ------------------------------------------------------------------------

@pytest.mark.parametrize("value, domain, expected", [
    ("ann,bob;cy dee", "corp.test", ["ann@corp.test", "bob@corp.test", "cy@corp.test", "dee@corp.test"]),
    (" ,;ann,,; \t\nbob@x.test;; ", "corp.test", ["ann@corp.test", "bob@x.test"]),
    ("", "corp.test", []),
    (" ,; ", None, []),
    ("ann@a.test, bob@b.test", None, ["ann@a.test", "bob@b.test"]),
    (["ann", "bob@b.test"], "corp.test", ["ann@corp.test", "bob@b.test"]),
    (("x@y.test",), "", ["x@y.test"]),
    (iter(["a@b.test"]), None, ["a@b.test"]),
    ([], None, []),
])
def test_convert_to_address(value, domain, expected):
    addresses = EmailMsg.convert_to_address(value, domain)
    assert type(addresses) is list and [str(a) for a in addresses] == expected
    assert all(isinstance(a, module.Address) and a.display_name == "" for a in addresses)


def test_convert_to_address_keeps_list_items_whole():
    (address,) = EmailMsg.convert_to_address(["ann,bob"], "corp.test")
    assert (address.username, address.domain) == ("ann,bob", "corp.test")
    (address,) = EmailMsg.convert_to_address(value=["ann;x@corp.test"], default_domain=None)
    assert (address.username, address.domain) == ("ann;x", "corp.test")


def test_convert_to_address_accepts_text_subclasses():
    class Text(str):
        pass

    assert [str(a) for a in EmailMsg.convert_to_address(Text("a;b"), "d.test")] == ["a@d.test", "b@d.test"]


@pytest.mark.parametrize("value, domain, error, message", [
    ("ann@a.test bob", None, ValueError, NO_DOMAIN),
    (["ann"], "", ValueError, NO_DOMAIN),
    ("a@b@c.test", "corp.test", ValueError, "too many values to unpack (expected 2)"),
    (None, "corp.test", TypeError, "'NoneType' object is not iterable"),
    ([1], "corp.test", TypeError, None),
])
def test_convert_to_address_errors(value, domain, error, message):
    with pytest.raises(error) as raised:
        EmailMsg.convert_to_address(value, domain)
    if message:
        assert str(raised.value) == message


# --- the message -------------------------------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    report = tmp_path / "report.txt"
    report.write_text("line one\nline two\n")
    notes = tmp_path / "sub" / "notes.log"
    notes.parent.mkdir()
    notes.write_text("caf\u00e9 \u2713\n", encoding=None)
    return report, notes


def test_message_layout(files, caplog):
    report, notes = files
    msg = EmailMsg("me", "ann; bob@b.test", "Daily report", "All green.\n", [str(report), notes],
                   html_email=True, html_body="<b>All green.</b>", default_domain="corp.test")
    built = msg.message()
    assert isinstance(built, module.EmailMessage)
    assert (built["From"], built["To"], built["Subject"]) == ("me@corp.test", "ann@corp.test, bob@b.test",
                                                              "Daily report")
    assert [a.addr_spec for a in built["To"].addresses] == ["ann@corp.test", "bob@b.test"]
    assert parts(built) == ["multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                            "message/rfc822", "text/plain", "message/rfc822", "text/plain"]
    alternative, first, second = built.iter_parts()
    text, html = alternative.iter_parts()
    assert text.get_content() == "All green.\n" and html.get_content() == "<b>All green.</b>\n"
    for attachment, path, charset in ((first, report, "us-ascii"), (second, notes, "utf-8")):
        assert attachment.get_content_disposition() == "attachment"
        assert attachment.get_filename() == path.name
        (inner,) = attachment.get_payload()
        assert inner.get_content_type() == "text/plain" and inner.get_content_charset() == charset
        assert inner.get_payload(decode=True).decode(charset) == path.read_text()
    assert own_records(caplog) == []
    assert msg.attachments == [str(report), notes] and msg.to_email == "ann; bob@b.test"


def test_message_without_extras_is_plain_text():
    built = EmailMsg("a@b.test", ["c@d.test"], "s", "hello").message()
    assert parts(built) == ["text/plain"] and built.get_content() == "hello\n"


def test_empty_html_alternative():
    built = EmailMsg("a@b.test", "c@d.test", html_email=True).message()
    assert parts(built) == ["multipart/alternative", "text/plain", "text/html"]
    assert built.get_payload()[1].get_content() == "\n"


def test_missing_attachment_is_skipped_with_a_warning(files, tmp_path, caplog):
    report, _ = files
    missing = tmp_path / "gone.txt"
    msg = EmailMsg("a@b.test", "c@d.test", attachments=[missing, report])
    built = msg.message()
    assert [p.get_filename() for p in built.iter_attachments()] == ["report.txt"]
    error = FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(missing))
    assert own_records(caplog) == [(logging.WARNING, str(error) + SKIPPED)]
    # Every build reads the files anew and warns again.
    report.write_text("changed\n")
    str(msg)
    assert len(own_records(caplog)) == 2
    (part,) = msg.message().iter_attachments()
    assert part.get_payload()[0].get_payload() == "changed\n"


def test_attachment_errors_other_than_missing_propagate(tmp_path, caplog):
    (tmp_path / "bad.txt").write_bytes(b"\xff\xfe\x00bad")
    for path, error in ((tmp_path, IsADirectoryError), (tmp_path / "bad.txt", UnicodeDecodeError)):
        with pytest.raises(error):
            EmailMsg("a@b.test", "c@d.test", attachments=[path]).message()
    assert own_records(caplog) == []


def test_an_attachment_file_that_changes_class_while_its_context_methods_are_looked_up():
    # `with open(path)`: a key of the file class's namespace that collides with "__enter__" is
    # compared during the look-up, moves the file object to a class without the context methods
    # and lets the first class go at the next collection, which the binding of __enter__ starts
    # (on interpreters that collect at allocations).
    code = textwrap.dedent("""
        import gc
        import velmo.utils.email as module
        from velmo.utils.email import EmailMsg

        class Plain:
            pass

        class Moves:
            file = None

            def __hash__(self):
                return hash("__enter__")

            def __eq__(self, other):
                if Moves.file is not None and other == "__enter__":
                    Moves.file.__class__, Moves.file = Plain, None
                    gc.set_threshold(1)
                return False

        class Opened:
            def read(self):
                return "text"

        def fake_open(path):
            File = type("File", (), {Moves(): None, "__enter__": lambda self: Opened(),
                                     "__exit__": lambda self, *exc: False})
            Moves.file = File()
            return Moves.file

        module.open = fake_open
        gc.collect()
        gc.set_threshold(100000)
        try:
            EmailMsg("a@b.test", "c@d.test", attachments=["report.txt"]).message()
        except TypeError as error:
            print(error)
    """)
    tunables = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=85"
    if os.environ.get("GLIBC_TUNABLES"):
        tunables += ":" + os.environ["GLIBC_TUNABLES"]
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, GLIBC_TUNABLES=tunables),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("'Plain' object does not support the context manager protocol")


def test_text_given_as_attachments_is_taken_character_by_character(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "b").write_text("bee\n")
    built = EmailMsg("a@b.test", "c@d.test", attachments="ab").message()
    assert [p.get_filename() for p in built.iter_attachments()] == ["b"]
    error = FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), "a")
    assert own_records(caplog) == [(logging.WARNING, str(error) + SKIPPED)]


def test_header_with_line_break_is_refused():
    with pytest.raises(ValueError):
        EmailMsg("a@b.test", "c@d.test", subject="one\ntwo").message()


def test_accessors():
    recipients = ["x@y.test"]
    msg = EmailMsg("a@b.test", recipients, "first", "text")
    assert msg.recipients() is recipients
    assert msg.get_content() == "text" and msg.mailbody == "text" and msg.mailsubject == "first"
    msg.mailsubject = "second"
    msg.mailbody = "other"
    assert (msg.subject, msg.body) == ("second", "other")
    assert msg.message()["Subject"] == "second"
    assert str(msg) == str(msg.message())
    assert EmailMsg(to_email="ann, bob").recipients() == "ann, bob"
    with pytest.raises(AttributeError):
        del msg.mailbody


@pytest.mark.parametrize("build", [lambda m: m.message(), str,
                                   lambda m: m.send(host="127.0.0.1", port=free_port(), timeout=5)])
def test_missing_sender_fails_on_iteration(build):
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        build(EmailMsg(to_email="c@d.test"))


def test_subclass_overrides_are_reached_through_the_instance(server):
    class Lowered(EmailMsg):
        @staticmethod
        def convert_to_address(value, default_domain):
            return EmailMsg.convert_to_address(value.lower(), default_domain)

        def message(self):
            built = super().message()
            built["X-Report"] = "nightly"
            return built

    msg = Lowered("ME@B.TEST", "ANN", "s", "b", default_domain="corp.test")
    assert isinstance(msg, EmailMsg) and msg.message()["To"] == "ann@corp.test"
    msg.send(host="127.0.0.1", port=server.port, timeout=10)
    (received,) = server.received
    assert received.rcpt_tos == ["ann@corp.test"] and received.message["X-Report"] == "nightly"

    class Nobody(EmailMsg):
        def recipients(self):
            return []

    with pytest.raises(ValueError, match="^Recipient list is empty.$"):
        Nobody("a@b.test", "c@d.test").send(host="127.0.0.1")


# --- sending -----------------------------------------------------------------------------------

def test_plain_delivery_with_configured_settings(server, conf, files, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    conf(email={"smtp.host": "127.0.0.1", "smtp.port": server.port, "default_domain": "corp.test"})
    report, notes = files
    msg = EmailMsg("reports", "ann, bob@b.test", "Nightly", "All green.\n",
                   [tmp_path / "gone.txt", report, notes], html_email=True, html_body="<i>green</i>")
    assert msg.send(timeout=10) is None

    (received,) = server.received
    assert received.mail_from == "reports@corp.test"
    assert received.rcpt_tos == ["ann@corp.test", "bob@b.test"]
    assert not received.tls and received.login is None
    delivered = received.message
    assert (delivered["From"], delivered["To"], delivered["Subject"]) == (
        "reports@corp.test", "ann@corp.test, bob@b.test", "Nightly")
    assert delivered.get_body(("plain",)).get_content() == "All green.\n"
    assert delivered.get_body(("html",)).get_content() == "<i>green</i>\n"
    attachments = list(delivered.iter_attachments())
    assert [(a.get_content_type(), a.get_filename()) for a in attachments] == [
        ("message/rfc822", "report.txt"), ("message/rfc822", "notes.log")]
    assert [a.get_content().get_content() for a in attachments] == [report.read_text(), notes.read_text()]

    records = own_records(caplog)
    assert [level for level, _ in records] == [logging.DEBUG, logging.WARNING, logging.DEBUG, logging.DEBUG]
    assert records[0][1] == f"Sending messaging to 127.0.0.1:{server.port}"
    assert records[1][1].endswith("gone.txt'" + SKIPPED)
    assert records[2][1] == BANNER
    logged = email.message_from_string(records[3][1], policy=email.policy.default)
    assert logged["Subject"] == "Nightly" and parts(logged) == parts(delivered)


@pytest.mark.parametrize("to_email", [None, "", [], ()])
def test_empty_recipient_list_before_any_configuration(no_conf, to_email, caplog):
    with pytest.raises(ValueError, match="^Recipient list is empty.$"):
        EmailMsg("a@b.test", to_email, default_domain="d.test").send(host="127.0.0.1")
    assert own_records(caplog) == []


def test_missing_host(conf, caplog):
    caplog.set_level(logging.DEBUG)
    conf(email={"smtp.port": 25})
    for host in (None, ""):
        with pytest.raises(ValueError, match="^Must provide SMTP host information$"):
            EmailMsg("a@b.test", "c@d.test").send(host=host)
    assert own_records(caplog) == []


def test_message_errors_come_before_any_connection(caplog):
    caplog.set_level(logging.DEBUG)
    port = free_port()  # nothing listens there: a connection attempt would be refused
    with pytest.raises(ValueError, match=f"^{NO_DOMAIN}$"):
        EmailMsg("a@b.test", "ann").send(host="127.0.0.1", port=port, timeout=5)
    assert own_records(caplog) == [(logging.DEBUG, f"Sending messaging to 127.0.0.1:{port}")]


def test_separators_only_recipients_pass_the_check(offline, caplog):
    caplog.set_level(logging.DEBUG)
    EmailMsg("a@b.test", " ; ,").send(host="127.0.0.1")
    sent = offline[2][1]
    assert offline[2][0] == "send_message" and sent["To"] == ""
    assert [m for _, m in own_records(caplog)] == ["Sending messaging to 127.0.0.1:None", BANNER, str(sent)]


def test_setting_fallbacks(server, conf, recording):
    conf(email={"smtp.host": "127.0.0.1", "smtp.port": server.port, "smtp.ssl": "yes",
                "smtp.username": "mailer"})
    msg = EmailMsg("a@b.test", "c@d.test")
    # Port 0 and timeout 0 fall back; ssl=False stands against the configuration; a user name
    # without a password logs nothing in.
    msg.send(host="", port=0, ssl=False, timeout=0)
    assert recording == [("connect", {"host": "127.0.0.1", "port": str(server.port), "timeout": 30}),
                         ("close",)]
    assert len(server.received) == 1

    # ssl left at None takes the configured value: STARTTLS is asked for and refused by a server
    # that does not offer it, and the connection is closed.
    recording.clear()
    with pytest.raises(smtplib.SMTPNotSupportedError):
        msg.send(timeout=7, password=PASSWORD)
    assert [c[0] for c in recording] == ["connect", "starttls", "close"]
    assert recording[0][1]["timeout"] == 7
    assert len(server.received) == 1


def test_no_tls_without_argument_or_configuration(server, recording):
    EmailMsg("a@b.test", "c@d.test").send(host="127.0.0.1", port=server.port, timeout=10)
    assert [c[0] for c in recording] == ["connect", "close"]


def test_unreachable_server_raises_at_connect(caplog):
    caplog.set_level(logging.DEBUG)
    port = free_port()
    with pytest.raises(ConnectionRefusedError):
        EmailMsg("a@b.test", "c@d.test").send(host="127.0.0.1", port=port, timeout=5)
    assert own_records(caplog) == [(logging.DEBUG, f"Sending messaging to 127.0.0.1:{port}")]


def test_login_on_loopback(smtp_server, conf, caplog):
    caplog.set_level(logging.DEBUG)
    server = smtp_server(authenticator=authenticator, auth_require_tls=False)
    conf(email={"smtp.host": "127.0.0.1", "smtp.port": server.port, "smtp.username": "mailer",
                "smtp.password": PASSWORD})
    EmailMsg("a@b.test", "c@d.test", "s", f"not the {PASSWORD[:4]}").send(timeout=10)
    (received,) = server.received
    assert received.login == b"mailer"
    with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
        EmailMsg("a@b.test", "c@d.test").send(password="wrong-" + PASSWORD, timeout=10)
    assert PASSWORD not in str(refused.value)
    assert len(server.received) == 1
    assert_password_never_logged(caplog)


@pytest.mark.parametrize("host, port", [
    ("127.0.0.1", 25), ("127.8.9.10", 25), ("::1", 25), ("::ffff:127.0.0.1", 25), ("localhost", 25),
    ("LocalHost.", 25), ("127.0.0.1:2525", None),
])
def test_login_without_tls_allowed_on_loopback_hosts(offline, host, port):
    EmailMsg("a@b.test", "c@d.test").send(host=host, port=port, username="mailer", password=PASSWORD)
    assert [c[0] for c in offline] == ["connect", "ehlo", "login", "send_message", "quit"]
    assert offline[2] == ("login", "mailer", PASSWORD)


@pytest.mark.parametrize("host, port", [
    ("mail.example.test", 587), ("192.0.2.25", 25), ("127.0.0.1.example.test", 25), ("localhost.example.test", 25),
    ("2001:db8::1", 25), ("127.0.0.1:2525", 2526), ("0.0.0.0", 25),
])
def test_login_over_unencrypted_remote_connection_is_refused(offline, conf, host, port, caplog):
    caplog.set_level(logging.DEBUG)
    conf(email={"smtp.username": "mailer", "smtp.password": PASSWORD})
    msg = EmailMsg("a@b.test", "c@d.test")
    with pytest.raises(ValueError, match="unencrypted connection") as refused:
        msg.send(host=host, port=port)
    assert offline == [] and own_records(caplog) == []
    assert PASSWORD not in str(refused.value)

    # With STARTTLS the login goes ahead, over a verifying TLS context.
    msg.send(host=host, port=port, ssl=True)
    assert [c[0] for c in offline] == ["connect", "ehlo", "starttls", "login", "send_message", "quit"]
    context = offline[2][1]["context"]
    assert isinstance(context, ssl.SSLContext)
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
    assert offline[3] == ("login", "mailer", PASSWORD)

    # Without both credentials nothing is sent but the message.
    offline.clear()
    conf(email={"smtp.username": "mailer"})
    msg.send(host=host, port=port)
    assert [c[0] for c in offline] == ["connect", "ehlo", "send_message", "quit"]
    assert_password_never_logged(caplog)


def test_refused_recipient_among_accepted_ones(server, caplog):
    caplog.set_level(logging.DEBUG)
    msg = EmailMsg("a@b.test", "ann@d.test, refused@d.test, bob@d.test")
    with pytest.raises(smtplib.SMTPRecipientsRefused) as raised:
        msg.send(host="127.0.0.1", port=server.port, timeout=10)
    assert raised.value.recipients == {"refused@d.test": (550, b"5.1.1 No such user here")}
    (received,) = server.received
    assert received.rcpt_tos == ["ann@d.test", "bob@d.test"]
    records = own_records(caplog)
    assert [level for level, _ in records] == [logging.DEBUG] * 3 + [logging.WARNING]
    assert records[3][1] == (f"Recipients refused by 127.0.0.1:{server.port}: "
                             "refused@d.test (550 5.1.1 No such user here)")


def test_every_recipient_refused(server, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(smtplib.SMTPRecipientsRefused) as raised:
        EmailMsg("a@b.test", ["refused1@d.test", "refused2@d.test"]).send(
            host="127.0.0.1", port=server.port, timeout=10)
    assert set(raised.value.recipients) == {"refused1@d.test", "refused2@d.test"}
    assert server.received == []
    assert own_records(caplog) == [(logging.DEBUG, f"Sending messaging to 127.0.0.1:{server.port}")]


@pytest.mark.parametrize("text, encoding", [
    ("a" * 998 + "\nshort\n", "7bit"),
    ("a" * 999 + "\nshort\n", "quoted-printable"),
    ("short\r" + "b" * 999, "quoted-printable"),
    ("\u00e9" * 2000, "base64"),
])
def test_attachment_lines_stay_within_the_limit(tmp_path, text, encoding):
    path = tmp_path / "data.txt"
    path.write_text(text, encoding=None, newline="")
    (part,) = EmailMsg("a@b.test", "c@d.test", attachments=[path]).message().iter_attachments()
    (inner,) = part.get_payload()
    assert inner["Content-Transfer-Encoding"] == encoding
    assert inner.get_content_charset() == ("utf-8" if encoding == "base64" else "us-ascii")
    # The file is read in text mode: its line breaks arrive as "\n".
    assert inner.get_payload(decode=True).decode(inner.get_content_charset()) == path.read_text()
    assert max(len(line) for line in inner.as_string().splitlines()) <= 998


def test_long_lines_are_delivered_intact(server, tmp_path):
    dump = tmp_path / "dump.csv"
    text = "id,values\n1," + ",".join(str(i) for i in range(1500)) + "\n2,end\n"
    dump.write_text(text)
    short = tmp_path / "short.txt"
    short.write_text("short lines\n")
    body = "x" * 2000 + "\n"
    EmailMsg("a@b.test", "c@d.test", "dump", body, [dump, short]).send(host="127.0.0.1", port=server.port,
                                                                        timeout=10)
    (received,) = server.received
    assert max(len(line) for line in received.raw.splitlines()) <= 998
    delivered = received.message
    assert delivered.get_body(("plain",)).get_content() == body
    dumped, kept = (a.get_content() for a in delivered.iter_attachments())
    assert dumped["Content-Transfer-Encoding"] == "quoted-printable" and dumped.get_content() == text
    assert kept["Content-Transfer-Encoding"] == "7bit" and kept.get_content() == "short lines\n"


# --- STARTTLS against a throwaway CA -----------------------------------------------------------

def make_ca(name):
    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert, dns_name):
    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns_name)]))
            .issuer_name(ca_cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(dns_name)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The trusted CA, a server certificate it issued for "localhost", and an unrelated CA."""
    folder = tmp_path_factory.mktemp("pki")
    ca_key, ca_cert = make_ca("velmo test CA")
    key, cert = make_server_cert(ca_key, ca_cert, "localhost")
    (folder / "ca.pem").write_bytes(pem(ca_cert))
    (folder / "other-ca.pem").write_bytes(pem(make_ca("unrelated CA")[1]))
    (folder / "server.pem").write_bytes(pem(cert))
    (folder / "server.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    (folder / "certs").mkdir()
    return folder


SEND_OVER_TLS = textwrap.dedent("""
    import json, logging, sys
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append([record.levelname, record.getMessage()])
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.DEBUG)
    from velmo.utils.email import EmailMsg
    msg = EmailMsg("a@b.test", "c@d.test", "over TLS", "body")
    try:
        msg.send(host=sys.argv[1], port=int(sys.argv[2]), ssl=True, timeout=10)
        outcome = ["sent", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps({"outcome": outcome, "records": records}))
""")


@pytest.mark.parametrize("host, trusted, outcome, reason", [
    ("localhost", "ca.pem", "sent", ""),
    ("127.0.0.1", "ca.pem", "SSLCertVerificationError", "IP address mismatch"),
    ("localhost", "other-ca.pem", "SSLCertVerificationError", "unable to get local issuer certificate"),
])
def test_starttls(smtp_server, pki, conf, host, trusted, outcome, reason):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki / "server.pem", pki / "server.key")
    server = smtp_server(tls_context=context, authenticator=authenticator)
    conf(email={"smtp.username": "mailer", "smtp.password": PASSWORD})
    package_root = os.path.dirname(os.path.dirname(velmo.__file__))
    env = dict(os.environ, SSL_CERT_FILE=str(pki / trusted), SSL_CERT_DIR=str(pki / "certs"),
               PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", SEND_OVER_TLS, host, str(server.port)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    report = json.loads(done.stdout)
    assert report["outcome"][0] == outcome and reason in report["outcome"][1]
    assert PASSWORD not in done.stdout
    own = [message for level, message in report["records"] if level == "DEBUG"]
    assert own[0] == f"Sending messaging to {host}:{server.port}"
    if outcome == "sent":
        assert own[1:3] == [BANNER, own[2]] and "Subject: over TLS" in own[2]
        (received,) = server.received
        assert received.tls and received.login == b"mailer"
        assert received.message["Subject"] == "over TLS"
    else:
        assert server.received == []
