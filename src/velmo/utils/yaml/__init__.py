"""velmo.utils.yaml: the framework's YAML datafile package."""
