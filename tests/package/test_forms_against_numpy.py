"""The forms of a mean asked for after the first ones: convert --crop and
--keepdims, the channel order kept straight through to-blob --rgb, preview
--channels-last, --rgb, --scale and its per-channel --stretch, describe's
labels and its lines for PyTorch and OpenCV, and the commands from-values
and from-image. Each form is checked against the NumPy a user writes for
it, and each bad input for one of them against its one line."""
from __future__ import absolute_import, division

import io
import json
import struct
import sys
import zlib

import numpy as np
import pytest

import blobwire
from tolvarin import cli

try:
    from PIL import Image
    NO_PILLOW = None
except ImportError as exc:  # e.g. an interpreter Pillow did not build for
    Image = None
    NO_PILLOW = 'Pillow does not import here (%s)' % exc

needs_pillow = pytest.mark.skipif(NO_PILLOW is not None, reason=NO_PILLOW or '')

# A BGR mean of 3 x 5 x 7 whole numbers in 0..255, each pixel its own value:
# an odd height and width, so that a centre crop's offsets round.
MEAN = (100.0 + 30.0 * np.arange(3).reshape(3, 1, 1) + 5.0 * np.arange(5).reshape(1, 5, 1)
        + np.arange(7).reshape(1, 1, 7))
GREY = np.arange(24, dtype=np.float64).reshape(1, 4, 6) * 10.0
# A picture's pixels, RGB, 3 x 4, as Pillow gives them.
PICTURE = np.array([[[255, 0, 7], [1, 2, 3], [90, 180, 45], [0, 0, 0]],
                    [[10, 20, 30], [200, 100, 50], [17, 34, 51], [255, 255, 255]],
                    [[128, 64, 32], [3, 6, 9], [250, 5, 125], [60, 70, 80]]], dtype=np.uint8)


def blob_bytes(image):
    # A blob as Caffe's mean tool writes one, by the tests' own encoder.
    channels, height, width = image.shape
    return blobwire.encode_blob(num=1, channels=channels, height=height, width=width,
                                data=np.asarray(image, dtype=np.float64).ravel().tolist())


def plain(mean_bin):
    try:
        from data.tolvarin import save
    except ImportError:  # Python 3, where the native module does not load
        from tolvarin.conversion import save
    save(mean_bin, 'plain.npy')
    return np.load('plain.npy')


def run(args, capsys):
    status = cli.main(args, prog='tolvarin')
    return (status,) + tuple(capsys.readouterr())


def pixels(path):
    return np.asarray(Image.open(path))


@pytest.fixture
def folder(tmpdir, monkeypatch):
    tmpdir.join('mean.binaryproto').write(blob_bytes(MEAN), 'wb')
    tmpdir.join('grey.binaryproto').write(blob_bytes(GREY), 'wb')
    np.save(str(tmpdir.join('chw.npy')), MEAN)
    np.save(str(tmpdir.join('grey.npy')), GREY)
    np.save(str(tmpdir.join('infinite.npy')), np.array([[[1.0, np.inf]]] * 3))
    tmpdir.join('previous').write('previous contents')
    monkeypatch.chdir(tmpdir)
    return tmpdir


# ---------------------------------------------------------------------------
# convert: each form against the NumPy expression of it

# (id, options, what a user writes of the plain conversion m)
FORMS = [
    ('crop SIZE', ['--crop', '3'], lambda m: m[:, 1:4, 2:5]),
    ('crop HEIGHT WIDTH, offsets rounded down', ['--crop', '2', '4'], lambda m: m[:, 1:3, 1:5]),
    ('crop to the whole mean', ['--crop', '5', '7'], lambda m: m),
    ('one row, one column', ['--crop', '1', '1'], lambda m: m[:, 2:3, 3:4]),
    ('crop before rgb and hwc', ['--crop', '2', '4', '--rgb', '--hwc'],
     lambda m: m[::-1, 1:3, 1:5].transpose(1, 2, 0)),
    ('crop before the per-channel mean', ['--crop', '3', '--per-channel'],
     lambda m: m[:, 1:4, 2:5].mean(axis=(1, 2))),
    ('keepdims', ['--per-channel', '--keepdims'], lambda m: m.mean(axis=(1, 2), keepdims=True)),
    ('keepdims, hwc', ['--per-channel', '--keepdims', '--hwc'],
     lambda m: np.moveaxis(m, 0, -1).mean(axis=(0, 1), keepdims=True)),
    ('keepdims, rgb, float32, cropped',
     ['--per-channel', '--keepdims', '--rgb', '--float32', '--crop', '3'],
     lambda m: m[::-1, 1:4, 2:5].mean(axis=(1, 2), keepdims=True).astype(np.float32)),
    ('the options before the files, crop ended by --', ['--hwc', '--crop', '2', '--',
                                                         'mean.binaryproto', 'out.npy'],
     lambda m: m[:, 1:3, 2:4].transpose(1, 2, 0)),
]


