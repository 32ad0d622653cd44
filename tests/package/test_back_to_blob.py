"""The way back to a blob: tolvarin.forms.to_blob (to-blob) and the bundled
caffe.io.array_to_blobproto, on protobuf's runtime in native code (C++,
upb) and on its pure-Python one (each case in a fresh child interpreter, the runtime chosen
by PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION).

References: to-blob's bytes are those of the blob built value by value
through Python floats (.tolist()), as to-blob always wrote them; the
bundled array_to_blobproto is Caffe's own statements, run on the same
runtime. The arrays are built here, and the children import this module
to build them again."""

from __future__ import absolute_import, division, print_function

import binascii
import json
import os
import struct
import textwrap

import numpy as np
import pytest

import fakecaffe
# protobuf's runtime in native code (C++ on 2.7, upb on protobuf 4 and
# later; skipped where it does not import, as in the debug interpreter's)
# and the pure-Python one.
from conftest import PACKAGE_TESTS, RUNTIMES


def doubles(*bits):
    return np.array(struct.unpack('<%dd' % len(bits), struct.pack('<%dQ' % len(bits), *bits)))


def floats(*bits):
    return np.array(struct.unpack('<%df' % len(bits), struct.pack('<%dI' % len(bits), *bits)),
                    dtype=np.float32)


FLOAT32_MAX = float.fromhex('0x1.fffffep+127')
HALFWAY_UP = float.fromhex('0x1.ffffffp+127')  # halfway from FLOAT32_MAX to 2**128

# float64 values around everything float32 does: NaNs quiet and signalling,
# with payloads and signs; zeros, denormals and the ties between them;
# values a float32 rounds, the top of its range and past it.
EDGE_DOUBLES = np.concatenate([
    doubles(0x7ff8000000000000, 0x7ff8000000000123, 0xfff8100000000001, 0x7ff0000000000123,
            0x7ff4000000000000, 0xfff0000000000001, 0x7ff0000020000000),
    [0.0, -0.0, np.inf, -np.inf, 0.1, 1 / 3., -2.0 ** 30 - 1, 1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24,
     1e-40, -1e-45, 2.0 ** -149, 2.0 ** -150, 3 * 2.0 ** -150, 7e-46, 1e-50, 1.17549435e-38,
     FLOAT32_MAX, -FLOAT32_MAX, float.fromhex('0x1.fffffe0000001p+127'),
     float.fromhex('0x1.fffffefffffffp+127'), HALFWAY_UP, -HALFWAY_UP,
     float.fromhex('0x1.ffffff0000001p+127'), -float.fromhex('0x1.ffffff0000001p+127'),
     2.0 ** 128, 1e39, -1e39, 1.7976931348623157e308]])

# Integers past 2**53, where widening to float64 rounds before float32 does.
BIG_INTS = [2 ** 53 + 1, 2 ** 60 + 2 ** 36 + 1, -(2 ** 60 + 2 ** 36 + 1), 2 ** 63 - 1, -2 ** 63,
            2 ** 24 + 1, 0]
BIG_UINTS = [2 ** 64 - 1, 2 ** 63 + 2 ** 39 + 1, 2 ** 53 + 1, 2 ** 40 + 2 ** 16 + 1]


def long_doubles():
    one = np.longdouble(1)
    tiny = np.longdouble(2) ** -60
    return np.array([one + np.longdouble(2) ** -24 + tiny, -one - np.longdouble(2) ** -24 - tiny,
                     np.longdouble(HALFWAY_UP) + np.longdouble(2) ** 60,
                     np.longdouble(1e300) * np.longdouble(1e300), one / 3], dtype=np.longdouble)


def halves():
    return np.array([1, 65504, -65504, np.inf, np.nan, 2.0 ** -24, 0.1], dtype=np.float16)


def random_doubles(count, seed):
    """Doubles of every kind, from random bits, and values spread over and
    past float32's range."""
    state = np.random.RandomState(seed)
    bits = state.randint(0, 2 ** 62, count, dtype=np.int64).view(np.uint64) * np.uint64(4)
    bits |= state.randint(0, 4, count).astype(np.uint64)
    spread = state.uniform(-1, 1, count) * 10.0 ** state.randint(-47, 40, count)
    return np.concatenate([bits.view(np.float64), spread])


