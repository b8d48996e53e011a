import abc
import collections.abc
import inspect
import re
import subprocess
import sys
import textwrap
import types
from collections import OrderedDict

import pytest

from velmo.utils import dicts
from velmo.utils.dicts import LIST_EXTEND_PATTERN, recursive_cast, recursive_setdefault, recursive_update


class Record(collections.abc.MutableMapping):
    """A mutable mapping that is not a dict."""

    def __init__(self, *args, **kwargs):
        self.data = dict(*args, **kwargs)

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def self_containing():
    d = {"a": 1}
    d["self"] = d
    return d


def test_module_namespace_and_signatures():
    assert {"re", "Mapping", "MutableSequence", "LIST_EXTEND_PATTERN"} <= set(vars(dicts))
    assert dicts.Mapping is collections.abc.Mapping
    assert dicts.MutableSequence is collections.abc.MutableSequence
    assert dicts.re is re
    assert str(inspect.signature(recursive_update)) == "(a, b, *, list_extend=False)"
    assert str(inspect.signature(recursive_setdefault)) == "(a, b)"
    assert str(inspect.signature(recursive_cast)) == "(d, type_)"
    with pytest.raises(TypeError, match=r"^recursive_update\(\) takes 2 positional arguments but 3 were given$"):
        recursive_update({}, {}, True)


@pytest.mark.parametrize(
    "key, name",
    [
        ("%EXTEND_LIST{l}", "l"),
        ("%EXTEND_LIST{ a b }", "a b"),
        ("%EXTEND_LIST{\tx }", "\tx"),
        ("%EXTEND_LIST{l}\n", "l"),
        ("%EXTEND_LIST{}", None),
        ("%extend_list{l}", None),
        (" %EXTEND_LIST{l}", None),
        ("%EXTEND_LIST{l}x", None),
    ],
)
def test_list_extend_pattern(key, name):
    assert LIST_EXTEND_PATTERN.pattern == "^%EXTEND_LIST{ *(.+?) *}$"
    assert LIST_EXTEND_PATTERN.flags == re.UNICODE
    match = LIST_EXTEND_PATTERN.match(key)
    assert (match.groups()[0] if match else None) == name


# --- recursive_update ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, list_extend, expected",
    [
        ({"l": [1], "n": 1}, {"%EXTEND_LIST{l}": [2, 3], "n": 2}, True, {"l": [1, 2, 3], "n": 2}),
        ({"l": [1], "n": 1}, {"%EXTEND_LIST{l}": [2, 3], "n": 2}, False,
         {"l": [1], "n": 2, "%EXTEND_LIST{l}": [2, 3]}),
        ({}, {"%EXTEND_LIST{ new }": [1]}, True, {"new": [1]}),
        ({}, {"%EXTEND_LIST{l}": 5, "%EXTEND_LIST{m}": (2,), "%EXTEND_LIST{}": [1], "%extend_list{l}": [1]}, True,
         {"%EXTEND_LIST{l}": 5, "%EXTEND_LIST{m}": (2,), "%EXTEND_LIST{}": [1], "%extend_list{l}": [1]}),
        ({"top": {"l": [1]}}, {"top": {"%EXTEND_LIST{l}": [2]}}, True, {"top": {"l": [1], "%EXTEND_LIST{l}": [2]}}),
        ({"%EXTEND_LIST{l}": {"x": 1}}, {"%EXTEND_LIST{l}": {"y": 2}}, True, {"%EXTEND_LIST{l}": {"x": 1, "y": 2}}),
        ({"x": {"y": 1}}, {"x": {"z": 2}}, False, {"x": {"y": 1, "z": 2}}),
        ({"x": {"y": 1}}, {"x": 5}, False, {"x": 5}),
        ({}, {1: [2]}, False, {1: [2]}),
        ({"a": {"b": {"c": 1, "d": [1]}}}, {"a": {"b": {"d": [2], "e": {}}}}, True,
         {"a": {"b": {"c": 1, "d": [2], "e": {}}}}),
    ],
)
def test_recursive_update(a, b, list_extend, expected):
    result = recursive_update(a, b, list_extend=list_extend)
    assert result is a
    assert a == expected


