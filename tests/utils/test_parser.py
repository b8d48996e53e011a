import argparse
import functools
import gettext
import json
import os
import subprocess
import sys
import textwrap

import pytest

from velmo.utils import parser
from velmo.utils.parser import ArgsPropagationParser, Velmo_HelpFormatter


def run_python(code, *args, flags=()):
    """Runs `code` in a new interpreter that imports what this one imports."""
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), COLUMNS="80"))


def make_parser(prog, width=80, cls=argparse.ArgumentParser, formatter=Velmo_HelpFormatter, **kwargs):
    return cls(prog=prog, formatter_class=functools.partial(formatter, width=width), **kwargs)


def copy_parser(prog, width=80):
    """Optionals and positionals added in mixed order."""
    p = make_parser(prog, width)
    p.add_argument("-v", "--verbose", action="store_true", help="print more")
    p.add_argument("source", help="where from")
    p.add_argument("-f", "--file", help="a file\nread line by line")
    p.add_argument("dest", nargs="?")
    return p


def options_parser(prog, width=80):
    p = make_parser(prog, width)
    p.add_argument("-v", "--verbose", action="store_true")
    p.add_argument("-f", "--file")
    return p


# --- module ------------------------------------------------------------------------------------


def test_module_offers_argparse_and_its_own_classes():
    public = [name for name in vars(parser) if not name.startswith("__")]
    assert public == ["sys", "gettext", "re", *argparse.__all__, "ArgsPropagationParser", "Velmo_HelpFormatter"]
    assert not hasattr(parser, "__all__")
    for name in argparse.__all__:
        assert getattr(parser, name) is getattr(argparse, name)
    assert parser.gettext is gettext.gettext
    assert ArgsPropagationParser.__bases__ == (argparse.ArgumentParser,)
    assert Velmo_HelpFormatter.__bases__ == (argparse.RawTextHelpFormatter,)

    namespace = {}
    exec("from velmo.utils.parser import *", namespace)
    assert {"ArgumentParser", "Namespace", "SUPPRESS", "ArgsPropagationParser", "Velmo_HelpFormatter"} <= set(namespace)


# --- usage layout ------------------------------------------------------------------------------

PROG_31 = "p" * 31


@pytest.mark.parametrize(
    "build, prog, width, usage",
    [
        # Fits: positionals first, whatever the order in which they were added.
        (copy_parser, "prog", 80, "usage: prog source [dest] [-h] [-v] [-f FILE]"),
        # Program-indented: the optionals start a line of their own, although [-h] would fit.
        (copy_parser, "prog", 40, "usage: prog source [dest]\n"
                                  "            [-h] [-v] [-f FILE]"),
        # Further positional parts go on lines indented to just after the program name.
        (copy_parser, "prog", 24, "usage: prog source\n"
                                  "            [dest]\n"
                                  "            [-h] [-v]\n"
                                  "            [-f FILE]"),
        # Without positionals the optionals follow the program name.
        (options_parser, "prog", 30, "usage: prog [-h] [-v]\n"
                                     "            [-f FILE]"),
        # A long program name stands alone; the parts fit on one line below it...
        (copy_parser, PROG_31, 40, f"usage: {PROG_31}\n"
                                   "       source [dest] [-h] [-v] [-f FILE]"),
        # ... or start with the positionals, the optionals on their own line.
        (copy_parser, PROG_31, 30, f"usage: {PROG_31}\n"
                                   "       source [dest]\n"
                                   "       [-h] [-v] [-f FILE]"),
        (options_parser, PROG_31, 25, f"usage: {PROG_31}\n"
                                      "       [-h] [-v]\n"
                                      "       [-f FILE]"),
    ],
)
def test_usage_layout(build, prog, width, usage):
    p = build(prog, width)
    assert p.format_usage() == usage + "\n"
    assert p.format_help().startswith(usage + "\n\n")


