import argparse
import doctest

import pytest

from velmo.utils import argwick
from velmo.utils.argwick import expand_nargs_list, remove_dups_from_multiple_nargs_list


def test_module_namespace():
    assert argwick.__all__ == ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]
    public = [name for name in vars(argwick) if not name.startswith("__")]
    assert public == ["itertools", "expand_nargs_list", "remove_dups_from_multiple_nargs_list"]
    namespace = {}
    exec("from velmo.utils.argwick import *", namespace)
    assert sorted(name for name in namespace if not name.startswith("__")) == argwick.__all__


def test_docstring_examples_run_as_doctests():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for function in (expand_nargs_list, remove_dups_from_multiple_nargs_list):
        (test,) = finder.find(function, function.__name__, globs=vars(argwick).copy())
        assert test.examples, function.__name__
        runner.run(test)
    assert runner.summarize(verbose=False) == (0, 7)
    assert doctest.testmod(argwick).failed == 0
    assert "not guaranteed" in expand_nargs_list.__doc__ and "returned as it is" in expand_nargs_list.__doc__


# --- expand_nargs_list -----------------------------------------------------------------------------


@pytest.mark.parametrize("empty", [None, [], ()])
def test_empty_input_is_returned_itself(empty):
    assert expand_nargs_list(empty) is empty


@pytest.mark.parametrize(
    "nargs_list, expanded",
    [
        (["4", "5", "6", "x", "y", "5", '"1 2 3 4"'], ["1", "2", "3", "4", "5", "6", "x", "y"]),
        (["4", "5", "6", "x", "y", "5", '"1', "2", "3", '4"'], ["1", "2", "3", "4", "5", "6", "x", "y"]),
        (["a  b", " c ", "", None, "d"], ["a", "b", "c", "d"]),
        (["a\tb c\nd"], ["a\tb", "c\nd"]),
        (["'single'", "'\"double inside\"'", "\"'single inside'\""], ['"double', "inside", 'inside"', "single"]),
        (["\"'both'\""], ["both"]),
        (['""', "x"], ["", "x"]),
        (["dup dup", "dup"], ["dup"]),
        ([""], []),
        (iter(["from an iterator"]), ["an", "from", "iterator"]),
    ],
)
def test_expand(nargs_list, expanded):
    result = expand_nargs_list(nargs_list)
    assert type(result) is list
    assert sorted(result) == expanded


def test_expand_refuses_values_that_are_not_texts():
    with pytest.raises(AttributeError):
        expand_nargs_list(["a", 5])
    with pytest.raises(TypeError):
        expand_nargs_list([b"bytes"])


def test_expand_uses_the_module_itertools(monkeypatch):
    chained = []

    class Chain:
        @staticmethod
        def from_iterable(lists):
            chained.append(lists)
            return iter(["patched"])

    monkeypatch.setattr(argwick, "itertools", type("itertools", (), {"chain": Chain}))
    assert expand_nargs_list(["a b", "c"]) == ["patched"]
    assert chained == [[["a", "b"], ["c"]]]


# --- remove_dups_from_multiple_nargs_list ------------------------------------------------------


@pytest.mark.parametrize(
    "lists, expected",
    [
        ([], [[]]),
        ([[], []], [[]]),
        ([["1", "2", "3", "4", "5", "6", "x", "y"], ["2", "4", "6", "8"]],
         [["1", "2", "3", "4", "5", "6", "x", "y"], ["8"]]),
        # An inner list whose items were all seen is dropped; the later ones keep their order.
        ([["a", "b"], ["b", "a"], ["c", "a", "c", "d"]], [["a", "b"], ["c", "d"]]),
        ([["a", "a", "b", "a"]], [["a", "b"]]),
        # Texts are iterated character by character.
        (["abc", "cd"], [["a", "b", "c"], ["d"]]),
        ((x for x in [(1, 2), {2: "x", 3: "y"}]), [[1, 2], [3]]),
        ([[1, 1.0, True], [0, False]], [[1], [0]]),
    ],
)
def test_remove_dups(lists, expected):
    assert remove_dups_from_multiple_nargs_list(lists) == expected


def test_remove_dups_makes_new_lists_of_the_callers_items():
    item = ("a", "b")
    first = [item, "c"]
    result = remove_dups_from_multiple_nargs_list([first])
    assert result == [[item, "c"]] and result[0] is not first and result[0][0] is item


@pytest.mark.parametrize("lists", [[["a"], 5], [["a"], [["unhashable"]]]])
def test_remove_dups_failures(lists):
    with pytest.raises(TypeError):
        remove_dups_from_multiple_nargs_list(lists)


def test_with_argparse_option_given_several_times():
    p = argparse.ArgumentParser()
    p.add_argument("--tags", nargs="+", action="append")
    args = p.parse_args(["--tags", "a b", '"c d"', "--tags", "b", "e", "--tags", "'a'"])
    expanded = [sorted(expand_nargs_list(values)) for values in args.tags]
    assert remove_dups_from_multiple_nargs_list(expanded) == [["a", "b", "c", "d"], ["e"]]
