"""The file-utility base class: the plugin factory and lifecycle, the child cache, the file
operation contract, the testbed look-ups, the URL helpers and the file-stability check."""
import inspect
import logging
import subprocess
import sys
import time
import types

import pytest

import velmo.topology.credentials
from velmo.utils import glimmet
from velmo.utils.glimmet import PlainTextSecretStringRepresenter, SecretString
from velmo.utils.tramond.bases import tramond as tramond_module
from velmo.utils.tramond.bases.tramond import TramondBase
from velmo.utils.tramond.core import Orbisk
from velmo.utils.tramond.plugins import linux as linux_plugin
from velmo.utils.tramond.plugins import localhost as localhost_plugin

LOGGER = "velmo.utils.tramond.bases.tramond"
MODULE = "velmo.utils.tramond.bases.tramond"


def logged(caplog, factory=False):
    """The module's log lines; the factory's own DEBUG lines only when asked for."""
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (factory or not r.getMessage().startswith("Instantiating "))]


def test_module_surface():
    assert tramond_module.__all__ == ["TramondBase"]
    assert tramond_module.time is time and tramond_module.logging is logging
    from urllib.parse import urlparse
    assert tramond_module.urlparse is urlparse
    assert tramond_module.Orbisk is Orbisk and tramond_module.to_plaintext is glimmet.to_plaintext
    assert tramond_module.DEFAULT_CRED == velmo.topology.credentials.DEFAULT_CRED
    assert tramond_module.logger.name == LOGGER
    assert (tramond_module.DEFAULT_CHECK_FILE_MAX_TRIES, tramond_module.DEFAULT_CHECK_FILE_DELAY_SECONDS,
            tramond_module.DEFAULT_TIMEOUT_SECONDS) == (3, 2, 60)
    assert list(tramond_module.DEFAULT_PORTS.items()) == [("ftp", 21), ("tftp", 69), ("scp", 22), ("sftp", 22)]
    assert TramondBase.__bases__ == (object,) and "Base class for all Tramond" in TramondBase.__doc__
    assert type(TramondBase.__plugin_mgr__) is Orbisk
    assert linux_plugin.Tramond.__plugin_mgr__ is TramondBase.__plugin_mgr__
    assert str(inspect.signature(TramondBase)) == "(*args, os='localhost', testbed=None, **kwargs)"


def test_offered_as_velmo_utils_tramond(python):
    python("""
        import sys
        import velmo.utils
        assert not [name for name in sys.modules if name.startswith("velmo.utils.")]
        from velmo.utils.tramond.bases.tramond import TramondBase
        assert velmo.utils.Tramond is TramondBase
        from velmo.utils import Tramond
        assert Tramond is TramondBase
    """)


# ---------------------------------------------------------------------------------------------
# The factory and the lifecycle, with the built-in plugins

