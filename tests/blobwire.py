"""Minimal protobuf wire-format writer for Caffe BlobProto messages.

Kept independent of the protobuf library so that the code producing test
files is not the code that later parses them.
"""

import struct

_VARINT = 0
_LENGTH_DELIMITED = 2


def varint(value):
    # Negative int32/int64 values go out as their 64-bit two's complement.
    if value < 0:
        value += 1 << 64
    out = bytearray()
    while True:
        byte = value & 0x7f
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def tag(number, wire_type):
    return varint((number << 3) | wire_type)


def varint_field(number, value):
    return tag(number, _VARINT) + varint(value)


def bytes_field(number, payload):
    return tag(number, _LENGTH_DELIMITED) + varint(len(payload)) + payload


def packed_floats(number, values):
    return bytes_field(number, struct.pack('<%df' % len(values), *values))


def packed_doubles(number, values):
    return bytes_field(number, struct.pack('<%dd' % len(values), *values))


def packed_varints(number, values):
    return bytes_field(number, b''.join(varint(v) for v in values))


def encode_shape(dims):
    return packed_varints(1, list(dims))


def encode_blob(data=None, shape=None, num=None, channels=None, height=None,
                width=None, diff=None, double_data=None):
    """Return BlobProto bytes holding only the fields that were given.

    Fields are written in field-number order, as protobuf serializers do.
    """
    out = []
    for number, value in ((1, num), (2, channels), (3, height), (4, width)):
        if value is not None:
            out.append(varint_field(number, value))
    if data is not None:
        out.append(packed_floats(5, list(data)))
    if diff is not None:
        out.append(packed_floats(6, list(diff)))
    if shape is not None:
        out.append(bytes_field(7, encode_shape(shape)))
    if double_data is not None:
        out.append(packed_doubles(8, list(double_data)))
    return b''.join(out)


def write_blob(path, **fields):
    with open(str(path), 'wb') as f:
        f.write(encode_blob(**fields))


# Raw pieces for malformed files: a field of any wire type, whatever its
# number's type in the message.

def fixed32_field(number, payload):
    assert len(payload) == 4
    return tag(number, 5) + payload


def fixed64_field(number, payload):
    assert len(payload) == 8
    return tag(number, 1) + payload


def length_prefix_field(number, length, payload):
    """A length-delimited field whose prefix says length, whatever follows."""
    return tag(number, _LENGTH_DELIMITED) + varint(length) + payload
