import collections.abc
import gc
import inspect
import logging
import math
import random
import weakref

import pytest

from velmo.utils import strings
from velmo.utils.strings import TypeGuesser, force_lower_str, force_upper_str, typecast_str, wrap_split


def test_module_namespace():
    public = [name for name in vars(strings) if not name.startswith("__")]
    assert public == ["logger", "force_lower_str", "force_upper_str", "wrap_split", "TypeGuesser", "typecast_str"]
    assert strings.logger is logging.getLogger("velmo.utils.strings")
    assert type(typecast_str) is TypeGuesser


# --- wrap_split ---------------------------------------------------------------------------------


def literal_wrap_split(str_to_wrap, sep=".", width=80):
    """The wrapping steps spelt out one by one, for a one-character separator."""
    line = ""
    for part in str_to_wrap.split(sep):
        piece = part + sep
        while True:
            if len(piece) + len(line) <= width:
                line += piece
                break
            if line:
                yield line
                line = ""
            if len(piece) > width:
                yield piece[:width]
                piece = piece[width:]
    line = line[:-1]
    if line:
        yield line


@pytest.mark.parametrize(
    "text, width, lines",
    [
        ("", 80, []),
        (".", 80, ["."]),
        ("...", 80, ["..."]),
        ("abc", 80, ["abc"]),
        ("one.two.three.4.5.six", 8, ["one.two.", "three.4.", "5.six"]),
        ("one.two.three.4.5.six", 15, ["one.two.three.", "4.5.six"]),
        ("one.two.three.4.5.six", 4, ["one.", "two.", "thre", "e.4.", "5.", "six"]),
        ("abc.", 4, ["abc."]),
        ("abcd", 4, ["abcd"]),
        ("abcd.", 4, ["abcd", "."]),
        ("abcdefghij", 4, ["abcd", "efgh", "ij"]),
        ("abc.de", 3, ["abc", ".", "de"]),
        ("a.b", 1, ["a", ".", "b"]),
        ("a..b", 3, ["a..", "b"]),
        ("\u00e9t\u00e9.\U0001f600\U0001f600\U0001f600", 3, ["\u00e9t\u00e9", ".", "\U0001f600\U0001f600\U0001f600"]),
    ],
)
def test_wrap_split_lines(text, width, lines):
    assert list(wrap_split(text, width=width)) == lines


def test_wrap_split_defaults_and_arguments():
    path = ".".join(f"key{i:03d}" for i in range(40))
    assert list(wrap_split(path)) == list(literal_wrap_split(path, ".", 80))
    assert list(wrap_split(str_to_wrap="a/bb/c", sep="/", width=3)) == ["a/", "bb/", "c"]
    assert str(inspect.signature(wrap_split)) == "(str_to_wrap, sep='.', width=80)"
    with pytest.raises(TypeError, match=r"^wrap_split\(\) missing 1 required positional argument: 'str_to_wrap'$"):
        wrap_split()


def test_wrap_split_follows_the_steps_for_any_text():
    rng = random.Random(2024)
    for _ in range(3000):
        text = "".join(rng.choice("ab.\u00e9") for _ in range(rng.randint(0, 14)))
        width = rng.randint(1, 6)
        expected = list(literal_wrap_split(text, ".", width))
        assert list(wrap_split(text, ".", width)) == expected, (text, width)
        assert "".join(expected) == text


@pytest.mark.parametrize("sep", ["..", "ab", "-+-"])
def test_wrap_split_longer_separators_give_the_text_back(sep):
    rng = random.Random(7)
    for _ in range(2000):
        text = "".join(rng.choice("ab.-+") for _ in range(rng.randint(0, 14)))
        width = rng.randint(1, 6)
        lines = list(wrap_split(text, sep, width))
        assert "".join(lines) == text, (text, width, lines)
        assert all(0 < len(line) <= width for line in lines)
    assert list(wrap_split("one..two..three", "..", 6)) == ["one..", "two..", "three"]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), AttributeError, "'NoneType' object has no attribute 'split'"),
        (("a.b", ""), ValueError, "empty separator"),
        (("a.b", None), TypeError, "can only concatenate str"),
        (("a.b", ".", "8"), TypeError, "'<=' not supported between instances of 'int' and 'str'"),
        (("abc.defgh", ".", 2.5), TypeError, "slice indices must be integers"),
        (("a.b", ".", 0), ValueError, "width must be at least 1, not 0"),
        (("a.b", ".", -3), ValueError, "width must be at least 1, not -3"),
        (("a.b", ".", 0.5), ValueError, "width must be at least 1, not 0.5"),
        (("a.b", ".", float("nan")), ValueError, "width must be at least 1, not nan"),
        (("", ".", 0), ValueError, "width must be at least 1"),
    ],
)
def test_wrap_split_checks_at_the_first_request(args, error, message):
    lines = wrap_split(*args)  # nothing is checked yet
    with pytest.raises(error, match=message):
        next(lines)
    assert list(lines) == []  # a failure ends the generator


