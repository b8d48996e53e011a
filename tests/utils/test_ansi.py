import inspect
import os
import random
import re
import subprocess
import sys
import textwrap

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


# Pieces of generated text: sequences of every shape (whole, cut short, broken), lone
# introducers, and runs of text whose characters are of each width (some wide characters hold
# the byte values of the introducers, 0x1B and 0x9B).
SEQUENCES = [
    f"{ESC}[31m", f"{ESC}[1;32m", f"{ESC}[m", f"{ESC}[?25l", f"{ESC}[38;5;208m", f"{CSI}1;2H", f"{CSI}m",
    f"{ESC}[1 !q", f"{ESC}[ p", f"{ESC}[[", f"{ESC}[{'1;' * 12}m", f"{ESC}[{'9' * 40}" + " " * 20 + "~",
    f"{ESC}[1 2q", f"{ESC}[31", f"{ESC}[", f"{ESC}]0;t\x07", f"{ESC}(B", ESC, CSI, "[31m", f"{ESC}{ESC}[0m",
]
ALPHABETS = {
    "ascii": "abc 019;[m~\t\r\n",
    "latin-1": "ab\u00e9\u00ff\u0080",
    "two-byte": "a\u011b\u1b1b\u9b9b\u20ac\u1b00",
    "four-byte": "a\U0001f61b\U0001f600\U00011b9b\u011b",
}


def generated_texts(alphabet, count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        pieces = []
        for _ in range(rng.randrange(0, 12)):
            if rng.random() < 0.5:
                pieces.append(rng.choice(SEQUENCES))
            else:
                pieces.append("".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 5, 30, 63, 64, 65, 150]))))
        yield "".join(pieces)


class Text(str):
    pass


@pytest.mark.parametrize("alphabet", ALPHABETS.values(), ids=list(ALPHABETS))
def test_escape_is_the_substitution_on_generated_text(alphabet):
    # Long and short runs between sequences, sequences across every position of a 64-character
    # window and at the very end, in text of each character width.
    for text in generated_texts(alphabet, 400, seed=len(alphabet)):
        expected = ansi.ESCAPE_SEQUENCE.sub("", text)
        result = ansi.escape(text)
        assert result == expected and type(result) is str, repr(text)
        assert ansi.escape(Text(text)) == expected
        shifted = "x" * (len(text) % 7) + text
        assert ansi.escape(shifted) == ansi.ESCAPE_SEQUENCE.sub("", shifted)


@pytest.mark.parametrize(
    "text",
    [
        "plain text",
        f"{ESC}]0;title\x07",
        f"plain \u20ac{ESC}[31",
        f"{ESC}(B \U0001f600" * 100,
    ],
)
def test_text_without_a_sequence_comes_back_as_the_substitution_gives_it(text):
    assert ansi.escape(text) is text
    assert type(ansi.escape(Text(text))) is str and ansi.escape(Text(text)) == text


def test_the_result_is_a_canonical_str():
    # Removing the only non-ASCII characters (CSI introducers) leaves an ASCII str, which must
    # compare, hash and encode as one made from the same characters.
    result = ansi.escape(f"{CSI}31mred{CSI}0m" * 50)
    assert result == "red" * 50 and hash(result) == hash("red" * 50)
    assert result.isascii() and result.encode("ascii") == b"red" * 50
    assert ansi.escape(f"{CSI}1m") == ""
    wide = ansi.escape(f"{CSI}1m\u20ac{ESC}[0m\U0001f600")
    assert wide == "\u20ac\U0001f600" and len(wide) == 2


def test_a_large_text():
    line = f"{ESC}[1;32mGigabitEthernet0/0/1{ESC}[0m is up, line protocol is up \u00e9\r\n"
    text = line * 20000
    assert ansi.escape(text) == ansi.ESCAPE_SEQUENCE.sub("", text) == "GigabitEthernet0/0/1 is up, line protocol is up \u00e9\r\n" * 20000


def test_a_replacement_that_extends_the_module_pattern_is_used(monkeypatch):
    monkeypatch.setattr(ansi, "ESCAPE_SEQUENCE", re.compile(ansi.ESCAPE_SEQUENCE.pattern + "|x"))
    assert ansi.escape(f"ax{ESC}[0mb") == "ab"


def test_a_replacement_that_only_looks_like_a_compiled_pattern_is_called(monkeypatch):
    class Pattern:
        __module__, __qualname__ = "re", "Pattern"
        pattern, flags = ansi.ESCAPE_SEQUENCE.pattern, re.UNICODE

        def sub(self, replacement, line):
            return "substituted"

    monkeypatch.setattr(ansi, "ESCAPE_SEQUENCE", Pattern())
    assert ansi.escape(f"a{ESC}[0mb") == "substituted"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit leaves the sanitizer no room for its shadow memory")
@pytest.mark.parametrize("text, warm, room", [
    # Room for the text and one result, not for a second result:
    ("Text('a' * 3_000_000)", True, 1_000_000),  # no sequence: a copy of the text
    ("'\\u00e9' * 3_000_000 + '\\x9b1m'", True, 1_000_000),  # the one-byte kind beyond ASCII, which loses its sequence
    # no room for the scan's own bookkeeping
    ("'a' * 20_000_000 + '\\x1b[0m'", False, 10_000_000),
])
def test_out_of_memory(text, warm, room):
    code = textwrap.dedent(f"""
        import resource
        from velmo.utils.ansi import escape

        class Text(str):
            pass

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        text = {text}
        kept = escape(text) if {warm} else None
        limit = address_space() + {room}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            escape(text)
        except MemoryError:
            print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stdout + proc.stderr
