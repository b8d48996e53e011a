"""The shared C++ layer as Python code meets it, with hostile but legal code at work: classes whose
MRO is replaced in the middle of a look-up, instances whose class is swapped, dict keys that
compare equal to a name or fail when compared, metaclasses that answer what no class would,
modules that go while their classes are used, memory that runs out, and the package's own
generator type. Each case is reached through a public class or function of the package."""
import ast
import concurrent.futures
import copy
import gc
import inspect
import os
import subprocess
import sys
import textwrap
import warnings
import weakref
from pathlib import Path

import pytest

import velmo.utils
from velmo.utils import glimmet
from velmo.utils.exceptions import SchemaMissingKeyError, SchemaTypeError
from velmo.utils.glimmet import PlainTextSecretStringRepresenter, SecretString
from velmo.utils.import_utils.legacy import LegacyLoader
from velmo.utils.objects import Find, R
from velmo.utils.strings import TypeGuesser, wrap_split
from velmo.utils.yaml.markup import Processor

SOURCE_ROOT = Path(velmo.utils.__file__).resolve().parents[2]


def run_python(code, *paths):
    """Runs `code` in a new interpreter with the package and `paths` importable; returns its output."""
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, paths), str(SOURCE_ROOT)]))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environ, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


# --- the generator type -----------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda G, g: G(),
    lambda G, g: G.__new__(G),
    lambda G, g: object.__new__(G),
    lambda G, g: copy.copy(g),
    lambda G, g: type("Sub", (G,), {})(),
], ids=["call", "__new__", "object.__new__", "copy", "subclass"])
def test_generator_type_makes_no_instance_of_itself(make):
    # As Python's generators come only from generator functions: an instance without a body
    # would have nothing to run.
    g = wrap_split("a.b.c", width=2)
    with pytest.raises(TypeError):
        make(type(g), g)
    assert list(g) == ["a.", "b.", "c"]


# --- module namespaces ------------------------------------------------------------------------

def test_methods_keep_their_module_namespace_while_their_class_lives():
    # As a function holds its __globals__: the module may leave sys.modules and its package, and
    # the methods of its classes go on reading its globals; it goes with the last of them.
    assert run_python("""
        import gc, os, sys, weakref
        import velmo.utils.yaml
        from velmo.utils.yaml.markup import Processor

        os.environ["VELMO_X"] = "x"
        ref = weakref.ref(sys.modules.pop("velmo.utils.yaml.markup"))
        del velmo.utils.yaml.markup
        processor = Processor(reference=False, callable=False, include_file=False, ask=False, encode=False)
        gc.collect()
        assert ref() is not None
        assert processor("%ENV{VELMO_X} and %ENV{VELMO_X}") == "x and x"
        del processor, Processor
        gc.collect()
        print(ref() is None)
    """).strip() == "True"


def test_warnings_use_the_registry_found_while_the_namespace_changes(tmp_path):
    # A key of the module namespace compared while the warning's file name is looked up (and not
    # found) drops the registry the warning was about to go to, and makes a new dict at once
    # (where the dropped one was, had it been freed): the warning goes to the registry it found,
    # as `warnings.warn` holds the registry it took, and the new dict stays empty.
    site = tmp_path / "site"
    info = site / "vtp_gone-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: vtp-gone\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("[orvo.utils.tramond.plugins]\nlegacyos = vtp_gone.plugins.legacyos\n")
    out = run_python("""
        import warnings
        from velmo.utils.tramond.core import orbisk
        from velmo.utils.tramond.bases.tramond import TramondBase

        class Drops:
            made = None

            def __hash__(self):
                return hash("__file__")

            def __eq__(self, other):
                if Drops.made is None:
                    vars(orbisk).pop("__warningregistry__", None)
                    Drops.made = {}
                return False

        vars(orbisk)["__warningregistry__"] = {}
        del orbisk.__file__
        vars(orbisk)[Drops()] = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                TramondBase.__plugin_mgr__.get_plugin("legacyos")
            except ImportError:
                pass
        print(Drops.made, [w.category.__name__ for w in caught if "vtp_gone" in str(w.message)])
    """, site)
    assert out.strip() == "{} ['DeprecationWarning']"


# --- walks over an MRO that is replaced under them ----------------------------------------------

