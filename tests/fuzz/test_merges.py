"""Generated-input checks of the merges against plain-Python models: `dicts.recursive_update` and
`locations.recursive_location_update` must change and return exactly what the models do, raise
what they raise, share the same objects with their inputs, and end on cycles and deep nesting."""
import contextlib
import copy
from collections import OrderedDict
from collections.abc import Mapping, MutableMapping, MutableSequence

import yaml
from hypothesis import example, given, strategies as st

from velmo.utils.dicts import LIST_EXTEND_PATTERN, recursive_update
from velmo.utils.locations import Location, LocSafeLoader, recursive_location_update
from fuzz_shapes import Shape, containing_itself, nested, real


# ------------------------------------------------------------------------------------ models


def update_model(a, b, list_extend=False):
    if not isinstance(a, Mapping) or not isinstance(b, Mapping):
        return b
    for k, v in b.items():
        if isinstance(v, Mapping):
            a[k] = update_model(a.get(k, {}), v)
        elif isinstance(v, MutableSequence) and list_extend and (match := LIST_EXTEND_PATTERN.match(k)):
            name = match.group(1)
            target = a.setdefault(name, [])
            if isinstance(target, MutableSequence):
                a[name].extend(v)
            else:
                a[name] = v
        else:
            a[k] = v
    return a


def location_update_model(data, new_data, locations, new_locations, list_extend=False):
    if not isinstance(data, MutableMapping) or not isinstance(new_data, MutableMapping):
        raise TypeError("recursive_location_update takes two dicts")
    for k, v in new_data.items():
        if isinstance(v, MutableMapping) and isinstance(data.get(k), MutableMapping):
            location_update_model(data[k], v, locations.get(k, {}), new_locations.get(k, {}),
                                  list_extend=list_extend)
            continue
        if isinstance(v, MutableSequence) and list_extend and (match := LIST_EXTEND_PATTERN.match(k)):
            key = match.groups()[0]
            if isinstance(data.get(key), MutableSequence):
                entry = locations.setdefault(key, {})
                max_idx = max(entry.keys()) if entry else -1
                for i, loc in new_locations.get(k, {}).items():
                    entry[max_idx + i + 1] = loc
                data[key].extend(new_data[k])
                continue
            new_locations[key] = new_locations.pop(k)
            k = key
        locations[k] = new_locations.get(k, {})
        data[k] = v
    return data


# ------------------------------------------------------------------- comparing the outcomes


def origins(**roots):
    """Every container reachable from the inputs, by id, named by where it was first met. The
    containers are held as well: one that a merge drops must not lend its id to a new one."""
    names = {}

    def walk(obj, name):
        if id(obj) in names or not isinstance(obj, (Mapping, list)):
            return
        names[id(obj)] = (name, obj)
        for key, value in (pairs_of(obj) if isinstance(obj, Mapping) else enumerate(obj)):
            walk(value, f"{name}/{key!r}")

    for name, root in roots.items():
        walk(root, name)
    return names


def render(obj, names, seen=()):
    """The outcome as plain data: contents, types, positions, and which input container each
    container is (so that a merge that stores a copy where it must store the object is caught)."""
    if not isinstance(obj, (Mapping, list)):
        return ("leaf", type(obj).__name__, repr(obj))
    name = names.get(id(obj), (None,))[0]
    if id(obj) in seen:
        return ("cycle", name)
    seen += (id(obj),)
    position = (obj.file, obj.line, obj.column) if isinstance(obj, Location) else None
    items = pairs_of(obj) if isinstance(obj, Mapping) else enumerate(obj)
    return (type(obj).__name__, name, position,
            [(repr(k), render(v, names, seen)) for k, v in items])


def outcome(function, args, kwargs):
    """(result or exception type, state of the inputs afterwards), on a private copy of `args`."""
    args = copy.deepcopy(args)
    names = origins(**{f"arg{i}": arg for i, arg in enumerate(args)})
    try:
        with armed():
            result = function(*args, **kwargs)
    except RecursionError:
        return "RecursionError", None
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome compared
        result = type(exc)
    return render(result, names), [render(arg, names) for arg in args]


