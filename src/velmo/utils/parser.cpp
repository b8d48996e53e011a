// velmo.utils.parser: the framework's drop-in extension of argparse. It offers every public
// name of argparse, a parser that passes the arguments it does not know on in sys.argv (for
// multi-stage command lines) and a help formatter that lists positionals first in the usage.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::checked;
using glue::length;
using glue::size_sum;
using glue::truth;

namespace {

// --- ArgsPropagationParser ------------------------------------------------------------------

nb::object parse_args(Call &c) {
    nb::object result = glue::call_method(c.self, GLUE_NAME("parse_known_args"), {c[0], c[1]});
    auto [parsed, unrecognised] = glue::unpack_pair(result);

    // The program name stays; what this parser left over replaces the rest of the process
    // argument list, for the next stage to parse.
    nb::object sys = c.global(GLUE_NAME("sys"));
    nb::object argv = glue::attr(sys, GLUE_NAME("argv"));
    nb::object first = checked(PySequence_GetSlice(argv.ptr(), 0, 1));
    nb::object remaining = checked(PySequence_List(first.ptr()));
    nb::object leftovers = checked(PyObject_GetIter(unrecognised.ptr()));
    while (PyObject *next = PyIter_Next(leftovers.ptr())) glue::append(remaining, nb::steal(next));
    if (PyErr_Occurred()) glue::fail();
    glue::set_attr(sys, GLUE_NAME("argv"), remaining);
    return parsed;
}

// --- Velmo_HelpFormatter --------------------------------------------------------------------

nb::object formatter_init(Call &c) {
    nb::object kwargs = glue::new_dict();
    glue::set_item(kwargs, GLUE_NAME("max_help_position"), nb::int_(30));
    nb::dict given = c.varkw();
    if (glue::contains(given, GLUE_NAME("max_help_position")))
        glue::raise(PyExc_TypeError, "__init__() got multiple values for keyword argument 'max_help_position'");
    if (PyDict_Update(kwargs.ptr(), given.ptr()) < 0) glue::fail();
    nb::object base_init = c.super(GLUE_NAME("__init__"));
    checked(PyObject_Call(base_init.ptr(), c.varargs().ptr(), kwargs.ptr()));
    return nb::none();
}

/// The usage text of lists of actions, as the formatter's base builds it, made the same on every
/// interpreter version:
/// - a mutually exclusive group whose actions are all hidden from the help is left out, as
///   newer versions do (older ones leave a double blank in its place, which breaks the parts
///   of a wrapped usage);
/// - where the base builds the usage only as a list of parts (optionally with a split index),
///   the parts are joined by blanks.
class ActionsUsage {
public:
    ActionsUsage(const Call &c, nb::handle groups) {
        format_ = glue::optional_attr(c.self, GLUE_NAME("_format_actions_usage"));
        if (!format_.is_valid()) parts_ = glue::attr(c.self, GLUE_NAME("_get_actions_usage_parts"));

        nb::object suppress = c.global(GLUE_NAME("SUPPRESS"));
        groups_ = glue::new_list();
        nb::object iterator = checked(PyObject_GetIter(groups.ptr()));
        while (PyObject *next = PyIter_Next(iterator.ptr())) {
            nb::object group = nb::steal(next);
            if (!all_hidden(group, suppress)) glue::append(groups_, group);
        }
        if (PyErr_Occurred()) glue::fail();
    }

    nb::object operator()(nb::handle actions) const {
        if (format_.is_valid()) return format_(actions, groups_);
        nb::object parts = parts_(actions, groups_);
        if (PyTuple_Check(parts.ptr())) parts = glue::get_index(parts, 0);
        return checked(PyUnicode_Join(GLUE_NAME(" ").ptr(), parts.ptr()));
    }

private:
    // An empty group is kept: the base reports it.
    static bool all_hidden(nb::handle group, nb::handle suppress) {
        nb::object group_actions = glue::attr(group, GLUE_NAME("_group_actions"));
        if (!truth(group_actions)) return false;
        nb::object iterator = checked(PyObject_GetIter(group_actions.ptr()));
        while (PyObject *next = PyIter_Next(iterator.ptr())) {
            nb::object action = nb::steal(next);
            if (!glue::attr(action, GLUE_NAME("help")).is(suppress)) return false;
        }
        if (PyErr_Occurred()) glue::fail();
        return true;
    }