class MroSwap:
    """A class X(*bases, Mixin) or X(Mixin, *bases) whose Mixin holds a key hashed like `name`:
    once armed, comparing it gives X the bases `bases` alone, which frees X's old MRO tuple
    (longer than the interpreter keeps for reuse), and at once makes tuples of the same size from
    decoy classes whose own keys, hashed like `name` too, record any look-up that consults them."""

    def __init__(self, bases, name, mixin_first):
        swap = self
        self.armed = self.fired = False
        self.consulted = []

        class Witness:
            def __init__(self, owner):
                self.owner = owner

            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                if swap.armed:  # not while the classes are made
                    swap.consulted.append(self.owner)
                return False

        class Replaces:
            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                if swap.armed and not swap.fired:
                    swap.fired = True
                    swap.cls.__bases__ = bases
                    for k in range(len(refill)):
                        refill[k] = tuple(items)
                return False

        with warnings.catch_warnings():
            # class namespaces with a key that is not a text are allowed; 3.12 on warns about them
            warnings.simplefilter("ignore", RuntimeWarning)
            decoys = [type("Decoy%d" % i, (), {Witness("Decoy%d" % i): None}) for i in range(4)]
            base = object
            for i in range(24):
                base = type("B%d" % i, (base,), {})
            mixin = type("Mixin", (base,), {Replaces(): None})
            self.cls = type("X", (mixin, *bases) if mixin_first else (*bases, mixin), {})
        items = [decoys[j % len(decoys)] for j in range(len(self.cls.__mro__))]
        refill = [None] * 16


class _Config:
    def get(self, key, default=None):
        return default


def _secret_dir(X):
    try:
        dir(X.__new__(X))
    except AttributeError as error:
        return str(error)


# (bases, the name looked up, Mixin first, what the package is asked, the answer Python gives)
MRO_WALKS = {
    # super().__dir__() of SecretString.__dir__: on through the old MRO to object.__dir__, which
    # lists nothing that the missing `data` of an instance made without __init__ would need
    "super()": ((SecretString,), "__dir__", False, _secret_dir, "'X' object has no attribute 'data'"),
    # the guesser's steps looked up on the instance's class
    "class look-up": ((TypeGuesser,), "is_int", True, lambda X: X()("12"), 12),
    # inspect.signature(cls) of a class whose __init__ is written in C++
    "signature": ((LegacyLoader,), "__init__", True, lambda X: str(inspect.signature(X)), "(module_name)"),
}


@pytest.mark.parametrize("case", MRO_WALKS)
def test_mro_walks_hold_the_mro_they_walk(case):
    # As the interpreter's own look-ups and super() do: the walk goes on through the MRO it
    # began with, and never reads a tuple that was freed.
    bases, name, mixin_first, ask, expected = MRO_WALKS[case]
    swap = MroSwap(bases, name, mixin_first)
    swap.armed = True
    assert ask(swap.cls) == expected
    assert swap.fired and swap.consulted == []


def test_find_steps_found_while_the_class_changes_are_asked_again():
    # A key compared while the search tells which steps the class overrides adds an override:
    # what was found before it is not kept for the next search, which takes the override.
    class Adds:
        fired = False

        def __hash__(self):
            return hash("initial_object")

        def __eq__(self, other):
            if not Adds.fired:
                Adds.fired = True
                X._unhashable_intersection = lambda self, lists: ["replaced"]
            return False

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Mixin = type("Mixin", (), {Adds(): None})

    class X(Find, Mixin):
        pass

    records = [{"name": "eth%d" % i, "state": "up"} for i in range(3)]
    X().find(records, R(["state", "up"]))
    assert Adds.fired
    assert X().find(records, R(["state", "up"])) == ["replaced"]


# --- instances and their class -----------------------------------------------------------------

def test_step_look_up_holds_the_class_of_the_instance():
    # A key of the class namespace, compared while the guesser tells which of its steps are its
    # own, gives the instance another class and collects: the class it had stays for the look-up
    # and goes after it.
    class Swaps:
        fired = False

        def __hash__(self):
            return hash("is_int")

        def __eq__(self, other):
            if not Swaps.fired:
                Swaps.fired = True
                guesser.__class__ = TypeGuesser
                gc.collect()
            return False

    def make():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return type("Doomed", (TypeGuesser,), {Swaps(): None})()

    guesser = make()  # the instance alone holds its class
    doomed = weakref.ref(type(guesser))
    assert guesser("12") == 12
    assert Swaps.fired and type(guesser) is TypeGuesser
    gc.collect()
    assert doomed() is None


