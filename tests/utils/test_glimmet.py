import base64
import binascii
import inspect
import logging
import os
import re
import subprocess
import sys
import textwrap
import uuid

import pytest
from cryptography.fernet import Fernet, InvalidToken

import velmo.configuration
from velmo.utils import glimmet, import_utils
from velmo.utils.glimmet import (
    BaseSecretStringRepresenter,
    FernetSecretStringRepresenter,
    ObscuringSecretStringRepresenter,
    PlainTextSecretStringRepresenter,
    SecretString,
    to_plaintext,
)

LOGGER = "velmo.utils.glimmet"
REPRESENTERS = [PlainTextSecretStringRepresenter, ObscuringSecretStringRepresenter, FernetSecretStringRepresenter]
WRONG_FORMAT = "The secret string '{}' has the wrong format.\nIt cannot be decoded with representer {}."
NO_FERNET = ("FernetSecretStringRepresenter can only be used when the following commands are executed : "
             "\npip install cryptography")
FERNET_REFUSAL = ("A key must be specified as Velmo configuration under [secrets] {}.key.\n"
                  "This key may be generated with the 'velmo secret keygen' command")


class Config:
    """The configuration object as the module reads it: `get(name, default)` over sections."""

    def __init__(self):
        self.sections = {}

    def get(self, key, default=None):
        return self.sections.get(key, default)

    def setup(self, prefix="string", **entries):
        self.sections.setdefault("secrets", {})[prefix] = entries


@pytest.fixture
def config(monkeypatch):
    cfg = Config()
    monkeypatch.setattr(glimmet, "cfg", cfg)
    return cfg


def obscure(plaintext, key):
    """The obscuring format, written out plainly."""
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plaintext))
    return base64.urlsafe_b64encode(shifted.encode()).decode()


def debug_records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]


# --- module surface ---------------------------------------------------------------------------

def test_module_surface():
    assert glimmet.__all__ == ["SecretString", "to_plaintext", "FernetSecretStringRepresenter"]
    assert (glimmet.CNF_SEC, glimmet.CNF_STR, glimmet.CNF_SS_REP, glimmet.CNF_SS_KEY) == (
        "secrets", "string", "representer", "key")
    assert glimmet.cfg is velmo.configuration
    assert glimmet.import_from_name is import_utils.import_from_name
    assert glimmet.Fernet is Fernet
    assert glimmet.logger.name == LOGGER
    assert SecretString.__bases__ == (glimmet.UserString,)
    assert BaseSecretStringRepresenter.__bases__ == (glimmet.BaseSecretStringContainer,)
    assert glimmet.BaseSecretStringContainer.__bases__ == (object,)
    assert SecretString.__repr__ is SecretString.__str__
    key = BaseSecretStringRepresenter.DEFAULT_KEY
    assert isinstance(key, str) and key
    for cls in REPRESENTERS:
        assert cls.__bases__ == (BaseSecretStringRepresenter,)
        assert "DEFAULT_KEY" not in vars(cls) and cls.DEFAULT_KEY == key
        assert cls.LOGGED_KEY_WARNING is False


def test_signature_defaults_are_fixed_at_definition(monkeypatch):
    monkeypatch.setattr(glimmet, "CNF_STR", "other")
    assert str(inspect.signature(SecretString)) == "(secret_string, representer_cls=None, prefix='string')"
    for method in (SecretString.from_plaintext, SecretString.keygen):
        params = list(inspect.signature(method).parameters.values())[-2:]
        assert [p.default for p in params] == [None, "string"]
    assert str(inspect.signature(BaseSecretStringRepresenter)) == "(obj, prefix='string')"
    assert str(inspect.signature(SecretString._get_rep)) == "(representer_cls, prefix)"


# --- obscuring representer --------------------------------------------------------------------

