import inspect
import re

import pytest

from velmo.utils import ansi

ESC, CSI = "\x1b", "\x9b"


@pytest.mark.parametrize(
    "text, expected",
    [
        (f"{ESC}[31mred{ESC}[0m", "red"),
        (f"a{ESC}[mb", "ab"),
        (f"{ESC}[?25lhidden", "hidden"),
        (f"{CSI}1;2Hx", "x"),
        (f"{ESC}]0;title\x07{ESC}(B{ESC}7", f"{ESC}]0;title\x07{ESC}(B{ESC}7"),
        (f"tail{ESC}[31", f"tail{ESC}[31"),
        (f"{ESC}[[A", "A"),
        (f"{ESC}[1 2q", f"{ESC}[1 2q"),
        ("\\x1B[31m", "\\x1B[31m"),
        ("", ""),
        ("plain \u20ac text", "plain \u20ac text"),
        (f"\U0001f600{ESC}[1;31m\u00e9{ESC}[0m", "\U0001f600\u00e9"),
    ],
)
def test_escape_matches_the_module_pattern(text, expected):
    assert ansi.escape(text) == expected
    assert ansi.ESCAPE_SEQUENCE.sub("", text) == expected


def test_pattern_constant():
    assert ansi.ESCAPE_SEQUENCE.pattern == r"(\x9B|\x1B\[)[0-?]*[ -\/]*[@-~]"
    assert len(ansi.ESCAPE_SEQUENCE.pattern) == 31
    assert ansi.ESCAPE_SEQUENCE.flags == re.UNICODE


def test_replaced_pattern_is_honoured(monkeypatch):
    monkeypatch.setattr(ansi, "ESCAPE_SEQUENCE", re.compile("[0-9]"))
    assert ansi.escape(line=f"a1{ESC}[0mb2") == f"a{ESC}[mb"


def test_call_errors_and_signature():
    assert str(inspect.signature(ansi.escape)) == "(line)"
    with pytest.raises(TypeError, match="cannot use a string pattern"):
        ansi.escape(b"\x1b[0m")
    with pytest.raises(TypeError, match=r"^escape\(\) missing 1 required positional argument: 'line'$"):
        ansi.escape()
