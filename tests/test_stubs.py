"""The type stubs match the modules, and a typed user script passes `mypy --strict`.

stubtest imports every public module and compares it with its stub (names, signatures, kinds,
`__all__`); tests/stubtest-allowlist.txt lists, with reasons, what a stub cannot state. The
user script tests/fixtures/typed_user.py follows the README. Both run mypy in a subprocess
(the `mypy` fixture).
"""
import importlib.machinery
import importlib.util
from pathlib import Path

import velmo

HERE = Path(__file__).resolve().parent
ALLOWLIST = HERE / "stubtest-allowlist.txt"
TYPED_USER = HERE / "fixtures" / "typed_user.py"

PUBLIC_MODULES = [
    "velmo.utils.import_utils.misc",
    "velmo.utils.import_utils.flex",
    "velmo.utils.import_utils.legacy",
    "velmo.utils.__vintrel__",
    "velmo.utils.strings",
    "velmo.utils.dicts",
    "velmo.utils.ansi",
    "velmo.utils.glimmet",
    "velmo.utils.locations",
    "velmo.utils.yaml.dumper",
    "velmo.utils.yaml.markup",
    "velmo.utils.exceptions",
    "velmo.utils.objects",
    "velmo.utils.parser",
    "velmo.utils.argwick",
    "velmo.utils.quellor",
    "velmo.utils.commands",
    "velmo.utils.tramond.core.orbisk",
    "velmo.utils.tramond.bases.tramond",
    "velmo.utils.email",
]


def test_every_public_module_has_a_stub():
    root = Path(velmo.__file__).resolve().parent / "utils"
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    built = {"velmo.utils." + ".".join(path.relative_to(root).parts)[: -len(suffix)]
             for path in root.rglob("*" + suffix)}
    # Every extension module built here is one of the public modules checked below.
    assert built <= set(PUBLIC_MODULES)
    for name in PUBLIC_MODULES:
        origin = Path(importlib.util.find_spec(name).origin)
        assert (origin.parent / (name.rpartition(".")[2] + ".pyi")).is_file(), name


def test_stubs_match_the_modules(mypy):
    done = mypy("mypy.stubtest", "--allowlist", str(ALLOWLIST), *PUBLIC_MODULES)
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_user_script_passes_mypy_strict(mypy, tmp_path):
    done = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(TYPED_USER))
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_user_script_is_checked(mypy, tmp_path):
    # The check has teeth: a wrong use of a stubbed name in the same setting is an error.
    script = tmp_path / "wrong.py"
    script.write_text("from velmo.utils.import_utils import LegacyImporter\n"
                      "from velmo.utils.glimmet import *\n"
                      "from velmo.utils import Tramond\n"
                      "name: int = LegacyImporter.translate('old.name')\n"
                      "secret: int = SecretString.from_plaintext('x')\n"
                      "files: int = Tramond(os='localhost')\n")
    done = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(script))
    assert done.returncode == 1
    for line in (4, 5, 6):
        assert f"wrong.py:{line}: error: Incompatible types in assignment" in done.stdout, done.stdout
