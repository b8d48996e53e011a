import ast
import collections
import datetime
import logging
import os
import re
import subprocess
import sys
import textwrap
import time
import types
from collections.abc import MutableMapping
from pathlib import Path

import pytest

from velmo.utils import glimmet
from velmo.utils.locations import Location
from velmo.utils.yaml import Loader, markup
from velmo.utils.yaml.exceptions import MarkupError
from velmo.utils.yaml.markup import Processor

FIXTURES = Path(__file__).resolve().parents[2] / "fixtures" / "markup"
WALK = "Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n"
CAUGHT = "Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n"
RECURSION = "Detected recursion markup: \nIndex:  {}\nMarkup: {}\n"
KEY_WARNING = (
    "Using the default YAML encoding key since no key was specified in configuration.\n"
    "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `velmo secret keygen` AND ADD TO YOUR "
    "velmo.conf FILE BEFORE ENCODING ANY VALUES."
)
HANDLERS = ["p_reference_markup", "p_environ_markup", "p_file_markup", "p_ask_markup", "p_enc_markup",
            "p_callable_markup"]
# This module is importable by its own name: callable markups below name its functions.
HERE = __name__


def nothing_enabled():
    return Processor(False, False, False, False, False, False)


def failure(data, processor=None):
    """The MarkupError that processing `data` ends in."""
    with pytest.raises(MarkupError) as info:
        (processor or Processor())(data)
    return info.value


def run_python(code, stdin="", args=()):
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv("MARKUP_HOME", "/home/u")
    monkeypatch.setenv("MARKUP_USER", "jane")
    monkeypatch.delenv("MARKUP_NOPE", raising=False)
    return monkeypatch


# --- module, construction -------------------------------------------------------------------

def test_patterns_and_logger():
    expected = {
        "BASE_PATTERN": r"%\w*{.*}",
        "REFERENCE_PATTERN": r"(%{ *(.+?) *})",
        "CALLABLE_PATTERN": r"(%CALLABLE{ *(.+?)(\((.*)\))* *})",
        "INCLUDE_FILE_PATTERN": r"(%INCLUDE{ *(.+?) *})",
        "ENV_PATTERN": r"(%ENV{ *([0-9a-zA-Z\_]+) *})",
        "ASK_PATTERN": r"(%ASK{ *(.*?) *})",
        "ENC_PATTERN": r"(%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *})",
    }
    for name, text in expected.items():
        pattern = getattr(markup, name)
        assert isinstance(pattern, re.Pattern) and pattern.pattern == text and pattern.flags == re.UNICODE
    assert markup.logger.name == "velmo.utils.yaml.markup"
    assert markup.MarkupError is MarkupError and issubclass(MarkupError, Exception)


ALL = ["reference", "env", "include", "ask", "enc", "callable"]


@pytest.mark.parametrize(
    "args, kwargs, kinds",
    [
        ((), {}, ALL),
        ((False,), {}, ALL[1:]),
        ((), {"ask": 1, "encode": ""}, ["reference", "env", "include", "ask", "callable"]),
        ((0, 1, 0, 0, 0, 0), {}, ["callable"]),
        ((), {"reference": None, "callable": [], "env_var": "", "include_file": 0, "ask": False, "encode": ()}, []),
    ],
)
def test_action_table_has_the_fixed_priority(args, kwargs, kinds):
    processor = Processor(*args, **kwargs)
    seekers = {"reference": "reference", "env": "env", "include": "include_file", "ask": "ask", "enc": "enc",
               "callable": "callable"}
    handlers = {"reference": "reference", "env": "environ", "include": "file", "ask": "ask", "enc": "enc",
                "callable": "callable"}
    assert processor._actions == [
        (getattr(processor, f"match_{seekers[k]}_markup"), getattr(processor, f"p_{handlers[k]}_markup"))
        for k in kinds
    ]


def test_constructor_keeps_its_arguments():
    processor = Processor(ask=1, encode="", yaml_loader_cls=Loader)
    assert processor.kwargs == {"reference": True, "callable": True, "env_var": True, "include_file": True,
                                "ask": 1, "encode": "", "yaml_loader_cls": Loader}
    assert list(processor.kwargs) == ["reference", "callable", "env_var", "include_file", "ask", "encode",
                                      "yaml_loader_cls"]
    assert processor._yaml_loader_cls is Loader and processor._inhibit_recurse_exception is False
    assert not hasattr(processor, "original")


# --- the walk --------------------------------------------------------------------------------

def test_walk_copies_containers_and_keeps_everything_else():
    day = datetime.date(2024, 1, 2)
    data = collections.OrderedDict(
        [("z", (1, "a")), ("%{x}", {"%ENV{K}": {3}}), ("b", b"\x01\x02"), ("s", [None, True, 4.5, day, "%{x}"])]
    )
    result = nothing_enabled()(data)
    assert type(result) is collections.OrderedDict and list(result) == list(data)
    # binary data stays binary (a walk into its bytes would make a list of numbers of it)
    assert result == {"z": [1, "a"], "%{x}": {"%ENV{K}": [3]}, "b": b"\x01\x02", "s": [None, True, 4.5, day, "%{x}"]}
    assert result["s"][3] is day and result["s"] is not data["s"] and result["b"] is data["b"]
    assert data["s"] == [None, True, 4.5, day, "%{x}"] and data["z"] == (1, "a")


@pytest.mark.parametrize("value", [42, None, True, 1.5, b"\x00\x01binary", bytearray(b"\xff")])
def test_scalars_come_back_as_they_are(value):
    processor = Processor()
    assert processor(value) is value and processor.original is value


def test_mapping_class_gets_its_pairs_as_it_consumes_them(monkeypatch):
    asked = []
    monkeypatch.setattr(markup, "ask_for_input", lambda prompt_text: asked.append(prompt_text) or "v")

    class Frozen(MutableMapping):
        """A mapping whose constructor takes no pairs."""

        def __init__(self):
            self._items = {"a": "%ASK{}"}

        __getitem__ = lambda self, k: self._items[k]
        __setitem__ = lambda self, k, v: self._items.__setitem__(k, v)
        __delitem__ = lambda self, k: self._items.__delitem__(k)
        __iter__ = lambda self: iter(self._items)
        __len__ = lambda self: len(self._items)
        __repr__ = lambda self: "Frozen()"

    class Lazy(Frozen):
        def __init__(self, pairs=()):
            self.pairs_type = type(pairs).__name__
            self._items = dict(pairs)

    error = failure({"m": Frozen()})
    assert str(error) == WALK.format(["m"], "Frozen()") and isinstance(error.__cause__, TypeError)
    assert asked == []  # nothing was processed before the class refused the pairs
    result = Processor()({"m": Lazy({"a": "%ASK{}"})})
    assert type(result["m"]) is Lazy and result["m"]._items == {"a": "v"} and result["m"].pairs_type == "generator"


def test_steps_are_reached_through_the_instance(env):
    seen = []

    class Tracing(Processor):
        def _recurse(self, data, index, locations=None):
            seen.append(("recurse", list(index)))
            return super()._recurse(data, index, locations=locations)

        def _process_str(self, data, index, locations=None):
            seen.append(("str", data, list(index), locations))
            return super()._process_str(data, index, locations=locations)

    tree = {"any": "tree"}
    result = Tracing()({"a": [{"b": "%ENV{MARKUP_USER}"}], "c": 1}, locations=tree)
    assert result == {"a": [{"b": "jane"}], "c": 1}
    assert seen == [("recurse", []), ("recurse", ["a"]), ("recurse", ["a", 0]), ("recurse", ["a", 0, "b"]),
                    ("str", "%ENV{MARKUP_USER}", ["a", 0, "b"], tree), ("recurse", ["c"])]

    processor = Processor()
    processor._process_iterable = lambda data, index, locations=None: ("iterable", index)
    assert processor({"x": ["%ENV{MARKUP_USER}"]}) == {"x": ("iterable", ["x"])}