    nb::object format_, parts_, groups_;
};

/// `a > b` and `a <= b` in a condition, for the widths (which a subclass may make any number).
bool greater(Py_ssize_t a, nb::handle b) {
    nb::object left = checked(PyLong_FromSsize_t(a));
    return glue::truth(checked(PyObject_RichCompare(left.ptr(), b.ptr(), Py_GT)));
}

nb::object blanks(Py_ssize_t count) {
    nb::object blank = nb::str(" ");
    return checked(PySequence_Repeat(blank.ptr(), count < 0 ? 0 : count));
}

nb::object join(nb::handle separator, nb::handle items) {
    return checked(PyUnicode_Join(separator.ptr(), items.ptr()));
}

/// Fills lines of at most `text_width` columns with `parts` (never splitting a part), each line
/// starting with `indent`; with a prefix the first line is left without its indent, as the
/// prefix stands before it.
nb::object get_lines(nb::handle text_width, nb::handle parts, nb::handle indent, nb::handle prefix = nb::handle()) {
    nb::object lines = glue::new_list();
    nb::object line = glue::new_list();
    const Py_ssize_t indent_length = length(indent);
    Py_ssize_t line_len = (prefix.is_valid() ? length(prefix) : indent_length) - 1;
    auto close_line = [&] {
        nb::object joined = join(GLUE_NAME(" "), line);
        glue::append(lines, checked(PyNumber_Add(indent.ptr(), joined.ptr())));
    };
    nb::object iterator = checked(PyObject_GetIter(parts.ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object part = nb::steal(next);
        const Py_ssize_t part_length = length(part);
        if (PyList_GET_SIZE(line.ptr()) > 0 && greater(size_sum(size_sum(line_len, 1), part_length), text_width)) {
            close_line();
            line = glue::new_list();
            line_len = indent_length - 1;
        }
        glue::append(line, part);
        line_len = size_sum(line_len, size_sum(part_length, 1));
    }
    if (PyErr_Occurred()) glue::fail();
    if (PyList_GET_SIZE(line.ptr()) > 0) close_line();
    if (prefix.is_valid()) {
        nb::object first = glue::get_index(lines, 0);
        glue::set_item(lines, nb::int_(0), glue::slice_from(first, indent_length));
    }
    return lines;
}

nb::object concat(std::initializer_list<nb::handle> lists) {
    nb::object result = glue::new_list();
    for (nb::handle list : lists)
        if (PyList_SetSlice(result.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, list.ptr()) < 0) glue::fail();
    return result;
}

nb::object format_usage(Call &c) {
    nb::object usage = nb::borrow(c[0]);
    nb::handle actions = c[1], groups = c[2];
    nb::object prefix = nb::borrow(c[3]);

    if (prefix.is_none()) prefix = c.global(GLUE_NAME("gettext"))("usage: ");

    nb::object names = glue::new_dict();
    glue::set_item(names, GLUE_NAME("prog"), glue::attr(c.self, GLUE_NAME("_prog")));
    if (!usage.is_none()) {
        usage = checked(PyNumber_Remainder(usage.ptr(), names.ptr()));
    } else if (!truth(actions)) {
        usage = checked(PyNumber_Remainder(GLUE_NAME("%(prog)s").ptr(), names.ptr()));
    } else {
        nb::object prog = checked(PyNumber_Remainder(GLUE_NAME("%(prog)s").ptr(), names.ptr()));

        // Positionals before optionals: the job runner's parser is a multi-stage parser, whose
        // later stages take the positionals.
        nb::object optionals = glue::new_list(), positionals = glue::new_list();
        nb::object iterator = checked(PyObject_GetIter(actions.ptr()));
        while (PyObject *next = PyIter_Next(iterator.ptr())) {
            nb::object action = nb::steal(next);
            glue::append(truth(glue::attr(action, GLUE_NAME("option_strings"))) ? optionals : positionals, action);
        }
        if (PyErr_Occurred()) glue::fail();

        const ActionsUsage format(c, groups);
        nb::object action_usage = format(concat({positionals, optionals}));
        nb::object pieces = glue::new_list();
        for (nb::handle piece : {nb::handle(prog), nb::handle(action_usage)})
            if (truth(piece)) glue::append(pieces, piece);
        usage = join(GLUE_NAME(" "), pieces);

        nb::object text_width = checked(PyNumber_Subtract(glue::attr(c.self, GLUE_NAME("_width")).ptr(),
                                                          glue::attr(c.self, GLUE_NAME("_current_indent")).ptr()));
        const Py_ssize_t prefix_length = length(prefix);
        if (greater(size_sum(prefix_length, length(usage)), text_width)) {
            nb::object opt_usage = format(optionals);
            nb::object pos_usage = format(positionals);
            nb::object findall = c.global(GLUE_NAME("re")).attr(GLUE_NAME("findall"));
            nb::handle part_pattern = GLUE_NAME(R"(\(.*?\)+|\[.*?\]+|\S+)");
            nb::object opt_parts = findall(part_pattern, opt_usage);
            nb::object pos_parts = findall(part_pattern, pos_usage);
            if (truth(c.global(GLUE_NAME("__debug__")))) {
                if (!glue::equal(join(GLUE_NAME(" "), opt_parts), opt_usage) ||
                    !glue::equal(join(GLUE_NAME(" "), pos_parts), pos_usage)) {
                    PyErr_SetNone(PyExc_AssertionError);
                    glue::fail();
                }
            }

            nb::object lines;
            const Py_ssize_t prog_length = length(prog);
            nb::object prog_limit = checked(PyNumber_Multiply(nb::float_(0.75).ptr(), text_width.ptr()));
            if (!greater(size_sum(prefix_length, prog_length), prog_limit)) {
                // The parts follow the program name, further lines indented to just after it.
                nb::object indent = blanks(size_sum(size_sum(prefix_length, prog_length), 1));
                nb::object prog_list = glue::new_list();
                glue::append(prog_list, prog);
                if (truth(pos_parts)) {
                    lines = get_lines(text_width, concat({prog_list, pos_parts}), indent, prefix);
                    lines = concat({lines, get_lines(text_width, opt_parts, indent)});
                } else if (truth(opt_parts)) {
                    lines = get_lines(text_width, concat({prog_list, opt_parts}), indent, prefix);
                } else {
                    lines = prog_list;
                }
            } else {
                // The program name on a line of its own, the parts below it.
                nb::object indent = blanks(prefix_length);
                lines = get_lines(text_width, concat({pos_parts, opt_parts}), indent);
                if (PyList_GET_SIZE(lines.ptr()) > 1)
                    lines = concat({get_lines(text_width, pos_parts, indent), get_lines(text_width, opt_parts, indent)});
                nb::object prog_list = glue::new_list();
                glue::append(prog_list, prog);
                lines = concat({prog_list, lines});
            }
            usage = join(GLUE_NAME("\n"), lines);
        }
    }

    nb::object text = checked(PyNumber_Add(glue::text(prefix).ptr(), glue::text(usage).ptr()));
    return checked(PyNumber_Add(text.ptr(), GLUE_NAME("\n\n").ptr()));
}

nb::object format_action_invocation(Call &c) {
    nb::handle action = c[0];
    nb::object option_strings = glue::attr(action, GLUE_NAME("option_strings"));
    if (!truth(option_strings)) {
        nb::object default_ = glue::call_method(c.self, GLUE_NAME("_get_default_metavar_for_positional"), {action});
        nb::object metavars = glue::call_method(c.self, GLUE_NAME("_metavar_formatter"), {action, default_})(1);
        // `metavar, = metavars`
        nb::object iterator = checked(PyObject_GetIter(metavars.ptr()));
        PyObject *first = PyIter_Next(iterator.ptr());
        if (!first) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 1, got 0)");
            glue::fail();
        }
        nb::object metavar = nb::steal(first);
        if (PyObject *extra = PyIter_Next(iterator.ptr())) {
            Py_DECREF(extra);
            glue::set_too_many_values_error(metavars.ptr(), 1);
            glue::fail();
        }
        if (PyErr_Occurred()) glue::fail();
        return metavar;
    }

