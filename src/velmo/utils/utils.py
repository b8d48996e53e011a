"""Stand-in for the framework's ``velmo.utils.utils`` (only ``chainget``)."""


def chainget(data, keys):
    """Return the value reached from *data* by *keys*: a list of keys and positions, or a
    dotted text. A missing step raises KeyError (IndexError for a list position), a step into
    a value that cannot be subscripted raises TypeError."""
    if isinstance(keys, str):
        keys = keys.split(".")
    for key in keys:
        if isinstance(data, (list, tuple)) and isinstance(key, str) and key.lstrip("-").isdigit():
            key = int(key)
        try:
            data = data[key]
        except IndexError as exc:
            raise KeyError(key) from exc
    return data
