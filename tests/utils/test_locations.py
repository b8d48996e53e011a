import collections
import datetime
import gc
import inspect
import io
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest
import yaml

from velmo.utils import dicts, locations
from velmo.utils.locations import (
    Location,
    LocSafeLoader,
    location_deepcopy,
    recursive_location_setdefault,
    recursive_location_update,
)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "locations"


def at(file, line, column, **children):
    loc = Location(children)
    loc.file, loc.line, loc.column = file, line, column
    return loc


def layout(tree):
    """A tree as {key: (line, column, {children})}; every node below the root is a Location."""
    out = {}
    for key, node in tree.items():
        assert type(node) is Location, (key, node)
        out[key] = (node.line, node.column, layout(node))
    return out


def positions(tree):
    """A tree with everything a Location carries (its equality ignores the position)."""
    return {k: ((v.file, v.line, v.column) if isinstance(v, Location) else type(v).__name__, positions(v))
            for k, v in tree.items()}


def load(text, file_name="doc.yaml", loader=LocSafeLoader):
    tree = {}
    data = loader(text, locations=tree, file_name=file_name).get_single_data()
    return data, tree


def load_fixture(name):
    tree = {}
    with open(FIXTURES / name) as stream:
        data = LocSafeLoader(stream, locations=tree).get_single_data()
    return data, tree


# -- module ---------------------------------------------------------------------------------------

def test_module_namespace():
    names = [n for n in vars(locations) if not n.startswith("__")]
    assert names == ["os", "MutableMapping", "MutableSequence", "MappingNode", "SafeLoader", "ScalarNode",
                     "SequenceNode", "LIST_EXTEND_PATTERN", "Location", "location_deepcopy",
                     "recursive_location_update", "recursive_location_setdefault", "LocSafeLoader"]
    assert "LocSafeLoader" in locations.__doc__
    assert locations.LIST_EXTEND_PATTERN is dicts.LIST_EXTEND_PATTERN
    assert locations.SafeLoader is yaml.SafeLoader
    assert str(inspect.signature(recursive_location_update)) == \
        "(data, new_data, locations, new_locations, list_extend=False)"
    assert str(inspect.signature(LocSafeLoader)) == "(stream, *, locations=None, file_name=None)"


