"""A Caffe-compatible reader of mean blobs, for machines without Caffe.

It holds the two messages of Caffe's caffe.proto that a mean blob uses,
BlobShape and BlobProto, with Caffe's field numbers and types, on the real
protobuf runtime, and blobproto_to_array and array_to_blobproto with the
rules of Caffe's caffe.io. tolvarin.reader hands them to the code that
reads or writes a blob where Caffe's own do not import.

install() puts them under Caffe's names, for the native module
data.tolvarin, whose statements import caffe.proto.caffe_pb2 and caffe.io
by name: only the 2.7 command's own process calls it. That caffe_pb2's
BlobProto parses only whole: tolvarin.wholeblob.whole_message_class(BlobProto)
makes WholeBlob wrappers of a BlobProto that refuse bytes left over after the
message (the C++ runtime would take what it could parse, with only a
warning) and keep the bytes they parsed, so that blobproto_to_array reads
the floats from them in place.
"""
from __future__ import absolute_import

import sys
import types

import numpy as np
from google.protobuf import descriptor_pool
from google.protobuf import message
from google.protobuf.internal import containers

from tolvarin import wholeblob
from tolvarin._compat import copyreg, is_repeated, message_type_class, protobuf_runtime
from tolvarin.blobformat import LEGACY_DIMS
from tolvarin.narrowing import FLOAT32_MAX, to_float32, to_float64, widened
_PROTO_FILE = 'tolvarin/caffe_compat.proto'

# The serialized FileDescriptorProto of this file, as protoc writes it into a
# generated module (the tests build it field by field to check it):
#
#   // tolvarin/caffe_compat.proto
#   syntax = "proto2";
#   package caffe;
#   message BlobShape {
#     repeated int64 dim = 1 [packed = true];
#   }
#   message BlobProto {
#     optional BlobShape shape = 7;
#     repeated float data = 5 [packed = true];
#     repeated float diff = 6 [packed = true];
#     repeated double double_data = 8 [packed = true];
#     repeated double double_diff = 9 [packed = true];
#     optional int32 num = 1 [default = 0];
#     optional int32 channels = 2 [default = 0];
#     optional int32 height = 3 [default = 0];
#     optional int32 width = 4 [default = 0];
#   }
_SERIALIZED_FILE = (
    b'\n\x1btolvarin/caffe_compat.proto\x12\x05caffe'
    b'"\x1c\n\tBlobShape\x12\x0f\n\x03dim\x18\x01 \x03(\x03B\x02\x10\x01'
    b'"\xcc\x01\n\tBlobProto'
    b'\x12\x1f\n\x05shape\x18\x07 \x01(\x0b2\x10.caffe.BlobShape'
    b'\x12\x10\n\x04data\x18\x05 \x03(\x02B\x02\x10\x01'
    b'\x12\x10\n\x04diff\x18\x06 \x03(\x02B\x02\x10\x01'
    b'\x12\x17\n\x0bdouble_data\x18\x08 \x03(\x01B\x02\x10\x01'
    b'\x12\x17\n\x0bdouble_diff\x18\t \x03(\x01B\x02\x10\x01'
    b'\x12\x0e\n\x03num\x18\x01 \x01(\x05:\x010'
    b'\x12\x13\n\x08channels\x18\x02 \x01(\x05:\x010'
    b'\x12\x11\n\x06height\x18\x03 \x01(\x05:\x010'
    b'\x12\x10\n\x05width\x18\x04 \x01(\x05:\x010'
    b'b\x06proto2')

# A message of this module's own, beside Caffe's two:
#
#   // tolvarin/caffe_compat_runs.proto
#   syntax = "proto2";
#   package tolvarin;
#   message FloatRuns {
#     optional bytes data = 5;
#     optional bytes diff = 6;
#   }
#
# A bytes field is written as tag, length and bytes, as a packed repeated
# field of the same number is: FloatRuns holding the little-endian float32
# values of a blob's data (or diff) serializes to exactly the run that the
# blob's own serialization writes for that field.
_SERIALIZED_RUNS_FILE = (
    b'\n\x20tolvarin/caffe_compat_runs.proto\x12\x08tolvarin'
    b'"\'\n\tFloatRuns'
    b'\x12\x0c\n\x04data\x18\x05 \x01(\x0c'
    b'\x12\x0c\n\x04diff\x18\x06 \x01(\x0c'
    b'b\x06proto2')

# A pool of its own, so that a real caffe_pb2 loaded beside it (which
# registers caffe.BlobProto in the default pool) does not clash with it.
_pool = descriptor_pool.DescriptorPool()
_pool.AddSerializedFile(_SERIALIZED_FILE)
_pool.AddSerializedFile(_SERIALIZED_RUNS_FILE)

DESCRIPTOR = _pool.FindFileByName(_PROTO_FILE)
BlobShape = message_type_class(_pool, 'caffe.BlobShape')
BlobProto = message_type_class(_pool, 'caffe.BlobProto')
FloatRuns = message_type_class(_pool, 'tolvarin.FloatRuns')
# Where Caffe's generated classes live: their repr names it.
BlobShape.__module__ = BlobProto.__module__ = 'caffe.proto.caffe_pb2'

