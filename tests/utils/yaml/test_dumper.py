import collections
import inspect

import pytest
import yaml

from velmo.utils.yaml import dumper
from velmo.utils.yaml.dumper import OrderedSafeDumper

OD = collections.OrderedDict


def dump(data, **kwargs):
    return yaml.dump(data, Dumper=OrderedSafeDumper, default_flow_style=False, **kwargs)


def test_module_and_class_shape():
    assert [n for n in vars(dumper) if not n.startswith("__")] == ["SafeDumper", "OrderedDict", "OrderedSafeDumper"]
    assert "OrderedSafeDumper" in dumper.__doc__ and dumper.SafeDumper is yaml.SafeDumper
    assert OrderedSafeDumper.__bases__ == (yaml.SafeDumper,)
    assert OrderedSafeDumper.__doc__ == "Order safe dumper"
    assert isinstance(vars(OrderedSafeDumper)["ordereddict_representer"], staticmethod)
    assert str(inspect.signature(OrderedSafeDumper.ordereddict_representer)) == "(dumper, data)"
    assert OrderedSafeDumper.yaml_representers[OD] is OrderedSafeDumper.ordereddict_representer


@pytest.mark.parametrize("data, text", [
    (OD([("b", 1), ("a", 2)]), "b: 1\na: 2\n"),
    ([OD([("z", 1), ("y", 2)])], "- z: 1\n  y: 2\n"),
    ({"k": OD([("z", 1), ("y", [OD([("d", None), ("c", "x")])])])},
     "k:\n  z: 1\n  y:\n  - d: null\n    c: x\n"),
    (OD([("b", OD([("z", 1), ("y", 2)])), ("a", {"d": 1, "c": 2})]), "b:\n  z: 1\n  y: 2\na:\n  c: 2\n  d: 1\n"),
    (OD(), "{}\n"),
])
def test_ordered_dicts_keep_their_order_without_a_tag(data, text):
    assert dump(data) == text
    assert yaml.safe_load(text) == data


def test_everything_else_as_the_safe_dumper():
    data = {"b": [1, 2.5, None, True], "a": {"y": "text", "x": b"\x00"}}
    assert dump(data) == yaml.dump(data, Dumper=yaml.SafeDumper, default_flow_style=False)

    class Sub(OD):
        pass

    for d in (yaml.SafeDumper, OrderedSafeDumper):
        with pytest.raises(yaml.representer.RepresenterError):
            yaml.dump(Sub(a=1), Dumper=d)
    with pytest.raises(yaml.representer.RepresenterError):
        dump(OD(a=object()))


def test_other_dumpers_are_left_alone():
    assert OD not in yaml.SafeDumper.yaml_representers
    with pytest.raises(yaml.representer.RepresenterError):
        yaml.safe_dump(OD(a=1))
    assert yaml.dump(OD(a=1)).startswith("!!python/object/apply:collections.OrderedDict")


def test_representer_called_directly_and_through_a_subclass():
    class Mine(OrderedSafeDumper):
        pass

    assert yaml.dump(OD([("b", 1), ("a", 2)]), Dumper=Mine) == "b: 1\na: 2\n"
    node = OrderedSafeDumper.ordereddict_representer(data=OD([("b", 1)]), dumper=OrderedSafeDumper(None))
    assert isinstance(node, yaml.MappingNode) and node.tag == "tag:yaml.org,2002:map"
    assert [(k.value, v.value) for k, v in node.value] == [("b", "1")]
