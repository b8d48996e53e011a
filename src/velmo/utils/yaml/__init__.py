"""Stand-in for the framework's YAML datafile package entry ``velmo.utils.yaml``: the datafile
``Loader``.

``Loader(schema=None, enable_extensions=False, preserve_order=False).load(path)`` returns the whole
content of a datafile:

1. the file is read with ``velmo.utils.locations.LocSafeLoader``, which records where every key and
   value came from;
2. a top-level ``extends:`` (a file name or a list of file names, relative to the extending file's
   directory) is resolved: the files named are loaded the same way (their own ``extends:`` too) and
   merged in order, each over the one before, and the current file over them all, with
   ``recursive_location_update`` and ``%EXTEND_LIST{...}`` keys extending lists;
3. with ``enable_extensions``, the markups are expanded by a ``velmo.utils.yaml.markup.Processor``
   whose loader for ``%INCLUDE{...}`` files is this class;
4. with ``preserve_order``, every mapping of the result is a ``collections.OrderedDict`` in file
   order;
5. with a ``schema`` (a callable), the result is validated by ``schema(data)``, or
   ``schema(data, locations=tree)`` when the callable takes a ``locations`` keyword (the locations
   tree, for errors that name file and line, such as those of ``velmo.utils.exceptions``).

Any failure is raised as ``DatafileError`` (an ``Exception``) whose text names the file and tells
what went wrong, the original failure as its cause.

The markup processor's include path constructs the class as ``Loader(markupprocessor=...)`` and
calls ``load(path, locations=...)``: the file is then processed by the given processor and its
locations tree goes into *locations*::

    from velmo.utils.yaml import Loader

    data = Loader(enable_extensions=True, preserve_order=True).load("testbed.yaml")
"""
import contextvars
import inspect
import os
from collections import OrderedDict
from collections.abc import Mapping

__all__ = ["DatafileError", "Loader"]

# Whether a load is in progress in this thread or task: the files it includes are loaded by the
# same class, and their failures reach the including processor as they are.
_loading = contextvars.ContextVar("velmo_datafile_loading", default=False)


class DatafileError(Exception):
    """A datafile could not be loaded, extended, processed or validated."""


def _describe(error):
    """The text of *error* followed by that of each failure it was raised from."""
    parts, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        text = str(error).strip()
        parts.append("%s: %s" % (type(error).__name__, text) if text else type(error).__name__)
        error = error.__cause__ if error.__cause__ is not None else (
            None if error.__suppress_context__ else error.__context__)
    return "\ncaused by ".join(parts)


def _ordered(data, made):
    """*data* with every dictionary turned into an OrderedDict (shared and self-containing data
    stay so)."""
    if isinstance(data, dict):
        if id(data) in made:
            return made[id(data)]
        result = made[id(data)] = OrderedDict()
        for key, value in data.items():
            result[key] = _ordered(value, made)
        return result
    if isinstance(data, list):
        if id(data) in made:
            return made[id(data)]
        result = made[id(data)] = []
        result.extend(_ordered(value, made) for value in data)
        return result
    return data


class Loader:
    """Loads a datafile with source positions, ``extends:``, markups, order and schema."""

    def __init__(self, schema=None, enable_extensions=False, preserve_order=False, markupprocessor=None):
        self.schema = schema
        self.enable_extensions = enable_extensions
        self.preserve_order = preserve_order
        self.markupprocessor = markupprocessor

    def load(self, path, locations=None):
        """The content of the datafile at *path*; its locations tree goes into *locations* (a
        dictionary; None records it nowhere)."""
        if _loading.get():
            # An included file: failures go to the markup processor that included it as they are.
            return self._load(path, locations)
        token = _loading.set(True)
        try:
            return self._load(path, locations)
        except Exception as error:
            raise DatafileError("Failed to load datafile %r:\n%s" % (path, _describe(error))) from error
        finally:
            _loading.reset(token)

    def _load(self, path, locations):
        tree = {}
        data = self._read(path, tree, ())
        processor = self.markupprocessor
        if processor is None and self.enable_extensions:
            from velmo.utils.yaml.markup import Processor

            processor = Processor(yaml_loader_cls=type(self))
        if processor is not None:
            data = processor(data, locations=tree)
        if self.preserve_order:
            data = _ordered(data, {})
        if locations is not None:
            locations.update(tree)
        if self.schema is not None:
            self._validate(data, tree)
        return data

    def _parse(self, path, tree):
        from velmo.utils.locations import LocSafeLoader

        with open(path) as stream:
            loader = LocSafeLoader(stream, locations=tree)
            try:
                return loader.get_single_data()
            finally:
                loader.dispose()

    def _read(self, path, tree, extending):
        """The file at *path* with its ``extends:`` resolved; *extending* holds the files whose
        ``extends:`` led here."""
        from velmo.utils.locations import recursive_location_update

        data = self._parse(path, tree)
        if not isinstance(data, Mapping) or "extends" not in data:
            return data
        names = data.pop("extends")
        tree.pop("extends", None)
        if isinstance(names, str):
            names = [names]
        if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
            raise ValueError("%s: 'extends' must be a file name or a list of file names" % path)
        here = os.path.dirname(path)
        chain = extending + (os.path.realpath(path),)
        merged, merged_tree = {}, {}
        for name in names:
            base_path = os.path.join(here, os.path.expanduser(name))
            if os.path.realpath(base_path) in chain:
                raise ValueError("%s: 'extends' leads back to %s" % (path, base_path))
            base_tree = {}
            base = self._read(base_path, base_tree, chain)
            if base is None:
                continue
            if not isinstance(base, Mapping):
                raise ValueError("%s: the extended datafile %s does not hold a mapping" % (path, base_path))
            recursive_location_update(merged, base, merged_tree, base_tree, list_extend=True)
        recursive_location_update(merged, data, merged_tree, tree, list_extend=True)
        tree.clear()
        tree.update(merged_tree)
        return merged

    def _validate(self, data, tree):
        schema = self.schema
        if not callable(schema):
            raise TypeError("the schema %r is not callable" % (schema,))
        try:
            parameters = inspect.signature(schema).parameters.values()
        except (TypeError, ValueError):
            parameters = ()
        if any(p.name == "locations" or p.kind is p.VAR_KEYWORD for p in parameters):
            schema(data, locations=tree)
        else:
            schema(data)
