"""Runs every benchmarks/bench_*.py (or those named on the command line)."""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

names = sys.argv[1:] or sorted(p.stem for p in HERE.glob("bench_*.py"))
for name in names:
    module = importlib.import_module(name if name.startswith("bench_") else f"bench_{name}")
    module.main()
