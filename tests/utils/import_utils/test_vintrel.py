"""The legacy-import switch runs in a fresh interpreter per test: importing it changes the meta
path for good, and its translations come from the entry points of installed distributions."""
import pytest

BANNER = ("+-------------------------------------+\n"
          "|   You have legacy imports enabled   |\n"
          "+-------------------------------------+")

ADVERT = """
    def forward(name):
        return "vtl_current" + name[6:] if name.split(".")[0] == "vtl_ex" else None

    def reverse(name):
        return None

    NAMES = {"vtl_old": "vtl_current", "vtl_old_sub.inner": "vtl_current.sub"}
    NONE, EMPTY_MAPPING, EMPTY_LIST = None, {}, []
    PAIR = [forward, reverse]
    TUPLE = (reverse, reverse)
    THREE = [forward, reverse, forward]
    ONE = [forward]
    NOT_TEXT = {1: "vtl_current"}
    NUMBER = 5
"""

# Imports the switch with every warning recorded, and keeps the outcome for the checks.
IMPORT_SWITCH = """
    import sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import velmo.utils.__vintrel__ as switch
            failure = None
        except Exception as error:
            failure = error
    from velmo.utils.import_utils import LegacyImporter
    banners = [(str(w.message), w.category) for w in caught if w.category is ImportWarning]
"""


def test_module_names_and_no_entry_points(python, distribution):
    site = distribution("", [])
    python(IMPORT_SWITCH + f"""
    assert failure is None
    assert banners == [({BANNER!r}, ImportWarning)]
    names = [name for name in vars(switch) if not name.startswith("__")]
    assert names == ["warnings", "pkg_resources", "Mapping", "LegacyImporter", "on_import",
                     "LEGACY_IMPORT_ENTRYPOINT", "_initialize"], names
    import collections.abc, pkg_resources
    from velmo.utils.import_utils import on_import
    assert switch.warnings is warnings and switch.pkg_resources is pkg_resources
    assert switch.Mapping is collections.abc.Mapping
    assert switch.LegacyImporter is LegacyImporter and switch.on_import is on_import
    assert switch.LEGACY_IMPORT_ENTRYPOINT == "velmo.utils.__vintrel__"
    assert (LegacyImporter._importmap, LegacyImporter._custom_translators) == ({{}}, [])
    assert sys.meta_path[0] is LegacyImporter
    """, site)


def test_advertised_translations_are_registered(python, distribution):
    site = distribution(ADVERT, [("names", "vtl_advert:NAMES"), ("none", "vtl_advert:NONE"),
                                 ("empty", "vtl_advert:EMPTY_MAPPING"), ("list", "vtl_advert:EMPTY_LIST"),
                                 ("pair", "vtl_advert:PAIR"), ("tuple", "vtl_advert:TUPLE")])
    python(IMPORT_SWITCH + """
    assert failure is None and len(banners) == 1
    import vtl_advert
    assert LegacyImporter._importmap == vtl_advert.NAMES
    assert LegacyImporter._custom_translators == [vtl_advert.forward, vtl_advert.reverse]
    assert LegacyImporter._custom_reverse_translators == [vtl_advert.reverse, vtl_advert.reverse]

    import vtl_old.sub.leaf, vtl_current.sub.leaf, vtl_ex.sub
    assert vtl_old is vtl_current and vtl_old.sub.leaf is vtl_current.sub.leaf
    assert vtl_ex.sub is vtl_current.sub
    from vtl_old_sub.inner.leaf import LEAF
    assert LEAF == "leaf"

    # a second import runs nothing again
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        import velmo.utils.__vintrel__
    assert again == [] and len(LegacyImporter._custom_translators) == 2

    # by hand: the banner again, every entry point again, the finder left where it is
    sys.meta_path.insert(0, sys.meta_path.pop(-1))
    finders = list(sys.meta_path)
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        assert switch._initialize() is None
    assert [str(w.message) for w in again] == [banners[0][0]]
    assert len(LegacyImporter._custom_translators) == 4 and sys.meta_path == finders
    """, site)