@pytest.mark.parametrize(
    "prog_length, usage",
    [
        # 7 + 53 is at most 0.75 * 80: the parts follow the program name.
        (53, "usage: {prog} source\n" + " " * 61 + "[-h] [-v] [-f FILE]"),
        (54, "usage: {prog}\n       source [-h] [-v] [-f FILE]"),
    ],
)
def test_usage_layout_threshold(prog_length, usage):
    prog = "x" * prog_length
    p = make_parser(prog, 80)
    p.add_argument("source")
    p.add_argument("-v", action="store_true")
    p.add_argument("-f", metavar="FILE")
    assert p.format_usage() == usage.format(prog=prog) + "\n"


def test_usage_part_longer_than_the_width_is_never_split():
    p = make_parser("prog", 30)
    p.add_argument("--name", metavar="N" * 40)
    p.add_argument("-q", action="store_true")
    assert p.format_usage() == (
        "usage: prog [-h]\n"
        f"            [--name {'N' * 40}]\n"
        "            [-q]\n"
    )


def test_usage_keeps_mutually_exclusive_groups_and_hides_hidden_ones():
    p = make_parser("prog", 50)
    p.add_argument("target")
    shown = p.add_mutually_exclusive_group(required=True)
    shown.add_argument("--fast", action="store_true")
    shown.add_argument("--safe", action="store_true")
    hidden = p.add_mutually_exclusive_group()
    hidden.add_argument("--debug-a", help=argparse.SUPPRESS)
    hidden.add_argument("--debug-b", help=argparse.SUPPRESS)
    p.add_argument("--level", choices=["low", "high"])
    assert p.format_usage() == (
        "usage: prog target\n"
        "            [-h] (--fast | --safe)\n"
        "            [--level {low,high}]\n"
    )


def test_usage_given_by_the_caller_is_used_unwrapped():
    text = "%(prog)s " + "word " * 30
    p = make_parser("tool", 30, usage=text)
    p.add_argument("source")
    assert p.format_usage() == "usage: " + text.replace("%(prog)s", "tool") + "\n"


def test_usage_of_a_parser_without_actions_is_the_program_name():
    assert make_parser("tool", add_help=False).format_usage() == "usage: tool\n"


def test_format_usage_prefix_width_and_gettext(monkeypatch):
    p = copy_parser("prog")
    # At most as long as the width: one line.
    fmt = Velmo_HelpFormatter("prog", width=41)
    assert fmt._format_usage(None, p._actions, p._mutually_exclusive_groups, ">> ") == (
        ">> prog source [dest] [-h] [-v] [-f FILE]\n\n")
    # The width left by the current indentation decides the wrapping.
    fmt._current_indent = 10
    assert fmt._format_usage(None, p._actions, p._mutually_exclusive_groups, ">> ") == (
        ">> prog source [dest]\n        [-h] [-v] [-f FILE]\n\n")
    # The default prefix is translated at each call.
    monkeypatch.setattr(parser, "gettext", lambda text: "uso: " if text == "usage: " else text)
    assert p.format_usage() == "uso: prog source [dest] [-h] [-v] [-f FILE]\n"


def test_usage_parts_are_verified_unless_optimised():
    code = """
        from velmo.utils.parser import ArgumentParser, Velmo_HelpFormatter
        p = ArgumentParser(prog="prog", formatter_class=lambda prog: Velmo_HelpFormatter(prog, width=30))
        p.add_argument("pair", metavar="A  B")
        p.add_argument("--other")
        try:
            print(p.format_usage(), end="")
        except AssertionError as error:
            print("AssertionError", repr(str(error)))
    """
    assert run_python(code).stdout == "AssertionError ''\n"
    assert run_python(code, flags=["-O"]).stdout == (
        "usage: prog A B\n            [-h]\n            [--other OTHER]\n")


# --- help text -----------------------------------------------------------------------------------

EXPECTED_HELP = """\
usage: tool source [DEST ...]
            [-h] [-v] [-f FILE] [--output-directory-name DIRECTORY] [-n N]

Copies files.
  Keeps this layout.

positional arguments:
  source                      where from
  DEST                        where to

options:
  -h, --help                  show this help message and exit
  -v, --verbose               print more
  -f, --file FILE             a file
                              read line by line
  --output-directory-name DIRECTORY
                              where to
  -n N                        how many
"""


