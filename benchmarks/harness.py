"""Side-by-side timing: each workload runs against the plain way of doing the same job, with
the answers checked equal first. The runs of the two sides alternate (ours, each peer, ours, ...)
so that a drift of the machine's speed falls on both; prints min and median per side and the
ratio of medians.

A workload that changes its input (a merge into existing data) takes a `setup`: a callable that
builds fresh input for each call; it runs outside the timed region, and the timed callables get
its result as their one argument."""
import gc
import statistics
import time

# (workload title, peer name, ratio) of every comparison made in this process, for the summary.
RESULTS = []


def _timed(fn, number, setup):
    """Seconds taken by `number` calls of `fn`, each on a fresh `setup()` when one is given."""
    if setup is None:
        # What the previous side left is collected first, not by a collection inside this run.
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return time.perf_counter() - start
    # The objects that setup() made are set aside from the collector (gc.freeze), so that the
    # collections they would cause, and their traversal, do not fall into the timed calls.
    total = 0.0
    try:
        for _ in range(number):
            arg = setup()
            gc.freeze()
            start = time.perf_counter()
            result = fn(arg)
            total += time.perf_counter() - start
            del arg, result
    finally:
        gc.unfreeze()
    return total


def _calibrate(fn, setup):
    """Number of calls that take at least 50 ms together."""
    number = 1
    while _timed(fn, number, setup) <= 0.05 and number < 1 << 20:
        number *= 2
    return number


def measure(fn, repeat=7, number=None, setup=None):
    """(min, median) seconds per call of `fn` over `repeat` runs."""
    number = number or _calibrate(fn, setup)
    runs = [_timed(fn, number, setup) / number for _ in range(repeat)]
    return min(runs), statistics.median(runs)


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6)):
        if seconds * scale >= 1:
            return f"{seconds * scale:8.2f} {unit}"
    return f"{seconds * 1e9:8.0f} ns"


def compare(title, ours, peers, check=None, repeat=7, setup=None):
    """Times `ours` and each of `peers` (name -> callable); `check(a, b)` (default ==) must
    accept each peer's answer against ours before anything is timed. With `setup`, each call
    gets a fresh `setup()` as its argument (built outside the timed region). Returns the ratios
    (peer median / our median)."""
    call = (lambda fn: fn()) if setup is None else (lambda fn: fn(setup()))
    expected = call(ours)
    for name, peer in peers.items():
        answer = call(peer)
        ok = check(expected, answer) if check else expected == answer
        if not ok:
            raise AssertionError(f"{title}: {name} gives a different answer")
    sides = {"velmo.utils": ours, **peers}
    numbers = {name: _calibrate(fn, setup) for name, fn in sides.items()}
    runs = {name: [] for name in sides}
    for _ in range(repeat):
        for name, fn in sides.items():
            runs[name].append(_timed(fn, numbers[name], setup) / numbers[name])
    medians = {name: statistics.median(times) for name, times in runs.items()}
    print(f"\n{title}")
    width = max(28, *(len(name) for name in sides))
    ratios = {}
    for name, times in runs.items():
        line = f"  {name:<{width}} min {fmt(min(times))}  median {fmt(medians[name])}"
        if name != "velmo.utils":
            ratios[name] = medians[name] / medians["velmo.utils"]
            RESULTS.append((title, name, ratios[name]))
            line += f"  -> velmo.utils is {ratios[name]:.2f}x faster"
        print(line)
    return ratios


def summary():
    """The ratios of every comparison made so far, one line each."""
    if not RESULTS:
        return
    width = max(len(f"{title} vs {name}") for title, name, _ in RESULTS)
    print("\nsummary (peer time / velmo.utils time; above 1 means velmo.utils is faster)")
    for title, name, ratio in RESULTS:
        slower = f"  (velmo.utils takes {1 / ratio:.2f}x the time)" if ratio < 1 else ""
        print(f"  {title + ' vs ' + name:<{width}}  {ratio:7.2f}x{slower}")
