"""Replacing a file so that a failure never loses the one that was there:
the new contents go to a temporary file beside the target, and only a
complete, synced file is renamed onto it."""
from __future__ import absolute_import

import contextlib
import errno
import os
import stat
import tempfile


@contextlib.contextmanager
def replacing(path):
    """Yields a temporary path in the folder of path's final target (a
    symlink is followed, so the link stays a link). When the block ends
    normally, the temporary file is synced, given the target's permission
    bits, owner and group (a new file's mode under the umask) and renamed
    onto the target, and the folder is synced. When it raises (KeyboardInterrupt included), the
    temporary file is removed and the target is left as it was.

    The block writes to exactly the temporary path (numpy.save given a name
    would add .npy to it; give it an open file instead). Errors name path
    as the caller gave it, also those of the block that name the temporary
    path.

    A target that exists and is no regular file (a device such as
    /dev/null, a FIFO, /dev/stdout on a pipe) is yielded itself and written
    in place: there is no file to lose, and a rename would put a file where
    the device was."""
    if _special(path):
        yield path
        return
    target = os.path.realpath(path)
    _check_target(path, target)
    folder, name = os.path.split(target)
    try:
        descriptor, temporary = tempfile.mkstemp(dir=folder, prefix='.%s.' % name,
                                                 suffix='.tmp')
        os.close(descriptor)
    except EnvironmentError as exc:
        raise _named(exc, path)
    try:
        try:
            yield temporary
        except EnvironmentError as exc:
            if exc.filename == temporary:
                exc.filename = path
            raise
        try:
            _take_over(temporary, target)
            _sync(temporary, os.O_RDONLY)  # the contents and the mode
            os.rename(temporary, target)
        except EnvironmentError as exc:
            raise _named(exc, path)
    except BaseException:
        _remove(temporary)
        raise
    try:
        _sync(folder, os.O_RDONLY | os.O_DIRECTORY)
    except EnvironmentError as exc:
        # A file system that cannot sync a folder has nothing more to do.
        if exc.errno != errno.EINVAL:
            raise _named(exc, path)


def _special(path):
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def _check_target(path, target):
    # What the rename would refuse only after the work was done.
    if os.path.isdir(target):
        raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if os.path.lexists(target) and not os.access(target, os.W_OK):
        raise IOError(errno.EACCES, os.strerror(errno.EACCES), path)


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


def _sync(path, flags):
    # By path, not by mkstemp's descriptor: whatever the block left there is
    # what gets renamed. For a folder, this makes the rename durable.
    descriptor = os.open(path, flags)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
