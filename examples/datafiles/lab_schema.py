"""A one-rule schema for `velmo datafile FILE --schema lab_schema.check_ports` (with this directory
on PYTHONPATH): every device port is an integer. A failure names the file, line and column."""
from velmo.utils.exceptions import SchemaTypeError


def check_ports(data, locations=None):
    for name, device in data.get("devices", {}).items():
        if not isinstance(device.get("port"), int):
            raise SchemaTypeError(["devices", name, "port"], int, device.get("port"), locations=locations)