def signalling_halves():
    return np.array([0x7c01, 0xfe01, 0x7e00], dtype=np.uint16).view(np.float16)


# (id, array, diff): what array_to_blobproto is given.
CAFFE_CASES = [
    ('float64 edges', lambda: EDGE_DOUBLES.reshape(1, 1, -1), lambda: None),
    ('float64 edges as a diff', lambda: np.zeros(EDGE_DOUBLES.size), lambda: EDGE_DOUBLES[::-1]),
    ('random doubles', lambda: random_doubles(3000, 1).reshape(2, 3, -1), lambda: None),
    ('int64 past 2**53', lambda: np.array(BIG_INTS, dtype=np.int64), lambda: None),
    ('uint64 past 2**53', lambda: np.array(BIG_UINTS, dtype=np.uint64), lambda: None),
    ('long double', long_doubles, lambda: None),
    ('float16', halves, signalling_halves),
    ('float32 bits', lambda: floats(0x7f800001, 0xffc12345, 0x7fbfffff, 0x00000001, 0x80000000,
                                    0x7f7fffff, 0x3dcccccd), lambda: None),
    ('bool', lambda: np.array([[True, False]]), lambda: None),
    ('int8 and uint8', lambda: np.array([-128, 127], dtype=np.int8),
     lambda: np.array([0, 255], dtype=np.uint8)),
    ('fortran order', lambda: np.asfortranarray(np.arange(24.0).reshape(2, 3, 4) / 7), lambda: None),
    ('a strided view', lambda: (np.arange(60.0).reshape(3, 4, 5) / 3)[::2, :, ::-2],
     lambda: None),
    ('no values', lambda: np.zeros((1, 0, 3)), lambda: np.zeros(0)),
    ('0-d', lambda: np.array(2.0 ** 60 + 2 ** 36 + 1, dtype=np.int64), lambda: None),
    ('0-d infinity', lambda: np.array(np.inf), lambda: np.array(-np.inf)),
    ('0-d past float32', lambda: np.array(-1e39), lambda: np.array(HALFWAY_UP)),
    ('a matrix', lambda: np.matrix([[0.1, 2.0], [HALFWAY_UP, -1e39]]), lambda: None),
    ('strings', lambda: np.array(['0.1', '1e39', 'nan']), lambda: None),
    ('a run with a three-byte length', lambda: np.arange(5000.0).reshape(1, 5, 10, 100) / 9,
     lambda: None),
    ('a list', lambda: [1.0, 2.0], lambda: None),
    ('a list as the diff', lambda: np.arange(2.0), lambda: [1.0, 2.0]),
    ('a float as the diff', lambda: np.arange(1.0), lambda: 1.0),
]


def caffes_array_to_blobproto(arr, diff=None):
    """Caffe's caffe.io.array_to_blobproto, statement for statement, on the
    bundled messages."""
    from tolvarin import caffe_compat
    blob = caffe_compat.BlobProto()
    blob.shape.dim.extend(arr.shape)
    blob.data.extend(arr.astype(float).flat)
    if diff is not None:
        blob.diff.extend(diff.astype(float).flat)
    return blob


def outcome(convert, arr, diff):
    """The blob's bytes in hex, or the exception's type and message."""
    try:
        return binascii.hexlify(convert(arr, diff).SerializeToString()).decode('ascii')
    except Exception as exc:
        return '%s: %s' % (type(exc).__name__, exc)


CAFFE_CHILD = r'''
import json
from tolvarin import caffe_compat
from google.protobuf.internal import api_implementation
import test_back_to_blob as cases
report = {'runtime': api_implementation.Type()}
for name, arr, diff in cases.CAFFE_CASES:
    arr, diff = arr(), diff()
    report[name] = [cases.outcome(caffe_compat.array_to_blobproto, arr, diff),
                    cases.outcome(cases.caffes_array_to_blobproto, arr, diff)]
print(json.dumps(report))
'''


