"""Stand-in for the framework's command-line package ``velmo.cli`` (only ``velmo.cli.base``)."""
