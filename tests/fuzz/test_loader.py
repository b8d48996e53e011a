"""Generated-input checks of `LocSafeLoader`: the data are PyYAML's safe loader's, and the
locations tree holds, for every key, list position and scalar, the position that PyYAML's own
composer gives its node."""
import contextlib
import datetime

import pytest

import yaml
from hypothesis import example, given, strategies as st

from velmo.utils.locations import Location, LocSafeLoader


def safe(text):
    """What PyYAML's safe loader makes of `text`: ("data", repr) or ("error", type)."""
    try:
        return "data", repr(yaml.load(text, Loader=yaml.SafeLoader))
    except Exception as exc:  # noqa: BLE001 - the failure is what is compared
        return "error", type(exc)


def ours(text, locations):
    try:
        return "data", repr(LocSafeLoader(text, locations=locations, file_name="f.yaml").get_single_data())
    except Exception as exc:  # noqa: BLE001
        return "error", type(exc)


def expected_entries(node, value):
    """The tree entries that describe `value` (constructed from `node`), as the layout gives them:
    [(key, line, column, entries below)]."""
    mark = node.start_mark
    if isinstance(node, yaml.MappingNode):
        return [(key, k.start_mark.line, k.start_mark.column, expected_entries(v, item))
                for (k, v), (key, item) in zip(node.value, value.items(), strict=True)]
    if isinstance(node, yaml.SequenceNode):
        return [(i, n.start_mark.line, n.start_mark.column, expected_entries(n, item))
                for i, (n, item) in enumerate(zip(node.value, value, strict=True))]
    return [(value, mark.line, mark.column, [])]


def entries(tree):
    out = []
    for key, loc in tree.items():
        assert type(loc) is Location and loc.file == "f.yaml", (key, loc)
        out.append((key, loc.line, loc.column, entries(loc)))
    return out


class NoAliasDumper(yaml.SafeDumper):
    def ignore_aliases(self, data):
        return True


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False),
    st.text(max_size=6), st.sampled_from(["yes", "null", "~", "1e3", "0x1f", "2001-12-14", ": x", "- y",
                                          "#", "&a", "*a", "<<", "%{a}"]),
    st.dates(min_value=datetime.date(1900, 1, 1)), st.binary(max_size=4),
)
keys = st.one_of(st.text(max_size=4), st.integers(-3, 3), st.none(), st.booleans(), st.sampled_from(["<<", "="]))
data = st.recursive(scalars, lambda kids: st.one_of(st.lists(kids, max_size=4),
                                                    st.dictionaries(keys, kids, max_size=4)), max_leaves=25)
styles = st.sampled_from([None, False, True])


@given(data, styles, st.sampled_from([0, 2, 4]))
@example({"a": [1, [2, {"b": None}]], 1: {"c": "x"}}, False, 2)
@example([[["x"]]], True, 0)
@example({"=": 1, "<<": 2}, False, 0)
def test_generated_documents_load_as_safe_loader_with_positions(bounded, value, flow, indent):
    text = yaml.dump(value, Dumper=NoAliasDumper, default_flow_style=flow, sort_keys=False, allow_unicode=True,
                     indent=indent or None, explicit_start=bool(indent))
    with bounded():
        expected = safe(text)
        if expected[0] == "error" or expected[1] != repr(value):
            return  # PyYAML does not give this value back: nothing to compare positions with
        tree = {}
        assert ours(text, tree) == expected == ours(text, None)
        root = yaml.compose(text, Loader=yaml.SafeLoader)
        assert entries(tree) == expected_entries(root, yaml.load(text, Loader=yaml.SafeLoader))


# Fragments of hand-written YAML: anchors and aliases (a self-containing list or mapping among them),
# merge keys, tagged collections that the layout has no place for, duplicate keys, broken syntax.
FRAGMENTS = ["a: ", "b:", "- ", "  ", "\n", "&x ", "*x", "<<: ", "[", "]", "{", "}", ", ", "? ", ": ",
             "!!omap ", "!!pairs ", "!!set ", "!!binary ", "!!str ", "!!python/object ", "1", "x", "'q'",
             '"\\x00"', "---\n", "...\n", "# c\n", "|\n  t\n", "%YAML 1.1\n", "\t", "\ufeff"]
hand_written = st.lists(st.sampled_from(FRAGMENTS), max_size=14).map("".join)
SELF_LIST = "&x [*x]"
SELF_MAP = "&x {a: *x}"
SELF_MERGE = "&x {<<: *x}"
MERGES = "a: &x {k: 1}\nb:\n  <<: *x\n  c: 2\nc: {<<: [*x, {z: 0}]}\n"
OMAP = "!!omap [a: 1, b: [2]]"
PAIRS = "!!pairs [a: 1, a: {x: 2}]"
DUPLICATE = "a: [1]\na: {b: 2}\n"
ALIASED_LIST = "a: &l [1, 2]\nb: *l\nc: [*l, *l]\n"


@given(hand_written)
@example(SELF_LIST)
@example(SELF_MAP)
@example(SELF_MERGE)
@example(MERGES)
@example(OMAP)
@example(PAIRS)
@example(DUPLICATE)
@example(ALIASED_LIST)
@example("[" * 300 + "]" * 300)
@example("[" * 1000 + "]" * 1000)
@example("a:\n" + "".join(" " * i + "- \n" for i in range(1, 150)))
def test_hand_written_documents_end_like_safe_loader(bounded, text):
    with bounded():
        expected = safe(text)
        # Without a tree the loader is PyYAML's safe loader, failures included.
        assert ours(text, None) == expected
        # Recording may refuse what the layout has no place for (aliases, merge keys, omap/pairs),
        # but only with an ordinary error; everything else loads exactly as without recording.
        tree = {}
        got = ours(text, tree)
        if not any(mark in text for mark in ("*", "<<", "!!omap", "!!pairs")):
            assert got == expected
        elif got[0] == "data":
            assert got == expected
        with contextlib.suppress(RecursionError):  # a self-containing tree cannot be walked
            entries_ok(tree)


def entries_ok(tree, seen=()):
    """Every node below the root is a Location carrying the loader's file name and a position."""
    if id(tree) in seen:
        return
    for key, loc in tree.items():
        assert isinstance(loc, Location) and loc.file == "f.yaml" and loc.line >= 0 and loc.column >= 0
        entries_ok(loc, seen + (id(tree),))


@pytest.mark.parametrize("text", ["!!set x", "a: !!map", "- !!omap", "k: !!seq x", "!!pairs x"])
def test_collection_tag_on_a_scalar_fails_as_without_recording(text):
    assert safe(text) == ("error", yaml.constructor.ConstructorError)
    assert ours(text, {}) == safe(text)
