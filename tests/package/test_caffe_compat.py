"""The bundled Caffe-compatible reader, tolvarin.caffe_compat: its messages, its
blobproto_to_array, and install(), which puts them under Caffe's names only
where Caffe's own do not import.

install() changes sys.modules, so each of its cases runs in a fresh
interpreter started without it (run_python with caffe=False), with a fake
Caffe on the path where the case needs one."""

from __future__ import absolute_import, division, print_function

import json
import pickle
import textwrap

import numpy as np
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool
from google.protobuf.message import DecodeError

import blobwire
import fakecaffe
from conftest import NATIVE_RUNTIME, NO_NATIVE_RUNTIME, import_failure_line, native_module_only
from readerblobs import BLOBS, EDGES, LEGACY, OTHER, SHAPE, packed, unpacked
from tolvarin import caffe_compat, wholeblob
from tolvarin.narrowing import to_float64
from fakecaffe import WHOLE, WITHOUT_SKIMAGE, without


def parse(raw):
    blob = caffe_compat.BlobProto()
    blob.ParseFromString(raw)
    return blob


def as_float32(values):
    return np.float32(values).astype(np.float64).tolist()


# ---------------------------------------------------------------------------
# The messages

def test_fields_have_caffes_numbers_and_types():
    # Every field, at the extremes of its type, read back from bytes written
    # by the tests' own encoder.
    raw = blobwire.encode_blob(num=-2147483648, channels=2147483647, height=0, width=7,
                               data=[0.1, -2.5], diff=[1e30], shape=[-1, 2 ** 40, 0],
                               double_data=[1 / 3.])
    raw += blobwire.packed_doubles(9, [-1e-300])  # double_diff
    blob = parse(raw)
    assert (blob.num, blob.channels, blob.height, blob.width) == (-2147483648, 2147483647, 0, 7)
    assert list(blob.data) == as_float32([0.1, -2.5])
    assert list(blob.diff) == as_float32([1e30])
    assert list(blob.shape.dim) == [-1, 2 ** 40, 0]
    assert list(blob.double_data) == [1 / 3.]
    assert list(blob.double_diff) == [-1e-300]
    # Caffe writes repeated numbers packed, and so does a round trip here.
    assert blob.SerializeToString() == raw


def test_legacy_dims_default_to_zero_and_report_presence():
    blob = parse(blobwire.encode_blob(channels=0, data=[1.0]))
    assert (blob.num, blob.channels, blob.height, blob.width) == (0, 0, 0, 0)
    assert [blob.HasField(n) for n in ('num', 'channels', 'height', 'width')] == \
        [False, True, False, False]
    assert not blob.HasField('shape')


def test_unpacked_repeated_fields_parse_too():
    # Older writers put one float per tag; the parser takes both encodings.
    raw = b''.join(blobwire.tag(5, 5) + np.float32(v).tobytes() for v in (1.5, -2.0))
    assert list(parse(raw).data) == [1.5, -2.0]


@pytest.mark.parametrize('raw', [
    b'\xff\xff\xff\xff',
    blobwire.encode_blob(data=[1.0, 2.0])[:-4],
    b'\x0f\x00',
], ids=['garbage', 'truncated', 'bad-wire-type'])
def test_malformed_bytes_raise_decode_error(raw):
    with pytest.raises(DecodeError):
        parse(raw)


