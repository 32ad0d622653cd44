"""Replacing a file so that a failure never loses the one that was there:
the new contents go to a temporary file beside the target, and only a
complete, synced file is renamed onto it. A signal the command's process
takes (tolvarin.signals) is acted on before the temporary file is made and
before its rename, and ends the block that writes it."""
from __future__ import absolute_import

import contextlib
import errno
import io
import os
import stat
import sys

from tolvarin._compat import byte_view, fsencode, imap, raise_as_io_error
from tolvarin.reading import close_all
from tolvarin.signals import safe_points

# What the temporary file's random tag is made of, as mkstemp's.
TAG_LETTERS = 'abcdefghijklmnopqrstuvwxyz0123456789_'
TAG_LENGTH = 6
# Names tried before giving up, each taken by another file.
ATTEMPTS = 100
# A folder's limit on a name's length in bytes, where it tells none.
NAME_MAX = 255

# Paths that name a descriptor of the process: written in place, even where
# it is a regular file (standard output sent to a file by the shell).
DESCRIPTOR_PATHS = ('/dev/stdout', '/dev/stderr', '/dev/fd/', '/proc/self/fd/')


@contextlib.contextmanager
def replacing(path):
    """Yields a temporary path in the folder of path's final target (a
    symlink is followed, so the link stays a link). When the block ends
    normally, the temporary file is synced, given the target's permission
    bits, owner and group (a new file's mode under the umask) and renamed
    onto the target, and the folder is synced. When it raises
    (KeyboardInterrupt included, at any point), the temporary file is
    removed and the target is left as it was.

    The block writes to exactly the temporary path (numpy.save given a name
    would add .npy to it; give it an open file instead). Errors name path
    as the caller gave it, also those of the block that name the temporary
    path.

    A target that exists and is no regular file (a device such as
    /dev/null, a FIFO, /dev/stdout on a pipe) is yielded itself and written
    in place: there is no file to lose, and a rename would put a file where
    the device was. So is a path that names a descriptor (/dev/stdout,
    /dev/fd/N) on a regular file: the shell's '> FILE' is written, not a
    file renamed over the one it opened."""
    _check_name(path)
    caller = _caller() if safe_points.installed else None
    if _special(path):
        safe_points.check()
        with safe_points.stoppable(caller):
            yield path
        return
    target = os.path.realpath(path)
    _check_target(path, target)
    folder, name = os.path.split(target)
    safe_points.check()  # before the output is made
    # The temporary's path, then a file object on it once this call made
    # it: its presence is what says the file is this call's to remove.
    made = []
    try:
        try:
            _create(folder, name, made)
        except EnvironmentError as exc:
            raise _named(exc, path)
        temporary = made[0]
        try:
            with safe_points.stoppable(caller):
                yield temporary
        except EnvironmentError as exc:
            if exc.filename == temporary:
                exc.filename = path
            raise
        safe_points.check()  # before the rename: after it, the run is done
        try:
            _take_over(temporary, target)
            os.fsync(made[1].fileno())  # the contents and the mode
            os.rename(temporary, target)
        except EnvironmentError as exc:
            raise _named(exc, path)
    except BaseException:
        if len(made) == 2:
            _remove(made[0])
        raise
    finally:
        if len(made) == 2:
            made[1].close()
    try:
        _sync_folder(folder)
    except EnvironmentError as exc:
        # A file system that cannot sync a folder has nothing more to do.
        if exc.errno != errno.EINVAL:
            raise _named(exc, path)


def _caller():
    # The frame of the with statement: past this generator and contextlib.
    frame = sys._getframe(2)
    while frame is not None and frame.f_globals.get('__name__') == 'contextlib':
        frame = frame.f_back
    return frame


def _check_name(path):
    # A name that can only be a folder's: open() refuses it, but realpath
    # would drop the slash and the rename replace the file before it.
    if os.path.basename(path) in ('', '.', '..'):
        raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)


def _special(path):
    if isinstance(path, str) and path.startswith(DESCRIPTOR_PATHS) and not os.path.isdir(path):
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def _check_target(path, target):
    """Refuses what the rename would refuse only after the work was done,
    or what opening the target to write it would: a folder, a file this
    process may not write, one on a read-only file system, a loop of
    symlinks; each with its own error."""
    try:
        mode = os.stat(target).st_mode
    except OSError as exc:
        if exc.errno == errno.ENOENT:
            return  # a new file; a missing folder fails as it is made
        raise _named(exc, path)
    if stat.S_ISDIR(mode):
        raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not os.access(target, os.W_OK):
        code = errno.EROFS if _read_only(target) else errno.EACCES
        raise IOError(code, os.strerror(code), path)


def _read_only(path):
    try:
        return bool(os.statvfs(path).f_flag & getattr(os, 'ST_RDONLY', 1))
    except OSError:
        return False