    nb::object options = join(GLUE_NAME(", "), option_strings);
    nb::object zero = nb::int_(0);
    if (glue::equal(glue::attr(action, GLUE_NAME("nargs")), zero)) return options;

    // One argument after all the option strings: -f, --file FILE.
    nb::object default_ = glue::call_method(c.self, GLUE_NAME("_get_default_metavar_for_optional"), {action});
    nb::object args_string = glue::call_method(c.self, GLUE_NAME("_format_args"), {action, default_});
    nb::object spaced = checked(PyNumber_Add(options.ptr(), GLUE_NAME(" ").ptr()));
    return checked(PyNumber_Add(spaced.ptr(), glue::text(args_string).ptr()));
}

} // namespace

GLUE_NB_MODULE(parser, m) {
    m.attr("__doc__") = "The standard argparse vocabulary, with the framework's propagation parser for\n"
                        "multi-stage command lines and its help formatter.";
    m.attr("sys") = glue::import("sys");
    m.attr("gettext") = glue::import("gettext").attr("gettext");
    m.attr("re") = glue::import("re");
    nb::object argparse = glue::import("argparse");
    for (nb::handle name : argparse.attr("__all__")) nb::setattr(m, name, nb::getattr(argparse, name));

    glue::ClassBuilder(m, "ArgsPropagationParser", {m.attr("ArgumentParser")})
        .method<parse_args>("parse_args", "self, args=None, namespace=None",
                            "Parse the arguments this parser knows and return the namespace.\n"
                            "\n"
                            "The arguments it does not recognise are not rejected: they are left\n"
                            "for a later parser in sys.argv, which becomes the program name\n"
                            "followed by them.")
        .build();

    glue::ClassBuilder(m, "Velmo_HelpFormatter", {m.attr("RawTextHelpFormatter")})
        .method<formatter_init>("__init__", "self, *args, **kwargs",
                                "Build the formatter as the raw-text formatter, with help texts\n"
                                "starting at most 30 columns in.")
        .method<format_usage>("_format_usage", "self, usage, actions, groups, prefix",
                              "Format the usage text as the standard formatter does, except that\n"
                              "the positionals come before the optionals: the parser of Sorvig is\n"
                              "a multi-stage parser.")
        .method<format_action_invocation>("_format_action_invocation", "self, action",
                                          "Name an option in the argument listing as\n"
                                          "-X, --xxx [FILE] instead of -X [FILE], --xxx [FILE].")
        .build();
}
