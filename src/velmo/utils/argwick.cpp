// velmo.utils.argwick: post-processing of the value lists that argparse builds for options with
// an nargs setting: expanding quoted multi-value texts and dropping values repeated across the
// lists of an option given several times.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::checked;
using glue::truth;

namespace {

/// `text.strip(chars)`.
nb::object strip(nb::handle text, nb::handle chars) {
    // `strip` treats `chars` as a set of characters and removes every run of them at both ends, so
    // text wrapped in two quotes on each side loses all four in one call.
    return checked(PyObject_CallMethodOneArg(text.ptr(), GLUE_NAME("strip").ptr(), chars.ptr()));
}

// For `['4', '"1 2"']` the elements split into `['4']` and `['"1', '2"']`, stripping leaves
// `['4']` and `['1', '2']`, and the set built from both lists holds 4, 1 and 2.
nb::object expand_nargs_list(Call &c) {
    nb::handle nargs_list = c[0];
    // This hands back the caller's own object with a new reference, not a copy, so changing the
    // result in place also changes the input.
    if (!truth(nargs_list)) return nb::borrow(nargs_list);

    // One list of stripped pieces per non-empty element, chained into a set below.
    nb::object per_element = glue::new_list();
    nb::object elements = checked(PyObject_GetIter(nargs_list.ptr()));
    // PyIter_Next gives a new reference, which `steal` takes over. It returns null both at the end
    // and on an error, hence the PyErr_Occurred test after each loop.
    while (PyObject *next = PyIter_Next(elements.ptr())) {
        nb::object element = nb::steal(next);
        if (!truth(element)) continue;
        // With an explicit blank as separator, `split` does not merge neighbouring blanks: `a  b`
        // gives `a`, an empty text and `b`. Tabs and newlines do not separate values.
        nb::object split = checked(PyObject_CallMethodOneArg(element.ptr(), GLUE_NAME("split").ptr(), GLUE_NAME(" ").ptr()));
        nb::object stripped = glue::new_list();
        nb::object pieces = checked(PyObject_GetIter(split.ptr()));
        while (PyObject *piece_ref = PyIter_Next(pieces.ptr())) {
            nb::object piece = nb::steal(piece_ref);
            if (!truth(piece)) continue;
            // The order matters for nested quotes: `"'a'"` loses both kinds and becomes `a`, while
            // `'"a"'` loses just the outer single quotes.
            glue::append(stripped, strip(strip(piece, GLUE_NAME("\"")), GLUE_NAME("'")));
        }
        if (PyErr_Occurred()) glue::fail();
        glue::append(per_element, stripped);
    }
    if (PyErr_Occurred()) glue::fail();

    // `from_iterable` is lazy, so the inner lists are read while the set is being filled on the
    // next line.
    nb::object chain = c.global(GLUE_NAME("itertools")).attr(GLUE_NAME("chain")).attr(GLUE_NAME("from_iterable"))(per_element);
    // The set removes the repeats, and with them the input order. Its items must be hashable,
    // which text pieces are.
    nb::object unique = checked(PySet_New(chain.ptr()));
    return checked(PySequence_List(unique.ptr()));
}

// One `items_seen` dict serves all the lists, which is what makes a value from an earlier list
// count as a repeat later. `[['1', '2'], ['2', '3'], ['1']]` gives `[['1', '2'], ['3']]`.
nb::object remove_dups_from_multiple_nargs_list(Call &c) {
    nb::object items_seen = glue::new_dict();
    nb::object result = glue::new_list();
    nb::object outer = checked(PyObject_GetIter(c[0].ptr()));
    while (PyObject *next = PyIter_Next(outer.ptr())) {
        nb::object nargs = nb::steal(next);
        nb::object kept = glue::new_list();
        nb::object items = checked(PyObject_GetIter(nargs.ptr()));
        while (PyObject *item_ref = PyIter_Next(items.ptr())) {
            nb::object item = nb::steal(item_ref);
            // The reference is borrowed from the dict, so it is not stolen here. Null means either
            // a new item or an error, such as an unhashable item, and the next line tells the two
            // apart.
            PyObject *seen = PyDict_GetItemWithError(items_seen.ptr(), item.ptr());
            if (!seen && PyErr_Occurred()) glue::fail();
            if (seen && truth(seen)) continue;
            glue::set_item(items_seen, item, Py_True);
            glue::append(kept, item);
        }
        if (PyErr_Occurred()) glue::fail();
        if (PyList_GET_SIZE(kept.ptr()) > 0) glue::append(result, kept);
    }
    if (PyErr_Occurred()) glue::fail();
    // The result therefore has at least one list, even for an empty outer list, and a caller can
    // read its first entry without a length test.
    if (PyList_GET_SIZE(result.ptr()) == 0) glue::append(result, glue::new_list());
    return result;
}

} // namespace

GLUE_NB_MODULE(argwick, m) {
    m.attr("__doc__") = "Helpers for the value lists of command-line options that take several values.";
    nb::list all = glue::new_list();
    all.append("expand_nargs_list");
    all.append("remove_dups_from_multiple_nargs_list");
    m.attr("__all__") = all;
    // `expand_nargs_list` looks `itertools` up as a module global when it runs, so this attribute
    // has to exist under that name.
    m.attr("itertools") = glue::import("itertools");

    glue::function<expand_nargs_list>(
        m, "expand_nargs_list", "nargs_list",
        "Expand a list of option values into the single values it holds.\n"
        "\n"
        "Each value may hold several values separated by blanks, as a user gives them in\n"
        "one quoted argument. Every value is split at each blank, empty pieces are dropped,\n"
        "and double and then single quote characters are stripped from both ends of each\n"
        "piece. Repeated values appear once.\n"
        "\n"
        "The order of the result is not guaranteed to follow the input: sort it when an\n"
        "order matters. An empty input (None, an empty list) is returned as it is, without\n"
        "further processing.\n"
        "\n"
        "    >>> sorted(expand_nargs_list(['4', '5', '6', 'x', 'y', '5', '\"1 2 3 4\"']))\n"
        "    ['1', '2', '3', '4', '5', '6', 'x', 'y']\n"
        "    >>> sorted(expand_nargs_list(['\"1', '2', '3', '4\"', \"'a'\"]))\n"
        "    ['1', '2', '3', '4', 'a']\n"
        "    >>> expand_nargs_list(None) is None\n"
        "    True\n");

    glue::function<remove_dups_from_multiple_nargs_list>(
        m, "remove_dups_from_multiple_nargs_list", "multiple_nargs_list",
        "Remove the values repeated across the value lists of an option given several times.\n"
        "\n"
        "Each value is kept at its first place only, whether it was seen in an earlier list\n"
        "or earlier in the same one. Lists left empty are dropped; when nothing is left at all\n"
        "the result is a list holding one empty list. The lists of the result are new lists.\n"
        "\n"
        "    >>> first = sorted(expand_nargs_list(['4 5 6 x y', '\"1 2 3\"']))\n"
        "    >>> second = sorted(expand_nargs_list(['2 4', '6 8']))\n"
        "    >>> remove_dups_from_multiple_nargs_list([first, second])\n"
        "    [['1', '2', '3', '4', '5', '6', 'x', 'y'], ['8']]\n"
        "    >>> remove_dups_from_multiple_nargs_list([[], []])\n"
        "    [[]]\n");
}