@pytest.mark.parametrize('options, expression', [row[1:] for row in FORMS],
                         ids=[row[0] for row in FORMS])
def test_convert_forms(folder, capsys, options, expression):
    files = [] if 'out.npy' in options else ['mean.binaryproto', 'out.npy']
    assert run(files + options, capsys) == (0, '', '')
    array, expected = np.load('out.npy'), expression(plain('mean.binaryproto'))
    assert (array.dtype, array.shape) == (expected.dtype, expected.shape)
    assert array.flags.c_contiguous
    assert np.array_equal(array, expected)


def test_keepdims_broadcasts_against_the_image(folder, capsys):
    for options, image in (([], MEAN), (['--hwc'], np.moveaxis(MEAN, 0, -1))):
        args = ['mean.binaryproto', 'out.npy', '--per-channel', '--keepdims'] + options
        assert run(args, capsys)[0] == 0
        assert (image - np.load('out.npy')).shape == image.shape


# ---------------------------------------------------------------------------
# Channel order, through the commands and back

def round_trip_to_blob(capsys, options):
    assert run(['mean.binaryproto', 'there.npy'] + options[0], capsys) == (0, '', '')
    assert run(['to-blob', 'there.npy', 'back.binaryproto'] + options[1], capsys) == (0, '', '')
    return 'back.binaryproto'


# (id, convert's options, to-blob's options)
TO_BLOB_TRIPS = [
    ('rgb', ['--rgb'], ['--rgb']),
    ('rgb, hwc', ['--rgb', '--hwc'], ['--rgb', '--channels-last']),
    ('rgb, hwc, float32', ['--rgb', '--hwc', '--float32'], ['--channels-last', '--rgb']),
]


@pytest.mark.parametrize('convert, to_blob', [row[1:] for row in TO_BLOB_TRIPS],
                         ids=[row[0] for row in TO_BLOB_TRIPS])
def test_rgb_back_to_the_same_blob(folder, capsys, convert, to_blob):
    round_trip_to_blob(capsys, (convert, to_blob))
    assert folder.join('back.binaryproto').read('rb') == folder.join('mean.binaryproto').read('rb')


def test_to_blob_rgb_reverses_the_channels(folder, capsys):
    np.save('rgb.npy', MEAN[::-1])
    assert run(['to-blob', 'rgb.npy', 'out.binaryproto', '--rgb'], capsys) == (0, '', '')
    assert np.array_equal(plain('out.binaryproto'), MEAN)


# (id, convert's options, preview's options): each preview the blob's own
PREVIEW_TRIPS = [
    ('the hwc the command writes', ['--hwc'], ['--channels-last']),
    ('rgb', ['--rgb'], ['--rgb']),
    ('rgb, hwc', ['--rgb', '--hwc'], ['--channels-last', '--rgb']),
    ('rgb, hwc, stretched', ['--rgb', '--hwc'], ['--channels-last', '--rgb', '--stretch']),
    ('scaled', ['--rgb'], ['--rgb', '--scale', '3']),
]


@needs_pillow
@pytest.mark.parametrize('convert, preview', [row[1:] for row in PREVIEW_TRIPS],
                         ids=[row[0] for row in PREVIEW_TRIPS])
def test_preview_of_an_array_in_another_order(folder, capsys, convert, preview):
    extra = [option for option in preview if option in ('--stretch', '--scale', '3')]
    assert run(['preview', 'mean.binaryproto', 'blob.png'] + extra, capsys) == (0, '', '')
    assert run(['mean.binaryproto', 'there.npy'] + convert, capsys) == (0, '', '')
    assert run(['preview', 'there.npy', 'there.png'] + preview, capsys) == (0, '', '')
    assert np.array_equal(pixels('there.png'), pixels('blob.png'))


