"""File-utility scenarios that read entry points run in a fresh interpreter: the plugin registry
is process-wide and loads once. The `plugin_site` fixture writes real plugin packages and an
installed distribution that advertises them, for the subprocess's module search path."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmo.utils

SOURCE_ROOT = Path(velmo.utils.__file__).resolve().parents[2]

# How each run reaches entry points: through setuptools' pkg_resources, or, as on interpreters
# whose environments have no setuptools, through importlib.metadata.
BACKENDS = {
    "pkg_resources": "import pkg_resources\n",
    "importlib.metadata": "import sys\nsys.modules['pkg_resources'] = None\n",
}

PLUGIN = """
    from velmo.utils.tramond.bases.tramond import TramondBase
    closed = []

    class Tramond(TramondBase):
        def close(self):
            closed.append(self)
"""

# Module path (relative to the site directory) -> source.
PACKAGES = {
    "vtp_acme/__init__.py": "",
    "vtp_acme/plugins/__init__.py": "",
    "vtp_acme/plugins/acme/__init__.py": PLUGIN,
    "vtp_acme/plugins/acme/ftp/__init__.py": PLUGIN,
    "vtp_acme/plugins/acme/ftp/active/__init__.py": PLUGIN,
    "vtp_acme/plugins/acme/notes.py": "# a plain module: never a sub-plugin\n",
    # keyed "plugins"; the package below it has no key of its own
    "vtp_acme/plugins/acme/plugins/__init__.py": PLUGIN,
    "vtp_acme/plugins/acme/plugins/ftp/__init__.py": PLUGIN,
    "vtp_acme/plugins/linux/__init__.py": PLUGIN,
    "vtp_acme/plugins/linux/sftp/__init__.py": PLUGIN,
    "vtp_acme/nested/__init__.py": PLUGIN,
    "vtp_acme/nested/ftp/__init__.py": PLUGIN,
    "vtp_old/__init__.py": "",
    "vtp_old/plugins/__init__.py": "",
    "vtp_old/plugins/legacyos/__init__.py": PLUGIN,
    "vtp_old/plugins/legacyos/scp/__init__.py": PLUGIN,
    "vtp_old/plugins/acme/__init__.py": PLUGIN,
    "vtp_old/plugins/acme/ftp/__init__.py": PLUGIN,
    "vtp_old/plugins/acme/tftp/__init__.py": PLUGIN,
    # a plain module as an os-level plugin, beside packages that it must not claim
    "vtp_acme/plugins/plain.py": PLUGIN,
    "vtp_broken/__init__.py": "raise ImportError('vtp_broken cannot be loaded')\n",
}


@pytest.fixture(params=sorted(BACKENDS))
def backend(request):
    """The entry-point API of the run: its name and the code that sets it up."""
    return request.param, BACKENDS[request.param]


@pytest.fixture
def python():
    """run(code, *paths, flags=(), ok=True): runs `code` in a new interpreter with the package
    and `paths` importable; asserts a clean exit unless ok=False; returns the completed process."""

    def run(code, *paths, flags=(), ok=True):
        environ = dict(os.environ)
        environ["PYTHONPATH"] = os.pathsep.join([*map(str, paths), str(SOURCE_ROOT)])
        proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=environ,
                              capture_output=True, text=True, timeout=120)
        if ok:
            assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc

    return run


@pytest.fixture
def plugin_site(tmp_path):
    """install(groups): writes the plugin packages and the distribution vtp-plugins whose
    entry_points.txt holds, per group, the (name, object reference) pairs given; returns the
    directory for the module search path."""

    def install(groups):
        site = tmp_path / "site"
        for relative, source in PACKAGES.items():
            path = site / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source))
        info = site / "vtp_plugins-1.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: vtp-plugins\nVersion: 1.0\n")
        text = "".join(f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in entries)
                       for group, entries in groups.items())
        (info / "entry_points.txt").write_text(text)
        return site

    return install
