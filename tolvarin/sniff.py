"""What a file that failed to read as a mean is, told by its first bytes,
and what to do with it: the words of the command's failure lines. Nothing
here raises on any bytes."""
from __future__ import absolute_import

import os
import stat

from tolvarin import wholeblob

# The bytes read of an input that failed, to tell what it is: a mean blob's
# fields are all walked within its file, so a file up to this size is read
# whole; a larger one only far enough for its magic.
MOST_READ = 1 << 30
HEAD = 4096

NPY_MAGIC = b'\x93NUMPY'
ZIP_MAGIC = b'PK\x03\x04'
PNG_MAGIC = b'\x89PNG\r\n\x1a\n'
JPEG_MAGIC = b'\xff\xd8\xff'

# BlobProto's fields and their wire types: num, channels, height, width,
# data, diff, shape, double_data, double_diff. A repeated number may come
# packed or one value at a time.
BLOB_FIELDS = {1: (0,), 2: (0,), 3: (0,), 4: (0,), 5: (2, 5), 6: (2, 5), 7: (2,),
               8: (2, 1), 9: (2, 1)}
LEGACY = (1, 2, 3, 4)
# Bytes no text file holds: the control characters but tab, newline, form
# feed and carriage return.
CONTROLS = frozenset(range(32)) - frozenset(bytearray(b'\t\n\x0c\r')) | frozenset([127])

WHAT = {
    'npy': 'a NumPy .npy file',
    'npz': 'a NumPy .npz file',
    'png': 'a PNG image',
    'jpeg': 'a JPEG image',
    'text': 'a text file, such as a prototxt',
    'blob': 'a Caffe blob',
}

FROM_IMAGE = 'for a mean picture, tolvarin from-image %s MEAN_BIN'
FROM_VALUES = ("for a prototxt's mean_value numbers, tolvarin from-values V1 V2 V3 "
               "--size HEIGHT WIDTH OUT")
MEAN_FILE = "give the mean file itself, the .binaryproto that Caffe's compute_image_mean writes"
# What to do with a file of each kind, where a Caffe blob was wanted, and
# where a NumPy file was.
BLOB_HINTS = {
    'npy': 'to make a blob of it, tolvarin to-blob %s MEAN_BIN',
    'npz': 'to make a blob of it, tolvarin to-blob %s MEAN_BIN',
    'png': FROM_IMAGE,
    'jpeg': FROM_IMAGE,
    'text': FROM_VALUES,
}
ARRAY_HINTS = {
    'blob': 'to make a .npy of it, tolvarin %s MEAN_NPY',
    'png': FROM_IMAGE,
    'jpeg': FROM_IMAGE,
    'text': FROM_VALUES,
}
SAVE_ARRAY = 'save the mean with numpy.save'


def head(path):
    """The bytes of path to tell what it is by, or None where it cannot be
    read again (standard input or a FIFO, read once already) or not at all."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            return None
        with open(path, 'rb') as f:
            return f.read(MOST_READ if status.st_size <= MOST_READ else HEAD)
    except (IOError, OSError):
        return None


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


def kind(raw):
    """'empty', 'npy', 'npz', 'png', 'jpeg', 'blob', 'text', or None for
    bytes this cannot tell."""
    if raw is None:
        return None
    if not raw:
        return 'empty'
    for magic, name in ((NPY_MAGIC, 'npy'), (ZIP_MAGIC, 'npz'), (PNG_MAGIC, 'png'),
                        (JPEG_MAGIC, 'jpeg')):
        if raw.startswith(magic):
            return name
    if blob_fields(raw) is not None:
        return 'blob'
    if _is_text(raw):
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
        shape_raw = raw[start:end]
        for number, wire_type, dim_start, dim_end in wholeblob.walk(shape_raw, 1 << 16):
            if number == 1 and wire_type in (0, 2):  # one dim, or packed dims
                dims.extend(_varints(shape_raw, dim_start, dim_end))
    return tuple(dims)


def shape_text(shape):
    if len(shape) == 1:
        return '(%d,)' % shape[0]
    return '(%s)' % ', '.join('%d' % n for n in shape)


def _blob_fault(raw):
    """What is wrong with a blob as a mean, and what to do, or None."""
    fields = blob_fields(raw)
    shape = blob_shape(raw, fields)
    values = _count(fields.get(5, ()), 4)
    doubles = _count(fields.get(8, ()), 8)
    expected = 1
    for n in shape:
        expected *= n
    if not values and doubles:
        return ("a Caffe blob with its values in double_data, which Caffe's blobproto_to_array "
                "does not read", "write them as float data, as Caffe's compute_image_mean does")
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
    if found is None:
        return _line(path, 'not a Caffe blob', error, MEAN_FILE)
    hint = BLOB_HINTS[found]
    return _line(path, 'not a Caffe blob but %s' % WHAT[found], error,
                 hint % path if '%s' in hint else hint)


def not_an_array(path, raw):
    """The line, after 'tolvarin: ', for the file path that is no NumPy
    .npy or .npz file."""
    found = kind(raw)
    if found == 'empty':
        return _line(path, 'an empty file, not a NumPy .npy or .npz file', None, SAVE_ARRAY)
    if found not in ARRAY_HINTS:
        return _line(path, 'not a NumPy .npy or .npz file', None, SAVE_ARRAY)
    hint = ARRAY_HINTS[found]
    return _line(path, 'not a NumPy .npy or .npz file but %s' % WHAT[found], None,
                 hint % path if '%s' in hint else hint)
