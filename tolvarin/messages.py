"""The command's name, how it speaks and the forms' exception: the parsers,
the forms and the interface of the package use these without importing the
command module, or NumPy."""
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


class FormError(Exception):
    """A file that does not fit the form asked for: the message is the one
    line the command prints after 'tolvarin: ', and names the file. Also
    what tolvarin.load_mean and tolvarin.save_mean_blob raise on any
    failure, with the command's line."""