class Alias:
    """An instance-dict key that is no text but compares equal to one."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return other == self.name


class Text(str):
    __hash__ = str.__hash__


@pytest.mark.parametrize("key", [Alias, Text], ids=["equal key", "str subclass"])
def test_instance_keys_equal_to_a_step_name_replace_the_step(key):
    # Attribute access finds the instance's entry through the key's own comparison: the guess
    # takes the instance's step, as the same steps written in Python do.
    guesser = TypeGuesser()
    vars(guesser)[key("is_int")] = lambda value: False
    assert guesser.is_int("12") is False
    guessed = guesser("12")
    assert type(guessed) is float and guessed == 12.0


def test_class_method_found_is_held_while_the_instance_dict_is_asked(monkeypatch):
    # The representer is chosen through `self._get_rep`: a key of the instance dict compared on
    # the way drops the class attribute found (nothing else holds it) and collects; the look-up
    # keeps what it found, as attribute access does.
    monkeypatch.setattr(glimmet, "cfg", _Config())

    class Drops:
        fired = False

        def __hash__(self):
            return hash("_get_rep")

        def __eq__(self, other):
            if not Drops.fired:
                Drops.fired = True
                del Own._get_rep
                gc.collect()
            return False

    class Own(SecretString):
        _get_rep = classmethod(vars(SecretString)["_get_rep"].__func__)

    secret = Own.__new__(Own)
    vars(secret)[Drops()] = None
    secret.__init__("text", PlainTextSecretStringRepresenter)
    assert Drops.fired
    assert secret.representer_cls is PlainTextSecretStringRepresenter and secret.plaintext == "text"


# --- look-ups that meet a failing key comparison ----------------------------------------------

# (class, the step whose look-up meets the key, the constructor's arguments)
FAILING_INSTANCE_KEYS = {
    "class method": (SecretString, "_get_rep", ("text", PlainTextSecretStringRepresenter)),
    "method": (SchemaMissingKeyError, "format", (["a"], ["b"])),
    "method called by a method": (SchemaTypeError, "joinPath", (["a"], int, "x")),
}


@pytest.mark.parametrize("case", FAILING_INSTANCE_KEYS)
def test_a_failing_comparison_in_the_instance_dict_raises_from_the_step_look_up(case, fails_once):
    # As attribute access raises it: the step is not taken for "not overridden" instead.
    cls, name, args = FAILING_INSTANCE_KEYS[case]
    made = cls.__new__(cls)
    vars(made)[fails_once(name)] = None
    with pytest.raises(ZeroDivisionError):
        made.__init__(*args)


class AlwaysFails(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


# (base, the step named by the key of the subclass's namespace, what is asked, Python's answer)
FAILING_CLASS_KEYS = {
    "step of a walk": (Processor, "_recurse", lambda p: p({"a": "x"}), AttributeError),
    "step of a guess": (TypeGuesser, "is_int", lambda g: g("12"), "12"),  # the failed test is no guess
}


@pytest.mark.parametrize("case", FAILING_CLASS_KEYS)
def test_a_failing_comparison_in_a_class_dict_ends_the_class_look_up(case):
    # The interpreter's own look-up drops the error and finds no class attribute, the bases'
    # included: the step is then no attribute at all, as attribute access finds it.
    base, name, ask, expected = FAILING_CLASS_KEYS[case]
    X = type("X", (base,), {AlwaysFails(name): None})
    if isinstance(expected, type):
        with pytest.raises(expected):
            ask(X())
    else:
        assert ask(X()) == expected


# --- what the layer makes and formats ---------------------------------------------------------

def test_argument_errors_name_the_class_whatever_its_metaclass_answers():
    # A base whose metaclass answers `__qualname__` with something that is no text: the
    # binder's TypeError names the class by the qualified name the class keeps.
    assert run_python("""
        import importlib.abc

        class Meta(type(importlib.abc.Loader)):
            def __getattribute__(cls, name):
                return (1, 2) if name == "__qualname__" else super().__getattribute__(name)

        importlib.abc.Loader = Meta("Loader", (importlib.abc.Loader,), {})
        from velmo.utils.import_utils.legacy import LegacyLoader
        try:
            LegacyLoader()
        except TypeError as error:
            print(error)
    """).strip() == "LegacyLoader.__init__() missing 1 required positional argument: 'module_name'"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer has its own allocator")
def test_names_that_could_not_be_made_are_made_at_the_next_call():
    # Out of memory at each allocation of a first call in turn: the call raises MemoryError (or
    # gets by), and the names it could not make are made by the next call, which succeeds.
    pytest.importorskip("_testcapi")
    assert run_python("""
        import _testcapi
        from velmo.utils.dicts import recursive_update

        def attempt(n):
            _testcapi.set_nomemory(n, n + 1)
            try:
                recursive_update({"a": {}}, {"a": {"b": 1}, "c": [1]}, list_extend=True)
            except MemoryError:
                pass
            finally:
                _testcapi.remove_mem_hooks()

        for n in range(80):
            attempt(n)
            assert recursive_update({"a": {}}, {"a": {"b": 1}}) == {"a": {"b": 1}}
        print("ok")
    """).strip() == "ok"


# --- what the layer keeps for the process -----------------------------------------------------

def test_a_subinterpreter_is_refused_every_module():
    # The modules keep objects and take the GIL for the main interpreter alone: each import in
    # a subinterpreter raises ImportError (before 3.12 too, where the interpreter refuses
    # nothing by itself), a second one as well, and the main interpreter's import is unharmed.
    out = run_python("""
        import importlib, importlib.machinery, os, tempfile
        from pathlib import Path
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        import velmo.utils

        root = Path(velmo.utils.__file__).parent
        suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
        names = sorted("velmo.utils." + ".".join(p.relative_to(root).parts)[: -len(suffix)]
                       for p in root.rglob("*" + suffix))
        out = os.path.join(tempfile.mkdtemp(), "out")
        code = (
            "try:\\n"
            "    import {}\\n"
            "    outcome = 'imported'\\n"
            "except ImportError as e:\\n"
            "    outcome = 'refused' if 'does not support loading in subinterpreters' in str(e) else repr(e)\\n"
            "with open({!r}, 'a') as f:\\n"
            "    f.write(outcome + '\\\\n')\\n"
        )
        for name in names * 2:
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, code.format(name, out))
            finally:
                interpreters.destroy(interp)
        with open(out) as f:
            assert f.read().split() == ["refused"] * len(names) * 2, names
        markup = importlib.import_module("velmo.utils.yaml.markup")
        print(len(names), markup.Processor()({"a": [1], "b": "x %{a}"})["b"])
    """)
    assert out.split() == ["20", "x", "[1]"]


# The first calls of a process, which make what the package keeps (names, keyword tuples, types,
# the stack probe), with a collection at nearly every allocation (threshold 1); at the collection
# `argv[1]`, a gc callback runs the same calls again. The child prints how many collections the
# first calls saw.
FIRST_CALLS_AGAIN = """
import gc, sys
from velmo.utils.locations import LocSafeLoader
from velmo.utils.yaml.markup import Processor