@pytest.mark.parametrize("plaintext, key, encoded", [
    ("hunter2", "k", "w5PDoMOZw5_DkMOdwp0="),
    ("secret", "key", "w57DisOcw53DisOt"),
    ("caf\xe9 \xff\x00", "velmo", "w5nDhsOSVsKPdWU="),
    ("ab", "\u0161x", "w4LDmg=="),   # only the low 8 bits of a key character count
    ("ab", "ax", "w4LDmg=="),
    ("abc", "abcdefgh", "w4LDhMOG"),  # a long key: its first n characters
    ("\x01\x02", "\x01", "AgM="),
    ("", "k", ""),
])
def test_obscuring_format(config, plaintext, key, encoded):
    config.setup(key=key)
    secret = SecretString.from_plaintext(plaintext=plaintext)
    assert secret.data == encoded
    assert secret.plaintext == plaintext
    assert SecretString(secret_string=encoded).plaintext == plaintext


def test_obscuring_round_trip_of_every_latin1_character(config):
    plaintext = "".join(map(chr, range(256))) * 2
    for key in ("k", "\u20ac\U0001f600 key", "x" * 1000):
        config.setup(key=key)
        secret = SecretString.from_plaintext(plaintext)
        assert secret.data == obscure(plaintext, key)
        assert re.fullmatch(r"[A-Za-z0-9_-]*={0,2}", secret.data) and len(secret.data) % 4 == 0
        assert secret.plaintext == plaintext
        assert SecretString(secret.data).plaintext == plaintext


@pytest.mark.parametrize("plaintext", ["p\u0101ss", "\U0001f511", "\u20ac"])
def test_obscuring_refuses_characters_above_u00ff(config, plaintext):
    with pytest.raises(ValueError) as info:
        SecretString.from_plaintext(plaintext)
    assert plaintext not in str(info.value) and "U+00FF" in str(info.value)


def test_obscuring_decoding_uses_the_key_of_the_moment(config):
    config.setup(key="one")
    secret = SecretString.from_plaintext("password")
    config.setup(key="two")
    assert secret.plaintext != "password" and len(secret.plaintext) == len("password")
    config.setup(key="one")
    assert secret.plaintext == "password"


@pytest.mark.parametrize("key, error", [(5, TypeError), (b"k", TypeError), ([], ZeroDivisionError)])
def test_obscuring_key_that_is_not_a_text(monkeypatch, config, key, error):
    monkeypatch.setattr(ObscuringSecretStringRepresenter, "DEFAULT_KEY", key)
    assert SecretString("").plaintext == ""  # nothing to shift: the key is not used
    with pytest.raises(error):
        SecretString.from_plaintext("x")


# --- secret string ----------------------------------------------------------------------------

def test_display_is_asterisks_of_the_encoded_length(config):
    config.setup(key="\x01")
    secret = SecretString.from_plaintext("pw")
    assert secret.data == "cXg="
    assert str(secret) == repr(secret) == f"{secret}" == "****" and len(secret) == 4
    assert "%s" % [secret] == "[****]"
    empty = SecretString("", representer_cls=PlainTextSecretStringRepresenter)
    assert str(empty) == "" and repr(empty) == ""


def test_behaves_as_its_encoded_text(config):
    secret = SecretString.from_plaintext("pw")
    assert secret == secret.data and secret == SecretString(secret.data)
    assert hash(secret) == hash(secret.data)
    assert secret.data[0] in secret
    # Items and slices are new secret strings, validated like any other.
    with pytest.raises(Exception, match=f"^The secret string '{secret.data[0]}' has the wrong format"):
        secret[0]
    assert secret[:] == secret
    names = dir(secret)
    assert {"plaintext", "representer", "upper", "data"} <= set(names) and names == sorted(names)
    copy = SecretString(secret)
    assert copy.data == secret.data and copy.plaintext == "pw"
    assert SecretString(12, PlainTextSecretStringRepresenter).data == "12"


