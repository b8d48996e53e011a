"""The configuration stand-in: where the caller's default is a switch or a number, so is the entry."""
import pytest

from velmo import configuration


@pytest.fixture
def conf(tmp_path, monkeypatch):
    path = tmp_path / "velmo.conf"
    path.write_text("[email]\nsmtp.timeout = 7\nsmtp.ssl = off\nsmtp.password = 12345\nsmtp.port = x25\n"
                    "[secrets]\nstring.key = 123\n")
    monkeypatch.setenv("VELMO_CONFIG", str(path))


@pytest.mark.parametrize("key, default, expected", [
    ("email.smtp.timeout", 30, 7),
    ("email.smtp.ssl", True, False),
    ("email.smtp.password", None, "12345"),  # no default kind: the text as written
    ("email.smtp.port", 25, "x25"),          # not a number: the text as written
    ("email.smtp.host", "h", "h"),
])
def test_entries_read_as_the_default_kind(conf, key, default, expected):
    value = configuration.get(key, default)
    assert value == expected and type(value) is type(expected)


def test_sections_keep_their_text(conf):
    assert configuration.get("secrets") == {"string": {"key": "123"}}
