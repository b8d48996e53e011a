"""escape() on about 1 MB of coloured device output vs ESCAPE_SEQUENCE.sub('', text)."""
import random

from harness import compare
from velmo.utils import ansi


def device_output(size=1_000_000, seed=7):
    rng = random.Random(seed)
    words = ["GigabitEthernet0/0/1", "up", "down", "administratively", "10.1.1.1", "%LINK-3-UPDOWN:"]
    colours = ["\x1b[31m", "\x1b[1;32m", "\x1b[0m", "\x1b[?25l", "\x1b[2K", "\x1b[10;20H"]
    parts, length = [], 0
    while length < size:
        part = rng.choice(colours) + rng.choice(words) + (" " if rng.random() < 0.8 else "\r\n")
        parts.append(part)
        length += len(part)
    return "".join(parts)


def main():
    text = device_output()
    pattern = ansi.ESCAPE_SEQUENCE
    compare("escape: 1 MB of coloured device output",
            lambda: ansi.escape(text),
            {"ESCAPE_SEQUENCE.sub('', text)": lambda: pattern.sub("", text)}, repeat=5)


if __name__ == "__main__":
    main()
