"""The velmo subcommands: encode, decode, keygen and datafile, in process and end to end through
the `velmo` command (a real pseudo-terminal for the hidden password prompt, real yamllint)."""
import argparse
import json
import logging
import os
import pprint
import re
import select
import subprocess
import sys
import textwrap
import time
from collections import OrderedDict
from pathlib import Path

import pytest
import yaml

import velmo.utils
from velmo.cli.base import ERROR, Subcommand
from velmo.utils import commands
from velmo.utils.commands import DecodeSecret, EncodeSecret, KeyGenSecret, ValidateDatafile, do_lint
from velmo.utils.glimmet import SecretString
from velmo.utils.yaml.dumper import OrderedSafeDumper

SOURCE_ROOT = Path(velmo.utils.__file__).resolve().parents[2]
LOGGER = "velmo.utils.commands"
FERNET = "velmo.utils.glimmet.FernetSecretStringRepresenter"
PLAIN = "velmo.utils.glimmet.PlainTextSecretStringRepresenter"
WRONG_FORMAT = "The secret string '{}' has the wrong format.\nIt cannot be decoded with representer {}."
LINT_HEADING = "\nYAML Lint Messages\n------------------"
DASHES = "-" * 80


# --- fixtures -----------------------------------------------------------------------------------

@pytest.fixture
def conf(tmp_path, monkeypatch):
    """The configuration file in force (also for the commands run in subprocesses); `conf(**entries)`
    rewrites its [secrets] section, "lab_key" standing for "lab.key"."""
    path = tmp_path / "velmo.conf"
    path.write_text("")
    monkeypatch.setenv("VELMO_CONFIG", str(path))

    def write(**entries):
        lines = "".join("%s = %s\n" % (name.replace("_", ".", 1), value) for name, value in entries.items())
        path.write_text("[secrets]\n" + lines)

    write.path = path
    return write


def environment(conf, paths=(), **extra):
    env = dict(os.environ, VELMO_CONFIG=str(conf.path), **extra)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, paths), str(SOURCE_ROOT)])
    return env


@pytest.fixture
def velmo(tmp_path, conf):
    """velmo(*args, paths=(), **env): runs `python -m velmo args` in tmp_path; returns the process
    (text output)."""

    def run(*args, paths=(), **env):
        return subprocess.run([sys.executable, "-m", "velmo", *args], env=environment(conf, paths, **env),
                              cwd=tmp_path, capture_output=True, text=True, timeout=120)

    return run


# The child becomes a session leader (start_new_session) and takes the pseudo-terminal as its
# controlling terminal by opening it, so that getpass finds /dev/tty as it would at a real console.
TERMINAL_BOOT = ("import os, sys; os.close(os.open(os.ttyname(0), os.O_RDWR)); "
                 "os.execv(sys.executable, [sys.executable, '-m', 'velmo', *sys.argv[1:]])")


def read_until(fd, done, timeout=60):
    """What the terminal shows until `done(output)` holds or the child closes it."""
    output, deadline = b"", time.monotonic() + timeout
    while not done(output):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError("no terminal output in time; so far: %r" % output)
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: every holder of the terminal's other end has closed it
            break
        if not chunk:
            break
        output += chunk
    return output


@pytest.fixture
def at_terminal(tmp_path, conf, interruptible):
    """at_terminal(args, keys): runs `velmo args` at a pseudo-terminal, waits for the password
    prompt, types `keys`; returns (exit status, output before typing, output after)."""

    def run(args, keys):
        master, slave = os.openpty()
        try:
            child = subprocess.Popen([sys.executable, "-c", TERMINAL_BOOT, *args], stdin=slave, stdout=slave,
                                     stderr=slave, env=environment(conf), cwd=tmp_path, start_new_session=True,
                                     **interruptible)
        finally:
            os.close(slave)
        try:
            before = read_until(master, lambda out: b"Password: " in out)
            os.write(master, keys)
            after = read_until(master, lambda out: False)
            return child.wait(timeout=60), before.decode(), after.decode().replace("\r\n", "\n")
        finally:
            os.close(master)
            if child.poll() is None:
                child.kill()
                child.wait()

    return run


