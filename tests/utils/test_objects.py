import copy
import inspect
import logging
import random
import re
import subprocess
import sys
import textwrap
from collections import OrderedDict

import pytest

from velmo.datastructures.logic import BaseLogic
from velmo.topology.bases import TopologyObject
from velmo.utils import objects
from velmo.utils.objects import Contains, Find, GroupKeys, Not, NotExists, Operator, R, find


class Obj:
    """An object searched by attribute."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class IsUp(BaseLogic):
    def __call__(self, value):
        return value == "up"


class Iterable(TopologyObject):
    def __iter__(self):
        return iter([{"a": 1}])


def device():
    return {
        "name": "R1",
        "interfaces": {
            "eth0": {"state": "up", "speed": 100, "vlan": 10},
            "eth1": {"state": "down", "speed": 100, "vlan": 20},
            "eth2": {"state": "up", "speed": 1000, "vlan": 10, "ipv4": "10.0.0.1"},
            "lo0": {"state": "up", "speed": 0, "vlan": 0, "ipv4": "1.1.1.1"},
        },
    }


def records():
    return [
        {"name": "eth0", "state": "up", "speed": 100},
        {"name": "eth1", "state": "down", "speed": 100},
        {"name": "eth2", "state": "up", "speed": 1000},
    ]


# ---------------------------------------------------------------------------------- module


def test_module_namespace_and_shared_instance():
    public = {name for name in vars(objects) if not name.startswith("__")}
    assert public == {"re", "copy", "TopologyObject", "BaseLogic", "Iterable", "logging", "logger", "Find", "R",
                      "Operator", "Not", "Contains", "NotExists", "GroupKeys", "find"}
    assert objects.logger.name == "velmo.utils.objects"
    assert type(find.__self__) is Find and find == find.__self__.find and find.__name__ == "find"
    assert Find.__doc__ is None and Find.__bases__ == (object,)
    assert [c.__bases__ for c in (Not, Contains, NotExists)] == [(Operator,)] * 3
    assert GroupKeys.group_keys.__self__ is GroupKeys and GroupKeys().group_keys.__self__ is GroupKeys
    assert str(inspect.signature(find)) == (
        "(from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False, **kwargs)")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'from_'"):
        find()


# ------------------------------------------------------------------------------- operators


@pytest.mark.parametrize("operator, other, expected", [
    (Operator("(.*)"), "VLAN0100", "VLAN0100"),
    (Operator("(.*)"), 100, "100"),
    (Operator("(1)"), "100", "1"),          # anchored at the start, not at the end
    (Operator("(00)"), "100", None),        # never searched from the middle
    (Operator("(.*)"), "", False),          # a false other never meets the pattern
    (Operator("(.*)"), 0, False),
    (Operator("(.*)"), None, False),
    (Operator("("), "(", True),             # does not compile: plain equality
    (Operator("("), "x", False),
    (Operator(" (x)"), " (x)", True),       # a leading blank is no pattern
    (Operator([1, 2, 3, 4]), [1, 2, 3, 4], True),
    (Operator(), None, True),
    (Not("200"), "100", True),
    (Not("200"), "200", False),
    (Not("(1.*)"), "100", False),
    (Contains(1), [1, 2, 3, 4], True),
    (Contains("100"), "VLAN0100", True),
    (Contains("up"), {"state": "up"}, True),     # among the values
    (Contains("state"), {"state": "up"}, True),  # among the keys
    (Contains(None), [None], False),
    (Contains(1), None, False),
    (Contains(5), 5, True),                      # falls back to the Operator test
    (Contains("(1.*)"), 15, "15"),
])
def test_operator_tests(operator, other, expected):
    result = operator == other
    if isinstance(expected, str):
        assert isinstance(result, re.Match) and result.group(0) == expected
    else:
        assert result == expected
        if isinstance(operator, Not):
            assert type(result) is bool
    matched = operator.match(other)
    assert type(matched) is type(result) and bool(matched) is bool(result)
    assert (operator != other) is (not result)


def test_operator_construction_hash_repr_and_failures():
    assert Operator("(.*)").regex.pattern == "(.*)" and Operator("(").regex is None
    assert (Operator("(").value, Operator("(").parent) == ("(", None)
    assert Operator("x").regex is None and Operator(5).regex is None
    assert hash(Not("abc")) == hash("abc") and hash(Operator()) == hash(None)
    assert {"abc": 1}[Operator("abc")] == 1  # a plain operator stands for its value
    with pytest.raises(TypeError):
        hash(Operator([1]))
    assert repr(Not("200")) == "Not('200')" and repr(Not(5)) == "Not('5')"
    assert repr(NotExists("x")) == "NotExists('x')"
    with pytest.raises(TypeError):
        Contains(1) == "text"


@pytest.mark.parametrize("parent, value, expected", [
    ({"x": 1}, "x", False),
    ({"y": 1}, "x", True),
    ({"y": 1}, "keys", False),              # a mapping's own attributes count
    (Obj(x=0), "x", True),                  # a false attribute counts as absent
    (Obj(x=""), "x", True),
    (Obj(x=1), "x", False),
    (None, "status", True),                 # parent never set
])
def test_not_exists(parent, value, expected):
    operator = NotExists(value)
    operator.parent = parent
    assert (operator == "anything") is expected


def test_deepcopy_makes_one_new_operator_per_operator():
    shared = Not("(a.*)")
    shared.parent = {"a": 1}
    copied = copy.deepcopy([shared, shared, Contains([1])])
    assert copied[0] is copied[1] and copied[0] is not shared
    assert type(copied[0]) is Not and copied[0].value == "(a.*)" and copied[0].parent is None
    assert copied[0].regex is not None and type(copied[2]) is Contains and copied[2].value == [1]


def test_requirement_keeps_its_arguments():
    empty = R()
    assert empty.args == () and empty.kwargs == {}
    path = ["a", 1]
    requirement = R(path, a__b=2)
    assert requirement.args[0] is path and requirement.kwargs == {"a__b": 2}


# ------------------------------------------------------------------------------- matching


@pytest.mark.parametrize("obj, wanted, syntax, passed, pair", [
    ({"a": 1, "b": 2}, {"a": 1, "b": 3}, True, (True, ["a"]), (1, ["a"])),   # first plain key decides
    ({"a": 1, "b": 2}, {"b": 3, "a": 1}, True, False, False),
    ({"b": 1}, {"a": 1}, True, False, False),
    (Obj(b=1), {"a": 1}, True, False, False),
    ({"a": {"b": 5}}, {"a__b": 5}, True, True, (5, ["a", "b"])),
    ({"a": {"b": 5}}, {"a__b": 5}, False, False, False),
    ({"a__b": 5}, {"a__b": 5}, False, (True, ["a__b"]), (5, ["a__b"])),
    ({"x": {"y": {"z": 3}}}, {"x__y__z": 3}, True, True, (3, ["x", "y", "z"])),
    ({"a": [{"b": 2}, {"b": 1}]}, {"a__b": 1}, True, True, (1, ["a", "b"])),
    ({"a": []}, {"a__b": 1}, True, False, False),
    ({"a": 5, "a__b": 6}, {"a": 5, "a__b": 6}, True, (True, ["a"]), (5, ["a"])),
    (Obj(status="up", speed="300"), {"status": "up", "speed": "300"}, True, True, ("300", ["speed"])),
    (Obj(status="down"), {"status": IsUp()}, True, False, False),
    ({"eth0": "up", "eth1": "down", "lo": "up"}, {Operator("(eth.*)"): "up"}, True, True, [("up", ["eth0"])]),
    ({"eth0": "up", "eth1": "down", "lo": "up"}, {"(eth.*)": "up"}, True, True, [("up", ["eth0"])]),
    ({"eth0": "up", "eth1": "down"}, {"(eth.*)": Operator("(u.*)")}, True, True, [("up", ["eth0"])]),
    ({"eth0": "up"}, {"(lo.*)": "up"}, True, False, False),
    ({"a": 1, "b": 2}, {NotExists("x"): "(zz)"}, True, True, [(1, ["a"])]),
    ({"a": {"y": 1}}, {"a": NotExists("x")}, True, (True, ["a"]), ({"y": 1}, ["a"])),
    ({"a": {"x": 1}}, {"a": NotExists("x")}, True, False, False),
    ({"a": "12", "b": "zz"}, {"a": "(1.*)", "b": "(x.*)"}, True, True, ("12", ["b"])),  # ret is shared
    ({"a": "12", "b": "zz"}, {"b": "(x.*)", "a": "(1.*)"}, True, False, []),
    (Obj(a="12"), {"a": "(9.*)"}, True, False, []),
    ({"a": "5"}, {"a": int}, True, True, [("5", ["a"])]),
    ({"a": "x"}, {"a": int}, True, False, False),
    ({"a": 1}, {"callable_": lambda obj: "a" in obj}, True, True, None),
    (None, {}, True, False, False),
    ({"a": 1}, {}, True, True, None),
])
def test_match_one_object(obj, wanted, syntax, passed, pair):
    f = Find()
    assert f._match(obj, wanted, use__syntax=syntax) == passed
    assert f._match(obj, wanted, syntax, filter_=False) == pair


def test_match_errors():
    f = Find()
    with pytest.raises(ValueError, match=r"^'\(' is not a valid regex expression$") as error:
        f._match({"a": "x"}, {"(": 1})
    assert isinstance(error.value.__cause__, re.error)
    with pytest.raises(ValueError, match=r"^'\('x',\)' is not a valid regex expression$"):
        f._match({"a": "x"}, {"a": ("x",)})
    with pytest.raises(TypeError, match="attribute name must be string"):
        f._match(Obj(a=1), {1: 1})
    with pytest.raises(TypeError, match="object 'abc' is a string which is not allowed."):
        f._formalize_loopable("abc")
    with pytest.raises(TypeError, match="of type <class 'int'> is not allowed."):
        f._formalize_loopable(5)
    with pytest.raises(TypeError, match="is not allowed"):
        f._formalize_loopable(Iterable())
    assert list(f._formalize_loopable({"a": 1})) == [1]


handling = []  # the exception being handled, as the two classes below saw it


class PropertyRaises:
    @property
    def b(self):
        handling.append(sys.exc_info()[1])
        raise TypeError("property b")


class ComparesByRaising:
    def __eq__(self, other):
        handling.append(sys.exc_info()[1])
        raise TypeError("compared")

    __hash__ = None


@pytest.mark.parametrize("item, requirement, first, second", [
    # The nested match of a dict child raises TypeError ('in' on a text), and so does the retry.
    ({"data": {"eth0": "e"}}, R(data__eth0=Contains(1)), "^'in <string>' requires string", "^'in <string>'"),
    # A child that is no collection: refused with TypeError; its property then raises TypeError.
    ({"a": PropertyRaises()}, R(a__b=1), "^object '.*' of type <class '.*PropertyRaises'> is not allowed[.]$",
     "^property b$"),
    # A text child, refused as a text; comparing what the retry finds raises TypeError.
    ({"a": "text"}, R(a__upper=ComparesByRaising()), "^object 'text' is a string which is not allowed[.]$",
     "^compared$"),
])
def test_the_retry_on_the_child_itself_runs_in_the_handler_of_the_first_type_error(item, requirement, first, second):
    handling.clear()
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        with pytest.raises(TypeError, match=second) as raised:
            find([item], requirement)
    error = raised.value
    context = error.__context__
    assert type(context) is TypeError and context is not error and re.search(first, str(context))
    assert context.__context__ is outer and error.__cause__ is None and not error.__suppress_context__
    # The code that the retry runs sees the first TypeError as the exception being handled.
    assert all(handled is context for handled in handling)
    assert sys.exc_info() == (None, None, None)


# ---------------------------------------------------------------------------------- search


@pytest.mark.parametrize("data, requirements, options, expected", [
    (records(), [R(["state", "up"])], {}, [records()[0], records()[2]]),
    (records(), [R(["state", "up"]), R(["speed", 100])], {}, [records()[0]]),
    (records(), [R(["state", "up"], ["speed", 1000])], {}, [records()[0], records()[2]]),  # first path appends
    (records(), [R(["state", "(d.*)"])], {"filter_": False}, [("down", ["state"])]),
    (records(), [R(["state", Not("up")])], {}, [records()[1]]),
    (records(), [R(["state", IsUp()])], {}, [records()[0], records()[2]]),
    (records(), [R(["speed", lambda s: s >= 1000])], {"filter_": False}, [[(1000, ["speed"])]]),
    (records(), [R(state="up", speed=1000)], {}, [records()[0], records()[2]]),  # the first plain key decides
    (device(), [R(["interfaces", "(eth.*)", "state", "up"])], {"filter_": False},
     [("up", ["interfaces", "eth0", "state"]), ("up", ["interfaces", "eth2", "state"])]),
    (device(), [R(["interfaces", "(eth.*)", "state", "up"])], {"filter_": False, "index": 2},
     [({"state": "up", "speed": 100, "vlan": 10}, ["interfaces", "eth0", "state"]),
      ({"state": "up", "speed": 1000, "vlan": 10, "ipv4": "10.0.0.1"}, ["interfaces", "eth2", "state"])]),
    (device(), [R(["interfaces", "(.*)", NotExists("ipv4"), "(.*)"])], {"filter_": False},
     [("up", ["interfaces", "eth0", "state"]), ("down", ["interfaces", "eth1", "state"])]),
    (device(), [R(["interfaces", "(.*)", "vlan", Operator("(1.*)")])], {"filter_": False},
     [(10, ["interfaces", "eth0", "vlan"]), (10, ["interfaces", "eth2", "vlan"])]),
    (device(), [R(interfaces__eth1__state="down")], {"filter_": False}, [("down", ["interfaces", "eth1", "state"])]),
    ([{"vlans": {"10": {"members": [1, 2]}, "20": {"members": [3]}}}], [R(["vlans", "(.*)", "members", Contains(3)])],
     {"filter_": False}, [([3], ["vlans", "20", "members"])]),
    ([{"lag": [{"members": 2}, "Po1"]}], [R(["lag", "members", 2])], {"filter_": False}, [(2, ["Po1", "members"])]),
    ([Obj(interfaces={"eth0": {"state": "up"}})], [R(["interfaces", "(e.*)", "state", "up"])], {"filter_": False},
     [("up", ["interfaces", "eth0", "state"])]),
    ([1, 2, 1.2, "bla", {"bla": "blabla"}], [R(bla="blabla")], {"type_": [dict]}, [{"bla": "blabla"}]),
    ([{"a": 1}, Obj(a=1)], [R(["a", 1])], {"type_": Obj}, "objects"),
    ({"a": 1}, [R(["a", 1])], {}, [{"a": 1}]),
    ([], [R(["a", 1])], {}, []),
    (None, [R(["a", 1])], {}, []),
    ({}, [R(["a", 1])], {}, []),
])
def test_find(data, requirements, options, expected):
    result = find(data, *requirements, **options)
    if expected == "objects":
        assert len(result) == 1 and isinstance(result[0], Obj)
    else:
        assert result == expected


def test_find_returns_the_callers_items_in_new_lists():
    data = records()
    result = find(data, R(["state", "up"]))
    assert result[0] is data[0] and result is not data
    pairs = find(device(), R(["interfaces", "(eth.*)", "state", "up"]), filter_=False)
    assert pairs[0][1] is not pairs[1][1]


def test_filter_stops_at_the_first_failing_path():
    data = [{"a": 1, "b": 2}]
    assert find(data, R(["a", 9], ["b", 2])) == []
    assert find(data, R(["a", 1], ["b", 9])) == data  # appended by the first path


def test_requirement_errors():
    with pytest.raises(TypeError, match=r"^Requirements list can only contain R objects\. Another type was found: "):
        find([{"a": 1}], ["a", 1])
    with pytest.raises(TypeError) as error:
        find([{"a": 1}], R(("a", 1)))
    assert str(error.value) == ("'args' has to be list. Instead ('a', 1) in (('a', 1),) was provided. "
                                "Examples of acceptable requirement:\nfind(iterable, R(['a','b', 1]) ")
    with pytest.raises(ValueError) as error:
        find([{"a": 1}], R(["a"]))
    assert str(error.value) == ("R object expected *args list with at least 2 values that the last one will be "
                                "used as the expected value but instead received ['a'] within (['a'],)")
    with pytest.raises(ValueError, match=r"^'\(' is not a valid regex expression$") as error:
        find(device(), R(["interfaces", "(", "state", "up"]))
    assert isinstance(error.value.__cause__, re.error) and error.value.__suppress_context__
    with pytest.raises(ValueError, match=r"^Cannot use index of size '5' on '\['interfaces', 'eth0', 'state'\]'$"):
        find(device(), R(["interfaces", "(eth0)", "state", "up"]), filter_=False, index=5)
    assert find(device(), R(["interfaces", "(eth0)", "state", "up"]), filter_=0, index=5)  # `index` needs False


def test_kwargs_with_requirements_warn_and_are_ignored(caplog):
    with caplog.at_level(logging.WARNING, logger="velmo.utils.objects"):
        assert find(records(), R(["state", "down"]), state="up") == [records()[1]]
    assert [r.getMessage() for r in caplog.records] == [
        "Requirements were provided by using both *requirements and kwargs. Ignoring kwargs."]


def test_search_state_lifecycle():
    f = Find()
    f.find(records(), R(["state", "up"]))
    assert f.to_find_dict is True and f.initial_object == records() and f.initial_object is not records()
    f.find([], R(["a", 1]))
    assert not hasattr(f, "initial_object") and f.to_find_dict is True


# ----------------------------------------------------------------------- the named-group join


def test_named_group_join():
    data = device()
    up_and_slow = [R(["interfaces", "(?P<port>.*)", "state", "up"]), R(["interfaces", "(?P<port>.*)", "speed", 100])]
    assert find(data, *up_and_slow, filter_=False) == [("up", ["interfaces", "eth0", "state"])]
    assert find(data, *up_and_slow, filter_=False, all_keys=True) == [
        [("up", ["interfaces", "eth0", "state"])], [(100, ["interfaces", "eth0", "speed"])]]
    shared_vlan = [R(["interfaces", "(?P<port>eth.*)", "state", "(?P<status>up)"]),
                   R(["interfaces", "(?P<port>.*)", "vlan", 10])]
    assert find(data, *shared_vlan, filter_=False, all_keys=True) == [
        [("up", ["interfaces", "eth0", "state"]), ("up", ["interfaces", "eth2", "state"])],
        [(10, ["interfaces", "eth0", "vlan"]), (10, ["interfaces", "eth2", "vlan"])]]


def test_a_joined_path_without_items_raises_index_error():
    class Emptied(Find):
        def _populate_path(self, path, keys, device=None, _cur_path=None, _first=True):
            return [[]]

    up_and_slow = [R(["interfaces", "(?P<port>.*)", "state", "up"]), R(["interfaces", "(?P<port>.*)", "speed", 100])]
    with pytest.raises(IndexError, match="list index out of range"):
        Emptied().find(device(), *up_and_slow, filter_=False)


def test_group_keys_and_populate_path():
    source = [("up", ["eth0", "state"]), ("down", ["eth1", "state"])]
    assert GroupKeys.group_keys(source, [["(?P<port>.*)", "state", "(?P<status>.*)"]]) == [
        {"port": "eth0", "status": "up"}, {"port": "eth1", "status": "down"}]
    assert GroupKeys.group_keys(source, [["eth0", "state", Operator("(?P<s>.*)")]], ret_num={}) == [
        {"s": "up"}, {"s": "down"}]
    results = [[(1, ["b", "k"])], [(1, ["a", "k"])]]
    assert GroupKeys.group_keys(results, [["(?P<x>.*)", "k", 1], ["(?P<y>.*)", "k", 1]], all_keys=True) == [
        {"x": "a"}, {"y": "b"}]
    with pytest.raises(ValueError, match=r"^'\(\?P<' is not a valid regex expression$"):
        GroupKeys.group_keys([(1, ["a"])], [["(?P<", 1]])

    f = Find()
    paths = [["(?P<port>.*)", "state", "(?P<status>.*)"]]
    once = f._populate_path(paths, [{"port": "eth0"}])
    assert once == [["eth0", "state", "(?P<status>.*)"]]
    assert f._populate_path(once, [{"status": "up"}]) == [["eth0", "state", "up"]]
    assert f._populate_path([["(?P<port>eth.*)", "state"]], [{"port": "eth0"}, {"port": "lo0"}, {"port": "eth0"}]) == [
        ["eth0", "state"]]
    assert f._populate_path([["{uut}", NotExists("x"), Not("a"), "(?P<p>.*)"]], [{"p": "eth0"}], device="D") == [
        ["D", "a", "eth0"]]
    assert f._populate_path([], [{"p": 1}]) == [] and f._populate_path([["a"]], []) == []
    with pytest.raises(IndexError):
        f._populate_path([["(abc)"]], [{}])
    with pytest.raises(ValueError, match=r"^'\(' is not a valid regex expression$"):
        f._populate_path([["("]], [{}])


# ------------------------------------------------------------------- intersection of results


def test_unhashable_intersection_keeps_identity_then_equality():
    f = Find()
    a, b = {"id": 1}, {"id": 2}
    twin_1, twin_2 = {"id": 3}, {"id": 3}
    assert f._unhashable_intersection([]) == []
    assert f._unhashable_remove([a, a, b, a]) == [a, b]
    assert f._unhashable_remove(x for x in (a, a)) == [a]
    kept = f._unhashable_intersection([[a, b], [{"id": 1}]])
    assert kept == [a] and kept[0] is a
    kept = f._unhashable_intersection([[twin_1, twin_2], [{"id": 3}]])
    assert kept[0] is twin_1 and kept[1] is twin_2
    lists = [[a, b, twin_1], [b], [twin_1, b]]
    before = [list(x) for x in lists]
    assert f._unhashable_intersection(lists) == [b]
    assert lists == before and [x[0] is y[0] for x, y in zip(lists, before)]


def test_unhashable_intersection_compares_identical_items_by_identity_alone():
    class Refuses:
        __hash__ = None

        def __eq__(self, other):
            raise RuntimeError("compared")

    x, y = Refuses(), Refuses()
    f = Find()
    assert f._unhashable_intersection([[x], [y, x], [x]]) == [x]
    with pytest.raises(RuntimeError):
        f._unhashable_intersection([[x], [y]])


def test_intersection_of_many_records_keeps_the_first_lists_order():
    data = [{"id": i, "even": i % 2 == 0, "third": i % 3 == 0} for i in range(30000)]
    data.append({"id": 6, "even": True, "third": True})  # equal to data[6], a distinct object
    result = find(data, R(["even", True]), R(["third", True]))
    assert [r["id"] for r in result] == [i for i in range(30000) if i % 6 == 0] + [6]
    assert result[1] is data[6] and result[-1] is data[-1]


def test_self_containing_data_raises_recursion_error():
    a = {}
    a["self"], a["state"], a["kind"] = a, "up", "A"
    b = {}
    b["self"], b["state"], b["kind"] = b, "up", "B"
    with pytest.raises(RecursionError):
        find([a, b], R(["state", "up"]), R(["kind", "B"]))
    loop = {}
    loop["a"] = loop
    with pytest.raises(RecursionError):
        find(loop, R(**{"a__" * 3000 + "a": 1}))
    with pytest.raises(RecursionError):
        find(loop, R(["a"] * 5000 + [1]))


# ------------------------------------------------------------------ normalisation and index


def test_normalize_requirements():
    f = Find()
    single = (R(["a", 1]),)
    assert f._normalize_r(single) is single and f._normalize_r(()) == ()
    p1, p2 = ["a", "b", 1], ["a", "c", 2]
    normalized = f._normalize_r((R(p1), R(p2)))
    assert [r.args[0] for r in normalized] == [p1, p2] and normalized[0].args[0] is p1
    assert p1 == ["a", "b", 1] and p2 == ["a", "c", 2]
    p1, p2 = ["a", "x", 1], ["a", "(.*)", 2]
    f._normalize_r([R(p1, ["z", 9], k=1), R(p2)])
    assert p2 == ["a", "x", 2]  # the plain item is met first
    kw = (R(a=1), R(["a", 1]))
    assert f._normalize_r(kw) is kw
    with pytest.raises(TypeError):
        f._normalize_r((R(["a", [1]]), R(["a", 1])))


@pytest.mark.parametrize("keys, index, expected", [
    (["a", "b", "c"], 2, {"c": 1}),
    (["a", "b", "c"], 3, 1),
    (["a", "b", "c"], 9, 1),
    (["a", "b", "c"], 0, "root"),
    ([], 5, "root"),
    (["a", "b", "c"], -1, 1),
])
def test_build_dict(keys, index, expected):
    root = {"a": {"b": {"c": 1}}}
    result = Find()._build_dict(root, keys, index)
    assert (result is root) if expected == "root" else (result == expected)


def test_build_dict_through_objects():
    inner = {"status": "up"}
    holder = Obj(intf={"Eth1": inner})
    assert Find()._build_dict(holder, ["intf", "Eth1", "status"], 1) is inner
    assert Find()._build_dict(OrderedDict(a={"b": 1}), ["a", "b"], 1) == {"b": 1}
    with pytest.raises(IndexError):
        Find()._build_dict(holder, ["intf"], 1)
    with pytest.raises(IndexError):  # both keys are taken before the attribute is read
        Find()._build_dict(Obj(a={"k": Obj()}), ["a", "k", "z"], 5)
    with pytest.raises(TypeError):
        Find()._build_dict([1], [0, 1], 1)


# ------------------------------------------------------------- reaching steps and globals


@pytest.mark.parametrize("flags", [32, 2 ** 70])
def test_patterns_of_a_replaced_re_answer_by_their_own_match(monkeypatch, flags):
    class Pattern:
        pattern = "(a.*)"
        groupindex = {}

        def match(self, text):
            return text.endswith("c")  # not what '(a.*)' would answer

    Pattern.flags = flags
    Pattern = type("re.Pattern", (Pattern,), {})  # named as the interpreter's own class

    class Re:
        @staticmethod
        def compile(text):
            return Pattern()

    monkeypatch.setattr(objects, "re", Re())
    assert find([{"abc": {"x": 1}, "ab": {"x": 1}, "xc": {"x": 2}}], R(["(a.*)", "x", 2]), filter_=False) == [
        (2, ["xc", "x"])]
    assert Find()._match({"k": "bc", "j": "ab"}, {"k": "(a.*)"}, filter_=False) == ("bc", ["k"])



def test_overrides_through_the_instance_and_module_globals(monkeypatch):
    calls = []

    class Tracing(Find):
        def _match(self, obj, wanted, use__syntax=True, filter_=True):
            calls.append(dict(wanted))
            return super()._match(obj, wanted, use__syntax, filter_=filter_)

    assert Tracing().find(device(), R(["interfaces", "(eth1)", "state", "down"])) == [device()]
    assert calls == [{"state": "down"}]

    f = Find()
    f._unhashable_intersection = lambda lists: ["replaced"]
    assert f.find(records(), R(["state", "up"])) == ["replaced"]

    made = []

    class CountingR(R):
        def __init__(self, *args, **kwargs):
            made.append(args)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(objects, "R", CountingR)
    assert find(device(), CountingR(["interfaces", "(eth0)", "state", "up"])) == [device()]
    assert made == [(["interfaces", "(eth0)", "state", "up"],), (["(eth0)", "state", "up"],), (["state", "up"],)]

    seen = []

    class TracingKeys(GroupKeys):
        @classmethod
        def group_keys(cls, source, reqs, ret_num=None, all_keys=False):
            seen.append(ret_num)
            return super().group_keys(source, reqs, ret_num, all_keys)

    monkeypatch.setattr(objects, "GroupKeys", TracingKeys)
    find(device(), CountingR(["interfaces", "(?P<p>.*)", "state", "up"]),
         CountingR(["interfaces", "(?P<p>.*)", "speed", 100]), filter_=False)
    assert seen == [{}, {}]


def test_a_search_inside_a_search_does_not_crash():
    class Nested(BaseLogic):
        def __call__(self, value):
            find([{"x": 1}], R(["x", 1]))
            return value == "up"

    data = {"i": {"a": {"state": "up"}, "b": {"state": "up"}}}
    for _ in range(20):
        try:
            result = find(data, R(["i", "(.*)", "state", Nested()]), R(["i", "(.*)", "state", "up"]), filter_=False)
        except Exception:  # the shared state may be gone: a Python error, never a crash
            continue
        assert isinstance(result, list)


def run_python(code, *options, env=None):
    result = subprocess.run([sys.executable, *options, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_checks_hold_under_optimisation():
    code = """
        from velmo.datastructures.logic import BaseLogic
        from velmo.utils.objects import R, find
        class IsUp(BaseLogic):
            def __call__(self, value):
                return value == "up"
        data = [{"state": "up"}, {"state": "down"}]
        print(find(data, R(["state", IsUp()])), find(data, R(["state", lambda v: v == "up"])),
              find(data, R(["state", "up"]), filter_=False))
    """
    expected = "[{'state': 'up'}] [{'state': 'up'}] [('up', ['state'])]\n"
    assert run_python(code, "-O") == expected


def test_results_do_not_depend_on_string_hashing():
    import os
    code = """
        from velmo.utils.objects import R, Find, find
        paths = [["a", "x", "k", 1], ["a", "(.*)", "y", 2], ["a", "(.*)", "z", 3]]
        Find()._normalize_r([R(p) for p in paths])
        print(paths)
        print(Find()._populate_path([["(?P<p>.*)", "s"], ["a", "b"], ["(?P<p>.*)", "s"], ["c", "d"]], [{"p": "e"}]))
        data = {"i": {"e%d" % n: {"s": "up", "v": n % 3} for n in range(30)}}
        print(find(data, R(["i", "(?P<p>.*)", "s", "up"]), R(["i", "(?P<p>.*)", "v", 1]), filter_=False))
    """
    outputs = {run_python(code, env={**os.environ, "PYTHONHASHSEED": str(seed)}) for seed in (1, 2, 3, 4)}
    assert len(outputs) == 1
    paths, populated, joined = outputs.pop().splitlines()
    assert paths == "[['a', 'x', 'k', 1], ['a', 'x', 'y', 2], ['a', 'x', 'z', 3]]"
    assert populated == "[['e', 's'], ['a', 'b'], ['c', 'd']]"


# ------------------------------------------------------------- plain dicts with plain values


class Plain(dict):
    """A dict subclass: the search takes its general road for it."""


@pytest.mark.parametrize("items, requirement", [
    ([{"x": float("nan")}, {"x": 1.0}], lambda nan: R(["x", nan])),           # NaN equals nothing, itself included
    ([{"a": 1, "b": 2}, {"a": 1}, {"b": 2}], lambda _: R(["a", 1], ["b", 2])),  # each passing path adds the item
    ([{"a": "1"}, {"a": 1}, {"a": True}, {"a": None}], lambda _: R(["a", 1])),
    ([{"s": "up"}, {"s": "up "}, {}, {"t": "up"}], lambda _: R(["s", "up"])),
])
def test_plain_dicts_answer_as_the_general_road(items, requirement):
    nan = items[0].get("x")
    fast = find(items, requirement(nan))
    general = find([Plain(i) for i in items], requirement(nan))
    assert [dict(i) for i in general] == fast
    assert all(any(f is i for i in items) for f in fast)


class CollidesWithB:
    """A key that hashes like 'b', whose equality runs `action` on the item it is in."""

    def __init__(self, action):
        self.action, self.compared = action, 0

    def __hash__(self):
        return hash("b")

    def __eq__(self, other):
        self.compared += 1
        self.action(self.item)
        return False


def raise_key_error(item):
    raise KeyError("from a key's equality")


def replace_a(item):
    item["a"] = "".join(["val", "ue"])  # the text found under 'a' before goes


@pytest.mark.parametrize("action", [raise_key_error, replace_a, lambda item: item.clear()])
def test_keys_whose_equality_runs_code_are_looked_up_as_the_general_road(action):
    def items():
        key = CollidesWithB(action)
        item = {"a": "value", key: 1}
        key.item = item
        return item, key

    expected_item, expected_key = items()
    expected = find([Plain(expected_item)], R(["a", "value"], ["b", 1], ["a", "value"]))
    item, key = items()
    result = find([item], R(["a", "value"], ["b", 1], ["a", "value"]))
    assert len(result) == len(expected) == 1 and result[0] is item
    assert key.compared and expected_key.compared  # the key's code ran on both roads


def test_code_run_for_one_item_counts_for_the_next():
    requirement = R(["k", 1])

    class Rewrites:
        def __eq__(self, other):
            requirement.args = (["k", 2],)
            return False

    items = [{"k": 1}, {"k": Rewrites()}, {"k": 1}, {"k": 2}]
    assert find(items, requirement) == [items[0], items[3]]


# ------------------------------------------------- several plain requirements over plain records


def general_road(items, *requirements):
    """`find` over dict subclass copies of the dict items (one copy per object), which the search
    takes its general road for; the answer is mapped back to the original objects."""
    copies = {id(i): Plain(i) for i in items if type(i) is dict}
    back = {id(c): i for i in items if id(i) in copies for c in [copies[id(i)]]}
    answer = find([copies.get(id(i), i) for i in items], *requirements)
    return [back.get(id(a), a) for a in answer]


def same_objects(got, expected):
    return len(got) == len(expected) and all(g is e for g, e in zip(got, expected))


NAN = float("nan")
UP1 = {"s": "up", "v": 1}


class Kin:
    """Equal to every other Kin."""

    def __eq__(self, other):
        return isinstance(other, Kin)

    __hash__ = object.__hash__


@pytest.mark.parametrize("items, requirements", [
    # Equal but distinct records both stay, a repeated one comes once, in the order of the items.
    ([{"s": "up", "v": 2}, UP1, {"s": "down", "v": 1}, dict(UP1), UP1], [R(["s", "up"]), R(["v", 1])]),
    # Numbers equal across types; a requirement of two paths; three requirements; a tuple.
    (({"s": "up", "v": 1.0, "m": True}, {"s": "up", "v": True, "m": 1}, {"s": "up", "v": 1, "m": 2}, {"v": 1}),
     [R(["s", "up"], ["v", 1]), R(["v", True]), R(["m", 1.0])]),
    # NaN and nested plain values beside the keys tested; NaN expected matches nothing.
    ([{"s": "up", "v": NAN, "t": [1, {"k": (1, NAN)}]}, {"s": "up", "v": 1, "t": [1, {"k": (1, 2)}]},
      {"s": "up", "v": 1, "t": [1, {"k": (1, 2)}]}], [R(["s", "up"]), R(["v", 1])]),
    ([{"s": "up", "v": NAN}], [R(["s", "up"]), R(["v", NAN])]),
    # A record with a key that is not a text, items that are not dicts.
    ([{"s": "up", "v": 1, 1: "x"}, {"s": "up", "v": 2}, {"s": "up", "v": 1}], [R(["s", "up"]), R(["v", 1])]),
    (["s", {"s": "up", "v": 1}, 5, {"s": "up"}], [R(["s", "up"]), R(["v", 1])]),
    # Values that are neither built-in scalars nor plain data: objects equal only to themselves,
    # objects with an equality of their own.
    ([{"s": "up", "v": 1, "o": Obj()}, {"s": "up", "v": 2, "o": Obj()}, {"s": "down", "v": 1, "o": Obj()}],
     [R(["s", "up"]), R(["v", 1])]),
    ([{"o": Kin(), "s": "up", "v": 1}, {"o": Kin(), "s": "up", "v": 2}, {"o": Kin(), "s": "down", "v": 1},
      {"s": "up", "v": 1, "o": Kin()}], [R(["s", "up"]), R(["v", 1])]),
    # No item passes the second requirement; no item passes the first.
    ([{"s": "up", "v": 2}, {"s": "up", "v": 3}], [R(["s", "up"]), R(["v", 1])]),
    ([{"s": "down", "v": 1}], [R(["s", "up"]), R(["v", 1])]),
])
def test_plain_records_by_several_requirements_answer_as_the_general_road(items, requirements):
    expected = general_road(items, *requirements)
    assert same_objects(find(items, *requirements), expected)


def test_plain_records_by_generated_requirements_answer_as_the_general_road():
    rng = random.Random(5)
    plain, odd = [1, 2, 1.0, True, "up", None], [NAN, [1, "up"], {"k": 1}, (2,), Obj(), Obj(), Kin()]

    def record():
        keys = rng.sample("abc", rng.randint(1, 3)) + ([1] if rng.random() < 0.1 else [])
        return {k: rng.choice(odd if rng.random() < 0.1 else plain) for k in keys}

    for _ in range(500):
        pool = [record() for _ in range(5)]
        pool.append(dict(rng.choice(pool)))  # an equal record
        items = [rng.choice(pool) for _ in range(rng.randint(1, 8))]
        requirements = [R(*[[rng.choice("abc"), rng.choice([1, 2, "up", None, True])]
                            for _ in range(rng.randint(1, 2))]) for _ in range(rng.randint(1, 3))]
        expected = general_road(items, *requirements)
        assert same_objects(find(items, *requirements), expected), (items, [r.args for r in requirements])


def test_a_comparison_that_fails_between_records_is_raised():
    class Fails:
        def __eq__(self, other):
            raise RuntimeError("compared")

        __hash__ = object.__hash__

    # The first record passes the first requirement only, the second the second only: the
    # intersection compares them, "o" first.
    items = [{"o": Fails(), "s": "up", "v": 2}, {"o": Fails(), "s": "down", "v": 1}]
    for searched in (items, [Plain(i) for i in items]):
        with pytest.raises(RuntimeError, match="compared"):
            find(searched, R(["s", "up"]), R(["v", 1]))


def test_code_run_by_a_later_requirement_comes_after_the_earlier_collection(monkeypatch):
    # A module global replaced by a class with an isinstance hook that changes the first record
    # when the second requirement is read for its collection: the first requirement has been
    # collected by then.
    items = [{"s": "up", "v": 1}, {"s": "up", "v": 2}]

    class Hook(type):
        def __instancecheck__(cls, instance):
            if instance == 1:
                items[0]["s"] = "down"
            return False

    monkeypatch.setattr(objects, "BaseLogic", Hook("BaseLogic", (), {}))
    assert same_objects(find(items, R(["s", "up"]), R(["v", 1])), items[:1])
    assert items[0]["s"] == "down"
