"""The guarded reader of a mean's NumPy file: a .npy, or an .npz of one.

A .npy file is the magic b'\\x93NUMPY', the format version in two bytes
(major, minor), the header's length (little-endian: 2 bytes in version 1.0,
4 in 2.0 and later), the header, and the values. The header is the text of
a Python dict of 'descr' (the dtype), 'fortran_order' and 'shape', padded
with spaces and ended by a newline; the values follow it, in C order, or
in Fortran order where fortran_order is true. An .npz file is a zip archive
(stored or deflated) of .npy members; a mean's holds one.

The header is read first, apart from the values, and checked: an array of
other things than numbers, of more than MAX_ARRAY_BYTES, or of more bytes
than the file (for an .npz member, its zip directory and its header alike)
holds, is never made, and a member is never decompressed past that size.
The values are then copied into the array itself: from the file's bytes
for a .npy, a chunk at a time as an .npz member is decompressed.
numpy.lib.format parses the header's text."""
from __future__ import absolute_import, division

import io
import struct
import tokenize
import zipfile
import zlib

import numpy as np
from numpy.lib import format as npy_format

from tolvarin.forms import exception_text
from tolvarin.messages import FormError
from tolvarin.sniff import NPY_MAGIC, ZIP_MAGIC

# The magic and the format version after it.
MAGIC_LEN = len(NPY_MAGIC) + 2
# More than any mean takes: a .npy, or an .npz member, is refused past this
# before its values are read or decompressed.
MAX_ARRAY_BYTES = 1 << 30
MAX_ARRAY_TEXT = '1 GiB at most'
# A .npy header of numbers takes a few hundred bytes; one longer than this
# is refused as it is read.
MAX_HEADER_BYTES = 1 << 20
_CHUNK = 1 << 18
# A zip member's local header, from its magic to the lengths of its name
# and extra field, its last 4 bytes.
_LOCAL_HEADER_BYTES = 30


def check_numeric(path, dtype):
    if dtype.kind not in 'iuf':
        raise FormError('%s: holds an array of dtype %s, not of numbers' % (path, dtype))


class _Counted(object):
    """A stream that gives no more than limit bytes of another, and counts
    what it gave: the length of the header NumPy's reader read."""

    def __init__(self, stream, limit):
        self._stream = stream
        self._left = limit
        self.taken = 0

    def read(self, size):
        data = self._stream.read(min(size, self._left))
        self._left -= len(data)
        self.taken += len(data)
        return data


def read_magic(stream):
    """The format version (major, minor) of the .npy at the start of stream,
    two numbers as numpy.lib.format.read_magic reads them; None where the
    stream starts with no .npy magic. A stream that ends within the version
    gives the numbers it holds, and the header's read then says where it
    ended."""
    magic = stream.read(MAGIC_LEN)
    if magic[:len(NPY_MAGIC)] != NPY_MAGIC:
        return None
    return tuple(bytearray(magic[len(NPY_MAGIC):]))


def read_header(path, stream, version):
    """(shape, fortran_order, dtype) of the .npy header that follows the
    magic in stream, by NumPy's reader of version 1.0, or of 2.0 for any
    other (3.0 differs only in a header of UTF-8, which one of numbers
    writes in ASCII); refused where its dtype is no number."""
    read = (npy_format.read_array_header_1_0 if version == (1, 0)
            else npy_format.read_array_header_2_0)
    try:
        shape, fortran_order, dtype = read(stream)
    except (SyntaxError, TypeError, tokenize.TokenError):  # NumPy's parse of a mangled header
        raise _unreadable(path, 'its .npy header does not parse')
    check_numeric(path, dtype)
    if any(n < 0 for n in shape):
        raise ValueError('shape is not valid: %r' % (shape,))
    return shape, fortran_order, dtype


def _npy_layout(path, stream):
    """(shape, fortran_order, dtype, the bytes its header and values take)
    of the .npy at the start of stream, or None where it starts with no
    .npy magic. Reads its header alone."""
    counted = _Counted(stream, MAX_HEADER_BYTES)
    version = read_magic(counted)
    if version is None:
        return None
    shape, fortran_order, dtype = read_header(path, counted, version)
    count = 1
    for n in shape:
        count *= n  # a Python int: no overflow
    return shape, fortran_order, dtype, counted.taken + count * dtype.itemsize


def _npy_values(stream, shape, fortran_order, dtype):
    """The array of the values that follow a .npy header in stream, read a
    chunk at a time into the array itself."""
    array = np.empty(shape[::-1] if fortran_order else shape, dtype)
    buffer = array.reshape(-1).view(np.uint8)
    filled = 0
    while filled < buffer.size:
        chunk = stream.read(min(_CHUNK, buffer.size - filled))
        if not chunk:
            raise ValueError('EOF: reading array data, expected %d bytes got %d'
                             % (buffer.size, filled))
        buffer[filled:filled + len(chunk)] = np.frombuffer(chunk, np.uint8)
        filled += len(chunk)
    return array.transpose() if fortran_order else array


def _unreadable(path, what):
    return FormError('%s: not a readable NumPy file (%s)' % (path, what))


def too_large(path, what, size):
    return FormError('%s: %s %d bytes, more than any mean takes (%s)'
                     % (path, what, size, MAX_ARRAY_TEXT))


