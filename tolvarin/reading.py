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

from tolvarin._compat import imap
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
        # The open's descriptor is owned by an unbuffered file object that
        # C code makes as the open returns and puts into opened, with no
        # statement between: an exception raised between two statements
        # (Ctrl-C in a program) never finds it open and not there. It is
        # closed by the close below, or where Ctrl-C lands on that line, as
        # the object goes.
        opened = []
        try:
            try:
                opened.extend(imap(io.FileIO, (path,), ('rb',)))
            except EnvironmentError as exc:
                # As open() raises it, naming path as given (2.7's file
                # object names a unicode path by its bytes).
                raise IOError(exc.errno, exc.strerror, path)
            return _read_descriptor(opened[0].fileno(), path)
        finally:
            close_files(opened)


def _read_descriptor(descriptor, path):
    # A frame of its own, marked as read_whole's is: the read waits here.
    with safe_points.stoppable(sys._getframe()):
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return io.FileIO(descriptor, 'rb', closefd=False).readall()


def close_all(descriptors):
    """Closes every descriptor of the list, last first, each taken out of it
    as it is closed, so that a call broken off (Ctrl-C) leaves in the list
    exactly those still open, and another call closes only those. A close
    that fails has released its descriptor all the same (POSIX): it is
    taken out, and the others closed."""
    while descriptors:
        try:
            # Closed, then taken out, in one line: an interrupt between two
            # lines finds it open and in the list, or closed and out of it.
            descriptors.pop(os.close(descriptors[-1]) or -1)
        except OSError:
            descriptors.pop()


def close_files(files):
    """Closes each file object of the list; a file closes once, so another
    call, after Ctrl-C broke off one, closes only what is still open."""
    for opened in files:
        opened.close()
