"""What differs between Python 2.7 and 3, between protobuf's runtimes and
between systems, asked in one place: named flags and the few helpers that
hide the difference. Nothing here imports NumPy or protobuf at import time."""
from __future__ import absolute_import

import os
import sys

PY2 = sys.version_info[0] == 2

__all__ = ['PY2', 'imap', 'copyreg', 'thread', 'STANDARD_STREAM_FILES', 'DESCRIPTOR_FILES',
           'RENAME_REPLACES', 'fspath', 'fsencode', 'byte_view', 'raise_as_io_error',
           'protobuf_runtime',
           'is_repeated', 'message_type_class']

try:
    from itertools import imap
except ImportError:  # Python 3, where map is lazy
    imap = map

try:
    import copyreg
except ImportError:  # Python 2
    import copy_reg as copyreg

try:
    import _thread as thread  # the interpreter's threads in C, with none of threading's Python
except ImportError:  # Python 2
    import thread

# Whether the system names the standard streams as files (/dev/stdin,
# /dev/stdout), and each descriptor of a process (/dev/fd/N): Linux, macOS
# and the BSDs do; Windows does not.
STANDARD_STREAM_FILES = os.path.exists('/dev/stdin') and os.path.exists('/dev/stdout')
DESCRIPTOR_FILES = os.path.isdir('/dev/fd')

# Whether os.rename replaces a file that exists (POSIX); Windows needs
# os.replace, which Python 2.7 does not have.
RENAME_REPLACES = os.name != 'nt'


def fspath(path):
    """A path object's path (os.fspath where there is one); Python 3's bytes
    as its file system text."""
    path = getattr(os, 'fspath', lambda given: given)(path)
    if not PY2 and isinstance(path, bytes):
        path = os.fsdecode(path)
    return path


def fsencode(name):
    """A file name's bytes, as the file system takes it."""
    encode = getattr(os, 'fsencode', None)
    if encode is not None:
        return encode(name)
    if isinstance(name, bytes):
        return name
    return name.encode(sys.getfilesystemencoding() or 'utf-8')


def byte_view(data):
    """A memoryview of data's bytes, one item a byte (Python 2.7's has no
    cast, and is of bytes already)."""
    view = memoryview(data)
    return view.cast('B') if hasattr(view, 'cast') and view.itemsize != 1 else view


def raise_as_io_error(exc, *filename):
    """For the OSError of a failed os.open or os.write of a file: on 2.7
    raises the IOError that open() and a file's write raise (the native
    module's failure), with filename where given; on Python 3, where the
    two are one type, returns, and the caller raises exc as it is."""
    if PY2:
        raise IOError(*((exc.errno, exc.strerror) + filename))


def protobuf_runtime():
    """protobuf's runtime: 'python', 'cpp' (protobuf 3, Python 2.7's) or
    'upb' (4 and later)."""
    from google.protobuf.internal import api_implementation
    return api_implementation.Type()


def is_repeated(field):
    """Whether a field descriptor's field repeats: protobuf 7 has is_repeated
    in place of the field's label."""
    repeated = getattr(field, 'is_repeated', None)
    if repeated is None:
        return field.label == field.LABEL_REPEATED
    return repeated


# protobuf 3's factory of each pool message_type_class was given, by the pool's
# id, with the pool itself (so that the id stays its own).
_factories = {}


def message_type_class(pool, name):
    """The message class of the message type NAME of a descriptor pool: by
    protobuf's GetMessageClass where it has one (4.21 and later; 5 warns
    that the factory's GetPrototype goes, and later releases drop it), else
    by the pool's one MessageFactory (protobuf 3, Python 2.7's)."""
    from google.protobuf import message_factory
    descriptor = pool.FindMessageTypeByName(name)
    get_message_class = getattr(message_factory, 'GetMessageClass', None)
    if get_message_class is not None:
        return get_message_class(descriptor)
    if id(pool) not in _factories:
        _factories[id(pool)] = pool, message_factory.MessageFactory(pool)
    return _factories[id(pool)][1].GetPrototype(descriptor)