def test_wrap_split_widths_that_compare_as_numbers():
    assert list(wrap_split("abc.defgh", ".", 8.0)) == ["abc.", "defgh"]
    assert list(wrap_split("abc.defgh", ".", 10**30)) == ["abc.defgh"]
    assert list(wrap_split("abc.defgh", ".", float("inf"))) == ["abc.defgh"]
    assert list(wrap_split("a.bc", ".", True)) == ["a", ".", "b", "c"]


def test_wrap_split_uses_the_texts_own_split():
    class Words(str):
        def split(self, sep):
            return ["x", "yy", "z"]

    assert list(wrap_split(Words("ignored"), ".", 3)) == ["x.", "yy.", "z"]
    # A str subclass as separator behaves as its text.
    assert list(wrap_split("a-b-c", force_lower_str("-"), 2)) == ["a-", "b-", "c"]


# --- the generator object ----------------------------------------------------------------------


def test_generator_protocol():
    lines = wrap_split("a.b.c", width=2)
    assert iter(lines) is lines
    assert isinstance(lines, collections.abc.Generator)
    assert repr(lines).startswith("<generator object wrap_split at 0x")
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        lines.send(1)
    assert lines.send(None) == "a."
    assert next(lines) == "b."
    with pytest.raises(KeyError, match="stop"):
        lines.throw(KeyError("stop"))
    assert list(lines) == []
    with pytest.raises(StopIteration):
        lines.send(None)
    with pytest.raises(ValueError, match="late"):
        lines.throw(ValueError, "late")


def test_generator_close_and_throw_edges():
    lines = wrap_split("a.b.c", width=2)
    next(lines)
    assert lines.close() is None
    assert list(lines) == []

    lines = wrap_split("a.b.c", width=2)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
        lines.throw(StopIteration)
    assert isinstance(info.value.__cause__, StopIteration)
    assert list(lines) == []

    lines = wrap_split("a.b")
    with pytest.raises(TypeError, match="^exceptions must be classes or instances deriving from BaseException, not int$"):
        lines.throw(1)
    with pytest.raises(TypeError, match="^instance exception may not have a separate value$"):
        lines.throw(ValueError("x"), 1)
    assert list(lines) == ["a.b"]


def test_generator_refuses_to_reenter_itself():
    seen = []

    class Reentrant(str):
        def split(self, sep):
            try:
                next(self.lines)
            except ValueError as exc:
                seen.append(str(exc))
            return ["a", "b"]

    text = Reentrant("q")
    text.lines = wrap_split(text)
    assert list(text.lines) == ["a.b"]
    assert seen == ["generator already executing"]


def test_generator_in_a_reference_cycle_is_collected():
    class Text(str):
        pass

    text = Text("a.b")
    text.lines = wrap_split(text)  # text -> generator -> text
    probe = weakref.ref(text.lines)
    del text
    gc.collect()
    assert probe() is None


# --- TypeGuesser -------------------------------------------------------------------------------


class LiteralGuesser:
    """The guessing steps spelt out, as a reference."""

    def __call__(self, value):
        if not isinstance(value, str):
            return value
        try:
            if self.is_int(value):
                return int(value)
            if self.is_float(value):
                return float(value)
            if self.is_bool(value):
                return self.to_bool(value)
            if self.is_none(value):
                return None
        except Exception:
            pass
        return value

    def is_type(self, value, type_):
        try:
            type_(value)
            return True
        except Exception:
            return False

    def is_bool(self, value):
        return value.lower() in ("true", "false", "yes", "no", "on", "off")

    def to_bool(self, value):
        return value.lower() in ("true", "yes", "on")

    def is_none(self, value):
        return value.lower() == str(None).lower()

    def is_float(self, value):
        return self.is_type(value, float)

    def is_int(self, value):
        return self.is_type(value, int)


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize(
    "value, expected",
    [
        ("42", 42),
        (" -7 ", -7),
        ("1", 1),
        ("5.7", 5.7),
        ("1e3", 1000.0),
        ("nan", float("nan")),
        ("inf", float("inf")),
        ("0x1A", "0x1A"),
        ("True", True),
        ("YES", True),
        ("On", True),
        ("false", False),
        ("No", False),
        ("OFF", False),
        ("None", None),
        ("none", None),
        ("NONE", None),
        (" true", " true"),
        ("none ", "none "),
        ("", ""),
        ("maybe", "maybe"),
        (5.7, 5.7),
        (True, True),
        (None, None),
        (b"5", b"5"),
        (force_upper_str("true"), True),
        ("1_000", 1000),
        ("\u0663\u0664", 34),
        ("\u00a0\uff11\uff12\u2003", 12),
        ("1_000.5e-1_0", 1000.5e-10),
        ("-Infinity", float("-inf")),
        ("\u00fcber", "\u00fcber"),
        ("1" * 5000, float("1" * 5000)),  # beyond the digit limit of int(), read by float()
    ],
)
def test_typecast_str(value, expected):
    result = typecast_str(value)
    assert same(result, expected)
    if not isinstance(expected, (int, float)) or isinstance(expected, bool):
        assert result is value or result is expected


