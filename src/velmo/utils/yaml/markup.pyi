"""Expansion of the markups written inside the strings of loaded YAML datafiles."""
import ast as ast
import logging
import logging as logging
import os as os
import re
import re as re
from collections.abc import Iterable as Iterable
from collections.abc import MutableMapping as MutableMapping
from typing import Any

import yaml as yaml

from velmo.utils import import_utils as import_utils
from velmo.utils import utils as utils
from velmo.utils.glimmet import SecretString as SecretString
from velmo.utils.strings import wrap_split as wrap_split
from velmo.utils.yaml.exceptions import MarkupError as MarkupError

logger: logging.Logger

BASE_PATTERN: re.Pattern[str]
REFERENCE_PATTERN: re.Pattern[str]
CALLABLE_PATTERN: re.Pattern[str]
INCLUDE_FILE_PATTERN: re.Pattern[str]
ENV_PATTERN: re.Pattern[str]
ASK_PATTERN: re.Pattern[str]
ENC_PATTERN: re.Pattern[str]

def ask_for_input(prompt_text: Any) -> str: ...

class Processor:
    _inhibit_recurse_exception: bool
    _yaml_loader_cls: Any
    kwargs: dict[str, Any]
    _actions: list[tuple[Any, Any]]
    original: Any
    def __init__(
        self,
        reference: Any = True,
        callable: Any = True,
        env_var: Any = True,
        include_file: Any = True,
        ask: Any = True,
        encode: Any = True,
        yaml_loader_cls: Any = None,
    ) -> None: ...
    def __call__(self, data: Any, locations: dict[Any, Any] | None = None) -> Any: ...
    def _recurse(self, data: Any, index: list[Any], locations: dict[Any, Any] | None = None) -> Any: ...
    def _process_mutable_mapping(
        self, data: MutableMapping[Any, Any], index: list[Any], locations: dict[Any, Any] | None = None
    ) -> MutableMapping[Any, Any]: ...
    def _process_iterable(
        self, data: Iterable[Any], index: list[Any], locations: dict[Any, Any] | None = None
    ) -> list[Any]: ...
    def match_callable_markup(self, data: str) -> re.Match[str] | None: ...
    def match_reference_markup(self, data: str) -> re.Match[str] | None: ...
    def match_include_file_markup(self, data: str) -> re.Match[str] | None: ...
    def match_env_markup(self, data: str) -> re.Match[str] | None: ...
    def match_ask_markup(self, data: str) -> re.Match[str] | None: ...
    def match_enc_markup(self, data: str) -> re.Match[str] | None: ...
    def _process_str(self, data: str, index: list[Any], locations: dict[Any, Any] | None = None) -> Any: ...
    def p_reference_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> Any: ...
    def p_callable_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> Any: ...
    def p_file_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> Any: ...
    def p_environ_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> str: ...
    def p_ask_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> str: ...
    def p_enc_markup(
        self, match: re.Match[str] | None, data: str, index: list[Any], locations: dict[Any, Any] | None = None
    ) -> str: ...
