"""The forms of a mean beyond the plain conversion (tolvarin.forms, and the
commands of tolvarin.cli that run them): describe, the output forms of
convert, to-blob and preview.

Most cases call the functions, or main(), in this process, where the
bundled reader (or a real Caffe) is already in place; the few that need the
exit status and the streams of the real command run it with -m data (on
2.7) or -m tolvarin."""
from __future__ import absolute_import, division, print_function

import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile
import zlib

import numpy as np
import pytest
from numpy.lib import format as npy_format

import blobwire
from conftest import (MODULE_RUN, PROG, PY2, argument, child_environment, communicate,
                      exception_line, import_failure_line, run_python)
from tolvarin import cli, forms
from tolvarin import reader
from tolvarin.messages import FormError
from conversionblobs import BLOBS as CONVERSION_BLOBS

try:
    from PIL import Image
    NO_PILLOW = None
except ImportError as exc:  # e.g. a debug interpreter Pillow did not build for
    Image = None
    NO_PILLOW = 'Pillow does not import here (%s)' % exc

needs_pillow = pytest.mark.skipif(NO_PILLOW is not None, reason=NO_PILLOW or '')

# A 3-channel mean (BGR, as Caffe's), 2 x 4, float32-exact: each channel is
# its base plus a pattern whose mean is 0, so the channel means are the bases.
BASES = [104.0, 117.0, 123.0]
PATTERN = [-3.5, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5]
MEAN = np.array([[b + p for p in PATTERN] for b in BASES]).reshape(3, 2, 4)
GREY = np.array([[[0.0, 64.25], [128.5, 300.0]]])  # 1 x 2 x 2, one value past 255
GARBAGE = b'\xff\xff\xff\xff'
TEXT = np.array(['104', '117', '123'])  # bytes on 2.7, str on Python 3


def write_blob(path, array, legacy=True):
    # The tests' own encoder, independent of the messages under test.
    shape = (1,) + array.shape
    if legacy:
        fields = dict(zip(('num', 'channels', 'height', 'width'), shape))
    else:
        fields = dict(shape=list(shape))
    blobwire.write_blob(str(path), data=array.ravel().tolist(), **fields)


@pytest.fixture
def folder(tmpdir, monkeypatch):
    write_blob(tmpdir.join('mean.binaryproto'), MEAN)
    write_blob(tmpdir.join('shape.binaryproto'), MEAN, legacy=False)
    write_blob(tmpdir.join('grey.binaryproto'), GREY)
    write_blob(tmpdir.join('nan.binaryproto'), np.array([[[1.0, np.nan]]] * 3))
    blobwire.write_blob(str(tmpdir.join('two.binaryproto')), data=[1.0] * 8, shape=[2, 1, 2, 2])
    tmpdir.join('garbage.binaryproto').write(GARBAGE, mode='wb')
    tmpdir.join('trailing.binaryproto').write(
        tmpdir.join('mean.binaryproto').read('rb') + b'\x00garbage', mode='wb')
    np.save(str(tmpdir.join('chw.npy')), MEAN)
    np.save(str(tmpdir.join('hwc.npy')), np.zeros((8, 8, 3)))
    np.save(str(tmpdir.join('flat.npy')), np.zeros(5))
    np.save(str(tmpdir.join('text.npy')), TEXT)
    np.save(str(tmpdir.join('objects.npy')), np.array([1, None, 'x'], dtype=object))
    np.save(str(tmpdir.join('nan.npy')), np.array([[[1.0, np.nan]]] * 3))
    np.savez(str(tmpdir.join('two.npz')), a=MEAN, b=MEAN)
    tmpdir.join('previous').write('previous contents')
    tmpdir.mkdir('folder')
    # The temporary folder, where no form leaves anything behind.
    monkeypatch.setattr(tempfile, 'tempdir', str(tmpdir.mkdir('scratch')))
    monkeypatch.chdir(tmpdir)
    return tmpdir


def plain(mean_bin):
    # The plain conversion: the native module's on 2.7, the Python one on 3.
    if PY2:
        from data.tolvarin import save
    else:
        from tolvarin.conversion import save
    save(mean_bin, 'plain.npy')
    return np.load('plain.npy')


# ---------------------------------------------------------------------------
# convert's output forms

BGR_PIXEL_0_1 = [MEAN[0, 0, 1], MEAN[1, 0, 1], MEAN[2, 0, 1]]  # [101.5, 114.5, 120.5]

# (id, options, dtype, shape, check of the array against the plain conversion m)
FORMS = [
    ('per-channel', ['--per-channel'], 'float64', (3,), lambda a, m: a.tolist() == BASES),
    ('rgb', ['--rgb'], 'float64', (3, 2, 4), lambda a, m: np.array_equal(a, m[[2, 1, 0]])),
    ('hwc', ['--hwc'], 'float64', (2, 4, 3),
     lambda a, m: a[0, 1].tolist() == BGR_PIXEL_0_1 and np.array_equal(a, np.moveaxis(m, 0, -1))),
    ('rgb, hwc: what PyTorch- and OpenCV-style input takes', ['--rgb', '--hwc'], 'float64',
     (2, 4, 3), lambda a, m: a[0, 1].tolist() == BGR_PIXEL_0_1[::-1]),
    ('per-channel, rgb', ['--per-channel', '--rgb'], 'float64', (3,),
     lambda a, m: a.tolist() == BASES[::-1]),
    ('per-channel with hwc is still (C,)', ['--per-channel', '--hwc'], 'float64', (3,),
     lambda a, m: a.tolist() == BASES),
    ('float32', ['--float32'], 'float32', (3, 2, 4), lambda a, m: a.tolist() == m.tolist()),
    ('all four', ['--float32', '--hwc', '--rgb', '--per-channel'], 'float32', (3,),
     lambda a, m: a.tolist() == BASES[::-1]),
]


@pytest.mark.parametrize('options, dtype, shape, check', [row[1:] for row in FORMS],
                         ids=[row[0] for row in FORMS])
