"""The plain conversion of a Caffe mean blob file into a .npy: the native
module data.tolvarin on Python 2.7's command, its steps in Python
everywhere else (and for the forms, tolvarin.forms, which start from the
same array).

The Python steps are the module's, in the module's order: read the file
whole, have a new BlobProto parse it whole, convert it with
blobproto_to_array (Caffe's, or the bundled reader's: tolvarin.reader),
drop the first axis by a reshape to axes 1 to 3 and write the array with
numpy.save. The array written is the module's, dtype, shape and every bit;
each failure is the exception the module's step raises (Python 3's own type
for it, such as FileNotFoundError for IOError)."""
from __future__ import absolute_import

import errno

from tolvarin import safefile
from tolvarin._compat import DESCRIPTOR_FILES, PY2
from tolvarin.reading import STANDARD, read_whole


def mean_array(MEAN_BIN, reader=None):
    """The array that save(MEAN_BIN, ...) writes, with the reader given
    (tolvarin.reader.choose()'s by default)."""
    if reader is None:
        from tolvarin.reader import choose
        reader = choose()
    # The input is closed before the parse, as the module's file is once read.
    return converted_array(read_whole(MEAN_BIN), reader)


def converted_array(serialized, reader):
    """mean_array's steps after the read, for a file's bytes."""
    mean_npy = reader.array(serialized)
    del serialized
    mean_npy_shape = mean_npy.shape
    return mean_npy.reshape(mean_npy_shape[1], mean_npy_shape[2], mean_npy_shape[3])


def save(MEAN_BIN, MEAN_NPY, reader=None):
    """The module's save, in Python."""
    import numpy as np
    mean_npy = mean_array(MEAN_BIN, reader)
    with safefile.open_output(MEAN_NPY) as npy_file:
        np.save(npy_target(npy_file), mean_npy)


def convert(source, target, reader, native=PY2):
    """Writes the plain conversion of the blob file source to target through
    a temporary file and a rename: with the native module where native
    (Python 2.7's command), else by its steps in Python."""
    if native and reader.caffe_only and reader.bundled:
        # --caffe where Caffe's names do not import: the module's own import
        # of them fails, with its traceback entry.
        import data.tolvarin  # noqa: F401
    reader.reading()  # -v's line, or --caffe's ImportError, before anything is read
    if not native:
        with safefile.replacing(target) as temporary:
            save(source, temporary, reader)
        return
    from tolvarin import wholeblob
    if reader.bundled:
        from tolvarin import caffe_compat
        caffe_compat.install()  # the command's own process: see tolvarin.reader
    from data import tolvarin  # its statements import Caffe's names as it loads
    with safefile.replacing(target) as temporary:
        if temporary == target or source == STANDARD:
            # A FIFO, a pipe or a device: written by the Python steps, whose
            # writes a signal ends; the module's, in C, it would not. And
            # standard input where no file names it: read by descriptor.
            save(source, temporary, reader)
            return
        if wholeblob.parses_whole(tolvarin):
            tolvarin.save(source, temporary)
        elif DESCRIPTOR_FILES:
            wholeblob.save_checked(tolvarin.save, source, temporary)
        else:
            # No /dev/fd/N to hand the module the bytes checked whole: the
            # same steps in Python, on the same Caffe.
            save(source, temporary, reader)


class _Writes(object):
    # A file's write alone: NumPy writes an array's values to it a chunk at
    # a time. NumPy 1.16 tells a file from a name by its read.
    def __init__(self, stream):
        self.write = stream.write

    def read(self, size=-1):
        raise IOError(errno.EBADF, 'the output is written, not read')


def npy_target(stream):
    """What numpy.save is given to write to stream: the stream, or where it
    cannot seek (a pipe, /dev/stdout on one) its write alone. For a file
    NumPy writes the values with tofile, which on Python 3 needs the
    file's position."""
    seekable = getattr(stream, 'seekable', None)  # Python 2.7's file has none
    if seekable is None or seekable():
        return stream
    return _Writes(stream)
