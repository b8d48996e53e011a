"""Every walk over `mapping.items()` unpacks a bad pair as `for key, value in items` does."""
import collections.abc

import pytest

from velmo.utils.dicts import recursive_update
from velmo.utils.locations import recursive_location_update
from velmo.utils.yaml.exceptions import MarkupError
from velmo.utils.yaml.markup import Processor


class RefusesIteration:
    def __iter__(self):
        raise TypeError("no iteration today")


class Items(collections.abc.MutableMapping):
    """A mapping whose items() gives the pairs it was made with."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def items(self):
        return iter(self.pairs)

    def __getitem__(self, key):
        raise KeyError(key)

    __setitem__ = __delitem__ = __getitem__

    def __iter__(self):
        return iter(())

    def __len__(self):
        return len(self.pairs)


def python_error(pair):
    try:
        for _key, _value in [pair]:
            pass
    except Exception as error:  # noqa: BLE001 - the interpreter's own error is the reference
        return type(error), str(error)
    raise AssertionError("the pair unpacked")


def processed(mapping):
    try:
        Processor()(mapping)
    except MarkupError as error:
        raise error.__cause__


WALKS = {
    "recursive_update": lambda m: recursive_update({}, m),
    "recursive_location_update": lambda m: recursive_location_update({}, m, {}, {}),
    "Processor": processed,
}


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
@pytest.mark.parametrize("pair", [5, ("k",), ("k", 1, 2), ["k", 1, 2], "abc", RefusesIteration()],
                         ids=["int", "short", "long tuple", "long list", "text", "refusing"])
def test_bad_pairs_fail_as_the_interpreter_unpacks(walk, pair):
    kind, message = python_error(pair)
    with pytest.raises(kind) as caught:
        walk(Items([pair]))
    assert str(caught.value) == message