_MESSAGES = {'BlobShape': BlobShape, 'BlobProto': BlobProto}


def message_from_string(name, serialized):
    """The message of class NAME ('BlobShape' or 'BlobProto') of serialized:
    what a pickle of one of them calls to rebuild it."""
    message = _MESSAGES[name]()
    message.MergeFromString(serialized)
    return message


def _reduce(message):
    # By this module's name, not the one __module__ gives: that one may not
    # import, or may be a real Caffe's, whose classes are others.
    return message_from_string, (message.DESCRIPTOR.name, message.SerializePartialToString())


for _message_class in _MESSAGES.values():
    copyreg.pickle(_message_class, _reduce)
del _message_class


def blobproto_to_array(blob, return_diff=False):
    """The blob's data (or its diff) as a float64 array of the blob's shape:
    the legacy num, channels, height, width when any of them is set, else
    shape.dim. A blob of the bundled caffe_pb2 just parsed whole is read
    from the bytes it was parsed from."""
    if isinstance(blob, wholeblob.WholeBlob):
        blob, raw = blob.take()
        if raw is not None and not return_diff:
            return parsed_blob_to_array(blob, raw)
    field = 'diff' if return_diff else 'data'
    return _shaped(blob, _float64(blob, field, getattr(blob, field)))


def parsed_blob_to_array(blob, raw):
    """blobproto_to_array(blob) for a blob that was just parsed whole from
    the bytes raw and has not changed since: its data may be read from raw
    itself, where raw holds them as the field's only run."""
    return _shaped(blob, _float64(blob, 'data', blob.data, parsed_from=raw))


def _shaped(blob, values):
    if any(blob.HasField(name) for name in LEGACY_DIMS):
        return values.reshape(blob.num, blob.channels, blob.height, blob.width)
    return values.reshape(blob.shape.dim)


def array_to_blobproto(arr, diff=None):
    """Caffe's: shape.dim from arr.shape, and the values of arr.astype(float)
    in C order as the blob's data (and of diff.astype(float) as its diff,
    when diff is given), each narrowed to float32 as the runtime narrows a
    float appended to the field."""
    blob = BlobProto()
    blob.shape.dim.extend(arr.shape)
    _extend_floats(blob, 'data', _as_float(arr))
    if diff is not None:
        _extend_floats(blob, 'diff', _as_float(diff))
    return blob


def _as_float(values):
    # An ndarray's values as they are where they are float64 already; any
    # other object's astype as Caffe calls it.
    if type(values) is np.ndarray:
        return values.astype(float, copy=False)
    return values.astype(float)


def _extend_floats(blob, name, values):
    """getattr(blob, name).extend(values.flat), without a Python float per
    value on a native runtime."""
    if type(values) is not np.ndarray:
        # A subclass (a masked array, a matrix) iterates in its own way.
        getattr(blob, name).extend(values.flat)
        return
    narrow = _float32_as_appended(values).ravel()  # C order
    if _WIRE_IS_VALUES:
        floats = narrow.tobytes()
        del narrow
        # The runtime parses the run in C, into the field's own floats.
        blob.MergeFromString(packed_run(blob.DESCRIPTOR.fields_by_name[name].number, floats))
    else:
        # The Python runtime holds a Python float per value anyway; these
        # are float32 already, and appending them leaves them as they are.
        floats = narrow.tolist()
        del narrow
        getattr(blob, name).extend(floats)


_RUNTIME = protobuf_runtime()

# protobuf's native runtimes, C++ (protobuf 3, Python 2.7's) and upb (4 and
# later), keep a repeated float field as the float32 values themselves,
# write them out as they are and parse a run of them in C; their Python
# floats are those values widened as C widens them. (The Python runtime
# holds Python floats, and makes every NaN it parses the one NaN.)
_WIRE_IS_VALUES = _RUNTIME in ('cpp', 'upb')


def _float32_as_appended(wide):
    """The float32 array that a repeated float field holds once each value
    of the float64 array wide is appended to it: C's rounding to nearest
    even (upb's), but for values beyond the largest float32, which the C++
    runtime keeps at the largest float32 up to and with the value halfway
    to 2**128 (where C gives infinity), and the Python runtime makes
    infinite."""
    narrow = to_float32(wide)  # the wire's byte order
    if _RUNTIME == 'upb':
        return narrow
    # The values C gives the largest magnitude or infinity (none is a NaN,
    # so comparing them warns of nothing): what the runtime makes of them
    # differs between runtimes and releases, so it is asked, a field of
    # them appended and written out.
    top = np.isinf(narrow) | (narrow == FLOAT32_MAX) | (narrow == -FLOAT32_MAX)
    if top.any():
        given = wide[top]
        probe = BlobProto()
        probe.data.extend(given.tolist())
        appended = _packed_floats(probe.SerializeToString(), 5, len(given))
        narrow[top] = appended
    return narrow


