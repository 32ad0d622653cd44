"""Checks that the test harness itself writes and reads blobs correctly."""

import google.protobuf
import numpy as np
import pytest
from google.protobuf.message import DecodeError

import blobwire
from caffe.io import blobproto_to_array
from caffe.proto import caffe_pb2

UNROUND = [0.1, 1 / 3., -2.5e-7, 123456.789, -0.0, 1e30]


def parse(raw):
    blob = caffe_pb2.BlobProto()
    blob.ParseFromString(raw)
    return blob


def as_float32(values):
    return np.float32(values).astype(np.float64)


@pytest.mark.parametrize('fields, shape', [
    (dict(num=1, channels=3, height=2, width=4), (1, 3, 2, 4)),
    (dict(num=2, channels=1, height=1, width=3), (2, 1, 1, 3)),
    (dict(shape=[1, 2, 3, 4]), (1, 2, 3, 4)),
    (dict(shape=[3, 2, 5]), (3, 2, 5)),
    (dict(shape=[7]), (7,)),
    # Legacy dimensions take precedence over a conflicting shape.
    (dict(num=1, channels=2, height=3, width=2, shape=[12]), (1, 2, 3, 2)),
    # One legacy field is enough to select the legacy layout.
    (dict(channels=5, shape=[5]), (0, 5, 0, 0)),
])
def test_array_shape_and_order(fields, shape):
    count = int(np.prod(shape))
    values = [i * 0.5 - 3 for i in range(count)]
    array = blobproto_to_array(parse(blobwire.encode_blob(data=values,
                                                          **fields)))
    assert array.dtype == np.float64
    assert array.shape == shape
    assert array.ravel().tolist() == values


def test_unround_values_survive_as_float32():
    raw = blobwire.encode_blob(data=UNROUND, shape=[2, 3])
    array = blobproto_to_array(parse(raw))
    expected = as_float32(UNROUND).reshape(2, 3)
    assert array.tobytes() == expected.tobytes()
    assert np.signbit(array[1, 1])


@pytest.mark.parametrize('return_diff, source', [(False, 'data'),
                                                 (True, 'diff')])
def test_return_diff_selects_values(return_diff, source):
    values = {'data': [1.5, 2.5, 3.5], 'diff': [0.1, -0.2, 0.3]}
    blob = parse(blobwire.encode_blob(shape=[3], **values))
    array = blobproto_to_array(blob, return_diff=return_diff)
    assert array.tolist() == as_float32(values[source]).tolist()


def test_read_from_file(tmpdir):
    path = tmpdir.join('mean.binaryproto')
    blobwire.write_blob(path, data=UNROUND[:4], num=1, channels=1, height=2,
                        width=2)
    with open(str(path), 'rb') as f:
        array = blobproto_to_array(parse(f.read()))
    expected = as_float32(UNROUND[:4]).reshape(1, 1, 2, 2)
    assert array.tolist() == expected.tolist()


def test_fields_land_where_caffe_expects_them():
    blob = parse(blobwire.encode_blob(num=-1, width=2147483647,
                                      shape=[-3, 2 ** 40, 0],
                                      double_data=[1 / 3.]))
    assert (blob.num, blob.channels, blob.width) == (-1, 0, 2147483647)
    assert not blob.HasField('height')
    assert list(blob.shape.dim) == [-3, 2 ** 40, 0]
    assert list(blob.double_data) == [1 / 3.]
    assert len(blob.data) == 0


def test_encoder_matches_runtime_serializer():
    blob = caffe_pb2.BlobProto()
    blob.num, blob.channels, blob.height, blob.width = 1, 3, 1, 2
    blob.data.extend(UNROUND)
    blob.diff.extend([0.25, -4.0])
    blob.shape.dim.extend([1, -2, 300])
    blob.double_data.extend([1 / 3., -1e-300])
    assert blobwire.encode_blob(data=UNROUND, diff=[0.25, -4.0],
                                shape=[1, -2, 300], num=1, channels=3,
                                height=1, width=2,
                                double_data=[1 / 3., -1e-300]) \
        == blob.SerializeToString()


@pytest.mark.parametrize('raw', [
    b'\xff\xff\xff\xff',
    # Packed data claiming 8 bytes but carrying 4.
    blobwire.encode_blob(data=[1.0, 2.0])[:-4],
    # Tag with wire type 7, which does not exist.
    b'\x0f\x00',
], ids=['garbage', 'truncated', 'bad-wire-type'])
def test_malformed_input_is_rejected(raw):
    with pytest.raises(DecodeError):
        parse(raw)


@pytest.mark.parametrize('dtype', [np.float64, np.float32])
def test_numpy_round_trip(tmpdir, dtype):
    path = str(tmpdir.join('mean.npy'))
    original = as_float32(UNROUND).reshape(1, 2, 3).astype(dtype)
    f = file(path, 'wb')  # noqa: F821 -- the py2 builtin the module uses
    try:
        np.save(f, original)
    finally:
        f.close()
    loaded = np.load(path)
    assert loaded.dtype == original.dtype
    assert loaded.shape == original.shape
    assert loaded.tobytes() == original.tobytes()


def test_pinned_versions():
    assert np.__version__ == '1.16.6'
    assert google.protobuf.__version__ == '3.17.3'
