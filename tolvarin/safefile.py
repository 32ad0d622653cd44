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

from tolvarin._compat import (RENAME_REPLACES, STANDARD_STREAM_FILES, byte_view, fsencode, imap,
                              raise_as_io_error, thread)
from tolvarin.paths import STDOUT
from tolvarin.reading import close_all, close_files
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
    # The temporary's path, then the file object that owns its descriptor
    # once this call made it (their presence is what says the file is this
    # call's to remove), then a third item once it is renamed into place.
    made = []
    try:
        _create(folder, name, made, path)
        with safe_points.stoppable(caller):
            yield made[0]
        safe_points.check()  # before the rename: after it, the run is done
        _put_in_place(made, target, path)
    except BaseException:
        _discard(made)
        _name_caller(made, path)
        raise
    finally:
        # Again, where Ctrl-C landed on the first line of the clean-up
        # above: the discard is done once, whichever line runs it.
        _discard(made)
    _sync_folder(folder, path)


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
    except (OSError, AttributeError):  # no statvfs on Windows
        return False


def _create(folder, name, made, path):
    """Makes a new, empty temporary file beside the target: made gets its
    path, then an unbuffered file object (io.FileIO) that owns its
    descriptor. C code takes the descriptor from the open into that object
    and the object into made, with no Python statement between: an
    exception raised between two statements (Ctrl-C in a program) never
    finds the file made and not in made, and the descriptor is closed by
    the object, once, at its close or, where Ctrl-C skipped that, as the
    object goes. An error names path."""
    limit = _name_limit(folder)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_BINARY', 0)
    for _ in range(ATTEMPTS):
        made[:] = [os.path.join(folder, _hidden_name(name, limit))]
        try:
            made.extend(imap(io.FileIO, imap(os.open, made[:1], (flags,), (0o600,)), ('wb',)))
            return
        except EnvironmentError as exc:
            if exc.errno != errno.EEXIST:
                raise _named(exc, path)
    raise IOError(errno.EEXIST, os.strerror(errno.EEXIST), path)


def _name_limit(folder):
    pathconf = getattr(os, 'pathconf', None)  # none on Windows
    if pathconf is None:
        return NAME_MAX
    try:
        limit = pathconf(folder, 'PC_NAME_MAX')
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
    chown = getattr(os, 'chown', None)  # none on Windows, where a file has no such owner
    try:
        if chown is not None:
            chown(temporary, status.st_uid, status.st_gid)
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


def _put_in_place(made, target, path):
    """Gives the temporary file the target's mode, syncs and closes it (a
    file that is open cannot be renamed on Windows) and renames it onto
    the target. The rename and its records, made's third item and the set
    of record_renames, are one step of C code: no statement falls between
    the output in place and what says so."""
    renamed = _this_thread.renamed
    rename = os.rename if RENAME_REPLACES else getattr(os, 'replace', os.rename)
    try:
        _take_over(made[0], target)
        os.fsync(made[1].fileno())  # the contents and the mode
        made[1].close()
        made.extend(imap(renamed.add, imap(rename, made[:1], (target,))))
    except EnvironmentError as exc:
        raise _named(exc, path)


def _discard(made):
    # Closes the temporary file, and removes it unless it was renamed into
    # place; a second call finds nothing more to do.
    for opened in made[1:2]:
        opened.close()
    if len(made) == 2:
        _remove(made[0])


def _name_caller(made, path):
    # An error of the block that names the temporary names the caller's path.
    exc = sys.exc_info()[1]
    if made[:1] == [getattr(exc, 'filename', None)]:
        exc.filename = path


def _remove(temporary):
    try:
        os.remove(temporary)
    except OSError:
        pass  # already gone


class _Thread(thread._local):
    def __init__(self):
        self.renamed = set()


_this_thread = _Thread()


def record_renames(renamed):
    """From now on, each replacing call of this thread that renames its file
    into place adds None to the set renamed, in the same step of C code as
    the rename: cli.main tells by it whether an interrupt came before the
    output was in place, or after."""
    _this_thread.renamed = renamed


# The errors of a folder that cannot be opened or synced: Windows opens no
# folder (EACCES), some network and FUSE file systems sync none (EINVAL,
# EBADF), and a folder this process may write but not read opens for no one
# (EACCES). The rename is done: there is nothing more to do.
NO_FOLDER_SYNC = (errno.EINVAL, errno.EBADF, errno.EACCES)


def _sync_folder(folder, path):
    """Makes the rename durable, where the system can. The descriptor goes
    straight into opened, as _create's does (a folder cannot be a file
    object), and close_all takes it out as it closes it."""
    opened = []
    try:
        # O_DIRECTORY: none on Windows, whose open of a folder fails.
        opened.extend(imap(os.open, (folder,), (os.O_RDONLY | getattr(os, 'O_DIRECTORY', 0),)))
        os.fsync(opened[0])
        close_all(opened)
    except EnvironmentError as exc:
        close_all(opened)
        if exc.errno not in NO_FOLDER_SYNC:
            raise _named(exc, path)
    finally:
        # Again, where Ctrl-C landed on a close above: this one closes only
        # what is still open.
        close_all(opened)


def open_output(path):
    """A binary file object to write path with: for a regular file (the
    temporary of replacing), the usual buffered one; for a FIFO, a pipe or
    a device, a StoppableOutput, whose open and writes a signal ends."""
    if path == STDOUT and not STANDARD_STREAM_FILES:
        return StoppableOutput(path)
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
    ending. Unbuffered, and no buffered file object in between: one
    retries a write broken off by a signal on Python 2.7 without letting
    the handler run. The descriptor is owned by an unbuffered file object,
    which closes it once: at close(), or as it goes."""

    def __init__(self, path):
        self.name = path
        self._files = []
        with safe_points.stoppable(sys._getframe()):
            # From the open straight into its owner and the list, in C, as
            # _create does; an error is open()'s (an IOError on 2.7 too).
            try:
                if path == STDOUT and not STANDARD_STREAM_FILES:
                    # No file names standard output (Windows): a duplicate of
                    # its descriptor, written unchanged.
                    self._files.extend(imap(io.FileIO, imap(os.dup, (1,)), ('wb',)))
                    _binary(self._files[0].fileno())
                else:
                    self._files.extend(imap(io.FileIO, imap(os.open, (path,), (_WRITE_FLAGS,),
                                                            (0o666,)), ('wb',)))
            except OSError as exc:
                raise_as_io_error(exc, path)
                raise

    def write(self, data):
        with safe_points.stoppable(sys._getframe()):
            view = byte_view(data)
            written = 0
            while written < len(view):
                try:
                    written += os.write(self._files[0].fileno(),
                                        view[written:written + _CHUNK])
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
        close_files(self._files)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, 'O_BINARY', 0)


def _binary(descriptor):
    # Windows translates line ends on a descriptor in text mode.
    if hasattr(os, 'O_BINARY'):
        import msvcrt
        msvcrt.setmode(descriptor, os.O_BINARY)