def assert_same_as_model(function, model, args, kwargs):
    try:
        copy.deepcopy(args)
    except RecursionError:  # too deep to copy: the function must just end
        with armed(), contextlib.suppress(Exception):
            function(*args, **kwargs)
        return
    got, expected = outcome(function, args, kwargs), outcome(model, args, kwargs)
    if "RecursionError" in (got[0], expected[0]):
        return  # the depth at which the interpreter's limit strikes is not the models' business
    assert got == expected


# ----------------------------------------------------------------------- hostile neighbours


class Hostile:
    """A key that hashes like "x" and whose equality fails once armed (so that it can first be
    put into the generated dictionaries)."""

    armed = False

    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        if Hostile.armed:
            raise RuntimeError("hostile __eq__")
        return self is other

    def __repr__(self):
        return "Hostile()"

    def __deepcopy__(self, memo):
        return self


@contextlib.contextmanager
def armed():
    Hostile.armed = True
    try:
        yield
    finally:
        Hostile.armed = False


def pairs_of(mapping):
    return dict.items(mapping) if isinstance(mapping, dict) else mapping.items()


class FailingItems(dict):
    """A mapping whose items() fails: every merge must ask it, not read the dict underneath."""

    def items(self):
        raise RuntimeError("items() refused")

    def __deepcopy__(self, memo):
        return FailingItems(copy.deepcopy(dict(dict.items(self)), memo))