def test_help_text():
    p = make_parser("tool", 80, description="Copies files.\n  Keeps this layout.")
    p.add_argument("-v", "--verbose", action="store_true", help="print more")
    p.add_argument("source", help="where from")
    p.add_argument("-f", "--file", help="a file\nread line by line")
    p.add_argument("--output-directory-name", metavar="DIRECTORY", help="where to")
    p.add_argument("-n", type=int, default=1, help="how many")
    p.add_argument("dest", nargs="*", metavar="DEST", help="where to")
    assert p.format_help() == EXPECTED_HELP


@pytest.mark.parametrize(
    "option_strings, kwargs, entry",
    [
        ((), {"dest": "source"}, "source"),
        ((), {"dest": "source", "metavar": "SRC", "nargs": "+"}, "SRC"),
        ((), {"dest": "mode", "choices": ["a", "b"]}, "{a,b}"),
        (("-v", "--verbose"), {"action": "store_true"}, "-v, --verbose"),
        (("-c",), {"action": "count"}, "-c"),
        (("--color",), {"action": argparse.BooleanOptionalAction}, "--color, --no-color"),
        (("-f", "--file"), {}, "-f, --file FILE"),
        (("--level",), {}, "--level LEVEL"),
        (("-o", "--out"), {"nargs": "?"}, "-o, --out [OUT]"),
        (("-i", "--item"), {"nargs": "*"}, "-i, --item [ITEM ...]"),
        (("-p", "--pair"), {"nargs": 2, "metavar": ("KEY", "VALUE")}, "-p, --pair KEY VALUE"),
    ],
)
def test_action_entry(option_strings, kwargs, entry):
    action = argparse.ArgumentParser().add_argument(*option_strings, **kwargs)
    assert Velmo_HelpFormatter("prog")._format_action_invocation(action) == entry


