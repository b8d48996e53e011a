"""Each public operation, run many times, leaves memory flat: a reference kept too many in C++
shows up here as steady growth."""
import collections
import gc
import os
import subprocess
import sys
import tracemalloc

import pytest
import yaml

ROUNDS = 3000
ALLOWED_GROWTH = 96 * 1024


def _ansi():
    from velmo.utils.ansi import escape

    return lambda: escape("\x1b[31mred\x1b[0m text")


def _import_from_name():
    from velmo.utils.import_utils import import_from_name

    def op():
        import_from_name("os.path.join")
        try:
            import_from_name("os.path.no_such_thing")
        except ImportError:
            pass

    return op


def _strings():
    from velmo.utils.strings import typecast_str, wrap_split

    return lambda: (list(wrap_split("a.b.c.d.e.f", width=3)), typecast_str("1.5"), typecast_str("word"))


def _dicts():
    from velmo.utils.dicts import recursive_setdefault, recursive_update

    def op():
        base = {"a": {"b": [1]}, "l": [1]}
        recursive_update(base, {"a": {"c": 2}, "%EXTEND_LIST{l}": [2]}, list_extend=True)
        recursive_setdefault(base, {"a": {"d": 3}})

    return op


def _glimmet():
    from velmo.utils.glimmet import SecretString, to_plaintext

    return lambda: to_plaintext(SecretString.from_plaintext("s3cret"))


def _locations():
    from velmo.utils.locations import LocSafeLoader, location_deepcopy, recursive_location_update

    text = "a: {b: [1, two, {c: d}]}\nl: [x]\n"

    def load():
        tree = {}
        loader = LocSafeLoader(text, locations=tree)
        try:
            return loader.get_single_data(), tree
        finally:
            loader.dispose()

    def op():
        data, tree = load()
        other, other_tree = load()
        recursive_location_update(data, other, tree, other_tree, list_extend=True)
        location_deepcopy(tree)

    return op


def _dumper():
    from velmo.utils.yaml.dumper import OrderedSafeDumper

    data = collections.OrderedDict([("z", 1), ("a", [1, 2])])
    return lambda: yaml.dump(data, Dumper=OrderedSafeDumper)


def _exceptions():
    from velmo.utils.exceptions import SchemaMissingKeyError, SchemaTypeError

    return lambda: (str(SchemaTypeError(["a", "b"], int, "x")), str(SchemaMissingKeyError([["a"]], ["k"])))


def _markup():
    from velmo.utils.yaml.exceptions import MarkupError
    from velmo.utils.yaml.markup import Processor

    os.environ.setdefault("VELMO_LEAK_TEST", "value")

    def op():
        Processor()({"a": "x", "b": "%{a}-%ENV{VELMO_LEAK_TEST}", "c": ["%{a}", {"d": "%{b}"}]})
        try:
            Processor()({"a": "%{missing.key}"})
        except MarkupError:
            pass

    return op


def _objects():
    from velmo.utils.objects import R, find

    data = [{"name": f"Gi0/{i}", "state": "up" if i % 2 else "down", "speed": 100} for i in range(20)]
    return lambda: (find(data, R(["state", "up"]), R(["speed", 100])), find([{"a": {"b": 1}}], R(["a", "(.*)", 1])))


OPERATIONS = [_ansi, _import_from_name, _strings, _dicts, _glimmet, _locations, _dumper, _exceptions, _markup, _objects]


@pytest.mark.parametrize("make", OPERATIONS, ids=lambda make: make.__name__.strip("_"))
def test_memory_stays_flat(make):
    op = make()
    for _ in range(200):
        op()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(200):
            op()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS):
            op()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert growth < ALLOWED_GROWTH, f"{growth} bytes kept after {ROUNDS} rounds"


REIMPORTED = ["velmo.utils.locations", "velmo.utils.dicts", "velmo.utils.objects", "velmo.utils.glimmet",
              "velmo.utils.yaml.markup", "velmo.utils.exceptions", "velmo.utils.strings"]


@pytest.mark.parametrize("name", REIMPORTED)
def test_a_module_imported_again_lets_the_old_one_go(name):
    # In a fresh interpreter: the first import's module, its classes and what its body kept go
    # once nothing uses them, however often the module is imported anew.
    code = f"""
import gc, importlib, sys, weakref
def fresh():
    for key in [k for k in sys.modules if k == {name!r} or k.startswith({name!r} + ".")]:
        del sys.modules[key]
    parent, _, leaf = {name!r}.rpartition(".")
    module = importlib.import_module({name!r})
    return weakref.ref(module), [weakref.ref(v) for v in vars(module).values()
                                 if isinstance(v, type) and v.__module__ == {name!r}]
first, classes = fresh()
for _ in range(5):
    fresh()
gc.collect()
assert first() is None, "the first import's module is still alive"
assert all(c() is None for c in classes), "a class of the first import is still alive"
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stderr