def load(text):
    loader = LocSafeLoader(text, locations={}, file_name="f.yaml")
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()

def work():
    return Processor()({"a": [1, {"b": None}], "b": "x %{a} y"})["b"], load("a: [1, {b: 2}]")

seen, inner = [0], []

def again(phase, info):
    if phase == "start":
        seen[0] += 1
        if seen[0] == int(sys.argv[1]):
            inner.append(work())

gc.callbacks.append(again)
gc.set_threshold(1)
outer = work()
gc.set_threshold(700)
assert outer == ("x [1, {'b': None}] y", {"a": [1, {"b": 2}]}) and all(r == outer for r in inner), (outer, inner)
print(seen[0])
"""


def test_what_is_kept_is_made_while_a_collection_calls_the_package_again():
    # Before 3.12 a collection may start at any allocation, and Python code that it runs may
    # call the package while the first call is making what it keeps: at each collection of
    # the first calls in turn, both calls give their results. From 3.12 on collections wait
    # for the bytecode loop, and the callback meets fewer of them.
    def child(at):
        proc = subprocess.run([sys.executable, "-c", FIRST_CALLS_AGAIN, str(at)], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, PYTHONPATH=str(SOURCE_ROOT)))
        return proc.returncode, proc.stdout.strip(), proc.stderr[-500:]

    returncode, collections, stderr = child(0)
    assert returncode == 0, stderr
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        failed = [(at, outcome) for at, outcome in enumerate(pool.map(child, range(1, int(collections) + 1)), 1)
                  if outcome[0] != 0]
    assert not failed, failed


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer has its own allocator")
@pytest.mark.parametrize("module, first, check, expected", [
    # the functions' signatures, parsed at the first set-up of the process
    ("velmo.utils.ansi", False, "str(inspect.signature(m.escape)), m.escape('\\x1b[1mbold\\x1b[0m')", ("(line)", "bold")),
    # dicts made in the module body, at every set-up
    ("velmo.utils.tramond.bases.tramond", True, "m.DEFAULT_PORTS", {"ftp": 21, "tftp": 69, "scp": 22, "sftp": 22}),
], ids=["signatures", "module-dicts"])
def test_a_module_set_up_that_ran_out_of_memory_is_made_whole_by_the_next(module, first, check, expected):
    # Out of memory at each allocation of the module's set-up in turn (through the extension's
    # own loader: the import system's Python code has faults of its own there): it raises (or
    # gets by), and the next one makes what the first could not, whole. An interpreter call
    # that failed there without setting an error (making a type), or an empty dict or list that
    # could not be made, once ended the process.
    pytest.importorskip("_testcapi")
    out = run_python(f"""
        import _testcapi, importlib, importlib.util, inspect
        import velmo.utils.dicts  # nanobind's own set-up done with memory

        spec = importlib.util.find_spec({module!r})
        if {first}:
            importlib.import_module({module!r})  # with what it imports, with memory
        for n in range(1000):
            _testcapi.set_nomemory(n, n + 1)
            try:
                spec.loader.exec_module(spec.loader.create_module(spec))
            except (MemoryError, SystemError, ImportError):
                pass
            finally:
                _testcapi.remove_mem_hooks()
        m = spec.loader.create_module(spec)
        spec.loader.exec_module(m)
        print(repr(({check})))
    """)
    assert ast.literal_eval(out) == expected