def test_a_step_replaced_on_the_class_is_reached_at_once(env, monkeypatch):
    # Replaced after a walk, and in the middle of one (by a callable markup): the next value
    # already takes the new step; once the original is back, the walk runs without it.
    class Steps(Processor):
        pass

    seen = []

    def traced(self, data, index, locations=None):
        seen.append(data)
        return Processor._process_str(self, data, index, locations=locations)

    data = {"a": "%ENV{MARKUP_USER}", "b": "plain"}
    assert Steps()(data) == {"a": "jane", "b": "plain"} and seen == []
    Steps._process_str = traced
    assert Steps()(data) == {"a": "jane", "b": "plain"} and seen == ["%ENV{MARKUP_USER}", "plain"]
    del Steps._process_str
    seen.clear()
    assert Steps()(data) == {"a": "jane", "b": "plain"} and seen == []

    monkeypatch.setattr(markup, "import_utils", types.SimpleNamespace(
        import_from_name=lambda name: lambda: setattr(Steps, "_process_str", traced) or "set"))
    assert Steps()({"a": "%CALLABLE{p.q}", "b": "after"}) == {"a": "set", "b": "after"} and seen == ["after"]
    del Steps._process_str

    # The same on one instance, whose own attribute shadows the class's step.
    processor = Processor()
    assert processor(["x"]) == ["x"]
    processor._process_str = lambda data, index, locations=None: data.upper()
    assert processor(["x"]) == ["X"]
    del processor._process_str
    assert processor(["x"]) == ["x"]


class Finalized:
    """An iterable of nothing that runs `action` when the last reference to it goes."""

    def __init__(self, action):
        self.action = action

    def __iter__(self):
        return iter(())

    def __del__(self):
        self.action()


class HashRuns:
    """A key whose hashing runs `action` once it is armed."""

    action = None

    def __hash__(self):
        if HashRuns.action:
            HashRuns.action()
        return 1

    def __eq__(self, other):
        return self is other


def shadow_process_str(processor, step="_process_str"):
    """A step of the processor's own, from now on."""
    setattr(processor, step, lambda data, index, locations=None: f"shadowed {data}")


@pytest.mark.parametrize("case", ["released", "hashed", "instance check"])
def test_python_code_run_inside_the_walk_can_replace_a_step(case, monkeypatch):
    # Python code that the walk runs without calling a step (a finalizer of a value the walk
    # held last, a key's hash, an isinstance hook) gives the instance a step of its own while
    # the walk is under way: the next value already takes it.
    processor = Processor()
    if case == "released":
        # A handler drops the list's only other reference to the mapping being walked; the
        # walk's own goes when the mapping is done, and with it the finalized value (whose
        # processed form is a new list).
        data = {"items": [{"k": "%CALLABLE{x}", "f": Finalized(lambda: shadow_process_str(processor)), "z": "a"},
                          "after"]}
        monkeypatch.setattr(markup, "import_utils", types.SimpleNamespace(
            import_from_name=lambda name: lambda: data["items"].__setitem__(0, None) or "called"))
        result = processor(data)
        expected = {"items": [{"k": "called", "f": [], "z": "a"}, "shadowed after"]}
    elif case == "hashed":
        key = HashRuns()
        data = {"d": {"a": "x", key: "y", "b": "after"}}
        monkeypatch.setattr(HashRuns, "action", lambda: shadow_process_str(processor))
        result = processor(data)
        expected = {"d": {"a": "x", key: "y", "b": "shadowed after"}}
    else:
        class Marker:
            def __repr__(self):
                return "marker"

        class Hook(type):
            def __instancecheck__(cls, value):
                if isinstance(value, Marker):
                    shadow_process_str(processor, "_process_iterable")
                return isinstance(value, (Marker, list))

        monkeypatch.setattr(markup, "Iterable", Hook("Iterable", (), {}))
        result = processor(["a", [1], Marker()])
        expected = ["a", [1], "shadowed marker"]
    assert result == expected


def test_a_pattern_replaced_mid_walk_tests_the_next_texts(monkeypatch):
    searched = []
    recorder = types.SimpleNamespace(search=lambda text: searched.append(text))
    monkeypatch.setattr(markup, "import_utils", types.SimpleNamespace(
        import_from_name=lambda name: lambda: monkeypatch.setattr(markup, "BASE_PATTERN", recorder) or "set"))
    data = {"a": "x", "b": "%CALLABLE{p}", "n": 1, "c": "later"}
    assert Processor()(data) == {"a": "x", "b": "set", "n": 1, "c": "later"} and searched == ["set", "later"]


def test_a_key_path_of_the_callers_own_type_is_extended_for_every_value():
    class Index(list):
        extended = 0

        def __add__(self, other):
            Index.extended += 1
            return Index(list(self) + list(other))

    data = {"a": "x", "b": [1, None, {"c": 2.5}], "d": b"raw"}
    assert Processor()._recurse(data, Index()) == {"a": "x", "b": [1, None, {"c": 2.5}], "d": b"raw"}
    assert Index.extended == 7  # a, b, b.0, b.1, b.2, b.2.c, d


class Iterated:
    """An iterable of nothing that runs `action` when the walk iterates it."""

    def __init__(self, action):
        self.action = action

    def __iter__(self):
        self.action()
        return iter(())


def changed_at_first(container, change):
    """`container` whose first value, when walked, applies `change` to the container."""
    first = Iterated(lambda: change(container))
    if isinstance(container, dict):
        container["a"] = first
    else:
        container[0] = first
    return container


@pytest.mark.parametrize(
    "change",
    [
        lambda d: d.__setitem__("c", "z"),  # grows
        lambda d: d.pop("b"),  # shrinks
        lambda d: (d.pop("a"), d.__setitem__("c", "z")),  # same size, one key more to come
    ],
)
def test_a_dict_changed_while_walked_fails_as_the_python_loop_does(change):
    def make():
        return changed_at_first({"a": None, "b": "y"}, change)

    # The walk in Python: `for key, value in data.items()`, each value processed as it is met.
    data = make()
    with pytest.raises(RuntimeError) as expected:
        for value in data.values():
            list(value) if isinstance(value, Iterated) else None
    data = make()
    error = failure(data)
    assert str(error) == WALK.format([], data)
    assert type(error.__cause__) is RuntimeError and str(error.__cause__) == str(expected.value)


@pytest.mark.parametrize(
    "data, expected",
    [
        # A value replaced, an item added or removed by code the walk runs: each later value is
        # taken as it is when the walk comes to it, as a dict or list iterator takes it.
        (changed_at_first({"a": None, "b": "y"}, lambda d: d.__setitem__("b", "%ENV{MARKUP_USER}")),
         {"a": [], "b": "jane"}),
        (changed_at_first([None, "x"], lambda l: l.__setitem__(1, "%ENV{MARKUP_USER}")), [[], "jane"]),
        (changed_at_first([None, "x"], lambda l: l.append("%ENV{MARKUP_HOME}")), [[], "x", "/home/u"]),
        (changed_at_first([None, "x", "y"], lambda l: l.clear()), [[]]),
    ],
)
def test_later_values_are_taken_as_the_walk_meets_them(env, data, expected):
    assert Processor()(data) == expected