class Doubling(dict):
    """A mapping whose item assignment leaves a trace: merges must assign through it."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        super().__setitem__(("set", repr(key)), 1)


class ReadOnly(Mapping):
    """A mapping that is not a dict and cannot be changed."""

    def __init__(self, pairs=()):
        self._items = dict(pairs)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


HOSTILE = Hostile()
keys = st.one_of(
    st.sampled_from(["x", "y", "l", "%EXTEND_LIST{l}", "%EXTEND_LIST{ l }", "%EXTEND_LIST{}",
                     "%extend_list{l}", "%EXTEND_LIST{x}\n", "%EXTEND_LIST{x}"]),
    st.integers(0, 2), st.none(), st.tuples(st.integers(0, 1)), st.just(HOSTILE),
)
leaves = st.one_of(st.integers(-2, 2), st.sampled_from(["t", "", "%EXTEND_LIST{l}"]), st.none(),
                   st.tuples(st.integers(0, 2)))


def mappings(children, kinds=(dict, OrderedDict, FailingItems, ReadOnly)):
    return st.builds(lambda pairs, kind: kind(pairs), st.lists(st.tuples(keys, children), max_size=4),
                     st.sampled_from(kinds))


values = st.recursive(leaves, lambda kids: st.one_of(st.lists(kids, max_size=3), mappings(kids)),
                      max_leaves=12)
b_side = st.one_of(mappings(values), values)
a_side = st.one_of(mappings(values, (dict, OrderedDict, Doubling, ReadOnly)), values)


SELF = Shape("{'x': <itself>}", lambda: containing_itself(key="x"))
DEEP = Shape("{'x': {'x': ... 5000 levels}}", lambda: nested(5000, {"y": 1}, key="x"))


# ------------------------------------------------------------------------ recursive_update


@given(a_side, b_side, st.sampled_from([False, True, 0, 1, "", "yes"]))
@example({"l": [1], "n": 1}, {"%EXTEND_LIST{l}": [2, 3], "n": 2}, True)
@example({}, {"x": [9], "%EXTEND_LIST{x}": [3]}, True)                 # b's own list extended
@example({"l": "x"}, {"%EXTEND_LIST{l}": [1]}, True)
@example({"x": 5}, {"x": {"y": 1}}, False)                              # b's own mapping stored
@example({}, {1: [2]}, True)                                            # non-text key: TypeError
@example({"x": 1}, {HOSTILE: 1}, False)                                 # equality fails mid-merge
@example(SELF, {"x": {"x": {"z": 1}}}, False)              # a holds itself
@example({}, SELF, False)                                  # b holds itself
@example(DEEP, DEEP, False)                             # deeper than the limit
@example({}, FailingItems(x=1), False)
@example(OrderedDict(x=OrderedDict(y=1)), ReadOnly({"x": ReadOnly({"z": 2})}), False)
def test_recursive_update_matches_the_model(bounded, a, b, list_extend):
    with bounded():
        assert_same_as_model(recursive_update, update_model, (real(a), real(b)), {"list_extend": list_extend})


@given(values)
@example(SELF)
@example(DEEP)
def test_recursive_update_of_a_value_with_itself_ends(bounded, value):
    value = real(value)
    # The same object on both sides: merged onto itself, or a cycle that ends in RecursionError.
    with bounded(), contextlib.suppress(Exception):
        recursive_update(value, value, list_extend=True)


# --------------------------------------------------------------- recursive_location_update


class NoAliasDumper(yaml.SafeDumper):
    def ignore_aliases(self, data):
        return True


def loaded(data):
    """`data` dumped to YAML and loaded again with its locations tree."""
    text = yaml.dump(data, Dumper=NoAliasDumper, default_flow_style=None, sort_keys=False)
    tree = {}
    return LocSafeLoader(text, locations=tree, file_name="doc.yaml").get_single_data(), tree


yaml_keys = st.sampled_from(["a", "b", "l", "%EXTEND_LIST{l}", "%EXTEND_LIST{ l }", "%EXTEND_LIST{a}",
                             "%EXTEND_LIST{}", 1, None])
yaml_values = st.recursive(
    st.one_of(st.integers(0, 3), st.sampled_from(["t", "u"]), st.none()),
    lambda kids: st.one_of(st.lists(kids, max_size=3), st.dictionaries(yaml_keys, kids, max_size=3)),
    max_leaves=10)
documents = st.dictionaries(yaml_keys, yaml_values, max_size=4).map(loaded)


@st.composite
def trees_for(draw, documents):
    """A document and its tree, sometimes with the tree's entries dropped (an include made
    without recording, or a hand-made tree)."""
    data, tree = draw(documents)
    if draw(st.booleans()):
        for key in draw(st.lists(st.sampled_from(list(tree) or [None]), max_size=2)):
            tree.pop(key, None)
    return data, tree


@given(trees_for(documents), trees_for(documents), st.booleans())
@example(loaded({"a": [1, 2]}), loaded({"%EXTEND_LIST{ a }": [3, 4]}), True)
@example(loaded({"a": [1, 2]}), ({"%EXTEND_LIST{a}": [3]}, {}), True)       # no entry: numbered from 0
@example(loaded({"b": 1}), ({"%EXTEND_LIST{a}": [3]}, {}), True)            # KeyError on the move
@example(loaded({"a": {"x": 1}}), loaded({"a": {"y": 2}}), False)
@example(loaded({"a": 1}), ({1: [2]}, {1: {}}), True)                       # non-text key
@example(({"a": [1]}, {"a": {"x": {}}}), ({"%EXTEND_LIST{a}": [2]}, {"%EXTEND_LIST{a}": {0: {}}}), True)
@example((SELF, {}), ({"x": {"x": {"y": 1}}}, {}), False)
@example(({}, {}), (DEEP, {}), False)
def test_recursive_location_update_matches_the_model(bounded, old, new, list_extend):
    (data, tree), (new_data, new_tree) = old, new
    data, new_data = real(data), real(new_data)
    with bounded():
        assert_same_as_model(recursive_location_update, location_update_model,
                             (data, new_data, tree, new_tree), {"list_extend": list_extend})


@given(trees_for(documents), st.sampled_from(["self", "list_extend"]))
@example(({"a": {}}, {}), "self")
@example(loaded({"%EXTEND_LIST{l}": [1], "l": 2}), "list_extend")
def test_recursive_location_update_onto_itself_ends(bounded, doc, variant):
    # Data merged onto itself, either holding itself (which ends in RecursionError) or with list
    # extension, not both: a list extended with itself at every level of that recursion doubles
    # each time, and would exhaust the memory long before the recursion limit ends it.
    data, tree = doc
    if variant == "self":
        data["self"] = data
    with bounded(), contextlib.suppress(Exception):
        recursive_location_update(data, data, tree, tree, list_extend=variant == "list_extend")