def _npy_array(path, raw):
    # The header from the file's first bytes alone: Python 2.7's BytesIO
    # copies the bytes it is given, and the file would be held twice beside
    # its array.
    stream = io.BytesIO(raw[:MAX_HEADER_BYTES])
    shape, fortran_order, dtype, size = _npy_layout(path, stream)
    if size > MAX_ARRAY_BYTES:
        raise too_large(path, 'its .npy header declares', size)
    header = stream.tell()
    del stream  # before the array is made
    if size > len(raw):
        raise ValueError('EOF: reading array data, expected %d bytes got %d'
                         % (size - header, len(raw) - header))
    array = np.empty(shape[::-1] if fortran_order else shape, dtype)
    array.reshape(-1).view(np.uint8)[:] = np.frombuffer(raw, np.uint8, size - header, header)
    return array.transpose() if fortran_order else array


def _npz_array(path, raw):
    """The array of an .npz of one .npy member, refused by the member's size
    in the zip's directory and in its .npy header before its values are
    decompressed, and read no further than the size both say."""
    with zipfile.ZipFile(io.BytesIO(raw)) as archive:
        members = archive.infolist()
        if len(members) != 1:
            raise FormError('%s: holds %d arrays, not one' % (path, len(members)))
        member = members[0]
        name = member.filename
        if not isinstance(name, str):  # Python 2: a UTF-8 name that zipfile decoded
            name = name.encode('utf-8')
        if member.file_size > MAX_ARRAY_BYTES:
            raise too_large(path, 'its member %s expands to' % name, member.file_size)
        # The header from the member's first bytes alone: zipfile checks the
        # CRC where it reaches a member's end, which a small member's first
        # read does, and would say only that.
        head = _member_start(raw, member, MAX_HEADER_BYTES + MAGIC_LEN)
        if head is not None:
            _checked_layout(path, name, io.BytesIO(head), member)
        size = member.file_size
        with archive.open(member) as stream:
            try:
                shape, fortran_order, dtype, size = _checked_layout(path, name, stream, member)
                array = _npy_values(stream, shape, fortran_order, dtype)
                longer = bool(stream.read(1))
            except zipfile.BadZipfile:
                # Python 3's zipfile stops at the directory's size, and its
                # CRC then fails where the member holds more.
                if head is None or not _member_longer(raw, member, size):
                    raise
                longer = True
            if longer:
                raise _unreadable(path, 'its member %s holds more than the %d bytes its zip '
                                  'directory and .npy header say' % (name, size))
    return array


def _checked_layout(path, name, stream, member):
    layout = _npy_layout(path, stream)
    if layout is None:
        raise FormError('%s: its member %s is not a NumPy array (.npy): save the mean '
                        'with numpy.save or numpy.savez' % (path, name))
    size = layout[3]
    if size != member.file_size:
        raise _unreadable(path, 'its member %s is %d bytes by the zip directory, and %d '
                          'by its .npy header' % (name, member.file_size, size))
    return layout


def _member_data(raw, member):
    """The decompressor and the compressed bytes of an archive member in raw
    (the whole zip), by its local header; None for a compression other than
    stored or deflated (zipfile then says what it says)."""
    start = member.header_offset
    local = raw[start:start + _LOCAL_HEADER_BYTES]
    if len(local) < _LOCAL_HEADER_BYTES or local[:4] != ZIP_MAGIC:
        return None
    name_length, extra_length = struct.unpack('<HH', local[-4:])
    data = start + _LOCAL_HEADER_BYTES + name_length + extra_length
    compressed = raw[data:data + member.compress_size]
    if member.compress_type == zipfile.ZIP_STORED:
        return None, compressed
    if member.compress_type == zipfile.ZIP_DEFLATED:
        return zlib.decompressobj(-zlib.MAX_WBITS), compressed
    return None


def _member_start(raw, member, most):
    """The first `most` bytes of an archive member, or None."""
    found = _member_data(raw, member)
    if found is None:
        return None
    decompressor, compressed = found
    if decompressor is None:
        return compressed[:most]
    return decompressor.decompress(compressed, most)


def _member_longer(raw, member, size):
    """Whether an archive member expands to more than size bytes, counted
    a chunk at a time."""
    found = _member_data(raw, member)
    if found is None:
        return False
    decompressor, compressed = found
    if decompressor is None:
        return len(compressed) > size
    total = 0
    while compressed and total <= size:
        total += len(decompressor.decompress(compressed, _CHUNK))
        compressed = decompressor.unconsumed_tail
    return total > size


def read(path, raw, read_as):
    """The numeric array of a .npy file's bytes (read_as 'npy'), or of a
    .npz of one ('npz'): its header read first, so that an array of other
    things, or of more bytes than the file holds, is never made."""
    try:
        return _npy_array(path, raw) if read_as == 'npy' else _npz_array(path, raw)
    except (ValueError, zipfile.BadZipfile, zipfile.LargeZipFile, zlib.error, EOFError,
            NotImplementedError, RuntimeError) as exc:
        # NotImplementedError: a compression zipfile does not read;
        # RuntimeError: an encrypted member.
        raise _unreadable(path, exception_text(exc))
