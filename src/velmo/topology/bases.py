"""Stand-in for the framework's ``velmo.topology.bases`` (only ``TopologyObject``)."""


class TopologyObject:
    """Base class of the framework's topology objects (testbeds, devices, interfaces, links).

    The object search never iterates one of these, even when it defines iteration."""