def test_a_collection_during_the_walk_changes_nothing_it_has_met():
    # A gc callback (Python code that, before 3.12, runs at whichever allocation starts a
    # collection) changes the container being walked, at every point of the walk in turn: the
    # values the walk met before are processed as they were, and the later ones as they are.
    code = """
import gc, os
from velmo.utils.yaml.markup import Processor

os.environ['MARKUP_USER'] = 'jane'

class Filler:
    pass

def walk(kind, distance):
    texts = [''.join(['text ', str(i)]) for i in range(3)]  # held by the container only
    if kind == 'dict':
        data = {'a': texts[0], 'b': texts[1], 'c': {}, 'd': texts[2]}
        change = lambda: data.update(a='%ENV{MARKUP_USER}', d='%ENV{MARKUP_USER}')
    else:
        data = [texts[0], texts[1], {}, texts[2]]
        change = data.clear
    del texts
    armed = [False]
    def on_gc(phase, info):
        if armed[0] and phase == 'start':
            armed[0] = False
            change()
    gc.callbacks.append(on_gc)
    keep = []
    gc.collect()
    while gc.get_count()[0] < 50 - distance:
        keep.append(Filler())
    armed[0] = True
    try:
        return Processor()(data)
    finally:
        armed[0] = False
        gc.callbacks.remove(on_gc)

gc.set_threshold(50)
for distance in range(40):
    print(repr((walk('dict', distance), walk('list', distance))))
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 40
    whole = ["text 0", "text 1", {}, "text 2"]
    for line in lines:
        walked_dict, walked_list = ast.literal_eval(line)
        assert walked_dict["a"] in ("text 0", "jane") and walked_dict["d"] in ("text 2", "jane"), line
        assert walked_dict["b"] == "text 1" and walked_dict["c"] == {}, line
        assert walked_list == whole[:len(walked_list)], line


def deepest(make):
    """The deepest nesting `make(depth)` that a processor walks without RecursionError."""
    low, high = 1, 2000
    while low < high:
        middle = (low + high + 1) // 2
        try:
            nothing_enabled()(make(middle))
            low = middle
        except (MarkupError, RecursionError) as error:
            assert isinstance(error, RecursionError) or isinstance(error.__cause__, RecursionError)
            high = middle - 1
    return low


def nest(depth, inner, wrap):
    for _ in range(depth):
        inner = wrap(inner)
    return inner


@pytest.mark.parametrize("wrap", [lambda inner: [inner], lambda inner: {"k": inner}])
def test_plain_values_are_one_level_deep_as_containers_are(wrap):
    # A text or number at the bottom takes a level, as an empty container there does.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    try:
        depths = {deepest(lambda depth: nest(depth, inner, wrap)) for inner in ("x", 7, None, [], {})}
    finally:
        sys.setrecursionlimit(old)
    assert len(depths) == 1


def test_module_globals_are_read_at_each_call(monkeypatch):
    looked_up = []
    monkeypatch.setattr(markup, "utils", types.SimpleNamespace(
        chainget=lambda data, path: looked_up.append(path) or (7 if path == "x.y" else "here")))
    monkeypatch.setattr(markup, "import_utils", types.SimpleNamespace(
        import_from_name=lambda name: lambda *args: f"{name}{args}"))
    result = Processor()({"a": "%{x.y}", "b": "%CALLABLE{p.q(1, two)}"})
    assert result == {"a": 7, "b": "p.q(1, 'two')"} and looked_up == ["x.y", ["a"]]


# --- failure wrapping and recursion ----------------------------------------------------------

def test_first_failure_is_wrapped_once_with_its_key_path():
    processor = Processor()
    error = failure({"a": ["ok", "%{missing.key}"]}, processor)
    assert str(error) == WALK.format(["a", 1], "%{missing.key}")
    inner = error.__cause__
    assert type(inner) is MarkupError and str(inner) == CAUGHT.format("a.1", "%{missing.key}")
    assert isinstance(inner.__cause__, KeyError)
    assert processor._inhibit_recurse_exception is True
    # The same processor now lets failures through as they are raised; a new one wraps again.
    assert str(failure({"b": "%{nope}"}, processor)) == CAUGHT.format("b", "%{nope}")
    with pytest.raises(ImportError):
        processor({"c": "%CALLABLE{no_such_module_xyz.f}"})
    error = failure("%CALLABLE{no_such_module_xyz.f}")
    assert str(error) == WALK.format([], "%CALLABLE{no_such_module_xyz.f}")
    assert type(error.__cause__) is ImportError


def test_interrupts_are_not_wrapped():
    class Interrupted(Processor):
        def p_environ_markup(self, match, data, index, locations=None):
            raise KeyboardInterrupt

    processor = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        processor({"a": ["%ENV{X}"]})
    assert processor._inhibit_recurse_exception is False


@pytest.mark.parametrize("step, where", [
    ("_recurse", None),  # looked up by __call__: the error itself
    ("_process_mutable_mapping", []),  # looked up by the _recurse of the whole data
    ("_process_str", ["a"]),  # looked up by the _recurse of the first text
], ids=["_recurse", "_process_mutable_mapping", "_process_str"])
def test_a_step_look_up_that_fails_raises_where_python_looks_the_step_up(step, where, fails_once):
    # An instance-dict key compared while `self.<step>` is looked up fails: the look-up raises
    # its error, which the walk reports as the _recurse that made the look-up reports it.
    processor = Processor()
    vars(processor)[fails_once(step)] = None
    data = {"a": "x %{b}", "b": "y"}
    if where is None:
        with pytest.raises(ZeroDivisionError):
            processor(data)
        return
    error = failure(data, processor)
    assert str(error) == WALK.format(where, data[where[-1]] if where else data)
    assert type(error.__cause__) is ZeroDivisionError


def test_a_pattern_look_up_that_fails_is_reported_for_the_text_that_needs_it():
    # BASE_PATTERN read from builtins, past a key of the module namespace that is hashed like
    # it and fails when compared: the first text's _process_str meets the failure.
    result = run_python(textwrap.dedent("""
        import builtins
        from velmo.utils.yaml import markup
        from velmo.utils.yaml.exceptions import MarkupError

        class FailsOnce(str):
            __hash__ = str.__hash__
            armed = False

            def __eq__(self, other):
                if self.armed:
                    FailsOnce.armed = False
                    raise ZeroDivisionError("compared")
                return False

        builtins.BASE_PATTERN = markup.BASE_PATTERN
        del markup.BASE_PATTERN
        vars(markup)[FailsOnce("BASE_PATTERN")] = None
        FailsOnce.armed = True
        try:
            markup.Processor()({"n": 1, "a": "x %{b}", "b": "y"})
        except MarkupError as error:
            print(repr(str(error)), type(error.__cause__).__name__)
    """))
    assert result.stdout == "%r ZeroDivisionError\n" % WALK.format(["a"], "x %{b}"), result.stderr


@pytest.mark.parametrize(
    "data, path, text",
    [
        ({"a": "%{a}"}, "a", "%{a}"),  # the value is the string itself
        ({"a": {"b": "%{a}"}}, "a.b", "%{a}"),  # the reference names an ancestor
        ({"a": {"b": "%{ a.b }"}}, "a.b", "%{ a.b }"),
        ({"a": "%{b}", "b": "%{a}"}, "a", "%{a}"),  # written back under a, then met again there
        ({"l": [{"peer": "%{l}"}]}, "l.0.peer", "%{l}"),
    ],
)
def test_recursive_references_are_refused(data, path, text):
    cause = failure(data).__cause__
    assert str(cause) == RECURSION.format(path, text) and cause.__cause__ is None


@pytest.mark.parametrize(
    "data",
    [
        {"a": "%{b}", "b": "%{c}", "c": "%{b}"},  # a cycle that does not pass through a
        {"servers": [{"peer": "%{servers.0}"}]},  # a value written back into itself
    ],
)
def test_reference_chains_end_at_the_recursion_limit(data):
    assert isinstance(failure(data).__cause__, RecursionError)


def test_data_deeper_than_the_stack_ends_in_recursion_error_without_crashing():
    code = (
        "import sys\n"
        "from velmo.utils.yaml.markup import Processor\n"
        "sys.setrecursionlimit(1_000_000)\n"
        "data = '%{x}'\n"
        "for _ in range(300_000):\n"
        "    data = [data]\n"
        "try:\n"
        "    Processor()(data)\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "RecursionError\n"


def test_text_of_deep_data_in_a_small_thread_ends_in_recursion_error_without_crashing():
    # Data nested far beyond the recursion limit, walked (and, from the string, spliced in as
    # text) in a thread whose 1 MiB stack cannot hold the text of all of it: the failure report
    # and the spliced text stop at what the stack left holds.
    code = (
        "import threading\n"
        "from velmo.utils.yaml.markup import Processor\n"
        "deep = cur = {}\n"
        "for _ in range(5000):\n"
        "    cur['k'] = {}\n"
        "    cur = cur['k']\n"
        "out = []\n"
        "def go():\n"
        "    for data in (deep, {'s': 'x %{deep}', 'deep': deep}):\n"
        "        try:\n"
        "            Processor()(data)\n"
        "            out.append('returned')\n"
        "        except Exception as e:\n"
        "            out.append(type(e).__name__ + '/' + type(e.__cause__).__name__)\n"
        "threading.stack_size(1 << 20)\n"
        "thread = threading.Thread(target=go)\n"
        "thread.start()\n"
        "thread.join()\n"
        "print(out)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    walked, spliced = ast.literal_eval(result.stdout)
    assert walked in ("RecursionError/NoneType", "MarkupError/RecursionError")
    assert spliced in ("MarkupError/RecursionError", "returned")


# How deep the walk and the text of a spliced reference go, by thread stack and recursion limit.
# The child runs one row of the table below in a thread of `stack` bytes (0: the main thread),
# under recursion limit `limit` (0: the interpreter's own), and prints what each check gave.
DEPTH_PROBE = r"""
import sys, threading
from velmo.utils.yaml.exceptions import MarkupError
from velmo.utils.yaml.markup import Processor