def test_instance_fields(config):
    secret = SecretString.from_plaintext("pw", prefix="lab")
    rep = secret.representer
    assert type(rep) is secret.representer_cls is ObscuringSecretStringRepresenter
    assert rep.obj is secret and rep.prefix == "lab"
    assert "pw" not in vars(secret).values() and "prefix" not in vars(secret)


def test_from_plaintext_on_a_subclass(config):
    class Mine(SecretString):
        pass

    secret = Mine.from_plaintext("pw")
    assert type(secret) is Mine and secret.plaintext == "pw"


@pytest.mark.parametrize("text, rep, cause", [
    ("abc", ObscuringSecretStringRepresenter, "Incorrect padding"),
    ("_w==", ObscuringSecretStringRepresenter, "can't decode byte"),
    ("xyz=", BaseSecretStringRepresenter, "BaseSecretStringRepresenter does not implement decode."),
])
def test_wrong_format_names_the_text_and_keeps_the_cause(config, text, rep, cause):
    with pytest.raises(Exception) as info:
        SecretString(text, representer_cls=rep)
    error = info.value
    assert type(error) is Exception
    assert str(error) == WRONG_FORMAT.format(text, rep.__name__)
    assert cause in str(error.__cause__) and error.__context__ is error.__cause__


def test_validation_lets_import_errors_and_base_exceptions_through(config):
    class Interrupted(BaseSecretStringRepresenter):
        def decode(self):
            raise KeyboardInterrupt

    class Missing(BaseSecretStringRepresenter):
        def decode(self):
            raise ModuleNotFoundError("gone")

    with pytest.raises(KeyboardInterrupt):
        SecretString("x", Interrupted)
    with pytest.raises(ModuleNotFoundError, match="^gone$"):
        SecretString("x", Missing)


def test_plaintext_failure_after_construction_is_not_wrapped(config):
    secret = SecretString.from_plaintext("pw")
    secret.data = "abc"
    for attempt in (lambda: secret.plaintext, lambda: to_plaintext(secret)):
        with pytest.raises(binascii.Error, match="^Incorrect padding$"):
            attempt()


def test_to_plaintext(config):
    class Text(str):
        pass

    text = Text("t")
    assert to_plaintext(text) is text
    assert to_plaintext(str_or_secret_str=None) == "None" and to_plaintext(5) == "5"
    assert to_plaintext(SecretString.from_plaintext("pw")) == "pw"


def test_keygen(config):
    keys = {SecretString.keygen() for _ in range(3)} | {ObscuringSecretStringRepresenter.keygen()}
    assert len(keys) == 4
    for key in keys:
        assert str(uuid.UUID(key)) == key and uuid.UUID(key).version == 4
    config.setup(representer=FernetSecretStringRepresenter)
    key = SecretString.keygen()
    assert len(key) == 44 and Fernet(key.encode())


# --- representer selection --------------------------------------------------------------------

@pytest.mark.parametrize("entry, expected", [
    (None, ObscuringSecretStringRepresenter),
    ("", ObscuringSecretStringRepresenter),
    ("velmo.utils.glimmet.PlainTextSecretStringRepresenter", PlainTextSecretStringRepresenter),
    (PlainTextSecretStringRepresenter, PlainTextSecretStringRepresenter),
])
def test_selection_from_configuration(config, caplog, entry, expected):
    config.setup(representer=entry, key="k")
    assert SecretString._get_rep(None, "string") is expected
    secret = SecretString.from_plaintext("pw")
    assert secret.representer_cls is expected and secret.plaintext == "pw"
    assert SecretString("AgM=", PlainTextSecretStringRepresenter).representer_cls is PlainTextSecretStringRepresenter
    assert not caplog.records


def test_selection_without_section_or_setup(config):
    assert SecretString._get_rep(representer_cls=None, prefix="string") is ObscuringSecretStringRepresenter
    config.setup(prefix="other", representer=PlainTextSecretStringRepresenter)
    assert SecretString._get_rep(None, "string") is ObscuringSecretStringRepresenter
    assert SecretString._get_rep(None, "other") is PlainTextSecretStringRepresenter