def file_field_by_field():
    _FIELD = descriptor_pb2.FieldDescriptorProto
    proto = descriptor_pb2.FileDescriptorProto(name='tolvarin/caffe_compat.proto', package='caffe',
                                               syntax='proto2')

    def add(message, name, number, field_type, label=_FIELD.LABEL_OPTIONAL, **more):
        field = message.field.add(name=name, number=number, type=field_type, label=label,
                                  **more)
        return field

    shape = proto.message_type.add(name='BlobShape')
    add(shape, 'dim', 1, _FIELD.TYPE_INT64, _FIELD.LABEL_REPEATED).options.packed = True
    blob = proto.message_type.add(name='BlobProto')
    add(blob, 'shape', 7, _FIELD.TYPE_MESSAGE, type_name='.caffe.BlobShape')
    for name, number, field_type in (('data', 5, _FIELD.TYPE_FLOAT),
                                     ('diff', 6, _FIELD.TYPE_FLOAT),
                                     ('double_data', 8, _FIELD.TYPE_DOUBLE),
                                     ('double_diff', 9, _FIELD.TYPE_DOUBLE)):
        add(blob, name, number, field_type, _FIELD.LABEL_REPEATED).options.packed = True
    for name, number in zip(('num', 'channels', 'height', 'width'), (1, 2, 3, 4)):
        add(blob, name, number, _FIELD.TYPE_INT32, default_value='0')
    return proto


def test_the_serialized_file_holds_caffes_two_messages():
    assert descriptor_pb2.FileDescriptorProto.FromString(caffe_compat._SERIALIZED_FILE) == \
        file_field_by_field()


def test_messages_live_in_a_pool_of_their_own():
    from google.protobuf import descriptor_pool
    assert caffe_compat.BlobProto.DESCRIPTOR.full_name == 'caffe.BlobProto'
    assert caffe_compat.BlobShape.DESCRIPTOR.full_name == 'caffe.BlobShape'
    with pytest.raises(KeyError):
        descriptor_pool.Default().FindFileByName(caffe_compat.DESCRIPTOR.name)


# ---------------------------------------------------------------------------
# blobproto_to_array

# (id, fields, return_diff, expected shape, field the values come from)
ARRAYS = [
    ('legacy dims', dict(num=1, channels=3, height=2, width=2), False, (1, 3, 2, 2), 'data'),
    ('legacy dims win over shape', dict(num=1, channels=2, height=3, width=2, shape=[12]),
     False, (1, 2, 3, 2), 'data'),
    ('one legacy dim is enough', dict(height=4, shape=[4]), False, (0, 0, 4, 0), 'data'),
    ('legacy dim set to zero', dict(num=0, shape=[0]), False, (0, 0, 0, 0), 'data'),
    ('shape.dim', dict(shape=[1, 2, 3, 2]), False, (1, 2, 3, 2), 'data'),
    ('shape of three axes', dict(shape=[3, 2, 2]), False, (3, 2, 2), 'data'),
    ('shape of one axis', dict(shape=[12]), False, (12,), 'data'),
    ('diff on request', dict(shape=[2, 6]), True, (2, 6), 'diff'),
    ('diff with legacy dims', dict(num=2, channels=1, height=2, width=3), True, (2, 1, 2, 3),
     'diff'),
]


@pytest.mark.parametrize('fields, return_diff, shape, source', [row[1:] for row in ARRAYS],
                         ids=[row[0] for row in ARRAYS])
def test_blobproto_to_array(fields, return_diff, shape, source):
    count = int(np.prod(shape))
    values = {'data': [i * 0.1 - 0.35 for i in range(count)],
              'diff': [i * -0.7 + 2.05 for i in range(count)]}
    blob = parse(blobwire.encode_blob(data=values['data'], diff=values['diff'], **fields))
    if return_diff:
        array = caffe_compat.blobproto_to_array(blob, return_diff=True)
    else:
        array = caffe_compat.blobproto_to_array(blob)
    assert array.dtype == np.float64
    assert array.shape == shape
    assert array.ravel().tolist() == as_float32(values[source])


@pytest.mark.parametrize('fields', [
    dict(data=[1.0] * 5, num=1, channels=1, height=2, width=3),
    dict(data=[1.0] * 7, shape=[1, 2, 3]),
    # No shape at all: a non-empty array does not fit the empty shape.
    dict(data=[1.0, 2.0]),
], ids=['legacy dims', 'shape.dim', 'no shape'])
def test_values_that_do_not_fit_the_shape_raise_value_error(fields):
    with pytest.raises(ValueError):
        caffe_compat.blobproto_to_array(parse(blobwire.encode_blob(**fields)))


