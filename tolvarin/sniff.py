"""What a file that failed to read as a mean is, told by its first bytes,
and what to do with it: the words of the command's failure lines. Nothing
here raises on any bytes.

A file is read again only as far as its line needs: its start, and for
bytes that walk as a blob's fields or a net's the few bytes at each field's
start; a blob's run of values is counted by its length, never read."""
from __future__ import absolute_import

import contextlib
import io
import os
import stat
import struct
import zlib

from tolvarin import wholeblob

# The start of a file read again to tell what it is; a file of up to this
# size is read whole. The first HEAD bytes tell a text file.
START = 1 << 16
HEAD = 4096
# A larger file is read a page at a time where a walk asks for its bytes,
# the last few pages kept.
PAGE = 1 << 12
PAGES_KEPT = 16
# A blob's shape holds a few dims: a longer shape is read this far.
MOST_SHAPE = 1 << 16

NPY_MAGIC = b'\x93NUMPY'
ZIP_MAGIC = b'PK\x03\x04'
PNG_MAGIC = b'\x89PNG\r\n\x1a\n'
JPEG_MAGIC = b'\xff\xd8\xff'
GZIP_MAGIC = b'\x1f\x8b'
# A zip member's local header: its name's length at 26, the name at 30.
ZIP_NAME = struct.Struct('<H')
# A tar header's magic, at 257 of its first 512 bytes (ustar, GNU tar's too).
TAR_MAGIC, TAR_MAGIC_AT = b'ustar', 257
# A page that a failed download gives instead of the file, and a Git LFS
# pointer that stands where the file was not fetched, by their first bytes
# (whitespace and a byte-order mark before a page's left out).
HTML_STARTS = (b'<!doctype html', b'<html')
LFS_START = b'version https://git-lfs.github.com/'

# BlobProto's fields and their wire types: num, channels, height, width,
# data, diff, shape, double_data, double_diff. A repeated number may come
# packed or one value at a time.
BLOB_FIELDS = {1: (0,), 2: (0,), 3: (0,), 4: (0,), 5: (2, 5), 6: (2, 5), 7: (2,),
               8: (2, 1), 9: (2, 1)}
LEGACY = (1, 2, 3, 4)
# NetParameter's top-level fields and their wire types: name, layers,
# input, input_dim, force_backward, state, debug_info, input_shape, layer.
# A net's binary file (a .caffemodel) starts with its name or a layer.
NET_FIELDS = {1: (2,), 2: (2,), 3: (2,), 4: (0, 2), 5: (0,), 6: (2,), 7: (0,), 8: (2,),
              100: (2,)}
NET_LAYERS = (2, 100)
# Bytes no text file holds: the control characters but tab, newline, form
# feed and carriage return.
CONTROLS = frozenset(range(32)) - frozenset(bytearray(b'\t\n\x0c\r')) | frozenset([127])

WHAT = {
    'npy': 'a NumPy .npy file',
    'npz': 'a NumPy .npz file',
    'zip': 'a zip archive that is no NumPy .npz',
    'gzip': 'a gzip-compressed file',
    'targz': 'a gzip-compressed tar archive',
    'png': 'a PNG image',
    'jpeg': 'a JPEG image',
    'html': 'an HTML page, such as a failed download leaves',
    'lfs': 'a Git LFS pointer, which stands for a file Git LFS has not fetched',
    'text': 'a text file, such as a prototxt',
    'blob': 'a Caffe blob',
}
# A net's binary file where a mean was wanted (where a net's description
# was, tolvarin.preprocess names it in its own words).
NET = 'a Caffe net with its trained weights (a .caffemodel)'

FROM_IMAGE = 'for a mean picture, tolvarin from-image %s MEAN_BIN'
FROM_VALUES = ("for a prototxt's mean_value numbers, tolvarin from-values V1 V2 V3 "
               "--size HEIGHT WIDTH OUT")
MEAN_FILE = "give the mean file itself, the .binaryproto that Caffe's compute_image_mean writes"
OWN_FILE = ("the mean is a file of its own: the mean.binaryproto of the net's training set, or "
            "the mean_value numbers of its prototxt, which tolvarin preprocess reads")
