import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from velmo.utils import exceptions as E
from velmo.utils import utils
from velmo.utils.locations import Location, LocSafeLoader

# Line and column below are 0-based, as the loader records them.
#   line 0: a: 1          key a at column 0, value 1 at column 3
#   line 1: b:            key b at column 0
#   line 2:   c: [x, {d: true}]   key c at 2, list element 0 at 6, element 1 at 9, d at 10, true at 13
#   line 3:   e: text     key e at 2, text at 5
DOCUMENT = "a: 1\nb:\n  c: [x, {d: true}]\n  e: text\n"
FILE = "/data/dir/x.yaml"


def pos(line, column, file=FILE):
    return {"file": file, "line": line, "column": column}


def location(line, column, file=FILE, **children):
    loc = Location(children)
    loc.file, loc.line, loc.column = file, line, column
    return loc


@pytest.fixture
def tree():
    tree = {}
    loader = LocSafeLoader(DOCUMENT, locations=tree, file_name=FILE)
    try:
        assert loader.get_single_data() == {"a": 1, "b": {"c": ["x", {"d": True}], "e": "text"}}
    finally:
        loader.dispose()
    return tree


def test_module_namespace():
    from velmo.utils import locations

    assert E.Location is locations.Location
    assert E.chainget is utils.chainget
    assert [name for name in vars(E) if not name.startswith("__")] == [
        "Location", "chainget", "safe_chainget", "SchemaError", "SchemaMissingKeyError",
        "SchemaTypeError", "SchemaValueError", "SchemaUnsupportedKeyError", "SchemaClassError",
        "SchemaFallbackError", "SchemaFallbackLoopError", "SchemaFallbackCall", "SchemaEmptyParserError",
    ]
    assert E.SchemaError.__bases__ == (Exception,)
    assert E.SchemaEmptyParserError.__bases__ == (Exception,)
    for name in ("SchemaMissingKeyError", "SchemaTypeError", "SchemaValueError", "SchemaUnsupportedKeyError",
                 "SchemaClassError", "SchemaFallbackError", "SchemaFallbackLoopError", "SchemaFallbackCall"):
        cls = getattr(E, name)
        assert cls.__bases__ == (E.SchemaError,)
        assert cls.__doc__ is None and cls.format.__doc__ is None
        assert cls.__module__ == "velmo.utils.exceptions"
    assert E.SchemaError.__doc__ == "Error during Schema validation."
    assert E.SchemaError.joinPath.__doc__ is None
    # The module and its look-up function explain themselves in help().
    assert "locations" in E.__doc__ and "TypeError" in E.safe_chainget.__doc__


