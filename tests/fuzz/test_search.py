"""Generated-input checks of `find` and `R`: any collection and any requirements end in a list or
an ordinary exception, promptly, and leave the shared search instance fit for the next search; on
flat records with plain expected values the result is what a few lines of Python select."""
from hypothesis import example, given, strategies as st

from velmo.utils.objects import Contains, Not, NotExists, Operator, R, find
import fuzz_shapes
from fuzz_shapes import Shape, containing_itself, nested, real


class Obj:
    """An object searched by attribute."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __repr__(self):
        return f"Obj({self.__dict__!r})"


class Hostile(fuzz_shapes.Hostile):
    """An item, key or expected value whose equality, hashing, truth, text form and attribute
    look-ups all fail with errors the search does not expect."""

    def __getattr__(self, name):
        raise RuntimeError(f"hostile attribute {name}")


class HostileLen(list):
    """A list whose length and iteration fail."""

    def __len__(self):
        raise RuntimeError("hostile __len__")

    def __iter__(self):
        raise RuntimeError("hostile __iter__")


NAMES = ["a", "b", "s", "eth0", "eth1", "x"]
keys = st.one_of(st.sampled_from(NAMES), st.integers(0, 2), st.none())
scalars = st.one_of(st.integers(0, 3), st.sampled_from(["up", "down", "(u.*)", "(", "VLAN0100", ""]), st.none(),
                    st.booleans(), st.builds(Hostile))
values = st.recursive(
    scalars,
    lambda kids: st.one_of(
        st.lists(kids, max_size=3),
        st.dictionaries(keys, kids, max_size=3),
        st.builds(lambda d: Obj(**d), st.dictionaries(st.sampled_from(NAMES), kids, max_size=3)),
        st.builds(HostileLen),
    ),
    max_leaves=12,
)
patterns = st.sampled_from(["(eth.*)", "(?P<p>.*)", "(?P<q>e.*)", "(", "(.*", "(u.*)", "((a)*)*b"])
operators = st.builds(lambda kind, value: kind(value), st.sampled_from([Operator, Not, Contains, NotExists]),
                      st.one_of(patterns, scalars, st.lists(st.integers(0, 2), max_size=2)))
heads = st.one_of(st.sampled_from(NAMES), patterns, operators, st.integers(0, 2), st.builds(Hostile))
expected = st.one_of(scalars, patterns, operators, st.sampled_from([str, int, lambda v: v == "up", len]))
paths = st.builds(lambda hs, e: [*hs, e], st.lists(heads, min_size=1, max_size=3), expected)
keyword_names = st.lists(st.sampled_from(NAMES + ["callable"]), min_size=1, max_size=3).map("__".join)
requirements = st.one_of(
    st.builds(lambda ps: R(*ps), st.lists(paths, min_size=1, max_size=2)),
    st.builds(lambda kw: R(**kw), st.dictionaries(keyword_names, expected, max_size=2)),
    st.sampled_from([R(["a"]), R(("a", 1)), R("ab"), "not an R"]),  # refused shapes
)
collections_ = st.one_of(
    st.lists(st.dictionaries(keys, values, max_size=4), max_size=4), st.lists(values, max_size=4), values,
    st.sets(st.integers(0, 3), max_size=3), st.text(max_size=3), st.tuples(values, values),
    st.builds(lambda: iter([{"a": 1}])),
)
options = st.fixed_dictionaries({}, optional={
    "filter_": st.sampled_from([True, False, 0, None]),
    "all_keys": st.booleans(),
    "index": st.sampled_from([None, 0, 1, 5]),
    "type_": st.sampled_from([None, dict, [dict, list], (dict, Obj), [Obj], 5]),
})


LOOP = Shape("{'a': <itself>}", containing_itself)
DEEP = Shape("{'a': ... 5000 levels}", lambda: nested(5000, 1))
LONG_PATH = Shape("R(['a'] * 5000 + [1])", lambda: [R(["a"] * 5000 + [1])])
LONG_KEYWORD = Shape("R(a__a__...=1)", lambda: [R(**{"a__" * 3000 + "a": 1})])


def still_sound():
    """A search after any other: the shared instance was reset and gives the plain answer."""
    records = [{"a": 1, "b": 2}, {"a": 2}]
    assert find(records, R(["a", 1])) == [records[0]]
    assert find(records, R(["a", 1]), filter_=False) == [(1, ["a"])]


@given(collections_, st.lists(requirements, max_size=2), options)
@example(LOOP, LONG_PATH, {})
@example([LOOP], LONG_KEYWORD, {})
@example(DEEP, LONG_PATH, {"filter_": False})
@example([LOOP, LOOP], [R(["a", "(.*)", "a", Operator("(1)")])], {"filter_": False})
@example([{"eth0": {"s": "up"}, "eth1": {"s": "up"}}],
         [R(["(?P<p>eth.*)", "s", "up"]), R(["(?P<p>eth.*)", "s", "down"])], {"filter_": False, "all_keys": True})
@example([{"a": [1]}], [R(["a", "b", 1])], {})                   # a one-element pair
@example([Hostile(), {"a": Hostile()}], [R(["a", 1], ["a", "b", 1])], {"filter_": False})
@example([{"a": 1}], [R([Hostile(), "b", 1]), R([NotExists(Hostile()), 1])], {})
@example([{"a": 1}], [R(["(", "b", 1])], {})
@example([{"a": {"b": 1}}], [R(["a", "b", 1])], {"filter_": False, "index": 5})
@example({1, 2}, [R(["a", 1])], {})
@example([{"a": 1}], [], {"a": 1, "type_": 5})
def test_find_returns_or_raises_promptly(bounded, from_, reqs, opts):
    from_, reqs = real(from_), real(reqs)
    kwargs = {k: v for k, v in opts.items() if k in ("filter_", "all_keys", "index", "type_")}
    keywords = {k: v for k, v in opts.items() if k not in kwargs}
    with bounded():
        try:
            result = find(from_, *reqs, **kwargs, **keywords)
        except Exception:  # noqa: BLE001 - any ordinary error is an acceptable end
            pass
        else:
            assert type(result) is list
        still_sound()


# ------------------------------------------------------------- flat records against a model


def select(records, paths):
    """Items for which the two-item paths all hold (a failing path ends the search of that item;
    each path that holds adds the item once more), with repeats of one object dropped."""
    got = []
    for item in records:
        for key, value in paths:
            if key not in item or not (value == item[key]):
                break
            got.append(item)
    result = []
    for item in got:
        if not any(item is kept for kept in result):
            result.append(item)
    return result


record_keys = st.sampled_from(["a", "b", 1])
record_values = st.sampled_from([1, 2, "up", None])
records = st.lists(st.dictionaries(record_keys, record_values, min_size=2, max_size=3), max_size=6)
plain_paths = st.lists(st.tuples(record_keys, st.sampled_from([1, 2, None])), min_size=1, max_size=3)


# One requirement: with two or more, the search first rewrites their paths towards one another.
@given(records, plain_paths)
@example([{"a": 1, "b": 2}, {"a": 1, "b": 3}, {"a": 1, "b": 2}], [("a", 1), ("b", 2)])
@example([{"a": 1, "b": None}], [("b", None), ("a", 1)])
def test_find_on_flat_records_selects_like_the_model(bounded, data, paths):
    with bounded():
        got = find(data, R(*[list(p) for p in paths]))
    expected = select(data, paths)
    assert len(got) == len(expected) and all(g is e for g, e in zip(got, expected)), (got, expected)
