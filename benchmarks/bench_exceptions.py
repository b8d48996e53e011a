"""Schema errors with source positions, against the same errors written as plain Python classes
(the same construction: attributes, self.format, Exception.__init__ with the message, and the
same look-ups: chainget on the locations tree, str() and extract() of each Location)."""
from harness import compare
from velmo.utils import exceptions as E
from velmo.utils.locations import Location, LocSafeLoader
from velmo.utils.utils import chainget


def loaded(n_keys=300):
    text = "devices:\n  r1:\n" + "".join(f"    key{i}: value{i}\n" for i in range(n_keys))
    tree = {}
    LocSafeLoader(text, locations=tree, file_name="/data/testbed.yaml").get_single_data()
    return tree, [f"key{i}" for i in range(n_keys)] + ["absent"]


def lookup(tree, path):
    try:
        return chainget(tree, path)
    except TypeError:
        return chainget(tree, path[:-1])


def plain_unsupported(path, keys, tree):
    message, unsupported, positions = "%s: Unsupported keys:" % (path,), [], []
    for key in keys:
        full = path.copy()
        if key not in full:
            full.append(key)
        unsupported.append(full)
        message += '\n  "%s"' % key
        try:
            found = lookup(tree, full)
        except KeyError:
            continue
        if isinstance(found, Location):
            message += " (%s)" % found
            positions.append(found.extract())
    return message, unsupported, positions


def plain_missing(parents, keys, tree):
    message, missing, positions = "Missing keys:", [], []
    for parent, key in zip(parents, keys):
        full = parent.copy()
        if key not in full:
            full.append(key)
        message += '\n  "%s"  parent: [%s]' % (key, ".".join(map(str, full[:-1])) or None)
        try:
            found = lookup(tree, full[:-1])
            if isinstance(found, Location):
                message += " (%s)" % found
                positions.append(found.extract())
        except KeyError:
            pass
        missing.append(".".join(map(str, full)))
    return message, missing, positions


def plain_type(path, schema, data, tree):
    message, positions = ".".join(map(str, path)), []
    try:
        found = lookup(tree, path + [data])
        if isinstance(found, Location):
            message += "(%s)" % found
            positions.append(found.extract())
    except KeyError:
        pass
    message += ":\n  Expected type '%s' but got type '%s'(%s)" % (schema, data, type(data))
    return message, positions


class PlainUnsupported(Exception):
    def __init__(self, path, keys, locations=None):
        self.path, self.keys = path, keys
        message, self.unsupported_keys, self.locations = plain_unsupported(path, keys, locations)
        super().__init__(message)


class PlainMissing(Exception):
    def __init__(self, path, keys, locations=None):
        self.path, self.keys = path, keys
        message, self.missing_list, self.locations = plain_missing(path, keys, locations)
        super().__init__(message)


class PlainType(Exception):
    def __init__(self, path, schema, data, detail=None, locations=None):
        self.path, self.data, self.type = path, data, schema
        message, self.locations = plain_type(path, schema, data, locations)
        super().__init__(message)


def main():
    tree, keys = loaded()
    path = ["devices", "r1"]
    compare(f"SchemaUnsupportedKeyError: {len(keys)} keys with positions",
            lambda: (lambda e: (str(e), e.unsupported_keys, e.locations))(
                E.SchemaUnsupportedKeyError(path, keys, tree)),
            {"plain Python class": lambda: (lambda e: (str(e), e.unsupported_keys, e.locations))(
                PlainUnsupported(path, keys, tree))})
    parents = [path] * len(keys)
    compare(f"SchemaMissingKeyError: {len(keys)} keys with parent positions",
            lambda: (lambda e: (str(e), e.missing_list, e.locations))(E.SchemaMissingKeyError(parents, keys, tree)),
            {"plain Python class": lambda: (lambda e: (str(e), e.missing_list, e.locations))(
                PlainMissing(parents, keys, tree))})
    item = ["devices", "r1", "key7"]
    compare("SchemaTypeError: one item with its position",
            lambda: (lambda e: (str(e), e.locations))(E.SchemaTypeError(item, int, "value7", locations=tree)),
            {"plain Python class": lambda: (lambda e: (str(e), e.locations))(
                PlainType(item, int, "value7", locations=tree))})


if __name__ == "__main__":
    main()
