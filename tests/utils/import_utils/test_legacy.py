import collections
import importlib.abc
import importlib.machinery
import inspect
import types

import pytest

from velmo.utils.import_utils import legacy
from velmo.utils.import_utils.legacy import LegacyImporter, LegacyLoader

HEADER = ("Must supply two functions to register: \n"
          "  - one to translate from legacy to modern\n"
          "  - one to translate from modern to legacy\n"
          "Got: ")


def f(name):
    return None


def g(name):
    return None


@pytest.fixture
def importer(monkeypatch):
    """LegacyImporter with empty registries of its own for the duration of one test."""
    for attr, empty in (("_importmap", {}), ("_reverse_importmap", {}),
                        ("_custom_translators", []), ("_custom_reverse_translators", [])):
        monkeypatch.setattr(LegacyImporter, attr, empty)
    return LegacyImporter


def registries(cls):
    return (cls._importmap, cls._reverse_importmap, cls._custom_translators, cls._custom_reverse_translators)


def test_classes_and_signatures():
    assert issubclass(LegacyImporter, importlib.abc.MetaPathFinder)
    assert issubclass(LegacyLoader, importlib.abc.Loader)
    assert registries(LegacyImporter) == ({}, {}, [], [])
    assert legacy.logger.name == "velmo.utils.import_utils.legacy"
    signatures = {
        LegacyImporter.register: "(*args, **kwargs)",
        LegacyImporter.translate: "(name)",
        LegacyImporter.reverse_translate: "(name)",
        LegacyImporter.find_spec: "(name, path=None, target=None)",
        LegacyImporter.invalidate_caches: "()",
        LegacyImporter.install: "()",
        LegacyLoader: "(module_name)",
        LegacyLoader("x").create_module: "(spec)",
        LegacyLoader("x").exec_module: "(legacy_module)",
    }
    assert [str(inspect.signature(fn)) for fn in signatures] == list(signatures.values())
    assert LegacyLoader(module_name="a.b")._module_name == "a.b"
    assert LegacyImporter.invalidate_caches() is None


@pytest.mark.parametrize("name", ["os", "legacy.package", "", "a.b.c"])
def test_empty_registries_translate_nothing(importer, name):
    assert importer.register() is None
    assert registries(importer) == ({}, {}, [], [])
    assert importer.translate(name) is None
    assert importer.reverse_translate(name=name) is None


@pytest.mark.parametrize("args", [(f,), (f, g, f), (f, "x"), ("x", g), (None, None)])
def test_register_needs_two_functions(importer, args):
    with pytest.raises(ValueError) as info:
        importer.register(*args, old="new")
    assert str(info.value) == HEADER + repr(args)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert registries(importer) == ({}, {}, [], [])


def test_register_checks_functions_with_assertions_off(python):
    python("""
        from velmo.utils.import_utils.legacy import LegacyImporter
        try:
            LegacyImporter.register(len, "not callable")
        except ValueError as error:
            assert str(error).endswith("Got: (<built-in function len>, 'not callable')")
        else:
            raise AssertionError("accepted a non-callable")
        assert LegacyImporter._custom_translators == []
    """, flags=["-O"])


def test_register_pairs_and_names(importer):
    assert importer.register(f, g, **{"legacy.package": "new_package"}) is None
    assert importer._custom_translators == [f] and importer._custom_reverse_translators == [g]
    # the worked example: a key stands for every name below it, in both directions
    assert importer.translate("legacy.package") == "new_package"
    assert importer.translate("legacy.package.path") == "new_package.path"
    assert importer.translate("new_package.path") is None
    assert importer.reverse_translate("new_package") == "legacy.package"
    assert importer.reverse_translate("new_package.path") == "legacy.package.path"
    assert importer.translate("legacy.packages.x") is None
    assert importer.translate("legacy") is None

    # a new current name replaces the forward entry; the old reverse entry stays
    importer.register(old="a")
    importer.register(old="b")
    assert importer.translate("old") == "b"
    assert importer.reverse_translate("a") == importer.reverse_translate("b") == "old"

    # two legacy names for one current name: the reverse keeps the one met later
    importer.register(first="same", second="same")
    assert importer.translate("first") == importer.translate("second") == "same"
    assert importer.reverse_translate("same") == "second"


def test_exact_name_wins_and_keys_are_tried_in_order(importer):
    importer.register(**{"legacy.package": "p1", "legacy.package.path": "p2", "legacy": "p0"})
    assert importer.translate("legacy.package.path") == "p2"
    assert importer.translate("legacy.package.path.x") == "p1.path.x"
    assert importer.translate("legacy.other") == "p0.other"


class Text(str):
    pass


@pytest.mark.parametrize("registry", [dict, collections.UserDict])
@pytest.mark.parametrize("text", [str, Text])
def test_any_mapping_and_text_translate_alike(importer, monkeypatch, registry, text):
    monkeypatch.setattr(importer, "_importmap", registry({text("old.pkg"): "new", "other": "x"}))
    assert importer.translate(text("old.pkg")) == "new"
    assert importer.translate(text("old.pkg.mod")) == "new.mod"
    assert importer.translate(text("old.pkgs")) is None
    importer._importmap[1] = "number"
    with pytest.raises(TypeError):
        importer.translate(text("old.pkgs"))