def result_of(text, heading):
    """The line after `heading` in the output of a secret subcommand."""
    match = re.search(re.escape(heading) + r"\n(.*)\n", text)
    assert match, text
    return match.group(1)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# --- the classes --------------------------------------------------------------------------------

ENCODE_DESCRIPTION = """
Encodes a plaintext string into an encoded form. By default, it will ask to
input password as prompt(Recommended).
Instead, `--string` can be given with plaintext password.

The encoding used may be changed by specifying the velmo configuration:
[secrets] string.representer = representer_module.representer_class

Otherwise, a default cipher encoding is used.

The encoding may be personalized by using the velmo configuration:
[secrets] string.key = <generated_key>

where <generated_key> refers to the key generated with the "velmo secret keygen"
command.

If specified, --prefix selects other representers defined in the velmo
configuration.  The following keys are expected to be present:
[secrets] <prefix>.representer
[secrets] <prefix>.key
    """

DECODE_DESCRIPTION = """
Decodes an encoded string into plaintext form.

The decoding used may be changed by specifying the velmo configuration:
[secrets] string.representer = representer_module.representer_class

Otherwise, a default cipher encoding is expected.

The decoding may be personalized by using the velmo configuration:
[secrets] string.key = <generated_key>

where <generated_key> refers to the key generated with the "velmo secret keygen"
command.

If specified, --prefix selects other representers defined in the velmo
configuration.  The following keys are expected to be present:
[secrets] <prefix>.representer
[secrets] <prefix>.key
    """

KEYGEN_DESCRIPTION = """
Generates a new personalized key used to encode/decode a secret string.

This key, once generated, would typically be manually placed in the velmo
configuration:
[secrets] string.key = <generated_key>

The chosen representer controls the format of the returned key.
The format of the returned key depends upon the representer specified
via the velmo configuration:
[secrets] string.representer = representer_module.representer_class

IMPORTANT: Please ensure any velmo configuration file(s) containing this key
are locked down with appropriate permissions to ensure only authorized parties
may read it.

If specified, --prefix selects other representers defined in the velmo
configuration.  The following key is expected to be present:
[secrets] <prefix>.representer
    """

DATAFILE_DESCRIPTION = """
Validates the provided YAML datafile for syntax and content completeness.

Note:
  This command also understands the Velmo datafile 'extends:' syntax, and
  returns the complete, full data content with extensions fulfilled.
    """


@pytest.mark.parametrize("cls, name, help_, usage, description, doc", [
    (EncodeSecret, "encode", "encode a plaintext string", "{prog} [options]", ENCODE_DESCRIPTION, None),
    (DecodeSecret, "decode", "decode an encoded string", "{prog} [string] [options]", DECODE_DESCRIPTION, None),
    (KeyGenSecret, "keygen", "generate a key used to encode/decode a secret string", "{prog} [options]",
     KEYGEN_DESCRIPTION, None),
    (ValidateDatafile, "datafile", "validate your YAML-based datafile syntax", "{prog} [file] [options]",
     DATAFILE_DESCRIPTION, "\n    Validates that a testbed file is loadable\n    "),
])
def test_class_attributes(cls, name, help_, usage, description, doc):
    assert cls.__bases__ == (Subcommand,) and cls.__module__ == "velmo.utils.commands"
    assert (cls.name, cls.help, cls.usage, cls.description, cls.__doc__) == (name, help_, usage, description, doc)
    own = [key for key in vars(cls) if key in ("name", "help", "usage", "description", "__init__", "run")]
    assert own == ["name", "help", "usage", "description", "__init__", "run"]


def test_arguments_and_their_defaults():
    assert vars(EncodeSecret().parser.parse_args([])) == {"string": "", "prefix": ""}
    assert vars(KeyGenSecret().parser.parse_args(["--prefix", "lab"])) == {"prefix": "lab"}
    assert vars(DecodeSecret().parser.parse_args(["abc"])) == {"string": "abc", "prefix": ""}
    datafile = ValidateDatafile().parser
    assert vars(datafile.parse_args(["x.yaml"])) == {"file": "x.yaml", "schema": None, "json": False, "lint": True}
    parsed = datafile.parse_args(["x.yaml", "--schema", "os.path.join", "--no-lint"])
    assert parsed.schema is os.path.join and parsed.lint is False
    assert datafile.parse_args(["x.yaml", "--json"]).json is True


