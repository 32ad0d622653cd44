"""The command's name, how it speaks and the forms' exception: the parsers,
the forms and the interface of the package use these without importing the
command module, or NumPy."""
from __future__ import absolute_import

import sys

NAME = 'tolvarin'


# say()'s stream when none is given: standard error, as it is at the call.
STANDARD_ERROR = object()


def say(text, stream=STANDARD_ERROR):
    """Writes text to stream (standard error by default) and returns whether
    that worked: a closed or full stream, or a pipe whose reader has gone,
    never stops the command. Python 3 makes a stream that was closed when
    the process started None."""
    if stream is STANDARD_ERROR:
        stream = sys.stderr
    if stream is None:
        return False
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
