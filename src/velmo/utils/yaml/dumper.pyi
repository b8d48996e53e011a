"""OrderedSafeDumper: yaml.SafeDumper that writes OrderedDicts as plain YAML mappings in
their own order:  yaml.dump(data, Dumper=OrderedSafeDumper, default_flow_style=False)"""
from collections import OrderedDict as OrderedDict
from typing import Any

from yaml import SafeDumper as SafeDumper
from yaml.nodes import MappingNode

class OrderedSafeDumper(SafeDumper):
    """Order safe dumper"""
    @staticmethod
    def ordereddict_representer(dumper: SafeDumper, data: OrderedDict[Any, Any]) -> MappingNode: ...