def test_the_base_initialiser_gets_every_argument():
    groups = argparse.ArgumentParser(prog="velmo").add_subparsers()
    command = DecodeSecret(groups)
    assert command.parser.prog == "velmo decode"
    assert DecodeSecret(prog="tool decode").parser.prog == "tool decode"
    with pytest.raises(TypeError):
        EncodeSecret(unknown=1)


def test_python_subclasses_reach_their_overrides(logs):
    class Verbose(KeyGenSecret):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.parser.add_argument("--times", type=int, default=1)

        def run(self, args):
            return [super(Verbose, self).run(args) for _ in range(args.times)]

    command = Verbose()
    assert command.run(command.parser.parse_args(["--times", "2"])) == [None, None]
    assert [level for level, _ in records(logs)] == ["INFO", "INFO"]


# --- the secret subcommands in process ------------------------------------------------------------

def run(cls, *argv):
    command = cls()
    return command.run(command.parser.parse_args(list(argv)))


def test_prefix_rule_chooses_the_configured_setup(conf, logs):
    conf(lab_representer=PLAIN)
    assert run(EncodeSecret, "--string", "100%s", "--prefix", "lab") is None
    assert run(EncodeSecret, "--string", "100%s", "--prefix", "") is None  # the default prefix
    default = SecretString.from_plaintext("100%s").data
    assert records(logs) == [("INFO", "Encoded string :\n100%s"), ("INFO", "Encoded string :\n" + default)]
    logs.clear()
    assert run(DecodeSecret, "100%s", "--prefix", "lab") is None
    assert run(KeyGenSecret, "--prefix", "lab") is None
    (_, decoded), (_, key) = records(logs)
    assert decoded == "Decoded string :\n100%s"
    assert re.fullmatch(r"Newly generated key :\n[0-9a-f-]{36}", key)


def test_encode_asks_when_no_string_is_given(conf, logs, monkeypatch):
    asked = []

    class Terminal:
        @staticmethod
        def getpass(prompt):
            asked.append(prompt)
            return answers.pop(0)

    answers = ["typed", ""]
    monkeypatch.setattr(commands, "getpass", Terminal)
    assert run(EncodeSecret, "--string", "") is None
    assert run(EncodeSecret) is None
    assert asked == ["Password: ", "Password: "]
    assert records(logs) == [("INFO", "Encoded string :\n" + SecretString.from_plaintext("typed").data),
                             ("INFO", "Encoded string :\n" + SecretString.from_plaintext("").data)]


def test_failures_are_logged_and_return_error(conf, logs, monkeypatch):
    assert run(DecodeSecret, "not base64!") == ERROR
    assert records(logs) == [("ERROR", WRONG_FORMAT.format("not base64!", "ObscuringSecretStringRepresenter"))]
    logs.clear()
    conf(string_representer=FERNET)  # no key configured: the Fernet representer refuses
    assert run(EncodeSecret, "--string", "x") == ERROR
    [(level, message)] = records(logs)
    assert level == "ERROR" and message.startswith("A key must be specified") and "\n" in message
    logs.clear()

    class Silent:
        @staticmethod
        def keygen(**kwargs):
            raise Exception()

    monkeypatch.setattr(commands, "SecretString", Silent)
    assert run(KeyGenSecret) == ERROR
    assert records(logs) == [("ERROR", "Exception")]  # an empty text is logged as the class name


def test_end_of_input_at_the_prompt_is_logged_by_name(conf):
    # No terminal (a session of its own) and no input: getpass reads the end of standard input.
    proc = subprocess.run([sys.executable, "-m", "velmo", "secret", "encode"], env=environment(conf),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          start_new_session=True)
    assert proc.returncode == 1 and proc.stderr.endswith("ERROR: EOFError\n"), proc.stderr


def test_ctrl_c_and_exit_pass_through(monkeypatch, logs):
    class Terminal:
        @staticmethod
        def getpass(prompt):
            raise KeyboardInterrupt

    monkeypatch.setattr(commands, "getpass", Terminal)
    with pytest.raises(KeyboardInterrupt):
        run(EncodeSecret)
    assert records(logs) == []


