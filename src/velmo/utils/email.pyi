"""E-mail messages: composed with the platform's e-mail classes and sent over SMTP with settings
from the call, the configuration or the defaults."""
import logging as logging
import os as os
import smtplib as smtplib
from collections.abc import Iterable
from email.headerregistry import Address as Address
from email.message import EmailMessage as EmailMessage
from email.mime.text import MIMEText as MIMEText
from types import ModuleType
from typing import Any

CFG_SMTP_HOST: str
CFG_SMTP_PORT: str
CFG_SMTP_SSL: str
CFG_SMTP_TIMEOUT: str
CFG_SMTP_USERNAME: str
CFG_SMTP_PASSWORD: str
CFG_DEFAULT_DOMAIN: str
DEFAULT_SMTP_TIMEOUT: int
logger: logging.Logger
cfg: ModuleType

_Addresses = str | Iterable[str]

class EmailMsg:
    """EmailMsg Class

    A container for email information: sender and recipient addresses, a subject, a plain-text
    body, an optional HTML alternative and text-file attachments."""

    from_email: Any
    to_email: Any
    subject: Any
    body: Any
    attachments: Any
    html_email: Any
    html_body: Any
    default_domain: Any
    def __init__(
        self,
        from_email: _Addresses | None = None,
        to_email: _Addresses | None = None,
        subject: str = "",
        body: str = "",
        attachments: Iterable[str | os.PathLike[str]] | None = None,
        html_email: bool = False,
        html_body: str = "",
        default_domain: str | None = None,
    ) -> None:
        """EmailMsg constructor; an unset default_domain comes from email.default_domain."""
    @staticmethod
    def convert_to_address(value: _Addresses, default_domain: str | None) -> list[Address]:
        """convert address values: split a text at commas, semicolons and whitespace, complete
        ids without '@' with default_domain."""
    def message(self) -> EmailMessage:
        """creates message: a new EmailMessage with the body, HTML alternative and attachments."""
    def get_content(self) -> Any:
        """get message body"""
    def recipients(self) -> Any:
        """recipients list: to_email as given."""
    def send(
        self,
        host: str | None = None,
        port: int | str | None = None,
        ssl: bool | None = None,
        timeout: float | None = None,
        username: str | None = None,
        password: str | None = None,
    ) -> None:
        """send message: sends email using smtp host, each setting from the argument, else the
        configuration (email.smtp.*), else the default; STARTTLS with a verifying context when
        ssl is on. Raises smtplib.SMTPRecipientsRefused when some recipients were refused."""
    @property
    def mailbody(self) -> Any:
        """mailbody property getter"""
    @mailbody.setter
    def mailbody(self, value: Any) -> None: ...
    @property
    def mailsubject(self) -> Any:
        """mailsubject property getter"""
    @mailsubject.setter
    def mailsubject(self, value: Any) -> None: ...
    def __str__(self) -> str: ...