def _create(folder, name, made):
    """Makes a new, empty temporary file beside the target: made gets its
    path, then a file object that owns its descriptor. C code takes the
    descriptor from the open into that object and the object into made,
    with no Python statement between: an exception raised between two
    statements (Ctrl-C in a program) never finds the file made and not in
    made, and the descriptor closes with the object on any way out."""
    limit = _name_limit(folder)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for _ in range(ATTEMPTS):
        made[:] = [os.path.join(folder, _hidden_name(name, limit))]
        try:
            made.extend(imap(os.fdopen, imap(os.open, made[:1], (flags,), (0o600,)), ('wb',)))
            return
        except OSError as exc:
            if exc.errno != errno.EEXIST:
                raise
    raise IOError(errno.EEXIST, os.strerror(errno.EEXIST), made[0])


def _name_limit(folder):
    try:
        limit = os.pathconf(folder, 'PC_NAME_MAX')
    except (OSError, ValueError):
        return NAME_MAX
    return limit if limit > 0 else NAME_MAX


def _hidden_name(name, limit):
    """'.NAME.XXXXXX.tmp', XXXXXX a random tag; NAME cut short where the
    whole would pass the folder's limit on a name's length."""
    tag = '.' + ''.join(TAG_LETTERS[byte % len(TAG_LETTERS)]
                        for byte in bytearray(os.urandom(TAG_LENGTH))) + '.tmp'
    dot = '.'
    if isinstance(name, bytes) and not isinstance(tag, bytes):
        tag, dot = tag.encode('ascii'), b'.'
    kept = name
    while kept and _byte_length(dot + kept + tag) > limit:
        kept = kept[:-1]
    return dot + kept + tag


def _byte_length(name):
    return len(name) if isinstance(name, bytes) else len(fsencode(name))


def _take_over(temporary, target):
    """Gives the temporary file the target's permission bits, and its owner
    and group where this process may (root replacing a user's file); a new
    target gets the mode open() would give it under the umask."""
    try:
        status = os.stat(target)
    except OSError as exc:
        if exc.errno != errno.ENOENT:
            raise
        # The umask can only be read by setting it.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        return
    try:
        os.chown(temporary, status.st_uid, status.st_gid)
    except OSError as exc:
        if exc.errno != errno.EPERM:
            raise
    # After the chown, which clears the set-user-ID and set-group-ID bits.
    os.chmod(temporary, stat.S_IMODE(status.st_mode))


def _named(exc, path):
    """exc as an IOError that names path (a failure of the command's own
    file handling reads like one of open's)."""
    if exc.errno is None:
        return exc
    return IOError(exc.errno, exc.strerror, path)


def _remove(temporary):
    try:
        os.remove(temporary)
    except OSError:
        pass  # already gone: the rename may have run


def _sync_folder(folder):
    # Makes the rename durable. The descriptor goes straight into opened, as
    # _create's does (a folder cannot be a file object).
    opened = []
    try:
        opened.extend(imap(os.open, (folder,), (os.O_RDONLY | os.O_DIRECTORY,)))
        os.fsync(opened[0])
    finally:
        close_all(opened)


def open_output(path):
    """A binary file object to write path with: for a regular file (the
    temporary of replacing), the usual buffered one; for a FIFO, a pipe or
    a device, a StoppableOutput, whose open and writes a signal ends."""
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        regular = True  # open() makes it, or names what is wrong
    if regular:
        return io.open(path, 'wb')
    return StoppableOutput(path)


# Written to a FIFO, pipe or device at most this much at a time.
_CHUNK = 1 << 20


class StoppableOutput(object):
    """A file written by descriptor, each open and write of it in a frame
    that the command's signals stop (tolvarin.signals): a reader that never
    reads, or a FIFO that never gets one, does not keep the run from
    ending. Unbuffered, and no file object in between: a buffered one
    retries a write broken off by a signal on Python 2.7 without letting
    the handler run. The descriptor is closed once, by close()."""

    def __init__(self, path):
        self.name = path
        self._descriptors = []
        with safe_points.stoppable(sys._getframe()):
            # From the open straight into the list, in C, as _create does.
            try:
                self._descriptors.extend(imap(os.open, (path,), (_WRITE_FLAGS,), (0o666,)))
            except OSError as exc:
                raise_as_io_error(exc, path)  # as open() raises it
                raise

    def write(self, data):
        with safe_points.stoppable(sys._getframe()):
            view = byte_view(data)
            written = 0
            while written < len(view):
                try:
                    written += os.write(self._descriptors[0], view[written:written + _CHUNK])
                except OSError as exc:
                    if exc.errno != errno.EINTR:  # Python 2.7 does not retry it
                        raise_as_io_error(exc)  # as a file's write raises it
                        raise
                    safe_points.check()
        return len(view)

    def flush(self):
        pass

    def seekable(self):
        return False

    def close(self):
        descriptors, self._descriptors = self._descriptors, []
        close_all(descriptors)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, 'O_BINARY', 0)