# --- the secret subcommands at a terminal -------------------------------------------------------

@pytest.mark.parametrize("prefix", [[], ["--prefix", "lab"]])
def test_keygen_encode_at_the_hidden_prompt_then_decode(conf, velmo, at_terminal, prefix):
    name = prefix[1] if prefix else "string"
    conf(**{name + "_representer": FERNET})
    keygen = velmo("secret", "keygen", *prefix)
    assert keygen.returncode == 0, keygen.stderr
    key = result_of(keygen.stderr, "Newly generated key :")
    conf(**{name + "_representer": FERNET, name + "_key": key})

    status, before, after = at_terminal(["secret", "encode", *prefix], b"s3cr%t pass\n")
    assert status == 0, after
    assert before.endswith("Password: ")
    assert "s3cr%t" not in before + after  # nothing echoed, nothing logged in the clear
    encoded = result_of(after, "Encoded string :")

    decode = velmo("secret", "decode", encoded, *prefix)
    assert (decode.returncode, decode.stdout) == (0, "")
    assert decode.stderr == "Decoded string :\ns3cr%t pass\n"
    other = velmo("secret", "decode", encoded, "--prefix", "other")  # the default setup cannot read it
    assert other.returncode == 1 and other.stderr.startswith("ERROR: The secret string ")


def test_ctrl_c_at_the_prompt_interrupts(conf, at_terminal):
    status, _, after = at_terminal(["secret", "encode"], b"\x03")
    assert status == 130
    assert "ERROR" not in after and "Encoded string" not in after


def test_help_and_usage_errors(velmo, tmp_path):
    helped = velmo("secret", "encode", "--help")
    assert helped.returncode == 0
    assert helped.stdout.startswith("usage: velmo secret encode [options]\n\nEncodes a plaintext string")
    assert "--string [string]" in helped.stdout and "String to encode (Optional)" in helped.stdout
    (tmp_path / "broken_schema.py").write_text("import missing_dependency\n")
    datafile = velmo("datafile", "--help")
    assert datafile.stdout.startswith("usage: velmo datafile [file] [options]\n")
    assert "Datafile to validate" in datafile.stdout and "Do not lint the YAML datafile" in datafile.stdout
    for args, message in [(["secret", "decode"], "the following arguments are required: [string]"),
                          (["datafile", "x.yaml", "--schema", "os.path", "--json"], "not allowed with"),
                          # The import's own error tells what is wrong with the schema name.
                          (["datafile", "x.yaml", "--schema", "no_such_schema_module.check"],
                           "Failed to import 'no_such_schema_module.check': No module named 'no_such_schema_module'\n"),
                          (["datafile", "x.yaml", "--schema", "os.no_such_check"],
                           "Failed to import 'os.no_such_check': module 'os' has no attribute 'no_such_check'\n"),
                          (["datafile", "x.yaml", "--schema", "broken_schema.check"],
                           "Failed to import 'broken_schema.check': No module named 'missing_dependency'\n"),
                          (["nothing"], "invalid choice")]:
        proc = velmo(*args, paths=[tmp_path])
        assert proc.returncode == 2 and message in proc.stderr and proc.stdout == "", proc.stderr
        assert proc.stderr.startswith("usage: velmo")


# --- datafile -----------------------------------------------------------------------------------

SCHEMA_MODULE = """
from velmo.utils.exceptions import SchemaTypeError


def ports(data, locations=None):
    for name, device in data.get("devices", {}).items():
        if not isinstance(device.get("port"), int):
            raise SchemaTypeError(["devices", name, "port"], int, device.get("port"), locations=locations)
"""


@pytest.fixture
def lab(tmp_path):
    """A datafile set: lab.yaml extends base.yaml and uses a reference, an environment variable, an
    include and an encoded secret; lab_schema.ports checks that ports are integers."""
    files = {
        "base.yaml": """\
            testbed:
              name: lab
              credentials:
                default: {username: admin, password: "%ENC{w6LDhsOOwprDn8OAw5fDmA==}"}
            devices:
              r1: {os: iosxe, port: 2201, tags: [core]}
            servers: [ntp1]
            """,
        "lab.yaml": """\
            extends: base.yaml
            testbed:
              name: "lab-%ENV{LAB_SITE}"
              contact: "%{testbed.credentials.default.username}@example.com"
              login: "ssh://admin:%{testbed.credentials.default.password}@r1"
            devices:
              r1:
                "%EXTEND_LIST{tags}": [lab]
              r2: {os: iosxr, port: 2202}
            "%EXTEND_LIST{servers}": [syslog1]
            monitoring: "%INCLUDE{extra.yaml}"
            zone: b   
            """,
        "extra.yaml": "interval: 30\ncollector: c1\n",
        "lab_schema.py": SCHEMA_MODULE,
    }
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    return tmp_path