stack, limit, top = (int(arg) for arg in sys.argv[1:4])
checks = sys.argv[4].split(',')

def nested(depth, kind):
    data = 'x'
    for _ in range(depth):
        data = {'k': data} if kind == 'dict' else [data]
    return data

def outcome(op, depth, kind):
    data = nested(depth, kind)
    try:
        if op == 'str':
            str(data)
        elif op == 'splice':
            processor = Processor(True, False, False, False, False, False)
            processor.original = {'deep': data, 's': 'x %{deep}'}
            processor._recurse('x %{deep}', ['s'])
        else:
            Processor(False, False, False, False, False, False)(data)
        return 'ok'
    except RecursionError:
        return 'RecursionError'
    except MarkupError as error:
        return 'MarkupError/' + type(error.__cause__).__name__

# The deepest nested dict whose str() works, up to `top` (which the stack holds).
def text_depth():
    low, high = 1, top
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if outcome('str', middle, 'dict') == 'ok' else (low, middle - 1)
    return low

def run():
    if limit:
        sys.setrecursionlimit(limit)
    found = {'str': text_depth() if top else None}
    for check in checks:
        # op:kind@depth; depth 'str' is 5 levels short of str()'s depth, and a walk is checked
        # no deeper than 10 levels short of it (the interpreter's C recursion limit, 1500 on
        # 3.12, bounds both).
        op, _, rest = check.partition(':')
        kind, _, depth = rest.partition('@')
        depth = found['str'] - 5 if depth == 'str' else int(depth)
        if op == 'walk' and found['str']:
            depth = min(depth, found['str'] - 10)
        found[check] = outcome(op, depth, kind)
    print(found)

if stack:
    threading.stack_size(stack)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""

KIB, MIB = 1 << 10, 1 << 20
WRAPPED = "MarkupError/RecursionError"


@pytest.mark.parametrize(
    "stack, limit, top, checks, expected",
    [
        # Where str() of a value works, splicing it works too, and the walk goes on to the
        # recursion limit. On a thread whose stack holds what the interpreter allows, nothing of
        # the interpreter's bounds changes.
        (MIB, 0, 2000, "splice:dict@str,walk:dict@980,walk:list@980", "ok"),
        (8 * MIB, 0, 12000, "splice:dict@str,walk:dict@980,walk:list@980", "ok"),
        (0, 0, 12000, "splice:dict@str", "ok"),
        (8 * MIB, 20000, 20000, "splice:dict@str,walk:list@9000", "ok"),
        # Where the text or the walk would run off the thread's stack, they fail instead.
        (MIB, 100000, 0, "splice:dict@30000,walk:dict@30000,walk:list@30000", WRAPPED),
        # A level of the walk of a dict takes about as much stack as one of a list: a small
        # thread walks as deep into either.
        (256 * KIB, 0, 0, "walk:dict@%d,walk:list@%d" % ((330, 360) if sys.version_info >= (3, 12) else (290, 330)),
         "ok"),
    ],
    ids=["1MiB-thread", "8MiB-thread", "main-thread", "8MiB-thread-limit-20000", "1MiB-thread-limit-100000",
         "256KiB-thread"],
)
def test_nesting_depth_by_thread_stack_and_recursion_limit(stack, limit, top, checks, expected):
    result = run_python(DEPTH_PROBE, args=[str(stack), str(limit), str(top), checks])
    assert result.returncode == 0, result.stderr[-2000:]
    found = ast.literal_eval(result.stdout)
    for check in checks.split(","):
        if check.startswith("walk") and expected == "ok" and "libasan" in os.environ.get("LD_PRELOAD", ""):
            continue  # the frames of the sanitizer build are several times larger
        # A report that the stack left cannot hold leaves as the RecursionError itself.
        assert found[check] in ((expected,) if expected == "ok" else (WRAPPED, "RecursionError")), (found, check)


# A signal handler that runs while a spliced value's text is made (the interpreter runs pending
# handlers from inside its own repr), on a main thread whose recursion limit is far above what its
# stack holds: the handler meets the program as it is, with the depth it is at and the collector
# as the program set it, and what it sets stays set.
SIGNAL_HANDLER = r"""
import gc, signal, sys
from velmo.utils.yaml.markup import Processor

sys.setrecursionlimit(100000)
flat = [[None, 'ab', 1.5] * 30] * 1500  # each item's text checks for signals; the whole under the markups' 1e6 cap
calls, problems, collector, inside = [], [], [True], []
def handler(signum, frame):
    if inside:
        return  # the next alarm came while this handler ran
    inside.append(1)
    calls.append(1)
    try:
        sys.setrecursionlimit(50000)
        sys.setrecursionlimit(100000)
    except RecursionError as e:
        problems.append(str(e))
    if gc.isenabled() != collector[0]:
        problems.append('collector read as %s' % gc.isenabled())
    gc.disable()  # as a program that runs its collections itself
    collector[0] = False
    inside.clear()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
try:
    text = Processor(True, False, False, False, False, False)({'a': flat, 'b': 'x %{a} y'})['b']
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
print(repr((text == 'x %s y' % (flat,), len(calls) > 1, problems[:2], gc.isenabled())))
"""


def test_a_signal_handler_run_inside_a_spliced_text():
    result = run_python(SIGNAL_HANDLER)
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == (True, True, [], False)


# The same main thread and limit, without a handler: the text of plain data that holds itself or
# shares its parts is Python's own, and one whose text the stack cannot hold fails cleanly.
MAIN_THREAD_TEXTS = r"""
import datetime, sys
from velmo.utils.yaml.markup import Processor

sys.setrecursionlimit(1_000_000)
def splice(value):
    processor = Processor(True, False, False, False, False, False)
    processor.original = {'v': value, 's': 'x %{v}'}
    try:
        return processor._recurse('x %{v}', ['s']) == 'x %s' % (value,)
    except Exception as e:
        return '%s/%s' % (type(e).__name__, type(e.__cause__).__name__)
itself = [1]; itself.append(itself)
mapping = {'a': 1}; mapping['self'] = mapping
shared = [[1, 2]] * 3
stamp = {frozenset([1, 2]): (3, b'x', None, 1.5, True, datetime.date(2020, 1, 2))}
top = chain = []
for _ in range(200000):
    chain.append([])
    chain = chain[0]
chain.append(top)  # its text is 200000 levels deep, then '[...]'
print(repr([splice(v) for v in (itself, mapping, shared, stamp, [itself, [mapping, shared]], top)]))
"""


def test_texts_of_plain_data_on_a_main_thread_with_a_high_limit():
    result = run_python(MAIN_THREAD_TEXTS)
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == [True] * 5 + [WRAPPED]