# gunzip leaves NAME of NAME.gz; a file of another name is unpacked to one.
GUNZIP = 'unpack it, gunzip %s, and give %s'
GUNZIP_TO = 'unpack it, gunzip -c %s > %s, and give %s'
# What to do with a file of each kind, where a Caffe blob was wanted, and
# where a NumPy file was.
PACKED = {
    'gzip': GUNZIP,
    'zip': 'unpack it, unzip %s, and give the mean file it holds',
    'targz': 'unpack it, tar xzf %s, and give the mean file it holds',
    'html': 'download the file again, by a link to the file itself',
    'lfs': 'fetch the file with git lfs pull, in its repository',
}
BLOB_HINTS = dict(PACKED, **{
    'npy': 'to make a blob of it, tolvarin to-blob %s MEAN_BIN',
    'npz': 'to make a blob of it, tolvarin to-blob %s MEAN_BIN',
    'png': FROM_IMAGE,
    'jpeg': FROM_IMAGE,
    'text': FROM_VALUES,
})
ARRAY_HINTS = dict(PACKED, **{
    'blob': 'to make a .npy of it, tolvarin %s MEAN_NPY',
    'png': FROM_IMAGE,
    'jpeg': FROM_IMAGE,
    'text': FROM_VALUES,
})
SAVE_ARRAY = 'save the mean with numpy.save'


class FileBytes(object):
    """The bytes of a file open for reading (a seekable binary stream), read
    as far as they are asked for: len() is its size as it was opened, its
    first START bytes are read at once, and a slice past them reads its own
    bytes alone (one within a page, that page; the last few pages are
    kept). A read that fails gives no bytes, as the end of the file does."""

    def __init__(self, stream):
        self._stream = stream
        self._pages = {}
        stream.seek(0, io.SEEK_END)
        self._size = stream.tell()
        self._start = self._read_at(0, START)

    def __len__(self):
        return self._size

    def __getitem__(self, key):
        if not isinstance(key, slice):
            raise TypeError('FileBytes gives its bytes by a slice')
        start, stop, step = key.indices(self._size)
        if step != 1:
            raise ValueError('FileBytes gives its bytes by a slice of step 1')
        if stop <= start:
            return b''
        if stop <= len(self._start):
            return self._start[start:stop]
        page = start // PAGE
        if stop > (page + 1) * PAGE:
            return self._read_at(start, stop - start)
        offset = start - page * PAGE
        return self._page(page)[offset:offset + stop - start]

    def _page(self, page):
        if page not in self._pages:
            if len(self._pages) >= PAGES_KEPT:
                self._pages.clear()  # a walk goes forward: those behind it are done
            self._pages[page] = self._read_at(page * PAGE, PAGE)
        return self._pages[page]

    def _read_at(self, position, size):
        try:
            self._stream.seek(position)
            return self._stream.read(size) or b''
        except (IOError, OSError, ValueError):
            return b''


@contextlib.contextmanager
def opened(path):
    """The bytes of the file at path to tell what it is by, as far as they
    are asked for: bytes for a file of up to START bytes, else FileBytes,
    open until the block ends; None where the file cannot be read again
    (standard input or a FIFO, read once already) or not at all."""
    stream = None
    try:
        if stat.S_ISREG(os.stat(path).st_mode):
            stream = io.open(path, 'rb', buffering=0)
    except (IOError, OSError):
        pass
    if stream is None:
        yield None
        return
    with stream:
        yield _contents(stream)


def _contents(stream):
    try:
        if os.fstat(stream.fileno()).st_size > START:
            return FileBytes(stream)
        return stream.read(START)
    except (IOError, OSError, ValueError):
        return None


def not_a_blob_file(name, path, error=None):
    """not_a_blob's line for the input name, read again from path (or not,
    where it cannot be) as far as the line needs."""
    with opened(path) as raw:
        return not_a_blob(name, raw, error)


def _is_text(raw):
    sample = raw[:HEAD]
    try:
        sample.decode('utf-8')
    except UnicodeDecodeError as exc:
        if exc.start < len(sample) - 3:  # not only a character cut at the end
            return False
    return not any(byte in CONTROLS for byte in bytearray(sample))


