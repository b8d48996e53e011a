"""typecast_str over a mix of numbers, words and plain text vs the same guessing in Python."""
import random

from harness import compare
from velmo.utils import strings


class PlainTypeGuesser:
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


def values(n=10_000, seed=5):
    rng = random.Random(seed)
    makers = [
        lambda: str(rng.randint(-10**6, 10**6)),
        lambda: f"{rng.uniform(-1e3, 1e3):.3f}",
        lambda: f"{rng.random():.2e}",
        lambda: rng.choice(["true", "False", "YES", "no", "On", "off"]),
        lambda: rng.choice(["None", "none", "NONE"]),
        lambda: rng.choice(["GigabitEthernet0/0/1", "router-1", "admin", "10.1.1.1", "ssh", "up"]),
        lambda: "interface description " + str(rng.randint(1, 99)),
        lambda: rng.choice([42, 1.5, None, True]),
    ]
    return [rng.choice(makers)() for _ in range(n)]


def main():
    data = values()
    plain = PlainTypeGuesser()
    typecast_str = strings.typecast_str
    compare("typecast_str over 10,000 mixed values (numbers, words, plain text)",
            lambda: list(map(typecast_str, data)),
            {"the same guessing in Python": lambda: list(map(plain, data))})

    words = [v for v in data if isinstance(v, str) and not v.lstrip("-").replace(".", "").replace("e", "").replace("+", "").isdigit()]
    compare(f"typecast_str over the {len(words)} non-numeric texts only",
            lambda: list(map(typecast_str, words)),
            {"the same guessing in Python": lambda: list(map(plain, words))})

    lines = ".".join(f"level{i}" for i in range(2000))
    compare("wrap_split of a 2,000-level dotted path, width 80",
            lambda: list(strings.wrap_split(lines)),
            {"str.split and the same steps in Python": lambda: list(plain_wrap_split(lines))})


def plain_wrap_split(str_to_wrap, sep=".", width=80):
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


if __name__ == "__main__":
    main()