def test_text_without_a_dot_is_warned_about_and_ignored(config, caplog):
    config.setup(representer="foo")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert SecretString._get_rep(None, "string") is ObscuringSecretStringRepresenter
        assert SecretString._get_rep(PlainTextSecretStringRepresenter, "string") is PlainTextSecretStringRepresenter
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Could not convert foo to a class.")] * 2


@pytest.mark.parametrize("explicit", [None, PlainTextSecretStringRepresenter])
@pytest.mark.parametrize("entry, error, message", [
    ("no_such_module.Thing", ImportError, "^Failed to import 'no_such_module.Thing'$"),
    ("collections.OrderedDict", Exception,
     r"^Representer class <class 'collections.OrderedDict'> must inherit from "
     r"velmo\.utils\.glimmet\.BaseSecretStringRepresenter\.$"),
    ("collections.abc", TypeError, "issubclass"),
])
def test_bad_configured_entry_fails_even_with_an_explicit_class(config, explicit, entry, error, message):
    config.setup(representer=entry)
    for attempt in (lambda: SecretString("x", representer_cls=explicit),
                    lambda: SecretString.from_plaintext("x", representer_cls=explicit),
                    lambda: SecretString.keygen(representer_cls=explicit)):
        with pytest.raises(error, match=message) as info:
            attempt()
        assert type(info.value) is error
    if error is ImportError:
        assert isinstance(info.value.__cause__, ImportError)


def test_explicit_class_is_validated_unchanged(config):
    with pytest.raises(TypeError):
        SecretString("x", representer_cls="velmo.utils.glimmet.PlainTextSecretStringRepresenter")
    with pytest.raises(Exception, match="^Representer class <class 'str'> must inherit"):
        SecretString("x", representer_cls=str)
    config.setup(representer=ObscuringSecretStringRepresenter)
    assert SecretString("x", PlainTextSecretStringRepresenter).representer_cls is PlainTextSecretStringRepresenter


def test_selection_reads_module_globals_and_subclass_steps(monkeypatch, config):
    names = []

    def import_from_name(name):
        names.append(name)
        return PlainTextSecretStringRepresenter

    monkeypatch.setattr(glimmet, "import_from_name", import_from_name)
    config.setup(representer="any.name")
    assert SecretString("x").representer_cls is PlainTextSecretStringRepresenter
    assert names == ["any.name"]

    class Mine(PlainTextSecretStringRepresenter):
        pass

    config.setup()
    monkeypatch.setattr(glimmet, "ObscuringSecretStringRepresenter", Mine)
    assert SecretString("x").representer_cls is Mine

    class Picky(SecretString):
        @classmethod
        def _get_rep(cls, representer_cls, prefix):
            return PlainTextSecretStringRepresenter

    assert Picky.from_plaintext("\u20ac").data == "\u20ac"


def test_construction_reaches_every_step_through_the_class(monkeypatch, config):
    calls = []

    class Steps(SecretString):
        @staticmethod
        def _get_cls(cls_or_cls_name):
            calls.append(("_get_cls", cls_or_cls_name))
            return PlainTextSecretStringRepresenter

        @classmethod
        def _validate_rep(cls, rep_cls):
            calls.append(("_validate_rep", rep_cls))

    config.setup(representer="entry")
    assert Steps("x").representer_cls is PlainTextSecretStringRepresenter
    assert calls == [("_validate_rep", None), ("_get_cls", "entry"),
                     ("_validate_rep", PlainTextSecretStringRepresenter)]
    assert Steps.from_plaintext("\u20ac").data == "\u20ac"

    def patched(cls, representer_cls, prefix):
        return PlainTextSecretStringRepresenter

    monkeypatch.setattr(SecretString, "_get_rep", classmethod(patched))
    assert SecretString("\u20ac").representer_cls is PlainTextSecretStringRepresenter


