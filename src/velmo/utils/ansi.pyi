"""Removal of ANSI CSI control sequences from text."""
import re

ESCAPE_SEQUENCE: re.Pattern[str]

def escape(line: str) -> str:
    """Return *line* with every ANSI CSI sequence (ESCAPE_SEQUENCE) removed."""
