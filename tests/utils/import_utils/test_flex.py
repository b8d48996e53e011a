import inspect
import json
import logging
import sys
import types

import pytest

from velmo.utils.import_utils import flex
from velmo.utils.import_utils.flex import FlexImporter

FAILURE = "failure to load {}.\n> Did you provide a valid file or module name?"
LOGGER = "velmo.utils.import_utils.flex"


@pytest.mark.parametrize("args, kwargs, prefix", [
    ((), {}, ""),
    (("jobs",), {}, "jobs."),
    (("jobs.",), {}, "jobs."),
    ((), {"module_prefix": "a.b"}, "a.b."),
])
def test_prefix_ends_with_a_dot(args, kwargs, prefix):
    assert FlexImporter(*args, **kwargs).module_prefix == prefix


def test_signatures():
    assert str(inspect.signature(FlexImporter)) == "(module_prefix='')"
    assert str(inspect.signature(FlexImporter().load)) == "(obj)"
    assert str(inspect.signature(FlexImporter().load_module_from_file)) == "(target)"
    with pytest.raises(TypeError, match=r"load\(\) missing 1 required positional argument: 'obj'"):
        FlexImporter().load()


def test_registered_name_is_returned_and_logged(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert FlexImporter().load(obj="json") is sys.modules["json"]
    assert [(r.name, r.levelno, r.msg, r.args) for r in caplog.records] == [
        (LOGGER, logging.DEBUG, "Loading: json", ()),
        (LOGGER, logging.DEBUG, f"Loaded: {json!r}", ()),
    ]


@pytest.mark.parametrize("module_type", [types.ModuleType, type("ModuleKind", (types.ModuleType,), {})])
def test_module_object_is_returned_unregistered(module_type):
    module = module_type("vtl_not_registered")
    assert FlexImporter().load(module) is module
    assert "vtl_not_registered" not in sys.modules


@pytest.mark.parametrize("obj", [
    "vtl_no_such_module",
    "vtl_no_such_package.child",
    "~/vtl_no_such_file.py",
    "vtl_flex_missing_dep",  # exists, but imports a module that is not installed
])
def test_not_found_is_reported_with_suppressed_cause(obj, monkeypatch, caplog, fixtures_dir):
    monkeypatch.syspath_prepend(str(fixtures_dir))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(Exception) as info:
        FlexImporter().load(obj)
    error = info.value
    assert type(error) is Exception
    assert error.args == (FAILURE.format(obj),)
    assert error.__cause__ is None and error.__suppress_context__
    assert isinstance(error.__context__, ModuleNotFoundError)
    assert [r.getMessage() for r in caplog.records] == [f"Loading: {obj}"]
    assert obj not in sys.modules


@pytest.mark.parametrize("obj, error, text", [
    ("vtl_flex_bad_name", ImportError, "cannot import name 'vtl_no_such_name'"),
    ("vtl_flex_raises", ValueError, "vtl_flex_raises fails while it executes"),
    ("vtl_flex_syntax", SyntaxError, "invalid syntax"),
])
def test_other_import_failures_pass_unchanged(obj, error, text, monkeypatch, caplog, fixtures_dir):
    monkeypatch.syspath_prepend(str(fixtures_dir))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(error, match=text) as info:
        FlexImporter().load(obj)
    assert type(info.value) is error
    assert [r.getMessage() for r in caplog.records] == [f"Loading: {obj}"]


def test_file_loading_is_reached_through_the_instance(tmp_path):
    path = tmp_path / "vtl_overridden.py"
    path.write_text("raise AssertionError('must not run')\n")
    loaded = types.ModuleType("loaded")

    class Loader(FlexImporter):
        def load_module_from_file(self, target):
            assert target == str(path)
            return loaded

    assert Loader().load(str(path)) is loaded


def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    made = types.ModuleType("made")
    records = []
    monkeypatch.setattr(flex, "importlib", types.SimpleNamespace(import_module=lambda name: made))
    monkeypatch.setattr(flex, "logger", types.SimpleNamespace(
        isEnabledFor=lambda level: True, debug=records.append))
    assert FlexImporter().load("vtl_anything") is made
    assert records == ["Loading: vtl_anything", f"Loaded: {made!r}"]


def test_loading_files(python, tmp_path):
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    (jobs / "my_job.py").write_text("RUNS = globals().get('RUNS', 0) + 1\n")
    (jobs / "conf.local.py").write_text("import neighbour\nNAME = neighbour.NAME\n")
    (jobs / "neighbour.py").write_text("NAME = 'neighbour'\n")
    (jobs / "script").write_text("KIND = 'no extension'\n")
    (jobs / "registered.py").write_text("raise AssertionError('must not run')\n")
    python(f"""
        import os, sys, types
        from velmo.utils.import_utils.flex import FlexImporter

        jobs = {str(jobs)!r}
        path = os.path.join(jobs, "my_job.py")
        loader = FlexImporter()
        before = list(sys.path)
        module = loader.load(path)
        assert module.__name__ == "my_job" and sys.modules["my_job"] is module and module.RUNS == 1
        assert sys.path == before + [jobs]
        # a second load appends nothing, executes the file again into the same module
        assert loader.load(path) is module and module.RUNS == 2
        assert sys.path == before + [jobs]

        # the prefix is read at each load; a file imports its neighbours
        loader.module_prefix = "jobs."
        assert loader.load(os.path.join(jobs, "my_job.py")).__name__ == "jobs.my_job"
        assert sys.modules["jobs.my_job"].RUNS == 1
        conf = FlexImporter("cfg").load(os.path.join(jobs, "conf.local.py"))
        assert conf.__name__ == "cfg.conf.local" and conf.NAME == "neighbour"
        assert FlexImporter().load(os.path.join(jobs, "script")).__name__ == "script"

        # a registered name wins over a file of the same text
        registered = types.ModuleType("registered")
        sys.modules[os.path.join(jobs, "registered.py")] = registered
        assert loader.load(os.path.join(jobs, "registered.py")) is registered

        # relative paths count from the working directory
        os.chdir(jobs)
        assert FlexImporter("rel").load("neighbour.py").__name__ == "rel.neighbour"
        print("done")
    """)


def test_home_directory_and_missing_files(python, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "home_job.py").write_text("WHERE = 'home'\n")
    missing = tmp_path / "elsewhere" / "vtl_missing.py"
    python(f"""
        import sys
        from velmo.utils.import_utils.flex import FlexImporter

        loader = FlexImporter()
        assert loader.load_module_from_file("~/home_job.py").WHERE == "home"
        assert sys.path[-1] == {str(home)!r}
        try:
            loader.load("~/home_job.py")
        except Exception as error:
            assert type(error) is Exception and "failure to load ~/home_job.py." in str(error)
        else:
            raise AssertionError("~ must not be expanded by load")

        try:
            loader.load_module_from_file({str(missing)!r})
        except FileNotFoundError:
            pass
        else:
            raise AssertionError("a missing file must fail")
        assert sys.path[-1] == {str(missing.parent)!r}
    """, env={"HOME": str(home)}, cwd=tmp_path)
