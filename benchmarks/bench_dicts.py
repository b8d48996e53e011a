"""recursive_update vs the same merge written in Python: 1,000 mappings of 10 keys merged into
1,000 others (half the keys overlap, at both levels), and testbed-like data of about 10,000 keys."""
import copy
import random
from collections.abc import Mapping, MutableSequence

from harness import compare
from velmo.utils import dicts

PATTERN = dicts.LIST_EXTEND_PATTERN


def plain_recursive_update(a, b, *, list_extend=False):
    if not isinstance(a, Mapping) or not isinstance(b, Mapping):
        return b
    for k, v in b.items():
        if isinstance(v, Mapping):
            a[k] = plain_recursive_update(a.get(k, {}), v)
        elif isinstance(v, MutableSequence):
            if not list_extend:
                a[k] = v
                continue
            match = PATTERN.match(k)
            if not match:
                a[k] = v
                continue
            name = match.groups()[0]
            target = a.setdefault(name, [])
            if isinstance(target, MutableSequence):
                target.extend(v)
            else:
                a[name] = v
        else:
            a[k] = v
    return a


def testbed(rng, devices, prefix):
    """A testbed-like datafile: devices with interfaces, credentials and custom data."""
    data = {"testbed": {"name": f"{prefix}-tb", "credentials": {"default": {"username": "admin"}}},
            "devices": {}, "topology": {}}
    for d in range(devices):
        name = f"{prefix}{d}"
        data["devices"][name] = {
            "os": rng.choice(["iosxe", "nxos", "iosxr"]),
            "type": "router",
            "connections": {"cli": {"protocol": "ssh", "ip": f"10.0.{d % 250}.{d // 250}", "port": 22}},
            "custom": {"tags": [f"t{i}" for i in range(3)], "weight": rng.random(), "enabled": True},
        }
        data["topology"][name] = {"interfaces": {
            f"Gi0/0/{i}": {"type": "ethernet", "link": f"link-{d}-{i}", "ipv4": f"10.{d % 250}.{i}.1/24"}
            for i in range(4)}}
    return data


def thousand_by_ten(first, seed):
    """1,000 mappings of 10 keys each, under the keys item<first> to item<first + 999>; their
    keys are field<first // 200> to field<first // 200 + 9>."""
    rng = random.Random(seed)
    low = first // 200
    return {f"item{i}": {f"field{j}": rng.choice([rng.randrange(1000), f"v{rng.randrange(1000)}", None, True])
                         for j in range(low, low + 10)}
            for i in range(first, first + 1000)}


def count_keys(d):
    return sum(1 + (count_keys(v) if isinstance(v, dict) else 0) for v in d.values())


def main():
    # 1,000 x 10 into 1,000 x 10: half the top-level keys of b are in a, and each of those holds
    # half the nested keys of a's mapping. Every call merges into a fresh two-level copy of a.
    a, b = thousand_by_ten(0, seed=3), thousand_by_ten(500, seed=4)
    compare("recursive_update(a, b): 1,000 x 10 nested mappings, half the keys overlap",
            lambda fresh: dicts.recursive_update(fresh, b),
            {"the same merge in Python": lambda fresh: plain_recursive_update(fresh, b)},
            setup=lambda: {k: dict(v) for k, v in a.items()})

    rng = random.Random(11)
    base = testbed(rng, 180, "r")        # what is extended
    overlay = testbed(rng, 180, "r")     # same devices, other values
    extra = testbed(rng, 60, "x")        # new devices
    overlay["devices"].update(extra["devices"])
    overlay["topology"].update(extra["topology"])
    print(f"\nrecursive_update: base {count_keys(base)} keys, overlay {count_keys(overlay)} keys")

    # Into an empty mapping: every nested level is built anew, so each run starts alike.
    compare("recursive_update({}, overlay): build the merged tree",
            lambda: dicts.recursive_update({}, overlay),
            {"the same merge in Python": lambda: plain_recursive_update({}, overlay)})

    # Into existing data: the merge is idempotent (the overlay's values are stored again), so
    # each of the two keeps merging into its own copy and every run does the same work.
    ours_a, plain_a = copy.deepcopy(base), copy.deepcopy(base)
    compare("recursive_update(base, overlay): merge into existing data",
            lambda: dicts.recursive_update(ours_a, overlay),
            {"the same merge in Python": lambda: plain_recursive_update(plain_a, overlay)})

    # %EXTEND_LIST keys at the top level: fresh target lists every run.
    extending = {f"%EXTEND_LIST{{list{i}}}": list(range(5)) for i in range(2000)}
    extending.update(overlay)
    compare("recursive_update({}, ..., list_extend=True) with 2,000 %EXTEND_LIST keys",
            lambda: dicts.recursive_update({}, extending, list_extend=True),
            {"the same merge in Python": lambda: plain_recursive_update({}, extending, list_extend=True)})


if __name__ == "__main__":
    main()