def test_recursive_update_identities():
    a = {"l": [1], "x": {"y": 1}, "s": 5}
    inner, target = a["x"], a["l"]
    b = {"%EXTEND_LIST{l}": [2], "x": {"z": 2}, "s": {"t": 1}, "new": OrderedDict(k={"v": 1})}
    recursive_update(a, b, list_extend=1)
    assert a["l"] is target and target == [1, 2]  # extended in place
    assert a["x"] is inner  # merged in place
    assert a["s"] is b["s"]  # a non-mapping is replaced by b's own mapping
    assert a["new"] == {"k": {"v": 1}} and type(a["new"]) is dict  # rebuilt level by level
    assert a["new"]["k"] is not b["new"]["k"]

    b = {"%EXTEND_LIST{new}": [1]}
    assert recursive_update({}, b, list_extend=True)["new"] is not b["%EXTEND_LIST{new}"]
    b = {"%EXTEND_LIST{l}": [1]}
    assert recursive_update({"l": "x"}, b, list_extend=True)["l"] is b["%EXTEND_LIST{l}"]


def test_recursive_update_extend_list_order_counts():
    b = {"x": [9], "%EXTEND_LIST{x}": [3]}
    a = recursive_update({}, b, list_extend=True)
    assert a == {"x": [9, 3]} and a["x"] is b["x"] and b["x"] == [9, 3]

    b = OrderedDict([("x", [9]), ("%EXTEND_LIST{x}", [3])])
    b.move_to_end("x")  # b's own item order is the one followed
    assert recursive_update({"x": [1]}, b, list_extend=True) == {"x": [9]}


def test_recursive_update_non_mappings_come_back():
    b = {"a": 1}
    assert recursive_update([1], b) is b
    a = {"a": 1}
    assert recursive_update(a, 5) == 5 and a == {"a": 1}
    assert recursive_update(None, None) is None


def test_recursive_update_extend_list_needs_text_keys():
    a = {"done": 1}
    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        recursive_update(a, {"x": 1, 1: [2], "y": 2}, list_extend=True)
    assert a == {"done": 1, "x": 1}  # merged so far, nothing rolled back


def test_recursive_update_any_mapping():
    a = Record(x=Record(y=1), l=[1])
    b = types.MappingProxyType({"x": {"z": 2}, "%EXTEND_LIST{l}": [2]})
    assert recursive_update(a, b, list_extend=True) is a
    assert a.data["x"].data == {"y": 1, "z": 2} and a["l"] == [1, 2]

    with pytest.raises(TypeError, match="does not support item assignment"):
        recursive_update(types.MappingProxyType({}), {"x": 1})


# --- recursive_setdefault / recursive_cast -----------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ({"a": 1, "m": {"x": 1}}, {"a": 2, "b": 3, "m": {"x": 2, "y": 3}}, {"a": 1, "m": {"x": 1, "y": 3}, "b": 3}),
        ({"m": 5}, {"m": {"x": 1}}, {"m": 5}),
        ({"m": {"x": 1}}, {"m": 5}, {"m": {"x": 1}}),
        ({"m": None}, {"m": {"x": 1}}, {"m": None}),
        ({}, {"%EXTEND_LIST{l}": [1]}, {"%EXTEND_LIST{l}": [1]}),
        (Record(m=Record(x=1)), {"m": {"y": 2}}, Record(m=Record(x=1, y=2))),
    ],
)
def test_recursive_setdefault(a, b, expected):
    assert recursive_setdefault(a, b) is a
    assert a == expected