def test_convert_forms(folder, capsys, options, dtype, shape, check):
    assert cli.main(['mean.binaryproto', 'out.npy'] + options, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    array = np.load('out.npy')
    assert (str(array.dtype), array.shape) == (dtype, shape)
    assert array.flags.c_contiguous
    assert check(array, plain('mean.binaryproto'))
    # Nothing is left beside it, nor in the temporary folder.
    assert sorted(folder.listdir('.*')) == []
    assert folder.join('scratch').listdir() == []


@pytest.mark.parametrize('args', [
    ['mean.binaryproto', 'out.npy'],
    ['convert', 'mean.binaryproto', 'out.npy'],
    ['--traceback', 'convert', 'mean.binaryproto', 'out.npy'],
], ids=['plain', 'convert in front', 'an option before convert'])
def test_plain_conversion_is_the_bytes_save_writes(folder, args):
    plain('mean.binaryproto')
    assert cli.main(args, prog='tolvarin') == 0
    assert folder.join('out.npy').read('rb') == folder.join('plain.npy').read('rb')


@pytest.mark.parametrize('blob', [row[1] for row in CONVERSION_BLOBS],
                         ids=[row[0] for row in CONVERSION_BLOBS])
def test_the_forms_start_from_the_array_save_writes(tmpdir, monkeypatch, blob):
    # The forms take the plain conversion's steps in Python, on 2.7 too:
    # the array that save writes, every bit, or the exception it raises.
    monkeypatch.chdir(tmpdir)
    tmpdir.join('in.binaryproto').write(blob, 'wb')
    try:
        expected = plain('in.binaryproto')
    except Exception as exc:
        with pytest.raises(type(exc)):
            forms.layout.plain_conversion('in.binaryproto', reader.choose())
        return
    array = forms.layout.plain_conversion('in.binaryproto', reader.choose())
    assert (array.dtype, array.shape) == (expected.dtype, expected.shape)
    assert array.tobytes() == expected.tobytes()


def test_forms_write_over_an_existing_output(folder):
    assert cli.main(['mean.binaryproto', 'previous', '--per-channel'], prog='tolvarin') == 0
    assert np.load('previous').tolist() == BASES


# ---------------------------------------------------------------------------
# Command words and files named like them

@pytest.mark.parametrize('args, ran', [
    (['describe', 'mean.binaryproto'], 'describe'),
    (['./describe', 'out.npy'], 'a conversion of ./describe'),
    (['--', 'describe', 'out.npy'], 'a conversion of describe'),
    (['convert', 'describe', 'out.npy'], 'a conversion of describe'),
    (['./-', 'describe'], 'a conversion into describe'),
])
def test_a_file_named_like_a_command(folder, capsys, args, ran):
    write_blob(folder.join('describe'), GREY)
    write_blob(folder.join('-'), GREY)
    assert cli.main(args, prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    if ran == 'describe':
        assert out.startswith('mean.binaryproto: Caffe blob')
    else:
        assert out == ''
        written = 'describe' if ran.endswith('into describe') else 'out.npy'
        assert np.load(written).tolist() == GREY.tolist()


@pytest.mark.parametrize('command, example', [
    ([], 'tolvarin mean.binaryproto mean_rgb_hwc.npy --rgb --hwc'),
    (['convert'], 'example: tolvarin convert mean.binaryproto mean_rgb.npy --per-channel --rgb'),
    (['describe'], 'example: tolvarin describe mean.binaryproto --json'),
    (['to-blob'], 'example: tolvarin to-blob mean.npy again.binaryproto'),
    (['preview'], 'example: tolvarin preview mean.binaryproto mean.png --stretch'),
    (['from-values'],
     'example: tolvarin from-values 104 117 123 --size 256 256 mean_from_values.binaryproto'),
    (['from-image'], 'example: tolvarin from-image mean.png mean_from_image.binaryproto'),
])
def test_each_command_has_help_with_an_example(capsys, command, example):
    assert cli.main(command + ['--help'], prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    assert ' '.join(out.split()).startswith(' '.join(['usage: tolvarin'] + command + ['[-h]']))
    assert example in out


# ---------------------------------------------------------------------------
# describe

RGB_MEANS = BASES[::-1]

# (id, file, the fields expected besides file)
DESCRIPTIONS = [
    ('blob, legacy dims', 'mean.binaryproto',
     dict(kind='blob', shape=[3, 2, 4], stored_shape=[1, 3, 2, 4], dims_from='legacy',
          dtype='float64', layout='CHW', min=100.5, max=126.5, channel_means=BASES,
          channel_means_rgb=RGB_MEANS, reader='caffe')),
    ('blob, shape.dim', 'shape.binaryproto',
     dict(kind='blob', shape=[3, 2, 4], stored_shape=[1, 3, 2, 4], dims_from='shape',
          dtype='float64', layout='CHW', min=100.5, max=126.5, channel_means=BASES,
          channel_means_rgb=RGB_MEANS, reader='caffe')),
    ('one channel', 'grey.binaryproto',
     dict(kind='blob', shape=[1, 2, 2], stored_shape=[1, 1, 2, 2], dims_from='legacy',
          dtype='float64', layout='CHW', min=0.0, max=300.0, channel_means=[123.1875],
          channel_means_rgb=None, reader='caffe')),
    ('the .npy the command writes', 'chw.npy',
     dict(kind='npy', shape=[3, 2, 4], stored_shape=None, dims_from=None, dtype='float64',
          layout='CHW', min=100.5, max=126.5, channel_means=BASES, channel_means_rgb=RGB_MEANS,
          reader=None)),
    ('channels last', 'hwc.npy',
     dict(kind='npy', shape=[8, 8, 3], stored_shape=None, dims_from=None, dtype='float64',
          layout='HWC', min=0.0, max=0.0, channel_means=[0.0] * 3, channel_means_rgb=[0.0] * 3,
          reader=None)),
    ('no channel axis', 'flat2d.npy',
     dict(kind='npy', shape=[2, 2], stored_shape=None, dims_from=None, dtype='int64',
          layout=None, min=-1.0, max=2.0, channel_means=None, channel_means_rgb=None,
          reader=None)),
]


@pytest.mark.parametrize('name, fields', [row[1:] for row in DESCRIPTIONS],
                         ids=[row[0] for row in DESCRIPTIONS])
def test_describe_json(folder, capsys, name, fields):
    np.save('flat2d.npy', np.array([[-1, 0], [1, 2]], dtype=np.int64))
    assert cli.main(['describe', name, '--json'], prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    assert out.count('\n') == 1
    rgb = fields['channel_means_rgb']
    unit = None if rgb is None else [m / 255.0 for m in rgb]
    assert json.loads(out) == dict(fields, file=name, channel_means_rgb_unit=unit)


def test_describe_of_a_per_channel_mean(folder):
    assert cli.main(['mean.binaryproto', 'means.npy', '--per-channel', '--float32'],
                    prog='tolvarin') == 0
    facts = forms.description('means.npy', reader.choose())
    assert (facts['shape'], facts['layout'], facts['dtype']) == ([3], 'C', 'float32')
    assert (facts['channel_means'], facts['channel_means_rgb']) == (BASES, RGB_MEANS)


def test_describe_text(folder, capsys):
    assert cli.main(['describe', 'mean.binaryproto'], prog='tolvarin') == 0
    assert capsys.readouterr() == ('\n'.join([
        'mean.binaryproto: Caffe blob of stored shape (1, 3, 2, 4) (from its legacy num, '
        'channels, height, width)',
        'converted: shape (3, 2, 4), float64',
        "read with: Caffe's own Python interface",
        'values: 100.500000 to 126.500000',
        "channel means, stored order (Caffe's is usually BGR): 104.000000, 117.000000, "
        '123.000000',
        'channel means, RGB order: 123.000000, 117.000000, 104.000000',
        'PyTorch, for a model trained on 0..255 BGR input (reverse the channels after): '
        'torchvision.transforms.Normalize(mean=[%r, %r, %r], std=[%r, %r, %r])'
        % (123 / 255.0, 117 / 255.0, 104 / 255.0, 1 / 255.0, 1 / 255.0, 1 / 255.0),
        'OpenCV, for a BGR image: cv2.dnn.blobFromImage(image, mean=(104.0, 117.0, 123.0))',
    ]) + '\n', '')


@pytest.mark.parametrize('name', ['mean.binaryproto', 'chw.npy', 'one.npz'])
def test_inputs_from_a_fifo(folder, name):
    # Read once, as a pipe gives it: nothing is read twice or sought.
    np.savez('one.npz', MEAN)
    os.mkfifo('fifo')
    writer = threading.Thread(target=lambda: folder.join('fifo').write(
        folder.join(name).read('rb'), 'wb'))
    writer.start()
    try:
        facts = forms.description('fifo', reader.choose())
    finally:
        writer.join()
    assert (facts['shape'], facts['channel_means']) == ([3, 2, 4], BASES)


@pytest.mark.parametrize('args', [
    ['describe', 'mean.binaryproto'],
    ['describe', 'trailing.binaryproto'],
    ['mean.binaryproto', 'out.npy', '--rgb'],
    ['to-blob', 'chw.npy', 'out.binaryproto'],
])
def test_caffes_names_are_as_they_were_after_a_form(folder, capsys, args):
    # The whole-blob check wraps Caffe's message class and conversion only
    # while a form runs.
    # The native module (2.7) holds Caffe's function from its start.
    from caffe.io import blobproto_to_array
    from caffe.proto import caffe_pb2
    modules = []
    if PY2:
        import data.tolvarin
        modules.append(data.tolvarin)
    names = [caffe_pb2.BlobProto, blobproto_to_array] + [m.blobproto_to_array for m in modules]
    cli.main(args, prog='tolvarin')
    import caffe.io
    assert [caffe_pb2.BlobProto, caffe.io.blobproto_to_array] + \
        [m.blobproto_to_array for m in modules] == names


def test_describe_writes_nothing(folder):
    before = sorted(folder.listdir())
    forms.description('mean.binaryproto', reader.choose())
    assert sorted(folder.listdir()) == before


# ---------------------------------------------------------------------------
# to-blob

RAMP = np.arange(24, dtype=np.float64).reshape(2, 3, 4) * 0.5 - 3.0  # float32-exact

# (id, the array in the file, options, the (C, H, W) image it stands for)
TO_BLOBS = [
    ('(C, H, W)', RAMP, [], RAMP),
    ('(1, C, H, W)', RAMP[np.newaxis], [], RAMP),
    ('float32 values', RAMP.astype(np.float32), [], RAMP),
    ('ints', np.arange(12, dtype=np.int32).reshape(3, 2, 2), [],
     np.arange(12.0).reshape(3, 2, 2)),
    ('(H, W, C), --channels-last', np.moveaxis(RAMP, 0, -1), ['--channels-last'], RAMP),
    ('(1, H, W, C), --channels-last', np.moveaxis(RAMP, 0, -1)[np.newaxis], ['--channels-last'],
     RAMP),
    ('a fortran-order file', np.asfortranarray(RAMP), [], RAMP),
]


@pytest.mark.parametrize('array, options, image', [row[1:] for row in TO_BLOBS],
                         ids=[row[0] for row in TO_BLOBS])
def test_to_blob_round_trip(folder, capsys, array, options, image):
    np.save('in.npy', array)
    assert cli.main(['to-blob', 'in.npy', 'out.binaryproto'] + options, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    # What Caffe's mean tool writes: num 1 and the legacy dims, float32 data.
    channels, height, width = image.shape
    assert folder.join('out.binaryproto').read('rb') == blobwire.encode_blob(
        num=1, channels=channels, height=height, width=width, data=image.ravel().tolist())
    # And the conversion gives the array back.
    back = plain('out.binaryproto')
    assert back.dtype == np.float64
    assert np.array_equal(back, image)


def test_to_blob_takes_an_npz_of_one_array(folder):
    np.savez('one.npz', RAMP)
    assert forms.to_blob('one.npz', 'out.binaryproto', reader.choose()) is None
    assert np.array_equal(plain('out.binaryproto'), RAMP)


def test_to_blob_says_when_float32_changes_values(folder, capsys):
    array = np.array([[[0.1, 0.5], [1 / 3., 2.0 ** 30 + 1]]])
    np.save('in.npy', array)
    assert cli.main(['to-blob', 'in.npy', 'out.binaryproto'], prog='tolvarin') == 0
    largest = abs(float(np.float32(2.0 ** 30 + 1)) - (2.0 ** 30 + 1))
    assert largest == 1.0
    assert capsys.readouterr() == (
        '', 'tolvarin: in.npy: float32 changed 3 of 4 values, by at most 1\n')
    assert plain('out.binaryproto').tolist() == np.float32(array).astype(float).tolist()


def several_blocks():
    image = np.zeros((2, 1000, 300))
    image[0, 0, 0] = image[0, 999, 299] = image[1, 500, 7] = 0.1
    image[1, 999, 0] = 2.0 ** 30 + 1
    return image


@pytest.mark.parametrize('array, line', [
    (np.array([0.1, np.float32(0.1)]),
     'x.npy: float32 changed 1 of 2 values, by at most %.3g'
     % abs(float(np.float32(0.1)) - 0.1)),
    (np.array([1e39, 1.0]), 'x.npy: float32 changed 1 of 2 values, by at most inf'),
    (np.array([np.nan, np.inf, -0.0]), None),
    # Values float64 would round before comparing.
    (np.array([2 ** 60 + 1, 2 ** 60], dtype=np.int64),
     'x.npy: float32 changed 1 of 2 values, by at most 1'),
    (np.array([2 ** 64 - 1], dtype=np.uint64), 'x.npy: float32 changed 1 of 1 values, by at most 1'),
    (np.array([1 + np.longdouble(2) ** -60], dtype=np.longdouble),
     'x.npy: float32 changed 1 of 1 values, by at most 8.67e-19'),
    (np.array([2 ** 62, -2 ** 63], dtype=np.int64), None),
    # Counted over the row blocks the run is written in: 1000 rows of 300
    # are 2 blocks a channel.
    (several_blocks(), 'x.npy: float32 changed 4 of 600000 values, by at most 1'),
    (np.array([0.1, 65504.0], dtype=np.float16), None),  # float32 holds every float16
])
def test_float32_notice(array, line):
    image = array if array.ndim == 3 else array.reshape(1, 1, -1)
    assert blob_notice(image) == line


def blob_notice(image):
    """The float32 notice of the blob of image, once its parts are made."""
    parts = forms.blob.image_blob('x.npy', image, reader.choose())
    b''.join(parts)
    return parts.notice


def test_float32_notice_compares_no_nan(recwarn):
    # A signalling NaN compared or subtracted would warn.
    bits = np.array([0x7ff0000000000123, 0x7ff8000000000000, 0x3fb999999999999a], dtype=np.uint64)
    image = bits.view(np.float64).reshape(1, 1, -1)
    del recwarn.list[:]
    line = blob_notice(image)
    assert [str(warning.message) for warning in recwarn.list] == []
    assert line == 'x.npy: float32 changed 1 of 3 values, by at most %.3g' % (
        abs(float(np.float32(0.1)) - 0.1))


# (id, shape, options, the message after the file's name)
SHAPE_ERRORS = [
    ('one axis', (5,), [], 'an array of shape (5,); to-blob takes (C, H, W) or (1, C, H, W)'),
    ('two images', (2, 3, 4, 5), [],
     'an array of shape (2, 3, 4, 5); to-blob takes (C, H, W) or (1, C, H, W)'),
    ('(H, W, C)', (8, 6, 3), [],
     'an array of shape (8, 6, 3); to-blob takes (C, H, W) or (1, C, H, W), and this one looks '
     'like (H, W, C): pass --channels-last'),
    ('(1, H, W, C)', (1, 8, 6, 4), [],
     'an array of shape (1, 8, 6, 4); to-blob takes (C, H, W) or (1, C, H, W), and this one '
     'looks like (H, W, C): pass --channels-last'),
    ('--channels-last, two axes', (8, 6), ['--channels-last'],
     'an array of shape (8, 6); with --channels-last to-blob takes (H, W, C) or (1, H, W, C)'),
]


@pytest.mark.parametrize('shape, options, message', [row[1:] for row in SHAPE_ERRORS],
                         ids=[row[0] for row in SHAPE_ERRORS])
def test_to_blob_shape_errors(folder, capsys, shape, options, message):
    np.save('in.npy', np.zeros(shape))
    assert cli.main(['to-blob', 'in.npy', 'previous', '--force'] + options,
                    prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: in.npy: %s\n' % message)
    assert folder.join('previous').read() == 'previous contents'


def test_many_channels_first_are_no_image_channels_last():
    # 64 channels of 7 x 3: more rows than channels, but the last axis is wide.
    assert forms.mean_image('x.npy', np.zeros((64, 7, 5)), 'to-blob', '').shape == (64, 7, 5)


# ---------------------------------------------------------------------------
# preview

# (id, file, options, mode, size (W, H), {(x, y): pixel})
PREVIEWS = [
    ('BGR shown as RGB', 'mean.binaryproto', [], 'RGB', (4, 2),
     {(0, 0): (120, 114, 100), (1, 0): (120, 114, 102), (3, 1): (126, 120, 108)}),
    ('grey, clipped, rounded', 'grey.binaryproto', [], 'L', (2, 2),
     {(0, 0): 0, (1, 0): 64, (0, 1): 128, (1, 1): 255}),
    ('grey, stretched', 'grey.binaryproto', ['--stretch'], 'L', (2, 2),
     {(0, 0): 0, (1, 0): 55, (1, 1): 255}),
    ('stretched channel by channel', 'mean.binaryproto', ['--stretch'], 'RGB', (4, 2),
     {(0, 0): (0, 0, 0), (1, 0): (36, 36, 36), (3, 1): (255, 255, 255)}),
    ('a .npy', 'chw.npy', [], 'RGB', (4, 2), {(0, 0): (120, 114, 100)}),
]


@needs_pillow
@pytest.mark.parametrize('name, options, mode, size, pixels', [row[1:] for row in PREVIEWS],
                         ids=[row[0] for row in PREVIEWS])
def test_preview(folder, capsys, name, options, mode, size, pixels):
    assert cli.main(['preview', name, 'mean.png'] + options, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    picture = Image.open('mean.png')
    assert (picture.format, picture.mode, picture.size) == ('PNG', mode, size)
    assert dict((xy, picture.getpixel(xy)) for xy in pixels) == pixels


def test_preview_without_pillow(folder, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, 'PIL', None)
    monkeypatch.setitem(sys.modules, 'PIL.Image', None)
    with pytest.raises(ImportError) as raised:
        from PIL import Image  # noqa: F811
    assert cli.main(['preview', 'mean.binaryproto', 'previous'], prog='tolvarin') == 1
    assert capsys.readouterr() == (
        '', "tolvarin: preview needs Pillow, which does not import (%s): pip install "
        "Pillow (in a clone: pip install '.[preview]')\n" % exception_line(raised.value))
    assert folder.join('previous').read() == 'previous contents'


# ---------------------------------------------------------------------------
# Bad input: one line naming the file, status 1, the output as it was

def parse_error():
    # Its wording depends on protobuf's implementation (C++ or Python).
    from caffe.proto import caffe_pb2
    try:
        caffe_pb2.BlobProto().ParseFromString(GARBAGE)
    except Exception as exc:
        return '%s: %s' % (type(exc).__name__, exc)
    raise AssertionError('parsed')


MEAN_FILE = ": give the mean file itself, the .binaryproto that Caffe's compute_image_mean writes"

# (id, arguments, the line after 'tolvarin: '; PARSE stands for the parse
# error, PLAIN for the plain conversion's line for the same input)
BAD_INPUTS = [
    ('describe: not a blob', ['describe', 'garbage.binaryproto'],
     'garbage.binaryproto: not a Caffe blob (PARSE)' + MEAN_FILE),
    ('convert: not a blob', ['garbage.binaryproto', 'previous', '--rgb'],
     'garbage.binaryproto: not a Caffe blob (PARSE)' + MEAN_FILE),
    ('preview: not a blob', ['preview', 'garbage.binaryproto', 'previous'],
     'garbage.binaryproto: not a Caffe blob (PARSE)' + MEAN_FILE),
    ('describe: trailing garbage', ['describe', 'trailing.binaryproto'], 'PLAIN'),
    ('preview: trailing garbage', ['preview', 'trailing.binaryproto', 'previous'], 'PLAIN'),
    ('convert: trailing garbage', ['trailing.binaryproto', 'previous', '--hwc'], 'PLAIN'),
    ('convert: the output is the input', ['mean.binaryproto', 'mean.binaryproto', '--rgb'],
     "the output 'mean.binaryproto' is the input 'mean.binaryproto'"),
    ('to-blob: the output is the input', ['to-blob', 'chw.npy', 'link.binaryproto', '--force'],
     "the output 'link.binaryproto' is the input 'chw.npy'"),
    ('to-blob: the output is the input, named as it', ['to-blob', 'chw.npy', './chw.npy'],
     "the output './chw.npy' is named as a NumPy file, and this writes a Caffe blob: name it "
     ".binaryproto"),
    ('preview: a device input', ['preview', '/dev/zero', 'previous'],
     "the input '/dev/zero' is a character device, not a mean file"),
    ('describe: a device input', ['describe', '/dev/zero'],
     "the input '/dev/zero' is a character device, not a mean file"),
    ('to-blob: a blob, not an array', ['to-blob', 'mean.binaryproto', 'previous', '--force'],
     'mean.binaryproto: not a NumPy .npy or .npz file but a Caffe blob: to make a .npy of it, '
     'tolvarin mean.binaryproto MEAN_NPY'),
    ('describe: a blob of another shape', ['describe', 'two.binaryproto'],
     'two.binaryproto: a blob of shape (2, 1, 2, 2), not one mean image: a mean blob has shape '
     '(1, C, H, W)'),
    ('convert: a blob of another shape', ['two.binaryproto', 'previous', '--hwc'],
     'two.binaryproto: a blob of shape (2, 1, 2, 2), not one mean image (ValueError: cannot '
     'reshape array of size 8 into shape (1,2,2)): a mean blob has shape (1, C, H, W)'),
    ('convert: rgb of one channel', ['grey.binaryproto', 'previous', '--rgb'],
     'grey.binaryproto: RGB order needs 3 channels; this mean has 1'),
    ('preview: a wrong shape', ['preview', 'flat.npy', 'previous'],
     'flat.npy: an array of shape (5,); preview takes (C, H, W) or (1, C, H, W)'),
    ('preview: channels last', ['preview', 'hwc.npy', 'previous'],
     'hwc.npy: an array of shape (8, 8, 3); preview takes (C, H, W) or (1, C, H, W), and this '
     'one looks like (H, W, C): pass --channels-last'),
    ('describe: text', ['describe', 'text.npy'],
     'text.npy: holds an array of dtype %s, not of numbers' % TEXT.dtype.str),
    ('to-blob: objects', ['to-blob', 'objects.npy', 'previous', '--force'],
     'objects.npy: holds an array of dtype object, not of numbers'),
    ('to-blob: an npz of two arrays', ['to-blob', 'two.npz', 'previous', '--force'],
     'two.npz: holds 2 arrays, not one'),
    ('to-blob: a cut .npy', ['to-blob', 'cut.npy', 'previous', '--force'],
     'cut.npy: not a readable NumPy file (ValueError: EOF: reading array data, expected 192 '
     'bytes got 160)'),
    ('describe: NaN', ['describe', 'nan.npy'],
     'nan.npy: holds NaN (3 of 6 values), so it has no mean'),
    ('convert: NaN, per channel', ['nan.binaryproto', 'previous', '--per-channel'],
     'nan.binaryproto: holds NaN (3 of 6 values), so it has no mean'),
    ('preview: NaN', ['preview', 'nan.binaryproto', 'previous'],
     'nan.binaryproto: holds NaN (3 of 6 values), so it has no mean'),
    ('describe: missing', ['describe', 'absent.npy'],
     'cannot read the input absent.npy: it does not exist'),
    ('to-blob: the output a folder', ['to-blob', 'chw.npy', 'folder'],
     'cannot write the output folder: it is a folder'),
    ('to-blob: no output folder', ['to-blob', 'chw.npy', 'no/mean.binaryproto'],
     'cannot write the output no/mean.binaryproto: the folder no does not exist'),
    ('convert: no output folder', ['mean.binaryproto', 'no/mean.npy', '--rgb'],
     'cannot write the output no/mean.npy: the folder no does not exist'),
    ('preview: output under a file', ['preview', 'chw.npy', 'previous/mean.png'],
     'cannot write the output previous/mean.png: a part of its path is a file, not a folder'),
]


@pytest.mark.parametrize('args, line', [row[1:] for row in BAD_INPUTS],
                         ids=[row[0] for row in BAD_INPUTS])
def test_bad_input(folder, capsys, args, line):
    if 'preview' in args and NO_PILLOW:
        pytest.skip(NO_PILLOW)
    folder.join('cut.npy').write(folder.join('chw.npy').read('rb')[:-32], 'wb')
    os.symlink('chw.npy', str(folder.join('link.binaryproto')))
    if 'PLAIN' in line:
        assert cli.main([args[args.index('trailing.binaryproto')], 'out.npy']) == 1
        line = line.replace('PLAIN', capsys.readouterr()[1][len('tolvarin: '):-1])
    before = sorted(folder.listdir())
    contents = [path.read('rb') for path in before if path.check(file=True)]
    assert cli.main(args, prog='tolvarin') == 1
    assert capsys.readouterr() == ('', 'tolvarin: %s\n' % line.replace('PARSE', parse_error()))
    assert [path.read('rb') for path in before if path.check(file=True)] == contents
    assert sorted(folder.listdir()) == before  # no temporary file left either
    assert folder.join('scratch').listdir() == []
    assert folder.join('previous').read() == 'previous contents'


# ---------------------------------------------------------------------------
# The real command, in a fresh interpreter

def run_command(args, cwd):
    process = subprocess.Popen([sys.executable] + MODULE_RUN + args, cwd=cwd,
                               env=child_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8'), err.decode('utf-8')


NO_CAFFE = import_failure_line('import caffe.proto')
FALLBACK = ("tolvarin: using the bundled Caffe-compatible reader: Caffe's Python interface "
            "does not import (%s)\n" % NO_CAFFE)

# (id, arguments, status, what stdout holds, stderr)
COMMANDS = [
    ('describe --json', ['describe', 'mean.binaryproto', '--json'], 0,
     lambda out: [json.loads(out)[key] for key in ('channel_means', 'reader')] ==
     [BASES, 'bundled'], ''),
    ('describe -v: the reader said', ['describe', '-v', 'mean.binaryproto'], 0,
     lambda out: "read with: the bundled Caffe-compatible reader (Caffe's Python interface does "
     "not import)" in out.splitlines(), FALLBACK),
    ('a bad input', ['describe', 'nan.npy'], 1, lambda out: out == '',
     'tolvarin: nan.npy: holds NaN (3 of 6 values), so it has no mean\n'),
    ('the float32 notice', ['to-blob', 'in.npy', 'out.binaryproto'], 0, lambda out: out == '',
     'tolvarin: in.npy: float32 changed 1 of 3 values, by at most 1\n'),
    ('--caffe without Caffe', ['describe', '--caffe', 'mean.binaryproto'], 1,
     lambda out: out == '', 'tolvarin: %s\n' % NO_CAFFE),
    ('--caffe, a .npy needs no Caffe', ['describe', '--caffe', 'chw.npy', '--json'], 0,
     lambda out: json.loads(out)['shape'] == [3, 2, 4], ''),
    ('wrong arguments', ['to-blob', 'nan.npy', 'previous', '--bogus'], 2, lambda out: out == '',
     'usage: %s to-blob [-h] [--force] [--channels-last] [--rgb] [--caffe] [--traceback] '
     '[--version] [-q] [-v] MEAN_NPY MEAN_BIN %s to-blob: error: unrecognized arguments: '
     "--bogus (did you mean '--verbose'?)" % (PROG, PROG)),
]


@pytest.mark.parametrize('args, status, out_check, err', [row[1:] for row in COMMANDS],
                         ids=[row[0] for row in COMMANDS])
def test_command(folder, args, status, out_check, err):
    np.save('in.npy', np.array([[[2.0 ** 25 + 1, 1.0, 0.25]]]))
    result, out, got = run_command(args, str(folder))
    assert result == status
    assert out_check(out)
    assert (' '.join(got.split()) if status == 2 else got) == err


def test_a_device_as_the_output(folder):
    # Written in place: nothing is renamed onto it, nothing read back from it.
    process = subprocess.Popen(
        [sys.executable] + MODULE_RUN + ['mean.binaryproto', '/dev/stdout', '--per-channel'],
        cwd=str(folder), env=child_environment(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    out, err = communicate(process)
    assert (process.returncode, err) == (0, b'')
    assert np.load(io.BytesIO(out)).tolist() == BASES


# ---------------------------------------------------------------------------
# NumPy files that are not what they say: one line each, from their zip
# directory and .npy header, before their values are read

ZEROS = b'\0' * (1 << 24)
GIB = 1 << 30


def npy_bytes(array):
    stream = io.BytesIO()
    np.save(stream, array)
    return stream.getvalue()


def npy_header(shape, descr='<f8'):
    stream = io.BytesIO()
    npy_format.write_array_header_1_0(
        stream, {'descr': descr, 'fortran_order': False, 'shape': shape})
    return stream.getvalue()


def deflated(head, zero_chunks=0):
    """head, then zero_chunks x 16 MiB of zeros, as one raw deflate stream;
    with its CRC-32 and length. A full flush ends each piece, so the zeros'
    piece is compressed once and repeated."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = compressor.compress(head) + compressor.flush(zlib.Z_FULL_FLUSH)
    zeros = compressor.compress(ZEROS) + compressor.flush(zlib.Z_FULL_FLUSH) if zero_chunks else b''
    crc = zlib.crc32(head)
    for _ in range(zero_chunks):
        crc = zlib.crc32(ZEROS, crc)
    return (first + zeros * zero_chunks + compressor.flush(), crc & 0xffffffff,
            len(head) + len(ZEROS) * zero_chunks)


def zip_archive(name, stream, crc, size, declared):
    """A zip of one deflated member, whose directory says it expands to
    declared bytes (its local header says size)."""
    name = name.encode('ascii')
    local = struct.pack('<4s5H3L2H', b'PK\x03\x04', 20, 0, 8, 0, 0, crc, len(stream), size,
                        len(name), 0) + name
    directory = struct.pack('<4s6H3L5H2L', b'PK\x01\x02', 20, 20, 0, 8, 0, 0, crc, len(stream),
                            declared, len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack('<4s4H2LH', b'PK\x05\x06', 0, 0, 1, 1, len(directory),
                      len(local) + len(stream), 0)
    return local + stream + directory + end


def zipped(name, payload):
    stream = io.BytesIO()
    with zipfile.ZipFile(stream, 'w', zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, payload)
    return stream.getvalue()


SMALL = npy_bytes(MEAN)  # 128 bytes of header, 192 of values
BOMB_HEAD = npy_header((1, 2, 8192, 8192))  # 2**27 float64: 1 GiB of values


def bad_numpy_files():
    """{name: bytes} of the refused files, made by the tests' own writers."""
    bomb = deflated(BOMB_HEAD, 64)
    small = deflated(SMALL)
    # The header of (3, 2, 4), then 1 GiB of zeros beyond its 192 values.
    tail = deflated(SMALL, 64)
    return {
        'bomb.npz': zip_archive('mean.npy', bomb[0], bomb[1], bomb[2], bomb[2]),
        'bomb-declared-small.npz': zip_archive('mean.npy', bomb[0], bomb[1], bomb[2], len(SMALL)),
        'declared-more.npz': zip_archive('mean.npy', small[0], small[1], small[2], small[2] + 4096),
        'declared-less.npz': zip_archive('mean.npy', small[0], small[1], small[2], small[2] - 32),
        'expands-past.npz': zip_archive('mean.npy', tail[0], tail[1], len(SMALL), len(SMALL)),
        'cut.npz': zipped('mean.npy', SMALL)[:-30],
        'text.npz': zipped('mean.npy', b'104 117 123\n'),
        'named.npz': zipped(u'moyenne-\xe9.npy', b'104 117 123\n'),
        'huge.npy': npy_header((1, 3, 100000, 100000)) + b'\0' * 64,
        'mangled.npy': npy_header((3, 2, 4)).replace(b'(3, 2, 4)', b'(3, 2, 4 ') + SMALL[128:],
    }


# (id, file, the line after 'tolvarin: ')
BAD_NUMPY_FILES = [
    ('a zip bomb: 1 GiB of zeros', 'bomb.npz',
     "bomb.npz: its member mean.npy expands to 1073741952 bytes, more than any mean takes "
     "(1 GiB at most)"),
    ('a bomb whose directory says it is small', 'bomb-declared-small.npz',
     'bomb-declared-small.npz: not a readable NumPy file (its member mean.npy is 320 bytes by '
     'the zip directory, and 1073741952 by its .npy header)'),
    ('the directory says more than the header', 'declared-more.npz',
     'declared-more.npz: not a readable NumPy file (its member mean.npy is 4416 bytes by the zip '
     'directory, and 320 by its .npy header)'),
    ('the directory says less than the header', 'declared-less.npz',
     'declared-less.npz: not a readable NumPy file (its member mean.npy is 288 bytes by the zip '
     'directory, and 320 by its .npy header)'),
    ('a member that expands past what both say', 'expands-past.npz',
     'expands-past.npz: not a readable NumPy file (its member mean.npy holds more than the 320 '
     'bytes its zip directory and .npy header say)'),
    ('a cut .npz', 'cut.npz',
     'cut.npz: not a readable NumPy file (%s: File is not a zip file)'
     % zipfile.BadZipfile.__name__),
    ('a member that is no .npy', 'text.npz',
     'text.npz: its member mean.npy is not a NumPy array (.npy): save the mean with numpy.save '
     'or numpy.savez'),
    ('a member of a UTF-8 name that is no .npy', 'named.npz',
     u'named.npz: its member moyenne-\xe9.npy is not a NumPy array (.npy): save the mean with '
     u'numpy.save or numpy.savez'),
    ('a .npy whose header declares 240 GB', 'huge.npy',
     'huge.npy: its .npy header declares 240000000128 bytes, more than any mean takes '
     '(1 GiB at most)'),
    ('a .npy header that does not parse', 'mangled.npy',
     'mangled.npy: not a readable NumPy file (its .npy header does not parse)'),
]


@pytest.fixture(scope='module')
def bad_numpy(tmpdir_factory):
    folder = tmpdir_factory.mktemp('bad-numpy')
    for name, raw in bad_numpy_files().items():
        folder.join(name).write(raw, 'wb')
    folder.join('previous').write('previous contents')
    return folder


@pytest.mark.parametrize('command', ['describe', 'to-blob'])
@pytest.mark.parametrize('name, line', [row[1:] for row in BAD_NUMPY_FILES],
                         ids=[row[0] for row in BAD_NUMPY_FILES])
def test_bad_numpy_file(bad_numpy, command, name, line):
    before = dict((path.basename, path.read('rb')) for path in bad_numpy.listdir())
    args = [command, name] + (['previous', '--force'] if command == 'to-blob' else [])
    status, out, err = run_command(args, str(bad_numpy))
    assert (status, out, err) == (1, '', 'tolvarin: %s\n' % line)
    assert dict((path.basename, path.read('rb')) for path in bad_numpy.listdir()) == before


def npy_of_version(major, array):
    """array as a .npy of format version major.0: version 2.0's header,
    which 3.0's is but for its text, UTF-8 (for a header of numbers the
    same ASCII)."""
    stream = io.BytesIO()
    npy_format.write_array_header_2_0(
        stream, {'descr': array.dtype.str, 'fortran_order': False, 'shape': array.shape})
    raw = bytearray(stream.getvalue())
    raw[len(b'\x93NUMPY')] = major
    return bytes(raw) + array.tobytes()


CUT_HEADER = 'ValueError: EOF: reading array header length, expected 4 bytes got 0'

# (id, the file's bytes, the array read or the failure in the line)
NPY_VERSIONS = [
    ('version 1.0', lambda: npy_bytes(MEAN), MEAN),
    ('version 2.0', lambda: npy_of_version(2, MEAN), MEAN),
    ('version 3.0', lambda: npy_of_version(3, MEAN), MEAN),
    ('cut after the magic', lambda: b'\x93NUMPY', CUT_HEADER),
    ('cut within the version', lambda: b'\x93NUMPY\x01', CUT_HEADER),
]


@pytest.mark.parametrize('raw, read', [row[1:] for row in NPY_VERSIONS],
                         ids=[row[0] for row in NPY_VERSIONS])
def test_npy_format_versions(tmpdir, raw, read):
    path = str(tmpdir.join('mean.npy'))
    with open(path, 'wb') as f:
        f.write(raw())
    if isinstance(read, str):
        with pytest.raises(FormError) as raised:
            forms.read_array(path)
        assert str(raised.value) == '%s: not a readable NumPy file (%s)' % (path, read)
    else:
        array = forms.read_array(path)
        assert (array.dtype, array.tolist()) == (read.dtype, read.tolist())


MAXRSS = '''
import resource, sys
from tolvarin import cli
status = cli.main(sys.argv[1:], prog='tolvarin')
sys.stdout.write('%d %d\\n' % (status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
'''


@pytest.mark.parametrize('args', [['describe', 'NPZ'], ['to-blob', 'NPZ', 'out.binaryproto']],
                         ids=['describe', 'to-blob'])
def test_a_zip_bomb_takes_no_memory(bad_numpy, tmpdir, args):
    # Against the same command of a small .npz, in the same kind of process.
    tmpdir.join('one.npz').write(zipped('mean.npy', SMALL), 'wb')
    bad_numpy.join('bomb.npz').copy(tmpdir)
    peaks = {}
    for name, expected in ('one.npz', '0'), ('bomb.npz', '1'):
        status, out, err = run_python(MAXRSS, cwd=str(tmpdir),
                                      args=[name if arg == 'NPZ' else arg for arg in args])
        assert (status, out.split()[-2]) == (0, expected), err
        peaks[name] = int(out.split()[-1])  # KiB
    assert peaks['bomb.npz'] - peaks['one.npz'] < 8 * 1024


# ---------------------------------------------------------------------------
# describe --json of values that are no finite number

INF = float('inf')


def strict_json(text):
    def refuse(constant):
        raise ValueError('not JSON: %s' % constant)
    return json.loads(text, parse_constant=refuse)


# (id, the array, a blob of it or a .npy, the fields expected, the text's
# values and channel means lines)
NON_FINITE = [
    ('an infinity', [[[1.0, INF]], [[2.0, 4.0]], [[6.0, 8.0]]], 'npy',
     dict(min=1.0, max='Infinity', channel_means=['Infinity', 3.0, 7.0],
          channel_means_rgb=[7.0, 3.0, 'Infinity']),
     ['values: 1.000000 to inf', 'inf, 3.000000, 7.000000']),
    ('minus infinity, in a blob', [[[1.0, 2.0]], [[-INF, 4.0]], [[6.0, 8.0]]], 'blob',
     dict(min='-Infinity', max=8.0, channel_means=[1.5, '-Infinity', 7.0],
          channel_means_rgb=[7.0, '-Infinity', 1.5]),
     ['values: -inf to 8.000000', '1.500000, -inf, 7.000000']),
    ('both in one channel: its mean is NaN', [[[-INF, INF]], [[2.0, 4.0]], [[6.0, 8.0]]], 'npy',
     dict(min='-Infinity', max='Infinity', channel_means=['NaN', 3.0, 7.0],
          channel_means_rgb=[7.0, 3.0, 'NaN']),
     ['values: -inf to inf', 'nan, 3.000000, 7.000000']),
    ('channels last, one channel with both',
     [[[-INF, 1.0]], [[INF, 2.0]], [[0.0, 3.0]], [[0.0, 4.0]], [[0.0, 5.0]]], 'npy',
     dict(min='-Infinity', max='Infinity', channel_means=['NaN', 3.0], channel_means_rgb=None),
     ['values: -inf to inf', 'nan, 3.000000']),
    ('a sum past float64, its mean within', [[[1e308, 1e308]], [[-1e308, -1e308]], [[0.0, 1.0]]],
     'npy', dict(min=-1e308, max=1e308, channel_means=[1e308, -1e308, 0.5],
                 channel_means_rgb=[0.5, -1e308, 1e308]),
     ['values: -%.6f to %.6f' % (1e308, 1e308), '%.6f, -%.6f, 0.500000' % (1e308, 1e308)]),
]


@pytest.mark.parametrize('values, kind, fields, text', [row[1:] for row in NON_FINITE],
                         ids=[row[0] for row in NON_FINITE])
def test_describe_json_of_values_that_are_no_number(folder, values, kind, fields, text):
    array = np.array(values)
    name = 'values.binaryproto' if kind == 'blob' else 'values.npy'
    if kind == 'blob':
        write_blob(name, array)
    else:
        np.save(name, array)
    status, out, err = run_command(['describe', name, '--json'], str(folder))
    assert (status, err) == (0, '')
    assert dict((key, strict_json(out)[key]) for key in fields) == fields
    assert strict_json(out)['reader'] == ('bundled' if kind == 'blob' else None)
    status, out, err = run_command(['describe', name], str(folder))
    assert (status, err) == (0, '')
    assert text[0] in out.splitlines()
    means = [line for line in out.splitlines() if line.startswith('channel means')]
    assert means[0].endswith(text[1])


LONG_DOUBLE_MAX = np.finfo(np.longdouble).max


@pytest.mark.skipif(np.finfo(np.longdouble).maxexp <= 1024, reason='long double is float64 here')
@pytest.mark.parametrize('array, means', [
    # Near the largest long double: a sum of two would overflow it.
    (np.array([[[LONG_DOUBLE_MAX, LONG_DOUBLE_MAX / 2]], [[1.0, 3.0]], [[-LONG_DOUBLE_MAX, 0.0]]],
              dtype=np.longdouble),
     [LONG_DOUBLE_MAX * 0.75, 2.0, -LONG_DOUBLE_MAX / 2]),
    # Past float64's largest, which its cast would make infinite.
    (np.full((1, 1, 2), 1e300, dtype=np.longdouble) * 1e10, [np.longdouble(1e300) * 1e10]),
], ids=['near the largest long double', 'past the largest float64'])
def test_describe_of_long_doubles_float64_does_not_hold(folder, array, means):
    np.save('wide.npy', array)
    status, out, err = run_command(['describe', 'wide.npy', '--json'], str(folder))
    assert (status, err) == (0, '')  # no warning of an overflow
    # Each a JSON number, whose text is the long double itself.
    facts = json.loads(out, parse_float=np.longdouble, parse_constant=strict_json)
    assert [facts['min'], facts['max']] == [array.min(), array.max()]
    assert facts['channel_means'] == means
    status, out, err = run_command(['describe', 'wide.npy'], str(folder))
    assert (status, err) == (0, '')
    values_line = [line for line in out.splitlines() if line.startswith('values: ')][0]
    low, high = values_line[len('values: '):].split(' to ')
    assert (np.longdouble(low), np.longdouble(high)) == (array.min(), array.max())
    assert 'inf' not in out


def test_describe_json_of_a_name_that_is_no_utf8(folder, capsys):
    # Each byte that is no UTF-8 as Python 3 decodes it from a name.
    name = argument(b'mean-\xff\xe9.npy')
    np.save(name, MEAN)
    assert cli.main(['describe', name, '--json'], prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    assert strict_json(out)['file'] == u'mean-\udcff\udce9.npy'


def test_to_blob_of_a_signalling_nan_says_nothing(folder):
    signalling = np.array([0x7ff0000000000001], dtype=np.uint64).view(np.float64)[0]
    np.save('nan.npy', np.array([[[signalling, 1.0]]]))
    assert run_command(['to-blob', 'nan.npy', 'out.binaryproto'], str(folder)) == (0, '', '')
    # The signalling NaN made quiet, its sign kept: float('nan') itself is
    # negative in some builds of the interpreter.
    quiet = struct.unpack('<f', struct.pack('<I', 0x7fc00000))[0]
    assert folder.join('out.binaryproto').read('rb') == blobwire.encode_blob(
        num=1, channels=1, height=1, width=2, data=[quiet, 1.0])


# ---------------------------------------------------------------------------
# The package's modules, each imported first in a fresh interpreter

FORMS_IMPORT = r'''
import json, sys
import %s
from tolvarin import forms
print(json.dumps({
    'missing': [name for name in forms.__all__ if not callable(getattr(forms, name, None))],
    'heavy': sorted(name for name in sys.modules if name.split('.')[0] in ('caffe', 'PIL')
                    or name.startswith('google.protobuf') or name == 'tolvarin.caffe_compat')}))
'''


@pytest.mark.parametrize('module', ['tolvarin.forms'] + [
    'tolvarin.forms.' + name for name in ('npyfile', 'describe', 'layout', 'blob', 'picture')])
def test_any_module_of_the_forms_imports_first(tmpdir, module):
    # Each finds the reading they share in place and leaves the package with
    # every name the callers use; none imports protobuf, Caffe or Pillow,
    # which the forms take as a blob or a picture is read or made.
    process = subprocess.Popen([sys.executable, '-c', FORMS_IMPORT % module], cwd=str(tmpdir),
                               env=child_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = communicate(process)
    assert (process.returncode, err) == (0, b'')
    assert json.loads(out.decode('ascii')) == {'missing': [], 'heavy': []}
