"""Reading an input whole, and closing descriptors once: the one way the
package reads a file it converts (a regular file, a FIFO, a pipe, standard
input), so that a signal ends a read that waits, and no descriptor is left
open or closed twice on any way out."""
from __future__ import absolute_import

import errno
import io
import os
import stat
import sys

from tolvarin._compat import imap, raise_as_io_error
from tolvarin.signals import safe_points

# The argument that names standard input (or, for an output, standard output).
STANDARD = '-'


def read_whole(path):
    """The whole contents of the file at path, or of standard input for '-',
    read by descriptor in a frame that a signal stops: a read that waits
    for a writer that never writes ends at once. A folder fails as open()
    fails for one (EISDIR, naming path)."""
    with safe_points.stoppable(sys._getframe()):
        if path == STANDARD:
            return _read_descriptor(0, path)
        # The descriptor goes from the open straight into opened, in C: an
        # exception between two statements never finds it open and not there.
        opened = []
        try:
            try:
                opened.extend(imap(os.open, (path,), (os.O_RDONLY,)))
            except OSError as exc:
                raise_as_io_error(exc, path)  # as open() raises it, naming path as given
                raise
            return _read_descriptor(opened[0], path)
        finally:
            close_all(opened)


def _read_descriptor(descriptor, path):
    # A frame of its own, marked as read_whole's is: the read waits here.
    with safe_points.stoppable(sys._getframe()):
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return io.FileIO(descriptor, 'rb', closefd=False).readall()


def close_all(descriptors):
    """Closes descriptors, also when Ctrl-C lands just before a close:
    closed is filled from C code as each close returns, so a descriptor the
    interrupt found open is closed before it goes on, and none twice."""
    closed = []
    try:
        closed.extend(imap(os.close, descriptors))
    except BaseException:
        for descriptor in descriptors[len(closed):]:
            try:
                os.close(descriptor)
            except OSError:
                pass  # the close that failed released it all the same
        raise