def test_action_entry_of_a_positional_with_several_names_fails():
    action = argparse.ArgumentParser().add_argument("pair", nargs=2, metavar=("KEY", "VALUE"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        Velmo_HelpFormatter("prog")._format_action_invocation(action)


def test_formatter_constructor():
    fmt = Velmo_HelpFormatter("tool", 4, width=100)
    assert (fmt._prog, fmt._indent_increment, fmt._width, fmt._max_help_position) == ("tool", 4, 100, 30)
    with pytest.raises(TypeError):
        Velmo_HelpFormatter("tool", max_help_position=10)
    with pytest.raises(TypeError):
        Velmo_HelpFormatter("tool", 2, 10)


def test_python_subclasses_reach_their_overrides(argv):
    class Formatter(Velmo_HelpFormatter):
        def _get_default_metavar_for_optional(self, action):
            return "<" + action.dest + ">"

        def _format_actions_usage(self, actions, groups):
            return super()._format_actions_usage(actions, groups).replace("[", "{").replace("]", "}")

    p = make_parser("tool", formatter=Formatter)
    p.add_argument("source")
    p.add_argument("-f", "--file")
    assert p.format_help() == (
        "usage: tool source {-h} {-f <file>}\n\n"
        "positional arguments:\n  source\n\n"
        "options:\n  -h, --help         show this help message and exit\n  -f, --file <file>\n"
    )

    class Parser(ArgsPropagationParser):
        def parse_known_args(self, args=None, namespace=None):
            namespace, extras = super().parse_known_args(args, namespace)
            return namespace, [*extras, "--added"]

    p = Parser(prog="tool")
    p.add_argument("--known")
    argv(["tool"])
    assert p.parse_args(["--known", "1", "rest"]).known == "1"
    assert sys.argv == ["tool", "rest", "--added"]


# --- ArgsPropagationParser ---------------------------------------------------------------------


@pytest.fixture
def argv(monkeypatch):
    """Sets sys.argv for one test and gives back the former list object."""

    def set_argv(items):
        monkeypatch.setattr(sys, "argv", items)
        return items

    return set_argv


@pytest.fixture
def propagation_parser():
    p = make_parser("runner", 80, cls=ArgsPropagationParser)
    p.add_argument("--testbed")
    p.add_argument("-n", type=int)
    return p


@pytest.mark.parametrize(
    "before, args, after",
    [
        (["runner", "old", "--stale"], ["--testbed", "tb.yaml"], ["runner"]),
        (["runner", "old"], ["job.py", "--testbed", "tb", "--count", "3", "-x"], ["runner", "job.py", "--count", "3", "-x"]),
        ([], ["--other"], ["--other"]),
        # Without args the parser reads sys.argv itself.
        (["runner", "-n", "2", "job.py", "--loud"], None, ["runner", "job.py", "--loud"]),
    ],
)
def test_parse_args_leaves_the_unrecognised_arguments_in_sys_argv(argv, propagation_parser, before, args, after):
    former = argv(before)
    snapshot = list(former)
    namespace = propagation_parser.parse_args(args)
    assert isinstance(namespace, argparse.Namespace)
    assert sys.argv == after
    assert sys.argv is not former and former == snapshot


def test_parse_args_fills_the_given_namespace(argv, propagation_parser):
    argv(["runner"])
    given = argparse.Namespace(preset=True)
    assert propagation_parser.parse_args(namespace=given, args=["-n", "4"]) is given
    assert (given.preset, given.n, given.testbed) == (True, 4, None)


def test_failed_parse_leaves_sys_argv(argv, propagation_parser, capsys):
    former = argv(["runner", "keep"])
    with pytest.raises(SystemExit) as exit_info:
        propagation_parser.parse_args(["-n", "many", "extra"])
    assert exit_info.value.code == 2
    assert sys.argv is former and former == ["runner", "keep"]
    assert capsys.readouterr().err.startswith("usage: runner [-h] [--testbed TESTBED] [-n N]\nrunner: error:")

    quiet = ArgsPropagationParser(prog="runner", exit_on_error=False)
    quiet.add_argument("-n", type=int)
    with pytest.raises(argparse.ArgumentError):
        quiet.parse_args(["-n", "many"])
    assert sys.argv is former


def test_parse_known_args_result_must_be_a_pair(argv):
    class Parser(ArgsPropagationParser):
        def parse_known_args(self, args=None, namespace=None):
            return argparse.Namespace(), [], "third"

    former = argv(["runner"])
    with pytest.raises(ValueError, match="too many values to unpack"):
        Parser().parse_args([])
    assert sys.argv is former


MULTI_STAGE = """
    import json, sys
    from velmo.utils.parser import ArgsPropagationParser, ArgumentParser, Velmo_HelpFormatter

    runner = ArgsPropagationParser(prog="runner", formatter_class=Velmo_HelpFormatter, add_help=False)
    runner.add_argument("--testbed")
    runner.add_argument("--loglevel", default="INFO")
    first = runner.parse_args()
    left = sys.argv[1:]

    job = ArgumentParser(prog="job", formatter_class=Velmo_HelpFormatter)
    job.add_argument("-n", "--count", type=int, default=1, help="how often")
    job.add_argument("script", help="the job file")
    second = job.parse_args()
    print(json.dumps({"first": vars(first), "left": left, "second": vars(second)}))
"""


def test_multi_stage_command_line():
    proc = run_python(MULTI_STAGE, "--testbed", "tb.yaml", "job.py", "-n", "3", "--loglevel", "DEBUG")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "first": {"testbed": "tb.yaml", "loglevel": "DEBUG"},
        "left": ["job.py", "-n", "3"],
        "second": {"count": 3, "script": "job.py"},
    }

    # The second stage answers --help and errors with its own usage.
    proc = run_python(MULTI_STAGE, "--testbed", "tb.yaml", "--help")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "usage: job script [-h] [-n COUNT]\n\n"
        "positional arguments:\n"
        "  script             the job file\n\n"
        "options:\n"
        "  -h, --help         show this help message and exit\n"
        "  -n, --count COUNT  how often\n"
    )
    proc = run_python(MULTI_STAGE, "--loglevel", "DEBUG")
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: job script [-h] [-n COUNT]\njob: error:")
