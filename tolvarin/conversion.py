"""The plain conversion where the native module data.tolvarin does not
load (it is written for Python 2.7's C interface): save(MEAN_BIN, MEAN_NPY)
takes the module's steps in the module's order, in Python. It reads the
file whole, has a new Caffe BlobProto parse it whole, converts it with
Caffe's blobproto_to_array (the bundled reader's where Caffe's Python
interface does not import), drops the first axis by a reshape to axes 1 to
3 and writes the array with numpy.save into a file opened there. The array
written is the module's, dtype, shape and every bit; each failure is the
exception the module's step raises (Python 3's own type for it, such as
FileNotFoundError for IOError)."""
from __future__ import absolute_import

import errno
import io
import os
import stat

from tolvarin import wholeblob
from tolvarin.safefile import safe_points


@safe_points.waits  # the open and read of a FIFO or pipe
def mean_array(MEAN_BIN):
    """The array that save(MEAN_BIN, ...) writes."""
    from caffe.proto import caffe_pb2
    from caffe.io import blobproto_to_array
    mean_blob = caffe_pb2.BlobProto()
    # The input is closed before the parse, as the module's file is once read.
    serialized = _read_all(MEAN_BIN)
    wholeblob.parse_whole(mean_blob, serialized)
    del serialized  # the bundled blob keeps it as long as it is needed
    mean_npy = blobproto_to_array(mean_blob)
    del mean_blob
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


def save(MEAN_BIN, MEAN_NPY):
    import numpy as np
    mean_npy = mean_array(MEAN_BIN)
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