# Cycles that a text enters from two places, on the same main thread at a limit above what its
# stack holds: a container on a cycle is written `[...]` where another container of its cycle is
# open above it, so its text depends on where it stands. The splice gives what Python's own str()
# gives at the same point: the text, or RecursionError where the interpreter bounds C recursion
# below the text's depth (3.12 on). A read-only mapping holds each value, so the walk itself does
# not go round the cycle.
CYCLES_ENTERED_TWICE = r"""
import sys, types
from velmo.utils.yaml.markup import Processor

sys.setrecursionlimit(100000)
def lists(entry_first):
    chain = [[] for _ in range(20001)]
    entry = [chain[0]]
    for outer, inner in zip(chain, chain[1:]):
        outer.append(inner)
    chain[-1].append(entry)
    return [entry, chain[0]] if entry_first else [chain[0], entry]  # 20004 levels of text either way
def linked_dicts():
    nodes = [{} for _ in range(25000)]
    for before, after in zip(nodes, nodes[1:]):
        before[0] = after
        after[1] = before
    return {'head': nodes[0], 'tail': nodes[-1]}  # 25002 levels of text
def python_text(value):
    try:
        return 'x %s y' % (value,)
    except RecursionError:
        return 'RecursionError'
def spliced(value):
    try:
        return Processor(True, False, False, False, False, False)(
            {'b': 'x %{a.k} y', 'a': types.MappingProxyType({'k': value})})['b']
    except Exception as e:
        return type(e.__cause__ or e).__name__
print(repr([spliced(value) == python_text(value) for value in (lists(True), lists(False), linked_dicts())]))
"""


def test_cycles_entered_from_two_places_give_the_text_python_gives():
    result = run_python(CYCLES_ENTERED_TWICE)
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == [True, True, True]


# A small value whose text is huge: 28 lists, each holding the next one twice, the last holding
# the first (a few YAML anchors and one recursive alias give it). On the same main thread at a
# limit above what its stack holds, the program's signal handlers run while the processor reads
# such a value before making its text, as they run while Python makes the text: a watchdog's
# KeyboardInterrupt ends the call at once, and a handler that empties the lists, drops them and
# turns the collector off leaves the data and the collector as it set them.
DOUBLING_CYCLE = r"""
import gc, signal, sys, time, types
from velmo.utils.yaml.markup import Processor

sys.setrecursionlimit(100000)
lists = [[] for _ in range(28)]
for outer, inner in zip(lists, lists[1:]):
    outer.extend([inner, inner])
lists[-1].append(lists[0])
data = {'b': 'x %{a.k} y', 'a': types.MappingProxyType({'k': lists[0]})}

def interrupt(signum, frame):
    raise KeyboardInterrupt
def cut(signum, frame):
    for inner in lists[1:]:
        inner.clear()
    del lists[1:]
    gc.collect()
    gc.disable()
signal.signal(signal.SIGALRM, {'interrupt': interrupt, 'cut': cut}[sys.argv[1]])
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    outcome = Processor(True, False, False, False, False, False)(data)['b']
except KeyboardInterrupt:
    outcome = 'KeyboardInterrupt'
print(repr((outcome, time.monotonic() - start < 3, gc.isenabled())))
"""


@pytest.mark.parametrize("handler, expected", [
    ("interrupt", ("KeyboardInterrupt", True, True)),
    pytest.param("cut", ("x [[], []] y", True, False), marks=pytest.mark.skipif(
        sys.version_info >= (3, 12), reason="the text is made at once, in the interpreter's own repr")),
])
def test_signal_handlers_run_while_a_value_is_read_before_its_text(handler, expected):
    result = run_python(DOUBLING_CYCLE, args=[handler])
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == expected


# A signal handler that raises MemoryError or RecursionError (a memory watchdog) from inside the
# processor's first measure of the stack its text takes per level, in the repr of its own nested
# dicts: a gc callback that sees those dicts arms the timer and makes the collection long, so the
# handler runs at the next check for signals. Its exception comes out of the call as from any
# other place: a MarkupError caused by it.
HANDLER_IN_MEASURE = r"""
import gc, signal, sys
from velmo.utils.yaml.markup import Processor

def measuring(objects):
    for value in objects:
        while type(value) is dict and len(value) == 1 and '' in value:
            value = value['']
        if type(value).__name__ == 'StackProbe':
            return True
    return False
ran, young = [], []
def handler(signum, frame):
    ran.append(measuring(gc.get_objects()))
    raise {'MemoryError': MemoryError, 'RecursionError': RecursionError}[sys.argv[1]]('raised by the handler')
def callback(phase, info):
    if phase == 'start' and measuring(gc.get_objects(0)):
        gc.callbacks.remove(callback)
        young.extend([] for _ in range(400000))
        signal.setitimer(signal.ITIMER_REAL, 0.002)
signal.signal(signal.SIGALRM, handler)
hold = [{} for _ in range(200)]  # the dict free list emptied: the measure's dicts are allocated
gc.callbacks.append(callback)
gc.set_threshold(1)
try:
    outcome = Processor(True, False, False, False, False, False)({'a': [1, 2], 'b': 'x %{a} y'})['b']
except Exception as e:
    outcome = '%s/%s' % (type(e).__name__, type(e.__cause__).__name__)
gc.set_threshold(700)
print(repr((ran, outcome)))
"""


@pytest.mark.parametrize("raised", ["MemoryError", "RecursionError"])
def test_an_exception_of_a_handler_run_while_the_stack_is_measured_comes_out(raised):
    result = run_python(HANDLER_IN_MEASURE, args=[raised])
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == ([True], "MarkupError/" + raised)


# Shallow values in threads with small stacks: where the same steps in Python make the text with
# room to spare, so does the processor (what is kept free below the last level suits the thread).
# The child runs one row in a thread of its own, after a splice on the main thread.
SMALL_THREAD = r"""
import sys, threading
from velmo.utils.yaml.markup import Processor

def process(data):
    return Processor(True, False, False, False, False, False)(data)

class Failing:
    def __iter__(self):
        raise ValueError('cannot iterate')
    def __repr__(self):
        return 'Failing()'

class Nested:
    # Left as it is by the walk; its text is that of nested lists.
    def __init__(self, levels):
        self.inner = 'leaf'
        for _ in range(levels):
            self.inner = [self.inner]
    def __str__(self):
        return repr(self.inner)

def report(value):
    try:
        process({'k': [value]})
    except Exception as e:
        return '%s/%s' % (type(e).__name__, type(e.__cause__).__name__)

ROWS = {
    'reference': lambda: process({'a': [1], 'b': 'x %{a} y'})['b'],
    'report': lambda: report(Failing()),
    'nested': lambda: process({'a': Nested(300), 'b': 'x %{a} y'})['b'] == 'x ' + str(Nested(300)) + ' y',
}
process({'a': [1], 'b': 'x %{a} y'})
out = []
def run():
    try:
        out.append(ROWS[sys.argv[1]]())
    except BaseException as e:
        out.append('%s/%s' % (type(e).__name__, type(e.__cause__).__name__))
threading.stack_size(int(sys.argv[2]) * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(repr(out[0]))
"""


@pytest.mark.parametrize("row, kib, expected", [
    ("reference", 64, "x [1] y"),
    ("report", 64, "MarkupError/ValueError"),
    ("nested", 128, True),  # 300 nested lists: about 45 KB of the interpreter's list repr
])
def test_shallow_text_in_a_small_thread(row, kib, expected):
    result = run_python(SMALL_THREAD, args=[row, str(kib)])
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == expected


