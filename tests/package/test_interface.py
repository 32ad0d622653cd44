"""The package's interface for programs, tolvarin.load_mean and
tolvarin.save_mean_blob, on either Python: the arrays the command writes
(checked against the NumPy a user would write, and against the command's
own output), what to-blob writes, and failures as FormError with the
command's one line."""
from __future__ import absolute_import, division, print_function, unicode_literals

import json

import numpy as np
import pytest

import blobwire
from conftest import run_python
import tolvarin
from tolvarin import cli

# 3 channels, not representable in float32: a lost rounding would show.
VALUES = [i * 0.1 - 1.7 for i in range(24)]
MEAN = np.float32(VALUES).astype(np.float64).reshape(3, 2, 4)


@pytest.fixture
def folder(tmpdir, monkeypatch):
    blobwire.write_blob(str(tmpdir.join('legacy.binaryproto')), data=VALUES, num=1,
                        channels=3, height=2, width=4)
    blobwire.write_blob(str(tmpdir.join('shape.binaryproto')), data=VALUES, shape=[1, 3, 2, 4])
    blobwire.write_blob(str(tmpdir.join('grey.binaryproto')), data=VALUES[:8], shape=[1, 1, 2, 4])
    blobwire.write_blob(str(tmpdir.join('nan.binaryproto')), data=[1.0, float('nan')] * 3,
                        shape=[1, 3, 1, 2])
    tmpdir.join('garbage.binaryproto').write(b'\xff\xff\xff', mode='wb')
    np.save(str(tmpdir.join('chw.npy')), MEAN)
    np.savez(str(tmpdir.join('chw.npz')), mean=MEAN)
    np.save(str(tmpdir.join('hwc.npy')), np.zeros((8, 8, 3)))
    blobwire.write_blob(str(tmpdir.join('hwc.binaryproto')), data=[0.0] * 8 * 8 * 3,
                        shape=[1, 8, 8, 3])
    np.save(str(tmpdir.join('flat.npy')), MEAN.ravel())
    tmpdir.join('previous.binaryproto').write(b'previous contents', mode='wb')
    monkeypatch.chdir(tmpdir)
    return tmpdir


INPUTS = ['legacy.binaryproto', 'shape.binaryproto', 'chw.npy', 'chw.npz']

# (id, keywords, the options of the command, the NumPy a user writes of m)
FORMS = [
    ('plain', {}, [], lambda m: m),
    ('per_channel', dict(per_channel=True), ['--per-channel'], lambda m: m.mean(axis=(1, 2))),
    ('rgb', dict(rgb=True), ['--rgb'], lambda m: m[::-1]),
    ('hwc', dict(hwc=True), ['--hwc'], lambda m: m.transpose(1, 2, 0)),
    ('float32', dict(float32=True), ['--float32'], lambda m: m.astype(np.float32)),
    ('rgb, hwc', dict(rgb=True, hwc=True), ['--rgb', '--hwc'],
     lambda m: m[::-1].transpose(1, 2, 0)),
    ('all four', dict(per_channel=True, rgb=True, hwc=True, float32=True),
     ['--per-channel', '--rgb', '--hwc', '--float32'],
     lambda m: m[::-1].mean(axis=(1, 2)).astype(np.float32)),
]


def same_array(got, expected):
    return (got.dtype, got.shape, got.tobytes()) == (expected.dtype, expected.shape,
                                                     np.ascontiguousarray(expected).tobytes())


@pytest.mark.parametrize('path', INPUTS)
@pytest.mark.parametrize('form, options, numpy_form', [row[1:] for row in FORMS],
                         ids=[row[0] for row in FORMS])
def test_load_mean_is_the_numpy_a_user_writes(folder, path, form, options, numpy_form):
    assert same_array(tolvarin.load_mean(path, **form), numpy_form(MEAN))


@pytest.mark.parametrize('path', INPUTS[:2])
@pytest.mark.parametrize('form, options', [row[1:3] for row in FORMS],
                         ids=[row[0] for row in FORMS])
def test_load_mean_of_a_blob_is_what_the_command_writes(folder, capsys, path, form, options):
    assert cli.main([path, 'out.npy'] + options, prog='tolvarin') == 0
    capsys.readouterr()
    assert same_array(tolvarin.load_mean(path, **form), np.load('out.npy'))
    # What the command wrote reads back as it is.
    assert same_array(tolvarin.load_mean('out.npy'), np.load('out.npy'))


