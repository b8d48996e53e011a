"""Stand-in for the framework's ``velmo.topology`` package (only what ``velmo.utils`` uses)."""