def runtime_env(runtime):
    return {'PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION': runtime}


def child_report(python, code, runtime, **keywords):
    # This module's folder first on the child's path: the child imports it.
    code = 'import sys\nsys.path.insert(0, %r)\n' % PACKAGE_TESTS + code
    status, out, err = python(code, env=runtime_env(runtime), **keywords)
    assert status == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report.pop('runtime') == runtime
    return report


@pytest.mark.parametrize('runtime', RUNTIMES)
def test_array_to_blobproto_is_caffes_to_the_byte(python, runtime):
    report = child_report(python, CAFFE_CHILD, runtime)
    assert sorted(report) == sorted(name for name, _, _ in CAFFE_CASES)
    assert dict((name, bundled) for name, (bundled, _) in report.items()) == \
        dict((name, caffes) for name, (_, caffes) in report.items())
    # A list, even as the diff only, raises as Caffe's statements do.
    assert report['a list as the diff'][0] == \
        "AttributeError: 'list' object has no attribute 'astype'"


# ---------------------------------------------------------------------------
# to-blob

# (id, the array in the .npy, channels_last)
TO_BLOB_CASES = [
    ('float64 edges', lambda: EDGE_DOUBLES.reshape(1, 1, -1), False),
    ('random doubles', lambda: random_doubles(3000, 2).reshape(2, 3, -1), False),
    ('(1, C, H, W)', lambda: random_doubles(60, 3).reshape(1, 3, 5, 8), False),
    ('(H, W, C)', lambda: random_doubles(60, 4).reshape(8, 5, 3), True),
    ('(1, H, W, C)', lambda: random_doubles(60, 5).reshape(1, 8, 5, 3), True),
    ('fortran order', lambda: np.asfortranarray(random_doubles(60, 6).reshape(3, 8, 5)), False),
    ('int64 past 2**53', lambda: np.array(BIG_INTS, dtype=np.int64).reshape(1, 1, -1), False),
    ('uint64 past 2**53', lambda: np.array(BIG_UINTS, dtype=np.uint64).reshape(1, 1, -1), False),
    ('long double', lambda: long_doubles().reshape(1, 1, -1), False),
    ('float16', lambda: np.concatenate([halves(), signalling_halves()]).reshape(1, 1, -1), False),
    ('float32 bits', lambda: floats(0x7f800001, 0xffc12345, 0x7fbfffff, 0x00000001, 0x80000000,
                                    0x7f7fffff, 0xff800000).reshape(1, 1, -1), False),
    ('int8', lambda: np.arange(-128, 128, dtype=np.int8).reshape(2, 8, 16), False),
    ('uint32', lambda: np.array([2 ** 32 - 1, 2 ** 24 + 1, 7], dtype=np.uint32).reshape(1, 1, 3),
     False),
    ('a run with a three-byte length', lambda: np.arange(4800.0).reshape(3, 40, 40) / 7, False),
    # The run is written a row block at a time: 1048 rows of 250 a block.
    ('several row blocks', lambda: random_doubles(300000, 7).reshape(2, 1200, 250), False),
    ('several row blocks, channels last', lambda: random_doubles(300000, 8).reshape(1200, 250, 2),
     True),
]


def todays_blob(array, channels_last):
    """The bytes to-blob has always written: the blob's data filled from a
    list of Python floats."""
    from caffe.proto import caffe_pb2
    image = array[0] if array.ndim == 4 else array
    image = image.transpose(2, 0, 1) if channels_last else image
    blob = caffe_pb2.BlobProto()
    blob.num = 1
    blob.channels, blob.height, blob.width = image.shape
    # NumPy 2 warns of the cast of what float32 does not hold.
    with np.errstate(over='ignore', invalid='ignore'):
        values = np.ascontiguousarray(image, dtype=np.float32)
    blob.data.extend(values.ravel().tolist())
    return blob.SerializeToString()