_RUN_NAMES = {5: 'data', 6: 'diff'}


def packed_run(number, floats):
    """What a BlobProto's serialization writes for its packed float field
    NUMBER (5, data, or 6, diff) holding the float32 values whose bytes,
    little-endian, are floats: tag, length and floats; nothing for none."""
    run = FloatRuns()
    if floats:
        setattr(run, _RUN_NAMES[number], floats)
    return run.SerializeToString()


def packed_run_head(number, size):
    """The tag and length that packed_run writes in front of size bytes of
    floats (size above 0), each a varint: with these written first, the
    floats can follow a piece at a time."""
    head = bytearray()
    for value in (number << 3 | wholeblob.WIRETYPE_LENGTH_DELIMITED, size):
        while value > 0x7f:
            head.append(0x80 | value & 0x7f)
            value >>= 7
        head.append(value)
    return bytes(head)


def _float64(blob, name, values, parsed_from=None):
    """np.array(values), the repeated field NAME of blob, made without a
    Python float per value where the runtime allows: from the bytes the
    blob was parsed from, when given and they hold the field as one run,
    else from the blob's serialization."""
    if _WIRE_IS_VALUES and isinstance(blob, message.Message) and len(values):
        field = blob.DESCRIPTOR.fields_by_name.get(name)
        if field is not None and field.type == field.TYPE_FLOAT and is_repeated(field):
            floats = None
            if parsed_from is not None:
                floats = _packed_floats(parsed_from, field.number, len(values), only=True)
            if floats is None:
                floats = _packed_floats(blob.SerializePartialToString(), field.number,
                                        len(values))
            if floats is not None:
                return to_float64(floats)
    if isinstance(values, containers.RepeatedScalarFieldContainer):
        # The Python runtime's floats, as a list: NumPy reads a list in C.
        return widened(np.array(values[:]))
    return widened(np.array(values))


def _packed_floats(raw, number, count, only=False):
    """The count little-endian floats of field NUMBER, a read-only view into
    raw; None unless the field's first occurrence in raw is one packed run
    of exactly count floats and, with only, its sole occurrence. Never
    raises on any bytes.

    raw is a message's own serialization, which writes the known fields in
    number order, each packed field as one run, and unknown fields after
    them all; or, with only, the bytes the message was parsed whole from,
    where a field may come in any order and in any number of runs."""
    found = None
    for field_number, wire_type, start, end in wholeblob.walk(raw):
        if field_number is None:
            if only or found is None:
                return None
            break
        if field_number == number:
            if found is not None or wire_type != wholeblob.WIRETYPE_LENGTH_DELIMITED:
                return None
            found = start, end
            if not only:
                break
    if found is None or found[1] - found[0] != 4 * count:
        return None
    return np.frombuffer(raw, '<f4', count, found[0])


# What the first failed import raised when install() last put the bundled
# reader in place, or None.
reason = None


def _module(name, doc, **values):
    module = types.ModuleType(name, doc)
    vars(module).update(values)
    return module


def _put(name, module):
    sys.modules[name] = module
    parent, _, child = name.rpartition('.')
    if parent:
        setattr(sys.modules[parent], child, module)


def install():
    """Makes `from caffe.proto import caffe_pb2` and `from caffe.io import
    blobproto_to_array` work with this module's messages and conversion,
    where they do not already import: for data.tolvarin, in the 2.7
    command's own process. A Caffe that imports is left as it is; of a
    Caffe that imports in part, the part that imports is kept. Returns
    whether it put anything in place."""
    global reason
    from tolvarin.reader import import_error
    message_error = import_error('caffe.proto', 'caffe_pb2')[0]
    convert_error = import_error('caffe.io', 'blobproto_to_array')[0]
    if message_error is None and convert_error is None:
        return False
    reason = message_error or convert_error
    if import_error('caffe')[0] is not None:
        # What a failed Caffe left behind belongs to no package now.
        for name in [n for n in sys.modules if n.startswith('caffe.')]:
            del sys.modules[name]
        _put('caffe', _module('caffe', 'Caffe names bundled by tolvarin.caffe_compat.'))
    if message_error is not None:
        if import_error('caffe.proto')[0] is not None:
            _put('caffe.proto', _module('caffe.proto',
                                        'Caffe messages bundled by tolvarin.caffe_compat.'))
        _put('caffe.proto.caffe_pb2', _module(
            'caffe.proto.caffe_pb2', "Caffe's BlobShape and BlobProto, from tolvarin.caffe_compat.",
            DESCRIPTOR=DESCRIPTOR, BlobShape=BlobShape,
            BlobProto=wholeblob.whole_message_class(BlobProto)))
    if convert_error is not None:
        _put('caffe.io', _module('caffe.io', "Caffe's blobproto_to_array and array_to_blobproto, "
                                 "from tolvarin.caffe_compat.", blobproto_to_array=blobproto_to_array,
                                 array_to_blobproto=array_to_blobproto))
    return True
