"""The plain conversion where the native module data.tolvarin does not
load (it is written for Python 2.7's C interface): save(MEAN_BIN, MEAN_NPY)
takes the module's steps in the module's order, in Python. It reads the
file whole, has a new Caffe BlobProto parse it whole, converts it with
Caffe's blobproto_to_array (the bundled reader's where Caffe's Python
interface does not import), drops the first axis by a reshape to axes 1 to
3 and writes the array with numpy.save into a file opened there. With the
bundled reader, a blob of the simple layouts is read from its bytes
instead, to the same array (tolvarin.simpleblob). The array written is the
module's, dtype, shape and every bit; each failure is the exception the
module's step raises (Python 3's own type for it, such as
FileNotFoundError for IOError)."""
from __future__ import absolute_import

import errno
import io
import os
import stat
import sys

from tolvarin import wholeblob
from tolvarin.safefile import safe_points


@safe_points.waits  # the open and read of a FIFO or pipe
def mean_array(MEAN_BIN, bundled=False):
    """The array that save(MEAN_BIN, ...) writes. Where the bundled reader
    converts, on Python 3, a blob of the simple layouts is read from its
    bytes with no protobuf message (tolvarin.simpleblob), to the same
    array, and any other the protobuf way. bundled says that the caller has
    found that neither of Caffe's names imports and leaves the bundled
    reader to be put in place here, only where a blob needs protobuf."""
    serialized = None
    if _SIMPLE_FIRST and (bundled or _bundled_in_place()):
        from tolvarin import simpleblob
        serialized = _read_all(MEAN_BIN)
        mean_npy = simpleblob.blob_array(serialized)
        if mean_npy is not None:
            return _first_axis_dropped(mean_npy)
    if bundled:
        from tolvarin import caffe_compat
        caffe_compat.install()
    from caffe.proto import caffe_pb2
    from caffe.io import blobproto_to_array
    mean_blob = caffe_pb2.BlobProto()
    if serialized is None:
        # The input is closed before the parse, as the module's file is once read.
        serialized = _read_all(MEAN_BIN)
    wholeblob.parse_whole(mean_blob, serialized)
    del serialized  # the bundled blob keeps it as long as it is needed
    mean_npy = blobproto_to_array(mean_blob)
    del mean_blob
    return _first_axis_dropped(mean_npy)


# The hook is Python 3's: on 2.7 the plain conversion is data.tolvarin's.
_SIMPLE_FIRST = sys.version_info[0] != 2


def _bundled_in_place():
    """Whether both of Caffe's names are the bundled reader's, put in place
    by tolvarin.caffe_compat.install(): asked of what is imported already,
    importing nothing."""
    compat = sys.modules.get('tolvarin.caffe_compat')
    if compat is None:
        return False
    messages, io_module = sys.modules.get('caffe.proto.caffe_pb2'), sys.modules.get('caffe.io')
    return (getattr(io_module, 'blobproto_to_array', None) is compat.blobproto_to_array
            and getattr(messages, 'BlobProto', None)
            is wholeblob.whole_message_class(compat.BlobProto))


def _first_axis_dropped(mean_npy):
    mean_npy_shape = mean_npy.shape
    return mean_npy.reshape(mean_npy_shape[1], mean_npy_shape[2], mean_npy_shape[3])


@safe_points.waits  # the open and read of a FIFO or pipe
def _read_all(path):
    # By descriptor: a signal acted on between the open and the try leaves
    # a number behind, not a file object that warns as it is collected.
    descriptor = os.open(path, os.O_RDONLY)
    try:
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return io.FileIO(descriptor, 'rb', closefd=False).readall()
    finally:
        os.close(descriptor)


def save(MEAN_BIN, MEAN_NPY, bundled=False):
    import numpy as np
    mean_npy = mean_array(MEAN_BIN, bundled)
    with io.open(MEAN_NPY, 'wb') as npy_file:
        np.save(npy_target(npy_file), mean_npy)


class _Writes(object):
    # A file's write alone: NumPy writes an array's values to it a chunk at
    # a time.
    def __init__(self, stream):
        self.write = stream.write


def npy_target(stream):
    """What numpy.save is given to write to stream: the stream, or where it
    cannot seek (a pipe, /dev/stdout on one) its write alone. For a file
    NumPy writes the values with tofile, which on Python 3 needs the
    file's position."""
    seekable = getattr(stream, 'seekable', None)  # Python 2.7's file has none
    if seekable is None or seekable():
        return stream
    return _Writes(stream)