@pytest.mark.parametrize("advertised, error, text", [
    ("vtl_advert:THREE", ValueError, "Got: (<function forward at "),
    ("vtl_advert:ONE", ValueError, "Got: (<function forward at "),
    ("vtl_advert:NOT_TEXT", TypeError, "keywords must be strings"),
    ("vtl_advert:NUMBER", TypeError, "'int' object is not iterable"),
    ("vtl_no_such_module:NAMES", ModuleNotFoundError, "vtl_no_such_module"),
])
def test_failures_end_the_import(python, distribution, advertised, error, text):
    site = distribution(ADVERT, [("pair", "vtl_advert:PAIR"), ("bad", advertised)])
    python(IMPORT_SWITCH + f"""
    assert type(failure) is {error.__name__}, repr(failure)
    assert {text!r} in str(failure), str(failure)
    assert LegacyImporter not in sys.meta_path
    assert "velmo.utils.__vintrel__" not in sys.modules
    assert len(LegacyImporter._custom_translators) == 1

    # a later attempt runs the whole set-up again, banner included
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        try:
            import velmo.utils.__vintrel__
        except {error.__name__}:
            pass
    assert [str(w.message) for w in again] == [banners[0][0]]
    assert len(LegacyImporter._custom_translators) == 2
    """, site)


def test_banner_as_error_stops_before_entry_points(python, distribution):
    site = distribution(ADVERT, [("names", "vtl_advert:NAMES")])
    python(f"""
    import sys
    try:
        import velmo.utils.__vintrel__
    except ImportWarning as error:
        assert str(error) == {BANNER!r}
    else:
        raise AssertionError("the banner was not raised")
    assert "vtl_advert" not in sys.modules
    """, site, flags=["-W", "error::ImportWarning"])


def test_without_pkg_resources_entry_points_come_from_metadata(python, distribution):
    site = distribution(ADVERT, [("names", "vtl_advert:NAMES"), ("pair", "vtl_advert:PAIR")])
    python("""
    import sys, warnings
    sys.modules["pkg_resources"] = None  # a setuptools without pkg_resources
    warnings.simplefilter("ignore", ImportWarning)
    import velmo.utils.__vintrel__ as switch
    import vtl_advert

    entries = list(switch.pkg_resources.iter_entry_points("velmo.utils.__vintrel__"))
    assert [(e.name, e.module_name) for e in entries] == [("names", "vtl_advert"), ("pair", "vtl_advert")]
    assert entries[1].load() is vtl_advert.PAIR
    assert [e.name for e in switch.pkg_resources.iter_entry_points("velmo.utils.__vintrel__", "pair")] == ["pair"]
    assert list(switch.pkg_resources.iter_entry_points("vtl.no.such.group")) == []

    import vtl_old, vtl_current
    assert vtl_old is vtl_current
    assert switch.LegacyImporter._custom_translators == [vtl_advert.forward]
    """, site)


@pytest.mark.parametrize("body, outcome", [
    # its own deprecation warning is silenced, also where warnings are errors
    ("import warnings\n"
     "warnings.warn('pkg_resources is deprecated as an API', DeprecationWarning, stacklevel=2)\n"
     "def iter_entry_points(group, name=None):\n    return iter(())\n", "ok"),
    # a failure of its own, or of something it needs, is not taken for a missing pkg_resources
    ("import vtl_needed_by_pkg_resources\n", "ModuleNotFoundError vtl_needed_by_pkg_resources"),
])
def test_pkg_resources_import(python, tmp_path, body, outcome):
    (tmp_path / "pkg_resources.py").write_text(body)
    proc = python("""
    import warnings
    try:
        import velmo.utils.__vintrel__
        print("ok")
    except ImportError as error:
        print(type(error).__name__, error.name)
    try:
        warnings.warn("pkg_resources is deprecated, said later", UserWarning)
    except UserWarning:
        pass
    else:
        raise AssertionError("the silencing outlived the import")
    """, tmp_path, flags=["-W", "error", "-W", "ignore::ImportWarning"])
    assert proc.stdout.strip() == outcome


def test_set_up_reads_module_globals_at_each_call(python, distribution):
    site = distribution("", [])
    python(IMPORT_SWITCH + f"""
    import types
    calls = []
    entry = types.SimpleNamespace(load=lambda: {{"vtl_by_hand": "vtl_current"}})
    switch.warnings = types.SimpleNamespace(warn=lambda *args, **kwargs: calls.append((args, kwargs)))
    switch.pkg_resources = types.SimpleNamespace(
        iter_entry_points=lambda *args, **kwargs: calls.append((args, kwargs)) or iter([entry]))
    switch.LEGACY_IMPORT_ENTRYPOINT = "vtl.other.group"
    switch._initialize()
    assert calls == [((), {{"message": {BANNER!r}, "category": ImportWarning}}),
                     (("vtl.other.group",), {{}})], calls
    import vtl_by_hand, vtl_current
    assert vtl_by_hand is vtl_current
    """, site)
