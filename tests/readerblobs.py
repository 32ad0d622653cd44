"""The bundled reader's table of blob files, each with what a caller does to
the parsed message and whether the diff is asked for: the cases that
blobproto_to_array must convert exactly as Caffe's rule does, shared by the
reader's tests and the simple read's differential check."""
from __future__ import absolute_import

import struct

import numpy as np

import blobwire
from conversionblobs import EDGE_BITS, from_bits


EDGES = from_bits(EDGE_BITS)
OTHER = from_bits(range(0x40000000, 0x40000000 + len(EDGE_BITS)))
SHAPE = blobwire.bytes_field(7, blobwire.encode_shape([1, 2, 8]))
LEGACY = b''.join(blobwire.varint_field(n, v) for n, v in ((1, 1), (2, 2), (3, 4), (4, 2)))


def packed(number, payload):
    return blobwire.bytes_field(number, payload)


def unpacked(number, payload):
    return b''.join(blobwire.fixed32_field(number, payload[i:i + 4])
                    for i in range(0, len(payload), 4))


def rounded_doubles(blob):
    # Doubles that float32 rounds, overflows, flushes, or NaNs whose payload
    # a float cannot hold; integers and NumPy scalars.
    nan_payload = struct.unpack('<d', struct.pack('<Q', 0x7ff0000000000123))[0]
    blob.data.extend([0.1, 1e300, -1e-50, nan_payload, -float('nan'), 1 / 3., 7, 2 ** 70,
                      np.float32(0.1), np.float64(1e-40)])
    blob.shape.dim[2] += 5


def cleared_and_refilled(blob):
    blob.ClearField('data')
    blob.data.extend([2.5, -0.0])
    del blob.shape.dim[:]
    blob.shape.dim.append(2)


def built_by_hand(blob):
    blob.num, blob.channels, blob.height, blob.width = 1, 1, 2, 2
    blob.data.extend(np.frombuffer(EDGES[:16], '<f4').tolist())


def shape_set(*dims):
    def edit(blob):
        del blob.shape.dim[:]
        blob.shape.dim.extend(dims)
    return edit


def set_item(index, value):
    def edit(blob):
        blob.data[index] = value
    return edit


# (id, the file, what the caller does to the parsed message, return_diff)
BLOBS = [
    ('edge values', packed(5, EDGES) + SHAPE, None, False),
    ('edge values, legacy dims', LEGACY + packed(5, EDGES), None, False),
    ('legacy dims and a shape', LEGACY + packed(5, EDGES) + SHAPE, None, False),
    ('written unpacked', unpacked(5, EDGES) + SHAPE, None, False),
    ('several packed runs', packed(5, EDGES[:12]) + SHAPE + packed(5, EDGES[12:40])
     + packed(5, b'') + packed(5, EDGES[40:]), None, False),
    ('packed and unpacked mixed', unpacked(5, EDGES[:8]) + packed(5, EDGES[8:36])
     + unpacked(5, EDGES[36:]) + SHAPE, None, False),
    ('the diff', packed(5, OTHER) + packed(6, EDGES) + SHAPE, None, True),
    ('the data beside a diff', packed(5, EDGES) + packed(6, OTHER) + SHAPE, None, False),
    ('the diff, written unpacked', packed(5, OTHER) + unpacked(6, EDGES) + SHAPE, None, True),
    ('no diff', packed(5, EDGES) + SHAPE, shape_set(0), True),
    ('double_data too', packed(5, EDGES) + SHAPE + blobwire.packed_doubles(8, [0.1, -2.0]),
     None, False),
    ('double_data only', SHAPE + blobwire.packed_doubles(8, [0.1] * 16), shape_set(1, 0),
     False),
    ('no data, shape of no values', blobwire.bytes_field(7, blobwire.encode_shape([0])), None,
     False),
    ('no data, legacy dims of no values', blobwire.varint_field(1, 1), None, False),
    ('an empty packed run', packed(5, b'') + blobwire.varint_field(2, 0), None, False),
    # Unknown fields, some under the data's number with another wire type.
    ('unknown fields', blobwire.varint_field(15, 7) + blobwire.varint_field(5, 3)
     + blobwire.fixed64_field(5, b'\x00' * 8) + packed(200, packed(5, OTHER)) + packed(5, EDGES)
     + blobwire.fixed64_field(6, b'\x01' * 8) + SHAPE + blobwire.tag(5, 3) + blobwire.tag(5, 4),
     None, False),
    ('unknown fields under the number, no data', blobwire.varint_field(5, 3) + SHAPE,
     shape_set(0), False),
    ('a value set', packed(5, EDGES) + SHAPE, set_item(3, -0.0), False),
    ('a NaN set', packed(5, EDGES) + SHAPE, set_item(0, float('nan')), False),
    ('values appended', packed(5, EDGES) + SHAPE, rounded_doubles, False),
    ('cleared and refilled', packed(5, EDGES) + SHAPE, cleared_and_refilled, False),
    ('built with the message API', b'', built_by_hand, False),
    # Where the rule raises, the same exception.
    ('values that do not fit the shape', packed(5, EDGES) + SHAPE, shape_set(3, 5), False),
    ('values and no shape', packed(5, EDGES), None, False),
    ('values that do not fit legacy dims', blobwire.varint_field(3, 5) + packed(5, EDGES), None,
     False),
    ('cleared', packed(5, EDGES) + SHAPE, lambda blob: blob.ClearField('data'), False),
    ('a negative dim', packed(5, EDGES) + SHAPE, shape_set(-1, 4), False),
]
