"""Generated-input checks of the markup `Processor`: whatever the data, a processor returns or
raises an ordinary exception, promptly; and with every markup kind switched off it returns the
plain walked copy that a few lines of Python give."""
import base64
from collections import OrderedDict
from collections.abc import Iterable, MutableMapping

import pytest
from hypothesis import example, given, strategies as st

from velmo.utils import glimmet
from velmo.utils.glimmet import BaseSecretStringRepresenter
from velmo.utils.yaml import Loader
from velmo.utils.yaml.markup import Processor
from fuzz_shapes import Hostile, Shape, containing_itself, nested, real


def obscured(plaintext, key=BaseSecretStringRepresenter.DEFAULT_KEY):
    """An encoded text that the default representer decodes to `plaintext` under the fallback key."""
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plaintext))
    return base64.urlsafe_b64encode(shifted.encode()).decode()


class NoConfiguration:
    """Configuration with nothing in it: secrets use the obscuring representer and the fallback key."""

    def get(self, key, default=None):
        return default


ENVIRONMENT = {
    "VELMO_FUZZ_SELF": "%ENV{VELMO_FUZZ_SELF}",      # expands to itself
    "VELMO_FUZZ_GROW": "x%ENV{VELMO_FUZZ_GROW}",     # expands to itself and more, every pass
    "VELMO_FUZZ_REF": "%{a}",                        # a value holding a reference
    "VELMO_FUZZ_PLAIN": "plain",
}
FILES = {
    "self_text.yaml": "'%INCLUDE{self_text.yaml}'\n",  # a text that includes itself
    "self_map.yaml": "a: '%INCLUDE{self_map.yaml}'\n",  # a mapping that includes itself
    "ref.yaml": "x: '%{a}'\n",                          # a reference with no place in the data
    "text.yaml": "'hello %{a} %ENV{VELMO_FUZZ_REF}'\n",
    "empty.yaml": "",
}


@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    """Environment variables, include files (in the working directory) and an empty configuration."""
    folder = tmp_path_factory.mktemp("includes")
    for name, text in FILES.items():
        (folder / name).write_text(text)
    with pytest.MonkeyPatch.context() as mp:
        for name, value in ENVIRONMENT.items():
            mp.setenv(name, value)
        mp.delenv("VELMO_FUZZ_UNSET", raising=False)
        mp.chdir(folder)
        mp.setattr(glimmet, "cfg", NoConfiguration())
        yield


class HostileIterable(Hostile):
    def __iter__(self):
        raise RuntimeError("hostile __iter__")


class NoPairs(dict):
    """A mapping class that cannot be rebuilt from pairs."""

    def __init__(self, *args):
        if args and not isinstance(args[0], dict):
            raise TypeError("NoPairs takes a dict")
        super().__init__(*args)


REFERENCES = ["%{a}", "%{b}", "%{c}", "%{h}", "%{a.b}", "%{b.0}", "%{ a }", "%{c.a.b}", "%{x}", "%{}", "%{1}",
              "%{a.%ENV{VELMO_FUZZ_PLAIN}}", "%{None}"]
ENVIRONMENT_MARKUPS = ["%ENV{" + name + "}" for name in [*ENVIRONMENT, "VELMO_FUZZ_UNSET"]] + [
    "%ENV{ VELMO_FUZZ_PLAIN }"]
INCLUDES = ["%INCLUDE{" + name + "}" for name in [*FILES, "missing.yaml"]]
SECRETS = ["%ENC{}", "%ENC{, prefix=x}", "%ENC{!!}", "%ENC{YQ==, prefix=other}",
           "%ENC{" + obscured("%{a}") + "}", "%ENC{" + obscured("s\u00e9cret") + "}",
           "%ENC{" + obscured("%ENC{}") + "}"]
OTHERS = ["plain", " ", "%", "{", "}", "}}", "%{", "%FOO{x}", "%ASK{q}", "\n", "\u20ac"]
CALLABLES = ["builtins.str", "builtins.repr", "builtins.len", "builtins.list", "builtins.dict",
             "builtins.sorted", "os.path.join", "os.getenv", "builtins.nothing", "no_such_module.f"]
ARGUMENT_PIECES = ["1", "'a,b'", "[1,", "2]", "{", "}", "%{a}", "x", ",", " ", "(", ")", "'", '"', "\t",
                   "'%{a}'", "{'k': [1, (2,)]}", "1e999", "0" * 30, "VELMO_FUZZ_SELF", "'VELMO_FUZZ_GROW'",
                   "%ENV{VELMO_FUZZ_PLAIN}", "%CALLABLE{builtins.str("]

callables = st.builds(
    lambda name, arguments: "%CALLABLE{" + name + arguments + "}",
    st.sampled_from(CALLABLES),
    st.one_of(st.just(""), st.lists(st.sampled_from(ARGUMENT_PIECES), max_size=5).map(
        lambda pieces: "(" + "".join(pieces) + ")")),
)
markup_texts = st.lists(
    st.one_of(st.sampled_from(REFERENCES + ENVIRONMENT_MARKUPS + INCLUDES + SECRETS + OTHERS), callables),
    min_size=1, max_size=4).map("".join)
keys = st.one_of(st.sampled_from(["a", "b", "c", "h", "x"]), st.integers(0, 2), st.none(), st.just(("t",)))
leaves = st.one_of(markup_texts, st.text(max_size=5), st.integers(), st.none(), st.booleans(), st.binary(max_size=2),
                   st.builds(Hostile), st.builds(HostileIterable))


