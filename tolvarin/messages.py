"""The command's name and how it speaks: the parsers and the forms use these
without importing the command module."""
from __future__ import absolute_import

import sys

NAME = 'tolvarin'


def say(text, stream=None):
    """Writes text to stream (standard error by default) and returns whether
    that worked: a closed or full stream, or a pipe whose reader has gone,
    never stops the command."""
    stream = stream or sys.stderr
    try:
        stream.write(text)
        stream.flush()
    except (IOError, OSError, ValueError):
        return False
    return True
