"""The datafile road, end to end.

1. Load two YAML layers with source positions (`LocSafeLoader`).
2. Merge the site layer over the base testbed, `%EXTEND_LIST{...}` keys extending lists, the
   locations trees merged alongside (`recursive_location_update`).
3. Expand the markups: a reference, an environment variable, an include and an encoded secret
   (`Processor`).
4. Print the result (the secret shown as a `SecretString`, asterisks only) and search it (`find`).
5. Check one value the way a schema engine would and report the failure with the file, line and
   column it came from (`SchemaTypeError`).

Run from this directory: `python demo.py` (or `make demo` from the top of the checkout).
"""
import logging
import os
import sys

import yaml

from velmo.utils.exceptions import SchemaTypeError
from velmo.utils.glimmet import SecretString
from velmo.utils.locations import LocSafeLoader, recursive_location_update
from velmo.utils.objects import R, find
from velmo.utils.yaml import Loader
from velmo.utils.yaml.dumper import OrderedSafeDumper
from velmo.utils.yaml.markup import Processor


def load(path):
    """The document in *path* and its locations tree."""
    tree = {}
    with open(path) as stream:
        loader = LocSafeLoader(stream, locations=tree)
        try:
            return loader.get_single_data(), tree
        finally:
            loader.dispose()


def check_ports(data, tree):
    """A one-rule schema: every device port is an integer."""
    for name, device in data["devices"].items():
        if not isinstance(device["port"], int):
            raise SchemaTypeError(["devices", name, "port"], int, device["port"], locations=tree)


def main():
    logging.basicConfig(format="%(levelname)s %(name)s: %(message)s")
    os.environ.setdefault("VELMO_DEMO_SITE", "rack7")

    data, tree = load("datafiles/testbed.yaml")
    site, site_tree = load("datafiles/site.yaml")
    print("r1 port comes from:", tree["devices"]["r1"]["port"])

    recursive_location_update(data, site, tree, site_tree, list_extend=True)
    processed = Processor(ask=False, callable=False, yaml_loader_cls=Loader)(data, locations=tree)

    # Keep the decoded password out of the printout: a SecretString shows asterisks only.
    credentials = processed["testbed"]["credentials"]["default"]
    credentials["password"] = SecretString.from_plaintext(credentials["password"])
    print("\nProcessed datafile:")
    shown = dict(processed, testbed=dict(processed["testbed"]))
    shown["testbed"]["credentials"] = {"default": dict(credentials, password=str(credentials["password"]))}
    print(yaml.dump(shown, Dumper=OrderedSafeDumper, default_flow_style=False, sort_keys=False))

    print("Where os is iosxe (value, key path):", find([processed["devices"]], R(["(.*)", "os", "iosxe"]), filter_=False))
    print("The include came from:", tree["extras"])

    print("\nSchema check:")
    try:
        check_ports(processed, tree)
    except SchemaTypeError as err:
        print(f"{type(err).__name__}: {err}")
        print("positions:", err.locations)
        return 0
    print("no schema failure")
    return 1


if __name__ == "__main__":
    sys.exit(main())