# ---------------------------------------------------------------------------
# array_to_blobproto

# (id, array, diff): the blob holds shape.dim and the values in C order.
TO_BLOBS = [
    ('mean image', np.arange(12.0).reshape(1, 3, 2, 2) * 0.25, None),
    ('values float32 rounds', np.array([[0.1, 1 / 3.], [2.0 ** 30 + 1, -1e-50]]), None),
    ('a transposed view, ints', np.arange(6).reshape(2, 3).T, None),
    ('with a diff', np.arange(4.0), np.array([4.0, -3.5, 0.1, 1e30])),
]


@pytest.mark.parametrize('arr, diff', [row[1:] for row in TO_BLOBS],
                         ids=[row[0] for row in TO_BLOBS])
def test_array_to_blobproto_writes_shape_dim_and_float32_data(arr, diff):
    blob = caffe_compat.array_to_blobproto(arr, diff)
    # The same bytes as the tests' own encoder makes of the shape and values.
    expected = blobwire.encode_blob(
        data=np.ravel(arr).tolist(), shape=list(arr.shape),
        diff=None if diff is None else np.ravel(diff).tolist())
    assert blob.SerializeToString() == expected
    assert not any(blob.HasField(name) for name in ('num', 'channels', 'height', 'width'))
    back = caffe_compat.blobproto_to_array(blob)
    assert back.shape == arr.shape
    assert back.tolist() == np.float32(arr).astype(np.float64).tolist()


def test_array_to_blobproto_round_trip_is_exact_for_float32_values():
    arr = np.float32(np.random.RandomState(5).uniform(-300, 300, (1, 3, 4, 5))).astype(float)
    assert np.array_equal(caffe_compat.blobproto_to_array(caffe_compat.array_to_blobproto(arr)),
                          arr)


