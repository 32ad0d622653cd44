"""The blobs of the conversion tables: float32 values at the edges, by their
bits, and BLOBS, the blob files the Python 3 conversion is checked on
against the 2.7 module, byte for byte, and the forms start from."""
from __future__ import absolute_import, division, print_function, unicode_literals

import struct

import blobwire


def from_bits(bits):
    return struct.pack('<%dI' % len(bits), *bits)


# Quiet and signalling NaNs with payloads, infinities, zeros, denormals, the
# extremes of the normal range, a value a double would round.
EDGE_BITS = [0x7fc00000, 0x7fc00001, 0xffc12345, 0x7f800001, 0x7fbfffff, 0xff800001,
             0x7f800000, 0xff800000, 0x80000000, 0x00000000, 0x00000001, 0x807fffff,
             0x00800000, 0x7f7fffff, 0xff7fffff, 0x3dcccccd]
EDGES = from_bits(EDGE_BITS)
OTHER = from_bits(range(0x40000000, 0x40000000 + len(EDGE_BITS)))
SHAPE = blobwire.bytes_field(7, blobwire.encode_shape([1, 2, 2, 4]))
LEGACY = b''.join(blobwire.varint_field(n, v) for n, v in ((1, 1), (2, 2), (3, 4), (4, 2)))
MANY = from_bits([(i * 2654435761) & 0xffffffff for i in range(3 * 32 * 32)])


def packed(number, payload):
    return blobwire.bytes_field(number, payload)


def unpacked(number, payload):
    return b''.join(blobwire.fixed32_field(number, payload[i:i + 4])
                    for i in range(0, len(payload), 4))


def sample(layout, chw):
    # test_save's table: values float32 rounds, both ways of giving dims.
    values = [i * 0.1 - 1.7 for i in range(chw[0] * chw[1] * chw[2])]
    if layout == 'shape':
        return blobwire.encode_blob(data=values, shape=(1,) + chw)
    return blobwire.encode_blob(data=values, num=1, channels=chw[0], height=chw[1], width=chw[2])


# (id, the blob file's bytes)
BLOBS = (
    [('%s %dx%dx%d' % ((layout,) + chw), sample(layout, chw))
     for layout in ('legacy dims', 'shape') for chw in [(2, 3, 4), (1, 1, 1), (3, 1, 5), (2, 0, 3)]]
    + [
        ('edge values', packed(5, EDGES) + SHAPE),
        ('edge values, legacy dims', LEGACY + packed(5, EDGES)),
        ('legacy dims and a shape', LEGACY + packed(5, EDGES) + SHAPE),
        ('written unpacked', unpacked(5, EDGES) + SHAPE),
        ('several packed runs', packed(5, EDGES[:12]) + SHAPE + packed(5, EDGES[12:40])
         + packed(5, b'') + packed(5, EDGES[40:])),
        ('packed and unpacked mixed', unpacked(5, EDGES[:8]) + packed(5, EDGES[8:36])
         + unpacked(5, EDGES[36:]) + SHAPE),
        ('the data beside a diff', packed(5, EDGES) + packed(6, OTHER) + SHAPE),
        ('double_data too', packed(5, EDGES) + SHAPE + blobwire.packed_doubles(8, [0.1, -2.0])),
        ('an empty packed run, legacy dims of no values', packed(5, b'')
         + blobwire.varint_field(1, 1) + blobwire.varint_field(2, 0)),
        ('unknown fields', blobwire.varint_field(15, 7) + blobwire.varint_field(5, 3)
         + blobwire.fixed64_field(5, b'\x00' * 8) + packed(200, packed(5, OTHER))
         + packed(5, EDGES) + blobwire.fixed64_field(6, b'\x01' * 8) + SHAPE
         + blobwire.tag(5, 3) + blobwire.tag(5, 4)),
        ('many values of every kind', packed(5, MANY)
         + blobwire.bytes_field(7, blobwire.encode_shape([1, 3, 32, 32]))),
        # Where the module fails, the same exception.
        ('double_data only', SHAPE + blobwire.packed_doubles(8, [0.1] * 16)),
        ('no data, a shape of no values', blobwire.bytes_field(7, blobwire.encode_shape([0]))),
        ('values that do not fit the shape', packed(5, EDGES[:20]) + SHAPE),
        ('values and no shape', packed(5, EDGES)),
        ('three axes', packed(5, EDGES) + blobwire.bytes_field(7, blobwire.encode_shape([2, 2, 4]))),
        ('first axis two', packed(5, EDGES + EDGES) + blobwire.bytes_field(
            7, blobwire.encode_shape([2, 2, 2, 4]))),
        ('not a blob', b'\xff\xff\xff'),
        ('a trailing zero tag', packed(5, EDGES) + SHAPE + b'\x00'),
        ('a trailing end-group tag', packed(5, EDGES) + SHAPE + b'\x74'),
        ('a trailing tag past 32 bits', packed(5, EDGES) + SHAPE + b'\x80\x80\x80\x80\x10'),
    ]
)
