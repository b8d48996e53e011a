"""Processor() over a generated datafile of about 20,000 values, about 1% of them markup strings
(references and environment variables), against the same walk written plainly in Python and
against OmegaConf resolving the equivalent ${...} interpolations, and for scale against a marshal
round-trip copy of the same data."""
import gc
import marshal
import os
import random
import re

from harness import compare
from velmo.utils.utils import chainget
from velmo.utils.yaml import markup

ENV_NAME = "VELMO_BENCH_USER"
BASE_PATTERN = re.compile(r"%\w*{.*}")
REFERENCE = re.compile(r"(%{ *(.+?) *})")
ENV = re.compile(r"(%ENV{ *([0-9a-zA-Z\_]+) *})")


def datafile(devices=465, seed=11):
    """A testbed-like datafile: about 50 values per device; about one string in a hundred holds
    a reference to another device's value or an environment variable."""
    rng = random.Random(seed)
    data = {"testbed": {"name": "lab", "domain": "example.net", "user": "admin"}, "devices": {}}
    for d in range(devices):
        interfaces = {
            f"Ethernet{i}": {"ip": f"10.{d % 250}.{i}.1/24", "mtu": 1500, "shutdown": False,
                             "peer": f"R{(d + i) % devices}"}
            for i in range(8)
        }
        data["devices"][f"R{d}"] = {
            "os": rng.choice(["iosxe", "nxos", "iosxr"]), "type": "router", "platform": "asr1k",
            "connections": {"cli": {"ip": f"192.0.2.{d % 250}", "port": 22 + d, "protocol": "ssh"}},
            "credentials": {"default": {"username": "admin", "password": "cisco"}},
            "interfaces": interfaces,
            "tags": ["core", "lab", f"rack{d % 10}"],
        }
    strings = []

    def collect(node):
        for key, value in node.items():
            if isinstance(value, dict):
                collect(value)
            elif isinstance(value, str):
                strings.append((node, key))

    collect(data["devices"])
    for node, key in rng.sample(strings, len(strings) // 50):
        other = f"R{rng.randrange(devices)}"
        node[key] = rng.choice([
            f"%{{devices.{other}.connections.cli.ip}}",
            f"%{{devices.{other}.os}}",
            f"user %{{testbed.user}} on %{{devices.{other}.platform}}",
            f"%ENV{{{ENV_NAME}}}",
            f"%ENV{{{ENV_NAME}}}@%{{testbed.domain}}",
        ])
    return data


def count_values(node):
    if isinstance(node, dict):
        return sum(count_values(v) for v in node.values())
    if isinstance(node, list):
        return sum(count_values(v) for v in node)
    return 1


def markup_places(node, places):
    for key, value in node.items() if isinstance(node, dict) else enumerate(node):
        if isinstance(value, (dict, list)):
            markup_places(value, places)
        elif isinstance(value, str) and BASE_PATTERN.search(value):
            places.append((node, key, value))
    return places


def plain_processor(data):
    """The walk written plainly in Python: a recursive copy, one BASE_PATTERN search per string,
    references looked up from the root and written back, environment variables read."""

    def walk(value, index):
        if isinstance(value, str):
            if BASE_PATTERN.search(value) is None:
                return value
            return expand(value, index)
        if isinstance(value, dict):
            return {k: walk(v, index + [k]) for k, v in value.items()}
        if isinstance(value, list):
            return [walk(v, index + [i]) for i, v in enumerate(value)]
        return value

    def expand(text, index):
        while BASE_PATTERN.search(text):
            match = REFERENCE.search(text)
            if match:
                found = chainget(data, match.group(2))
                result = found if match.group(0) == text else text.replace(match.group(0), str(found))
                if isinstance(result, (str, dict, list)):
                    target = data
                    for key in index[:-1]:
                        target = target[key]
                    target[index[-1]] = result
                    return walk(result, index)
                return result
            match = ENV.search(text)
            if not match:
                break
            text = text.replace(match.group(0), os.environ.get(match.group(2), ""))
        return text

    return walk(data, [])


def omegaconf_source(data):
    """The same datafile written for OmegaConf: ${path} for references, ${oc.env:NAME} for
    environment variables."""
    if isinstance(data, dict):
        return {k: omegaconf_source(v) for k, v in data.items()}
    if isinstance(data, list):
        return [omegaconf_source(v) for v in data]
    if isinstance(data, str):
        data = REFERENCE.sub(lambda m: "${" + m.group(2) + "}", data)
        return ENV.sub(lambda m: "${oc.env:" + m.group(2) + "}", data)
    return data


def main():
    from omegaconf import OmegaConf

    os.environ[ENV_NAME] = "operator"
    data = datafile()
    places = markup_places(data, [])
    print(f"\ndatafile: {count_values(data)} values, {len(places)} markup strings")

    def restore():
        # Reference results are written back into the input: each run starts from the markups.
        for node, key, text in places:
            node[key] = text
        return data

    source = omegaconf_source(data)
    config = OmegaConf.create(source)
    # The long-lived inputs are set aside from the collector: a full collection then costs what
    # the timed call itself left, not a traversal of OmegaConf's large graph that falls on
    # whichever side happens to run at the time.
    gc.collect()
    gc.freeze()
    compare("Processor()(data): references and environment variables",
            lambda: markup.Processor()(restore()),
            {"plain Python walk": lambda: plain_processor(restore()),
             "OmegaConf create + resolve": lambda: OmegaConf.to_container(OmegaConf.create(source), resolve=True),
             "OmegaConf resolve only": lambda: OmegaConf.to_container(config, resolve=True)},
            repeat=7)
    # For scale: the cheapest full copy of the same data that the interpreter offers.
    compare("Processor()(data) against copying the same data",
            lambda: markup.Processor()(restore()),
            {"marshal round-trip copy (for scale)": lambda: marshal.loads(marshal.dumps(restore()))},
            check=lambda ours, copy: count_values(ours) == count_values(copy), repeat=7)


if __name__ == "__main__":
    main()
