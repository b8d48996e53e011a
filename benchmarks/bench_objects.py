"""find() on device-like data: interface records filtered by two plain requirements (against
jmespath and a list comprehension), a regex key path over a nested mapping (against the same
walk written in Python with re), and the two-requirement search at three sizes."""
import random
import re
import time

import jmespath

from harness import compare, fmt, measure
from velmo.utils.objects import R, find


def interface_records(count, seed=11):
    rng = random.Random(seed)
    kinds = ["Ethernet", "GigabitEthernet", "Loopback", "Vlan", "Port-channel"]
    return [
        {
            "name": f"{rng.choice(kinds)}{i // 48}/{i % 48}",
            "state": rng.choice(["up", "up", "down", "administratively down"]),
            "speed": rng.choice([10, 100, 100, 1000, 10000]),
            "mtu": rng.choice([1500, 9216]),
            "description": rng.choice(["uplink", "server", "", "spare"]),
        }
        for i in range(count)
    ]


def device_interfaces(count, seed=13):
    rng = random.Random(seed)
    kinds = ["Ethernet", "Ethernet", "Loopback", "Vlan", "mgmt"]
    interfaces = {}
    for i in range(count):
        interfaces[f"{rng.choice(kinds)}{i // 48}/{i % 48}"] = {
            "state": rng.choice(["up", "down"]),
            "speed": rng.choice([100, 1000, 10000]),
            "mtu": 1500,
        }
    return {"name": "R1", "os": "nxos", "interfaces": interfaces}


def two_requirements(records):
    return find(records, R(["state", "up"]), R(["speed", 100]))


def main():
    records = interface_records(10_000)
    expression = jmespath.compile("[?state=='up' && speed==`100`]")
    two = compare(
        "find: 10,000 interface records, state up and speed 100 (two requirements)",
        lambda: two_requirements(records),
        {
            "jmespath [?state=='up' && speed==`100`]": lambda: expression.search(records),
            "list comprehension": lambda: [i for i in records if i["state"] == "up" and i["speed"] == 100],
        },
        repeat=5,
    )

    device = device_interfaces(10_000)
    path = ["interfaces", "(Ethernet.*)", "state", "up"]

    def walk_in_python():
        # The same search written plainly: each path item is a key of a mapping, or a regular
        # expression over its keys when it begins with "("; the last item is the expected value.
        found = []

        def walk(node, at, trail):
            key = path[at]
            if at == len(path) - 2:
                if isinstance(node, dict) and key in node and node[key] == path[-1]:
                    found.append((node[key], trail + [key]))
                return
            if not isinstance(node, dict):
                return
            if isinstance(key, str) and key.startswith("("):
                pattern = re.compile(key)
                for k, v in node.items():
                    if pattern.match(str(k)):
                        walk(v, at + 1, trail + [k])
            elif key in node:
                walk(node[key], at + 1, trail + [key])

        walk(device, 0, [])
        return found

    def loop_for_this_path():
        pattern = re.compile("(Ethernet.*)")
        return [(value["state"], ["interfaces", key, "state"]) for key, value in device["interfaces"].items()
                if pattern.match(key) and value.get("state") == "up"]

    regex = compare(
        "find: regex key path over 10,000 interfaces, filter_=False",
        lambda: find(device, R(path), filter_=False),
        {"the same search in Python with re": walk_in_python,
         "a loop written for this path (for scale)": loop_for_this_path},
        repeat=7,
    )

    print("\nfind: the two-requirement search by size")
    medians = {}
    for count in (1_000, 10_000, 100_000):
        data = interface_records(count)
        fastest, median = measure(lambda: two_requirements(data), repeat=5)
        medians[count] = median
        print(f"  {count:>7,} records   min {fmt(fastest)}  median {fmt(median)}")
    print(f"  growth 1,000 -> 10,000: {medians[10_000] / medians[1_000]:.1f}x; "
          f"10,000 -> 100,000: {medians[100_000] / medians[10_000]:.1f}x (linear: 10x)")
    return {"two requirements": two, "regex": regex, "sizes": medians}


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"\n({time.perf_counter() - start:.1f} s)")