@pytest.mark.parametrize("patch_base", [True, False])
def test_construction_runs_the_inherited_initialiser(monkeypatch, config, patch_base):
    seen = []
    original = glimmet.UserString.__init__

    def init(self, seq):
        seen.append(seq)
        original(self, seq.upper())

    if patch_base:
        monkeypatch.setattr(glimmet.UserString, "__init__", init)
        cls = SecretString
    else:
        class Mixin(glimmet.UserString):
            __init__ = init

        class cls(SecretString, Mixin):
            pass

    secret = cls("ab==", PlainTextSecretStringRepresenter)
    assert seen == ["ab=="] and secret.data == "AB=="


# --- representer base and keys ----------------------------------------------------------------

def test_container_accepts_only_secret_strings(config):
    with pytest.raises(Exception, match=r"^Object of type SecretString expected, but type <class 'str'> given\.$"):
        PlainTextSecretStringRepresenter("text")

    class Mine(SecretString):
        pass

    secret = Mine("x", PlainTextSecretStringRepresenter)
    assert BaseSecretStringRepresenter(obj=secret, prefix="p").obj is secret


def test_key_from_configuration_or_fallback(config, caplog):
    rep = SecretString("", PlainTextSecretStringRepresenter, prefix="lab").representer
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert rep.key == BaseSecretStringRepresenter.DEFAULT_KEY
        config.setup(prefix="lab", key="")
        assert rep.key == BaseSecretStringRepresenter.DEFAULT_KEY
        config.setup(prefix="lab", key=" spaced ")
        assert rep.key == " spaced "
    assert debug_records(caplog) == [
        "Using a default key as Velmo configuration under [secrets] lab.key was not specified."] * 2
    with pytest.raises(AttributeError):
        rep.key = "k"


def test_base_operations_name_the_concrete_class(config):
    class Bare(BaseSecretStringRepresenter):
        pass

    rep = Bare(SecretString("", PlainTextSecretStringRepresenter))
    with pytest.raises(NotImplementedError, match=r"^Bare does not implement encode\.$"):
        rep.encode()
    with pytest.raises(NotImplementedError, match=r"^Bare does not implement decode\.$"):
        rep.decode()


def test_logged_key_warning_flag_is_per_concrete_class(monkeypatch):
    monkeypatch.setattr(ObscuringSecretStringRepresenter, "LOGGED_KEY_WARNING", True)
    assert BaseSecretStringRepresenter.LOGGED_KEY_WARNING is False
    assert PlainTextSecretStringRepresenter.LOGGED_KEY_WARNING is False
    assert FernetSecretStringRepresenter.LOGGED_KEY_WARNING is False