def blob_fields(raw):
    """{field number: [(wire type, start of value, end), ...]} of a blob's
    bytes, or None where they are not BlobProto's fields to the end."""
    fields = {}
    for number, wire_type, start, end in wholeblob.walk(raw, most=1 << 16):
        if number is None or wire_type not in BLOB_FIELDS.get(number, ()):
            return None
        fields.setdefault(number, []).append((wire_type, start, end))
    return fields if fields else None


def _is_net(raw):
    """Whether bytes start as a Caffe net's binary file: its name or a layer
    first, and each field one of a net's up to its first layer, which may
    run past the end (a file cut short)."""
    first = True
    for number, wire_type, start, _ in wholeblob.walk(raw, most=1 << 16):
        if number is None:
            if wire_type != wholeblob.CUT:
                return False
            tag = wholeblob.varint(raw, start)[0]  # of the field cut short
            number, wire_type = tag >> 3, tag & 7
        if wire_type not in NET_FIELDS.get(number, ()):
            return False
        if number in NET_LAYERS:
            return True
        if first and number != 1:
            return False
        first = False
    return False


def _zip_of_arrays(start):
    """Whether a zip archive's first member, by its local header, is a .npy
    file, as every member of NumPy's .npz is."""
    if len(start) < 30:
        return False
    size = ZIP_NAME.unpack_from(start, 26)[0]
    name = start[30:30 + size]
    return len(name) == size and name.endswith(b'.npy')


def _holds_tar(start):
    """Whether gzip-compressed bytes unpack to a tar archive, by the first
    512 bytes they unpack to."""
    try:
        block = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(start, 512)
    except zlib.error:
        return False
    return block[TAR_MAGIC_AT:TAR_MAGIC_AT + len(TAR_MAGIC)] == TAR_MAGIC


def _is_html(start):
    page = start[:256].lstrip(b' \t\r\n\x0c')
    if page.startswith(b'\xef\xbb\xbf'):
        page = page[3:].lstrip(b' \t\r\n\x0c')
    return page.lower().startswith(HTML_STARTS)


def kind(raw):
    """'empty', 'npy', 'npz', 'zip', 'gzip', 'targz', 'png', 'jpeg', 'html',
    'lfs', 'blob', 'net', 'text', or None for bytes this cannot tell. raw is
    bytes, or anything that gives them by a slice (FileBytes)."""
    if raw is None:
        return None
    if not len(raw):
        return 'empty'
    start = raw[:START]
    if start.startswith(ZIP_MAGIC):
        return 'npz' if _zip_of_arrays(start) else 'zip'
    if start.startswith(GZIP_MAGIC):
        return 'targz' if _holds_tar(start) else 'gzip'
    for magic, name in ((NPY_MAGIC, 'npy'), (PNG_MAGIC, 'png'), (JPEG_MAGIC, 'jpeg'),
                        (LFS_START, 'lfs')):
        if start.startswith(magic):
            return name
    if _is_html(start):
        return 'html'
    if blob_fields(raw) is not None:
        return 'blob'
    if _is_net(raw):
        return 'net'
    if _is_text(start):
        return 'text'
    return None


def _varints(raw, start, end):
    values = []
    while start < end:
        value = wholeblob.varint(raw, start)
        if value is None:
            return values
        values.append(value[0])
        start = value[1]
    return values


def _count(entries, size):
    # Values of a repeated fixed-size field, packed or one at a time.
    return sum((end - start) // size if wire_type == 2 else 1
               for wire_type, start, end in entries)


def blob_shape(raw, fields):
    """The shape Caffe's blobproto_to_array gives a blob: the legacy num,
    channels, height, width (0 where unset) when any is set, else its
    shape.dim."""
    if any(number in fields for number in LEGACY):
        return tuple(_varints(raw, *fields[number][-1][1:])[-1] if number in fields else 0
                     for number in LEGACY)
    dims = []
    for _, start, end in fields.get(7, ()):
        shape_raw = raw[start:min(end, start + MOST_SHAPE)]
        for number, wire_type, dim_start, dim_end in wholeblob.walk(shape_raw, 1 << 16):
            if number == 1 and wire_type in (0, 2):  # one dim, or packed dims
                dims.extend(_varints(shape_raw, dim_start, dim_end))
    return tuple(dims)