# Python code that runs while a value's text is made, and sets the recursion limit (or another
# thread does meanwhile), under a limit raised far above what the stack holds: as without the
# processor, the limit is set as asked and the text or the failure report is made.
LIMIT_INSIDE = r"""
import sys, threading
from velmo.utils.yaml.markup import Processor

def process(data):
    return Processor(True, False, False, False, False, False)(data)

class SetsLimit:
    def __str__(self):
        sys.setrecursionlimit(2000)
        return 'set'

class FailingSetsLimit:
    def __iter__(self):
        raise ValueError('cannot iterate')
    def __format__(self, spec):
        sys.setrecursionlimit(2000)
        return 'failing'

def splice_while_another_thread_lowers_it():
    inside, lowered = threading.Event(), threading.Event()
    class Waits:
        def __str__(self):
            inside.set()
            lowered.wait(30)
            return str(len('g'))
    def lower():
        inside.wait(30)
        sys.setrecursionlimit(1000)
        lowered.set()
    other = threading.Thread(target=lower)
    other.start()
    try:
        return process({'a': Waits(), 'b': 'x %{a} y'})['b']
    finally:
        other.join(60)

def report():
    try:
        process({'k': FailingSetsLimit()})
    except Exception as e:
        return '%s/%s' % (type(e).__name__, type(e.__cause__).__name__)

ROWS = {
    'splice': lambda: process({'a': SetsLimit(), 'b': 'x %{a} y'})['b'],
    'report': report,
    'other-thread': splice_while_another_thread_lowers_it,
}
sys.setrecursionlimit(100000)
try:
    got = ROWS[sys.argv[1]]()
except Exception as e:
    got = '%s/%s: %s' % (type(e).__name__, type(e.__cause__).__name__, e)
print(repr((got, sys.getrecursionlimit())))
"""


@pytest.mark.parametrize("row, expected", [
    ("splice", ("x set y", 2000)),
    ("report", ("MarkupError/ValueError", 2000)),
    ("other-thread", ("x 1 y", 1000)),
])
def test_recursion_limit_set_while_a_text_is_made(row, expected):
    result = run_python(LIMIT_INSIDE, args=[row])
    assert result.returncode == 0, result.stderr[-2000:]
    assert ast.literal_eval(result.stdout) == expected


# --- the string loop ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("100% sure", "100% sure"),
        ("{x}", "{x}"),
        ("%{}", "%{}"),
        ("a%b{c}", "a%b{c}"),
        ("%FOO{x} %ENV{MARKUP_HOME}", "%FOO{x} /home/u"),
        ("dir %ENV{MARKUP_HOME}/x", "dir /home/u/x"),
        ("%ENV{ MARKUP_HOME }", "/home/u"),
        ("%ENV{MARKUP-HOME}", "%ENV{MARKUP-HOME}"),
        ("a%ENV{MARKUP_NOPE}b", "ab"),
        ("%ENV{MARKUP_NOPE}", ""),
        ("%ENV{MARKUP_PORT}", "8080"),
        ("%ENV{MARKUP_USER} and %{b}", "jane and 5"),
        ("%ENV{MARKUP_INDIRECT}", "5 /home/u"),
        ("%ENC{}", "%ENC{}"),
        ("%ENC{ }", "%ENC{ }"),
        ("%ENC{, prefix=lab}", "%ENC{, prefix=lab}"),
        ("%{a.%ENV{MARKUP_USER}}", None),
    ],
)
def test_string_loop(env, text, expected):
    env.setenv("MARKUP_PORT", "8080")
    env.setenv("MARKUP_INDIRECT", "%{b} %ENV{MARKUP_HOME}")
    data = {"b": 5, "s": text, "a": {}}
    if expected is None:  # the reference, tried first, takes the path a.%ENV{MARKUP_USER
        assert str(failure(data).__cause__) == CAUGHT.format("s", "%{a.%ENV{MARKUP_USER}")
    else:
        assert Processor()(data)["s"] == expected


def test_markup_kinds_are_expanded_in_priority_order():
    def recording(name):
        def handler(self, match, data, index, locations=None):
            self.calls.append(name)
            return data.replace(match.group(0), name[2:5])

        return handler

    Recording = type("Recording", (Processor,), {name: recording(name) for name in HANDLERS})
    processor = Recording()
    processor.calls = []
    text = "%CALLABLE{m.f} %ENC{x} %ASK{q} %INCLUDE{f} %ENV{A} %{b} %ENV{A}"
    assert processor({"k": text}) == {"k": "cal enc ask fil env ref env"}
    assert processor.calls == HANDLERS
    processor = Recording(reference=False)
    processor.calls = []
    assert processor({"k": "%{b}"}) == {"k": "%{b}"} and processor.calls == []


@pytest.mark.parametrize("handler", HANDLERS)
def test_handlers_given_no_match_change_nothing(handler):
    result = getattr(Processor(), handler)(None, "%{a} %ENV{B}", ["k"], locations={})
    assert result is (None if handler == "p_reference_markup" else "%{a} %ENV{B}")


def test_two_callables_on_one_line_are_one_markup():
    match = markup.CALLABLE_PATTERN.search("%CALLABLE{a.b(1)} and %CALLABLE{c()}")
    assert match.group(2) == "a.b" and match.group(4) == "1)} and %CALLABLE{c("
    assert match.group(0) == "%CALLABLE{a.b(1)} and %CALLABLE{c()}"
    assert len(markup.CALLABLE_PATTERN.findall("%CALLABLE{a.b(1)}\n%CALLABLE{c()}")) == 2


def test_loop_that_comes_back_to_an_earlier_text_fails(env):
    env.setenv("MARKUP_A", "%ENV{MARKUP_B}")
    env.setenv("MARKUP_B", "%ENV{MARKUP_A}")
    error = failure({"k": "%ENV{MARKUP_A}"})
    assert str(error) == WALK.format(["k"], "%ENV{MARKUP_A}")
    assert str(error.__cause__) == RECURSION.format("k", "%ENV{MARKUP_A}")


def test_loop_that_keeps_growing_is_given_up(tmp_path):
    grow = tmp_path / "grow.yaml"
    grow.write_text(f"'x %INCLUDE{{{grow}}}'\n")
    error = failure({"k": [f"%INCLUDE{{{grow}}}"]})
    assert str(error.__cause__) == (
        f"Markups still expanding after 10000 passes: \nIndex:  k.0\nMarkup: %INCLUDE{{{grow}}}\n")


@pytest.mark.parametrize(
    "kwargs, data, path, cause",
    [
        # each level of written-back text brings the reference back twice
        ({"ask": False, "callable": False}, {"servers": ["x and %{b}"], "b": "%{b} and %{b}"},
         ["servers", 0], "Markups expanded past 1000000 characters"),
        # a written-back list whose item doubles a text at each level
        ({}, {"k": "%{l}%{l}", "l": ["%{l}%{l}"]}, ["k"], "Markups expanded past 1000000 characters"),
    ],
)
def test_runaway_expansion_ends_promptly(kwargs, data, path, cause):
    start = time.perf_counter()
    error = failure(data, Processor(**kwargs))
    assert time.perf_counter() - start < 5
    assert str(error).startswith(f"Caught error while processing markups: \nIndex:  {path}\n")
    assert str(error.__cause__).startswith(cause)


def test_nested_loops_share_the_pass_limit(env):
    # A written-back list of 50 strings of 250 passes each: each loop alone stays far below the
    # limit, the string that brought them in does not.
    for i in range(250):
        env.setenv(f"MARKUP_E{i}", "")
    item = "".join(f"%ENV{{MARKUP_E{i}}}" for i in range(250))
    error = failure({"k": "%{l}", "l": [item] * 50}, Processor(ask=False, callable=False))
    assert str(error.__cause__).startswith("Markups still expanding after 10000 passes: \nIndex:  k.")
    assert Processor(ask=False, callable=False)({"l": [item] * 50}) == {"l": [""] * 50}


def test_a_reference_pass_that_changes_nothing_is_not_written_back():
    data = {"a": " %{b}", "b": "%{b}"}
    error = failure(data, Processor(ask=False, callable=False, env_var=False))
    assert str(error.__cause__) == RECURSION.format("b", "%{b}")
    assert data["a"] == " %{b}"


# --- references and write-back -----------------------------------------------------------------

