import inspect
import socket
import sys

import pytest

from velmo.utils import import_utils
from velmo.utils.import_utils import misc


@pytest.fixture
def pkg(tmp_path, monkeypatch):
    """A throwaway package `vpkg_misc` with a plain module, a broken one and a failing one."""
    root = tmp_path / "vpkg_misc"
    root.mkdir()
    (root / "__init__.py").write_text("VALUE = 'pkg-value'\n")
    (root / "mod.py").write_text("def func():\n    return 'func'\nclass C:\n    pass\n")
    (root / "broken.py").write_text("import vpkg_misc_nowhere\n")
    (root / "zero.py").write_text("1 / 0\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "vpkg_misc"
    for name in [n for n in sys.modules if n.startswith("vpkg_misc")]:
        del sys.modules[name]


def test_entry_module_offers_the_functions():
    assert import_utils.import_from_name is misc.import_from_name
    assert import_utils.on_import is misc.on_import


def test_import_modules_and_attributes(pkg):
    mod = misc.import_from_name("vpkg_misc.mod")
    assert mod is sys.modules["vpkg_misc.mod"]
    assert misc.import_from_name(name="vpkg_misc.mod.func")() == "func"
    assert misc.import_from_name("vpkg_misc.mod.C") is mod.C
    assert misc.import_from_name("vpkg_misc.VALUE") == "pkg-value"
    assert misc.import_from_name("os") is sys.modules["os"]


@pytest.mark.parametrize(
    "name, cause",
    [
        ("vpkg_misc.mod.missing", AttributeError),
        ("vpkg_misc_nosuch.x", ImportError),
        ("vpkg_misc_nosuchmodule", ImportError),
        ("vpkg_misc.broken", AttributeError),  # the missing import inside it never shows
        ("vpkg_misc.mod.C.method", ImportError),  # only one attribute step is read
    ],
)
def test_failures_name_the_dotted_name(pkg, name, cause):
    with pytest.raises(ImportError) as info:
        misc.import_from_name(name)
    err = info.value
    assert type(err) is ImportError
    assert err.args == (f"Failed to import '{name}'",)
    assert isinstance(err.__cause__, cause)
    assert err.__context__ is err.__cause__
    assert "vpkg_misc_nowhere" not in repr(err.__cause__)


@pytest.mark.parametrize("name, exc", [("", ValueError), (".rel", TypeError), ("vpkg_misc.zero", ZeroDivisionError)])
def test_other_errors_pass_unchanged(pkg, name, exc):
    with pytest.raises(exc) as info:
        misc.import_from_name(name)
    assert "Failed to import" not in str(info.value)


@pytest.mark.parametrize("parts", [("vpkg_misc",), ("vpkg_misc", ".", "VALUE", "more"), 3, ["vpkg_misc", ".", "VALUE"]])
def test_the_split_name_is_unpacked_as_three_parts(pkg, parts):
    # A name whose own rpartition gives something else than three parts.
    class Name(str):
        def rpartition(self, separator):
            return parts

    def unpack(name):
        module_part, _, attribute = name.rpartition(".")
        return module_part, attribute

    try:
        unpack(Name("vpkg_misc_nosuch.VALUE"))
    except (TypeError, ValueError) as error:
        with pytest.raises(type(error)) as info:
            misc.import_from_name(Name("vpkg_misc_nosuch.VALUE"))
        assert str(info.value) == str(error)
    else:
        assert misc.import_from_name(Name("vpkg_misc_nosuch.VALUE")) == "pkg-value"


def test_importlib_global_is_read_at_each_call(monkeypatch):
    calls = []

    class FakeImportlib:
        @staticmethod
        def import_module(name):
            calls.append(name)
            return "fake"

    monkeypatch.setattr(misc, "importlib", FakeImportlib)
    assert misc.import_from_name("anything.at.all") == "fake"
    assert calls == ["anything.at.all"]


def test_on_import_runs_once_and_returns_the_function():
    runs = []

    def setup():
        runs.append(1)
        return "ignored"

    assert misc.on_import(setup) is setup
    assert runs == [1]
    misc.on_import(setup)
    assert runs == [1, 1]

    def failing():
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        misc.on_import(failing)


def test_translate_host():
    assert misc.translate_host("127.0.0.1") == "127.0.0.1"
    assert misc.translate_host(hostname="::1") == "::1"
    with pytest.raises(socket.gaierror):
        misc.translate_host("no-such-host.invalid")


def test_signatures():
    assert str(inspect.signature(misc.import_from_name)) == "(name)"
    assert str(inspect.signature(misc.on_import)) == "(f)"
    assert str(inspect.signature(misc.translate_host)) == "(hostname)"
    with pytest.raises(TypeError, match=r"^import_from_name\(\) missing 1 required positional argument: 'name'$"):
        misc.import_from_name()
