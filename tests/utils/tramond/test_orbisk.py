"""The file-utility plugin registry: built-in plugins, entry-point plugins (in a fresh interpreter,
from a real installed distribution, through pkg_resources and through importlib.metadata) and
the rules of registration."""
import sys
import types

import pytest

import velmo.utils.tramond.plugins as builtin_plugins
from velmo.utils.tramond.core import orbisk
from velmo.utils.tramond.core.orbisk import Orbisk

CURRENT = "velmo.utils.tramond.plugins"
DEPRECATED = "orvo.utils.tramond.plugins"
DEPRECATION = ("The following deprecated Tramond plugins were detected :\n{}.\n"
               "Please upgrade these plugins soon.  This warning becomes an error in the next release.")
PLUGINS = "velmo.utils.tramond.plugins."


def test_module_surface():
    assert orbisk.__doc__ == " Plugin manager for velmo.utils.tramond "
    assert (orbisk.ENTRYPOINT_GROUP, orbisk.DEPRECATED_ENTRYPOINT_GROUP) == (CURRENT, DEPRECATED)
    assert orbisk.__all__ == ["ENTRYPOINT_GROUP", "Orbisk"]
    assert orbisk.logger.name == "velmo.utils.tramond.core.orbisk"
    namespace = {}
    exec("from velmo.utils.tramond.core.orbisk import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == ["ENTRYPOINT_GROUP", "Orbisk"]
    import velmo.utils.tramond.core
    assert velmo.utils.tramond.core.Orbisk is Orbisk
    assert Orbisk.__doc__ is None and Orbisk.__bases__ == (object,)
    assert Orbisk.populate_builtin_plugins.__doc__ == (
        " register all built-in os-level plugins and their subplugins.\n        ")
    assert "ENTRYPOINT_GROUP" in Orbisk.discover_external_plugins.__doc__


class BuiltinsOnly(Orbisk):
    """A registry without the installed packages' plugins, counting its loading steps."""

    def __init__(self):
        super().__init__()
        self.steps = []

    def populate_builtin_plugins(self):
        self.steps.append("builtin")
        super().populate_builtin_plugins()

    def discover_external_plugins(self):
        self.steps.append("external")


@pytest.fixture
def imports(monkeypatch):
    """The names the registry imports, in order."""
    names = []
    real = orbisk.import_module

    def recording(name):
        names.append(name)
        return real(name)

    monkeypatch.setattr(orbisk, "import_module", recording)
    return names


@pytest.fixture
def available(monkeypatch):
    """available(table, *modules): the built-in table that the next population reads, with
    stand-in modules importable under the plugin package for the names given."""

    def set_table(table, *names):
        monkeypatch.setattr(builtin_plugins, "__available_plugins__", table)
        made = {}
        for name in names:
            made[name] = types.ModuleType(PLUGINS + name)
            monkeypatch.setitem(sys.modules, PLUGINS + name, made[name])
        return made

    return set_table


def test_first_look_up_loads_once():
    registry = BuiltinsOnly()
    assert (registry._plugins, registry._subplugins, registry._plugins_loaded) == ({}, {}, False)
    assert registry.get_subplugin("linux", "ftp") is None
    assert registry.steps == ["builtin", "external"] and registry._plugins_loaded is True
    assert registry.get_plugin("linux") is sys.modules[PLUGINS + "linux"]
    assert registry.get_plugin(os="localhost") is sys.modules[PLUGINS + "localhost"]
    assert registry.get_plugin("nosuch") is None
    assert registry.steps == ["builtin", "external"]
    # a direct call re-runs that step alone
    registry.populate_builtin_plugins()
    assert registry.steps == ["builtin", "external", "builtin"]


def test_builtin_table_rules(available, imports):
    mods = available({"linux": ["ftp", "ftp.active", "ftp"], "Linux": [], "bare": []},
                     "linux.ftp", "linux.ftp.active", "Linux", "bare")
    registry = BuiltinsOnly()
    assert registry.get_subplugin(os="linux", subplugin_dotted_name="ftp.active") is mods["linux.ftp.active"]
    # imported at every mention; the first registration stays
    assert imports == [PLUGINS + "linux", PLUGINS + "linux.ftp", PLUGINS + "linux.ftp.active",
                       PLUGINS + "linux.ftp", PLUGINS + "Linux", PLUGINS + "bare"]
    assert registry._subplugins == {"linux": {"ftp": mods["linux.ftp"], "ftp.active": mods["linux.ftp.active"]}}
    # names are exact: "Linux" is another operating system, without sub-plugins
    assert registry.get_plugin("Linux") is mods["Linux"] is not registry.get_plugin("linux")
    assert registry.get_subplugin("Linux", "ftp") is None
    assert registry.get_subplugin("linux", "FTP") is None
    assert registry.get_subplugin("nosuch", "ftp") is None


def test_first_registration_wins(available):
    mods = available({"linux": ["ftp"]}, "linux.ftp")
    registry = BuiltinsOnly()
    earlier = types.ModuleType("earlier")
    registry._plugins["linux"] = earlier
    registry._subplugins["linux"] = {"ftp": earlier}
    registry.populate_builtin_plugins()
    assert registry._plugins["linux"] is earlier and registry._subplugins["linux"]["ftp"] is earlier
    assert mods["linux.ftp"] is sys.modules[PLUGINS + "linux.ftp"]


def test_failing_import_leaves_registry_to_load_again(available, imports):
    available({"linux": ["ftp", "missing"], "localhost": []}, "linux.ftp")
    registry = BuiltinsOnly()
    with pytest.raises(ModuleNotFoundError, match="velmo.utils.tramond.plugins.linux.missing"):
        registry.get_plugin("linux")
    assert registry._plugins_loaded is False and registry.steps == ["builtin"]
    # what was registered before the failure stays; the table was made before the import
    assert list(registry._plugins) == ["linux"] and list(registry._subplugins["linux"]) == ["ftp"]
    with pytest.raises(ModuleNotFoundError):
        registry.get_subplugin("linux", "ftp")
    assert registry.steps == ["builtin", "builtin"]
    available({"linux": ["ftp"], "localhost": []}, "linux.ftp")
    assert registry.get_plugin("localhost") is sys.modules[PLUGINS + "localhost"]
    assert registry._plugins_loaded is True


@pytest.mark.parametrize("table, error, message", [
    (["linux"], AttributeError, "'list' object has no attribute 'items'"),
    ({"linux": 5}, TypeError, "'int' object is not iterable"),
])
def test_malformed_builtin_table(available, table, error, message):
    available(table)
    with pytest.raises(error, match=message):
        BuiltinsOnly().get_plugin("linux")


def test_builtin_table_missing(monkeypatch):
    monkeypatch.delattr(builtin_plugins, "__available_plugins__")
    with pytest.raises(ImportError, match="cannot import name '__available_plugins__' from "
                                          "'velmo.utils.tramond.plugins'"):
        BuiltinsOnly().get_plugin("linux")


def test_subclass_loading_steps_take_over():
    class Fixed(Orbisk):
        def populate_builtin_plugins(self):
            self._plugins.setdefault("fixed", sys)

        def discover_external_plugins(self):
            self._subplugins.setdefault("fixed", {})["ftp"] = types

    registry = Fixed()
    assert registry.get_plugin("fixed") is sys and registry.get_subplugin("fixed", "ftp") is types
    assert registry.get_plugin("linux") is None


# ---------------------------------------------------------------------------------------------
# Entry-point plugins, in a fresh interpreter

RECORDING = """
import logging, sys, warnings
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())

logging.getLogger("velmo.utils.tramond.core.orbisk").addHandler(Keep())
logging.getLogger("velmo.utils.tramond.core.orbisk").setLevel(logging.DEBUG)
from velmo.utils.tramond.core import orbisk
from velmo.utils.tramond.bases.tramond import TramondBase
registry = TramondBase.__plugin_mgr__

def load(os="acme"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = registry.get_plugin(os)
    return result, [(w.category, str(w.message)) for w in caught]
"""

GROUPS = {
    CURRENT: [("acme", "vtp_acme.plugins.acme"), ("linux", "vtp_acme.plugins.linux"),
              ("plainos", "vtp_acme.plugins.plain"), ("nested", "vtp_acme.nested")],
    DEPRECATED: [("legacyos", "vtp_old.plugins.legacyos"), ("acme", "vtp_old.plugins.acme")],
}


def test_entry_point_plugins(python, plugin_site, backend):
    name, setup = backend
    site = plugin_site(GROUPS)
    message = DEPRECATION.format("vtp_old.plugins.legacyos\nvtp_old.plugins.acme")
    python(setup + RECORDING + f"""
if {name!r} == "pkg_resources":
    import pkg_resources
    assert orbisk.iter_entry_points == pkg_resources.iter_entry_points
else:
    assert sys.modules["pkg_resources"] is None

import importlib
mod = importlib.import_module
assert registry._plugins_loaded is False and "vtp_acme" not in sys.modules
acme, warned = load()
assert warned == [(DeprecationWarning, {message!r})], warned
assert acme is mod("vtp_acme.plugins.acme")
assert registry._plugins == {{
    "localhost": mod("velmo.utils.tramond.plugins.localhost"),
    "linux": mod("velmo.utils.tramond.plugins.linux"),  # the built-in one wins
    "acme": acme, "plainos": mod("vtp_acme.plugins.plain"), "nested": mod("vtp_acme.nested"),
    "legacyos": mod("vtp_old.plugins.legacyos")}}, registry._plugins
assert registry._subplugins == {{
    "acme": {{"ftp": mod("vtp_acme.plugins.acme.ftp"), "ftp.active": mod("vtp_acme.plugins.acme.ftp.active"),
              "plugins": mod("vtp_acme.plugins.acme.plugins"), "tftp": mod("vtp_old.plugins.acme.tftp")}},
    "linux": {{"sftp": mod("vtp_acme.plugins.linux.sftp")}},
    "legacyos": {{"scp": mod("vtp_old.plugins.legacyos.scp")}}}}, registry._subplugins
assert records == [
    "Loading external plugin acme from vtp_acme.plugins.acme",
    "Loading subplugin ftp from vtp_acme.plugins.acme.ftp",
    "Loading subplugin ftp.active from vtp_acme.plugins.acme.ftp.active",
    "Loading subplugin plugins from vtp_acme.plugins.acme.plugins",
    "Loading external plugin linux from vtp_acme.plugins.linux",
    "Loading subplugin sftp from vtp_acme.plugins.linux.sftp",
    "Loading external plugin plainos from vtp_acme.plugins.plain",
    "Loading external plugin nested from vtp_acme.nested",
    "Loading external plugin legacyos from vtp_old.plugins.legacyos",
    "Loading subplugin scp from vtp_old.plugins.legacyos.scp",
    "Loading external plugin acme from vtp_old.plugins.acme",
    "Loading subplugin ftp from vtp_old.plugins.acme.ftp",
    "Loading subplugin tftp from vtp_old.plugins.acme.tftp",
], records
assert "vtp_acme.plugins.acme.notes" not in sys.modules
# later look-ups read the tables only
del records[:]
assert load("legacyos") == (mod("vtp_old.plugins.legacyos"), [])
assert registry.get_subplugin("nested", "ftp") is None and registry.get_subplugin("plainos", "acme") is None
assert records == []

# the factory and the children, for plugins of both groups
obj = TramondBase(os="acme", testbed="tb")
assert type(obj) is acme.Tramond and (obj.os, obj.testbed) == ("acme", "tb")
active = obj.get_child("ftp.active")
assert type(active) is mod("vtp_acme.plugins.acme.ftp.active").Tramond and active.parent is obj
assert type(obj.get_child("tftp")) is mod("vtp_old.plugins.acme.tftp").Tramond
linux = TramondBase(os="linux")
assert type(linux) is mod("velmo.utils.tramond.plugins.linux").Tramond
assert type(linux.get_child("sftp")) is mod("vtp_acme.plugins.linux.sftp").Tramond
old = TramondBase.from_device(type("Device", (), {{"os": "legacyos"}})())
assert type(old) is mod("vtp_old.plugins.legacyos").Tramond
scp = old.get_child("scp")
old.remove_child("scp")
assert mod("vtp_old.plugins.legacyos.scp").closed == [scp] and old.children == {{}}
assert type(TramondBase(os="plainos")) is mod("vtp_acme.plugins.plain").Tramond
""", site)


def test_no_entry_points(python, plugin_site, backend):
    site = plugin_site({})
    python(backend[1] + RECORDING + """
assert load("linux")[1] == [] and records == []
assert list(registry._plugins) == ["localhost", "linux"] and registry._subplugins == {}
""", site)


def test_failing_entry_point_fails_every_look_up(python, plugin_site, backend):
    site = plugin_site({CURRENT: [("acme", "vtp_acme.plugins.acme"), ("broken", "vtp_broken"),
                                  ("legacyos", "vtp_old.plugins.legacyos")]})
    python(backend[1] + RECORDING + """
for attempt in range(2):
    try:
        load()
    except ImportError as error:
        assert str(error) == "vtp_broken cannot be loaded"
    else:
        raise AssertionError("the look-up succeeded")
    assert registry._plugins_loaded is False
    assert list(registry._plugins) == ["localhost", "linux", "acme"]
    assert records[-1] == "Loading external plugin broken from vtp_broken", records
""", site)


def test_deprecation_warning_as_error(python, plugin_site, backend):
    site = plugin_site({DEPRECATED: [("legacyos", "vtp_old.plugins.legacyos")]})
    python(backend[1] + RECORDING + """
warnings.simplefilter("error", DeprecationWarning)
try:
    registry.get_plugin("legacyos")
except DeprecationWarning as warning:
    assert "vtp_old.plugins.legacyos." in str(warning)
else:
    raise AssertionError("no warning")
# the warning comes before any entry point is loaded; the registry loads again next time
assert records == [] and registry._plugins_loaded is False
assert list(registry._plugins) == ["localhost", "linux"]
warnings.simplefilter("ignore", DeprecationWarning)
assert registry.get_plugin("legacyos").__name__ == "vtp_old.plugins.legacyos"
""", site)
