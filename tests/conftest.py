"""Process-wide state that a test may change through the package, put back after every test."""
import pytest

_ABSENT = object()


@pytest.fixture(autouse=True)
def _representer_warning_flags():
    # The markup processor warns once per process for each representer class that decodes with
    # the fallback key, and marks the class; a test that decodes must not silence the next one.
    from velmo.utils import glimmet

    classes = [c for c in vars(glimmet).values() if isinstance(c, type) and hasattr(c, "LOGGED_KEY_WARNING")]
    saved = [(c, vars(c).get("LOGGED_KEY_WARNING", _ABSENT)) for c in classes]
    yield
    for cls, value in saved:
        if value is _ABSENT:
            if "LOGGED_KEY_WARNING" in vars(cls):
                delattr(cls, "LOGGED_KEY_WARNING")
        else:
            cls.LOGGED_KEY_WARNING = value