def garbage_line():
    from caffe.proto import caffe_pb2
    try:
        caffe_pb2.BlobProto().ParseFromString(b'\xff\xff\xff')
    except Exception as exc:  # the parse error's type depends on protobuf's runtime
        return 'garbage.binaryproto: %s: %s' % (type(exc).__name__, exc)
    raise AssertionError('parsed')


def null_line(name):
    """The line of a failure to open name, which holds a NUL: the NUL shown
    as repr shows it."""
    import os
    try:
        os.stat(name)
    except (TypeError, ValueError) as exc:  # 2.7's TypeError, Python 3's ValueError
        return '%s: %s: %s' % (name.replace('\0', '\\x00'), type(exc).__name__, exc)
    raise AssertionError('no failure')


# (id, call, the message, or a function of nothing that gives it)
FAILURES = [
    ('a missing file', lambda: tolvarin.load_mean('absent.binaryproto'),
     'cannot read the input absent.binaryproto: it does not exist'),
    ('a device', lambda: tolvarin.load_mean(str('/dev/null')),
     "the input %r is a character device, not a mean file" % str('/dev/null')),
    ('a corrupt blob', lambda: tolvarin.load_mean('garbage.binaryproto'), garbage_line),
    ('rgb of one channel', lambda: tolvarin.load_mean('grey.binaryproto', rgb=True),
     'grey.binaryproto: RGB order needs 3 channels; this mean has 1'),
    ('the channel means of NaN', lambda: tolvarin.load_mean('nan.binaryproto', per_channel=True),
     'nan.binaryproto: holds NaN (3 of 6 values), so it has no mean'),
    ('a form of an (H, W, C) .npy', lambda: tolvarin.load_mean('hwc.npy', rgb=True),
     'hwc.npy: an array of shape (8, 8, 3); the forms take a (C, H, W) mean, as the plain '
     'conversion writes it, and this one looks like (H, W, C): move its channels first '
     '(transpose(2, 0, 1))'),
    ('a form of a channels-last blob', lambda: tolvarin.load_mean('hwc.binaryproto', rgb=True),
     "hwc.binaryproto: a Caffe blob of stored shape (1, 8, 8, 3), which looks channels-last, "
     "(1, H, W, C), where Caffe's blobs are (N, C, H, W), so that the forms would take its 8 "
     "rows for channels: to write it channels first, tolvarin hwc.binaryproto MEAN_NPY, then "
     "tolvarin to-blob --channels-last MEAN_NPY MEAN_BIN"),
    ('a form of a flat .npy', lambda: tolvarin.load_mean('flat.npy', hwc=True),
     'flat.npy: an array of shape (24,); the forms take a (C, H, W) mean, as the plain '
     'conversion writes it'),
    ('a blob of an (H, W, C) array',
     lambda: tolvarin.save_mean_blob(np.zeros((8, 8, 3)), 'previous.binaryproto'),
     'the array for previous.binaryproto: an array of shape (8, 8, 3); save_mean_blob takes '
     '(C, H, W) or (1, C, H, W), and this one looks like (H, W, C): pass channels_last=True'),
    ('a blob of text', lambda: tolvarin.save_mean_blob(np.array(['1', '2']), 'previous.binaryproto'),
     'the array for previous.binaryproto: holds an array of dtype %s, not of numbers'
     % np.array(['1', '2']).dtype),
    ('a blob into a folder', lambda: tolvarin.save_mean_blob(MEAN, str('folder/')),
     "the output %r ends with '/', which names a folder, not a file: give the file's name "
     "without it" % str('folder/')),
    ('a blob where no folder is', lambda: tolvarin.save_mean_blob(MEAN, 'absent/mean.binaryproto'),
     'cannot write the output absent/mean.binaryproto: the folder absent does not exist'),
    # No file name: an int would name a descriptor to open().
    ('no name', lambda: tolvarin.load_mean(None),
     'None is no file name: give the path of the file as a string'),
    ('a descriptor', lambda: tolvarin.load_mean(0),
     '0 is no file name: give the path of the file as a string'),
    ('a blob to no name', lambda: tolvarin.save_mean_blob(MEAN, None),
     'None is no file name: give the path of the file as a string'),
    ('a blob to a descriptor', lambda: tolvarin.save_mean_blob(MEAN, 1),
     '1 is no file name: give the path of the file as a string'),
    # A name that holds a NUL, which no file's can: shown as repr shows it.
    ('a name with a NUL', lambda: tolvarin.load_mean(str('x\0y.npy')),
     lambda: null_line(str('x\0y.npy'))),
    ('keepdims of a name with a NUL', lambda: tolvarin.load_mean(str('x\0y.npy'), keepdims=True),
     'x\\x00y.npy: keepdims needs per_channel: it keeps the axes of the mean of each channel, '
     '(C, 1, 1)'),
    ('a blob to a name with a NUL', lambda: tolvarin.save_mean_blob(MEAN, str('x\0y.binaryproto')),
     lambda: null_line(str('x\0y.binaryproto'))),
    ('an (H, W, C) blob to a name with a NUL',
     lambda: tolvarin.save_mean_blob(np.zeros((8, 8, 3)), str('x\0y.binaryproto')),
     'the array for x\\x00y.binaryproto: an array of shape (8, 8, 3); save_mean_blob takes '
     '(C, H, W) or (1, C, H, W), and this one looks like (H, W, C): pass channels_last=True'),
]