@pytest.mark.parametrize(
    "data, expected",
    [
        ({"a": "%{b}", "b": 5}, 5),
        ({"a": "port %{b}", "b": 5}, "port 5"),
        ({"a": "%{b} and %{b}", "b": "x"}, "x and x"),
        ({"a": " %{b}", "b": 5}, " 5"),
        ({"a": "x %{b}", "b": {"c": 1}}, "x {'c': 1}"),
        ({"a": "%{b}", "b": None}, None),
        ({"a": "%{ b }", "b": True}, True),
        ({"a": "%{b.1}", "b": [10, 20]}, 20),
    ],
)
def test_reference_values(data, expected):
    result = Processor()(data)["a"]
    assert result == expected and type(result) is type(expected)


def test_reference_results_are_written_back():
    data = {"x": [1, "%{n}"], "a": "%{x}", "t": "y", "s": "see %{t}", "l": [0, "%{m}"], "m": {"k": 1},
            "n": 5, "num": "%{n}", "two": "%{p} and %{q}", "p": "1", "q": "2"}
    result = Processor()(data)
    assert data["a"] is data["x"] and result["a"] == [1, 5] and result["a"] is not data["x"]
    assert data["s"] == result["s"] == "see y"
    assert data["l"][1] is data["m"] and result["l"][1] == {"k": 1} and result["l"][1] is not data["m"]
    assert data["num"] == "%{n}" and result["num"] == 5  # a number is not stored
    assert data["two"] == result["two"] == "1 and 2"


def test_missing_reference_and_write_back_failures():
    error = failure({"a": "%{x.y}", "x": {}})
    assert str(error.__cause__) == CAUGHT.format("a", "%{x.y}") and isinstance(error.__cause__.__cause__, KeyError)
    # A reference in a list that another markup produced has no place in the caller's data.
    error = failure({"a": "%CALLABLE{" + HERE + ".with_reference}", "b": "x"})
    assert str(error) == WALK.format(["a", 0], "%{b}") and isinstance(error.__cause__, TypeError)


# --- environment and prompts -------------------------------------------------------------------

def test_prompts_name_the_key_path(monkeypatch):
    prompts = []
    monkeypatch.setattr(markup, "ask_for_input", lambda prompt_text: prompts.append(prompt_text) or "abc  ")
    long_a, long_b = "k" * 50, "m" * 50
    data = {"a": {"b": "%ASK{}"}, "devices": {"r1": {"password": "%ASK{ enable secret }"}},
            "servers": ["user %ASK{} on %ASK{}"], long_a: {long_b: "%ASK{x}"}}
    result = Processor()(data)
    assert prompts == ["\nEnter value for a.b: ",
                       "\nEnter value for devices.r1.password\nenable secret: ",
                       "\nEnter value for servers.0: ",
                       f"\nEnter value for {long_a}.\n{long_b}\nx: "]
    assert result["servers"] == ["user abc   on abc  "] and result["a"]["b"] == "abc  "
    prompts.clear()
    assert Processor()("%ASK{}") == "abc  " and prompts == ["\nEnter value for : "]


def test_ask_for_input_reads_like_input_through_a_pipe():
    code = "from velmo.utils.yaml.markup import Processor\nprint(repr(Processor()({'user': 'id %ASK{login}'})))"
    result = run_python(code, stdin="  jane doe  \nignored\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "\nEnter value for user\nlogin: {'user': 'id   jane doe  '}\n"

    code = ("from velmo.utils.yaml.markup import Processor\n"
            "try:\n    Processor()({'user': '%ASK{}'})\n"
            "except Exception as e:\n    print('|', type(e).__name__, type(e.__cause__).__name__)")
    result = run_python(code, stdin="")
    assert result.stdout == "\nEnter value for user: | MarkupError EOFError\n"


# --- encoded secrets ----------------------------------------------------------------------------

@pytest.fixture
def config(tmp_path, monkeypatch):
    """Writes the framework configuration file and points the framework at it."""
    path = tmp_path / "velmo.conf"
    path.write_text("")
    monkeypatch.setenv("VELMO_CONFIG", str(path))

    def write(text):
        path.write_text(text)

    return write


def markup_records(caplog):
    return [r for r in caplog.records if r.name == "velmo.utils.yaml.markup"]


def test_encoded_secret_with_a_configured_key(config, env, caplog):
    pytest.importorskip("cryptography")
    fernet = "velmo.utils.glimmet.FernetSecretStringRepresenter"
    config(f"[secrets]\nstring.representer = {fernet}\nstring.key = "
           f"{glimmet.FernetSecretStringRepresenter.keygen()}\n")
    encoded = glimmet.SecretString.from_plaintext("p@ss %ENV{MARKUP_USER}").data
    data = {"pw": f"%ENC{{{encoded}}}", "line": f"a %ENC{{ {encoded} , prefix = string }} b %ENC{{{encoded}}}"}
    caplog.set_level(logging.WARNING)
    assert Processor()(data) == {"pw": "p@ss jane", "line": "a p@ss jane b p@ss jane"}
    assert markup_records(caplog) == []
    error = failure({"pw": "%ENC{not a token}"})
    assert type(error.__cause__) is Exception and "has the wrong format" in str(error.__cause__)


def test_fallback_key_warning_once_per_representer_class(config, monkeypatch, caplog):
    for cls in (glimmet.ObscuringSecretStringRepresenter, glimmet.PlainTextSecretStringRepresenter):
        monkeypatch.setattr(cls, "LOGGED_KEY_WARNING", False)
    config("[secrets]\nplain.representer = velmo.utils.glimmet.PlainTextSecretStringRepresenter\n")
    obscured = glimmet.SecretString.from_plaintext("hidden").data
    data = {"a": f"%ENC{{{obscured}}}", "b": [f"%ENC{{{obscured}}}"], "c": "%ENC{shown, prefix=plain}"}
    caplog.set_level(logging.WARNING)
    assert Processor()(data) == {"a": "hidden", "b": ["hidden"], "c": "shown"}
    assert Processor()(data) == {"a": "hidden", "b": ["hidden"], "c": "shown"}
    records = markup_records(caplog)
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.WARNING, KEY_WARNING)] * 2
    assert glimmet.ObscuringSecretStringRepresenter.LOGGED_KEY_WARNING is True
    assert glimmet.PlainTextSecretStringRepresenter.LOGGED_KEY_WARNING is True
    assert glimmet.BaseSecretStringRepresenter.LOGGED_KEY_WARNING is False