LAB_DATA = OrderedDict([
    ("testbed", OrderedDict([("name", "lab-rack7"),
                             ("credentials", OrderedDict([("default", OrderedDict([("username", "admin"),
                                                                                  ("password", "lab-pass")]))])),
                             ("contact", "admin@example.com"),
                             ("login", "ssh://admin:lab-pass@r1")])),
    ("devices", OrderedDict([("r1", OrderedDict([("os", "iosxe"), ("port", 2201), ("tags", ["core", "lab"])])),
                             ("r2", OrderedDict([("os", "iosxr"), ("port", 2202)]))])),
    ("servers", ["ntp1", "syslog1"]),
    ("monitoring", OrderedDict([("interval", 30), ("collector", "c1")])),
    ("zone", "b"),
])


def to_plain(data):
    if isinstance(data, dict):
        return {key: to_plain(value) for key, value in data.items()}
    return [to_plain(value) for value in data] if isinstance(data, list) else data


@pytest.mark.parametrize("options, expected", [
    ([], yaml.dump(LAB_DATA, Dumper=OrderedSafeDumper, default_flow_style=False) + "\n"),
    (["--json"], json.dumps(to_plain(LAB_DATA), indent=4, sort_keys=True) + "\n"),
    (["--schema", "lab_schema.ports"], pprint.pformat(LAB_DATA) + "\n"),
])
def test_datafile_shows_the_whole_content_then_lints(velmo, lab, options, expected):
    proc = velmo("datafile", "lab.yaml", *options, paths=[lab], LAB_SITE="rack7")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected
    lines = proc.stderr.splitlines()
    assert lines[:2] == ["Loading datafile: lab.yaml", DASHES]
    heading = lines.index("YAML Lint Messages")
    assert lines[heading - 1:heading + 2] == ["", "YAML Lint Messages", "------------------"]
    assert re.fullmatch(r"  12:8 +error +trailing spaces  \(trailing-spaces\)", lines[heading + 2])
    assert len(lines) == heading + 3


def test_decoded_secrets_are_shown_as_loaded(velmo, tmp_path):
    # The output is the resolved datafile: no text in it is rewritten where a secret's plaintext
    # happens to occur, and a load failure's text stays as the exception gives it.
    encoded = SecretString.from_plaintext("admin").data
    (tmp_path / "tb.yaml").write_text("user: admin\npassword: '%%ENC{%s}'\nnote: administrators group\n" % encoded)
    proc = velmo("datafile", "tb.yaml", "--no-lint")
    assert proc.returncode == 0, proc.stderr
    assert yaml.safe_load(proc.stdout) == {"user": "admin", "password": "admin", "note": "administrators group"}
    (tmp_path / "bad.yaml").write_text("password: '%%ENC{%s}'\nlogin: 'admin@%%{nowhere}'\n" % encoded)
    proc = velmo("datafile", "bad.yaml", "--no-lint")
    assert proc.returncode == 1 and "Markup: admin@%{nowhere}" in proc.stderr


def test_no_lint(velmo, lab):
    proc = velmo("datafile", "lab.yaml", "--no-lint", "--json", LAB_SITE="rack7")
    assert proc.returncode == 0 and json.loads(proc.stdout)["zone"] == "b"
    assert "YAML Lint Messages" not in proc.stderr


BROKEN = "devices:\n  r1: [1, 2\n  r2: 3\n"