@pytest.mark.parametrize('call, message', [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_failures_are_form_errors_with_the_one_line(folder, call, message):
    with pytest.raises(tolvarin.FormError) as failure:
        call()
    assert str(failure.value) == (message() if callable(message) else message)
    # A failed blob leaves the file there as it was, and nothing beside it.
    assert folder.join('previous.binaryproto').read('rb') == b'previous contents'
    assert folder.listdir('.*') == []


@pytest.mark.parametrize('array, channels_last, changed', [
    (MEAN, False, False),
    (MEAN.transpose(1, 2, 0), True, False),
    (MEAN[np.newaxis] + 1e-9, False, True),
], ids=['(C, H, W)', '(H, W, C) with channels_last', '(1, C, H, W) that float32 changes'])
def test_save_mean_blob_writes_what_to_blob_writes(folder, capsys, array, channels_last, changed):
    np.save('in.npy', array)
    assert cli.main(['to-blob', 'in.npy', 'by_command.binaryproto']
                    + (['--channels-last'] if channels_last else []), prog='tolvarin') == 0
    notice = tolvarin.save_mean_blob(array, 'previous.binaryproto', channels_last=channels_last)
    assert folder.join('previous.binaryproto').read('rb') == \
        folder.join('by_command.binaryproto').read('rb')
    err = capsys.readouterr()[1]
    if changed:
        assert err == 'tolvarin: %s\n' % notice.replace('the array for previous.binaryproto',
                                                        'in.npy')
    else:
        assert (err, notice) == ('', None)
    image = array.transpose(2, 0, 1) if channels_last else array.reshape(MEAN.shape)
    assert same_array(tolvarin.load_mean('previous.binaryproto'),
                      image.astype(np.float32).astype(np.float64))


LIGHT_IMPORT = r'''
import json, sys
import tolvarin
tolvarin.FormError, tolvarin.load_mean, tolvarin.save_mean_blob
# (The namespace package google may be there already, made by protobuf's .pth.)
print(json.dumps(sorted(name for name in sys.modules
                        if name.split('.')[0] in ('numpy', 'caffe') or name.startswith('google.'))))
'''

QUIET_CALL = r'''
import sys
import blobwire
import tolvarin
blobwire.write_blob('mean.binaryproto', data=[0.5, 1.5, 2.5], shape=[1, 3, 1, 1])
print(tolvarin.load_mean('mean.binaryproto', rgb=True).ravel().tolist())
try:
    tolvarin.load_mean('absent.binaryproto')
except tolvarin.FormError as exc:
    print(type(exc).__name__)
'''


def test_the_package_imports_neither_numpy_nor_protobuf(tmpdir):
    status, out, err = run_python(LIGHT_IMPORT, cwd=str(tmpdir), caffe=False)
    assert (status, err) == (0, '')
    assert json.loads(out) == []


def test_without_caffe_the_calls_use_the_bundled_reader_and_say_nothing(tmpdir):
    status, out, err = run_python(QUIET_CALL, cwd=str(tmpdir), caffe=False)
    assert (status, out, err) == (0, '[2.5, 1.5, 0.5]\nFormError\n', '')