class Meddling(str):
    """A registry key whose `+` (the dotted-prefix test takes key + ".") changes the registry."""
    __hash__ = str.__hash__
    change = None

    def __add__(self, other):
        if self.change:
            change, self.change = self.change, None
            change()
        return str(self) + other


def grows(registry, key):
    registry["added"] = "x"


def swaps(registry, key):
    del registry[key]  # an entry met already goes, one not met yet comes: the same size
    registry["added"] = "x"


@pytest.mark.parametrize("change", [grows, swaps])
def test_registry_changed_while_walked_fails_as_a_python_loop(importer, change):
    def walk(translate):
        importer._importmap.clear()
        key = Meddling("unrelated")
        importer._importmap.update({key: "x", "other": "y"})
        key.change = lambda: change(importer._importmap, key)
        with pytest.raises(RuntimeError) as info:
            translate("old.mod")
        return str(info.value)

    def loop(name):  # the same steps in Python
        if name not in importer._importmap:
            for k in importer._importmap:
                if name.startswith(k + "."):
                    return k

    expected = walk(loop)
    assert expected.startswith("dictionary ")
    assert walk(importer.translate) == expected


def test_search_started_while_the_searches_under_way_are_compared(importer):
    # A name's __eq__, run while a search checks the names under way, starts other searches,
    # which add names under way: the check goes on over the names as they are at each step, as
    # `name in list` does, until the recursion limit ends the searches that keep starting.
    compared = []

    class Hostile(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            compared.append(other)
            importer.find_spec("zzz.inner")
            return False

    def forward(name):
        if type(name) is Hostile:
            importer.find_spec("zzz.after")  # compared with the hostile name, now under way
        elif name.startswith("outer."):
            depth = int(name[len("outer."):])
            importer.find_spec("outer.%d" % (depth + 1) if depth < 20 else Hostile("hostile"))
        return None

    importer.register(forward, lambda name: None)
    with pytest.raises(RecursionError):
        importer.find_spec("outer.0")
    assert "zzz.after" in compared


def test_translator_functions(importer):
    calls = []

    def passes(name):
        calls.append(("passes", name))
        return None

    def empty(name):
        calls.append(("empty", name))
        return "" if name == "blank" else None

    def raises(name):
        calls.append(("raises", name))
        raise KeyError(name)

    def never(name):
        calls.append(("never", name))
        return "never"

    importer.register(mapped="current")
    # the forward registries are never consulted in reverse, nor the other way round
    assert importer.reverse_translate("mapped") is None
    assert importer.translate("current") is None
    for fn in (passes, empty, raises, never):
        importer.register(fn, lambda name: None)

    assert importer.translate("mapped") == "current"
    assert importer.translate("mapped.x") == "current.x"
    assert calls == []
    assert importer.translate("blank") == ""
    assert calls == [("passes", "blank"), ("empty", "blank")]
    calls.clear()
    with pytest.raises(KeyError) as info:
        importer.translate("other")
    assert info.value.args == ("other",)
    assert calls == [("passes", "other"), ("empty", "other"), ("raises", "other")]


def test_find_spec(importer, monkeypatch):
    searched = []
    real = importlib.util.find_spec
    monkeypatch.setattr(legacy, "importlib", types.SimpleNamespace(
        util=types.SimpleNamespace(find_spec=lambda name: searched.append(name) or real(name)),
        machinery=importlib.machinery))
    importer.register(vtl_old_json="json", vtl_old_missing="vtl_no_such_module")

    assert importer.find_spec("vtl_unrelated") is None
    assert searched == []
    assert importer.find_spec("vtl_old_missing", None, None) is None
    assert searched == ["vtl_no_such_module"]

    spec = importer.find_spec("vtl_old_json.decoder", path=["ignored"], target=None)
    assert isinstance(spec, importlib.machinery.ModuleSpec)
    assert spec.name == "vtl_old_json.decoder" and spec.origin is None
    assert spec.submodule_search_locations is None and spec.loader_state is None
    assert type(spec.loader) is LegacyLoader and spec.loader._module_name == "json.decoder"


def test_find_spec_translates_through_the_class(importer):
    class Finder(LegacyImporter):
        @classmethod
        def translate(cls, name):
            return "json" if name == "vtl_anything" else None

    assert Finder.find_spec("vtl_anything").loader._module_name == "json"
    assert importer.find_spec("vtl_anything") is None


def test_install(python):
    python("""
        import sys
        from velmo.utils.import_utils.legacy import LegacyImporter
        finders = list(sys.meta_path)
        assert LegacyImporter.install() is None
        LegacyImporter.install()
        assert sys.meta_path == [LegacyImporter] + finders
        sys.meta_path.insert(0, finders[-1])
        LegacyImporter.install()
        assert sys.meta_path == [finders[-1], LegacyImporter] + finders
    """)


def test_legacy_names_import_as_current_modules(python):
    python("""
        import importlib, sys
        from velmo.utils.import_utils.legacy import LegacyImporter
        import vtl_current.sub  # loaded before: aliased by the next legacy import as well
        LegacyImporter.register(vtl_old="vtl_current")
        LegacyImporter.install()

        import vtl_old
        assert vtl_old is sys.modules["vtl_old"] is sys.modules["vtl_current"]
        assert sys.modules["vtl_old.sub"] is sys.modules["vtl_current.sub"]
        from vtl_old.sub.leaf import LEAF
        from vtl_old import Thing, VALUE
        import vtl_current.sub.leaf
        assert sys.modules["vtl_old.sub.leaf"] is vtl_current.sub.leaf and LEAF == "leaf"
        assert Thing is vtl_current.Thing and VALUE == 42
        # no copy: state is shared under both names
        vtl_old.VALUE = 43
        assert vtl_current.VALUE == 43

        # parents first: with only a dotted name registered, its missing parent fails
        LegacyImporter.register(**{"vtl_nowhere.inner": "vtl_current"})
        try:
            import vtl_nowhere.inner.sub
        except ModuleNotFoundError as error:
            assert error.name == "vtl_nowhere"
        else:
            raise AssertionError("imported below a missing parent")

        # a translation that cannot be found leaves the name to the other finders
        LegacyImporter.register(vtl_lost="vtl_no_such_module")
        try:
            import vtl_lost
        except ModuleNotFoundError as error:
            assert error.name == "vtl_lost"
        else:
            raise AssertionError("imported a lost name")

        # the current module's own failure reaches the importer of the legacy name
        LegacyImporter.register(vtl_old_raising="vtl_raising")
        try:
            import vtl_old_raising
        except ZeroDivisionError:
            assert "vtl_old_raising" not in sys.modules
        else:
            raise AssertionError("the failure of the current module was lost")
    """)


def test_translator_pairs_and_their_failures(python):
    python("""
        import sys
        from velmo.utils.import_utils.legacy import LegacyImporter

        def forward(name):
            return "vtl_current" + name[6:] if name.split(".")[0] == "vtl_ex" else None

        def reverse(name):
            return "vtl_ex" + name[11:] if name.split(".")[0] == "vtl_current" else None

        LegacyImporter.register(forward, reverse)
        LegacyImporter.install()
        import vtl_ex.sub.leaf
        import vtl_current.sub.leaf
        assert vtl_ex.sub.leaf is vtl_current.sub.leaf and sys.modules["vtl_ex"] is vtl_current

        def broken(name):
            raise RuntimeError("translator failure: " + name)

        LegacyImporter.register(broken, reverse)
        try:
            import decimal  # unrelated and not loaded yet
        except RuntimeError as error:
            assert str(error) == "translator failure: decimal"
        else:
            raise AssertionError("the translator failure was lost")
    """)


def test_exec_module_reads_the_registry_at_each_alias(python):
    python("""
        import sys, types
        from velmo.utils.import_utils.legacy import LegacyImporter, LegacyLoader
        import vtl_current

        empty = types.ModuleType("vtl_requested")
        sys.modules["vtl_requested"] = empty
        LegacyImporter.register(lambda name: None, lambda name: "vtl_alias" if name == "vtl_current" else None)
        assert LegacyLoader("vtl_current").exec_module(empty) is None
        assert sys.modules["vtl_requested"] is sys.modules["vtl_alias"] is vtl_current

        # a name that left the registry meanwhile: the registry's KeyError
        def drop(name):
            if name == "vtl_current":
                del sys.modules["vtl_current"]
                return "vtl_dropped"
            return None
        LegacyImporter.register(lambda name: None, drop)
        LegacyImporter._custom_reverse_translators.reverse()
        try:
            LegacyLoader("vtl_current").exec_module(empty)
        except KeyError as error:
            assert error.args == ("vtl_current",)
        else:
            raise AssertionError("a missing module was not reported")
    """)


def test_translations_that_lead_back_end(python):
    python("""
        import importlib, sys
        from velmo.utils.import_utils.legacy import LegacyImporter
        LegacyImporter.install()

        # a real module registered as itself imports as itself
        LegacyImporter.register(vtl_current="vtl_current")
        import vtl_current
        assert vtl_current.VALUE == 42

        # names that lead into one another, with and without a real module behind them
        LegacyImporter.register(vtl_ping="vtl_pong", vtl_pong="vtl_ping",
                                vtl_self="vtl_self", vtl_deep="vtl_deep.below")
        for name in ("vtl_ping", "vtl_pong", "vtl_self", "vtl_deep", "vtl_deep.below.x"):
            try:
                importlib.import_module(name)
            except ImportError:
                pass
            else:
                raise AssertionError(name + " imported")

        LegacyImporter.register(vtl_sub="vtl_current.sub", **{"vtl_current.sub": "vtl_sub"})
        import vtl_sub
        assert vtl_sub is sys.modules["vtl_current.sub"]
    """)