@pytest.mark.parametrize("name, text, options, errors", [
    ("broken.yaml", BROKEN, [], ["while parsing a flow sequence", 'in "broken.yaml", line 2, column 7']),
    ("broken.yaml", BROKEN, ["--no-lint"], ["while parsing a flow sequence"]),
    ("typo.yaml", "devices:\n  r1:\n    port: 22O1\n", ["--schema", "lab_schema.ports"],
     ["SchemaTypeError: devices.r1.port(typo.yaml line:3 column:11):",
      "Expected type '<class 'int'>' but got type '22O1'(<class 'str'>)"]),
    ("ref.yaml", "a: {b: 1}\nname: '%{a.c}'\n", [], ["MarkupError", "Markup: %{a.c}", "caused by KeyError: 'c'"]),
    ("up.yaml", "extends: missing.yaml\na: 1\n", [], ["No such file or directory", "missing.yaml"]),
    ("loop.yaml", "extends: [loop.yaml]\n", [], ["'extends' leads back to"]),
])
def test_datafile_that_fails_to_load(velmo, lab, name, text, options, errors):
    (lab / name).write_text(text)
    proc = velmo("datafile", name, *options, paths=[lab])
    assert proc.returncode == 1 and proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert lines[:3] == ["Loading datafile: " + name, DASHES, "ERROR: Failed to load datafile %r:" % name]
    error = proc.stderr[:proc.stderr.index(LINT_HEADING)]
    for part in errors:
        assert part in error
    # The file is linted even with --no-lint: the lint lines show where the syntax broke.
    lint = proc.stderr[proc.stderr.index(LINT_HEADING) + len(LINT_HEADING):]
    assert ("syntax error" in lint) == (name == "broken.yaml")


def test_datafile_that_does_not_exist(velmo, lab, logs):
    proc = velmo("datafile", "missing.yaml")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "ERROR: No such file: missing.yaml\n")
    command = ValidateDatafile()
    with pytest.raises(FileNotFoundError, match="^No such file: nowhere/missing.yaml$"):
        command.run(command.parser.parse_args(["nowhere/missing.yaml"]))
    assert logs.records == []


def test_lint_problems_never_fail_the_command(velmo, tmp_path):
    long = " ".join(["word"] * 20)
    (tmp_path / "dup.yaml").write_text("a: 1\na: 2\nlong: %s\n" % long)
    proc = velmo("datafile", "dup.yaml")
    assert proc.returncode == 0 and yaml.safe_load(proc.stdout) == {"a": 2, "long": long}
    lint = proc.stderr.split(LINT_HEADING + "\n")[1].splitlines()
    assert [line.split()[:2] for line in lint] == [["2:1", "error"], ["3:81", "warning"]]
    assert "duplication of key" in lint[0] and "line too long" in lint[1]


def test_json_writes_the_values_that_only_yaml_has(velmo, tmp_path):
    (tmp_path / "kinds.yaml").write_text("created: 2024-01-31\nseen: 2001-12-14t21:59:43.10-05:00\nat: [2002-12-14]\n")
    proc = velmo("datafile", "kinds.yaml", "--json", "--no-lint")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"created": "2024-01-31", "seen": "2001-12-14T21:59:43.100000-05:00",
                                       "at": ["2002-12-14"]}


def test_json_of_sets_and_binary_values(tmp_path, monkeypatch, capsys):
    # The markup walk turns sets and binary values into lists; a loader without it hands them on.
    class PlainLoader:
        def __init__(self, **settings):
            pass

        def load(self, path):
            with open(path) as stream:
                return yaml.safe_load(stream)

    monkeypatch.setattr(commands, "Loader", PlainLoader)
    (tmp_path / "kinds.yaml").write_text("roles: !!set {spine, leaf}\nmixed: !!set {1, a}\nblob: !!binary aGVsbG8=\n")
    command = ValidateDatafile()
    assert command.run(command.parser.parse_args([str(tmp_path / "kinds.yaml"), "--json", "--no-lint"])) is None
    data = json.loads(capsys.readouterr().out)
    assert data["roles"] == ["leaf", "spine"] and sorted(map(str, data["mixed"])) == ["1", "a"]
    assert data["blob"] == "aGVsbG8="
    with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
        commands._json_default(object())


class Shown(str):
    def __format__(self, spec):
        return "shown"