def shape_text(shape):
    if len(shape) == 1:
        return '(%d,)' % shape[0]
    return '(%s)' % ', '.join('%d' % n for n in shape)


def _product(numbers):
    product = 1
    for n in numbers:
        product *= n
    return product


def _blob_fault(raw):
    """What is wrong with a blob as a mean, and what to do, or None."""
    fields = blob_fields(raw)
    shape = blob_shape(raw, fields)
    values = _count(fields.get(5, ()), 4)
    doubles = _count(fields.get(8, ()), 8)
    expected = _product(shape)
    if not values and doubles:
        return ("a Caffe blob with its values in double_data, which Caffe's blobproto_to_array "
                "does not read", "write them as float data, as Caffe's compute_image_mean does")
    legacy = any(number in fields for number in LEGACY)
    if legacy and shape[0] == 0 and all(shape[1:]) and values == _product(shape[1:]):
        return ('a Caffe blob with %s, so of shape %s, though its %d values are one %s image'
                % ('num 0' if 1 in fields else 'num missing, which Caffe takes for 0',
                   shape_text(shape), values, shape_text(shape[1:])),
                'write it again with num 1, or make it with tolvarin to-blob from the '
                'mean\'s array')
    if values != expected:
        return ('a Caffe blob of %d values, not the %d of its shape %s'
                % (values, expected, shape_text(shape)),
                'the file is cut short or damaged: copy or make it again')
    if len(shape) != 4 or shape[0] != 1:
        return ('a blob of shape %s, not one mean image' % shape_text(shape),
                'a mean blob has shape (1, C, H, W)')
    return None


def _line(path, what, error, hint):
    return '%s: %s%s%s' % (path, what, ' (%s)' % error if error else '',
                           ': ' + hint if hint else '')


def _hint(hints, found, path, placeholder):
    # placeholder: the file a gzip file's hint unpacks it to, where its name
    # ends in no .gz.
    hint = hints[found]
    if hint is GUNZIP:
        if path.endswith('.gz') and len(path) > 3:
            return GUNZIP % (path, path[:-3])
        return GUNZIP_TO % (path, placeholder, placeholder)
    return hint % path if '%s' in hint else hint


def not_a_blob(path, raw, error=None):
    """The line, after 'tolvarin: ', for the file path (its bytes raw, or
    None where they cannot be read again) that failed to read as a Caffe
    mean blob with error (the exception's own text, or None)."""
    found = kind(raw)
    if found == 'blob':
        fault = _blob_fault(raw)
        if fault is not None:
            return _line(path, fault[0], error, fault[1])
        return _line(path, 'not a Caffe mean blob', error, MEAN_FILE)
    if found == 'empty':
        return _line(path, 'an empty file, not a Caffe blob', error, MEAN_FILE)
    if found == 'net':
        return _line(path, NET + ', not a mean blob', error, OWN_FILE)
    if found is None:
        return _line(path, 'not a Caffe blob', error, MEAN_FILE)
    return _line(path, 'not a Caffe blob but %s' % WHAT[found], error,
                 _hint(BLOB_HINTS, found, path, 'MEAN_BIN'))


def not_an_array(path, raw):
    """The line, after 'tolvarin: ', for the file path that is no NumPy
    .npy or .npz file."""
    found = kind(raw)
    if found == 'empty':
        return _line(path, 'an empty file, not a NumPy .npy or .npz file', None, SAVE_ARRAY)
    if found == 'net':
        return _line(path, 'not a NumPy .npy or .npz file but %s' % NET, None, OWN_FILE)
    if found not in ARRAY_HINTS:
        return _line(path, 'not a NumPy .npy or .npz file', None, SAVE_ARRAY)
    return _line(path, 'not a NumPy .npy or .npz file but %s' % WHAT[found], None,
                 _hint(ARRAY_HINTS, found, path, 'MEAN_NPY'))