# (id, file, options, the (H, W[, 3]) pixels a user makes of the (C, H, W) mean m)
PREVIEWS = [
    ('scale: each value N x N', 'mean.binaryproto', ['--scale', '2'],
     lambda m: m[::-1].transpose(1, 2, 0).repeat(2, axis=0).repeat(2, axis=1)),
    ('grey, scaled', 'grey.binaryproto', ['--scale', '3'],
     lambda m: np.clip(m[0], 0, 255).repeat(3, axis=0).repeat(3, axis=1)),
    ('stretch: each channel from its own range', 'mean.binaryproto', ['--stretch'],
     lambda m: np.rint((m - m.min(axis=(1, 2), keepdims=True))
                       * (255 / np.ptp(m, axis=(1, 2), keepdims=True)))[::-1].transpose(1, 2, 0)),
    ('stretch, a channel of one value is 0', 'flat.npy', ['--stretch'],
     lambda m: np.stack([np.zeros((5, 7)), np.rint(np.arange(35).reshape(5, 7) * (255 / 34.0)),
                         np.zeros((5, 7))], axis=-1)),
]


@needs_pillow
@pytest.mark.parametrize('name, options, expression', [row[1:] for row in PREVIEWS],
                         ids=[row[0] for row in PREVIEWS])
def test_preview_forms(folder, capsys, name, options, expression):
    flat = np.full((3, 5, 7), 40.0)
    flat[1] = np.arange(35).reshape(5, 7)
    np.save('flat.npy', flat)
    mean = plain(name) if name.endswith('binaryproto') else np.load(name)
    assert run(['preview', name, 'out.png'] + options, capsys) == (0, '', '')
    expected = expression(mean)
    assert np.array_equal(pixels('out.png'), expected.astype(np.uint8))


