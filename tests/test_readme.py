"""The README's examples run as written.

Every ```python block of README.md runs in a fresh interpreter, from a copy of examples/ and with an
empty velmo.conf, statement by statement as the interactive interpreter would (a bare expression
shows its value). A comment ``# -> text`` states a line that the statement (or the statement it
follows) writes: the statement's output must hold the stated lines in order, each a whole line,
``...`` standing for any text. Every ``$ velmo ...`` line of a ```console block runs as the velmo
command there; it must end with exit status 0 (or the one its comment names, ``# exit status N``),
and the lines shown after it must appear in its output in order.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velmo

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)


def blocks(language):
    """(first line number, text) of every fenced block of *language* in the README."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start(2)) + 1, match.group(2))
            for match in FENCE.finditer(text) if match.group(1).strip() == language]


# Runs one block statement by statement, checking its `# -> ...` lines; exits 1 on a mismatch.
RUNNER = r'''
import ast, io, re, sys, tokenize

path = sys.argv[1]
source = open(path, encoding="utf-8").read()
statements = ast.parse(source, path).body
stated = {}
for token in tokenize.generate_tokens(io.StringIO(source).readline):
    found = re.match(r"#\s*->\s?(.*)$", token.string) if token.type == tokenize.COMMENT else None
    if found:
        stated.setdefault(token.start[0], []).append(found.group(1).rstrip())

def line_pattern(text):
    return re.compile("^" + ".*?".join(map(re.escape, text.split("..."))) + r"[ \t]*$", re.M)

namespace = {"__name__": "__main__", "__builtins__": __builtins__}
real_stdout = sys.stdout
last_line = len(source.splitlines())
for number, statement in enumerate(statements):
    end = statements[number + 1].lineno - 1 if number + 1 < len(statements) else last_line
    expected = [text for line in range(statement.lineno, end + 1) for text in stated.get(line, ())]
    code = compile(ast.Interactive(body=[statement]), path, "single")
    sys.stdout = captured = io.StringIO()
    try:
        exec(code, namespace)
    finally:
        sys.stdout = real_stdout
    output = captured.getvalue()
    real_stdout.write(output)
    position = 0
    for text in expected:
        match = line_pattern(text).search(output, position)
        if match is None:
            sys.exit("README line %d: expected a line %r after the output so far, got:\n%s"
                     % (statement.lineno, text, output))
        position = match.end()
'''


@pytest.fixture
def workdir(tmp_path):
    """A copy of examples/ to run in, and the environment of a user with an empty velmo.conf."""
    work = tmp_path / "examples"
    shutil.copytree(EXAMPLES, work)
    config = tmp_path / "velmo.conf"
    config.write_text("")
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("VELMO_", "LAB_")) and name != "PYTHONPATH"}
    # The package as this test imports it, first on the path of the child whatever its directory.
    path = [str(Path(velmo.__file__).resolve().parents[1])]
    path += [str(Path(entry).resolve()) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    env.update(PYTHONPATH=os.pathsep.join(path), VELMO_CONFIG=str(config), PYTHONUNBUFFERED="1")
    return work, env


def test_readme_has_examples():
    # A renamed fence (```py, ```Python) would take an example out of the run unnoticed.
    languages = {match.group(1).strip() for match in FENCE.finditer(README.read_text(encoding="utf-8"))}
    assert languages <= {"", "python", "console", "text", "ini", "toml", "yaml"}, languages
    assert PYTHON_BLOCKS and CONSOLE_BLOCKS


PYTHON_BLOCKS = blocks("python")
CONSOLE_BLOCKS = blocks("console")


@pytest.mark.parametrize("line, code", PYTHON_BLOCKS, ids=[f"line{line}" for line, _ in PYTHON_BLOCKS])
def test_python_example(workdir, line, code):
    work, env = workdir
    script = work.parent / "example.py"
    # Padding keeps the README's line numbers in tracebacks and messages.
    script.write_text("\n" * (line - 1) + code, encoding="utf-8")
    done = subprocess.run([sys.executable, "-c", RUNNER, str(script)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"README example at line {line} failed:\n{done.stdout}\n{done.stderr}"


# Modules that exist only once the legacy importer runs: no type checker can follow them.
LEGACY_NAMES = ("oldutils",)


def test_python_examples_pass_mypy_strict(mypy, tmp_path):
    # Each block is a script of its own, checked as a user who copies it would check it.
    scripts = []
    for line, code in PYTHON_BLOCKS:
        script = tmp_path / f"readme_line{line}.py"
        script.write_text("\n" * (line - 1) + code, encoding="utf-8")  # the README's line numbers
        scripts.append(str(script))
    config = tmp_path / "mypy.ini"
    patterns = ",".join(f"{name},{name}.*" for name in LEGACY_NAMES)
    config.write_text(f"[mypy]\n\n[mypy-{patterns}]\nignore_missing_imports = True\n")
    done = mypy("mypy", "--strict", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"), *scripts)
    assert done.returncode == 0, done.stdout + done.stderr


def commands(code):
    """(arguments, environment additions, expected exit status, shown output lines) of each
    `$ velmo ...` line of a console block."""
    found, current = [], None
    for raw in code.splitlines():
        if raw.startswith("$ "):
            current = None
            words = shlex.split(raw[2:], comments=True)
            assignments = {}
            while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                name, _, value = words.pop(0).partition("=")
                assignments[name] = value
            if words[:1] == ["velmo"]:
                status = re.search(r"#\s*exit status (\d+)", raw)
                current = (words[1:], assignments, int(status.group(1)) if status else 0, [])
                found.append(current)
        elif current is not None and raw.strip():
            current[3].append(raw.rstrip())
    return found


@pytest.mark.parametrize("line, code", CONSOLE_BLOCKS, ids=[f"line{line}" for line, _ in CONSOLE_BLOCKS])
def test_command_example(workdir, line, code):
    work, env = workdir
    for arguments, assignments, status, shown in commands(code):
        child_env = dict(env)
        for name, value in assignments.items():
            child_env[name] = value + os.pathsep + env["PYTHONPATH"] if name == "PYTHONPATH" else value
        done = subprocess.run([sys.executable, "-m", "velmo", *arguments], cwd=work, env=child_env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        what = f"README line {line}: velmo {shlex.join(arguments)}"
        assert done.returncode == status, f"{what} ended with {done.returncode}:\n{done.stdout}"
        position = 0
        for text in shown:
            pattern = re.compile("^" + ".*?".join(map(re.escape, text.split("..."))) + r"[ \t]*$", re.M)
            match = pattern.search(done.stdout, position)
            assert match, f"{what}: no line {text!r} in order in:\n{done.stdout}"
            position = match.end()