def test_recursive_setdefault_builds_new_levels():
    b = {"m": {"x": [1]}}
    a = recursive_setdefault({}, b)
    assert a == b and a["m"] is not b["m"] and a["m"]["x"] is b["m"]["x"]
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        recursive_setdefault({}, None)


def test_recursive_cast():
    src = {"a": {"b": 1}, "l": [{"c": 2}]}
    result = recursive_cast(src, OrderedDict)
    assert type(result) is OrderedDict and type(result["a"]) is OrderedDict
    assert result["l"] is src["l"] and type(result["l"][0]) is dict
    assert src == {"a": {"b": 1}, "l": [{"c": 2}]} and type(src["a"]) is dict
    assert recursive_cast(OrderedDict(a=OrderedDict(b={})), dict) == {"a": {"b": {}}}
    with pytest.raises(AttributeError, match="'list' object has no attribute 'items'"):
        recursive_cast({"a": 1}, list)


# --- module globals and recursion --------------------------------------------------------------------


def test_patched_globals_are_honoured(monkeypatch):
    class NoMapping(abc.ABC):
        pass

    monkeypatch.setattr(dicts, "Mapping", NoMapping)
    b = {"x": 1}
    assert recursive_update({}, b) is b  # nothing counts as a mapping now
    assert recursive_setdefault({"x": {"y": 1}}, {"x": {"z": 1}}) == {"x": {"y": 1}}
    monkeypatch.undo()

    monkeypatch.setattr(dicts, "MutableSequence", (list, tuple))
    monkeypatch.setattr(dicts, "LIST_EXTEND_PATTERN", re.compile(r"^\+(.+)$"))
    assert recursive_update({"l": [1]}, {"+l": (2, 3)}, list_extend=True) == {"l": [1, 2, 3]}


@pytest.mark.parametrize(
    "name, call",
    [
        ("recursive_update", lambda: recursive_update({}, {"a": {"b": {"c": 1}}})),
        ("recursive_setdefault", lambda: recursive_setdefault({}, {"a": {"b": {"c": 1}}})),
        ("recursive_cast", lambda: recursive_cast({"a": {"b": {"c": 1}}}, dict)),
    ],
)
def test_nested_levels_go_through_the_module_global(monkeypatch, name, call):
    original = getattr(dicts, name)
    calls = []

    def spy(*args):
        calls.append(args[1] if name != "recursive_cast" else args[0])
        return original(*args)

    monkeypatch.setattr(dicts, name, spy)
    assert call() == {"a": {"b": {"c": 1}}}
    assert calls == [{"b": {"c": 1}}, {"c": 1}]


@pytest.mark.parametrize(
    "call",
    [
        lambda d: recursive_update({}, d),
        lambda d: recursive_update({"self": {}}, d),
        lambda d: recursive_setdefault({}, d),
        lambda d: recursive_cast(d, dict),
        lambda d: recursive_cast(d, OrderedDict),
    ],
)
def test_self_containing_data_raises_recursion_error(call):
    with pytest.raises(RecursionError):
        call(self_containing())


def test_deep_nesting_never_crashes():
    # A recursion limit far beyond what the C stack holds must still end in RecursionError.
    script = textwrap.dedent(
        """
        import sys
        from velmo.utils.dicts import recursive_cast, recursive_setdefault, recursive_update
        deep = {}
        for _ in range(300000):
            deep = {"k": deep}
        sys.setrecursionlimit(10**7)
        for call in (lambda: recursive_update({}, deep), lambda: recursive_setdefault({}, deep),
                     lambda: recursive_cast(deep, dict)):
            try:
                call()
            except RecursionError:
                print("RecursionError")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["RecursionError"] * 3


def test_dict_changed_during_merge():
    class Growing:
        armed = False

        def __init__(self, target):
            self.target = target

        def __hash__(self):
            if Growing.armed:
                self.target[len(self.target)] = 0
            return 1

    b = {}
    b["a"] = 1
    b[Growing(b)] = 2
    Growing.armed = True
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        recursive_update({}, b)
