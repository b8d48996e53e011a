"""Secret strings: secrets kept encoded, shown as asterisks, decoded on request through a
configurable representer."""
import base64 as base64
import logging as logging
import uuid as uuid
from collections import UserString as UserString
from inspect import isclass as isclass
from types import ModuleType
from typing import Any, ClassVar, TypeVar

from velmo.utils.import_utils import import_from_name as import_from_name

Fernet: Any
logger: logging.Logger
__all__ = ["SecretString", "to_plaintext", "FernetSecretStringRepresenter"]

CNF_SEC: str
CNF_STR: str
CNF_SS_REP: str
CNF_SS_KEY: str
cfg: ModuleType

_S = TypeVar("_S", bound=SecretString)

class BaseSecretStringContainer:
    obj: SecretString
    def __init__(self, obj: SecretString) -> None: ...

class BaseSecretStringRepresenter(BaseSecretStringContainer):
    DEFAULT_KEY: ClassVar[str]
    LOGGED_KEY_WARNING: ClassVar[bool]
    prefix: str
    @classmethod
    def keygen(cls) -> str: ...
    def __init__(self, obj: SecretString, prefix: str = "string") -> None: ...
    @property
    def key(self) -> Any: ...
    def encode(self) -> str: ...
    def decode(self) -> str: ...

class PlainTextSecretStringRepresenter(BaseSecretStringRepresenter): ...
class ObscuringSecretStringRepresenter(BaseSecretStringRepresenter): ...

class FernetSecretStringRepresenter(BaseSecretStringRepresenter):
    @classmethod
    def _verify_runnable(cls) -> None: ...

def to_plaintext(str_or_secret_str: object) -> str: ...

class SecretString(UserString):
    representer_cls: type[BaseSecretStringRepresenter]
    representer: BaseSecretStringRepresenter
    @staticmethod
    def _get_cls(cls_or_cls_name: object) -> Any: ...
    @classmethod
    def _validate_rep(cls, rep_cls: object) -> None: ...
    @classmethod
    def _get_rep(cls, representer_cls: type[BaseSecretStringRepresenter] | None,
                 prefix: str) -> type[BaseSecretStringRepresenter]: ...
    @classmethod
    def from_plaintext(cls: type[_S], plaintext: object,
                       representer_cls: type[BaseSecretStringRepresenter] | None = None,
                       prefix: str = "string") -> _S: ...
    @classmethod
    def keygen(cls, representer_cls: type[BaseSecretStringRepresenter] | None = None,
               prefix: str = "string") -> str: ...
    def __init__(self, secret_string: object, representer_cls: type[BaseSecretStringRepresenter] | None = None,
                 prefix: str = "string") -> None: ...
    def __str__(self) -> str: ...
    def __repr__(self) -> str: ...
    def __dir__(self) -> list[str]: ...
    @property
    def plaintext(self) -> str: ...
