"""Stand-in for the framework's ``velmo.datastructures`` package (only what ``velmo.utils`` uses)."""
