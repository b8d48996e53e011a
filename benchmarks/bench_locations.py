"""LocSafeLoader on a generated testbed datafile of about 20,000 YAML nodes (against plain
yaml.SafeLoader, which records no positions, and the same loader in Python),
recursive_location_update of two datafiles of about 10,000 keys each with %EXTEND_LIST{} keys
and their Location trees (against the same merge in Python), and location_deepcopy of a tree."""
import copy
import random
from collections.abc import MutableMapping, MutableSequence

import yaml

from harness import compare
from velmo.utils import locations
from velmo.utils.locations import Location, LocSafeLoader


def testbed(devices, seed, overlay=False):
    """A testbed-like mapping: devices with credentials, connections, interfaces and tags."""
    rng = random.Random(seed)
    out = {"testbed": {"name": "lab", "credentials": {"default": {"username": "admin", "password": "x"}}},
           "devices": {}}
    for d in range(devices):
        interfaces = {}
        for i in range(4):
            interfaces[f"GigabitEthernet0/0/{i}"] = {
                "ipv4": f"10.{d % 250}.{i}.{rng.randint(1, 254)}/24",
                "link": f"link-{d}-{i}",
                "type": "ethernet",
                "shutdown": rng.random() < 0.2 if overlay else False,
            }
        device = {
            "os": "iosxe",
            "type": "router",
            "platform": rng.choice(["cat9k", "asr1k", "isr4k"]),
            "credentials": {"default": {"username": "admin", "password": f"secret{d}"}},
            "connections": {"cli": {"protocol": "ssh", "ip": f"172.16.{d % 250}.{d % 200 + 1}", "port": 22}},
            "interfaces": interfaces,
            "tags": [f"site{d % 7}", "core" if d % 2 else "edge", d],
        }
        if overlay:
            device["custom"] = {"owner": f"team{d % 5}", "rack": rng.randint(1, 40)}
            del device["tags"]
            device["%EXTEND_LIST{tags}"] = [f"new{d}", "lab"]
        out["devices"][f"dev{d:04d}"] = device
    return out


def count_keys(data):
    """Keys of every mapping in `data`."""
    if isinstance(data, dict):
        return len(data) + sum(count_keys(v) for v in data.values())
    if isinstance(data, list):
        return sum(count_keys(v) for v in data)
    return 0


def copy_data(data):
    """A copy of loaded data down to its leaves (mappings and lists are new, leaves shared)."""
    if type(data) is dict:
        return {k: copy_data(v) for k, v in data.items()}
    if type(data) is list:
        return [copy_data(v) for v in data]
    return data


def copy_tree(tree):
    """A copy of a locations tree, each Location with its position."""
    out = {} if type(tree) is dict else Location()
    if type(tree) is not dict:
        out.file, out.line, out.column = tree.file, tree.line, tree.column
    for k, v in tree.items():
        out[k] = copy_tree(v)
    return out


def count_nodes(node):
    if isinstance(node, yaml.MappingNode):
        return 1 + sum(count_nodes(k) + count_nodes(v) for k, v in node.value)
    if isinstance(node, yaml.SequenceNode):
        return 1 + sum(count_nodes(v) for v in node.value)
    return 1


# -- the same jobs written plainly in Python ----------------------------------------------------

class PyLocSafeLoader(yaml.SafeLoader):
    """The recording loader written in Python, for comparison."""

    def __init__(self, stream, *, locations=None, file_name=None):
        self._file = file_name or getattr(stream, "name", "")
        self._locations = locations
        super().__init__(stream)

    def construct_document(self, node):
        if self._locations is not None:
            node._parent = self._locations
        return super().construct_document(node)

    def construct_object(self, node, deep=False):
        if self._locations is not None:
            if not hasattr(node, "_location"):
                node._location = Location()
            loc = node._location
            loc.file, loc.line, loc.column = self._file, node.start_mark.line, node.start_mark.column
            parent = getattr(node, "_parent", None)
            if parent is not None:
                if isinstance(node, yaml.MappingNode):
                    for key_node, value_node in node.value:
                        if not hasattr(key_node, "_location"):
                            key_node._location = Location()
                        key_node._parent = parent
                        value_node._parent = key_node._location
                elif isinstance(node, yaml.SequenceNode):
                    for i, element in enumerate(node.value):
                        slot = Location()
                        slot.file, slot.line, slot.column = self._file, element.start_mark.line, element.start_mark.column
                        parent[i] = slot
                        element._parent = slot
        data = super().construct_object(node, deep=deep)
        if self._locations is not None and isinstance(node, yaml.ScalarNode):
            parent = getattr(node, "_parent", None)
            if parent is not None:
                parent[data] = node._location
        return data