TO_BLOB_CHILD = r'''
import binascii, json, os, sys
if FAKE:
    sys.path.insert(0, FAKE)
import numpy as np
from caffe.proto import caffe_pb2
from tolvarin import caffe_compat, forms, reader
from google.protobuf.internal import api_implementation
import test_back_to_blob as cases
report = {'runtime': api_implementation.Type(),
          'bundled': caffe_pb2.BlobProto.DESCRIPTOR is caffe_compat.BlobProto.DESCRIPTOR}
os.chdir(FOLDER)
import warnings
warnings.simplefilter('error')  # a signalling NaN compared would warn
for name, array, channels_last in cases.TO_BLOB_CASES:
    array = array()
    np.save('in.npy', array)
    forms.to_blob('in.npy', 'out.binaryproto', reader.choose(), channels_last)
    with open('out.binaryproto', 'rb') as f:
        written = f.read()
    report[name] = [binascii.hexlify(written).decode('ascii'),
                    binascii.hexlify(cases.todays_blob(array, channels_last)).decode('ascii')]
print(json.dumps(report))
'''


@pytest.mark.parametrize('caffe', ['bundled', 'real-like'])
@pytest.mark.parametrize('runtime', RUNTIMES)
def test_to_blob_writes_the_bytes_it_always_wrote(python, tmpdir, runtime, caffe):
    fake = fakecaffe.write(tmpdir.mkdir('fake'), fakecaffe.WHOLE) if caffe == 'real-like' else None
    code = 'FAKE = %r\nFOLDER = %r\n' % (fake, str(tmpdir)) + textwrap.dedent(TO_BLOB_CHILD)
    report = child_report(python, code, runtime, caffe=caffe == 'bundled')
    assert report.pop('bundled') == (caffe == 'bundled')
    assert sorted(report) == sorted(name for name, _, _ in TO_BLOB_CASES)
    assert dict((name, written) for name, (written, _) in report.items()) == \
        dict((name, todays) for name, (_, todays) in report.items())


# The child's own peak resident size, in bytes: VmHWM, the peak of the
# process image that the child's exec made. Not ru_maxrss: Linux keeps in it
# what the process that exec replaced had (with vfork, as Python 3's
# subprocess starts a child, the test process's own peak), so a child of a
# large test process would measure nothing.
PEAK = r'''
import resource


def peak_bytes():
    try:
        with open('/proc/self/status') as status:
            for line in status:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) * 1024
    except IOError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
'''

MEMORY_CHILD = PEAK + r'''
import json
import numpy as np
from tolvarin import forms, reader
forms.blob.mean_blob('small.npy', np.zeros((3, 4, 4)), reader.choose())  # everything it imports, imported
baseline = peak_bytes()
array = np.arange(3 * 1024 * 1024, dtype=np.float64).reshape(3, 1024, 1024)
array *= 1 / 3.
parts = forms.blob.mean_blob('mean.npy', array, reader.choose())
with open(OUT, 'wb') as f:
    for part in parts:
        f.write(part)
peak = peak_bytes()
notice = parts.notice
print(json.dumps({'runtime': __import__('google.protobuf.internal.api_implementation',
                                        fromlist=['Type']).Type(),
                  'extra': peak - baseline, 'array': array.nbytes, 'notice': notice,
                  'size': sum(len(part) for part in parts)}))
'''


@pytest.mark.parametrize('runtime', RUNTIMES)
def test_to_blob_needs_at_most_three_times_the_array(python, tmpdir, runtime):
    if 'libasan' in os.environ.get('LD_PRELOAD', ''):
        # Every allocation there comes with red zones: the pure-Python
        # runtime's float per value then weighs several times its size.
        pytest.skip('memory is not measured under AddressSanitizer')
    # The array in memory, its float32 values and their packed run: no
    # Python object per value on either runtime.
    out = str(tmpdir.join('mean.binaryproto'))
    report = child_report(python, 'OUT = %r\n' % out + textwrap.dedent(MEMORY_CHILD), runtime)
    assert report['extra'] <= 3 * report['array']
    assert report['notice'].startswith('mean.npy: float32 changed ')
    # num and the dims in 10 bytes, the run's tag and length in 5, then the floats.
    assert report['size'] == tmpdir.join('mean.binaryproto').size() == 15 + 4 * 3 * 1024 * 1024