def test_import_fails_without_the_list_extend_pattern():
    code = textwrap.dedent("""
        import sys, types
        sys.modules["velmo.utils.dicts"] = types.ModuleType("velmo.utils.dicts")
        try:
            import velmo.utils.locations
        except ImportError as e:
            print(type(e).__name__, e.name, str(e).split(" (")[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(pathlib.Path(locations.__file__).parents[2])})
    assert out.stdout.strip() == \
        "ImportError velmo.utils.dicts cannot import name 'LIST_EXTEND_PATTERN' from 'velmo.utils.dicts'"


# -- Location ----------------------------------------------------------------------------------------

def test_new_location_is_an_empty_dict_with_an_unset_position():
    loc = Location()
    assert type(loc).__bases__ == (dict,) and Location.__doc__ is None
    assert loc == {} and repr(loc) == "{}"
    assert (loc.file, loc.line, loc.column) == ("", -1, -1)
    assert list(vars(loc)) == ["file", "line", "column"]
    assert str(loc) == " line:0 column:0"
    extracted = loc.extract()
    assert type(extracted) is dict and list(extracted.items()) == [("file", ""), ("line", -1), ("column", -1)]
    with pytest.raises(TypeError, match="unhashable"):
        hash(loc)


@pytest.mark.parametrize("args, kwargs", [(({"a": 1},), {}), ((), {"a": 1}), (([("a", 1)],), {}),
                                          ((at("x.yaml", 3, 4, a=1),), {})])
def test_constructor_fills_items_like_dict(args, kwargs):
    loc = Location(*args, **kwargs)
    assert loc == {"a": 1}
    assert (loc.file, loc.line, loc.column) == ("", -1, -1)


def test_constructor_errors_are_dicts():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        Location(1)
    with pytest.raises(ValueError):
        Location(["ab", "c"])


@pytest.mark.parametrize("file, line, column, text", [
    ("devices.yaml", 0, 0, "devices.yaml line:1 column:1"),
    ("/data/tb/devices.yaml", 2, 4, "devices.yaml line:3 column:5"),
    ("", -5, 9, " line:-4 column:10"),
    (pathlib.PurePosixPath("/a/b.yaml"), 1, 1, "b.yaml line:2 column:2"),
])
def test_text_form_is_one_based_with_the_base_name(file, line, column, text):
    assert str(at(file, line, column)) == text
    assert at(file, line, column).extract() == {"file": file, "line": line, "column": column}


@pytest.mark.parametrize("line, error", [(None, TypeError), (1.5, ValueError), ("1", TypeError)])
def test_text_form_needs_integer_positions(line, error):
    with pytest.raises(error):
        str(at("f", line, 0))


def test_equality_ignores_positions_and_extract_is_a_copy():
    a, b = at("a.yaml", 1, 2), at("b.yaml", 3, 4)
    assert a == b and repr(a) == "{}"
    extracted = a.extract()
    extracted["line"] = 99
    assert a.line == 1 and a.extract() is not a.extract()


def test_python_subclass_of_location():
    class Tagged(Location):
        def __init__(self, *args, tag=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

        def __str__(self):
            return f"[{self.tag}] " + super().__str__()

    loc = Tagged({"x": 1}, tag="t")
    loc.file = "/x/y.yaml"
    assert loc == {"x": 1} and str(loc) == "[t] y.yaml line:0 column:0"


# -- location_deepcopy ------------------------------------------------------------------------------

def test_deepcopy_of_a_loaded_tree():
    _, tree = load_fixture("devices.yaml")
    copy = location_deepcopy(d=tree)
    assert type(copy) is dict and copy == tree and positions(copy) == positions(tree)

    def nodes(t):
        for v in t.values():
            yield v
            yield from nodes(v)

    assert not {id(n) for n in nodes(copy)} & {id(n) for n in nodes(tree)}
    copy["devices"]["r1"].line = 42
    copy["devices"]["r1"]["os"].clear()
    assert tree["devices"]["r1"].line == 1 and tree["devices"]["r1"]["os"]


def test_deepcopy_mappings_and_leaves():
    shared = [1, 2]
    ordered = collections.OrderedDict([("b", at("f", 1, 1)), ("a", shared)])
    ordered.move_to_end("b")
    copy = location_deepcopy(ordered)
    assert type(copy) is dict and list(copy) == ["a", "b"] and copy["a"] is shared
    for leaf in (shared, (1,), "text", 3, None, frozenset()):
        assert location_deepcopy(leaf) is leaf
    assert type(location_deepcopy(collections.UserDict(a=1))) is dict


def test_deepcopy_of_a_subclass_gives_a_plain_location():
    class Sub(Location):
        pass

    loc = Sub(a=at("f", 0, 1))
    loc.file, loc.line, loc.column, loc.extra = "f", 5, 6, "x"
    copy = location_deepcopy(loc)
    assert type(copy) is Location and vars(copy) == {"file": "f", "line": 5, "column": 6}
    assert copy == {"a": {}} and copy["a"] is not loc["a"]


def test_deepcopy_follows_the_module_globals(monkeypatch):
    class Other(Location):
        pass

    monkeypatch.setattr(locations, "Location", Other)
    copy = location_deepcopy({"a": Other(b=Other())})
    assert type(copy["a"]) is Other and type(copy["a"]["b"]) is Other
    # A plain Location is no longer an instance of the module's Location: copied as a mapping.
    assert type(location_deepcopy(Location(a=1))) is dict


def test_self_containing_trees_raise_recursion_error():
    tree = {}
    tree["x"] = at("f", 0, 0)
    tree["x"]["x"] = tree["x"]
    with pytest.raises(RecursionError):
        location_deepcopy(tree)
    data = {}
    data["a"] = data
    with pytest.raises(RecursionError):
        recursive_location_update(data, data, {}, {})
    looped = {}
    looped["a"] = looped
    with pytest.raises(RecursionError):
        recursive_location_setdefault(data, data, looped, looped)


# -- LocSafeLoader ------------------------------------------------------------------------------------

def test_loader_class_shape():
    assert LocSafeLoader.__bases__ == (yaml.SafeLoader,)
    own = [n for n in vars(LocSafeLoader) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "construct_document", "construct_object"]


@pytest.mark.parametrize("text, expected", [
    ("a: 1", {"a": (0, 0, {1: (0, 3, {})})}),
    ("a: [x]", {"a": (0, 0, {0: (0, 4, {"x": (0, 4, {})})})}),
    ("b:\n  - x\n  - c: true\n",
     {"b": (0, 0, {0: (1, 4, {"x": (1, 4, {})}), 1: (2, 4, {"c": (2, 4, {True: (2, 7, {})})})})}),
    ("[[x]]", {0: (0, 1, {0: (0, 2, {"x": (0, 2, {})})})}),
    ("plain", {"plain": (0, 0, {})}),
    ("- 1\n- 2\n", {0: (0, 2, {1: (0, 2, {})}), 1: (1, 2, {2: (1, 2, {})})}),
    ("a: '1'\nb: ~\nc: 1.5\nd: 2024-01-02\n",
     {"a": (0, 0, {"1": (0, 3, {})}), "b": (1, 0, {None: (1, 3, {})}), "c": (2, 0, {1.5: (2, 3, {})}),
      "d": (3, 0, {datetime.date(2024, 1, 2): (3, 3, {})})}),
    ("a: 1\nb: 2\na: {c: 3}\n", {"a": (2, 0, {"c": (2, 4, {3: (2, 7, {})})}), "b": (1, 0, {2: (1, 3, {})})}),
])
def test_tree_layout(text, expected):
    data, tree = load(text)
    assert data == yaml.safe_load(text)
    assert layout(tree) == expected
    assert {n.file for n in _all_nodes(tree)} == {"doc.yaml"}


def test_tree_nodes_are_collectable_after_the_load():
    data, tree = load("a: [x, {b: c}]\nd: e\n")
    assert all(gc.is_tracked(n) for n in _all_nodes(tree))


def _all_nodes(tree):
    for v in tree.values():
        yield v
        yield from _all_nodes(v)


def test_fixture_tree_entry_by_entry():
    data, tree = load_fixture("devices.yaml")
    assert data == {"devices": {"r1": {"os": "iosxe", "ip": "10.0.0.1", "tags": ["core", {"site": "lab"}]},
                                "r2": {"os": "nxos", "port": 22}}}
    assert layout(tree) == {"devices": (0, 0, {
        "r1": (1, 2, {
            "os": (2, 4, {"iosxe": (2, 8, {})}),
            "ip": (3, 4, {"10.0.0.1": (3, 8, {})}),
            "tags": (4, 4, {0: (5, 8, {"core": (5, 8, {})}),
                            1: (6, 8, {"site": (6, 9, {"lab": (6, 15, {})})})}),
        }),
        "r2": (7, 2, {"os": (7, 7, {"nxos": (7, 11, {})}), "port": (7, 17, {22: (7, 23, {})})}),
    })}
    # The name the stream was opened with, whole; the text form shows its base name.
    assert tree["devices"].file == str(FIXTURES / "devices.yaml")
    assert str(tree["devices"]["r1"]["tags"][1]["site"]) == "devices.yaml line:7 column:10"


def test_slot_and_scalar_are_distinct_locations():
    _, tree = load("a: [x]")
    slot = tree["a"][0]
    assert slot["x"] is not slot and (slot["x"].line, slot["x"].column) == (slot.line, slot.column)


@pytest.mark.parametrize("stream, file_name, expected", [
    ("a: 1", None, ""),
    ("a: 1", "", ""),
    (io.StringIO("a: 1"), "given.yaml", "given.yaml"),
])
def test_file_name(stream, file_name, expected):
    tree = {}
    LocSafeLoader(stream, locations=tree, file_name=file_name).get_single_data()
    assert tree["a"].file == expected


def test_file_name_falls_back_to_the_stream_name(tmp_path):
    path = tmp_path / "tb.yaml"
    path.write_text("a: 1\n")
    tree = {}
    with open(path) as stream:
        LocSafeLoader(stream, locations=tree, file_name="").get_single_data()
    assert tree["a"].file == str(path) and tree["a"][1].file == str(path)


def test_without_a_tree_nothing_is_recorded():
    seen = []

    class Watching(LocSafeLoader):
        def construct_object(self, node, deep=False):
            result = super().construct_object(node, deep=deep)
            seen.append(hasattr(node, "_location") or hasattr(node, "_parent"))
            return result

    text = "a: [1, {b: c}]\nd: !!set {x}\n"
    assert Watching(text).get_single_data() == yaml.safe_load(text)
    assert seen and not any(seen)
    assert yaml.load(text, Loader=LocSafeLoader) == yaml.safe_load(text)


def test_an_empty_tree_switches_recording_on_and_existing_entries_stay():
    tree = {}
    load_into = LocSafeLoader("a: 1", locations=tree)
    load_into.get_single_data()
    assert layout(tree) == {"a": (0, 0, {1: (0, 3, {})})}
    kept = {"z": at("old", 1, 1), "a": at("old", 9, 9)}
    LocSafeLoader("a: 1", locations=kept).get_single_data()
    assert kept["z"].file == "old" and kept["a"].line == 0


def test_documents_of_one_stream_share_the_tree():
    tree = {}
    loader = LocSafeLoader("a: 1\n---\nb: 2\n", locations=tree)
    docs = []
    while loader.check_data():
        docs.append(loader.get_data())
    assert docs == [{"a": 1}, {"b": 2}]
    assert layout(tree) == {"a": (0, 0, {1: (0, 3, {})}), "b": (2, 0, {2: (2, 3, {})})}


@pytest.mark.parametrize("text", [
    "o: !!omap [{a: 1}, {b: [2, {c: 3}]}]",
    "p: !!pairs [{a: 1}, {a: 2}]",
    "base: &b {k: 1}\nuse: {<<: *b, z: 2}\n",
    "a: &base {k: 1}\n<<: *base\n",
    "a:\n  b: &base {k: [1]}\nc:\n  <<: [*base]\n",
    "a: &x [1, {y: 2}]\nb: *x\nc: *x\n",
    "s: !!set {a, b}\n",
])
def test_documents_with_unplaced_nodes_load_as_without_positions(text):
    data, tree = load(text)
    assert data == yaml.safe_load(text)
    assert all(type(n) is Location for n in _all_nodes(tree))


def test_merged_and_ordered_entries_record_nothing_where_they_have_no_place():
    _, tree = load("o: !!omap [{a: 1}]\nbase: &b {k: 1}\nuse: {<<: *b, z: 2}\n")
    assert layout(tree["o"]) == {0: (0, 11, {})}
    assert layout(tree["use"]) == {"z": (2, 14, {2: (2, 17, {})})}
    assert layout(tree["base"]) == {"k": (1, 10, {1: (1, 13, {})})}


def test_python_subclass_overrides_reach_the_construction():
    class Upper(LocSafeLoader):
        def construct_object(self, node, deep=False):
            value = super().construct_object(node, deep=deep)
            return value.upper() if isinstance(value, str) else value

        def construct_document(self, node):
            return {"doc": super().construct_document(node)}

    data, tree = load("a: [x]", loader=Upper)
    # The tree is keyed by what the inherited construction gives; the override changes the data only.
    assert data == {"doc": {"A": ["X"]}}
    assert layout(tree) == {"a": (0, 0, {0: (0, 4, {"x": (0, 4, {})})})}


def test_loader_makes_locations_through_the_module_global(monkeypatch):
    class Counted(Location):
        made = 0

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            Counted.made += 1

    monkeypatch.setattr(locations, "Location", Counted)
    _, tree = load("a: [x]")
    assert [type(n) for n in _all_nodes(tree)] == [Counted] * 3 and Counted.made == 5
    monkeypatch.undo()

    calls = []
    original = Location.__init__
    monkeypatch.setattr(Location, "__init__", lambda self, *a, **k: calls.append(original(self, *a, **k)))
    _, tree = load("a: [x]")
    assert layout(tree) == {"a": (0, 0, {0: (0, 4, {"x": (0, 4, {})})})} and len(calls) == 5


@pytest.mark.parametrize("owner, name", [(Location, "__init__"), (yaml.constructor.BaseConstructor, "construct_object")])
def test_a_method_replaced_between_loads_takes_part_in_the_next_one(monkeypatch, owner, name):
    # The loader keeps what it found of these classes between calls: a replaced method must
    # still be found at the next load, and the original again once it is back.
    load("a: [x]")
    calls = []
    original = owner.__dict__[name]

    def spy(self, *args, **kwargs):
        calls.append(name)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    _, tree = load("a: [x]")
    assert layout(tree) == {"a": (0, 0, {0: (0, 4, {"x": (0, 4, {})})})} and calls
    monkeypatch.undo()
    calls.clear()
    load("a: [x]")
    assert calls == []


def test_recording_errors_end_the_load():
    class Lists(LocSafeLoader):
        pass

    Lists.add_constructor("!list", lambda loader, node: [node.value])
    assert Lists("a: !list x").get_single_data() == {"a": ["x"]}
    tree = {}
    with pytest.raises(TypeError, match="unhashable"):
        Lists("b: 1\na: !list x", locations=tree).get_single_data()
    assert layout(tree) == {"b": (0, 0, {1: (0, 3, {})}), "a": (1, 0, {})}
    assert all(gc.is_tracked(n) for n in _all_nodes(tree))
    tree = {}
    with pytest.raises(yaml.YAMLError):
        LocSafeLoader("a: 1\nb: [\n", locations=tree).get_single_data()


# -- merges ---------------------------------------------------------------------------------------------

def test_update_of_two_loaded_files():
    data, tree = load_fixture("devices.yaml")
    new, new_tree = load_fixture("overlay.yaml")
    devices_entry = tree["devices"]
    assert recursive_location_update(data, new, tree, new_tree, list_extend=True) is data
    assert data == {"devices": {
        "r1": {"os": "iosxe", "ip": "10.0.0.9", "tags": ["core", {"site": "lab"}, "edge"]},
        "r2": {"os": "nxos", "port": 22},
        "r3": {"os": "iosxr"}}}
    assert tree["devices"] is devices_entry
    r1 = tree["devices"]["r1"]
    texts = {
        "r1": str(r1), "ip": str(r1["ip"]), "ip value": str(r1["ip"]["10.0.0.9"]), "os": str(r1["os"]),
        "tag 1": str(r1["tags"][1]), "tag 2": str(r1["tags"][2]), "tag 2 value": str(r1["tags"][2]["edge"]),
        "r3": str(tree["devices"]["r3"]),
    }
    assert texts == {
        "r1": "devices.yaml line:2 column:3", "ip": "overlay.yaml line:3 column:5",
        "ip value": "overlay.yaml line:3 column:9", "os": "devices.yaml line:3 column:5",
        "tag 1": "devices.yaml line:7 column:9", "tag 2": "overlay.yaml line:5 column:9",
        "tag 2 value": "overlay.yaml line:5 column:9", "r3": "overlay.yaml line:6 column:3",
    }
    assert "%EXTEND_LIST{tags}" not in data["devices"]["r1"] and "%EXTEND_LIST{tags}" not in r1
    assert "%EXTEND_LIST{tags}" in new_tree["devices"]["r1"]


def test_setdefault_of_two_loaded_files():
    data, tree = load_fixture("devices.yaml")
    new, new_tree = load_fixture("overlay.yaml")
    assert recursive_location_setdefault(data, new, tree, new_tree) is data
    r1 = data["devices"]["r1"]
    assert r1["ip"] == "10.0.0.1" and r1["%EXTEND_LIST{tags}"] == ["edge"] and data["devices"]["r3"]
    assert str(tree["devices"]["r1"]["ip"]) == "devices.yaml line:4 column:5"
    assert str(tree["devices"]["r1"]["%EXTEND_LIST{tags}"]) == "overlay.yaml line:4 column:5"


def L(name, **children):
    """A named entry (the name stands in for the position) with its children."""
    return at(name, 0, 0, **children)


def names(tree):
    return {k: (v.file if isinstance(v, Location) else "dict", names(v)) for k, v in tree.items()}


@pytest.mark.parametrize("data, new, locs, new_locs, list_extend, data_after, locs_after", [
    pytest.param({"a": 1}, {}, {"a": L("a")}, {}, True, {"a": 1}, {"a": ("a", {})}, id="empty new data"),
    pytest.param({"a": {"x": 1}}, {"a": {"y": 2}}, {"a": L("a", x=L("x"))}, {"a": L("a2", y=L("y"))}, False,
                 {"a": {"x": 1, "y": 2}}, {"a": ("a", {"x": ("x", {}), "y": ("y", {})})}, id="nested mappings"),
    pytest.param({"a": 1}, {"a": {"y": 2}}, {"a": L("a", **{"1": L("one")})}, {"a": L("a2", y=L("y"))}, False,
                 {"a": {"y": 2}}, {"a": ("a2", {"y": ("y", {})})}, id="scalar replaced by mapping"),
    pytest.param({"a": {"x": 1}}, {"a": 2}, {"a": L("a", x=L("x"))}, {"a": L("a2")}, False,
                 {"a": 2}, {"a": ("a2", {})}, id="mapping replaced by scalar"),
    pytest.param({}, {"%EXTEND_LIST{a}": [1]}, {}, {"%EXTEND_LIST{a}": L("e")}, False,
                 {"%EXTEND_LIST{a}": [1]}, {"%EXTEND_LIST{a}": ("e", {})}, id="extension off"),
    pytest.param({"a": 1}, {"b": 2}, {"a": L("a")}, {}, False, {"a": 1, "b": 2},
                 {"a": ("a", {}), "b": ("dict", {})}, id="new key without an entry"),
    pytest.param({"a": {"x": 1}}, {"a": {"y": 2}}, {}, {"a": L("a2", y=L("y"))}, False,
                 {"a": {"x": 1, "y": 2}}, {}, id="nested merge without an old entry"),
])
def test_update_cases(data, new, locs, new_locs, list_extend, data_after, locs_after):
    assert recursive_location_update(data, new, locs, new_locs, list_extend) is data
    assert data == data_after and names(locs) == locs_after


def slots(*files):
    return {i: L(f) for i, f in enumerate(files)}


@pytest.mark.parametrize("old_entry, expected", [
    pytest.param({0: L("o0"), 1: L("o1")}, {0: "o0", 1: "o1", 2: "n0", 3: "n1"}, id="after recorded entries"),
    pytest.param({}, {0: "n0", 1: "n1"}, id="empty entry"),
    pytest.param(None, {0: "n0", 1: "n1"}, id="no entry"),
    pytest.param({5: L("o5"), 2: L("o2")}, {5: "o5", 2: "o2", 6: "n0", 7: "n1"}, id="after the largest"),
])
def test_list_extension_numbers_new_entries_after_the_recorded_ones(old_entry, expected):
    data = {"a": [1, 2]}
    new = {"%EXTEND_LIST{ a }": [3, 4]}
    locs = {} if old_entry is None else {"a": L("a")}
    if old_entry:
        locs["a"].update(old_entry)
    new_entry = L("e")
    new_entry.update({0: L("n0"), 1: L("n1")})
    new_locs = {"%EXTEND_LIST{ a }": new_entry}
    recursive_location_update(data, new, locs, new_locs, list_extend=True)
    assert data == {"a": [1, 2, 3, 4]}
    assert {i: e.file for i, e in locs["a"].items()} == expected
    assert list(locs) == ["a"] and new_locs == {"%EXTEND_LIST{ a }": new_entry}


@pytest.mark.parametrize("old", [None, {"m": 1}, "scalar", (1, 2)])
def test_list_extension_without_a_list_moves_the_entry(old):
    data = {} if old is None else {"a": old}
    entry = L("e")
    new_locs = {"%EXTEND_LIST{a}": entry, "z": L("z")}
    recursive_location_update(data, {"%EXTEND_LIST{a}": [9]}, {"a": L("old")}, new_locs, list_extend=True)
    assert data == {"a": [9]}
    assert list(new_locs) == ["z", "a"] and new_locs["a"] is entry


@pytest.mark.parametrize("key, value", [("%EXTEND_LIST{a}", 5), ("%EXTEND_LIST{a}", {"m": 1}),
                                        ("%EXTEND_LIST{a}", (1,)), ("%EXTEND_LIST{}", [1])])
def test_keys_that_do_not_extend_are_stored_under_their_own_name(key, value):
    data, locs = {"a": [0]}, {}
    recursive_location_update(data, {key: value}, locs, {key: L("e")}, list_extend=True)
    assert data == {"a": [0], key: value} and locs[key].file == "e"


def test_two_keys_extend_one_list_in_turn_at_every_depth():
    data = {"top": {}}
    new = {"top": {"%EXTEND_LIST{a}": [1], "%EXTEND_LIST{ a }": [2, 3]}}
    new_locs = {"top": L("t", **{"%EXTEND_LIST{a}": L("e1"), "%EXTEND_LIST{ a }": L("e2")})}
    new_locs["top"]["%EXTEND_LIST{a}"][0] = L("first")
    new_locs["top"]["%EXTEND_LIST{ a }"].update({0: L("second"), 1: L("third")})
    locs = {"top": L("t")}
    recursive_location_update(data, new, locs, new_locs, list_extend=True)
    assert data == {"top": {"a": [1, 2, 3]}}
    assert {i: e.file for i, e in locs["top"]["a"].items()} == {0: "first", 1: "second", 2: "third"}


def test_list_extension_failure_keeps_what_was_merged():
    data = {}
    with pytest.raises(KeyError):
        recursive_location_update(data, {"b": 1, "%EXTEND_LIST{a}": [1], "c": 2}, {}, {}, list_extend=True)
    assert data == {"b": 1}


def test_update_reads_list_extend_by_truth_and_refuses_non_string_keys():
    data = {"a": [1]}
    recursive_location_update(data, {"%EXTEND_LIST{a}": [2]}, {}, {}, "yes")
    assert data == {"a": [1, 2]}
    with pytest.raises(TypeError):
        recursive_location_update({}, {1: [1]}, {}, {1: {}}, list_extend=True)
    with pytest.raises(TypeError):
        recursive_location_update({"a": [1]}, {"%EXTEND_LIST{a}": [2]}, {"a": {"x": L("x")}},
                                  {"%EXTEND_LIST{a}": {0: L("n")}}, list_extend=True)


def test_setdefault_cases():
    data = {"a": 1, "n": {"x": 1}}
    locs = {"a": L("a"), "n": L("n", x=L("x"))}
    new = {"a": 2, "b": 3, "n": {"x": 2, "y": 3}}
    new_locs = {"a": L("a2"), "b": L("b"), "n": L("n2", x=L("x2"), y=L("y"))}
    assert recursive_location_setdefault(data, new, locs, new_locs) is data
    assert data == {"a": 1, "n": {"x": 1, "y": 3}, "b": 3}
    assert names(locs) == {"a": ("a", {}), "n": ("n", {"x": ("x", {}), "y": ("y", {})}), "b": ("b", {})}
    data = {"a": 1}
    with pytest.raises(KeyError):
        recursive_location_setdefault(data, {"b": 2}, {}, {})
    assert data == {"a": 1}
    with pytest.raises(KeyError):
        recursive_location_setdefault({"n": {}}, {"n": {"x": 1}}, {}, {"n": {}})


@pytest.mark.parametrize("merge, args, message", [
    (recursive_location_update, ([], {}), "recursive_location_update takes two dicts"),
    (recursive_location_update, ({}, None), "recursive_location_update takes two dicts"),
    (recursive_location_setdefault, ({}, [("a", 1)]), "recursive_location_setdefault takes two dicts"),
    (recursive_location_setdefault, (types.MappingProxyType({}), {}), "recursive_location_setdefault takes two dicts"),
])
def test_merges_refuse_non_mappings(merge, args, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        merge(*args, {}, {})


def test_merges_work_on_any_mutable_mapping():
    class Store(collections.UserDict):
        pass

    data = Store(a=Store(x=1), l=[1])
    locs = Store(a=Store(x=L("x")), l=Store({0: L("l0")}))
    new = collections.OrderedDict([("a", {"y": 2}), ("%EXTEND_LIST{l}", [2]), ("c", 3)])
    new_locs = Store({"a": Store(y=L("y")), "%EXTEND_LIST{l}": Store({0: L("n0")}), "c": L("c")})
    recursive_location_update(data, new, locs, new_locs, list_extend=True)
    assert data == {"a": {"x": 1, "y": 2}, "l": [1, 2], "c": 3}
    assert {k: v.file for k, v in locs["a"].items()} == {"x": "x", "y": "y"}
    assert {k: v.file for k, v in locs["l"].items()} == {0: "l0", 1: "n0"}
    recursive_location_setdefault(data, Store(d=4), locs, Store(d=L("d")))
    assert data["d"] == 4 and locs["d"].file == "d"


def test_merges_follow_the_module_globals(monkeypatch):
    calls = []
    original = recursive_location_update

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    monkeypatch.setattr(locations, "recursive_location_update", spy)
    recursive_location_update({"a": {"b": {}}}, {"a": {"b": {"c": 1}}}, {}, {}, list_extend=True)
    assert calls == [{"list_extend": True}, {"list_extend": True}]


def test_a_mapping_method_given_to_location_during_a_merge_takes_part_in_it(monkeypatch):
    # The first key is compared while it is looked up in `data`, and gives Location a `get` of
    # its own: every look-up in the Location trees after that goes through it.
    calls = []

    def spy(self, key, default=None):
        calls.append(key)
        return dict.get(self, key, default)

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            monkeypatch.setattr(Location, "get", spy, raising=False)
            return str(self) == other

    data = {"a": {"x": 1}, "b": {"y": 1}}
    locs = L("root", a=L("a", x=L("x")), b=L("b", y=L("y")))
    new_locs = L("root", a=L("a2", x=L("x2")), b=L("b2", y=L("y2")))
    recursive_location_update(data, {Key("a"): {"x": 2}, "b": {"y": 2}}, locs, new_locs)
    assert data == {"a": {"x": 2}, "b": {"y": 2}}
    assert names(locs) == {"a": ("a", {"x": ("x2", {})}), "b": ("b", {"y": ("y2", {})})}
    assert calls == ["a", "a", "x", "b", "b", "y"]


def test_merging_a_mapping_into_itself_fails_as_iteration_does():
    data = {"%EXTEND_LIST{a}": [1]}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        recursive_location_update(data, data, {}, {"%EXTEND_LIST{a}": {}}, list_extend=True)


def test_no_leaks_over_repeated_use():
    def work():
        data, tree = load_fixture("devices.yaml")
        new, new_tree = load_fixture("overlay.yaml")
        recursive_location_update(data, new, tree, new_tree, list_extend=True)
        recursive_location_setdefault(data, {"z": {"q": 1}}, tree, {"z": at("z", 0, 0)})
        location_deepcopy(tree)
        str(tree["devices"]), tree["devices"].extract()

    for _ in range(50):
        work()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(300):
        work()
    gc.collect()
    assert sys.getallocatedblocks() - before < 300


# -- hostile code during a call ----------------------------------------------------------------------

def run_hostile(*code):
    """Runs the `code` pieces in a fresh interpreter whose C library fills memory with a pattern when it is
    given back, so that a read of memory already freed shows (as a crash, mostly); returns the
    last line printed."""
    tunables = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=85"
    if os.environ.get("GLIBC_TUNABLES"):
        tunables += ":" + os.environ["GLIBC_TUNABLES"]
    env = dict(os.environ, GLIBC_TUNABLES=tunables, PYTHONPATH=str(pathlib.Path(locations.__file__).parents[2]))
    proc = subprocess.run([sys.executable, "-c", "".join(map(textwrap.dedent, code))], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip().splitlines()[-1]


# A key of a namespace hashed like `name`: comparing it with that name (during a look-up of the
# name) deletes the module's __velmo_state__, where the module keeps what its fast paths compare
# with, and collects.
LETS_STATE_GO = """
    import gc
    import yaml
    from velmo.utils import locations

    class LetsStateGo:
        def __init__(self, name):
            self.name, self.armed = name, False

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            if self.armed and other == self.name:
                self.armed = False
                del locations.__velmo_state__
                gc.collect()
            return False
"""


def test_a_base_class_lookup_that_lets_the_module_state_go():
    # LocSafeLoader's base, given a namespace key that collides with "construct_object", is
    # asked for its construct_object at each load; what was found is kept for the next ones.
    out = run_hostile(LETS_STATE_GO, """
        text = "a: [1, {b: 2}]"
        tree = {}
        expected = locations.LocSafeLoader(text, locations=tree).get_single_data(), tree
        key = LetsStateGo("construct_object")
        locations.LocSafeLoader.__bases__ = (type("Base", (yaml.SafeLoader,), {key: None}),)
        key.armed = True
        for _ in range(2):
            tree = {}
            data = locations.LocSafeLoader(text, locations=tree).get_single_data()
            assert (data, tree) == expected and not key.armed, (data, tree)
        print("ok")
    """)
    assert out == "ok"


def test_a_global_lookup_that_lets_the_module_state_go():
    # The merge reads its globals MutableMapping and MutableSequence from the module namespace,
    # which here holds a key that collides with "MutableSequence".
    out = run_hostile(LETS_STATE_GO, """
        def merge():
            data, tree = {"a": {"x": 1}, "l": [1]}, {"a": {"x": {}}, "l": {0: {}}}
            new = {"a": {"y": 2}, "%EXTEND_LIST{l}": [2]}
            new_tree = {"a": {"y": {}}, "%EXTEND_LIST{l}": {0: {}}}
            locations.recursive_location_update(data, new, tree, new_tree, list_extend=True)
            return data, tree

        expected = merge()
        key = LetsStateGo("MutableSequence")
        # entered before the name, so that a look-up of the name meets it first
        namespace = vars(locations)
        value = namespace.pop("MutableSequence")
        namespace[key], namespace["MutableSequence"] = None, value
        key.armed = True
        assert merge() == expected and not key.armed
        print("ok")
    """)
    assert out == "ok"