class _Recorder(object):
    """Stands for torchvision and cv2: each call gives back its arguments."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **keywords):
        return keywords


def _framework_line(lines, start):
    line = [line for line in lines if line.startswith(start)]
    assert len(line) == 1
    return eval(line[0].split(': ', 1)[1], {'torchvision': _Recorder(), 'cv2': _Recorder(),
                                            'image': None})


def test_describe_gives_what_pytorch_and_opencv_take(folder, capsys):
    status, out, err = run(['describe', 'mean.binaryproto'], capsys)
    assert (status, err) == (0, '')
    bgr = MEAN.mean(axis=(1, 2))
    # ToTensor's 0..1 RGB, through the Normalize, is the 0..255 RGB less the mean.
    normalize = _framework_line(out.splitlines(), 'PyTorch')
    rgb_unit = np.array([[0.0, 0.5, 1.0]] * 3)
    got = (rgb_unit - np.array(normalize['mean'])[:, None]) / np.array(normalize['std'])[:, None]
    assert np.allclose(got, rgb_unit * 255 - bgr[::-1, None], rtol=0, atol=1e-9)
    assert _framework_line(out.splitlines(), 'OpenCV')['mean'] == tuple(bgr)
    status, out, err = run(['describe', 'mean.binaryproto', '--json'], capsys)
    assert json.loads(out)['channel_means_rgb_unit'] == (bgr[::-1] / 255).tolist()


def test_describe_labels_an_arrays_channels_by_its_own_order(folder, capsys):
    assert run(['mean.binaryproto', 'rgb_hwc.npy', '--rgb', '--hwc'], capsys)[0] == 0
    status, out, err = run(['describe', 'rgb_hwc.npy'], capsys)
    assert (status, err) == (0, '')
    lines = out.splitlines()
    rgb = MEAN.mean(axis=(1, 2))[::-1]
    assert lines[2:4] == ["channel means, in the array's order: %s" % ', '.join(
        '%.6f' % m for m in rgb), 'channel means, reversed: %s' % ', '.join(
        '%.6f' % m for m in rgb[::-1])]
    assert "Caffe's" not in out and 'RGB order' not in out
    assert "the array's order taken as BGR" in lines[4] and "the array's order taken as BGR" in lines[5]


# ---------------------------------------------------------------------------
# from-values

ROUNDED = ': float32 changed 1 of the 2 mean_value numbers, by at most %.3g\n' % abs(
    float(np.float32(104.1)) - 104.1)

# (id, arguments, the array the conversion of the blob gives, the line after
# the output's name on standard error)
FROM_VALUES = [
    ('three values', ['104', '117', '123', '--size', '2', '3'],
     np.array([104.0, 117.0, 123.0]).reshape(3, 1, 1) * np.ones((3, 2, 3)), None),
    ('one value, one channel', ['128', '--size', '4', '1'], np.full((1, 4, 1), 128.0), None),
    ('values after --size, one below 0', ['--size', '1', '2', '-1.5', '0.25'],
     np.array([[[-1.5, -1.5]], [[0.25, 0.25]]]), None),
    ('a value float32 rounds', ['104.1', '5', '--size', '2', '2'],
     np.array([float(np.float32(104.1)), 5.0]).reshape(2, 1, 1) * np.ones((2, 2, 2)), ROUNDED),
]


@pytest.mark.parametrize('args, expected, notice', [row[1:] for row in FROM_VALUES],
                         ids=[row[0] for row in FROM_VALUES])
def test_from_values(folder, capsys, args, expected, notice):
    for out in 'mean_value.binaryproto', 'mean_value.npy':
        assert run(['from-values'] + args + [out], capsys) == (
            0, '', 'tolvarin: ' + out + notice if notice else '')
    assert folder.join('mean_value.binaryproto').read('rb') == blob_bytes(expected)
    array = np.load('mean_value.npy')
    converted = plain('mean_value.binaryproto')
    assert (array.dtype, array.shape) == (converted.dtype, converted.shape)
    assert np.array_equal(array, converted) and np.array_equal(array, expected)


def test_from_values_replaces_an_output(folder, capsys):
    args = ['from-values', '1', '2', '3', '--size', '1', '1', 'previous', '--force']
    assert run(args, capsys)[0] == 0
    assert folder.join('previous').read('rb') == blob_bytes(np.array([1.0, 2, 3]).reshape(3, 1, 1))


# ---------------------------------------------------------------------------
# from-image

def write_pictures(folder):
    Image.fromarray(PICTURE).save('rgb.png')
    Image.fromarray(PICTURE[:, :, 1]).save('grey.png')
    Image.fromarray(PICTURE).convert('P', palette=Image.ADAPTIVE, colors=8).save('p.png')
    Image.fromarray(PICTURE).save('rgb.jpg', quality=90)


# (id, picture, the (C, H, W) mean a user makes of Pillow's own pixels of it)
FROM_IMAGES = [
    ('RGB into BGR', 'rgb.png', lambda: PICTURE[:, :, ::-1].transpose(2, 0, 1)),
    ('grey', 'grey.png', lambda: PICTURE[np.newaxis, :, :, 1]),
    ('palette, by its colours', 'p.png',
     lambda: pixels_of(Image.open('p.png').convert('RGB'))[:, :, ::-1].transpose(2, 0, 1)),
    ('JPEG', 'rgb.jpg', lambda: pixels('rgb.jpg')[:, :, ::-1].transpose(2, 0, 1)),
]


def pixels_of(picture):
    return np.asarray(picture)


@needs_pillow
@pytest.mark.parametrize('name, expression', [row[1:] for row in FROM_IMAGES],
                         ids=[row[0] for row in FROM_IMAGES])
def test_from_image(folder, capsys, name, expression):
    write_pictures(folder)
    assert run(['from-image', name, 'out.binaryproto'], capsys) == (0, '', '')
    assert folder.join('out.binaryproto').read('rb') == blob_bytes(expression())
    # And back through preview: the picture's own pixels (a palette's colours).
    assert run(['preview', 'out.binaryproto', 'back.png'], capsys) == (0, '', '')
    image = expression()
    assert np.array_equal(pixels('back.png'), image[::-1].transpose(1, 2, 0) if len(image) == 3
                          else image[0])


@needs_pillow
@pytest.mark.parametrize('name', ['mean.binaryproto', 'grey.binaryproto'])
def test_preview_then_from_image_is_the_blob(folder, capsys, name):
    assert run(['preview', name, 'mean.png'], capsys) == (0, '', '')
    assert run(['from-image', 'mean.png', 'back.binaryproto'], capsys) == (0, '', '')
    assert folder.join('back.binaryproto').read('rb') == folder.join(name).read('rb')


# ---------------------------------------------------------------------------
# Bad input for the new options: one line naming the file, status 1, the
# output as it was

def png_chunk(kind, payload):
    return (struct.pack('>I', len(payload)) + kind + payload
            + struct.pack('>I', zlib.crc32(kind + payload) & 0xffffffff))


def png_header(width, height, mode=2):
    # The signature and the header of a PNG of 8-bit RGB (2) or RGBA (6).
    return (b'\x89PNG\r\n\x1a\n'
            + png_chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, mode, 0, 0, 0))
            + png_chunk(b'IDAT', zlib.compress(b'\x00' * 16)) + png_chunk(b'IEND', b''))


# (id, arguments, the line after 'tolvarin: ')
BAD_INPUTS = [
    ('crop larger than the mean', ['mean.binaryproto', 'previous', '--crop', '6', '1'],
     'mean.binaryproto: --crop 6 1 is larger than the mean, which is 5 x 7 (height x width): '
     'crop to that or less'),
    ('crop wider than the mean', ['convert', 'mean.binaryproto', 'previous', '--crop', '8'],
     'mean.binaryproto: --crop 8 8 is larger than the mean, which is 5 x 7 (height x width): '
     'crop to that or less'),
    ('keepdims without per-channel', ['mean.binaryproto', 'previous', '--keepdims', '--hwc'],
     'mean.binaryproto: --keepdims needs --per-channel: it keeps the axes of the mean of each '
     'channel, (C, 1, 1)'),
    ('to-blob --rgb of one channel', ['to-blob', 'grey.npy', 'previous', '--rgb', '--force'],
     'grey.npy: --rgb takes 3 channels (RGB); this array has 1'),
    ('preview --rgb of one channel', ['preview', 'grey.binaryproto', 'previous', '--rgb'],
     'grey.binaryproto: --rgb takes 3 channels (RGB); this mean has 1'),
    ('preview --channels-last of a blob', ['preview', 'mean.binaryproto', 'previous',
                                           '--channels-last'],
     'mean.binaryproto: a Caffe blob, whose channels are first: --channels-last is for an array '
     'of shape (H, W, C)'),
    ('preview --channels-last, two axes', ['preview', 'flat2d.npy', 'previous',
                                           '--channels-last'],
     'flat2d.npy: an array of shape (5, 7); with --channels-last preview takes (H, W, C) or '
     '(1, H, W, C)'),
    ('preview --scale too large', ['preview', 'chw.npy', 'previous', '--scale', '5000'],
     'chw.npy: --scale 5000 makes a picture of 35000 x 25000 pixels, more than a preview takes '
     '(67108864): give a smaller scale'),
    ('preview --stretch of an infinity', ['preview', 'infinite.npy', 'previous', '--stretch'],
     'infinite.npy: holds infinite values, which --stretch cannot map to 0..255: preview it '
     'without --stretch'),
    ('from-values too large', ['from-values', '1', '2', '3', '--size', '20000', '20000',
                               'previous', '--force'],
     'previous: a mean of 3 x 20000 x 20000 takes 9600000000 bytes as float64, more than any '
     'mean takes (1 GiB at most)'),
    ('from-image of a blob', ['from-image', 'mean.binaryproto', 'previous', '--force'],
     'mean.binaryproto: not a PNG or JPEG picture: from-image reads a mean picture, such as one '
     'preview wrote'),
    ('from-image of a GIF', ['from-image', 'mean.gif', 'previous', '--force'],
     'mean.gif: not a PNG or JPEG picture: from-image reads a mean picture, such as one preview '
     'wrote'),
    ('from-image of RGBA', ['from-image', 'rgba.png', 'previous', '--force'],
     'rgba.png: a PNG picture of mode RGBA; from-image takes RGB, grey (L) or palette (P) '
     'pictures (a mean has no alpha channel: save the picture as RGB)'),
    ('from-image of a cut PNG', ['from-image', 'cut.png', 'previous', '--force'],
     'cut.png: not a readable PNG picture (CUT)'),
    ('from-image of a PNG larger than any mean', ['from-image', 'huge.png', 'previous', '--force'],
     'huge.png: its 60000 x 60000 pixels would take 43200000000 bytes, more than any mean takes '
     '(1 GiB at most)'),
]


def write_bad_pictures(folder):
    Image.fromarray(PICTURE[:, :, 0]).save('mean.gif')
    Image.fromarray(np.dstack([PICTURE, PICTURE[:, :, :1]])).save('rgba.png')
    whole = io.BytesIO()
    Image.fromarray(np.tile(PICTURE, (20, 20, 1))).save(whole, 'PNG')
    folder.join('cut.png').write(whole.getvalue()[:len(whole.getvalue()) // 2], 'wb')
    # A header of 60000 x 60000 pixels and no pixels: refused by its header.
    folder.join('huge.png').write(png_header(60000, 60000), 'wb')


@pytest.mark.parametrize('args, line', [row[1:] for row in BAD_INPUTS],
                         ids=[row[0] for row in BAD_INPUTS])
def test_bad_input(folder, capsys, args, line):
    if args[0] in ('preview', 'from-image'):
        if NO_PILLOW:
            pytest.skip(NO_PILLOW)
        write_bad_pictures(folder)
    np.save('flat2d.npy', np.zeros((5, 7)))
    if 'CUT' in line:
        picture = Image.open('cut.png')
        try:
            picture.load()
        except (IOError, OSError) as exc:
            line = line.replace('CUT', '%s: %s' % (type(exc).__name__, exc))
    before = sorted(folder.listdir())
    contents = [path.read('rb') for path in before]
    assert run(args, capsys) == (1, '', 'tolvarin: %s\n' % line)
    assert sorted(folder.listdir()) == before  # no temporary file left either
    assert [path.read('rb') for path in before] == contents


def test_from_image_without_pillow(folder, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, 'PIL', None)
    monkeypatch.setitem(sys.modules, 'PIL.Image', None)
    status, out, err = run(['from-image', 'picture.png', 'previous'], capsys)
    assert (status, out) == (1, '')
    assert err.startswith('tolvarin: from-image needs Pillow, which does not import (')
    assert err.endswith("): pip install Pillow (in a clone: pip install '.[preview]')\n")
    assert err.count('\n') == 1
    assert folder.join('previous').read() == 'previous contents'


# (id, arguments, the end of the error line)
WRONG_ARGUMENTS = [
    ('crop of 0', ['mean.binaryproto', 'previous', '--crop', '0'],
     "argument --crop: '0' is no whole number above 0"),
    ('crop of three', ['mean.binaryproto', 'previous', '--crop', '1', '2', '3'],
     'argument --crop: takes SIZE or HEIGHT WIDTH, not 3 values (give it after the files, or '
     'end its numbers with --)'),
    ('scale of 0', ['preview', 'chw.npy', 'previous', '--scale', '0'],
     "argument --scale: '0' is no whole number above 0"),
    ('a word for a value', ['from-values', '104', 'green', '--size', '2', '2', 'previous'],
     "'green' is no mean_value: give finite numbers a float32 holds, such as 104 117 123"),
    ('NaN for a value', ['from-values', 'nan', '--size', '2', '2', 'previous'],
     "'nan' is no mean_value: give finite numbers a float32 holds, such as 104 117 123"),
    ('a value past float32', ['from-values', '1e39', '--size', '2', '2', 'previous'],
     "'1e39' is no mean_value: give finite numbers a float32 holds, such as 104 117 123"),
    ('no values', ['from-values', '--size', '2', '2', 'previous'],
     'give the mean_value numbers, then OUT'),
    ('no size', ['from-values', '1', '2', '3', 'previous'], '--size'),
    ('an unknown option', ['from-values', '1', '--size', '2', '2', 'previous', '--bogus'],
     'unrecognized arguments: --bogus'),
]


@pytest.mark.parametrize('args, error', [row[1:] for row in WRONG_ARGUMENTS],
                         ids=[row[0] for row in WRONG_ARGUMENTS])
def test_wrong_arguments(folder, capsys, args, error):
    before = sorted(folder.listdir())
    status, out, err = run(args, capsys)
    assert (status, out) == (2, '')
    assert err.startswith('usage: tolvarin')
    assert ': error: ' in err.splitlines()[-1] and error in err.splitlines()[-1]
    assert sorted(folder.listdir()) == before
    assert folder.join('previous').read() == 'previous contents'
