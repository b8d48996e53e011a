"""Generated-input checks of the text helpers against small plain-Python models:
`ansi.escape`, `strings.wrap_split` and `strings.typecast_str`."""
import itertools
import math
import re

from hypothesis import example, given, strategies as st

from velmo.utils import ansi
from velmo.utils.strings import force_upper_str, typecast_str, wrap_split

ESC, CSI = "\x1b", "\x9b"


# ------------------------------------------------------------------------------------ escape

# Texts made mostly of the characters that the sequences are built from.
ansi_texts = st.one_of(
    st.text(),
    st.text(alphabet=[ESC, CSI, "[", "]", "0", "1", "9", ";", "?", ":", " ", "/", "!", "@", "m", "~",
                      "A", "z", "\x07", "\u20ac", "\U0001f600"], max_size=40),
    st.lists(st.sampled_from([f"{ESC}[31m", f"{ESC}[0m", f"{ESC}[m", f"{CSI}1;2H", f"{ESC}[?25l",
                              f"{ESC}[1 2q", f"{ESC}[[A", f"{ESC}]0;t\x07", "word", ESC, CSI, "["]),
             max_size=12).map("".join),
)
PATTERN = re.compile(r"(\x9B|\x1B\[)[0-?]*[ -\/]*[@-~]")


@given(ansi_texts)
@example(f"{ESC}[{'1;' * 20000}m" + f"{ESC}[" * 5000)
def test_escape_is_the_pattern_substitution(text):
    result = ansi.escape(text)
    assert result == PATTERN.sub("", text) == ansi.ESCAPE_SEQUENCE.sub("", text)
    assert len(result) <= len(text)


# -------------------------------------------------------------------------------- wrap_split


def wrap_model(text, sep, width):
    """The wrapping steps for a one-character separator, written out plainly."""
    lines, line = [], ""
    for part in text.split(sep):
        piece = part + sep
        while True:
            if len(piece) + len(line) <= width:
                line += piece
                break
            if line:
                lines.append(line)
                line = ""
            if len(piece) > width:
                lines.append(piece[:width])
                piece = piece[width:]
    if line[:-1]:
        lines.append(line[:-1])
    return lines


dotted = st.text(alphabet="ab.c-\u00e9\U0001f600 ", max_size=60)


@given(dotted, st.sampled_from([".", "-", " ", "\U0001f600"]), st.integers(1, 12))
@example("one.two.three.4.5.six", ".", 4)
@example("abc.de", ".", 3)
@example("a" * 10000 + ".", ".", 1)
@example("." * 200, ".", 1)
def test_wrap_split_follows_the_steps(text, sep, width):
    lines = list(wrap_split(text, sep, width))
    assert lines == wrap_model(text, sep, width)
    assert "".join(lines) == text
    assert all(0 < len(line) <= width for line in lines)


@given(dotted, st.sampled_from(["..", "ab", ". ", "\U0001f600\U0001f600"]), st.integers(-3, 12))
@example("a..b", "..", 2)
@example("abc", ".", 0)
@example("abc", ".", -1)
@example("", ".", 0)
def test_wrap_split_ends_for_any_width_and_separator(text, sep, width):
    # Long separators and widths below 1 have no fixed result; the generator must end all the same,
    # with lines no longer than the width, or refuse with an ordinary error.
    gen = wrap_split(text, sep, width)
    bound = 2 * len(text) + 2 * len(sep) + 4  # no honest wrapping gives more lines than this
    try:
        lines = list(itertools.islice(gen, bound + 1))
    except Exception:
        return
    assert len(lines) <= bound, "the generator does not end"
    assert all(isinstance(line, str) and 0 < len(line) <= max(width, 1) for line in lines)


# ---------------------------------------------------------------------------------- typecast


def guess_model(value):
    """What the guesser gives, written out plainly."""
    if not isinstance(value, str):
        return value
    try:
        for convert in (int, float):
            try:
                convert(value)
            except Exception:
                continue
            return convert(value)
        lower = value.lower()
        if lower in ("true", "false", "yes", "no", "on", "off"):
            return lower in ("true", "yes", "on")
        if lower == "none":
            return None
        return value
    except Exception:
        return value


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def random_case(word, flips):
    return "".join(c.upper() if f else c for c, f in zip(word, flips))


WORDS = ["true", "false", "yes", "no", "on", "off", "none", "nan", "inf", "-infinity", "1e3", "0x1a",
         "1_000", "\u0663\u0664", "\uff11", "2.", ".5", "1e", "+-1"]
numberish = st.text(alphabet="0123456789+-._eEx ainfINF\t\n\u0663\u00a0", max_size=12)
wordish = st.builds(random_case, st.sampled_from(WORDS), st.lists(st.booleans(), min_size=10, max_size=10))
padded = st.builds(lambda pre, w, post: pre + w + post, st.sampled_from(["", " ", "\t"]), wordish,
                   st.sampled_from(["", " ", "\n"]))


class HostileStr(str):
    """A text whose own methods fail: the guesser must hand it back unchanged."""

    def lower(self):
        raise RuntimeError("lower")

    def __int__(self):
        raise RuntimeError("int")


@given(st.one_of(numberish, wordish, padded, st.text(max_size=12), st.integers(), st.floats(),
                 st.none(), st.booleans(), st.binary(max_size=3),
                 st.builds(force_upper_str, wordish), st.builds(HostileStr, wordish)))
@example("9" * 5000)  # beyond int's digit limit: float takes it
@example("1e400")     # float's own overflow gives infinity
@example(" -7 ")
def test_typecast_str_matches_the_guessing_order(value):
    result = typecast_str(value)
    assert same(result, guess_model(value)), (value, result)

