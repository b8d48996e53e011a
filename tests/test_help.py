"""help() explains every public module, class, function and method, except the names that have no
docstring by design."""
import importlib
import importlib.machinery
import inspect
import os
import pydoc
import subprocess
import sys
from pathlib import Path

import pytest

import velmo.utils


def extension_modules():
    """The dotted names of the package's extension modules built for this interpreter."""
    root = Path(velmo.utils.__file__).parent
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return sorted("velmo.utils." + ".".join(path.relative_to(root).parts)[: -len(suffix)]
                  for path in root.rglob("*" + suffix))


# Importing the legacy switch changes the import system of the process: it is looked at apart.
PUBLIC_MODULES = [name for name in extension_modules() if name != "velmo.utils.__vintrel__"]

# Their behaviour is defined without a docstring (for classes, also without one for the methods
# listed): help() shows their signature alone.
WITHOUT_DOCSTRING = {
    "velmo.utils.locations.Location",
    "velmo.utils.exceptions.SchemaError.joinPath",
    *(f"velmo.utils.exceptions.{name}{member}"
      for name in ("SchemaMissingKeyError", "SchemaTypeError", "SchemaValueError", "SchemaUnsupportedKeyError",
                   "SchemaClassError", "SchemaFallbackError", "SchemaFallbackLoopError", "SchemaFallbackCall")
      for member in ("", ".format")),
    "velmo.utils.exceptions.SchemaEmptyParserError",
    "velmo.utils.objects.Find",
    "velmo.utils.parser.ArgsPropagationParser",
    "velmo.utils.parser.Velmo_HelpFormatter",
    "velmo.utils.commands.EncodeSecret",
    "velmo.utils.commands.DecodeSecret",
    "velmo.utils.commands.KeyGenSecret",
    "velmo.utils.tramond.core.orbisk.Orbisk",
    "velmo.utils.tramond.core.orbisk.Orbisk.get_plugin",
    "velmo.utils.tramond.core.orbisk.Orbisk.get_subplugin",
    "velmo.utils.tramond.bases.tramond.TramondBase.is_valid_ip",
}


def own_docstring(obj):
    return (getattr(obj, "__doc__", None) or "").strip()


def public_names(module_name):
    """(dotted name, docstring) of the module, its classes and functions, and the public methods
    that each class defines itself."""
    module = importlib.import_module(module_name)
    yield module_name, own_docstring(module)
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
            continue
        if inspect.isclass(obj):
            yield f"{module_name}.{name}", (vars(obj).get("__doc__") or "").strip()
            for member, value in vars(obj).items():
                if member.startswith("_"):
                    continue
                # The descriptor's own text: a class method reached through the class loses it.
                function = getattr(value, "__func__", None) or getattr(value, "fget", None) or value
                if callable(function):
                    # An override without a text of its own shows the overridden method's.
                    doc = own_docstring(function) or (inspect.getdoc(getattr(obj, member)) or "").strip()
                    yield f"{module_name}.{name}.{member}", doc
        elif callable(obj):
            yield f"{module_name}.{name}", own_docstring(obj)


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_public_names_have_docstrings(module_name):
    missing = [name for name, doc in public_names(module_name) if not doc and name not in WITHOUT_DOCSTRING]
    assert missing == []
    documented = [name for name, doc in public_names(module_name) if doc and name in WITHOUT_DOCSTRING]
    assert documented == []
    # The whole help() page renders.
    assert module_name in pydoc.render_doc(importlib.import_module(module_name), renderer=pydoc.plaintext)


def test_legacy_switch_module_has_a_docstring():
    done = subprocess.run([sys.executable, "-W", "ignore", "-c",
                           "import velmo.utils.__vintrel__ as m; print(m.__doc__)"],
                          capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0 and "legacy" in done.stdout, done.stderr


def test_loader_constructor_is_described_as_itself():
    from velmo.utils.locations import LocSafeLoader

    # Not the text of a PyYAML base's initialiser ("Initialize the scanner.").
    assert "locations" in inspect.getdoc(LocSafeLoader.__init__)
    assert "locations tree" in inspect.getdoc(LocSafeLoader)


def test_class_methods_show_their_text_through_the_class():
    from velmo.utils.glimmet import SecretString

    for method in (SecretString.from_plaintext, SecretString.keygen):
        first_line = method.__doc__.splitlines()[0]
        assert first_line and first_line in pydoc.render_doc(method, renderer=pydoc.plaintext)
    assert str(inspect.signature(SecretString.from_plaintext)).startswith("(plaintext")
