"""A mean blob read from its bytes with no protobuf message, for the layouts
that Caffe's tools and tolvarin's to-blob write; every other blob is left
to the protobuf runtime (blob_array gives None for it).

The layout: the top-level fields of Caffe's BlobProto below, in any order,
each at most once, and nothing else.

    tag   field                         value
    0x08  1 num                         int32, a varint
    0x10  2 channels                    int32, a varint
    0x18  3 height                      int32, a varint
    0x20  4 width                       int32, a varint
    0x2a  5 data, packed                a length, then 4 bytes a float32 value,
                                        little-endian
    0x3a  7 shape, a BlobShape          a length, then nothing or one field:
          0x0a  1 dim, packed           a length, then an int64 varint a dim

An int32 is its varint's low 32 bits, an int64 its low 64, as two's
complement (a negative value takes ten bytes); a varint may be longer than
it needs. The array is the bundled blobproto_to_array's: the values widened
to float64, shaped (num, channels, height, width) where any of the four is
there (0 for those that are not), else shape.dim.

blob_array answers only where it is sure to give that array to the bit: its
result must never depend on the protobuf runtime or its version. So it
gives None, and the runtime decides, for anything but the layout (a field
twice, data in several runs or a float a tag, dims a varint a tag, diff,
double_data, unknown fields, groups), for a tag in more than one byte, a
varint past 64 bits, a length in more than five bytes (the C++ runtime
refuses those) or from 2**31 - 1 on (upb refuses those; and a blob of
that size), a shape that is not four dims, none negative, that the values fill (NumPy's
reshape takes a -1 as whatever fits), a blob of no values (NumPy makes an
empty array of protobuf 7's field float32, of earlier ones' float64), and
any NaN among the values (protobuf's Python runtime makes every NaN one of
its own; upb keeps each); and so for any bytes the runtime refuses. It
never raises on any bytes.
"""
from __future__ import absolute_import

import struct

import numpy as np

from tolvarin import wholeblob

LEGACY_TAGS = (0x08, 0x10, 0x18, 0x20)  # num, channels, height, width
DATA_TAG = 0x2a
SHAPE_TAG = 0x3a
DIM_TAG = 0x0a
LENGTH_TAGS = (DATA_TAG, SHAPE_TAG)
TAGS = LEGACY_TAGS + LENGTH_TAGS

# upb takes no length from 2**31 - 1 on, the C++ runtime none in more than
# five bytes.
LONGEST = (1 << 31) - 2
MOST_LENGTH_BYTES = 5
# Four dims of ten bytes each at most: a longer run is no mean's shape.
LONGEST_DIMS = 40

_BYTE = struct.Struct('B')


def blob_array(serialized):
    """The float64 array of shape (num, channels, height, width) or
    shape.dim that the bundled reader makes of the blob serialized, or None
    where the bytes are not the layout or it cannot be sure (the module's
    docstring says when)."""
    if len(serialized) > LONGEST:
        return None
    fields = _fields(serialized)
    if fields is None:
        return None
    dims = _dims(serialized, fields)
    start, end = fields.get(DATA_TAG, (0, 0))
    if dims is None or (end - start) % 4:
        return None
    count = (end - start) // 4
    if not count or not _fits(dims, count):
        return None
    narrow = np.frombuffer(serialized, '<f4', count, start)
    # Widened first: a first pass over bytes just read is slow, and the
    # cast makes it. A NaN sets the invalid flag, of which NumPy would warn,
    # in the cast (a signalling one) and in the comparisons of min, whose
    # least value is a NaN where any is: one pass, nothing made of the
    # values' size.
    with np.errstate(invalid='ignore'):
        wide = narrow.astype(np.float64)
        if np.isnan(narrow.min()):
            return None
    return wide.reshape(dims)


def _fields(raw):
    """{tag: value} of the top-level fields of raw: an int32 for a legacy
    dim, (start, end) of the value for the data and the shape; None unless
    raw is those fields alone, each once, each tag in its one byte."""
    fields = {}
    position = 0
    for number, _, start, end in wholeblob.walk(raw, most=len(TAGS)):
        if number is None:
            return None  # cut short, a tag that ends the message, a field too many
        # Each of TAGS is a whole tag in one byte: a tag in more would start
        # with a byte of 0x80 or more.
        tag = _BYTE.unpack_from(raw, position)[0]
        if tag not in TAGS or tag in fields:
            return None
        if tag in LENGTH_TAGS:
            if not _plain_length(position, start, end):
                return None
            fields[tag] = start, end
        else:
            value = wholeblob.varint(raw, start)[0]
            if value >> 64:
                return None
            fields[tag] = _signed(value, 32)
        position = end
    return fields


def _dims(raw, fields):
    """The dims blobproto_to_array shapes the values by, as a list; None
    where the shape is not the layout's, even where the legacy dims win."""
    shape = []
    if SHAPE_TAG in fields:
        start, end = fields[SHAPE_TAG]
        shape = _shape_dims(raw[start:end])
        if shape is None:
            return None
    if any(tag in fields for tag in LEGACY_TAGS):
        return [fields.get(tag, 0) for tag in LEGACY_TAGS]
    return shape


def _shape_dims(shape):
    """The int64 dims of a BlobShape's bytes, or None unless they hold at
    most one field, a packed run of dims."""
    dims = []
    for number, _, start, end in wholeblob.walk(shape, most=1):
        if number is None or _BYTE.unpack_from(shape, 0)[0] != DIM_TAG:
            return None
        if not _plain_length(0, start, end) or end - start > LONGEST_DIMS:
            return None
        position = start
        while position < end:
            value = wholeblob.varint(shape, position)
            if value is None or value[1] > end or value[0] >> 64:
                return None
            dims.append(_signed(value[0], 64))
            position = value[1]
    return dims


def _plain_length(position, start, end):
    """Whether the length of the field whose one-byte tag is at position
    and whose value runs from start to end is one every runtime takes: in
    five bytes at most (protobuf's C++ runtime reads no longer one), and
    below 2**31 - 1 (upb takes none from there)."""
    return start - position - 1 <= MOST_LENGTH_BYTES and end - start <= LONGEST


def _signed(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def _fits(dims, count):
    """Whether NumPy reshapes count values to dims for sure, and to a shape
    of four axes: no dim negative (-1 would stand for whatever fits)."""
    if len(dims) != 4 or any(dim < 0 for dim in dims):
        return False
    product = 1
    for dim in dims:
        product *= dim
    return product == count
