"""velmo.utils.import_utils: import by dotted name, flexible module loading, legacy names."""
