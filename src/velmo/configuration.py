"""Stand-in for the framework's configuration object ``velmo.configuration``.

The settings live in one INI file, ``velmo.conf``, found at every call of :func:`get` (nothing
is cached, so an edit takes effect at the next call):

1. the file named by the environment variable ``VELMO_CONFIG``, when that is set (it must exist);
2. otherwise ``velmo.conf`` in the current directory;
3. otherwise ``~/.velmo/velmo.conf``;
4. otherwise there is no configuration and every look-up gives its default.

Example::

    [secrets]
    string.representer = velmo.utils.glimmet.FernetSecretStringRepresenter
    string.key = 9sDWJ0B7...=

    [email]
    smtp.host = mail.example.com

Entry names keep their case, and values are texts taken as written (no ``%`` interpolation).
"""
import configparser
import os

ENV_VAR = "VELMO_CONFIG"
FILE_NAME = "velmo.conf"


def path():
    """The configuration file in use, or None when there is none."""
    named = os.environ.get(ENV_VAR)
    if named:
        return os.path.expanduser(named)
    for candidate in (FILE_NAME, os.path.join("~", ".velmo", FILE_NAME)):
        candidate = os.path.expanduser(candidate)
        if os.path.isfile(candidate):
            return candidate
    return None


def _load():
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    found = path()
    if found is not None:
        with open(found, encoding="utf-8") as handle:
            parser.read_file(handle, source=found)
    return parser


def _section(entries):
    # "string.key" -> {"string": {"key": ...}}: the part before the last dot names a group.
    result, groups = {}, {}
    for name, value in entries.items():
        group, dot, leaf = name.rpartition(".")
        if dot:
            groups.setdefault(group, {})[leaf] = value
        else:
            result[name] = value
    result.update(groups)
    return result


def _typed(value, default):
    # The file holds text; where the default is a switch or a number, the entry is read as one
    # (as configparser's getboolean and getint read it), so "smtp.ssl = off" is off.
    if not isinstance(value, str):
        return value
    if isinstance(default, bool):
        return configparser.ConfigParser.BOOLEAN_STATES.get(value.strip().lower(), value)
    if isinstance(default, (int, float)):
        for kind in (int, float):
            try:
                return kind(value)
            except ValueError:
                pass
    return value


def get(key, default=None):
    """A section name gives that section as a mapping (``get("secrets")`` ->
    ``{"string": {"representer": ..., "key": ...}}``); a dotted key gives one entry
    (``get("email.smtp.host")``), read as a switch or a number where *default* is one.
    Anything absent gives *default*."""
    parser = _load()
    if parser.has_section(key):
        return _section(parser[key])
    section, dot, option = key.partition(".")
    if dot and parser.has_section(section):
        entries = parser[section]
        if option in entries:
            return _typed(entries[option], default)
        grouped = _section(entries)
        if option in grouped:
            return _typed(grouped[option], default)
    return default
