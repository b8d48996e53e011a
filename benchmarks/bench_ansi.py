"""escape() on about 1 MB of coloured device output (a colour sequence every 30-80 characters),
and on the same output with no escape sequence at all, vs ESCAPE_SEQUENCE.sub('', text)."""
import random

from harness import compare
from velmo.utils import ansi

LINES = [
    "GigabitEthernet0/0/{n} is up, line protocol is up",
    "  Hardware is BUILT-IN-2T+6X1GE, address is 00a3.d14f.{n:04x}",
    "  Internet address is 10.{n}.1.1/24",
    "  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,",
    "%LINK-3-UPDOWN: Interface GigabitEthernet0/0/{n}, changed state to down",
    "     {n} packets input, {n}82 bytes, 0 no buffer",
    "R1#show ip route {n}.0.0.0 | include via",
]
COLOURS = ["\x1b[31m", "\x1b[1;32m", "\x1b[0m", "\x1b[m", "\x1b[?25l", "\x1b[2K", "\x1b[10;20H", "\x1b[38;5;208m"]


def device_output(size=1_000_000, coloured=True, seed=7):
    """Lines of device output, about `size` characters; when `coloured`, a colour sequence goes
    in after every 30 to 80 characters of text."""
    rng = random.Random(seed)
    lines, length = [], 0
    while length < size:
        line = rng.choice(LINES).format(n=rng.randrange(1, 250)) + "\r\n"
        lines.append(line)
        length += len(line)
    text = "".join(lines)[:size]
    if not coloured:
        return text
    parts, at = [], 0
    while at < len(text):
        step = rng.randint(30, 80)
        parts.append(text[at:at + step])
        parts.append(rng.choice(COLOURS))
        at += step
    return "".join(parts)


def main():
    pattern = ansi.ESCAPE_SEQUENCE
    for title, text in (("escape: 1 MB of coloured device output", device_output()),
                        ("escape: 1 MB of device output with no escape sequence", device_output(coloured=False))):
        compare(title, lambda: ansi.escape(text),
                {"ESCAPE_SEQUENCE.sub('', text)": lambda: pattern.sub("", text)}, repeat=7)


if __name__ == "__main__":
    main()