@pytest.mark.parametrize('number', [5, 6])
def test_a_packed_run_is_its_head_then_its_floats(number):
    # Lengths on each side of where the length's varint takes another byte.
    for size in (4, 124, 128, 16380, 16384, 2 ** 21 - 4, 2 ** 21):
        floats = np.arange(size // 4, dtype='<f4').tobytes()
        assert caffe_compat.packed_run_head(number, size) + floats == \
            caffe_compat.packed_run(number, floats), size


def test_messages_name_caffes_module_and_pickle_by_their_own():
    import pickle
    assert repr(caffe_compat.BlobProto) == "<class 'caffe.proto.caffe_pb2.BlobProto'>"
    assert repr(caffe_compat.BlobShape) == "<class 'caffe.proto.caffe_pb2.BlobShape'>"
    blob = caffe_compat.array_to_blobproto(np.ones((1, 1, 2, 2)))
    raw = pickle.dumps(blob, 2)
    # Caffe's module may not import, or hold other classes: the pickle names this one.
    assert b'ctolvarin.caffe_compat\nmessage_from_string\n' in raw
    assert pickle.loads(raw) == blob


# ---------------------------------------------------------------------------
# blobproto_to_array gives exactly what Caffe's rule gives

def caffes_rule(blob, return_diff=False):
    # Widened exactly where the runtime gives float32 (protobuf 7): the
    # package's arrays are float64 on every runtime.
    values = np.array(blob.diff if return_diff else blob.data)
    if values.dtype == np.float32:
        values = to_float64(values)
    if any(blob.HasField(name) for name in ('num', 'channels', 'height', 'width')):
        return values.reshape(blob.num, blob.channels, blob.height, blob.width)
    return values.reshape(blob.shape.dim)


def outcome(convert, blob, return_diff):
    """Everything a caller can see of a conversion: the array's dtype, shape,
    bytes, flags and what holds its memory, or the exception."""
    try:
        array = convert(blob, return_diff)
    except Exception as exc:
        return 'raised', type(exc), str(exc)
    owner = array
    while isinstance(owner.base, np.ndarray):
        owner = owner.base
    return (array.dtype, array.shape, array.tobytes(), array.flags.writeable,
            array.flags.c_contiguous, owner.flags.owndata, type(owner.base))




@pytest.mark.parametrize('raw, edit, return_diff', [row[1:] for row in BLOBS],
                         ids=[row[0] for row in BLOBS])
def test_the_array_is_caffes_to_the_byte(raw, edit, return_diff):
    blob = parse(raw)
    if edit:
        edit(blob)
    before = blob.SerializeToString()
    expected = outcome(caffes_rule, blob, return_diff)
    assert outcome(caffe_compat.blobproto_to_array, blob, return_diff) == expected
    assert blob.SerializeToString() == before


def unpacked_blob_class():
    """A BlobProto of another file, whose data is not declared packed, so
    that its serialization has one float per tag."""
    proto = descriptor_pb2.FileDescriptorProto()
    caffe_compat.DESCRIPTOR.CopyToProto(proto)
    proto.name = 'unpacked.proto'
    for field in proto.message_type[1].field:
        field.ClearField('options')
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    return wholeblob.message_type_class(pool, 'caffe.BlobProto')


class NotAMessage(object):
    """A blob in all but its type, with a list for data."""
    data = np.frombuffer(EDGES, '<f4').tolist()
    diff = []
    shape = parse(SHAPE).shape

    def HasField(self, name):
        return False


@pytest.mark.parametrize('make', [
    lambda: parse_as(unpacked_blob_class(), packed(5, EDGES) + SHAPE),
    lambda: parse_as(unpacked_blob_class(), unpacked(5, EDGES) + packed(6, OTHER) + SHAPE),
    NotAMessage,
], ids=['data not declared packed', 'its diff too', 'not a message'])
def test_other_blobs_convert_by_the_rule(make):
    blob = make()
    for return_diff in (False, True):
        assert outcome(caffe_compat.blobproto_to_array, blob, return_diff) == \
            outcome(caffes_rule, blob, return_diff)


# The command converts a blob it has just parsed from the bytes it parsed;
# a change made to the message after the parse goes through the wrapper,
# which then forgets them.
@pytest.mark.parametrize('raw, edit', [row[1:3] for row in BLOBS if not row[3]],
                         ids=[row[0] for row in BLOBS if not row[3]])
def test_a_blob_parsed_whole_converts_by_the_rule_from_its_bytes(raw, edit):
    wrapper = wholeblob.WholeBlob(caffe_compat.BlobProto())
    wrapper.ParseFromString(raw)
    if edit:
        edit(wrapper)
    blob, parsed_from = wrapper.take()
    assert (parsed_from is None) == bool(edit)
    assert wrapper.take()[1] is None  # taken once

    def convert(blob, return_diff):
        if parsed_from is None:
            return caffe_compat.blobproto_to_array(blob)
        return caffe_compat.parsed_blob_to_array(blob, parsed_from)
    assert outcome(convert, blob, False) == outcome(caffes_rule, blob, False)


@pytest.mark.parametrize('raw, in_place', [
    (packed(5, EDGES) + SHAPE, True),
    (LEGACY + packed(6, OTHER) + packed(5, EDGES) + blobwire.varint_field(15, 7), True),
    (unpacked(5, EDGES) + SHAPE, False),
    (packed(5, EDGES[:12]) + SHAPE + packed(5, EDGES[12:]), False),
    (packed(5, EDGES) + packed(5, b''), False),
    (blobwire.varint_field(5, 3) + packed(5, EDGES), False),
    (packed(5, EDGES) + b''.join(blobwire.varint_field(15, 1) for _ in range(64)), False),
], ids=['one run', 'one run among other fields', 'unpacked', 'two runs',
        'an empty run after it', 'an unknown field under its number', 'too many fields'])
def test_the_bytes_are_read_in_place_only_where_they_hold_the_field_as_one_run(raw, in_place):
    floats = caffe_compat._packed_floats(raw, 5, len(EDGES) // 4, only=True)
    if in_place:
        assert floats.tobytes() == EDGES
        assert floats.base is raw or floats.base.obj is raw  # a view, no copy
    else:
        assert floats is None


def parse_as(cls, raw):
    blob = cls()
    blob.ParseFromString(raw)
    return blob


# ---------------------------------------------------------------------------
# install()

NAMES = ['caffe', 'caffe.proto', 'caffe.proto.caffe_pb2', 'caffe.io']
BUNDLED = ['bundled'] * 4

# (id, fake Caffe's files or None, installed, where each name comes from
# afterwards, the import of Caffe's whose failure, as that Python words it,
# is the reason install() keeps, whether the conversion is Caffe's)
INSTALLS = [
    ('no caffe', None, True, BUNDLED, 'import caffe.proto', False),
    ('whole caffe', WHOLE, False, ['fake'] * 4, None, True),
    ('caffe.io failing', WITHOUT_SKIMAGE, True,
     ['fake', 'fake', 'fake', 'bundled'], 'import caffe.io', False),
    ('caffe.io without blobproto_to_array', dict(WHOLE, **{'caffe/io.py': ''}), True,
     ['fake', 'fake', 'fake', 'bundled'], 'from caffe.io import blobproto_to_array', False),
    ('caffe_pb2 missing', without(WHOLE, 'caffe_pb2'), True,
     ['fake', 'fake', 'bundled', 'fake'], 'from caffe.proto import caffe_pb2', True),
    ('caffe_pb2 failing', dict(WHOLE, **{'caffe/proto/caffe_pb2.py': 'raise TypeError("old")\n'}),
     True, ['fake', 'fake', 'bundled', 'fake'], 'import caffe.proto.caffe_pb2', True),
    ('caffe.proto missing', without(WHOLE, 'proto'), True,
     ['fake', 'bundled', 'bundled', 'fake'], 'from caffe.proto import caffe_pb2', True),
    # The usual half-built Caffe: its package fails as it imports its parts,
    # with its caffe_pb2 left in sys.modules.
    ('caffe package failing', dict(WHOLE, **{
        'caffe/__init__.py': 'from .proto import caffe_pb2\nfrom . import io\n',
        'caffe/io.py': 'import numpy\nfrom ._caffe import Net\n'}), True, BUNDLED,
     'import caffe', False),
]

INSTALL_CASE = r'''
import json, os, sys
sys.path.insert(0, FAKE) if FAKE else None
import blobwire
import fakecaffe
from tolvarin import caffe_compat, wholeblob
from fakecaffe import WHOLE, WITHOUT_SKIMAGE, without

def origin(name):
    module = sys.modules.get(name)
    if module is None:
        return None
    if getattr(module, '__file__', '').startswith(FAKE or '//'):
        return 'fake'
    return 'bundled' if 'tolvarin.caffe_compat' in (module.__doc__ or '') else repr(module)

installed = caffe_compat.install()
reason = caffe_compat.reason
from caffe.proto import caffe_pb2
from caffe.io import blobproto_to_array
import caffe.io, caffe.proto.caffe_pb2
converse = getattr(caffe.io, 'array_to_blobproto', None)
# What `import caffe...` binds is what sys.modules holds, attribute by attribute.
consistent = (caffe.proto is sys.modules['caffe.proto'] and caffe.io is sys.modules['caffe.io']
              and caffe.proto.caffe_pb2 is caffe_pb2 is sys.modules['caffe.proto.caffe_pb2']
              and caffe.io.blobproto_to_array is blobproto_to_array)
try:
    import caffe.no_such_part
    other = 'imported'
except ImportError as exc:
    other = str(exc)
blob = caffe_pb2.BlobProto()
blob.ParseFromString(blobwire.encode_blob(data=[0.5, 1.5, 2.5], shape=[1, 3, 1, 1]))
array = blobproto_to_array(blob)
# The plain conversion: the native module's on 2.7, the Python one on 3.
if sys.version_info[0] == 2:
    from data.tolvarin import save
else:
    from tolvarin.conversion import save
save(BIN, NPY)
import numpy
print(json.dumps(dict(
    installed=installed, origins=[origin(n) for n in NAMES], consistent=consistent,
    reason=reason and '%s: %s' % (type(reason).__name__, reason), other=other,
    array=array.tolist(), saved=numpy.load(NPY).tolist(), again=caffe_compat.install(),
    bundled_objects=[caffe_pb2.BlobProto is wholeblob.whole_message_class(caffe_compat.BlobProto),
                     blobproto_to_array is caffe_compat.blobproto_to_array,
                     converse is caffe_compat.array_to_blobproto])))
'''


@pytest.mark.parametrize('fake, installed, origins, reason, caffes_conversion',
                         [row[1:] for row in INSTALLS], ids=[row[0] for row in INSTALLS])
def test_install(python, tmpdir, fake, installed, origins, reason, caffes_conversion):
    constants = dict(NAMES=NAMES, BIN=str(tmpdir.join('mean.binaryproto')),
                     NPY=str(tmpdir.join('mean.npy')),
                     FAKE=fakecaffe.write(tmpdir.mkdir('fake'), fake) if fake else None)
    if reason is not None:
        reason = import_failure_line(reason, constants['FAKE'])
    # An import of a part no Caffe has, after install().
    other = import_failure_line('import caffe.no_such_part', constants['FAKE'],
                                caffe=True).split(': ', 1)[1]
    blobwire.write_blob(constants['BIN'], data=[0.5, 1.5, 2.5, 3.5], num=1, channels=1,
                        height=2, width=2)
    lines = ['%s = %r' % item for item in sorted(constants.items())]
    status, out, err = python('\n'.join(lines) + textwrap.dedent(INSTALL_CASE), caffe=False)
    assert status == 0, err
    report = json.loads(out.splitlines()[-1])
    sign = -1 if caffes_conversion else 1
    assert report == dict(
        installed=installed, origins=origins, consistent=True, reason=reason,
        other=other, array=[[[[sign * 0.5]], [[sign * 1.5]],
                                                      [[sign * 2.5]]]],
        saved=[[[sign * 0.5, sign * 1.5], [sign * 2.5, sign * 3.5]]], again=False,
        bundled_objects=[origins[2] == 'bundled', origins[3] == 'bundled',
                         origins[3] == 'bundled'])


@native_module_only
def test_install_leaves_data_tolvarin_alone(python):
    # The module still needs Caffe's names of its own: imported without
    # install(), and with no Caffe, it fails at line 3.
    status, out, err = python('''
        import sys
        import tolvarin.caffe_compat
        import data.tolvarin
    ''', caffe=False)
    assert status == 1
    assert err.endswith('  File "data\\tolvarin", line 3, in init data.tolvarin\n'
                        'ImportError: No module named caffe.proto\n')


# ---------------------------------------------------------------------------
# Pickles of the bundled messages

PICKLE_MESSAGES = r'''
import blobwire
from tolvarin import caffe_compat
blob = caffe_compat.BlobProto()
blob.ParseFromString(blobwire.encode_blob(data=[0.5, -1.5, 1e30], diff=[2.0], shape=[1, 3],
                                          num=1, channels=3, double_data=[0.1]))
MESSAGES = {'BlobProto': blob, 'BlobShape': blob.shape}
'''

# The pure-Python pickle and the C one: pickle and cPickle on 2.7,
# pickle's own _dumps and _loads beside dumps and loads on Python 3.
PICKLERS = r'''
import pickle
try:
    import cPickle
    PICKLERS = {'pickle': (pickle.dumps, pickle.loads), 'cPickle': (cPickle.dumps, cPickle.loads)}
except ImportError:
    PICKLERS = {'pickle': (pickle._dumps, pickle._loads), 'cPickle': (pickle.dumps, pickle.loads)}
'''

PICKLE_CASE = PICKLERS + r'''
import binascii, json, sys
if FAKE:
    sys.path.insert(0, FAKE)
    import caffe.proto.caffe_pb2
from tolvarin import caffe_compat
if INSTALL:
    caffe_compat.install()
''' + PICKLE_MESSAGES + r'''
results, pickles = {}, {}
for module, other in (('pickle', 'cPickle'), ('cPickle', 'pickle')):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for name, message in sorted(MESSAGES.items()):
            key = '%s %d %s' % (module, protocol, name)
            try:
                raw = PICKLERS[module][0](message, protocol)
                backs = [PICKLERS[module][1](raw), PICKLERS[other][1](raw)]
            except Exception as exc:
                results[key] = '%s: %s' % (type(exc).__name__, exc)
                continue
            results[key] = [type(back) is type(message) and back == message for back in backs]
            pickles[key] = binascii.hexlify(raw).decode('ascii')
print(json.dumps({'results': results, 'pickles': pickles}))
'''

# Loads the pickles in a fresh interpreter, where nothing is imported.
UNPICKLE = PICKLERS + r'''
import binascii, json, sys
loads = dict((key, PICKLERS['pickle'][1](binascii.unhexlify(raw))) for key, raw in PICKLES.items())
c_loads = dict((key, PICKLERS['cPickle'][1](binascii.unhexlify(raw)))
               for key, raw in PICKLES.items())
''' + PICKLE_MESSAGES + r'''
print(json.dumps(dict((key, [type(back) is type(MESSAGES[key.split()[-1]])
                             and back == MESSAGES[key.split()[-1]]
                             for back in (loads[key], c_loads[key])]) for key in PICKLES)))
'''

NATIVE = 'native'  # protobuf's runtime in native code, C++ or upb

# (id, fake Caffe's files or None, whether install() runs first, runtime)
PICKLINGS = [
    ('without install()', None, False, NATIVE),
    ('after install()', None, True, NATIVE),
    ('beside a real-like caffe_pb2', WHOLE, False, NATIVE),
    ('beside a real-like caffe_pb2, after install()', WHOLE, True, NATIVE),
    ('the Python runtime, without install()', None, False, 'python'),
    ('the Python runtime, beside a real-like caffe_pb2', WHOLE, False, 'python'),
]


@pytest.mark.parametrize('fake, install, runtime', [row[1:] for row in PICKLINGS],
                         ids=[row[0] for row in PICKLINGS])
def test_bundled_messages_pickle_and_unpickle(python, tmpdir, fake, install, runtime):
    if runtime == NATIVE:
        if NATIVE_RUNTIME is None:  # e.g. the debug build's protobuf
            pytest.skip(NO_NATIVE_RUNTIME)
        runtime = NATIVE_RUNTIME
    env = {'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': runtime}
    folder = fakecaffe.write(tmpdir.mkdir('fake'), fake) if fake else None
    code = 'FAKE = %r\nINSTALL = %r\n' % (folder, install) + textwrap.dedent(PICKLE_CASE)
    status, out, err = python(code, env=env, caffe=False)
    assert status == 0, err
    report = json.loads(out.splitlines()[-1])
    keys = ['%s %d %s' % (module, protocol, name) for module in ('pickle', 'cPickle')
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
            for name in ('BlobProto', 'BlobShape')]
    assert report['results'] == dict((key, [True, True]) for key in keys)
    status, out, err = python('PICKLES = %r\n' % report['pickles'] + textwrap.dedent(UNPICKLE),
                              env=env, caffe=False)
    assert status == 0, err
    assert json.loads(out.splitlines()[-1]) == dict((key, [True, True]) for key in keys)