def containers(kids):
    return st.one_of(
        st.lists(kids, max_size=3),
        st.tuples(kids, kids),
        st.builds(lambda pairs, kind: kind(dict(pairs)), st.lists(st.tuples(keys, kids), max_size=3),
                  st.sampled_from([dict, OrderedDict, NoPairs])),
    )


values = st.recursive(leaves, containers, max_leaves=12)
documents = st.builds(dict, st.lists(st.tuples(keys, values), max_size=5))
switches = st.fixed_dictionaries({
    "reference": st.booleans(), "callable": st.booleans(), "env_var": st.booleans(),
    "include_file": st.booleans(), "encode": st.booleans(), "ask": st.just(False),
    "yaml_loader_cls": st.sampled_from([None, Loader]),
})
ALL = {"reference": True, "callable": True, "env_var": True, "include_file": True, "encode": True,
       "ask": False, "yaml_loader_cls": None}


SHAPES = [
    Shape("{'a': '%{a}'}", lambda: {"a": "%{a}"}),                                  # self-reference
    Shape("a -> b -> a", lambda: {"a": "%{b}", "b": "%{a}"}),
    Shape("a -> b -> c -> b", lambda: {"a": "%{b}", "b": "%{c}", "c": "%{b}"}),    # cycle beside a
    Shape("servers.0 holds itself", lambda: {"servers": [{"peer": "%{servers.0}"}]}),
    Shape("{'a': ['%{a}']}", lambda: {"a": ["%{a}"]}),
    Shape("written-back list", lambda: {"a": "%{b}", "b": ["%{a}", "%{b}"]}),
    Shape("list <-> map", lambda: {"l": ["x", "%{m}"], "m": {"k": "%{l}"}}),
    Shape("reference to a reference text", lambda: {"a": "x %{b}", "b": "y %{c}", "c": "%{a}"}),
    Shape("reference to hostile", lambda: {"a": "%{h}", "h": Hostile()}),
    Shape("5000 levels", lambda: nested(5000, "%{a}")),
    Shape("5000 levels, no markup", lambda: nested(5000, 1)),
    Shape("{'a': <itself>}", lambda: containing_itself(dict)),
    Shape("[<itself>]", lambda: {"a": containing_itself(list)}),
    Shape("env expands to itself", lambda: {"a": "%ENV{VELMO_FUZZ_SELF}"}),
    Shape("env grows", lambda: {"a": "%ENV{VELMO_FUZZ_GROW}"}),
    Shape("env holds a reference", lambda: {"a": "%ENV{VELMO_FUZZ_REF}"}),
    Shape("text file includes itself", lambda: {"a": "%INCLUDE{self_text.yaml}"}),
    Shape("mapping file includes itself", lambda: {"a": "%INCLUDE{self_map.yaml}"}),
    Shape("include with a reference", lambda: {"a": "%INCLUDE{ref.yaml}", "b": "%INCLUDE{text.yaml}"}),
    Shape("empty secret", lambda: {"a": "%ENC{}", "b": "x %ENC{, prefix=p}"}),
    Shape("secret holding a reference", lambda: {"a": "%ENC{" + obscured("%{a}") + "}"}),
    Shape("callable gives its own markup",
          lambda: {"a": "%CALLABLE{os.getenv(VELMO_FUZZ_SELF)}", "b": "%CALLABLE{builtins.str(%CALLABLE{x})}"}),
    Shape("non-text keys", lambda: {1: "%{1}", None: "%{None}", ("t",): "%{a}", "a": {2: "%{a.2}"}}),
    Shape("mapping that cannot be rebuilt", lambda: {"a": NoPairs({"b": "%{c}"}), "c": 1}),
    Shape("text at the root", lambda: "%{a}"),
    Shape("hostile iterable", lambda: {"a": [HostileIterable()]}),
]


WITH_LOADER = {**ALL, "yaml_loader_cls": Loader}


def with_shapes(test):
    for item in reversed(SHAPES):
        test = example(item, ALL)(test)
    for item in SHAPES:  # the include shapes again, loaded through a loader class
        if "include" in item.name:
            test = example(item, WITH_LOADER)(test)
    return test


@with_shapes
@given(documents, switches)
def test_processor_returns_or_raises_promptly(bounded, outside, data, kinds):
    data = real(data)
    keys_before = list(data) if isinstance(data, dict) else None
    with bounded():
        try:
            result = Processor(**kinds)(data)
        except Exception:  # noqa: BLE001 - any ordinary error is an acceptable end
            return
    if keys_before is not None:
        assert type(result) is dict and list(result) == keys_before  # keys are never walked


def walk_model(data):
    """The walk of a processor with every markup kind off (binary data stays binary)."""
    if isinstance(data, (str, bytes, bytearray)):
        return data
    if isinstance(data, MutableMapping):
        return type(data)((key, walk_model(value)) for key, value in data.items())
    if isinstance(data, Iterable):
        return [walk_model(item) for item in data]
    return data


def same(got, expected):
    """Equal, of the same types, texts and scalars the very same objects."""
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            same(got[key], expected[key])
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            same(g, e)
    else:
        assert got is expected


@given(st.recursive(st.one_of(markup_texts, st.integers(), st.none(), st.binary(max_size=2)),
                    lambda kids: st.one_of(st.lists(kids, max_size=3), st.tuples(kids, kids),
                                           st.frozensets(st.integers(0, 3), max_size=3),
                                           st.dictionaries(keys, kids, max_size=3).map(OrderedDict),
                                           st.dictionaries(keys, kids, max_size=3)), max_leaves=15))
def test_nothing_enabled_gives_the_plain_walk(bounded, data):
    with bounded():
        result = Processor(False, False, False, False, False, False)(data)
    same(result, walk_model(data))
