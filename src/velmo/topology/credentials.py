"""Stand-in for the framework's ``velmo.topology.credentials`` (only ``DEFAULT_CRED``)."""

#: The name of a testbed server's default credential entry.
DEFAULT_CRED = "default"