# Each form's peak within its import baseline and twice the larger of what
# it decodes (a picture's pixels, a NumPy file's array) and what it writes.
# (id, what makes the input in the folder and gives its decoded size, the
# form on a small input, the form on a large one)
FORM_MEMORY_CASES = [
    ('from-image of a one-colour grey PNG', lambda: picture('L', 4000, 4000),
     ['from-image', 'small.png', 'warm.binaryproto'],
     ['from-image', 'large.png', 'out.binaryproto']),
    ('from-image of an RGB PNG', lambda: picture('RGB', 2000, 2000),
     ['from-image', 'small.png', 'warm.binaryproto'],
     ['from-image', 'large.png', 'out.binaryproto']),
    ('from-values', lambda: 0,
     ['from-values', '7', '--size', '4', '4', 'warm.binaryproto'],
     ['from-values', '7', '--size', '3000', '3000', 'out.binaryproto']),
    ('to-blob of a small .npz that expands', lambda: numpy_file('npz', (3, 2000, 2000)),
     ['to-blob', 'small.npz', 'warm.binaryproto'],
     ['to-blob', 'large.npz', 'out.binaryproto']),
    ('to-blob of a .npy', lambda: numpy_file('npy', (3, 1024, 1024)),
     ['to-blob', 'small.npy', 'warm.binaryproto'],
     ['to-blob', 'large.npy', 'out.binaryproto']),
]

# Beside that: the interpreter's own allocations along the way, a row block
# of the run, and the header of a .npy read whole with its array.
FORM_MEMORY_ALLOWANCE = 4 << 20


def picture(mode, width, height):
    from PIL import Image
    Image.new(mode, (4, 4), 7).save('small.png')
    colour = 7 if mode == 'L' else (7, 80, 200)
    Image.new(mode, (width, height), colour).save('large.png')
    return width * height * len(mode)


def numpy_file(kind, shape):
    # The .npz of one value, which deflate makes a thousandth of its size.
    if kind == 'npy':
        save, array = np.save, np.arange(np.prod(shape), dtype=np.float64).reshape(shape) / 3
    else:
        save, array = np.savez_compressed, np.full(shape, 7.25)
    save('small.' + kind, np.zeros((3, 4, 4)))
    save('large.' + kind, array)
    return array.nbytes


FORM_MEMORY_CHILD = PEAK + r"""
import json
from tolvarin import cli
from google.protobuf.internal import api_implementation
# Everything the form imports, imported: the same form on a small input.
assert cli.main(WARM, prog='tolvarin') == 0
baseline = peak_bytes()
status = cli.main(ARGS, prog='tolvarin')
extra = peak_bytes() - baseline
print(json.dumps({'runtime': api_implementation.Type(), 'status': status, 'extra': extra}))
"""


@pytest.mark.parametrize('make, warm, args', [row[1:] for row in FORM_MEMORY_CASES],
                         ids=[row[0] for row in FORM_MEMORY_CASES])
@pytest.mark.parametrize('runtime', RUNTIMES)
def test_a_form_needs_at_most_twice_its_input_or_output(python, tmpdir, runtime, make, warm,
                                                          args):
    if 'libasan' in os.environ.get('LD_PRELOAD', ''):
        pytest.skip('memory is not measured under AddressSanitizer')
    if args[0] == 'from-image':
        pytest.importorskip('PIL.Image')
    with tmpdir.as_cwd():
        decoded = make()
    # The files by their whole paths: on 2.7 a child that changed its folder
    # would import the rest of the package from the wrong one.
    warm, args = ([str(tmpdir.join(arg)) if '.' in arg else arg for arg in argv]
                  for argv in (warm, args))
    code = 'WARM = %r\nARGS = %r\n' % (warm, args)
    report = child_report(python, code + textwrap.dedent(FORM_MEMORY_CHILD), runtime)
    assert report['status'] == 0
    largest = max(decoded, tmpdir.join('out.binaryproto').size())
    assert report['extra'] <= 2 * largest + FORM_MEMORY_ALLOWANCE, \
        '%.2f x the larger of its input and output' % (report['extra'] / largest)