def test_import_needs_location_from_the_sibling_module():
    script = textwrap.dedent("""
        import sys, types
        fake = types.ModuleType("velmo.utils.locations")
        fake.__file__ = "/nowhere/locations.py"
        sys.modules["velmo.utils.locations"] = fake
        try:
            import velmo.utils.exceptions
        except ImportError as exc:
            print(exc, exc.__cause__, "velmo.utils.exceptions" in sys.modules)
        fake.Location = type("Location", (dict,), {})
        from velmo.utils import exceptions
        print(exceptions.Location is fake.Location)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "cannot import name 'Location' from 'velmo.utils.locations' (/nowhere/locations.py) None False",
        "True",
    ]


@pytest.mark.parametrize(
    "cls, signature, format_signature",
    [
        (E.SchemaError, "(*args, locations=None, **kwargs)", None),
        (E.SchemaMissingKeyError, "(path, keys, locations=None)", "(path, keys, locations)"),
        (E.SchemaUnsupportedKeyError, "(path, keys, locations=None)", "(path, keys, locations)"),
        (E.SchemaTypeError, "(path, schema, data, detail=None, locations=None)",
         "(path, schema, data, detail, locations)"),
        (E.SchemaValueError, "(path, schema, data, detail=None, locations=None)",
         "(path, schema, data, detail, locations)"),
        (E.SchemaClassError, "(path, cls, data, detail=None, locations=None)", "(path, cls, data, detail, locations)"),
        (E.SchemaFallbackError, "(path, data)", "(path, data)"),
        (E.SchemaFallbackLoopError, "(a, b)", "(a, b)"),
        (E.SchemaFallbackCall, "(path, diff_context_retry)", "(path, diff_context_retry)"),
        (E.SchemaEmptyParserError, "(data)", None),
    ],
)
def test_signatures(cls, signature, format_signature):
    assert str(inspect.signature(cls)) == signature
    if format_signature:
        params = list(inspect.signature(cls.format).parameters)[1:]
        assert "(" + ", ".join(params) + ")" == format_signature


# --- SchemaError -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, text, locations",
    [
        ((), {}, "", []),
        (("bad data",), {}, "bad data", []),
        (("bad", 2), {}, "('bad', 2)", []),
        (("t",), {"locations": None}, "t", []),
        (("t",), {"locations": []}, "t", []),
        (("t",), {"locations": [location(2, 4), location(0, 0, file="y.yaml")]}, "t",
         [pos(2, 4), pos(0, 0, file="y.yaml")]),
    ],
)
def test_schema_error(args, kwargs, text, locations):
    error = E.SchemaError(*args, **kwargs)
    assert error.args == args
    assert str(error) == text
    assert error.locations == locations
    assert all(type(entry) is dict and list(entry) == ["file", "line", "column"] for entry in error.locations)


def test_schema_error_failures():
    with pytest.raises(TypeError, match="keyword arguments"):
        E.SchemaError("t", other=1)
    with pytest.raises(AttributeError, match="extract"):
        E.SchemaError("t", locations=[location(1, 1), "not a location"])
    with pytest.raises(TypeError, match="not iterable"):
        E.SchemaError("t", locations=5)


def test_schema_error_keeps_locations_set_by_a_subclass():
    class Early(E.SchemaError):
        def __init__(self, *args, **kwargs):
            self.locations = [{"own": True}]
            super().__init__(*args, **kwargs)

    error = Early("t", locations=[location(3, 1)])
    assert error.locations == [{"own": True}, pos(3, 1)]


@pytest.mark.parametrize(
    "path, expected",
    [
        (None, None),
        ([], None),
        ((), None),
        ("", None),
        (["a", 0, "b"], "a.0.b"),
        ([None], "None"),
        ("ab", "a.b"),
        ([["x", 1], "y.z"], "['x', 1].y.z"),
    ],
)
def test_join_path(path, expected):
    assert E.SchemaError().joinPath(path) == expected
    assert E.SchemaFallbackError(None, None).joinPath(path=path) == expected


# --- safe_chainget ---------------------------------------------------------------------------


def test_safe_chainget_on_a_loaded_document():
    tree = {}
    LocSafeLoader("a: 1\n", locations=tree, file_name=FILE).get_single_data()
    found = E.safe_chainget(tree, ["a", 1])
    assert isinstance(found, Location)
    assert (found.line, found.column, str(found)) == (0, 3, "x.yaml line:1 column:4")
    with pytest.raises(KeyError):
        E.safe_chainget(tree, ["b"])
    # An unhashable last step: the node of the path without it.
    assert E.safe_chainget(tree, ["a", [1]]) is tree["a"]


def test_safe_chainget_retries_only_a_type_error(monkeypatch):
    calls = []

    def chainget(d, path):
        calls.append(list(path))
        raise calls_error.pop(0)

    calls_error = [TypeError("first"), TypeError("second")]
    monkeypatch.setattr(E, "chainget", chainget)
    with pytest.raises(TypeError, match="second") as info:
        E.safe_chainget({}, ["a", "b"])
    assert calls == [["a", "b"], ["a"]]
    assert str(info.value.__context__) == "first"
    assert info.value.__cause__ is None

    calls.clear()
    calls_error = [KeyError("k")]
    with pytest.raises(KeyError):
        E.safe_chainget({}, ["a"])
    assert calls == [["a"]]


def test_safe_chainget_retry_error_chains_at_its_origin(monkeypatch):
    def chainget(d, path):
        if len(path) == 2:
            raise TypeError("first")
        try:
            d[path[0]]
        except LookupError as exc:
            raise KeyError("inner") from exc

    monkeypatch.setattr(E, "chainget", chainget)
    with pytest.raises(KeyError) as info:
        E.safe_chainget([], [0, 1])
    # As in an `except` block: the error raised deepest gets the first TypeError as context.
    assert isinstance(info.value.__cause__, IndexError)
    assert str(info.value.__cause__.__context__) == "first"


# --- SchemaTypeError, SchemaValueError, SchemaClassError ---------------------------------------

TYPE_TAIL = "Expected type '<class 'str'>' but got type '1'(<class 'int'>)"


@pytest.mark.parametrize(
    "cls, args, message, locations",
    [
        (E.SchemaTypeError, (["a"], str, 1), "a(x.yaml line:1 column:4):\n  " + TYPE_TAIL, [pos(0, 3)]),
        (E.SchemaTypeError, (None, str, 1), TYPE_TAIL, []),
        (E.SchemaTypeError, ([], str, 1), TYPE_TAIL, []),
        (E.SchemaTypeError, (["zz"], str, 1), "zz:\n  " + TYPE_TAIL, []),
        (E.SchemaTypeError, (["a"], str, 2), "a:\n  " + TYPE_TAIL.replace("'1'", "'2'"), []),
        # An unhashable item takes the position of its key.
        (E.SchemaValueError, (["b", "c"], 5, ["x", {"d": True}]),
         "b.c(x.yaml line:3 column:3):\n  Expected '5' but got '['x', {'d': True}]'", [pos(2, 2)]),
        (E.SchemaValueError, (["b", "e"], "other", "text"),
         "b.e(x.yaml line:4 column:6):\n  Expected 'other' but got 'text'", [pos(3, 5)]),
        (E.SchemaValueError, (None, "other", "text"), "Expected 'other' but got 'text'", []),
        (E.SchemaClassError, (["b", "c", 1, "d"], dict, True),
         "b.c.1.d(x.yaml line:3 column:14): Could not instantiate class 'dict' with 'True'", [pos(2, 13)]),
        (E.SchemaClassError, (["b", "c", 0], int, "x"),
         "b.c.0(x.yaml line:3 column:7): Could not instantiate class 'int' with 'x'", [pos(2, 6)]),
        (E.SchemaClassError, (None, dict, True), "Could not instantiate class '<class 'dict'>' with 'True'", []),
    ],
)
def test_item_errors_from_a_loaded_document(tree, cls, args, message, locations):
    error = cls(*args, locations=tree)
    assert str(error) == message
    assert error.args == (message,)
    assert error.locations == locations


def test_item_errors_without_a_tree():
    # No tree, no position: the error is still built.
    assert str(E.SchemaTypeError(["a"], str, 1)) == "a:\n  " + TYPE_TAIL
    error = E.SchemaValueError(path=["a", "b"], schema=1, data=[2], detail="d")
    assert (str(error), error.locations) == ("a.b:\n  Expected '1' but got '[2]'\nDetails: 'd'", [])


@pytest.mark.parametrize(
    "detail, tail",
    [(None, ""), ("", ""), (0, ""), ((), ""), ("why", "\nDetails: 'why'"), (("one",), "\nDetails: 'one'"),
     (7, "\nDetails: '7'"), ({"k": 1}, "\nDetails: '{'k': 1}'")],
)
def test_item_error_detail(tree, detail, tail):
    assert str(E.SchemaValueError(None, 1, 2, detail)) == "Expected '1' but got '2'" + tail
    assert str(E.SchemaClassError(["a"], int, 1, detail, tree)).endswith("with '1'" + tail)


def test_item_error_attributes():
    path = ["a"]
    error = E.SchemaTypeError(path, int, "x")
    assert error.path is path and error.data == "x" and error.type is int
    for other in (E.SchemaValueError(path, 1, 2), E.SchemaClassError(path, int, 2)):
        assert not any(hasattr(other, name) for name in ("path", "data", "type"))


def test_format_again_changes_only_the_returned_text(tree):
    error = E.SchemaTypeError(["a"], str, 1, locations=tree)
    assert error.format(["b", "e"], int, "text", "d", tree) == (
        "b.e(x.yaml line:4 column:6):\n  Expected type '<class 'int'>' but got type 'text'(<class 'str'>)\nDetails: 'd'")
    assert error.locations == [pos(3, 5)]
    assert error.format(path=None, schema=int, data=1, detail=None, locations=tree).startswith("Expected")
    assert error.locations == []
    assert str(error) == "a(x.yaml line:1 column:4):\n  " + TYPE_TAIL
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'locations'"):
        error.format(["a"], str, 1, None)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda tree: E.SchemaValueError(None, 1, 2, ("a", "b")), TypeError),
        (lambda tree: E.SchemaTypeError(("a",), str, 1, locations=tree), TypeError),
        (lambda tree: E.SchemaClassError(["a"], "no name", 1, locations=tree), AttributeError),
        # The tree has the integer 1 under a, which cannot be indexed further.
        (lambda tree: E.SchemaValueError(["a", 1, "x"], 1, 2, locations={"a": {1: 5}}), TypeError),
    ],
)
def test_item_error_failures_propagate(tree, make, error):
    with pytest.raises(error):
        make(tree)


def test_lookup_goes_through_the_module_globals(tree, monkeypatch):
    seen = []

    def spy(d, path):
        seen.append(path)
        return Subclass() if path[-1] == "hit" else {"plain": "mapping"}

    class Subclass(Location):
        def __str__(self):
            return "here"

        def extract(self):
            return {"sub": True}

    monkeypatch.setattr(E, "safe_chainget", spy)
    error = E.SchemaValueError(["a"], 1, "hit", locations=tree)
    assert (str(error), error.locations) == ("a(here):\n  Expected '1' but got 'hit'", [{"sub": True}])
    error = E.SchemaValueError(["a"], 1, "miss")
    assert (str(error), error.locations) == ("a:\n  Expected '1' but got 'miss'", [])
    assert seen == [["a", "hit"], ["a", "miss"]]

    def raises(exc):
        def chainget(d, path):
            raise exc
        return chainget

    monkeypatch.undo()
    monkeypatch.setattr(E, "chainget", raises(type("Missing", (KeyError,), {})("x")))
    assert str(E.SchemaValueError(["a"], 1, 2, locations=tree)) == "a:\n  Expected '1' but got '2'"
    monkeypatch.setattr(E, "chainget", raises(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        E.SchemaValueError(["a"], 1, 2, locations=tree)
    monkeypatch.undo()
    # Only an instance of the module's current Location counts as a position.
    monkeypatch.setattr(E, "Location", type("Other", (dict,), {}))
    assert E.SchemaTypeError(["a"], str, 1, locations=tree).locations == []


def test_subclasses_override_format_and_join_path(tree):
    class Custom(E.SchemaTypeError):
        def format(self, path, schema, data, detail, locations):
            return "custom: " + super().format(path, schema, data, detail, locations)

    class Slashed(E.SchemaValueError):
        def joinPath(self, path):
            return "/".join(map(str, path)) if path else None

    error = Custom(["a"], str, 1, locations=tree)
    assert str(error) == "custom: a(x.yaml line:1 column:4):\n  " + TYPE_TAIL
    assert error.locations == [pos(0, 3)] and isinstance(error, E.SchemaTypeError)
    assert str(Slashed(["b", "e"], 1, "text", locations=tree)).startswith("b/e(x.yaml line:4 column:6)")
    with pytest.raises(Custom):
        raise Custom(None, int, "x")

    class Keys(E.SchemaUnsupportedKeyError):
        def format(self, path, keys, locations):
            # The attributes are set before the message is built.
            return "keys of %s: %s, %s" % (self.path, self.keys, self.unsupported_keys)

    error = Keys(["a"], ["x"], tree)
    assert str(error) == "keys of ['a']: ['x'], []"
    assert error.unsupported_keys == [] and error.locations == []


# --- SchemaMissingKeyError, SchemaUnsupportedKeyError ------------------------------------------


@pytest.mark.parametrize(
    "path, keys, message, missing_list, locations",
    [
        (None, ["a", "b", "a"], "Missing keys: ['a', 'b']", ["a", "b"], []),
        ([], (1,), "Missing keys: [1]", [1], []),
        ([["b", "c", 1]], ["z"], '\n  "z"  parent: [b.c.1] (x.yaml line:3 column:10)', ["b.c.1.z"], [pos(2, 9)]),
        ([["b"], []], ["z", "y"], '\n  "z"  parent: [b] (x.yaml line:2 column:1)\n  "y"  parent: [None]',
         ["b.z", "y"], [pos(1, 0)]),
        # The key already in its parent path: the parent shown is one step up.
        ([["b", "c"]], ["c"], '\n  "c"  parent: [b] (x.yaml line:2 column:1)', ["b.c"], [pos(1, 0)]),
        ([["nope"]], ["z"], '\n  "z"  parent: [nope]', ["nope.z"], []),
        ([["b"]], ["x", "y"], '\n  "x"  parent: [b] (x.yaml line:2 column:1)', ["b.x"], [pos(1, 0)]),
        ([["b"], ["b"]], ["x", "x"], '\n  "x"  parent: [b] (x.yaml line:2 column:1)' * 2, ["b.x", "b.x"],
         [pos(1, 0), pos(1, 0)]),
        ([["b"]], [], "", [], []),
    ],
)
def test_missing_key_error(tree, path, keys, message, missing_list, locations):
    error = E.SchemaMissingKeyError(path, keys, tree)
    if path:
        message = "Missing keys:" + message
    assert str(error) == message
    assert error.missing_list == missing_list
    assert error.locations == locations
    assert error.path is path and error.keys is keys


def test_missing_key_error_with_a_hand_built_tree():
    tree = {"a": location(0, 0, b=location(2, 4))}
    parent = ["a", "b"]
    error = E.SchemaMissingKeyError([parent], ["c"])
    assert str(error) == 'Missing keys:\n  "c"  parent: [a.b]'
    error = E.SchemaMissingKeyError([parent], ["c"], tree)
    assert str(error) == 'Missing keys:\n  "c"  parent: [a.b] (x.yaml line:3 column:5)'
    assert error.missing_list == ["a.b.c"] and error.locations == [pos(2, 4)]
    assert parent == ["a", "b"]


@pytest.mark.parametrize(
    "path, keys, message, unsupported, locations",
    [
        (None, ["x", 1, "x"], "Unsupported keys: ['x', '1', 'x']", ["x", 1], []),
        (None, iter(["x", 1, "x"]), "Unsupported keys: ['x', '1', 'x']", ["x", 1], []),
        (["b"], ["c", "q", "b", "c"],
         "['b']: Unsupported keys:\n  \"c\" (x.yaml line:3 column:3)\n  \"q\"\n  \"b\" (x.yaml line:2 column:1)"
         "\n  \"c\" (x.yaml line:3 column:3)",
         [["b", "c"], ["b", "q"], ["b"], ["b", "c"]], [pos(2, 2), pos(1, 0), pos(2, 2)]),
        (["b", "c", 1], ["d"], "['b', 'c', 1]: Unsupported keys:\n  \"d\" (x.yaml line:3 column:11)",
         [["b", "c", 1, "d"]], [pos(2, 10)]),
        (["b"], [], "['b']: Unsupported keys:", [], []),
        # A key is put in the line by `%` formatting: a one-item tuple shows its item.
        (["b"], [("e",)], "['b']: Unsupported keys:\n  \"e\"", [["b", ("e",)]], []),
    ],
)
def test_unsupported_key_error(tree, path, keys, message, unsupported, locations):
    error = E.SchemaUnsupportedKeyError(path, keys, locations=tree)
    assert str(error) == message
    assert error.unsupported_keys == unsupported
    assert error.locations == locations
    assert error.path is path and error.keys is keys


def test_key_errors_without_a_tree_and_format_again(tree):
    error = E.SchemaUnsupportedKeyError(["b"], ["c"])
    assert (str(error), error.locations) == ("['b']: Unsupported keys:\n  \"c\"", [])
    assert error.format(["b"], ["e"], tree) == "['b']: Unsupported keys:\n  \"e\" (x.yaml line:4 column:3)"
    assert error.unsupported_keys == [["b", "e"]] and error.locations == [pos(3, 2)]
    assert str(error) == "['b']: Unsupported keys:\n  \"c\""

    error = E.SchemaMissingKeyError([["b"]], ["z"])
    assert (str(error), error.locations) == ('Missing keys:\n  "z"  parent: [b]', [])
    assert error.format(None, ["q"], tree) == "Missing keys: ['q']"
    assert error.missing_list == ["q"] and error.locations == []


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: E.SchemaMissingKeyError([("a",)], ["x"]), AttributeError),
        (lambda: E.SchemaMissingKeyError(["ab"], ["x"]), AttributeError),
        (lambda: E.SchemaMissingKeyError([["a"]], 5), TypeError),
        (lambda: E.SchemaMissingKeyError(5, ["x"]), TypeError),
        (lambda: E.SchemaMissingKeyError(None, 5), TypeError),
        (lambda: E.SchemaUnsupportedKeyError("ab", ["x"]), AttributeError),
        (lambda: E.SchemaUnsupportedKeyError(("a", "b"), ["x"]), TypeError),
        (lambda: E.SchemaUnsupportedKeyError(["a"], None), TypeError),
        (lambda: E.SchemaUnsupportedKeyError(["a"], [("x", "y")]), TypeError),
    ],
)
def test_key_error_failures(make, error):
    with pytest.raises(error):
        make()


# --- Fallback errors and the empty parser error ------------------------------------------------


@pytest.mark.parametrize(
    "error, message",
    [
        (E.SchemaFallbackError(["x", "y"], {"a": 1}), "x.y not found in {'a': 1}"),
        (E.SchemaFallbackError([], "data"), "None not found in data"),
        (E.SchemaFallbackLoopError(["x", "y"], ["x", "y"]), "cannot fallback to self: 'x.y'"),
        (E.SchemaFallbackLoopError(["x", "y"], ["x.y"]), "cannot fallback to self: 'x.y'"),
        (E.SchemaFallbackLoopError(None, []), "cannot fallback to self: 'None'"),
        (E.SchemaFallbackLoopError(a=None, b=["a", 0]), "Detected infinite fallback loop: 'None' <---> 'a.0'"),
        (E.SchemaFallbackCall(None, "diff"), "diff parser fallback type has been used"),
        (E.SchemaFallbackCall([""], ("one",)), "one parser fallback type has been used"),
        (E.SchemaFallbackCall(["a", 1], ("one",)), "a.1: ('one',) parser fallback type has been used"),
        (E.SchemaFallbackCall(path=["a"], diff_context_retry=None), "a: None parser fallback type has been used"),
    ],
)
def test_fallback_errors(error, message):
    assert error.args == (message,)
    assert error.locations == []
    assert isinstance(error, E.SchemaError)


def test_fallback_format_called_directly():
    error = E.SchemaFallbackError(["x"], 1)
    assert error.format(["a", "b"], None) == "['a', 'b'] not found in None"
    assert E.SchemaFallbackLoopError("a", "b").format(b=1, a=1) == "cannot fallback to self: '1'"
    assert E.SchemaFallbackCall(None, "t").format("", "u") == "u parser fallback type has been used"
    assert error.locations == [] and str(error) == "x not found in 1"


def test_fallback_errors_use_the_instance_methods():
    class Loop(E.SchemaFallbackLoopError):
        def joinPath(self, path):
            return "/".join(path)

        def format(self, a, b):
            return "%s|%s" % (a, b)

    assert str(Loop(["a", "b"], ["c"])) == "a/b|c"


@pytest.mark.parametrize("retry", [(), ("a", "b")])
def test_fallback_call_formatting_errors(retry):
    with pytest.raises(TypeError):
        E.SchemaFallbackCall(None, retry)


def test_empty_parser_error():
    error = E.SchemaEmptyParserError({"out": None})
    assert error.args == ("Parser Output is empty",)
    assert not isinstance(error, E.SchemaError) and not hasattr(error, "locations")
    assert not hasattr(error, "joinPath") and not hasattr(error, "format")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        E.SchemaEmptyParserError()
    try:
        raise error
    except E.SchemaError:
        pytest.fail("caught as a SchemaError")
    except Exception as caught:
        assert caught is error


# --- hostile code while a message is built -----------------------------------------------------

def run_hostile(code):
    """Runs `code` in a fresh interpreter whose C library fills memory with a pattern when it is
    given back, so that a read of memory already freed shows (as a crash, mostly); returns the
    last line printed."""
    tunables = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=85"
    if os.environ.get("GLIBC_TUNABLES"):
        tunables += ":" + os.environ["GLIBC_TUNABLES"]
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ, GLIBC_TUNABLES=tunables), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip().splitlines()[-1]


def test_data_that_changes_class_while_its_type_is_shown():
    # The message shows str(type(data)); a key of the class namespace that collides with
    # "__module__" is compared while that text is made, and moves `data` to another class.
    out = run_hostile("""
        import gc
        from velmo.utils.exceptions import SchemaTypeError

        class Moves:
            data = None

            def __hash__(self):
                return hash("__module__")

            def __eq__(self, other):
                if Moves.data is not None and other == "__module__":
                    Moves.data.__class__, Moves.data = Other, None
                    gc.collect()
                return False

        class Other:
            def __str__(self):
                return "d"

        def make():
            return type("D", (), {Moves(): None, "__str__": lambda self: "d"})()

        data = make()
        Moves.data = data
        message = str(SchemaTypeError(None, int, data))
        assert message == "Expected type '<class 'int'>' but got type 'd'(<class '__main__.D'>)", message
        print("ok")
    """)
    assert out == "ok"


def test_keys_whose_text_empties_the_lists_that_hold_them():
    # Without a path the message lists str() of every key: the first key's __str__ empties
    # every list that holds it, as a list comprehension over `keys` would then see.
    out = run_hostile("""
        import gc
        from velmo.utils.exceptions import SchemaUnsupportedKeyError

        class Empties:
            def __str__(self):
                for holder in gc.get_referrers(self):
                    if type(holder) is list:
                        holder.clear()
                return "a"

        keys = [Empties(), "b", "c"]
        error = SchemaUnsupportedKeyError(None, keys)
        assert str(error) == "Unsupported keys: ['a']" and error.unsupported_keys == [] and keys == [], \
            (str(error), error.unsupported_keys)
        print("ok")
    """)
    assert out == "ok"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit leaves the sanitizer no room for its shadow memory")
def test_join_path_out_of_memory():
    # A path of four million items with room for one copy of it, not for its texts as well.
    out = run_hostile("""
        import resource
        from velmo.utils.exceptions import SchemaError

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        n = 4_000_000
        path, error = ["a"] * n, SchemaError("x")
        limit = address_space() + n * 8 * 3 // 2
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            error.joinPath(path)
        except MemoryError:
            print("ok")
    """)
    assert out == "ok"
