"""The command's name, how it speaks, and the one line of a failure: the
parsers, the forms, the command and the library all use these, without
NumPy."""
from __future__ import absolute_import

import errno
import os
import sys

from tolvarin._compat import PY2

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


def shown(line):
    """line with each NUL in it shown as \\x00, as repr shows one: a name
    a program gives may hold one (a command line cannot), and a line with
    a NUL in it ends there for C, a terminal or a log."""
    return line.replace('\0', '\\x00')


class FormError(Exception):
    """A file that does not fit the form asked for: the message is the one
    line the command prints after 'tolvarin: ', and names the file (a NUL
    in it shown). Also what tolvarin.load_mean and tolvarin.save_mean_blob
    raise on any failure, with the command's line."""

    def __init__(self, line):
        Exception.__init__(self, shown(line))


class Refused(Exception):
    """What the command itself declines to do, before anything is read or
    written; its message is the whole line (a NUL in it shown)."""

    def __init__(self, line):
        Exception.__init__(self, shown(line))


def exception_line(exc):
    """'ExceptionType: message', as a traceback ends, on one line; the type
    by its own name, as Python 2.7 writes it (Python 3 puts the module in
    front of any but a builtin's: google.protobuf.message.DecodeError)."""
    kind = type(exc)
    text = _plain_text(exc)
    if text is None:
        # A syntax error's lines, notes, a str() that fails: traceback's
        # own form (only a failure gets here; it takes a while to import).
        import traceback
        text = traceback.format_exception_only(kind, exc)[-1]
        qualified = '%s.%s' % (kind.__module__, getattr(kind, '__qualname__', kind.__name__))
        if text.startswith(qualified):
            text = kind.__name__ + text[len(qualified):]
    return ' '.join(part for part in text.splitlines() if part.strip())


def _plain_text(exc):
    """The line traceback ends with for an exception of no special form,
    as exception_line gives its type; None for any other."""
    if isinstance(exc, SyntaxError) or getattr(exc, '__notes__', None) is not None:
        return None
    kind = type(exc)
    name = kind.__name__
    if not PY2 and kind.__module__ in ('__main__', 'builtins'):
        name = kind.__qualname__  # traceback names these by it alone
    try:
        message = str(exc)
    except Exception:  # traceback has its fallbacks for it
        return None
    return '%s: %s' % (name, message) if message else name


def says_itself(exc):
    """Whether exc's line needs no file in front: a missing Caffe, or an
    exception that names its file."""
    return isinstance(exc, ImportError) or getattr(exc, 'filename', None) is not None


def failure_line(exc, path):
    """The one line of a failure, after 'tolvarin: ': a form's own message,
    or the exception, after the path of the file it read where the
    exception names no file and is no missing Caffe."""
    if isinstance(exc, (FormError, Refused)):
        return str(exc)
    if says_itself(exc):
        return shown(exception_line(exc))
    return shown('%s: %s' % (path, exception_line(exc)))


# What a system error says of the file it names, as the cause in a line
# that names the file's role: 'cannot read the input NAME: CAUSE'.
_CAUSES = dict((getattr(errno, code), cause) for code, cause in (
    ('ENOENT', 'it does not exist'),
    ('EISDIR', 'it is a folder'),
    ('ENOTDIR', 'a part of its path is a file, not a folder'),
    ('EACCES', 'permission denied (as user %(user)s)'),
    ('EPERM', 'the operation is not permitted (as user %(user)s)'),
    ('EROFS', 'its file system is read-only'),
    ('ENOSPC', 'the disk is full'),
    ('EDQUOT', 'the disk quota is used up'),
    ('EFBIG', 'it would be larger than the file system or the process allows'),
    ('ELOOP', 'its symbolic links loop'),
    ('ENAMETOOLONG', 'its name is too long'),
    ('ENXIO', 'it does not open (no such device or address: a FIFO with no reader, or a '
              'socket): redirect it to a file or a pipe'),
    ('EPIPE', 'the reader of the pipe has gone'),
    ('EIO', 'the device reported an input or output error'),
) if hasattr(errno, code))


def system_line(exc, role, name):
    """The line, after 'tolvarin: ', of a system error (an OSError or
    IOError) of the file name, the 'input' or the 'output': what could not
    be done to which file, and why, in words."""
    verb = 'read' if role == 'input' else 'write'
    return shown('cannot %s the %s %s: %s' % (verb, role, name, _cause(exc, role, name)))


def _cause(exc, role, name):
    folder = os.path.dirname(name)
    if exc.errno == errno.ENOENT and role == 'output' and folder:
        return 'the folder %s does not exist' % folder
    cause = _CAUSES.get(exc.errno)
    if cause is None:
        return '%s (%s)' % (exc.strerror or 'error', errno.errorcode.get(exc.errno, exc.errno))
    return cause % {'user': _user()} if '%(user)s' in cause else cause


def _user():
    # The name of the user the process runs as, where the system tells it.
    try:
        import pwd
        return pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError, AttributeError):
        return os.environ.get('USERNAME') or os.environ.get('USER') or 'this one'