def test_typecast_str_agrees_with_the_literal_steps():
    reference = LiteralGuesser()
    rng = random.Random(99)
    alphabet = "0123456789_.eE+-infatyINFATYonNO \t\n\x0b\x0c\r\x1c\x00x"
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
        assert same(typecast_str(text), reference(text)), repr(text)
        assert typecast_str.is_type(text, int) == reference.is_type(text, int), repr(text)
        assert typecast_str.is_type(text, float) == reference.is_type(text, float), repr(text)


def test_type_guesser_methods():
    assert typecast_str.is_type("abc", str) is True
    assert typecast_str.is_type(None, int) is False
    assert typecast_str.is_type(value="5", type_=int) is True
    assert typecast_str.is_int("٣") is True and typecast_str.is_float("1.5") is True
    assert typecast_str.is_bool("Off") is True and typecast_str.to_bool("Off") is False
    assert typecast_str.to_bool("maybe") is False
    assert typecast_str.is_none("nOnE") is True
    for method in (typecast_str.is_bool, typecast_str.to_bool, typecast_str.is_none):
        with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
            method(5)
    assert str(inspect.signature(typecast_str.is_type)) == "(value, type_)"
    assert str(inspect.signature(typecast_str)) == "(value)"
    assert list(vars(TypeGuesser)).index("__call__") < list(vars(TypeGuesser)).index("is_int")
    with pytest.raises(TypeError, match=r"^TypeGuesser.is_type\(\) missing 1 required positional argument: 'type_'$"):
        typecast_str.is_type("5")


def test_type_guesser_steps_are_reached_through_the_instance(monkeypatch):
    class NullGuesser(TypeGuesser):
        def is_none(self, value):
            return value.lower() in ("none", "null")

    class NoNumbers(TypeGuesser):
        def is_type(self, value, type_):
            return False

    assert NullGuesser()("NULL") is None
    assert NullGuesser()("7") == 7
    assert NoNumbers()("7") == "7"
    assert NoNumbers()("yes") is True

    guesser = TypeGuesser()
    monkeypatch.setattr(guesser, "to_bool", lambda value: "patched")
    assert guesser("yes") == "patched"
    monkeypatch.setattr(TypeGuesser, "is_int", lambda self, value: False)
    assert typecast_str("7") == 7.0 and type(typecast_str("7")) is float


def test_type_guesser_failures():
    class Failing(TypeGuesser):
        def is_bool(self, value):
            raise LookupError("broken step")

    class Interrupted(TypeGuesser):
        def is_bool(self, value):
            raise KeyboardInterrupt

    assert Failing()("yes") == "yes"
    assert Failing()("12") == 12
    with pytest.raises(KeyboardInterrupt):
        Interrupted()("yes")


def test_type_guesser_uses_the_texts_own_lower():
    class Shouting(str):
        def lower(self):
            return "yes"

    assert typecast_str(Shouting("anything")) is True


# --- forced-case texts -------------------------------------------------------------------------


def test_forced_case_texts():
    low = force_lower_str("AbC")
    assert low == "abc" and hash(low) == hash("abc")
    assert type(low) is force_lower_str and isinstance(low, str)
    assert low + "D" == "abcD" and type(low + "D") is str
    assert type(low.upper()) is str
    assert force_upper_str("stra\u00dfe") == "STRASSE"
    assert force_lower_str(arg="X") == "x"
    assert vars(force_lower_str).keys() >= {"__new__"}

    class Tag(force_upper_str):
        pass

    assert type(Tag("ab")) is Tag and Tag("ab") == "AB"


def test_forced_case_text_errors_and_signature():
    assert str(inspect.signature(force_lower_str)) == "(arg)"
    assert str(inspect.signature(force_upper_str)) == "(arg)"
    with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
        force_lower_str(5)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'upper'"):
        force_upper_str(5)
    with pytest.raises(TypeError, match=r"^force_lower_str.__new__\(\) missing 1 required positional argument: 'arg'$"):
        force_lower_str()
    with pytest.raises(TypeError, match=r"^force_upper_str.__new__\(\) takes 2 positional arguments but 3 were given$"):
        force_upper_str("a", "b")