@pytest.mark.parametrize("handler", ["p_enc_markup", "p_file_markup"])
def test_a_class_dropped_while_a_handler_uses_it(handler):
    # Python code run by the handler (the truth of the representer's warning flag; the keys of
    # the processor's kwargs, unpacked to make the processor for an included file) moves the
    # object to another class and collects, so that the class the handler took is held by
    # nothing else: the handler goes on with it as Python code holding it would.
    code = f"""
import gc
from velmo.utils.yaml import markup
from velmo.utils.yaml.markup import Processor

class Other(Processor):
    pass

def dropping(obj):
    class Drops:
        def __bool__(self):
            obj.__class__ = Other
            gc.collect()
            return False
    return Drops()

handler = {handler!r}
if handler == 'p_enc_markup':
    class Meta(type):
        def __getattribute__(cls, name):
            if name == 'LOGGED_KEY_WARNING':
                return dropping(secret.representer)
            return type.__getattribute__(cls, name)
    secret = type('Secret', (), {{'plaintext': 'shown'}})()
    secret.representer = Meta('Representer', (), {{'key': 'k', 'DEFAULT_KEY': 'k'}})()
    markup.SecretString = lambda secret_string, prefix=None: secret
    print(Processor()({{'a': '%ENC{{x}}'}}))
else:
    class Kwargs(dict):
        def keys(self):
            bool(dropping(processor))
            return dict.keys(self)
        def __iter__(self):  # no copy of the dict's own storage: keys() is called
            return dict.__iter__(self)
    class Loader:
        def __init__(self, markupprocessor):
            self.made = type(markupprocessor).__name__
        def load(self, path, locations=None):
            return self.made
    processor = type('Sub', (Processor,), {{}})(yaml_loader_cls=Loader)
    processor.kwargs = Kwargs(processor.kwargs)
    print(processor({{'a': '%INCLUDE{{f}}'}}))
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("{'a': 'shown'}\n" if handler == "p_enc_markup" else "{'a': 'Sub'}\n")


# --- includes ----------------------------------------------------------------------------------

def test_include_without_a_loader_class(tmp_path, env):
    (tmp_path / "map.yaml").write_text("host: r1\nuser: '%ENV{MARKUP_USER}'\nlist: ['%ENV{MARKUP_HOME}']\n")
    (tmp_path / "five.yaml").write_text("5\n")
    (tmp_path / "hello.yaml").write_text("hello %ENV{MARKUP_USER}\n")
    (tmp_path / "empty.yaml").write_text("")
    env.chdir(tmp_path)
    data = {"m": "%INCLUDE{ map.yaml }", "n": "port %INCLUDE{five.yaml}", "t": "say %INCLUDE{hello.yaml}!",
            "twice": "%INCLUDE{hello.yaml} / %INCLUDE{hello.yaml}", "e": "%INCLUDE{empty.yaml}"}
    assert Processor()(data) == {"m": {"host": "r1", "user": "jane", "list": ["/home/u"]}, "n": 5,
                                 "t": "say hello jane!", "twice": "hello jane / hello jane", "e": None}
    assert data["m"] == "%INCLUDE{ map.yaml }"  # include results are not written back
    error = failure({"l": ["%INCLUDE{missing.yaml}"]})
    assert str(error) == WALK.format(["l", 0], "%INCLUDE{missing.yaml}")
    assert type(error.__cause__) is FileNotFoundError


def test_include_through_the_loader_hangs_the_file_tree(env):
    env.chdir(FIXTURES)
    env.setenv("MARKUP_TEST_USER", "jane")
    locations = {}
    data = Loader(markupprocessor=Processor(yaml_loader_cls=Loader)).load("testbed.yaml", locations=locations)
    assert data == {"testbed": {"name": "lab", "domain": "example.net"},
                    "devices": {"r1": {"os": "iosxe",
                                       "credentials": {"default": {"username": "jane",
                                                                   "enable": {"secret": "s3cret"}}}},
                                "r2": {"os": "iosxe", "login": "jane@example.net"}}}
    node = locations["devices"]["r1"]["credentials"]
    assert (node.file, node.line, node.column) == ("testbed.yaml", 6, 4)
    hung = node["%INCLUDE{credentials.yaml}"]
    assert type(hung) is dict and list(hung) == ["default"]
    default = hung["default"]
    assert isinstance(default, Location) and (default.file, default.line) == ("credentials.yaml", 0)
    enable = default["enable"]["%INCLUDE{enable.yaml}"]  # the included file's own include
    assert type(enable) is dict and (enable["secret"].file, enable["secret"].line) == ("enable.yaml", 0)


def spy_loader(result=None, fills=True, raises=None):
    class Spy:
        made = []

        def __init__(self, **kwargs):
            self.kwargs = kwargs
            Spy.made.append(self)

        def load(self, path, locations=None):
            self.args = (path, locations)
            if raises:
                raise raises
            if fills and locations is not None:
                locations["filled"] = Location()
            return result if result is not None else {"from": path}

    return Spy


def test_include_with_a_loader_class():
    Spy = spy_loader()

    class Sub(Processor):
        pass

    processor = Sub(ask=0, yaml_loader_cls=Spy)
    location = Location()
    tree = {"a": Location({0: Location({"%INCLUDE{ f.yaml }": location})})}
    assert processor({"a": ["%INCLUDE{ f.yaml }"]}, locations=tree) == {"a": [{"from": "f.yaml"}]}
    (spy,) = Spy.made
    fresh = spy.kwargs["markupprocessor"]
    assert list(spy.kwargs) == ["markupprocessor"] and type(fresh) is Sub and fresh is not processor
    assert fresh.kwargs == processor.kwargs and fresh._inhibit_recurse_exception is False
    assert spy.args == ("f.yaml", {"filled": Location()})
    assert tree["a"][0]["%INCLUDE{ f.yaml }"] is spy.args[1]

    Spy = spy_loader(result="text")
    tree = {"other": Location()}
    assert Processor(yaml_loader_cls=Spy)({"a": "x %INCLUDE{f}"}, locations=tree) == {"a": "x text"}
    assert tree == {"other": {}}  # the string has no entry: nothing is hung
    assert Processor(yaml_loader_cls=Spy)({"a": "%INCLUDE{f}"}) == {"a": "text"}
    assert Spy.made[-1].args == ("f", None)

    error = failure({"l": ["ok", "%INCLUDE{f}"]}, Processor(yaml_loader_cls=spy_loader(raises=KeyError("k"))))
    assert str(error.__cause__) == CAUGHT.format("l.1", "%INCLUDE{f}")
    assert isinstance(error.__cause__.__cause__, KeyError)


# --- callables ---------------------------------------------------------------------------------

CALLS = []


def record(*args):
    CALLS.append(args)
    return "called"


def listing():
    return ["%ENV{MARKUP_USER}", 1]


def number():
    return 7


def text():
    return "T %ENV{MARKUP_USER}"


def missing():
    raise KeyError("k")


def with_reference():
    return ["%{b}"]


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ("1, 'x', [1, 2]", (1, "x", [1, 2])),
        ("a, b, c", ("a", "b", "c")),
        ("a,b", ("a", "b")),
        ("'a,b'", ("a,b",)),
        ("x, 'a,b'", ("x", "a,b")),
        ("[1, 2], x", ([1, 2], "x")),
        ("x, [1, 2]", ("x", [1, 2])),
        ("x, 1, 2", ("x", 1, 2)),
        ("(1, 2)", ((1, 2),)),
        ("{'k': 1}, {1, 2}", ({"k": 1}, {1, 2})),
        ("True, None, 1.5, -3", (True, None, 1.5, -3)),
        ("a b, 1", ("a b", 1)),
        ("hello world", ("hello world",)),
        ("1,,2", (1, "", 2)),
        ("[1, x], 2", ("[1", "x]", 2)),
        ("f(1, 2)", ("f(1", "2)")),
        ("1, [2, 3", (1, "[2", 3)),
        (", 1, 2 ,", (1, 2)),
        (" ,\t, ", ()),
        ("", ()),
    ],
)
def test_callable_arguments(arguments, expected):
    CALLS.clear()
    assert Processor()({"k": f"%CALLABLE{{{HERE}.record({arguments})}}"}) == {"k": "called"}
    assert CALLS == [expected] and [type(a) for a in CALLS[0]] == [type(a) for a in expected]


def test_callable_results(env):
    CALLS.clear()
    data = {"none": f"%CALLABLE{{ {HERE}.record }}", "list": f"%CALLABLE{{{HERE}.listing()}}",
            "num": f"n = %CALLABLE{{{HERE}.number()}}", "text": f"<%CALLABLE{{{HERE}.text}}>",
            "twice": f"%CALLABLE{{{HERE}.record}} %CALLABLE{{{HERE}.record}}", "one": f"%CALLABLE{{{HERE}.record(1)}}"}
    assert Processor()(data) == {"none": "called", "list": ["jane", 1], "num": 7, "text": "<T jane>",
                                 "twice": "called called", "one": "called"}
    assert CALLS == [(), (), (1,)]  # the same markup twice in one string is called once


@pytest.mark.parametrize(
    "name, cause",
    [
        (f"{HERE}.missing", KeyError),
        ("collections", TypeError),  # a module is not callable
        (f"{HERE}.record (1)", ImportError),  # the blank belongs to the name
    ],
)
def test_callable_failures(name, cause):
    error = failure({"l": [f"%CALLABLE{{{name}}}"]})
    assert str(error) == WALK.format(["l", 0], f"%CALLABLE{{{name}}}")
    if cause is KeyError:
        assert str(error.__cause__) == CAUGHT.format("l.0", f"%CALLABLE{{{name}}}")
        assert isinstance(error.__cause__.__cause__, KeyError)
    else:
        assert type(error.__cause__) is cause
