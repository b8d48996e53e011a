"""The base class of the file utilities: the plugin factory, the per-protocol children, testbed
and URL helpers, the file-stability check and the file operations that plugins implement."""
import logging as logging
import time as time
from collections.abc import Mapping
from types import TracebackType
from typing import Any, ClassVar, TypeVar
from urllib.parse import quote as quote
from urllib.parse import urlparse as urlparse

from velmo.utils.glimmet import to_plaintext as to_plaintext
from velmo.utils.tramond.core import Orbisk as Orbisk

__all__ = ["TramondBase"]

DEFAULT_CRED: Any
logger: logging.Logger
DEFAULT_CHECK_FILE_MAX_TRIES: int
DEFAULT_CHECK_FILE_DELAY_SECONDS: int
DEFAULT_TIMEOUT_SECONDS: int
DEFAULT_PORTS: dict[str, int]

_T = TypeVar("_T", bound=TramondBase)

class TramondBase:
    """Base class for all Tramond implementations: calling it instantiates the class Tramond of
    the plugin registered for the ``os`` parameter (default "localhost")."""
    __plugin_mgr__: ClassVar[Orbisk]
    os: str
    testbed: Any
    children: dict[str, TramondBase]
    abstraction_key: str
    def __new__(cls: type[_T], *args: Any, os: str = "localhost", **kwargs: Any) -> _T: ...
    def __init__(self, *args: Any, os: str = "localhost", testbed: Any = None, **kwargs: Any) -> None: ...
    @classmethod
    def from_device(cls: type[_T], device: Any, *args: Any, testbed: Any = None, **kwargs: Any) -> _T:
        """Instantiate for *device* (its ``os`` must be set); the device's own testbed wins."""
    def __enter__(self: _T) -> _T: ...
    def __exit__(
        self, type: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None: ...
    @property
    def parent(self) -> TramondBase | None:
        """The os-specific parent of a protocol-specific plugin."""
    def is_local(self, url: str) -> bool:
        """Returns `True` if the url refers to a local resource."""
    def is_remote(self, url: str) -> bool:
        """Returns `True` if the url refers to a remote resource."""
    def get_protocol(self, source: str, destination: str | None = None) -> str | None:
        """The scheme of the source, or else of the destination."""
    def get_server_block(self, server_name_or_ip: Any, protocol: str | None = None) -> Mapping[str, Any]:
        """Return the required server block from the testbed if it exists."""
    def get_hostname(self, server_name_or_ip: Any, *args: Any, **kwargs: Any) -> Any:
        """Get host name or address to connect to."""
    def get_auth(self, server_name_or_ip: Any, protocol: str | None = None) -> tuple[Any, Any]:
        """Get authentication details."""
    def validate_and_update_url(self, url: str, *args: Any, **kwargs: Any) -> str:
        """Validate the URL and replace the host name or address by a reachable address from the testbed."""
    def is_valid_ip(self, ip: str) -> bool: ...
    def get_child(self, abstraction_key: str) -> TramondBase:
        """The cached protocol-specific child for *abstraction_key*."""
    def close(self) -> None:
        """Deallocate any resources being held."""
    def remove_child(self, abstraction_key: str) -> None:
        """Close the child for *abstraction_key* and drop it from the cache."""
    def checkfile(
        self,
        target: str,
        max_tries: int = 3,
        delay_seconds: float = 2,
        check_stability: bool = False,
        timeout_seconds: float = 60,
        *args: Any,
        **kwargs: Any,
    ) -> None:
        """Check for file existence and (optionally) stability."""
    def copyfile(self, source: str, destination: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> Any:
        """Copy a single file."""
    def dir(self, target: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> list[str]:
        """Retrieve filenames contained in a directory."""
    def stat(self, target: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> Any:
        """Retrieve file details such as length and permissions."""
    def chmod(self, target: str, mode: int, timeout_seconds: float, *args: Any, **kwargs: Any) -> None:
        """Change file permissions"""
    def deletefile(self, target: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> Any:
        """Delete a file"""
    def renamefile(self, source: str, destination: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> Any:
        """Rename a file"""
    def getspace(self, target: str, timeout_seconds: float, *args: Any, **kwargs: Any) -> int:
        """get the available disk space from the file server, in bytes."""