def test_empty_plaintext_still_reads_the_key(config, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        secret = SecretString.from_plaintext("")
    assert secret.data == "" and secret.plaintext == ""
    assert len(debug_records(caplog)) == 2  # encoding, then validation of the result


# --- Fernet representer -----------------------------------------------------------------------

@pytest.fixture
def fernet(config):
    config.setup(representer="velmo.utils.glimmet.FernetSecretStringRepresenter",
                 key=SecretString.keygen(FernetSecretStringRepresenter))
    return config


@pytest.mark.parametrize("plaintext", ["hunter2", "", "p\u0101ss \U0001f511"])
def test_fernet_round_trip(fernet, plaintext):
    first, second = SecretString.from_plaintext(plaintext), SecretString.from_plaintext(plaintext)
    assert first.representer_cls is FernetSecretStringRepresenter
    assert first.data != second.data and first != second
    key = fernet.sections["secrets"]["string"]["key"]
    assert Fernet(key.encode()).decrypt(first.data.encode()).decode() == plaintext
    assert first.plaintext == second.plaintext == SecretString(second.data).plaintext == plaintext


def test_fernet_old_token_and_foreign_key(fernet):
    key = fernet.sections["secrets"]["string"]["key"]
    old = Fernet(key.encode()).encrypt_at_time(b"pw", 1_000_000).decode()
    assert SecretString(old).plaintext == "pw"
    foreign = Fernet(Fernet.generate_key()).encrypt(b"pw").decode()
    with pytest.raises(Exception) as info:
        SecretString(secret_string=foreign)
    assert str(info.value) == WRONG_FORMAT.format(foreign, "FernetSecretStringRepresenter")
    assert isinstance(info.value.__cause__, InvalidToken)


def test_fernet_refuses_the_fallback_key(config, caplog):
    config.setup(prefix="lab", representer=FernetSecretStringRepresenter)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(Exception) as info:
        SecretString.from_plaintext("pw", prefix="lab")
    assert type(info.value) is Exception and str(info.value) == FERNET_REFUSAL.format("lab")
    assert len(debug_records(caplog)) == 1

    token = Fernet(Fernet.generate_key()).encrypt(b"pw").decode()
    with pytest.raises(Exception) as info:
        SecretString(token, prefix="lab")
    assert str(info.value) == WRONG_FORMAT.format(token, "FernetSecretStringRepresenter")
    assert str(info.value.__cause__) == FERNET_REFUSAL.format("lab")

    caplog.clear()
    config.setup(prefix="lab", representer=FernetSecretStringRepresenter, key=BaseSecretStringRepresenter.DEFAULT_KEY)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(Exception, match="A key must be specified"):
        SecretString.from_plaintext("pw", prefix="lab")
    assert debug_records(caplog) == []


def test_fernet_without_the_package(monkeypatch, fernet, caplog):
    secret = SecretString.from_plaintext("pw")
    monkeypatch.setattr(glimmet, "Fernet", None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        for attempt in (FernetSecretStringRepresenter.keygen, SecretString.keygen,
                        lambda: SecretString.from_plaintext("pw"), lambda: SecretString(secret.data),
                        lambda: secret.plaintext):
            with pytest.raises(ImportError) as info:
                attempt()
            assert type(info.value) is ImportError and str(info.value) == NO_FERNET
            assert info.value.__cause__ is None
    assert debug_records(caplog) == []


def test_module_imports_without_cryptography():
    script = textwrap.dedent("""
        import logging, sys, warnings
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "cryptography":
                    raise ModuleNotFoundError(name)
        sys.meta_path.insert(0, Block())
        warnings.simplefilter("error")
        records = []
        logging.getLogger().addHandler(logging.Handler())
        logging.getLogger().handlers[-1].emit = records.append
        logging.getLogger().setLevel(logging.DEBUG)
        from velmo.utils import glimmet, import_utils
        assert glimmet.Fernet is None and not records
        try:
            glimmet.FernetSecretStringRepresenter.keygen()
        except ImportError as error:
            print(error)
        print(glimmet.SecretString.from_plaintext("pw").plaintext)
    """)
    env = dict(os.environ, VELMO_CONFIG=os.devnull)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, env=env)
    assert result.stdout == NO_FERNET + "\npw\n" and result.stderr == ""


# --- the configuration file -------------------------------------------------------------------

def test_configuration_file(monkeypatch, tmp_path):
    conf = tmp_path / "velmo.conf"
    key = Fernet.generate_key().decode()
    conf.write_text(textwrap.dedent(f"""
        [secrets]
        string.representer = velmo.utils.glimmet.FernetSecretStringRepresenter
        string.key = {key}
        Lab.key = 100%%key

        [email]
        smtp.host = mail.example.com
        default_domain = example.com
    """))
    monkeypatch.setenv("VELMO_CONFIG", str(conf))
    cfg = velmo.configuration
    assert cfg.get("secrets") == {
        "string": {"representer": "velmo.utils.glimmet.FernetSecretStringRepresenter", "key": key},
        "Lab": {"key": "100%%key"}}
    assert cfg.get("email.smtp.host") == "mail.example.com"
    assert cfg.get("email.smtp") == {"host": "mail.example.com"}
    assert cfg.get("email.default_domain") == "example.com"
    assert cfg.get("email.smtp.port", 25) == 25 and cfg.get("nothing") is None

    secret = SecretString.from_plaintext("pw")
    assert secret.representer_cls is FernetSecretStringRepresenter
    assert Fernet(key.encode()).decrypt(secret.data.encode()) == b"pw"
    obscured = SecretString.from_plaintext("pw", prefix="Lab")
    assert obscured.data == obscure("pw", "100%%key")

    conf.write_text("[secrets]\nstring.key = other\n")  # read again at the next call
    assert SecretString.from_plaintext("pw").data == obscure("pw", "other")


def test_configuration_file_look_up(monkeypatch, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    (home / ".velmo").mkdir(parents=True)
    work.mkdir()
    monkeypatch.delenv("VELMO_CONFIG", raising=False)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    assert velmo.configuration.get("secrets", {}) == {}
    (home / ".velmo" / "velmo.conf").write_text("[secrets]\nstring.key = home\n")
    assert velmo.configuration.get("secrets")["string"]["key"] == "home"
    (work / "velmo.conf").write_text("[secrets]\nstring.key = here\n")
    assert velmo.configuration.get("secrets")["string"]["key"] == "here"
    monkeypatch.setenv("VELMO_CONFIG", str(tmp_path / "missing.conf"))
    with pytest.raises(FileNotFoundError):
        velmo.configuration.get("secrets")


# --- hostile code during construction ---------------------------------------------------------

def run_hostile(code):
    """Runs `code` in a fresh interpreter (no configuration file) whose C library fills memory
    with a pattern when it is given back, so that a read of memory already freed shows (as a
    crash, mostly); returns the last line printed."""
    tunables = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=85"
    if os.environ.get("GLIBC_TUNABLES"):
        tunables += ":" + os.environ["GLIBC_TUNABLES"]
    env = dict(os.environ, GLIBC_TUNABLES=tunables, VELMO_CONFIG=os.devnull)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip().splitlines()[-1]


def test_an_initialiser_lookup_that_lets_the_module_state_go():
    # super().__init__ of SecretString passes a namespace key that collides with "__init__"; its
    # comparison deletes the module's __velmo_state__ (what its fast paths compare with).
    out = run_hostile("""
        import gc
        from collections import UserString
        from velmo.utils import glimmet
        from velmo.utils.glimmet import SecretString

        class LetsStateGo:
            armed = False

            def __hash__(self):
                return hash("__init__")

            def __eq__(self, other):
                if LetsStateGo.armed and other == "__init__":
                    LetsStateGo.armed = False
                    del glimmet.__velmo_state__
                    gc.collect()
                return False

        Mixin = type("Mixin", (UserString,), {LetsStateGo(): None})
        X = type("X", (SecretString, Mixin), {})
        encoded = SecretString.from_plaintext("pw").data
        LetsStateGo.armed = True
        secret = X(encoded)
        assert not LetsStateGo.armed and secret.data == encoded and secret.plaintext == "pw"
        print("ok")
    """)
    assert out == "ok"


def test_an_instance_that_changes_class_while_its_representer_is_chosen():
    # The selection runs on the instance's class; here the truth test of the explicit
    # representer class moves the instance to another class and collects the first one.
    out = run_hostile("""
        import gc
        from velmo.utils.glimmet import PlainTextSecretStringRepresenter, SecretString

        class Moves(type):
            target = None

            def __bool__(cls):
                if Moves.target is not None:
                    Moves.target.__class__, Moves.target = Y, None
                    gc.collect()
                return True

        class Rep(PlainTextSecretStringRepresenter, metaclass=Moves):
            pass

        class Y(SecretString):
            pass

        secret = type("X", (SecretString,), {})(SecretString.from_plaintext("pw").data)
        Moves.target = secret
        secret.__init__("plain text", representer_cls=Rep)
        assert type(secret) is Y and secret.representer_cls is Rep and secret.plaintext == "plain text"
        print("ok")
    """)
    assert out == "ok"