def py_update(data, new_data, locs, new_locs, list_extend=False):
    if not isinstance(data, MutableMapping) or not isinstance(new_data, MutableMapping):
        raise TypeError("recursive_location_update takes two dicts")
    for k, v in new_data.items():
        if isinstance(v, MutableMapping) and isinstance(data.get(k, None), MutableMapping):
            py_update(data[k], v, locs.get(k, {}), new_locs.get(k, {}), list_extend=list_extend)
            continue
        if isinstance(v, MutableSequence) and list_extend:
            match = locations.LIST_EXTEND_PATTERN.match(k)
            if match:
                key = match.groups()[0]
                if isinstance(data.get(key, None), MutableSequence):
                    max_idx = -1
                    entry = locs.setdefault(key, {})
                    if entry:
                        max_idx = max(entry.keys())
                    for i, loc in new_locs.get(k, {}).items():
                        entry[max_idx + i + 1] = loc
                    data[key].extend(new_data[k])
                    continue
                new_locs[key] = new_locs.pop(k)
                k = key
        locs[k] = new_locs.get(k, {})
        data[k] = v
    return data


# -- helpers ------------------------------------------------------------------------------------

def load(text, name, loader=LocSafeLoader):
    tree = {}
    ld = loader(text, locations=tree, file_name=name)
    try:
        return ld.get_single_data(), tree
    finally:
        ld.dispose()


def plain_load(text):
    ld = yaml.SafeLoader(text)
    try:
        return ld.get_single_data()
    finally:
        ld.dispose()


def positions(tree):
    """The tree as plain data, positions included (Location equality ignores them)."""
    return {k: ((v.file, v.line, v.column) if isinstance(v, Location) else None, positions(v))
            for k, v in tree.items()}


def main():
    # Loading: a datafile of about 20,000 YAML nodes.
    load_text = yaml.safe_dump(testbed(274, seed=1), sort_keys=False)
    nodes = count_nodes(yaml.compose(load_text))
    data, tree = load(load_text, "base.yaml")
    py_data, py_tree = load(load_text, "base.yaml", PyLocSafeLoader)
    assert data == py_data and positions(tree) == positions(py_tree)
    load_ratios = compare(
        f"LocSafeLoader with a locations tree, datafile of {nodes} nodes",
        lambda: load(load_text, "base.yaml")[0],
        {"yaml.SafeLoader (no tree)": lambda: plain_load(load_text),
         "same loader in Python": lambda: load(load_text, "base.yaml", PyLocSafeLoader)[0]},
        repeat=7)
    overhead = 1 / load_ratios["yaml.SafeLoader (no tree)"] - 1
    print(f"  -> recording positions costs {overhead * 100:+.1f}% over yaml.SafeLoader")

    # Merging: two datafiles of about 10,000 keys each; every device of the overlay extends its
    # tags with a %EXTEND_LIST{tags} key. Each call merges into a fresh copy of the base data and
    # tree (the merge extends the base's lists); the overlay is only read.
    base_data, base_tree = load(yaml.safe_dump(testbed(286, seed=1), sort_keys=False), "base.yaml")
    new_data, new_tree = load(yaml.safe_dump(testbed(263, seed=2, overlay=True), sort_keys=False), "overlay.yaml")
    print(f"\ndatafiles to merge: {count_keys(base_data)} and {count_keys(new_data)} keys")
    overlay_before = (copy_data(new_data), positions(new_tree))

    def fresh():
        return copy_data(base_data), copy_tree(base_tree)

    def ours(base):
        data, tree = base
        return locations.recursive_location_update(data, new_data, tree, new_tree, list_extend=True), tree

    def peer(base):
        data, tree = base
        return py_update(data, new_data, tree, new_tree, list_extend=True), tree

    compare("recursive_location_update of two datafiles with %EXTEND_LIST{} keys and their trees",
            ours, {"same merge in Python": peer}, setup=fresh,
            check=lambda a, b: a[0] == b[0] and positions(a[1]) == positions(b[1]))
    assert (new_data, positions(new_tree)) == overlay_before, "the overlay was changed"

    compare("location_deepcopy of a datafile's tree",
            lambda: locations.location_deepcopy(tree),
            {"copy.deepcopy": lambda: copy.deepcopy(tree)},
            check=lambda a, b: positions(a) == positions(b) == positions(tree))


if __name__ == "__main__":
    main()
