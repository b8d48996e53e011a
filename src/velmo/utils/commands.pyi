"""The velmo subcommands for secret strings (encode, decode, keygen) and for YAML
datafiles (datafile), and the datafile lint step do_lint."""
import base64 as base64
import datetime as datetime
import getpass as getpass
import json as json
import logging
import logging as logging
import os as os
import pprint as pprint
from argparse import Namespace
from typing import Any, Protocol, TextIO

import yaml as yaml

from velmo.cli.base import ERROR as ERROR
from velmo.cli.base import Subcommand as Subcommand
from velmo.utils.glimmet import SecretString as SecretString
from velmo.utils.glimmet import to_plaintext as to_plaintext
from velmo.utils.import_utils import import_from_name as import_from_name
from velmo.utils.yaml import Loader as Loader
from velmo.utils.yaml.dumper import OrderedSafeDumper as OrderedSafeDumper

logger: logging.Logger

# What do_lint gives: yamllint's problem objects (yamllint ships no type information, so the
# stub describes the part of them that callers read rather than importing their class).
class _LintProblem(Protocol):
    line: int
    column: int
    desc: str
    rule: str | None
    level: str | None
    locations: list[dict[str, int]]

class EncodeSecret(Subcommand):
    name: str
    help: str
    usage: str
    description: str
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Make the parser (the base's initialiser, given every argument) and declare
        --string and --prefix on it."""
    def run(self, args: Namespace) -> Any:
        """Log the encoded form of --string, or of the password typed at the hidden
        prompt; None, or ERROR after a failure that was logged."""

class DecodeSecret(Subcommand):
    name: str
    help: str
    usage: str
    description: str
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Make the parser (the base's initialiser, given every argument) and declare
        the encoded string and --prefix on it."""
    def run(self, args: Namespace) -> Any:
        """Log the plaintext of the encoded string; None, or ERROR after a failure that
        was logged."""

class KeyGenSecret(Subcommand):
    name: str
    help: str
    usage: str
    description: str
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Make the parser (the base's initialiser, given every argument) and declare
        --prefix on it."""
    def run(self, args: Namespace) -> Any:
        """Log a new key of the representer configured for the prefix; None, or ERROR
        after a failure that was logged."""

class ValidateDatafile(Subcommand):
    """
    Validates that a testbed file is loadable
    """
    name: str
    help: str
    usage: str
    description: str
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Make the parser (the base's initialiser, given every argument) and declare
        the datafile, --schema or --json, and --no-lint on it."""
    def run(self, args: Namespace) -> Any:
        """Load the datafile (extends, markups, schema), print its content as YAML,
        JSON or, with a schema, pretty-printed, then lint it. None when it loaded,
        ERROR when loading failed (logged, and the file linted);
        FileNotFoundError when the path does not exist."""

def do_lint(yaml_file: str) -> list[_LintProblem]:
    """Lint *yaml_file* (the path of a file or, when no such path exists, YAML text)
    with yamllint's relaxed rules, logging the heading and each problem at INFO;
    return the list of problems."""

def _do_lint(f: TextIO | str, path: str | None) -> list[_LintProblem]: ...
def _json_default(value: Any) -> Any: ...
