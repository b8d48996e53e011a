"""Stand-in for the framework's YAML datafile package entry ``velmo.utils.yaml``: the datafile
``Loader`` in the form that the include markup of ``velmo.utils.yaml.markup`` needs.

``Loader(markupprocessor=...).load(path, locations=...)`` reads one YAML document with
``velmo.utils.locations.LocSafeLoader`` (recording source positions into *locations* when it is a
dictionary) and returns it processed by the given markup processor::

    from velmo.utils.yaml import Loader
    from velmo.utils.yaml.markup import Processor

    locations = {}
    data = Loader(markupprocessor=Processor(yaml_loader_cls=Loader)).load("testbed.yaml",
                                                                           locations=locations)
"""


class Loader:
    """Loads a datafile with source positions and expands its markups."""

    def __init__(self, markupprocessor=None):
        self.markupprocessor = markupprocessor

    def load(self, path, locations=None):
        """The document in the file at *path*, processed by ``markupprocessor`` when there is one;
        its locations tree goes into *locations* (None records nothing)."""
        from velmo.utils.locations import LocSafeLoader

        with open(path) as stream:
            loader = LocSafeLoader(stream, locations=locations)
            try:
                data = loader.get_single_data()
            finally:
                loader.dispose()
        if self.markupprocessor is None:
            return data
        return self.markupprocessor(data, locations=locations)