@pytest.mark.parametrize("name", [(1, 2), 10 ** 30, Shown("raw")], ids=["tuple", "int", "str with __format__"])
def test_json_refusal_shows_the_class_name_as_a_format_field_does(name):
    # `type(value).__name__` is whatever the metaclass answers: the refusal shows it as
    # f"Object of type {type(value).__name__} is not JSON serializable" does.
    class Meta(type):
        @property
        def __name__(cls):
            return name

    class Value(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as info:
        commands._json_default(Value())
    assert str(info.value) == f"Object of type {name} is not JSON serializable"


def test_json_is_unchanged_for_data_that_json_could_always_write(velmo, tmp_path):
    text = ("b: [1, 2.5, .nan, -.inf, null, true]\na: {z: caf\u00e9, y: '\u2603', x: {}}\n"
            "c: [[], 'quote\"s', 'tab\\there']\n")
    (tmp_path / "plain.yaml").write_text(text, encoding="utf-8")
    proc = velmo("datafile", "plain.yaml", "--json", "--no-lint")
    assert proc.stdout == json.dumps(yaml.safe_load(text), indent=4, sort_keys=True) + "\n"


# --- a reader that closes standard output early -------------------------------------------------

LOADING = "Loading datafile: {}\n" + DASHES + "\n"


@pytest.mark.parametrize("args, first, status, stderr", [
    # Far more content than the pipe holds: printing it fails once the reader has read one line.
    (["datafile", "big.yaml"], "key0: " + "x" * 60 + "\n", 1, LOADING.format("big.yaml")),
    (["datafile", "big.yaml", "--json"], "{\n", 1, LOADING.format("big.yaml")),
    # A reader gone before anything was written: the small content is still buffered when the
    # subcommand returns, and sending it fails.
    (["datafile", "small.yaml"], None, 1, LOADING.format("small.yaml") + LINT_HEADING + "\n"),
    # The secret subcommands write nothing on standard output.
    (["secret", "encode", "--string", "hunter2"], None, 0, "Encoded string :\nw57DmsOaw6HDlMORwpY=\n"),
])
def test_a_reader_that_closes_the_output_early(tmp_path, conf, args, first, status, stderr):
    # `velmo ... | head -1`: no message, no traceback, and no second failure at the exit.
    (tmp_path / "big.yaml").write_text("".join("key%d: %s\n" % (n, "x" * 60) for n in range(4000)))
    (tmp_path / "small.yaml").write_text("a: 1\n")
    env = environment(conf)
    env.pop("PYTHONUNBUFFERED", None)  # standard output block-buffered, as a pipe has it
    with open(tmp_path / "stderr.txt", "w+") as errors:
        child = subprocess.Popen([sys.executable, "-m", "velmo", *args], stdout=subprocess.PIPE, stderr=errors,
                                 env=env, cwd=tmp_path)
        try:
            with child.stdout:
                read = child.stdout.readline().decode() if first is not None else None
            returncode = child.wait(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        errors.seek(0)
        assert (returncode, read, errors.read()) == (status, first, stderr)


CLOSED = re.escape(LOADING.format("small.yaml") + "ERROR: [Errno 9] standard output is closed\n")


@pytest.mark.parametrize("args, status, stderr", [
    # The content is lost: a failure, as on a full disk, whichever way it is written.
    (["datafile", "small.yaml"], 1, CLOSED),
    (["datafile", "small.yaml", "--schema", "lab_schema.ports"], 1, CLOSED),
    # Results on standard error only: nothing is lost.
    (["secret", "keygen"], 0, "Newly generated key :\n[0-9a-f-]{36}\n"),
], ids=["yaml", "pprint", "keygen"])
def test_standard_output_closed_from_the_start(lab, conf, args, status, stderr):
    # `velmo ... >&-`: the interpreter starts with sys.stdout set to None.
    (lab / "small.yaml").write_text("a: 1\n")
    proc = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', sys.executable, "-m", "velmo", *args],
                          env=environment(conf, [lab]), cwd=lab, stderr=subprocess.PIPE, text=True, timeout=120)
    assert proc.returncode == status and re.fullmatch(stderr, proc.stderr), proc.stderr


@pytest.mark.parametrize("args", [
    ["secret", "keygen"],
    ["secret", "encode", "--string", "hunter2"],
    ["secret", "decode", "w57DmsOaw6HDlMORwpY="],
], ids=["keygen", "encode", "decode"])
@pytest.mark.parametrize("stderr", ["2>&-", "2>/dev/full"], ids=["closed", "full"])
def test_a_result_lost_on_standard_error_is_a_failure(tmp_path, conf, args, stderr):
    # These results exist only as log lines on standard error: with nowhere to write them, the
    # status is the only word left.
    proc = subprocess.run(["sh", "-c", 'exec "$0" "$@" ' + stderr, sys.executable, "-m", "velmo", *args],
                          env=environment(conf), cwd=tmp_path, stdout=subprocess.PIPE, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (ERROR, "")


def test_standard_input_closed_from_the_start(tmp_path, conf):
    # `velmo secret encode <&-` with no terminal to ask at: the prompt reads standard input.
    proc = subprocess.run(["sh", "-c", 'exec "$0" "$@" <&-', sys.executable, "-m", "velmo", "secret", "encode"],
                          env=environment(conf), cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          start_new_session=True)
    assert proc.returncode == ERROR
    assert proc.stderr.endswith("ERROR: [Errno 9] standard input is closed\n"), proc.stderr
    assert "Traceback" not in proc.stderr


# --- do_lint ------------------------------------------------------------------------------------

def test_do_lint_on_text_and_on_files(tmp_path, logs):
    problems = do_lint("a: 1\na: 2\nb:   [1,2]\n")
    assert [(p.line, p.rule) for p in problems] == [(2, "key-duplicates"), (3, "colons"), (3, "commas")]
    assert all(p.locations == [{"line": p.line}] for p in problems)
    messages = [message for _, message in records(logs)]
    assert messages[0] == LINT_HEADING and len(messages) == 4
    assert "\033[" in messages[1] and "duplication of key" in messages[1]

    logs.clear()
    clean = tmp_path / "clean.yaml"
    clean.write_text("a: 1\n")
    assert do_lint(str(clean)) == []
    assert records(logs) == [("INFO", LINT_HEADING)]


def test_datafile_calls_the_module_functions_of_the_moment(tmp_path, monkeypatch, logs, capsys):
    linted = []
    monkeypatch.setattr(commands, "do_lint", linted.append)
    (tmp_path / "ok.yaml").write_text("a: 1\n")
    command = ValidateDatafile()
    assert command.run(command.parser.parse_args([str(tmp_path / "ok.yaml")])) is None
    assert linted == [str(tmp_path / "ok.yaml")] and capsys.readouterr().out == "a: 1\n\n"


# --- the datafile loader the subcommand relies on -----------------------------------------------

def test_loader_resolves_extends_in_order(tmp_path):
    from velmo.utils.yaml import DatafileError, Loader

    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "first.yaml").write_text("a: 1\nlist: [x]\nkeep: first\n")
    (tmp_path / "sub" / "second.yaml").write_text("extends: first.yaml\na: 2\n'%EXTEND_LIST{list}': [y]\n")
    (tmp_path / "top.yaml").write_text("extends: [sub/second.yaml]\nb: '%{a}'\n'%EXTEND_LIST{list}': [z]\n")
    seen = []
    locations = {}
    loader = Loader(schema=lambda data: seen.append(data))
    data = loader.load(str(tmp_path / "top.yaml"), locations=locations)
    assert data == {"a": 2, "list": ["x", "y", "z"], "keep": "first", "b": "%{a}"}  # no markups without extensions
    assert type(data) is dict and seen == [data]
    assert (locations["a"].file.endswith("second.yaml"), locations["keep"].line, locations["b"].line) == (True, 2, 1)

    ordered = Loader(enable_extensions=True, preserve_order=True).load(str(tmp_path / "top.yaml"))
    assert ordered == OrderedDict([("a", 2), ("list", ["x", "y", "z"]), ("keep", "first"), ("b", 2)])
    assert type(ordered) is OrderedDict

    (tmp_path / "scalar.yaml").write_text("just text\n")
    (tmp_path / "bad.yaml").write_text("extends: scalar.yaml\n")
    with pytest.raises(DatafileError, match="does not hold a mapping") as failure:
        Loader().load(str(tmp_path / "bad.yaml"))
    assert isinstance(failure.value, Exception) and type(failure.value.__cause__) is ValueError