@pytest.mark.parametrize("args, kwargs, plugin", [
    ((), {}, localhost_plugin),
    (("linux",), {}, localhost_plugin),  # a positional argument is not the os
    ((), {"os": "linux"}, linux_plugin),
])
def test_factory_builds_the_plugin_class(args, kwargs, plugin, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    obj = TramondBase(*args, **kwargs)
    assert type(obj) is plugin.Tramond and isinstance(obj, TramondBase)
    assert (obj.os, obj.testbed, obj.children, obj.parent) == (kwargs.get("os", "localhost"), None, {}, None)
    assert logged(caplog, factory=True) == [("DEBUG", f"Instantiating class Tramond from module {plugin.__name__}...")]


def test_factory_attributes():
    testbed = object()
    obj = TramondBase(os="linux", testbed=testbed, device="dev", children={"x": 1}, _extra=5)
    assert (obj.testbed, obj.device, obj.children, obj._extra) == (testbed, "dev", {}, 5)
    assert TramondBase(os="linux").children is not obj.children


def test_factory_refusals():
    with pytest.raises(Exception, match=r"^Cannot find tramond plugin for os nosuch\.$") as info:
        TramondBase(os="nosuch")
    assert type(info.value) is Exception
    # a plugin class called directly: its own os, or refused for another plugin's
    assert type(linux_plugin.Tramond(os="linux")) is linux_plugin.Tramond
    with pytest.raises(Exception, match=r"^The Tramond class in module velmo.utils.tramond.plugins.localhost "
                                        r"does not inherit from velmo.utils.Tramond base class\.$"):
        linux_plugin.Tramond()


def test_child_construction_skips_the_registry(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    parent = object()
    obj = TramondBase(os="nosuch", _parent=parent)
    assert type(obj) is TramondBase and obj.parent is parent and obj.os == "nosuch"
    assert logged(caplog, factory=True) == [("DEBUG", f"Instantiating child class TramondBase from module {MODULE}...")]
    # a falsy parent counts as none
    assert type(TramondBase(os="linux", _parent=None)) is linux_plugin.Tramond
    with pytest.raises(Exception, match="Cannot find tramond plugin for os nosuch"):
        TramondBase(os="nosuch", _parent="")


class Device:
    def __init__(self, os, **attrs):
        self.os = os
        self.__dict__.update(attrs)


class BrokenTestbed(Device):
    @property
    def testbed(self):
        raise RuntimeError("no testbed here")


@pytest.mark.parametrize("device, argument, expected", [
    (Device("linux", testbed=None), "arg", None),  # the device's own testbed, even None
    (Device("linux", testbed="own"), "arg", "own"),
    (Device("linux"), "arg", "arg"),
    (Device("linux"), None, None),
    (BrokenTestbed("linux"), "arg", "arg"),
])
def test_from_device(device, argument, expected):
    obj = TramondBase.from_device(device, testbed=argument, extra=1)
    assert type(obj) is linux_plugin.Tramond
    assert (obj.os, obj.testbed, obj.device, obj.extra) == ("linux", expected, device, 1)


def test_from_device_refusals():
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'os'"):
        TramondBase.from_device(Device("linux"), os="linux")
    with pytest.raises(AttributeError):
        TramondBase.from_device(object())


def test_context_manager_closes():
    class Closing(TramondBase):
        def close(self):
            self.closed = getattr(self, "closed", 0) + 1

    with Closing(_parent=True) as obj:
        assert obj.parent is True
    assert obj.closed == 1
    with pytest.raises(KeyError):
        with Closing(_parent=True) as obj:
            raise KeyError("inside")
    assert obj.closed == 1
    base = TramondBase(_parent=True)
    assert base.close() is None and base.__exit__(None, None, None) is None


# ---------------------------------------------------------------------------------------------
# Plugins of a registry of one's own: the factory's errors and the child cache

class Registry(Orbisk):
    """A registry holding the plugin modules given, and no others."""

    def __init__(self, plugins, subplugins):
        super().__init__()
        self.given = plugins, subplugins

    def populate_builtin_plugins(self):
        plugins, subplugins = self.given
        self._plugins.update(plugins)
        self._subplugins.update(subplugins)

    def discover_external_plugins(self):
        pass


class Base(TramondBase):
    """Plugins of the test registry derive from this."""


def module(name, tramond=None):
    made = types.ModuleType(name)
    if tramond is not None:
        made.Tramond = tramond
    return made


class Child(TramondBase):
    closes = []
    fail = None

    def close(self):
        self.closes.append(self)
        if self.fail:
            raise self.fail


class OsLevel(Base):
    pass


def init_breaks(self, *args, **kwargs):
    raise AttributeError("broken init")


Base.__plugin_mgr__ = Registry(
    {"acme": module("vtp_mod.acme", OsLevel), "noclass": module("vtp_mod.noclass"),
     "notaclass": module("vtp_mod.notaclass", 5), "foreign": module("vtp_mod.foreign", linux_plugin.Tramond),
     "bare": module("vtp_mod.bare", OsLevel)},
    {"acme": {"ftp": module("vtp_mod.acme.ftp", Child), "scp.v2": module("vtp_mod.acme.scp.v2", Child),
              "noclass": module("vtp_mod.acme.noclass"),
              "badinit": module("vtp_mod.acme.badinit", type("Bad", (Child,), {"__init__": init_breaks}))}})


@pytest.fixture
def closes():
    Child.closes = []
    Child.fail = None
    return Child.closes


def test_factory_errors_from_the_plugin_module():
    assert type(Base(os="acme")) is OsLevel
    with pytest.raises(Exception, match=r"^Cannot find Tramond class in module vtp_mod\.noclass\.$") as info:
        Base(os="noclass")
    assert type(info.value.__context__) is AttributeError and info.value.__cause__ is None
    assert not info.value.__suppress_context__
    with pytest.raises(Exception, match=r"^5 is the registered tramond plugin for os notaclass but is not a class\.$") \
            as info:
        Base(os="notaclass")
    assert type(info.value.__context__) is TypeError and info.value.__cause__ is None
    with pytest.raises(Exception, match=r"^The Tramond class in module vtp_mod\.foreign does not inherit"):
        Base(os="foreign")
    with pytest.raises(Exception, match="Cannot find tramond plugin for os linux"):
        Base(os="linux")


def test_child_cache(closes):
    testbed = object()
    obj = Base(os="acme", testbed=testbed)
    ftp = obj.get_child("ftp")
    assert type(ftp) is Child and obj.get_child(abstraction_key="ftp") is ftp
    assert (ftp.parent, ftp.abstraction_key, ftp.os, ftp.testbed, ftp.children) == (obj, "ftp", "acme", testbed, {})
    assert obj.children == {"ftp": ftp}
    nested = obj.get_child("scp.v2")
    assert nested.abstraction_key == "scp.v2"
    # a falsy entry counts as absent
    obj.children["ftp"] = None
    assert obj.get_child("ftp") is not ftp

    assert obj.remove_child("scp.v2") is None
    assert closes == [nested] and "scp.v2" not in obj.children
    assert obj.get_child("scp.v2") is not nested
    # a key never asked for: made, closed, dropped
    obj.children.clear()
    obj.remove_child("ftp")
    assert len(closes) == 2 and obj.children == {}


@pytest.mark.parametrize("os, key", [("acme", "sftp"), ("bare", "ftp")])
def test_child_without_subplugin(os, key):
    obj = Base(os=os)
    obj.children["kept"] = "x"
    message = rf"^The tramond plugin for os {os} does not provide an implementation for key {key}\.$"
    with pytest.raises(NotImplementedError, match=message):
        obj.get_child(key)
    with pytest.raises(NotImplementedError, match=message):
        obj.remove_child(key)
    assert obj.children == {"kept": "x"}


@pytest.mark.parametrize("key", ["noclass", "badinit"])
def test_child_class_missing(key):
    obj = Base(os="acme")
    with pytest.raises(Exception, match=rf"^Cannot find Tramond class in module vtp_mod\.acme\.{key}\.$") as info:
        obj.get_child(key)
    assert type(info.value.__context__) is AttributeError and info.value.__cause__ is None
    assert obj.children == {}


def test_remove_child_when_close_fails(closes, caplog):
    obj = Base(os="acme")
    obj.get_child("ftp")
    Child.fail = ValueError("disk gone")
    assert obj.remove_child("ftp") is None
    assert obj.children == {}
    assert logged(caplog) == [("WARNING", "Failed to close child ftp : disk gone.")]

    obj.get_child("ftp")
    Child.fail = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        obj.remove_child("ftp")
    assert obj.children == {} and len(closes) == 2


# ---------------------------------------------------------------------------------------------
# The file operation contract

OPERATIONS = [
    ("copyfile", ("src", "dst", 5)),
    ("dir", ("target", 5)),
    ("stat", ("target", 5)),
    ("chmod", ("target", 0o644, 5)),
    ("deletefile", ("target", 5)),
    ("renamefile", ("src", "dst", 5)),
    ("getspace", ("target", 5)),
]


class Bare(TramondBase):
    """A plugin class that implements nothing."""


@pytest.mark.parametrize("name, args", OPERATIONS)
def test_operations_refuse_in_the_base(name, args):
    obj = Bare(_parent=True)
    message = f"The tramond module {Bare.__module__} does not implement {name}."
    for extra_args, extra_kwargs in [((), {}), (("more",), {"flag": True})]:
        with pytest.raises(NotImplementedError) as info:
            getattr(obj, name)(*args, *extra_args, **extra_kwargs)
        assert info.value.args == (message,)


def test_operation_signatures():
    obj = Bare(_parent=True)
    with pytest.raises(NotImplementedError) as info:
        obj.is_valid_ip(ip="10.0.0.1")
    assert info.value.args == ()
    with pytest.raises(TypeError):
        obj.stat("target")
    with pytest.raises(NotImplementedError):
        obj.stat(target="target", timeout_seconds=1)
    with pytest.raises(NotImplementedError, match="does not implement stat"):
        obj.checkfile("target")


# ---------------------------------------------------------------------------------------------
# Testbed look-ups

class LabTestbed:
    def __init__(self, servers):
        self.servers = servers


SECRET = SecretString.from_plaintext("s3cret", representer_cls=PlainTextSecretStringRepresenter)

SERVERS = {
    "srv": {"server": "Srv.Example", "address": "10.0.0.1",
            "credentials": {"ftp": {"username": "fu", "password": "fpw"}, "scp": {"username": "su"},
                            "sftp": {"username": "sfu", "password": SECRET},
                            "default": {"username": "du", "password": "dpw"}}},
    "listed": {"server": "listed.example", "address": ["10.1.0.1", "10.1.0.2", "10.1.0.3"],
               "credentials": {}, "username": "lu", "password": "lpw"},
    "tupled": {"address": ("10.2.0.1", "10.2.0.2"), "credentials": {"tftp": {"username": "x"}},
               "username": "tu", "password": "tpw"},
    "ftp": {"address": "10.9.9.9", "username": "pu", "password": SECRET},
    "plain": {"server": "plain.example"},
}


class Lab(TramondBase):
    """A plugin whose reachable addresses are the given ones."""
    reachable = ("10.1.0.2",)

    def is_valid_ip(self, ip):
        return ip in self.reachable


def lab(servers=SERVERS, **attrs):
    obj = Lab(_parent=True, testbed=LabTestbed(servers))
    obj.__dict__.update(attrs)
    return obj


@pytest.mark.parametrize("name, protocol, expected", [
    ("srv", None, "srv"),
    ("SRV", None, "srv"),  # the key match is exact, the search is not
    ("srv.example", None, "srv"),  # by server name
    ("10.0.0.1", None, "srv"),  # by address text
    ("10.1.0.3", None, "listed"),  # by an address of a list
    ("10.2.0.1", None, None),  # never by an address of a tuple
    ("TUPLED", None, "tupled"),
    ("10.0.0.1", "ftp", "ftp"),  # the protocol's key comes before the search
    ("nosuch", "tftp", None),
    ("", None, "tupled"),  # the empty name matches a missing server name
    (None, None, "tupled"),
])
def test_get_server_block(name, protocol, expected, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    found = lab().get_server_block(name, protocol=protocol)
    assert found is (SERVERS[expected] if expected else found)
    if expected is None:
        assert found == {}
        assert logged(caplog) == [("WARNING", f"Could not find details in testbed for server {name}.")]
    elif name is None:
        assert logged(caplog) == []


@pytest.mark.parametrize("testbed, name, level", [
    (None, "srv", "WARNING"),
    (LabTestbed(None), "srv", "WARNING"),
    (types.SimpleNamespace(), "srv", "WARNING"),
    (LabTestbed(SERVERS), ["unhashable"], "WARNING"),
    (None, None, "DEBUG"),
])
def test_get_server_block_without_details(testbed, name, level, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    obj = Lab(_parent=True, testbed=testbed)
    assert obj.get_server_block(name) == {}
    shown = "" if name is None else name
    assert logged(caplog) == [(level, f"Could not find details in testbed for server {shown}.")]


def test_search_stops_at_a_malformed_block(caplog):
    servers = {"bad": {"server": 5}, "good": {"address": "10.0.0.7"}}
    assert lab(servers).get_server_block("10.0.0.7") == {}
    assert logged(caplog) == [("WARNING", "Could not find details in testbed for server 10.0.0.7.")]


@pytest.mark.parametrize("name, reachable, expected", [
    ("srv", (), "10.0.0.1"),  # one address: no reachability check
    ("listed", ("10.1.0.2", "10.1.0.3"), "10.1.0.2"),
    ("listed", (), "listed.example"),  # none reachable: the server's name
    ("tupled", (), "tupled"),  # no server name: the name asked for
    ("plain", (), "plain.example"),
])
def test_get_hostname(name, reachable, expected):
    assert lab(reachable=reachable).get_hostname(name, "ignored", flag=True) == expected


def test_get_hostname_of_unknown_server(caplog):
    assert lab().get_hostname("nosuch") == "nosuch"
    assert logged(caplog) == [("WARNING", "Could not find details in testbed for server nosuch."),
                              ("WARNING", "No details found in testbed for hostname nosuch.")]


@pytest.mark.parametrize("name, protocol, attrs, expected", [
    ("srv", "ftp", {}, ("fu", "fpw")),
    ("srv", "scp", {}, ("su", None)),
    ("srv", None, {"abstraction_key": "proto.sftp"}, ("sfu", "s3cret")),  # a secret's plaintext
    ("srv", None, {"abstraction_key": "proto."}, ("du", "dpw")),
    ("srv", None, {}, ("du", "dpw")),
    ("srv", "tftp", {}, (None, None)),  # no such entry, no block-level credentials
    ("listed", "ftp", {}, ("lu", "lpw")),  # empty credentials: the block's own
    ("tupled", "scp", {}, ("tu", "tpw")),  # entry missing: the block's own
    ("10.0.0.1", "ftp", {}, ("pu", SECRET)),  # the protocol's block, its password as stored
    ("plain", None, {}, (None, None)),  # a block without credentials of any kind
])
def test_get_auth(name, protocol, attrs, expected, caplog):
    assert lab(**attrs).get_auth(name, protocol) == expected
    assert logged(caplog) == []


def test_get_auth_of_unknown_server(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert lab().get_auth("nosuch", protocol="scp") == (None, None)
    assert logged(caplog)[:2] == [("WARNING", "Could not find details in testbed for server nosuch."),
                                  ("WARNING", "No auth details found in testbed for hostname nosuch.")]


def test_get_auth_default_entry_name(monkeypatch):
    monkeypatch.setattr(tramond_module, "DEFAULT_CRED", "ftp")
    assert lab().get_auth("srv") == ("fu", "fpw")


def test_lookups_go_through_the_instance():
    class Fixed(Lab):
        def get_server_block(self, server_name_or_ip, protocol=None):
            return {"address": "192.0.2.1", "port": 2121, "username": "ou", "password": "opw"}

    obj = Fixed(_parent=True)
    assert obj.get_hostname("anything") == "192.0.2.1"
    assert obj.get_auth("anything", "ftp") == ("ou", "opw")
    assert obj.validate_and_update_url("ftp://anything/f") == "ftp://ou:opw@192.0.2.1:2121/f"


# ---------------------------------------------------------------------------------------------
# URL helpers

@pytest.mark.parametrize("url, local", [
    ("/tmp/file", True), ("relative/file", True), ("file:///tmp/file", True),
    ("ftp://srv/f", False), ("tftp://srv/f", False), ("scp://srv/f", False), ("sftp://srv/f", False),
])
def test_is_local_and_remote(url, local):
    obj = TramondBase(_parent=True)
    assert obj.is_local(url) is local and obj.is_remote(url=url) is (not local)


def test_is_remote_follows_is_local():
    class Inverted(TramondBase):
        def is_local(self, url):
            return "ftp" in url

    assert Inverted(_parent=True).is_remote("ftp://srv/f") is False


@pytest.mark.parametrize("source, destination, expected", [
    ("ftp://srv/f", "scp://other/f", "ftp"),
    ("/tmp/f", "sftp://srv/f", "sftp"),
    ("/tmp/f", None, None),
    ("/tmp/f", "/tmp/g", ""),
])
def test_get_protocol(source, destination, expected):
    assert TramondBase(_parent=True).get_protocol(source, destination) == expected


PASSWORD = "p/?#@:%w"
URL_SERVERS = {
    "srv": {"address": "10.0.0.1", "credentials": {"ftp": {"username": "fu", "password": PASSWORD},
                                                   "scp": {"username": "su", "password": "never"},
                                                   "sftp": {"username": "u s", "password": "never"},
                                                   "tftp": {"username": "tu", "password": "tp"}}},
    "ported": {"address": "10.0.0.2", "port": 2121, "username": "pu", "password": "pp"},
    "port21": {"address": "10.0.0.3", "port": 21, "username": "qu", "password": "qp"},
    "nopass": {"address": "10.0.0.4", "credentials": {"ftp": {"username": "nu"}}},
    "secret": {"address": "10.0.0.5", "username": "bu", "password": SECRET},
    "v6": {"address": "fe80::2", "username": "vu", "password": "vp"},
    "noaddress": {"server": "noaddress", "username": "au", "password": "ap"},
    "ftp": {"address": "10.9.9.9", "username": "fu2", "password": "fp2"},
}


@pytest.mark.parametrize("url, expected", [
    ("/tmp/f", "/tmp/f"),
    ("file:///tmp/f", "file:///tmp/f"),
    ("ftp://srv/dir/f", "ftp://fu:p%2F%3F%23%40%3A%25w@10.0.0.1/dir/f"),
    ("scp://srv/f", "scp://su@10.0.0.1/f"),
    ("sftp://srv/f", "sftp://u%20s@10.0.0.1/f"),
    ("tftp://srv/f", "tftp://10.0.0.1/f"),
    ("ftp://nopass/f", "ftp://10.0.0.4/f"),
    ("ftp://me@srv/f", "ftp://me@10.0.0.1/f"),
    ("ftp://me:pw@ported/f", "ftp://me:pw@10.0.0.2:2121/f"),
    ("ftp://ported/f", "ftp://pu:pp@10.0.0.2:2121/f"),
    ("ftp://ported:3000/f", "ftp://pu:pp@10.0.0.2:3000/f"),  # the URL's own port stays
    ("ftp://port21/f", "ftp://qu:qp@10.0.0.3/f"),
    ("scp://port21/f", "scp://qu@10.0.0.3:21/f"),
    ("FTP://SRV/f?q=srv#srv", "FTP://fu:p%2F%3F%23%40%3A%25w@10.0.0.1/f?q=srv#srv"),
    ("ftp://srv@srv/srv", "ftp://srv@10.0.0.1/srv"),  # a user named like the host stays
    ("ftp://secret/f", "ftp://bu:s3cret@10.0.0.5/f"),  # a secret's plaintext
    ("scp://v6/f", "scp://vu@[fe80::2]/f"),
    ("ftp://noaddress/f", "ftp://au:ap@noaddress/f"),
    ("ftp://ftp/f", "ftp://fu2:fp2@10.9.9.9/f"),  # a server named like the protocol
    ("ftp://Unknown.Example:2121/f", "ftp://Unknown.Example:2121/f"),  # no server's credentials go there
])
def test_validate_and_update_url(url, expected, caplog):
    obj = lab(URL_SERVERS)
    assert obj.validate_and_update_url(url) == expected
    assert PASSWORD not in caplog.text and "s3cret" not in caplog.text


def test_url_without_server_part_reads_no_testbed(caplog):
    obj = Lab(_parent=True, testbed=None)
    assert obj.validate_and_update_url("/tmp/f") == "/tmp/f"
    assert logged(caplog) == []


def test_credentials_only_for_the_server_that_gave_the_host(caplog):
    servers = {"srv": {"address": "10.0.0.1", "credentials": {"ftp": {"username": "u", "password": "p"}}},
               "ftp": {"address": "10.9.9.9", "username": "fu", "password": "fp"}}
    obj = lab(servers)
    assert obj.get_auth("10.0.0.1", "ftp") == ("fu", "fp")
    assert obj.validate_and_update_url("ftp://10.0.0.1/f") == "ftp://10.0.0.1/f"
    records = logged(caplog)
    assert len(records) == 1 and records[0][0] == "WARNING" and "10.0.0.1" in records[0][1]
    assert "fu" not in records[0][1] and "fp" not in records[0][1].replace("ftp", "")
    # the same server found by its key keeps its own credentials
    assert obj.validate_and_update_url("ftp://srv/f") == "ftp://u:p@10.0.0.1/f"


def test_url_extra_arguments_reach_get_hostname():
    seen = []

    class Recording(Lab):
        def get_hostname(self, server_name_or_ip, *args, **kwargs):
            seen.append((server_name_or_ip, args, kwargs))
            return "192.0.2.9"

    obj = Recording(_parent=True, testbed=LabTestbed(URL_SERVERS))
    assert obj.validate_and_update_url("tftp://srv/f", 1, key="v") == "tftp://192.0.2.9/f"
    assert seen == [("srv", (1,), {"key": "v"})]


@pytest.mark.parametrize("servers, warned", [
    ({}, False),
    ({"ftp": {"username": "fu", "password": "fp"}}, True),  # get_auth's fallback: not this server's
])
def test_unknown_server_takes_the_host_that_get_hostname_gives(servers, warned, caplog):
    class Resolving(Lab):
        def get_hostname(self, server_name_or_ip, *args, **kwargs):
            return "resolved.example"

    obj = Resolving(_parent=True, testbed=LabTestbed(servers))
    assert obj.validate_and_update_url("ftp://h/x") == "ftp://resolved.example/x"
    assert any("belong to another server" in message for _, message in logged(caplog)) is warned
    # the stock get_hostname gives an unknown name back: the URL stays exactly as written
    assert lab(servers).validate_and_update_url("ftp://Some.Host:2121/x") == "ftp://Some.Host:2121/x"


# ---------------------------------------------------------------------------------------------
# checkfile

@pytest.fixture
def sleeps(monkeypatch):
    """The pauses checkfile takes, recorded instead of slept."""
    pauses = []
    monkeypatch.setattr(tramond_module, "time", types.SimpleNamespace(sleep=pauses.append))
    return pauses


class Scripted(TramondBase):
    """stat answers from a script: a size, or an exception to raise."""

    def __init__(self, *args, script=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.script = list(script)
        self.calls = []

    def stat(self, target, timeout_seconds, *args, **kwargs):
        self.calls.append((target, timeout_seconds, args, kwargs))
        outcome = self.script.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return types.SimpleNamespace(st_size=outcome)


FAIL = OSError("gone")
NOT_FOUND = "Failure to check existence and length of file /f."
UNSTABLE = "The length of file /f is not stable."


@pytest.mark.parametrize("script, kwargs, outcome, pauses, warnings", [
    ([10], {}, None, [], 0),
    ([FAIL, FAIL, FAIL], {}, NOT_FOUND, [2, 2, 2], 3),
    ([FAIL, 10], {}, None, [2], 1),
    ([10, 10, 10], {"check_stability": True}, None, [2, 2, 2], 0),
    ([10, 20, 20], {"check_stability": True}, None, [2, 2, 2], 0),
    ([10, 10, 20], {"check_stability": True}, UNSTABLE, [2, 2, 2], 0),
    ([10, FAIL, 10], {"check_stability": True}, UNSTABLE, [2, 2, 2], 1),
    ([10, 10, FAIL], {"check_stability": True}, NOT_FOUND, [2, 2, 2], 1),
    ([10], {"check_stability": True, "max_tries": 1}, UNSTABLE, [2], 0),
    ([], {"max_tries": 0}, NOT_FOUND, [], 0),
    ([], {"max_tries": -2}, NOT_FOUND, [], 0),
    ([5, 5], {"check_stability": True, "max_tries": 2, "delay_seconds": 0.5}, None, [0.5, 0.5], 0),
])
def test_checkfile_tries(sleeps, caplog, script, kwargs, outcome, pauses, warnings):
    obj = Scripted(_parent=True, script=script)
    if outcome is None:
        assert obj.checkfile("/f", **kwargs) is None
    else:
        with pytest.raises(Exception) as info:
            obj.checkfile("/f", **kwargs)
        assert type(info.value) is Exception and str(info.value) == outcome
    assert sleeps == pauses
    assert logged(caplog) == [("WARNING", "File stat error : gone")] * warnings
    assert len(obj.calls) == len(script)


def test_checkfile_passes_its_arguments_to_stat(sleeps):
    obj = Scripted(_parent=True, script=[1, 1])
    obj.checkfile("/f", 2, 0, True, 7, "extra", flag=1)
    assert obj.calls == [("/f", 7, ("extra",), {"flag": 1})] * 2
    obj = Scripted(_parent=True, script=[1])
    obj.checkfile(target="/f")
    assert obj.calls == [("/f", 60, (), {})]


@pytest.mark.parametrize("raised", [NotImplementedError("no stat"), KeyboardInterrupt()])
def test_checkfile_lets_through(sleeps, caplog, raised):
    obj = Scripted(_parent=True, script=[FAIL, raised, 10])
    with pytest.raises(type(raised)):
        obj.checkfile("/f")
    assert sleeps == [2] and len(logged(caplog)) == 1


def test_checkfile_faults_propagate(sleeps):
    class NoSize(TramondBase):
        def stat(self, target, timeout_seconds):
            return object()

    with pytest.raises(AttributeError):
        NoSize(_parent=True).checkfile("/f", check_stability=True)
    with pytest.raises(TypeError):
        Scripted(_parent=True, script=[1]).checkfile("/f", max_tries=2.0)


def test_checkfile_defaults_are_fixed(sleeps, monkeypatch):
    spec = inspect.getfullargspec(TramondBase.checkfile)
    assert spec.defaults == (3, 2, False, 60) and spec.kwonlydefaults is None
    assert spec.args == ["self", "target", "max_tries", "delay_seconds", "check_stability", "timeout_seconds"]
    monkeypatch.setattr(tramond_module, "DEFAULT_CHECK_FILE_MAX_TRIES", 1)
    obj = Scripted(_parent=True, script=[FAIL, FAIL, FAIL])
    with pytest.raises(Exception, match="Failure to check"):
        obj.checkfile("/f")
    assert len(obj.calls) == 3


WRITER = """
import sys, time
with open(sys.argv[1], "wb", buffering=0) as out:
    out.write(b"x")
    print("started", flush=True)
    while not sys.stdin.closed:
        import select
        if select.select([sys.stdin], [], [], 0.01)[0]:
            break
        out.write(b"x")
"""


def test_checkfile_on_a_file_being_written(tmp_path):
    target = tmp_path / "growing.bin"
    obj = TramondBase(os="linux")
    with pytest.raises(Exception, match=r"^Failure to check existence and length of file"):
        obj.checkfile(str(target), max_tries=2, delay_seconds=0.01)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(target)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "started\n"
        assert obj.checkfile(str(target)) is None  # it exists
        with pytest.raises(Exception, match=rf"^The length of file {target} is not stable\.$"):
            obj.checkfile(str(target), max_tries=3, delay_seconds=0.25, check_stability=True)
    finally:
        writer.stdin.close()
        writer.wait(timeout=30)
        writer.stdout.close()
    size = target.stat().st_size
    assert size > 1
    assert obj.checkfile("file://" + str(target), max_tries=2, delay_seconds=0.05, check_stability=True) is None
