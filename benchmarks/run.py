"""Runs every benchmarks/bench_*.py (or those named on the command line), then prints the
ratios of all of them together."""
import importlib
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

print(f"{platform.python_implementation()} {platform.python_version()}")
names = sys.argv[1:] or sorted(p.stem for p in HERE.glob("bench_*.py"))
for name in names:
    module = importlib.import_module(name if name.startswith("bench_") else f"bench_{name}")
    module.main()
harness.summary()
