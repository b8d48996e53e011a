"""LegacyImporter translations and finder declines, the work done for every import once legacy
imports are on, vs the same registry written as plain Python classes."""
import importlib.abc
import importlib.machinery
import importlib.util
import sys

from harness import compare
from velmo.utils.import_utils.legacy import LegacyImporter


class PlainImporter(importlib.abc.MetaPathFinder):
    _importmap = {}
    _reverse_importmap = {}
    _custom_translators = []
    _custom_reverse_translators = []

    @classmethod
    def register(cls, *args, **kwargs):
        if args:
            if len(args) != 2 or not all(callable(a) for a in args):
                raise ValueError(f"Got: {args!r}")
            cls._custom_translators.append(args[0])
            cls._custom_reverse_translators.append(args[1])
        if kwargs:
            cls._importmap.update(kwargs)
            cls._reverse_importmap.update({v: k for k, v in kwargs.items()})

    @staticmethod
    def _translate(name, mapping, functions):
        if name in mapping:
            return mapping[name]
        for key, value in mapping.items():
            if name.startswith(key + "."):
                return value + name[len(key):]
        for fn in functions:
            result = fn(name)
            if result is not None:
                return result
        return None

    @classmethod
    def translate(cls, name):
        return cls._translate(name, cls._importmap, cls._custom_translators)

    @classmethod
    def reverse_translate(cls, name):
        return cls._translate(name, cls._reverse_importmap, cls._custom_reverse_translators)

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        translated = cls.translate(name)
        if translated is None:
            return None
        if importlib.util.find_spec(translated) is None:
            return None
        return importlib.machinery.ModuleSpec(name=name, loader=None)


def forward(name):
    return "vtl_bench_new" + name[13:] if name.startswith("vtl_bench_old.") else None


def reverse(name):
    return "vtl_bench_old" + name[13:] if name.startswith("vtl_bench_new.") else None


def main():
    names = {f"legacy{i}.package{i}": f"current{i}.package{i}" for i in range(40)}
    for cls in (LegacyImporter, PlainImporter):
        cls.register(forward, reverse, **names)
        cls.register(lambda name: None, lambda name: None)
    loaded = list(sys.modules)
    asked = ([f"legacy{i}.package{i}.mod.sub" for i in range(0, 40, 4)] + ["legacy7.package7"] +
             [name + ".x" for name in loaded[:150]] + ["vtl_bench_old.a.b"])

    compare(f"translate: {len(asked)} names, 40 mapped names and 2 translator pairs",
            lambda: [LegacyImporter.translate(n) for n in asked],
            {"plain Python class": lambda: [PlainImporter.translate(n) for n in asked]})
    compare(f"reverse_translate: the {len(loaded)} loaded module names (one legacy import's pass)",
            lambda: [LegacyImporter.reverse_translate(n) for n in loaded],
            {"plain Python class": lambda: [PlainImporter.reverse_translate(n) for n in loaded]})
    misses = [name + ".x" for name in loaded]
    compare(f"find_spec: {len(misses)} names that are no legacy names (declined)",
            lambda: [LegacyImporter.find_spec(n) for n in misses],
            {"plain Python class": lambda: [PlainImporter.find_spec(n) for n in misses]})


if __name__ == "__main__":
    main()
