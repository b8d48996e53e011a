"""Side-by-side timing: each workload runs against the plain way of doing the same job, with
the answers checked equal first. Prints min and median per run and the ratio of medians."""
import statistics
import time


def measure(fn, repeat=7, number=None):
    if number is None:
        number, elapsed = 1, 0.0
        while True:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            elapsed = time.perf_counter() - start
            if elapsed > 0.05 or number >= 1 << 20:
                break
            number *= 2
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - start) / number)
    return min(runs), statistics.median(runs)


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e3), ("us", 1e6)):
        if seconds * scale >= 1:
            return f"{seconds * scale:8.2f} {unit}"
    return f"{seconds * 1e9:8.0f} ns"


def compare(title, ours, peers, check=None, repeat=7):
    """Times `ours` and each of `peers` (name -> callable); `check(a, b)` (default ==) must
    accept each peer's answer against ours before anything is timed. Returns the ratios
    (peer median / our median)."""
    expected = ours()
    for name, peer in peers.items():
        answer = peer()
        ok = check(expected, answer) if check else expected == answer
        if not ok:
            raise AssertionError(f"{title}: {name} gives a different answer")
    print(f"\n{title}")
    ours_min, ours_med = measure(ours, repeat)
    print(f"  {'velmo.utils':<28} min {fmt(ours_min)}  median {fmt(ours_med)}")
    ratios = {}
    for name, peer in peers.items():
        peer_min, peer_med = measure(peer, repeat)
        ratios[name] = peer_med / ours_med
        print(f"  {name:<28} min {fmt(peer_min)}  median {fmt(peer_med)}  -> velmo.utils is {ratios[name]:.2f}x faster")
    return ratios
